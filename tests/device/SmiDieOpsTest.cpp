/*
 * Covers the operations a channel runs on a whole die: DDR tests and copies, heartbeat, driver
 * fetches, configuration attributes, vGPU names, firmware updates and share-memory load. Most
 * tests prepare card memory, a card number or a fault in the simulator, call the channel, and then
 * compare its result with the card's memory or the log. A few decode register or configuration
 * values without a card. Success is 0 for some calls and 1 for others, so each expected value has
 * to be read with its own method in mind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SmiTestSupport.h"
#include "device/Device.h"
#include "driver/FieldText.h"
#include "driver/RequestCodes.h"
#include "log/TextException.h"

using namespace qktools;

namespace {

// Fills byte i with i * 7 + 3 modulo 256: 3, 10, 17 and so on, with byte 37 wrapping from 262 to
// 6. Neighbouring bytes differ, so shifted data does not compare equal.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Builds a rule that makes the simulated driver answer with status nValue. The tests below narrow
// it by request code or, through onFlag, by the flag of a fetch.
sim::T_SIM_FAULT ErrcodeRule(uint32_t nCode, int nValue, std::optional<uint32_t> onFlag = std::nullopt)
{
    sim::T_SIM_FAULT st;
    st.strKind = "errcode";
    st.nCode = nCode;
    st.nValue = nValue;
    st.onFlag = onFlag;
    return st;
}

class CDdrTest : public qktest::CKw100SmiFixture
{
};

TEST_F(CDdrTest, SequenceRunsAndReportsTheCounts)
{
    auto p = Channel();
    const std::vector<uint8_t> vData = Pattern(8000);   // rounded up to two pages
    for (const uint64_t nBad : {0u, 3u})
    {
        ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "ddr_test_bad_words", nBad), 0);
        int nFd = -1;
        // Allocation yields the descriptor that start and free need, so the three calls must keep
        // this order.
        ASSERT_EQ(p->DdrTestAllocBuffer(&nFd, vData.data(), vData.size()), 0);
        ASSERT_GE(nFd, 0);
        int nRet = -1;
        const std::string strOut = CaptureAt(DEBUG, [&] { nRet = p->DdrTestStart(nFd, 0x5A, 2, 8192); });
        EXPECT_EQ(nRet, 0);
        // 8000 bytes round up to 8192, which is 2048 words of 4 bytes; with 3 bad words the log
        // must say 2045 and 3. DdrTestStart returns 0 in both rounds, so the counts can only be
        // checked in the log.
        const std::string strCounts =
            "Enter ddr test leave. suc_cnt: " + std::to_string(2048 - nBad) + ", fail_cnt: " + std::to_string(nBad) + "\n";
        EXPECT_NE(strOut.find(strCounts), std::string::npos) << strOut;
        EXPECT_EQ(p->DdrTestFree(nFd), 0);
    }
    std::vector<uint8_t> vCard(vData.size());
    ASSERT_EQ(Sim().ReadCard(Die(0), QK_DDR_TEST_SRC_ADDR, vCard.data(), vCard.size()), 0);
    EXPECT_EQ(vCard, vData);
}

TEST_F(CDdrTest, DriverStatusIsReturned)
{
    auto p = Channel();
    // The rule stays in force for all three calls, and each has to hand the driver's status back
    // unchanged.
    Fault(ErrcodeRule(QK_IOC_DDR_TEST, -5));
    int nFd = -1;
    EXPECT_EQ(p->DdrTestAllocBuffer(&nFd, nullptr, 4096), -5);
    EXPECT_EQ(p->DdrTestStart(3, 0, 0, 4096), -5);
    EXPECT_EQ(p->DdrTestD2D(1, 4096), -5);
}

TEST_F(CDdrTest, CopiesToAnotherDieAndWithinTheDie)
{
    auto p = Channel();
    const std::vector<uint8_t> vData = Pattern(4096);
    ASSERT_EQ(Sim().WriteCard(Die(0), QK_DDR_TEST_P2P_ADDR, vData.data(), vData.size()), 0);
    // The copy uses the same address on both dies, and 4096 bytes make the 1024 words counted in
    // the log.
    std::string strOut = CaptureAt(DEBUG, [&] { EXPECT_EQ(p->DdrTestP2P(1, DieIndex(1), 4096), 0); });
    EXPECT_NE(strOut.find("Enter ddr test P2P leave. suc_cnt: 1024, fail_cnt: 0\n"), std::string::npos) << strOut;
    std::vector<uint8_t> vCard(vData.size());
    ASSERT_EQ(Sim().ReadCard(Die(1), QK_DDR_TEST_P2P_ADDR, vCard.data(), vCard.size()), 0);
    EXPECT_EQ(vCard, vData);

    ASSERT_EQ(Sim().WriteCard(Die(0), QK_DDR_TEST_SRC_ADDR, vData.data(), vData.size()), 0);
    strOut = CaptureAt(DEBUG, [&] { EXPECT_EQ(p->DdrTestD2D(1, 4096), 0); });
    EXPECT_NE(strOut.find("leave ddr test D2D. suc_cnt: 1024, fail_cnt: 0\n"), std::string::npos) << strOut;
    // With first argument 1 and a length of 4096 the copy lands 4096 bytes past the destination
    // base.
    ASSERT_EQ(Sim().ReadCard(Die(0), QK_DDR_TEST_D2D_DST_ADDR + 4096, vCard.data(), vCard.size()), 0);
    EXPECT_EQ(vCard, vData);

    // This overload takes both addresses and both dies from the caller. The source still holds the
    // pattern written for the copy before.
    T_DDR_D2D_PARAM st{};
    st.src_addr = QK_DDR_TEST_SRC_ADDR;
    st.src_die_index = DieIndex(0);
    st.dst_addr = 0x920000000;
    st.dst_die_index = DieIndex(1);
    st.length = 4096;
    strOut = CaptureAt(DEBUG, [&] { EXPECT_EQ(p->DdrTestD2D(&st), 0); });
    EXPECT_NE(strOut.find("src ddr address: 0x900000000, dst ddr address: 0x920000000\n"), std::string::npos) << strOut;
    ASSERT_EQ(Sim().ReadCard(Die(1), 0x920000000, vCard.data(), vCard.size()), 0);
    EXPECT_EQ(vCard, vData);
}

class CSmiDieOpsTest : public qktest::CSmiFixture
{
};

TEST_F(CSmiDieOpsTest, HeartbeatCompareMarksStoppedCores)
{
    auto p = Channel();
    // Starts with bits set, so a call that never writes the word fails the check for 0.
    uint32_t nBits = 0xFFFF;
    ASSERT_EQ(p->CompareHeartBeat(&nBits), 0);
    EXPECT_EQ(nBits, 0u);
    // 0x20000005 has bits 0, 2 and 29 set, and the comparison must report exactly these.
    ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "heartbeat_stuck", 0x20000005), 0);
    ASSERT_EQ(p->CompareHeartBeat(&nBits), 0);
    EXPECT_EQ(nBits, 0x20000005u);
    Fault("errno", QK_IOC_PCIE_FETCH, EIO, "once");
    EXPECT_LT(p->CompareHeartBeat(&nBits), 0);
}

TEST_F(CSmiDieOpsTest, PcieFetchBoundsAndCopy)
{
    auto p = Channel();
    // One byte more than the longest accepted fetch, 0xFFFFF. The 'x' filling lets the last byte
    // show whether a fetch of that length stayed inside it.
    std::vector<char> v(0x100000, 'x');
    std::string strOut = CaptureAt(ERROR, [&] { EXPECT_EQ(p->PcieFetch(0, v.data(), 0x100000, PCIE_CMD_FLAG_VERSION), 0); });
    EXPECT_NE(strOut.find("the len too larger\n"), std::string::npos);
    EXPECT_TRUE(Sent(QK_IOC_PCIE_FETCH).empty());
    EXPECT_EQ(p->PcieFetch(0, nullptr, 16, PCIE_CMD_FLAG_VERSION), 0);
    std::vector<char> vVersion(4096);
    ASSERT_EQ(p->GetVersionText(vVersion.data(), 4096), 0);
    ASSERT_EQ(p->PcieFetch(0, v.data(), 0xFFFFF, PCIE_CMD_FLAG_VERSION), 1);
    EXPECT_STREQ(v.data(), vVersion.data());
    EXPECT_NE(v[0], '\0');
    EXPECT_EQ(v[0xFFFFF], 'x');
    Fault(ErrcodeRule(0, -22, PCIE_CMD_FLAG_VERSION));
    v[0] = 'y';
    EXPECT_EQ(p->PcieFetch(0, v.data(), 4096, PCIE_CMD_FLAG_VERSION), 0);
    // A fetch the driver fails returns 0 and must leave the caller's buffer as it was.
    EXPECT_EQ(v[0], 'y');
}

TEST_F(CSmiDieOpsTest, VersionTextAndPcieWord)
{
    auto p = Channel();
    std::vector<char> v(4096);
    EXPECT_EQ(p->GetVersionText(v.data(), 4095), -1);
    ASSERT_EQ(p->GetVersionText(v.data(), 4096), 0);
    EXPECT_NE(v[0], '\0');
    ASSERT_EQ(p->SetPcieWord(0xCAFE), 0);
    // Both start with values other than the expected ones, so each half must really be written.
    uint32_t nHigh = 1;
    uint32_t nLow = 0;
    ASSERT_EQ(p->GetPcieWord(&nHigh, &nLow), 0);
    EXPECT_EQ(nHigh, 0u);
    EXPECT_EQ(nLow, 0xCAFEu);
}

TEST_F(CSmiDieOpsTest, ConfigAttributeKeysOfTheKx100Family)
{
    auto p = Channel();
    ASSERT_EQ(BoardFamily(p->m_nBoardType), EBoardFamily::KX100);
    uint64_t n = 7;
    // Key 24 is refused before any fetch. Key 22 answers 1 and replaces the 7 in n with 0, while
    // key 23 reaches the second version, which logs the missing driver support and returns 0.
    EXPECT_EQ(p->GetConfigAttribute(24, &n), 0);
    EXPECT_TRUE(Sent(QK_IOC_PCIE_FETCH).empty());
    EXPECT_EQ(p->GetConfigAttribute(22, &n), 1);   // first version: the table entry as it is
    EXPECT_EQ(n, 0u);
    std::string strOut = CaptureAt(INFO, [&] { EXPECT_EQ(p->GetConfigAttribute(23, &n), 0); });
    EXPECT_NE(strOut.find("Get key(v2):23 driver not support.\n"), std::string::npos) << strOut;
    EXPECT_EQ(p->GetConfigAttribute(1, nullptr), 0);
}

TEST_F(CSmiDieOpsTest, VgpuNamesStayInTheirField)
{
    auto p = Channel();
    qktools_dev_info_t stInfo{};
    SetFieldText(stInfo.unid, "QKSN0001");
    auto pDev = std::make_shared<CDevice>(&stInfo);
    std::vector<uint8_t> vBlock(2 * QK_VGPU_VF_SLOT);
    const std::string strLong(140, 'L');
    std::memcpy(vBlock.data() + QK_VGPU_VF_TEXT_AT, "vf0", 3);
    std::memcpy(vBlock.data() + QK_VGPU_VF_SLOT + QK_VGPU_VF_TEXT_AT, strLong.data(), strLong.size());
    // A sentinel right behind the second name's field: the 140-character text must be cut before
    // it.
    vBlock[QK_VGPU_VF_SLOT + QK_VGPU_VF_NAME_AT + QK_VGPU_VF_NAME_SIZE] = 0xEE;   // the byte behind the field
    ASSERT_EQ(p->FillVgpuVfNames(pDev, vBlock.data(), 2), 0);
    const auto Name = [&](uint32_t k) {
        const char* pc = reinterpret_cast<const char*>(vBlock.data() + k * QK_VGPU_VF_SLOT + QK_VGPU_VF_NAME_AT);
        // A cut name fills all 128 bytes and has no terminator, so the length has to be bounded.
        // "QKSN0001-" takes 9 of them and leaves 119 for the text.
        return std::string(pc, ::strnlen(pc, QK_VGPU_VF_NAME_SIZE));
    };
    EXPECT_EQ(Name(0), "QKSN0001-vf0");
    EXPECT_EQ(QK_VGPU_VF_NAME_SIZE, 128u) << "the name fills the record's 128-byte field";
    EXPECT_EQ(Name(1), ("QKSN0001-" + strLong).substr(0, QK_VGPU_VF_NAME_SIZE));
    EXPECT_EQ(vBlock[QK_VGPU_VF_SLOT + QK_VGPU_VF_NAME_AT + QK_VGPU_VF_NAME_SIZE], 0xEE);
}

TEST_F(CSmiDieOpsTest, FirmwareBusyRaises)
{
    auto p = Channel();
    std::vector<uint8_t> vImage(sizeof(T_FW_IMAGE_HEAD) + 16);
    const T_FW_IMAGE_HEAD stHead{DieIndex(), 16};
    std::memcpy(vImage.data(), &stHead, sizeof stHead);
    EXPECT_EQ(p->UpdateBmcuImage(vImage.data()), 0);
    EXPECT_EQ(p->GetUpgradeStatus(), 100);
    // EBUSY is the error that raises an exception; the errno 15 set below comes back negated as
    // -15.
    Fault("errno", QK_IOC_UPDATE_XSPI, EBUSY, "once");
    EXPECT_THROW(p->UpdateXspiImage(vImage.data()), CTextException);
    Fault("errno", QK_IOC_UPDATE_XSPI, 15, "once");
    EXPECT_EQ(p->UpdateXspiImage(vImage.data()), -15);
}

TEST(Lpddr5ModeRegister, DensityAndWidth)
{
    // The density code starts at bit 2: code 6 gives 16, code 0 gives 2, and code 9 has no density
    // and gives 0. Bit 6 selects the width, 8 when set and 16 when clear.
    EXPECT_EQ(CSMI::GetLpddr5Density(6u << 2), 16u);
    EXPECT_EQ(CSMI::GetLpddr5Density(9u << 2), 0u);
    EXPECT_EQ(CSMI::GetLpddr5Density(0), 2u);
    EXPECT_EQ(CSMI::GetLpddr5IoWidth(1u << 6), 8u);
    EXPECT_EQ(CSMI::GetLpddr5IoWidth(0), 16u);
}

TEST(DieWorkMode, FromTheConfigurationByte)
{
    CSMI o;
    // Byte 10 of the configuration decides: 2 gives mode 0, 3 gives mode 1, and the other values
    // tried here give 2.
    const std::pair<uint8_t, int> aCases[] = {{2, 0}, {3, 1}, {0, 2}, {7, 2}};
    for (const auto& [nByte, nMode] : aCases)
    {
        std::memcpy(reinterpret_cast<uint8_t*>(&o.m_tSysCfg) + 10, &nByte, 1);
        EXPECT_EQ(o.GetDieWorkMode(), nMode) << int(nByte);
    }
}

/// One share-memory channel record of the die (dev 0, die 0).
std::vector<uint8_t> ShareRecord(uint32_t nKind, int32_t nFactor0, uint32_t nActive = 1, uint32_t nDevId = 0)
{
    std::vector<uint8_t> v(452);
    // Stores a 32-bit word at byte offset n of the 452-byte record; n may be at most 448.
    const auto Put = [&](size_t n, uint32_t x) { std::memcpy(v.data() + n, &x, 4); };
    Put(12, 0);
    Put(16, nDevId);
    Put(24, nActive);
    Put(28, nKind);
    Put(36, 0);
    Put(256, static_cast<uint32_t>(nFactor0));
    Put(260, 1000);
    Put(288, 1);
    Put(340, 1);
    Put(344, 1);
    return v;
}

TEST_F(CSmiDieOpsTest, ShareMemoryLoadPerKind)
{
    auto p = Channel();
    std::vector<uint8_t> v;
    // The expected vector is indexed by kind and not by record order. The kind 3 record is
    // inactive and the kind 0 record belongs to device 5, so both of those entries stay 0, while
    // kind 2 is capped at 10000.
    for (const auto& r : {ShareRecord(1, 1244160), ShareRecord(2, 2000000000), ShareRecord(3, 1244160, 0),
                          ShareRecord(0, 1244160, 1, 5)})
        v.insert(v.end(), r.begin(), r.end());
    ASSERT_EQ(Sim().SetShareMemory(0, v.data(), static_cast<uint32_t>(v.size())), 0);
    // Kind 1 carries a thousandth of full load (10 hundredths of a percent); kind 2 would exceed 100 %.
    EXPECT_EQ(p->GetShareMemoryLoad(), (std::vector<uint32_t>{0, 10, 10000, 0}));
}

} // namespace
