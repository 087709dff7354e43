#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <string>
#include <vector>

#include "CmcuEvents.h"
#include "StampConverter.h"

using namespace qktools;

namespace {

constexpr uint32_t kClock28 = 500000000;   // 2 ns a cycle: no truncation in the expected values

T_CORE_TIME_DATA Table(uint64_t nHostSync, uint32_t nSyncStamp, uint32_t nSyncCycle, uint32_t nClock = kClock28)
{
    T_CORE_TIME_DATA t{};
    T_CORE_TIME_ENTRY e{};
    e.sync_cycle = nSyncCycle;
    e.clock = nClock;
    e.sync_stamp = nSyncStamp;
    t.core[28] = e;
    t.host_sync_ns[28] = nHostSync;
    return t;
}

constexpr uint32_t Stamp(uint32_t nSeconds, uint32_t nMs) { return (nSeconds & 0xFFFF) << 16 | nMs; }

T_CMCU_TIMED_RECORD Timed(uint8_t nType, uint32_t nCycle1, uint32_t nCycle2, uint32_t nSn, uint32_t nStamp = 0)
{
    T_CMCU_TIMED_RECORD t{};
    t.nIndex = 1;
    t.dieindex = 0x01000001;
    t.nCoreIndex = 28;
    T_TRACE_RECORD_HEAD h{};
    h.type = nType;
    h.cycle1 = nCycle1;
    h.cycle2 = nCycle2;
    h.sn = nSn;
    h.pid = 4242;
    h.stamp = nStamp;
    std::memcpy(t.abRecord, &h, sizeof h);
    return t;
}

// ---- StampConverter -------------------------------------------------------------------------------

struct T_STAMP_CASE
{
    const char* pcName;
    uint32_t nSync;
    uint32_t nRecord;
    int64_t nExpectNs;
};

const T_STAMP_CASE kaStampCases[] = {
    {"SameMoment", Stamp(100, 500), Stamp(100, 500), 0},
    {"LaterSecond", Stamp(100, 500), Stamp(101, 250), 750000000},
    {"EarlierInSameSecond", Stamp(100, 500), Stamp(100, 400), -100000000},
    {"SecondsWrapAddsFullCount", Stamp(65535, 0), Stamp(2, 0), 3000000000},   // 65536 s of wrap, not 65535
    {"WrapWithMilliseconds", Stamp(65534, 900), Stamp(0, 100), 1200000000},
};

class CStampOffsetTest : public ::testing::TestWithParam<T_STAMP_CASE>
{
};

TEST_P(CStampOffsetTest, ModularSeconds)
{
    EXPECT_EQ(StampOffsetNs(GetParam().nRecord, GetParam().nSync), GetParam().nExpectNs);
}

INSTANTIATE_TEST_SUITE_P(Stamps, CStampOffsetTest, ::testing::ValuesIn(kaStampCases),
                         [](const auto& o) { return std::string(o.param.pcName); });

TEST(StampConverter, FirstRecordAnchorsLaterRecordsCountCycles)
{
    const uint64_t nHost = 1000000000000ULL;
    const T_CORE_TIME_DATA tTable = Table(nHost, Stamp(100, 500), 1000);
    StampConverter o(1, 0x01000001, 28);
    T_CMCU_TIMED_RECORD t = Timed(0x70, 5000, 1500, 1, Stamp(101, 250));
    o.Convert(t, tTable);
    const uint64_t nBase = nHost + 750000000ULL;
    EXPECT_EQ(t.time1_ns, nBase);              // the stamp alone places the first record
    EXPECT_EQ(t.time2_ns, nBase + 1000);       // cycle2 from the sync cycle: 500 cycles
    t = Timed(0x72, 5000 + 1000, 0, 2, Stamp(0, 0));   // later stamps do not matter any more
    o.Convert(t, tTable);
    EXPECT_EQ(t.time1_ns, nBase + 2000);
    EXPECT_EQ(t.time2_ns, nBase);              // cycle2 0: the time before the record
    // The 32-bit cycle counter wraps between two records: the modular difference counts.
    StampConverter oWrap(1, 0, 28);
    const T_CORE_TIME_DATA tNearWrap = Table(nHost, Stamp(7, 0), 0xFFFFFF00u);
    t = Timed(0x70, 0xFFFFFF80u, 0, 1, Stamp(7, 0));
    oWrap.Convert(t, tNearWrap);
    EXPECT_EQ(t.time1_ns, nHost);
    t = Timed(0x71, 0x80, 0x40, 2, Stamp(7, 0));
    oWrap.Convert(t, tNearWrap);
    EXPECT_EQ(t.time1_ns, nHost + 0x100 * 2);
    EXPECT_EQ(t.time2_ns, nHost + 0xC0 * 2);
}

TEST(StampConverter, UnknownClockAndZeroTable)
{
    StampConverter o(0, 0, 28);
    const T_CORE_TIME_DATA tZero{};
    T_CMCU_TIMED_RECORD t = Timed(0x70, 100, 50, 1, 0);
    o.Convert(t, tZero);
    EXPECT_EQ(t.time1_ns, 0u);
    t = Timed(0x71, 900, 0, 2, Stamp(5, 0));
    o.Convert(t, tZero);   // anchored at 0 once: no second anchor on this record's stamp
    EXPECT_EQ(t.time1_ns, 0u);
    EXPECT_EQ(o.BaseNs(), 0u);
}

// ---- CMCU events ----------------------------------------------------------------------------------

class CCmcuEventsTest : public ::testing::Test
{
protected:
    void SetUp() override { CCmcuEvents::InitOpcodeMap(); }
    void TearDown() override { CCmcuEvents::ClearOpcodeMap(); }

    CCmcuEvents Builder()
    {
        T_TIMELINE_SINK t;
        t.fnEmit = [this](rapidjson::Document& o) {
            rapidjson::StringBuffer b;
            rapidjson::Writer<rapidjson::StringBuffer> w(b);
            o.Accept(w);
            m_vEvents.emplace_back(b.GetString());
            rapidjson::Document oCopy;
            oCopy.CopyFrom(o, oCopy.GetAllocator());
            m_vDocs.push_back(std::move(oCopy));
            return 0;
        };
        t.fnCoreTime = [](T_CORE_TIME_DATA& tOut, int32_t nIndex) {
            EXPECT_EQ(nIndex, 1);
            tOut = Table(0, 0, 0);
            return 0;
        };
        return CCmcuEvents(1, t);
    }

    std::vector<std::string> m_vEvents;
    std::vector<rapidjson::Document> m_vDocs;
};

T_CMCU_TIMED_RECORD WithTimesHelper(T_CMCU_TIMED_RECORD t, uint64_t nTime1, uint64_t nTime2)
{
    t.time1_ns = nTime1;
    t.time2_ns = nTime2;
    return t;
}

/// A record with its body: the head as Timed makes it (type, sn, pid 4242), the host times given.
template <class R>
T_CMCU_TIMED_RECORD WithBody(R tBody, uint8_t nType, uint32_t nSn, uint64_t nTime1, uint64_t nTime2)
{
    T_CMCU_TIMED_RECORD t = WithTimesHelper(Timed(nType, 0, 0, nSn), nTime1, nTime2);
    T_TRACE_RECORD_HEAD h;
    std::memcpy(&h, t.abRecord, sizeof h);
    tBody.head = h;
    std::memcpy(t.abRecord, &tBody, sizeof tBody);
    return t;
}

/// The ping model 0x70, 0x72, 0x77, 0x73, 0x71 with a wait of 100 cycles (200 ns) and two opcodes.
CmcuRecordList PingModel()
{
    CmcuRecordList v;
    T_CMCU_MODEL_RECORD m{};
    m.model_name = 0xAB;
    m.model_id[0] = 1;
    m.model_id[3] = 0xDEADBEEF;
    m.layer_count = 1;
    m.batch_size = 4;
    m.req_int_src = 3;
    m.vdsp_total_msg_index = 9;
    std::memset(m.model_name_str, 'x', sizeof m.model_name_str);   // no terminator
    v.push_back(WithBody(m, 0x70, 10, 1000, 900));
    T_CMCU_LAYER_RECORD l{};
    l.model_name = 0xAB;
    l.real_layer_id = 7;
    l.pipeline_id = 2;
    l.group_id = 3;
    l.group_flag = 1;
    l.batch_id = 5;
    v.push_back(WithBody(l, 0x72, 11, 1100, 1000));
    T_CMCU_WAIT_RECORD w{};
    w.wait_cycles = 100;
    w.opcode_count = 10;
    w.opcodes[0] = 30;    // poll, then 8 operand bytes that are not operations
    w.opcodes[1] = 20;
    w.opcodes[9] = 20;
    v.push_back(WithBody(w, 0x77, 12, 1500, 1100));
    v.push_back(WithTimesHelper(Timed(0x73, 0, 0, 13), 4000, 1600));
    v.push_back(WithTimesHelper(Timed(0x71, 0, 0, 14), 5000, 4000));
    return v;
}

// The CMCU's events carry "core_id" 0.
TEST_F(CCmcuEventsTest, PingModelGivesModelLayerAndDutyEvents)
{
    CCmcuEvents o = Builder();
    CmcuRecordList v = PingModel();
    ASSERT_EQ(o.SendModelEvents(v), 0);
    ASSERT_EQ(m_vDocs.size(), 2u);
    const std::string strModelStr(164, 'x');
    EXPECT_EQ(m_vEvents[0],
              "{\"name\":\"model-ping(0)\",\"cat\":\"__checkpointtimelinedata\",\"begin_ts\":1000,\"end_ts\":5000,"
              "\"die_index\":16777217,\"core_id\":0,\"pid\":4242,\"type\":113,\"sn\":10,\"detail\":{\"model_id\":"
              "\"000000010000000000000000deadbeef\",\"model_name\":171,\"layer_count\":1,\"batch_size\":4,"
              "\"req_int_src\":\"src_vdsp1\",\"vdsp_total_msg_index\":9,\"model_name_str\":\"" +
                  strModelStr + "\"}}");
    // The wait: time2 of the end (1600) - time1 of the wait (1500) + 100 cycles at 500 MHz (200 ns).
    EXPECT_EQ(m_vEvents[1],
              "{\"begin_ts\":1100,\"end_ts\":3700,\"cat\":\"__checkpointtimelinedata\",\"name\":\"layer-ping(7)\","
              "\"die_index\":16777217,\"core_id\":0,\"pid\":4242,\"type\":115,\"sn\":11,\"detail\":{\"model_id\":"
              "\"00000000000000000000000000000000\",\"model_name\":171,\"real_layer_id\":7,\"opcode\":"
              "[{\"poll(30)\":\"\"},{\"send_message(20)\":\"\"}],\"pipeline_id\":2,\"group_id\":3,\"group_flag\":1,"
              "\"batch_id\":5}}");
    m_vEvents.clear();
    ASSERT_EQ(o.SendDutyEvents(v), 0);
    EXPECT_TRUE(v.empty());
    ASSERT_EQ(m_vEvents.size(), 3u);   // none for the pair that starts with the wait record
    EXPECT_EQ(m_vEvents[0], "{\"cat\":\"__checkpointtimelinedata\",\"begin_ts\":1000,\"end_ts\":1000,\"die_index\":"
                            "16777217,\"core_id\":0,\"pid\":4242,\"name\":\"duty(model-ping)\",\"type\":117,\"sn\":11}");
    EXPECT_NE(m_vEvents[1].find("\"begin_ts\":1100,\"end_ts\":1100,"), std::string::npos) << m_vEvents[1];
    EXPECT_NE(m_vEvents[1].find("\"duty(layer-ping)\",\"type\":118,\"sn\":12}"), std::string::npos);
    // The layer end's begin is reduced by the 300 ns of wait: 1600 - 1500 + 200.
    EXPECT_NE(m_vEvents[2].find("\"begin_ts\":3700,\"end_ts\":4000,"), std::string::npos) << m_vEvents[2];
    EXPECT_NE(m_vEvents[2].find("\"sn\":14}"), std::string::npos);
}

TEST_F(CCmcuEventsTest, IncompleteModels)
{
    CCmcuEvents o = Builder();
    CmcuRecordList v = PingModel();
    // Two records: one model event, begin at the end record's time2, no layer pass.
    CmcuRecordList vTwo{v.front(), v.back()};
    EXPECT_EQ(o.SendModelEvents(vTwo), 0);
    ASSERT_EQ(m_vDocs.size(), 1u);
    EXPECT_EQ(m_vDocs[0]["begin_ts"].GetUint64(), 4000u);
    EXPECT_EQ(m_vDocs[0]["end_ts"].GetUint64(), 5000u);
    // No model end: nothing at all.
    CmcuRecordList vOpen(v.begin(), v.end() - 1);
    EXPECT_EQ(o.SendModelEvents(vOpen), -1);
    EXPECT_EQ(m_vDocs.size(), 1u);
    // A layer without its end: the model event stays emitted, the layer pass fails.
    CmcuRecordList vNoLayerEnd{v[0], v[1], v[2], v[4]};
    EXPECT_EQ(o.SendModelEvents(vNoLayerEnd), -1);
    EXPECT_EQ(m_vDocs.size(), 2u);
    EXPECT_EQ(CCmcuEvents::CheckModel(v), -1);   // 0x77 where a layer end belongs
    EXPECT_EQ(CCmcuEvents::CheckModel({v[0], v[1], v[3], v[4]}), 0);
}

TEST_F(CCmcuEventsTest, OpcodeWalkStaysInsideTheRecord)
{
    CCmcuEvents o = Builder();
    CmcuRecordList v = PingModel();
    T_CMCU_WAIT_RECORD w;
    std::memcpy(&w, v[2].abRecord, sizeof w);
    w.opcode_count = 255;                                   // more than the 188 bytes the record has
    std::memset(w.opcodes, 62, sizeof w.opcodes);
    w.opcodes[187] = 30;                                    // a poll whose operands would pass the end
    std::memcpy(v[2].abRecord, &w, sizeof w);
    ASSERT_EQ(o.SendModelEvents(v), 0);
    const rapidjson::Value& a = m_vDocs[1]["detail"]["opcode"];
    ASSERT_EQ(a.Size(), 188u);
    EXPECT_STREQ(a[0].MemberBegin()->name.GetString(), "count(62)");
    EXPECT_STREQ(a[187].MemberBegin()->name.GetString(), "poll(30)");
}

TEST_F(CCmcuEventsTest, Names)
{
    EXPECT_EQ(CCmcuEvents::GetOpcodeName(5), "unknown(05)");
    EXPECT_EQ(CCmcuEvents::GetOpcodeName(0), "configure_csr(00)");
    EXPECT_EQ(CCmcuEvents::GetOpcodeName(61), "suggest_jump_to_handle_another_picture(61)");
    EXPECT_EQ(CCmcuEvents::GetReqIntSrc(1), "src_host");
    EXPECT_EQ(CCmcuEvents::GetReqIntSrc(2), "src_vdsp0");
    EXPECT_EQ(CCmcuEvents::GetReqIntSrc(0), "");
    CCmcuEvents::ClearOpcodeMap();
    EXPECT_EQ(CCmcuEvents::GetOpcodeName(0), "unknown(00)");
}

} // namespace
