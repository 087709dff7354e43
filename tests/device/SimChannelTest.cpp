// The simulated firmware and driver behind the channel's requests, driven directly.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SimChannel.h"
#include "SimDevInfo.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "driver/FieldText.h"
#include "driver/SmiTransport.h"

using namespace qktools;

namespace {

class CSimChannelTest : public sim::CSimFixture
{
protected:
    sim::T_SIM_HOST_DESC Desc() const override { return *sim::T_SIM_HOST_DESC::Preset("kw100", 1); }
};

TEST_F(CSimChannelTest, RingWrapsAtItsEndOnlyBeforeTheNextRecord)
{
    ASSERT_EQ(sim::SetTraceEnabled(Sim(), 0, 28, true), 0);
    constexpr uint32_t kRecords = QK_CMCU_RING_END / QK_CMCU_RECORD_SIZE;
    ASSERT_EQ(sim::AppendCoreTrace(Sim(), 0, 28, kRecords), static_cast<int>(kRecords));
    T_TRACE_RPWP st = sim::CoreTracePositions(Sim(), 0, 28);
    EXPECT_EQ(st.fw_rp, 0u);
    EXPECT_EQ(st.fw_wp, QK_CMCU_RING_END);   // full: the writer rests at the end
    ASSERT_EQ(sim::AppendCoreTrace(Sim(), 0, 28, 1), 1);
    st = sim::CoreTracePositions(Sim(), 0, 28);
    EXPECT_EQ(st.fw_rp, 1u);
    EXPECT_EQ(st.fw_wp, QK_CMCU_RECORD_SIZE);
    uint32_t nSn = 0;
    ASSERT_EQ(Sim().ReadCard(Die(0), CoreWindowBase(28) + QK_TRACE_RECORD_SN_AT, &nSn, sizeof nSn), 0);
    EXPECT_EQ(nSn, kRecords);   // the record after the last one overwrote the first
    EXPECT_EQ(sim::AppendCoreTrace(Sim(), 0, 23, 1), -EINVAL);   // no ring for this core
}

TEST_F(CSimChannelTest, CounterWrapsAt32Bits)
{
    ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "mc_counter_rate", 1000000000), 0);
    ASSERT_EQ(sim::WriteMcControl(Sim(), Die(0), 2, 1), 0);
    ASSERT_EQ(sim::SetMcCounter(Sim(), 0, 2, 0xFFFFFFF0), 0);
    uint32_t nNow = sim::McCounter(Sim(), Die(0), 2);
    while (nNow >= 0xFFFFFFF0)   // one count per nanosecond: the wrap comes at once
        nNow = sim::McCounter(Sim(), Die(0), 2);
    EXPECT_LT(nNow, 0xFFFFFFF0u);
}

TEST_F(CSimChannelTest, PcieTraceQueueRefusesPartsAndOverflow)
{
    std::vector<uint8_t> v(QK_PCIE_APP_RECORD_SIZE * 100);
    EXPECT_EQ(sim::AppendPcieTrace(Sim(), 0, READ_PCIE_APP, v.data(), QK_PCIE_APP_RECORD_SIZE - 4), -EINVAL);
    EXPECT_EQ(sim::AppendPcieTrace(Sim(), 0, READ_DATA, v.data(), 0), -EINVAL);
    int nRet = 0;
    int nAppended = 0;
    while ((nRet = sim::AppendPcieTrace(Sim(), 0, READ_PCIE_APP, v.data(), static_cast<uint32_t>(v.size()))) == 0)
        ++nAppended;
    EXPECT_EQ(nRet, -ENOSPC);
    EXPECT_GT(nAppended, 0);
}

TEST_F(CSimChannelTest, NumaTextFollowsTheCardsFunctions)
{
    // A KW100 card has one record whatever its function count; a KX100 card one per PF and VF.
    for (const auto& [nBoardType, nGroups] : {std::pair{0u, 1u}, {1u, 2u}})
    {
        SCOPED_TRACE("board_type " + std::to_string(nBoardType));
        ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "board_type", nBoardType), 0);
        ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "pci_functions", 2), 0);
        ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "vfs", nBoardType), 0);
        std::vector<char> v(QK_NUMA_TEXT_SIZE);
        T_SMI_IOCTL_TRANS_DATA st{};
        st.die_index = DieIndex();
        st.flag = PCIE_CMD_FLAG_NUMA_TOPOLOGY;
        st.output_buf = T_SMI_BUF{QK_NUMA_TEXT_SIZE, reinterpret_cast<uintptr_t>(v.data())};
        ASSERT_EQ(qktools_ioctl_pcie_fetch_once(&st), 0);
        // One group per physical function the driver has a record of, named by the record's address.
        std::string strExpected;
        uint32_t nPfs = 0;
        for (const qktools_dev_info_t& tRec : sim::BuildDevInfoRecords(*Sim().Config()))
            if (tRec.dev_vfpf_flag.is_physfn == 1)
            {
                strExpected += "pci_name:[" + FieldText(tRec.pcie_slot) + "]*numa_node:[0]*node_cpus:[0-23];";
                ++nPfs;
            }
        EXPECT_EQ(nPfs, nGroups);
        EXPECT_EQ(std::string(v.data()), strExpected);
    }
}

} // namespace
