#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <vector>

#include "MgmtTestSupport.h"
#include "SimHostEdit.h"
#include "driver/SmiCommands.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;

namespace {

struct T_AI_CASE
{
    const char* pcPreset;
    uint32_t nBlock;
};

const T_AI_CASE kastAi[] = {{"kw100", QK_AI_UTIL_KW100}, {"kx100", QK_AI_UTIL_KX100}};

class CAiUtilTest : public CMgmtFixture, public ::testing::WithParamInterface<T_AI_CASE>
{
protected:
    T_HOST_SHAPE Shape() const override { return {GetParam().pcPreset}; }

    /// The family's read into a buffer with a guard behind the block.
    std::vector<uint32_t> Read(CSMI& oSmi, int& nRet)
    {
        std::vector<char> v(GetParam().nBlock + 64, '\x5A');
        nRet = GetParam().nBlock == QK_AI_UTIL_KW100 ? oSmi.GetAIUtilizeKw100(v.data()) : oSmi.GetAIUtilizeKx100(v.data());
        EXPECT_TRUE(std::all_of(v.begin() + GetParam().nBlock, v.end(), [](char c) { return c == '\x5A'; }));
        std::vector<uint32_t> vWords(GetParam().nBlock / 4);
        std::memcpy(vWords.data(), v.data(), GetParam().nBlock);
        return vWords;
    }
};

} // namespace

TEST_P(CAiUtilTest, BlockOfTheFamilyWithAdvancingCounters)
{
    // The counters follow the firmware clock: one second later every one of them has moved on.
    const auto pSmi = Smi();
    int nRet = -1;
    ASSERT_EQ(SetCardNumber(Sim(), 0, "fw_clock_ns", 1000000000), 0);
    const std::vector<uint32_t> vFirst = Read(*pSmi, nRet);
    ASSERT_EQ(nRet, 0);
    ASSERT_EQ(SetCardNumber(Sim(), 0, "fw_clock_ns", 2000000000), 0);
    const std::vector<uint32_t> vSecond = Read(*pSmi, nRet);
    ASSERT_EQ(nRet, 0);
    for (size_t w = 0; w < vFirst.size(); ++w)
        EXPECT_GT(vSecond[w], vFirst[w]) << "word " << w;
}

TEST_P(CAiUtilTest, FailedOrRefusedReadLeavesTheOutput)
{
    const auto pSmi = Smi();
    const uint64_t nBefore = PcieRequests();
    EXPECT_EQ(pSmi->GetAIUtilizeKw100(nullptr), -1);
    EXPECT_EQ(pSmi->GetAIUtilizeKx100(nullptr), -1);
    EXPECT_EQ(PcieRequests(), nBefore);
    FailQuery(PCIE_CMD_FLAG_AI_UTILIZATION);
    std::array<char, QK_AI_UTIL_KW100> acOut;
    acOut.fill('\x5A');
    EXPECT_EQ(pSmi->GetAIUtilizeKw100(acOut.data()), -1);
    EXPECT_TRUE(std::all_of(acOut.begin(), acOut.end(), [](char c) { return c == '\x5A'; }));
}

INSTANTIATE_TEST_SUITE_P(Families, CAiUtilTest, ::testing::ValuesIn(kastAi),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcPreset); });

namespace {

/// One KX100 card with PF0, PF1 and a VF.
class CFunctionsTest : public CMgmtFixture
{
protected:
    T_HOST_SHAPE Shape() const override { return {"kx100", 1, 2}; }
};

} // namespace

TEST_F(CFunctionsTest, ResetCommandsOnlyFromPf0WithoutActiveVfs)
{
    std::shared_ptr<CSMI> pPf0, pPf1, pVf;
    for (int i = 0; i < qktools_devmgr_get_device_count() || i == 0; ++i)
    {
        const auto p = FunctionSmi(i);
        if (p && p->m_tSysCfg.vf_active)
            pVf = p;
        else if (p && p->m_tSysCfg.pfn == 1)
            pPf1 = p;
        else if (p)
            pPf0 = p;
    }
    ASSERT_TRUE(pPf0 && pPf1 && pVf);
    const uint64_t nBefore = PcieRequests();
    for (const auto& pSmi : {pPf1, pVf})
    {
        EXPECT_EQ(pSmi->PcieReboot(4), QK_SMI_ERR_FUNCTION);
        EXPECT_EQ(pSmi->PcieCommand2(0), QK_SMI_ERR_FUNCTION);
        EXPECT_EQ(pSmi->PcieCommand16(0), QK_SMI_ERR_FUNCTION);
    }
    EXPECT_EQ(PcieRequests(), nBefore) << "a refused sub-command reached the driver";
    EXPECT_EQ(pPf1->PcieCommand4(0), 0);
    EXPECT_EQ(PcieRequests(), nBefore + 1);
    EXPECT_EQ(pPf0->PcieReboot(4), 0);
    EXPECT_EQ(pPf0->PcieCommand16(0), 0);
}

TEST_F(CKx100Fixture, EntryListHoldsWhatTheDriverCounts)
{
    const auto pSmi = Smi();
    EXPECT_EQ(pSmi->GetPcieEntryList6().size(), 3u);
    const std::vector<T_PCIE_ENTRY> v = pSmi->GetPcieEntryList7();
    ASSERT_EQ(v.size(), 2u);
    uint32_t nIndex;
    std::memcpy(&nIndex, v[1].bytes, sizeof nIndex);
    EXPECT_EQ(nIndex, 1u);
    ASSERT_EQ(SetCardNumber(Sim(), 0, "pcie_entry_count", 0), 0);
    EXPECT_TRUE(pSmi->GetPcieEntryList6().empty());
}

TEST_F(CKx100Fixture, EntryListCountNeverReadsPastTheReply)
{
    ASSERT_EQ(SetCardNumber(Sim(), 0, "pcie_entry_count", 0xFFFFFFFF), 0);
    const std::vector<T_PCIE_ENTRY> v = Smi()->GetPcieEntryList6();
    ASSERT_EQ(v.size(), QK_PCIE_ENTRY_MAX);
    uint32_t nIndex;
    std::memcpy(&nIndex, v.back().bytes, sizeof nIndex);
    EXPECT_EQ(nIndex, QK_PCIE_ENTRY_MAX - 1);
}

TEST_F(CKx100Fixture, FailedEntryListIsEmpty)
{
    FailQuery(QK_PCIE_SUB_ENTRY_LIST_6);
    EXPECT_TRUE(Smi()->GetPcieEntryList6().empty());
}

TEST_F(CKx100Fixture, HeartbeatWordsOfTheFamilyEvenOnFailure)
{
    const auto pSmi = Smi();
    const std::vector<uint32_t> v = pSmi->GetHeartBeat(0);
    ASSERT_EQ(v.size(), 17u);
    EXPECT_GT(v[16], v[0]);
    FailQuery(PCIE_CMD_FLAG_HEARTBEAT);
    const std::vector<uint32_t> vFailed = pSmi->GetHeartBeat(0);
    EXPECT_EQ(vFailed, std::vector<uint32_t>(17, 0));
}

TEST_F(CKw100Fixture, HeartbeatOfKw100HasThirtyWords)
{
    EXPECT_EQ(Smi()->GetHeartBeat(0).size(), 30u);
}

TEST_F(CKx100Fixture, BandwidthFromTheMonitorOrFromTheCounters)
{
    const auto pSmi = Smi();
    qktools_pcie_bw_monitor_t st{};
    EXPECT_EQ(pSmi->GetPcieBandwidth(&st), 0);
    const uint64_t nMonitorUp = st.link[0].upstream_count;
    EXPECT_NE(nMonitorUp, 0u);

    FailQuery(PCIE_CMD_FLAG_PCIE_BW_MONITOR);
    std::memset(&st, 0xEE, sizeof st);
    EXPECT_EQ(pSmi->GetPcieBandwidth(&st), 1);
    const std::vector<uint64_t> vCounters = pSmi->GetPcieBandwidthCounters(1);
    ASSERT_EQ(vCounters.size(), 2u);
    const uint64_t nUp = st.link[0].upstream_count;
    const uint64_t nDown = st.link[0].downstream_count;
    EXPECT_GT(nUp, 0u);
    EXPECT_LT(nUp, vCounters[0]) << "counters advance with every query";
    EXPECT_GT(nDown, 0u);
    EXPECT_EQ(st.link[1].upstream_count, 0u) << "the rest of the record is zero";

    FailQuery(PCIE_CMD_FLAG_PCIE_BANDWIDTH);
    EXPECT_EQ(pSmi->GetPcieBandwidth(&st), -1);
    EXPECT_TRUE(pSmi->GetPcieBandwidthCounters(1).empty());
    EXPECT_EQ(pSmi->GetPcieBandwidth(nullptr), -1);
}

TEST_F(CKx100Fixture, WordResultsAndBarStatus)
{
    const auto pSmi = Smi();
    EXPECT_EQ(pSmi->SetBarReset(0), 0);
    EXPECT_EQ(pSmi->SetPcieRebootDdrbw(0), 0);
    EXPECT_EQ(pSmi->SetPcieBandwidthTest(0), 0);
    EXPECT_EQ(pSmi->GetBarStatus<uint8_t>(0).size(), QK_BAR_STATUS_SIZE);
    EXPECT_EQ(pSmi->GetBarStatus<T_BAR_STATUS_ENTRY>(0).size(), QK_BAR_STATUS_ENTRIES);
    Fault("errno", QK_IOC_PCIE_FETCH, EIO);
    EXPECT_EQ(pSmi->SetBarReset(0), -1);
    EXPECT_TRUE(pSmi->GetBarStatus<uint8_t>(0).empty());
}

TEST_F(CKx100Fixture, VersionTextAndDataWithHead)
{
    const auto pSmi = Smi();
    auto p = std::make_unique<T_PCIE_VERSION_TEXT>();
    ASSERT_EQ(pSmi->GetVersionText(p.get(), 0), 0);
    EXPECT_STREQ(p->text, "1.8.0");
    const std::vector<uint8_t> v = pSmi->GetPcieData10(0, 40);
    ASSERT_EQ(v.size(), 40u);
    EXPECT_EQ(static_cast<uint8_t>(v[1] - v[0]), 1) << "data from byte 16 of the reply, head skipped";
    FailQuery(QK_PCIE_SUB_DATA_10);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(pSmi->GetPcieData10(0, 40).empty());
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr("get data failed [-5]"));
}
