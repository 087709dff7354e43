/*
 * Checks two parts of the timeline collectors with hand-made input: the arithmetic that decides
 * how far a trace ring may be copied, and the JSON events built from VDSP and PCIe records. The
 * ring cases are table rows run through TraceAhead and then TraceCopyEnd. The event tests give a
 * collector a sink that clones every event into m_vEvents, so the checks read them in the order of
 * emission. A collector remembers operation starts and bandwidth samples between calls, so the
 * calls within a test depend on their order.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <utility>
#include <vector>

#include "PcieTimeLine.h"
#include "TraceRingProducer.h"
#include "VdspTimeLine.h"

using namespace qktools;

namespace {

// ---- where the producer copies up to -------------------------------------------------------------

struct T_COPY_END_CASE
{
    const char* pcName;
    bool bCmcu;
    // Read side: an offset into the ring and the lap it belongs to. The lap is what tells a full
    // ring from an empty one when both offsets agree.
    uint32_t nLastRp, nReadLap;
    uint32_t nFwWp, nFwLap;
    uint32_t nExpect;
};

// The expected values work out with a record size of 80 and a ring end of 524240 for VDSP, 220 and
// 524260 for CMCU. In WrappedPastTheStart the writer is 524260 - 440 + 220 = 524040 ahead; less
// one record that is 523820, and 440 + 523820 lands on the ring end, which is reported as 0. In
// LapCountWrapsAt32Bits lap 0 follows 0xFFFFFFFF, so the writer is one lap ahead, as in the row
// before it.
const T_COPY_END_CASE kaCopyEnd[] = {
    {"WriterStill", false, 800, 3, 800, 3, 800},
    {"OneRecordAheadWaits", false, 800, 3, 880, 3, 800},
    {"NewestHeldBack", false, 800, 3, 1600, 3, 1520},
    {"WrappedToTheEndVdsp", false, 800, 3, 524240, 3, 524160},
    {"WrappedToZeroVdsp", false, 800, 3, 0, 4, 524160},
    {"WrappedToZeroCmcu", true, 880, 3, 0, 4, 524040},
    {"WrappedPastTheStart", true, 440, 3, 220, 4, 0},
    {"BothAtTheStart", true, 0, 3, 0, 3, 0},
    {"WholeLapAtTheSameOffset", false, 800, 3, 800, 4, 720},
    {"LapCountWrapsAt32Bits", false, 800, 0xFFFFFFFF, 800, 0, 720},
};

class CTraceCopyEndTest : public ::testing::TestWithParam<T_COPY_END_CASE>
{
};

TEST_P(CTraceCopyEndTest, LeavesTheNewestRecord)
{
    const T_COPY_END_CASE& c = GetParam();
    const T_TRACE_PRODUCER_KIND& k = c.bCmcu ? kCmcuProducer : kVdspProducer;
    const int64_t nAhead = TraceAhead(c.nLastRp, c.nReadLap, c.nFwWp, c.nFwLap, k.nRingEnd);
    EXPECT_EQ(TraceCopyEnd(c.nLastRp, nAhead, k.nRecordSize, k.nRingEnd), c.nExpect);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceCopyEndTest, ::testing::ValuesIn(kaCopyEnd),
                         [](const auto& o) { return std::string(o.param.pcName); });

// ---- event builders of the VDSP and PCIe collectors ----------------------------------------------

class CCollectorEvents : public ::testing::Test
{
protected:
    T_TIMELINE_SINK Sink()
    {
        T_TIMELINE_SINK t;
        // The event belongs to the builder and a rapidjson document has no copy constructor, so it
        // is cloned with the copy's own allocator before it is stored.
        t.fnEmit = [this](rapidjson::Document& o) {
            rapidjson::Document oCopy;
            oCopy.CopyFrom(o, oCopy.GetAllocator());
            m_vEvents.push_back(std::move(oCopy));
            return 0;
        };
        // Only die 0x100 has a slot, 3; any other index gets -1, which drives the builder's
        // refusal.
        t.fnDieSlot = [](uint32_t nDieIndex) { return nDieIndex == 0x100 ? 3 : -1; };
        return t;
    }
    std::vector<rapidjson::Document> m_vEvents;
};

// The three words differ (11, 12, 13) so that a test can tell which one reached which detail key.
T_VDSP_TIMED_RECORD Vdsp(uint8_t nType, uint32_t nDataId, uint64_t nTime1)
{
    T_VDSP_TIMED_RECORD t{};
    t.tRecord.head.type = nType;
    t.tRecord.data_id = nDataId;
    t.tRecord.word32 = 11;
    t.tRecord.word36 = 12;
    t.tRecord.word40 = 13;
    t.time1_ns = nTime1;
    return t;
}

TEST_F(CCollectorEvents, VdspOperationEndNeedsItsStart)
{
    auto pDie = std::make_shared<T_DIE_INFO>();
    pDie->dieindex = 0x100;
    VDSPTimeLine o(pDie, 3, nullptr, 25, 4096, Sink());
    // Data id 0 is also the id of a zero-initialised start, so this is the end that could match by
    // accident.
    EXPECT_EQ(o.SendEvent(Vdsp(VDSP_OP_END, 0, 900)), -1);   // no start yet: not matched with an empty one
    EXPECT_TRUE(m_vEvents.empty());
    EXPECT_EQ(o.SendEvent(Vdsp(VDSP_OP_START, 7, 1000)), 0);
    EXPECT_EQ(o.SendEvent(Vdsp(VDSP_OP_END, 8, 1500)), -1);
    EXPECT_EQ(o.SendEvent(Vdsp(VDSP_OP_END, 7, 2000)), 0);
    EXPECT_EQ(o.SendEvent(Vdsp(VDSP_OP_END, 7, 2500)), 0);   // the start stays: the same begin
    EXPECT_EQ(o.SendEvent(Vdsp(VDSP_HOST2VDSP, 7, 3000)), 0);
    EXPECT_EQ(o.SendEvent(Vdsp(10, 7, 3000)), 0);
    // Seven calls, four events: the two refused ends and the start itself emit nothing.
    ASSERT_EQ(m_vEvents.size(), 4u);
    EXPECT_STREQ(m_vEvents[0]["name"].GetString(), "opcode(7)");
    EXPECT_EQ(m_vEvents[0]["begin_ts"].GetUint64(), 1000u);
    EXPECT_EQ(m_vEvents[0]["end_ts"].GetUint64(), 2000u);
    EXPECT_EQ(m_vEvents[0]["core_id"].GetUint(), 513u);
    EXPECT_EQ(m_vEvents[0]["detail"]["loop_count"].GetUint(), 13u);
    EXPECT_EQ(m_vEvents[1]["begin_ts"].GetUint64(), 1000u);
    EXPECT_EQ(m_vEvents[2]["end_ts"].GetUint64(), 103000u);
    EXPECT_EQ(m_vEvents[2]["detail"]["msg_ringbuf_index"].GetUint(), 11u);
    EXPECT_FALSE(m_vEvents[2]["detail"].HasMember("context_id"));
    EXPECT_EQ(m_vEvents[3].MemberCount(), 6u);   // another type: the common keys only
}

TEST_F(CCollectorEvents, PcieDmaTicksAndBandwidthWindows)
{
    PCIETimeLine::s_setDmaDie = {0x100};
    PCIETimeLine o(nullptr, nullptr, 4096, Sink());
    std::vector<T_CORE_TIME_DATA> vTable(8);
    // Slot 3 is what the sink returns for die 0x100. At a clock of 1 GHz a tick is one nanosecond,
    // so 1100 - 100 ticks after trigger_ns 5000 give 6000.
    vTable[3].core[23].clock = 1000000000;
    T_PCIE_DMA_RECORD d{};
    d.die_index = 0x100;
    d.pid = 9;
    d.trigger_ns = 5000;
    d.data_size = 1000;
    d.start_tick = 100;
    d.finish_tick = 1100;
    d.req_ns = 1;
    d.done_ns = 10000000;
    ASSERT_EQ(o.SendDmaEvent(d, vTable), 0);
    EXPECT_EQ(m_vEvents.back()["detail"]["time4_of_dma_finish"].GetUint64(), 6000u);
    d.start_tick = 0xFFFFFFF0u;   // the tick counter wrapped: the modular distance, 0x20 ticks
    d.finish_tick = 0x10;
    // 0.4 ms after the first sample, so still inside the same 1 ms window.
    d.done_ns += 400000;
    d.direction = 1;
    d.data_size = 3000;   // unlike the other direction's, so that the two windows cannot be swapped
    ASSERT_EQ(o.SendDmaEvent(d, vTable), 0);
    EXPECT_EQ(m_vEvents.back()["detail"]["time4_of_dma_finish"].GetUint64(), 5000u + 0x20);
    EXPECT_EQ(m_vEvents.back()["type"].GetUint(), 19u);
    d.done_ns += 800000;   // 1.2 ms after the first: the next window
    d.direction = 0;
    ASSERT_EQ(o.SendDmaEvent(d, vTable), 0);
    d.die_index = 0x200;   // not in the die map
    // The die is in the DMA set but has no slot in the sink, so the refusal comes from the slot
    // lookup.
    PCIETimeLine::s_setDmaDie.insert(0x200);
    EXPECT_EQ(o.SendDmaEvent(d, vTable), -1);
    m_vEvents.clear();
    o.SendBandwidthEvents();
    ASSERT_EQ(m_vEvents.size(), 2u);
    EXPECT_STREQ(m_vEvents[0]["name"].GetString(), "pcie_dma_h2d_bandwidth");
    EXPECT_EQ(m_vEvents[0]["detail"]["bandwidth"].GetUint64(), 1000000u);   // 1000 bytes in 1 ms
    EXPECT_STREQ(m_vEvents[1]["name"].GetString(), "pcie_dma_d2h_bandwidth");
    EXPECT_EQ(m_vEvents[1]["detail"]["bandwidth"].GetUint64(), 3000000u);
    EXPECT_EQ(m_vEvents[1]["sn"].GetUint(), 1u);
    m_vEvents.clear();
    o.SendBandwidthEvents();   // the third sample was kept for its own window
    ASSERT_EQ(m_vEvents.size(), 1u);
    EXPECT_EQ(m_vEvents[0]["begin_ts"].GetUint64(), 11200000u);
    // The set is static and would carry over into later tests of this process.
    PCIETimeLine::s_setDmaDie.clear();
}

TEST_F(CCollectorEvents, PcieMessagesAndApplicationRecords)
{
    PCIETimeLine o(nullptr, nullptr, 4096, Sink());
    T_PCIE_MSG_RECORD m{};
    m.core_mask = 0x200;
    m.msg_cmd = 7;
    uint32_t nSn = 5;
    o.SendMsgEvent(m, &nSn);
    EXPECT_EQ(nSn, 6u);
    EXPECT_EQ(m_vEvents[0]["core_id"].GetUint(), 513u);
    EXPECT_STREQ(m_vEvents[0]["detail"]["msg_cmd_string"].GetString(), "7");
    EXPECT_EQ(PcieMsgCmdText(0x40185604), "CMD_LOAD_MODEL");
    EXPECT_EQ(PcieMsgCoreIndex(0), 0u);
    EXPECT_EQ(PcieMsgCoreIndex(0x101), 28u);
    // The CMCU's messages carry "core_id" 0 like its other events; no core at all gives core 0's id.
    for (const auto& [nMask, nCoreId] : {std::pair<uint32_t, uint32_t>{1, 0}, {0, 64}, {0x800, 515}})
    {
        m.core_mask = nMask;
        o.SendMsgEvent(m, &nSn);
        EXPECT_EQ(m_vEvents.back()["core_id"].GetUint(), nCoreId) << "mask " << nMask;
    }
    // Keeps only the first message, so that the application event lands at index 1.
    m_vEvents.erase(m_vEvents.begin() + 1, m_vEvents.end());
    T_PCIE_APP_RECORD a{};
    a.begin_ns = 77;
    std::memset(a.json_str, 'j', sizeof a.json_str);   // no terminator: the text ends with the field
    o.SendAppEvent(a);
    EXPECT_EQ(m_vEvents[1]["end_ts"].GetUint64(), 1000077u);
    EXPECT_EQ(std::string(m_vEvents[1]["detail"]["json_str"].GetString()), std::string(256, 'j'));
    EXPECT_EQ(m_vEvents[1]["detail"]["data_array"].Size(), 64u);
}

} // namespace
