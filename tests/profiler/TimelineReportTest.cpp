// Each pass's report from a canned event array, the pieces it is printed with, and the per-die
// core-time table.

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ConditionVariable.h"
#include "TimeLineMonitor.h"
#include "TimelineEmit.h"
#include "profiler_app.h"
#include "profiler_case.h"

namespace {

using qktools::T_CORE_TIME_DATA;

/// One KW100 device of two dies (indexes 0x0 and 0x1), in UTC, no options, no collectors.
class CReportFixture : public ::testing::Test
{
protected:
    // The app, case and monitor are process-wide singletons, so the fixture rebuilds their state
    // before each test. The time zone is fixed first because the expected reports hold formatted
    // clock times, which would otherwise depend on the machine's zone.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        auto pDev = std::make_shared<T_DEV_INFO>();
        pDev->type = 0;
        for (uint32_t k = 0; k < 2; ++k)
        {
            auto pDie = std::make_shared<T_DIE_INFO>();
            pDie->nIndex = k;
            pDie->dieid = k;
            pDie->dieindex = k;
            pDev->vecDie.push_back(pDie);
            // The same die object goes into the device's list and the app's list. This one is
            // appended to, whereas the device list below is assigned whole, so dies left by an
            // earlier test would stay here if TearDown did not clear them.
            App().m_vecDieInfo.push_back(pDie);
        }
        Case().m_vecDevInfo = {pDev};
        App().m_bGiven.fill(0);
        // The collectors are set before Init because Init runs each collector's init function;
        // with an empty list no collector is called and the events come from Emit alone.
        Monitor().SetCollectors({});
        ASSERT_EQ(Monitor().Init(), 0);
    }
    void TearDown() override
    {
        // The monitor is shut down while the device and die lists are still filled, and they are
        // emptied afterwards for the next test.
        Monitor().Deinit();
        Case().m_vecDevInfo.clear();
        App().m_vecDieInfo.clear();
    }
    // Parses each text as JSON and hands it to the emitter in list order. A failed ASSERT leaves
    // this helper only: the rest of the list is not emitted, but the calling test goes on.
    static void Emit(const std::vector<std::string>& vecEvents)
    {
        for (const std::string& strEvent : vecEvents)
        {
            rapidjson::Document oDoc;
            oDoc.Parse(strEvent.c_str());
            ASSERT_TRUE(oDoc.IsObject()) << strEvent;
            EmitTimelineEvent(oDoc);
        }
    }
    /// The pass's standard output; its standard error in *pstrErr.
    static std::string Pass(std::string* pstrErr = nullptr)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Update prints one pass from the events emitted so far. Both streams are captured around
        // it, so the report and the error lines can be compared separately.
        Monitor().Update();
        // Capturing works on the file descriptor, so text still held in the stdio buffer is pushed
        // out before the capture is read.
        std::fflush(stdout);
        const std::string strErr = ::testing::internal::GetCapturedStderr();
        if (pstrErr)
            *pstrErr = strErr;
        return ::testing::internal::GetCapturedStdout();
    }
    static ProfilerApp& App() { return *ProfilerApp::GetInstance(); }
    static ProfilerCase& Case() { return *ProfilerCase::GetInstance(); }
    static TimeLineMonitor& Monitor() { return *TimeLineMonitor::GetInstance(); }
};

/// An event whose times are ns after 2023-11-14 22:13:20 UTC and 5 ns.
std::string Ev(int nType, int nPid, uint32_t nDieIndex, uint64_t nBegin, uint64_t nEnd, const std::string& strMore)
{
    // The buffer takes just the fixed head of the event; the caller's part is appended to the
    // string below, so its length is not bounded by these 256 bytes. The ULL base makes each sum
    // an unsigned long long, as %llu requires.
    char acHead[256];
    std::snprintf(acHead, sizeof acHead,
                  "{\"cat\":\"__checkpointtimelinedata\",\"type\":%d,\"pid\":%d,\"die_index\":%u,\"begin_ts\":%llu,\"end_ts\":%llu",
                  nType, nPid, nDieIndex, 1700000000000000005ULL + nBegin, 1700000000000000005ULL + nEnd);
    std::string str(acHead);
    // The extra members must be empty or begin with a comma, because they follow end_ts directly
    // and the closing brace is added here.
    str.append(strMore).append("}");
    return str;
}

// The detail members shared by the model events, without braces so that a test can wrap them. The
// report prints model_name in hexadecimal: 2748 is 0xabc, shown as abc.
const std::string kstrModel =
    R"("model_id":"0123456789abcdef0123456789abcdef","model_name":2748,"layer_count":3,"batch_size":2,)"
    R"("req_int_src":"src_vdsp1","vdsp_total_msg_index":7)";

// Compared character for character, so column widths, blank lines and headings without rows all
// count. Durations are end minus begin. The DMA cycles come from the two detail times, 30 - 10 =
// 20 and 6 - 5 = 1, the byte total is 256 + 64 = 320, and addresses are hexadecimal, so 4096
// prints as 1000.
const std::string kstrCannedReport = R"g(dev0/die0
    process-100(scripts:null)
        cmcu
           type       model_name                  begins_ts(ns)                     end_ts(ns) duration(ns) layer_count batch_size  req_int_src vdsp_total_msg_index
           ---------------------------------------------------------------------------------------------------------------------------------------------------------
           model-ping        abc  2023.11.14 22:13:20.000000005  2023.11.14 22:13:20.000001005         1000           3          2    src_vdsp1                    7

               type       real_layer_id                   begin_ts(ns)                     end_ts(ns) duration(ns)
               ---------------------------------------------------------------------------------------------------
               layer-ping             4  2023.11.14 22:13:20.000000105  2023.11.14 22:13:20.000000205          100
               layer-pong             5  2023.11.14 22:13:20.000000305  2023.11.14 22:13:20.000000405          100
           type       model_name                  begins_ts(ns)                     end_ts(ns) duration(ns) layer_count batch_size  req_int_src vdsp_total_msg_index
           ---------------------------------------------------------------------------------------------------------------------------------------------------------
           model-pong        abc  2023.11.14 22:13:20.000000505  2023.11.14 22:13:20.000000905          400           3          2    src_vdsp1                    7

        pcie
           type                           begin_ts(ns)                     end_ts(ns) total_duration(ns) exec_duration(cycle@1000MHz)   dma_axi_addr  dma_data_size(byte)
           --------------------------------------------------------------------------------------------------------------------------------------------------------------
           pcie_dma_h2d  2023.11.14 22:13:20.000000005  2023.11.14 22:13:20.000002005               2000                           20           1000                  256
           pcie_dma_d2h  2023.11.14 22:13:20.000000006  2023.11.14 22:13:20.000000026                 20                            1             ff                   64

           type                         begin_ts(ns)
           -----------------------------------------
           pcie_msg    2023.11.14 22:13:20.000000055
    process-200(scripts:null)
        cmcu

        vdsp
           type          core                   begin_ts(ns)                     end_ts(ns) duration(ns)    data_id  stream_id    msg_ringbuf_index
           --------------------------------------------------------------------------------------------------------------------------------------------------------------
           host->vdsp   vdsp1  2023.11.14 22:13:20.000000025  2023.11.14 22:13:20.000000030            5          5          6                    7

           type          core                   begin_ts(ns)                     end_ts(ns) duration(ns)    data_id  stream_id context_id    msg_ringbuf_index
           --------------------------------------------------------------------------------------------------------------------------------------------------------------
           vdsp->host   vdsp1  2023.11.14 22:13:20.000000015  2023.11.14 22:13:20.000000020            5          1          2          3                    4
           vdsp->host   vdsp1  2023.11.14 22:13:20.000000035  2023.11.14 22:13:20.000000040            5          8          9         10                   11

           type          core                   begin_ts(ns)                     end_ts(ns) duration(ns)    data_id  stream_id context_id loop_index    msg_ringbuf_index      total_msg_index
           -----------------------------------------------------------------------------------------------------------------------------------------------------------------------------------
           cmcu->vdsp   vdsp2  2023.11.14 22:13:20.000000045  2023.11.14 22:13:20.000000050            5          1          2          3          5                    4                    6

    ======================================================
    summary
    dev0/die0/process-100
        model count             :                   2
        layer count             :                   2
        pcie_msg count          :                   1
        pcie_dma count          :                   2
        pcie dma data size(byte):                 320
        vdsp2host count         :                   0
        host2vdsp count         :                   0
        vdsp2cmcu count         :                   0
        cmcu2vdsp count         :                   0
        vdsp opcode count       :                   0
    dev0/die0/process-200
        model count             :                   0
        layer count             :                   0
        pcie_msg count          :                   0
        pcie_dma count          :                   0
        pcie dma data size(byte):                   0
        vdsp2host count         :                   2
        host2vdsp count         :                   1
        vdsp2cmcu count         :                   0
        cmcu2vdsp count         :                   1
        vdsp opcode count       :                   0
    ======================================================

dev0/die1
    process-100(scripts:null)
        cmcu

        pcie


        vdsp

           type          core                   begin_ts(ns)                     end_ts(ns) duration(ns)    data_id  stream_id context_id loop_index    msg_ringbuf_index      total_msg_index
           -----------------------------------------------------------------------------------------------------------------------------------------------------------------------------------
           vdsp->cmcu   vdsp0  2023.11.14 22:13:20.000000065  2023.11.14 22:13:20.000000066            1          1          1          1          1                    1                    1

    ======================================================
    summary
    dev0/die1/process-100
        model count             :                   0
        layer count             :                   0
        pcie_msg count          :                   0
        pcie_dma count          :                   0
        pcie dma data size(byte):                   0
        vdsp2host count         :                   0
        host2vdsp count         :                   0
        vdsp2cmcu count         :                   1
        cmcu2vdsp count         :                   0
        vdsp opcode count       :                   0
    ======================================================

)g";

// Feeds one mixed batch over two dies and two processes and compares the whole report. The
// host->vdsp event is emitted between two vdsp->host ones, yet the report keeps one table per
// type, so rows are grouped by type and not by arrival.
TEST_F(CReportFixture, CannedEventsMakeTheTables)
{
    const std::string strModel = ",\"detail\":{" + kstrModel + "}";
    // The events of types 112 and 113 share a model and a begin time and yield a single model-ping
    // row ending at offset 1000. With the type 241 event the model count is therefore 2. Core ids
    // map to names from 512 upwards: 512 is vdsp0, 513 is vdsp1 and 514 is vdsp2.
    Emit({Ev(112, 100, 0, 0, 0, ",\"sn\":1" + strModel),
          Ev(113, 100, 0, 0, 1000, ",\"sn\":2" + strModel),
          Ev(115, 100, 0, 100, 200, R"(,"detail":{"model_id":"0123456789abcdef0123456789abcdef","real_layer_id":4})"),
          Ev(243, 100, 0, 300, 400, R"(,"detail":{"model_id":"0123456789abcdef0123456789abcdef","real_layer_id":5})"),
          Ev(241, 100, 0, 500, 900, strModel),
          Ev(113, 100, 0, 950, 990, R"(,"sn":9,"detail":{"model_id":"xyz"})"),   // unreadable: skipped alone
          Ev(18, 100, 0, 0, 2000, R"(,"detail":{"time3_of_dma_run":10,"time4_of_dma_finish":30,"dma_axi_addr":4096,"dma_data_size":256})"),
          Ev(19, 100, 0, 1, 21, R"(,"detail":{"time3_of_dma_run":5,"time4_of_dma_finish":6,"dma_axi_addr":255,"dma_data_size":64})"),
          Ev(17, 100, 0, 50, 50, ""),
          Ev(5, 200, 0, 10, 15, R"(,"core_id":513,"detail":{"data_id":1,"stream_id":2,"context_id":3,"msg_ringbuf_index":4})"),
          Ev(4, 200, 0, 20, 25, R"(,"core_id":513,"detail":{"data_id":5,"stream_id":6,"msg_ringbuf_index":7})"),
          Ev(5, 200, 0, 30, 35, R"(,"core_id":513,"detail":{"data_id":8,"stream_id":9,"context_id":10,"msg_ringbuf_index":11})"),
          Ev(9, 200, 0, 40, 45, R"(,"core_id":514,"detail":{"data_id":1,"stream_id":2,"context_id":3,"msg_ringbuf_index":4,"loop_index":5,"total_msg_index":6})"),
          Ev(8, 100, 1, 60, 61, R"(,"core_id":512,"detail":{"data_id":1,"stream_id":1,"context_id":1,"msg_ringbuf_index":1,"loop_index":1,"total_msg_index":1})"),
          Ev(4, 300, 0x505, 0, 1, ""),   // a die the map does not know
          Ev(20, 100, 0, 0, 1, ""), Ev(117, 100, 0, 0, 1, ""), R"({"name":"no type"})"});
    std::string strErr;
    const std::string strOut = Pass(&strErr);
    EXPECT_EQ(strErr, "[ERROR]: timeline event sn 9: model_id [xyz] unreadable, event skipped\n");
    // Only the unreadable model_id counts as a bad event. The unknown die, the types 20 and 117
    // and the object without a type leave neither an error line nor a count.
    EXPECT_EQ(Monitor().BadEvents(), 1u);
    EXPECT_EQ(strOut, kstrCannedReport);
    // The next pass has nothing new: every die with an empty summary.
    const std::string strRule = "    " + std::string(54, '=') + "\n";
    // The first pass used up the events, and the processes go with them: no process heading or
    // zero-filled process summary remains, just the die heading and the frame of the summary.
    EXPECT_EQ(Pass(), "dev0/die0\n\n" + strRule + "    summary\n" + strRule + "\ndev0/die1\n\n" + strRule + "    summary\n" +
                          strRule + "\n");
}

// Runs the same events through two init cycles and demands identical output. Any state that
// outlives Deinit and Init, such as the bad-event count or a note that a table heading was already
// printed, would make the second run differ.
TEST_F(CReportFixture, SecondRunReportsOnlyItsOwn)
{
    // An unreadable model event and a VDSP table: what the first run counted and printed must not
    // carry over into the second.
    const std::vector<std::string> vecEvents = {
        Ev(113, 100, 0, 950, 990, R"(,"sn":9,"detail":{"model_id":"xyz"})"),
        Ev(4, 200, 0, 20, 25, R"(,"core_id":513,"detail":{"data_id":5,"stream_id":6,"msg_ringbuf_index":7})")};
    std::string strFirst;
    for (int nRun = 0; nRun < 2; ++nRun)
    {
        // The fixture has already initialised the monitor for run 0, so the restart is done for
        // the second run alone.
        if (nRun != 0)
        {
            Monitor().Deinit();
            ASSERT_EQ(Monitor().Init(), 0);
        }
        Emit(vecEvents);
        std::string strErr;
        const std::string strOut = Pass(&strErr);
        EXPECT_EQ(strErr, "[ERROR]: timeline event sn 9: model_id [xyz] unreadable, event skipped\n") << "run " << nRun;
        // A counter kept over the restart would read 2 in the second run.
        EXPECT_EQ(Monitor().BadEvents(), 1u) << "run " << nRun;
        if (nRun == 0)
            strFirst = strOut;
        else
            EXPECT_EQ(strOut, strFirst);
    }
}

} // namespace

namespace {

// The fraction is zero-padded to nine digits and cut, not rounded: 1999999999 ns is second 1 with
// 999999999 left over, and 5 ns prints as 000000005. The zone is set here because this test does
// not use the fixture.
TEST(TimelineText, NanosecondsInNineDigits)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(NsToText(1700000000000000005ULL), "2023.11.14 22:13:20.000000005");
    EXPECT_EQ(NsToText(1999999999ULL), "1970.01.01 00:00:01.999999999");
    EXPECT_EQ(NsToText(0), "1970.01.01 00:00:00.000000000");
}

// The host is 1 and vdsp n is n + 2, so src_vdsp3 parses to 5. Number 0 belongs to no source and
// gives an empty name.
TEST(TimelineText, RequestSourceBothWays)
{
    EXPECT_EQ(ParseReqIntSrc("src_host"), 1);
    EXPECT_EQ(ParseReqIntSrc("src_vdsp0"), 2);
    EXPECT_EQ(ParseReqIntSrc("src_vdsp3"), 5);
    EXPECT_EQ(ReqIntSrcName(1), "src_host");
    EXPECT_EQ(ReqIntSrcName(2), "src_vdsp0");
    EXPECT_EQ(ReqIntSrcName(0), "");
}

TEST(TimelineText, TypeNames)
{
    // Several numbers share one name, as 6 and 7 do. The list also holds values next to known
    // ones, such as 20 after 19, and these must come out as unknown instead of taking the
    // neighbour's name.
    const std::vector<std::pair<int32_t, std::string>> vec = {
        {4, "host->vdsp"},    {5, "vdsp->host"},   {6, "opcode"},       {7, "opcode"},       {8, "vdsp->cmcu"},
        {9, "cmcu->vdsp"},    {17, "pcie_msg"},    {18, "pcie_dma_h2d"}, {19, "pcie_dma_d2h"}, {20, "unknown"},
        {113, "model-ping"},  {114, "layer-ping"}, {240, "model-pong"}, {243, "layer-pong"}, {117, "unknown"},
        {0, "unknown"}};
    for (const auto& [nType, strName] : vec)
        EXPECT_EQ(TimelineTypeName(nType), strName) << nType;
}

// An opcode list is an array of objects whose member names carry the number in brackets. The
// parser writes those numbers in document order and closes the list with 255, which the text
// function takes as the end.
TEST(TimelineOpcodes, NumbersFromTheMemberNames)
{
    rapidjson::Document oDoc;
    oDoc.Parse(R"j([{"add(07)":1},{"mul(12)":1,"sub(3)":1}])j");
    uint8_t ac[32];
    // The fill value differs from 255, so the end mark checked below must have been written by the
    // parser and cannot be left over from the array's setup.
    std::fill(std::begin(ac), std::end(ac), 0xEE);
    ASSERT_EQ(ParseOpcodeList(ac, oDoc), 0);
    // The two objects are flattened into one list: 7 from the first, then 12 and 3 from the
    // second. The leading zero in 07 does not matter.
    EXPECT_EQ(std::vector<uint8_t>(ac, ac + 4), (std::vector<uint8_t>{7, 12, 3, 255}));
    EXPECT_EQ(OpcodeListToText(ac), "[7 12 3]");
    // This array is just three bytes long, so the text function has to stop at the 255 and must
    // not count on 32 readable bytes.
    const uint8_t acShort[] = {20, 21, 255};
    EXPECT_EQ(OpcodeListToText(acShort), "[20 21]");

    oDoc.Parse(R"j([{"add(07)":1,"nodigit":1}])j");
    // One name without a number fails the whole call, even though the name before it was readable.
    // The array is not cleared on failure, so its contents must not be taken as a complete list.
    EXPECT_EQ(ParseOpcodeList(ac, oDoc), -1);
    EXPECT_EQ(ac[0], 7);

    // More names than the 32 bytes hold: 31 numbers and the end mark.
    std::string strMany = "[{";
    // Builds the names op(10) to op(49). Index 30 receives 10 + 30 = 40, index 31 the end mark,
    // and the last nine numbers are dropped while the call still returns 0.
    for (int i = 0; i < 40; ++i)
        strMany += (i ? ",\"op(" : "\"op(") + std::to_string(10 + i) + ")\":1";
    oDoc.Parse((strMany + "}]").c_str());
    ASSERT_EQ(ParseOpcodeList(ac, oDoc), 0);
    EXPECT_EQ(ac[30], 40);
    EXPECT_EQ(ac[31], 255);
}

// One row per rule for deriving core 24's host time from core 23's. A tick is worth 100 ns: from
// 1000 to 1010 is 10 ticks, or 1000 ns. From 0xFFFFFFF0 to 16 the 32-bit counter wraps, and the
// unsigned difference is 32 ticks, or 3200 ns.
struct T_CORE_TIME_CASE
{
    const char* pcName;
    uint32_t nTick23;
    uint32_t nTick24;
    uint32_t nClock24;
    uint64_t nExpectNs24;   // above core 23's host time
    uint32_t nExpectClock24;
};

// GoogleTest finds this overload through the type's namespace and then shows the case name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const T_CORE_TIME_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_CORE_TIME_CASE kaCoreTime[] = {
    {"TenTicksLater", 1000, 1010, 700000000, 1000, 700000000},
    {"WrappedTick", 0xFFFFFFF0u, 16, 700000000, 3200, 700000000},
    {"ZeroClockIsOneGigahertz", 5, 5, 0, 0, 1000000000},
};

class CCoreTime : public ::testing::TestWithParam<T_CORE_TIME_CASE>
{
};

TEST_P(CCoreTime, DerivedFromCore23)
{
    T_CORE_TIME_DATA t{};
    t.core[23].tick = GetParam().nTick23;
    t.core[24].tick = GetParam().nTick24;
    t.core[24].clock = GetParam().nClock24;
    // Core 23's host time is the base from which the others are calculated, so it has to be set
    // before CompleteCoreTime runs.
    t.host_sync_ns[23] = 5000000000ULL;
    t.host_sync_ns[24] = 1;   // the driver's value is replaced
    CompleteCoreTime(t);
    EXPECT_EQ(static_cast<uint64_t>(t.host_sync_ns[24]), 5000000000ULL + GetParam().nExpectNs24);
    EXPECT_EQ(static_cast<uint32_t>(t.core[24].clock), GetParam().nExpectClock24);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Timeline, CCoreTime, ::testing::ValuesIn(kaCoreTime),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The table has 256 slots, numbered 0 to 255, and this die asks for slot 256. The refusal is an
// error line and not a failure of the whole read, so the other dies still get their times.
TEST_F(CReportFixture, DieSlotPastTheTableIsRefused)
{
    auto pDie = std::make_shared<T_DIE_INFO>();
    pDie->nIndex = TimeLineMonitor::DIE_SLOTS;
    pDie->dieindex = 0x0202;
    // The die is added after SetUp's Init and only to the case's device list, which is the list
    // the explicit ReadCoreTime call below walks.
    Case().m_vecDevInfo[0]->vecDie.push_back(pDie);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Monitor().ReadCoreTime(), 0);   // nothing written past the table
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("die slot 256"), std::string::npos);
    T_CORE_TIME_DATA t{};
    EXPECT_EQ(Monitor().getCoreTimeSyncByIndex(&t, TimeLineMonitor::DIE_SLOTS), -1);
    // The last slot can be read although no die fills it; the return value tells whether the index
    // is in range, not whether a die stands behind it.
    EXPECT_EQ(Monitor().getCoreTimeSyncByIndex(&t, TimeLineMonitor::DIE_SLOTS - 1), 0);
    EXPECT_EQ(Monitor().getCoreTimeSyncByIndex(&t, 1), 0);
    EXPECT_EQ(static_cast<uint32_t>(t.core[28].clock), 1000000000u);   // no channel: zeros, then 1 GHz
}

TEST_F(CReportFixture, CoreTimeTableCopy)
{
    // The caller's buffer must hold the complete table, all slots at once. One byte less ends the
    // process with status 100, so that call runs in the child process of a death test.
    std::vector<uint8_t> vec(sizeof(T_CORE_TIME_DATA) * TimeLineMonitor::DIE_SLOTS);
    EXPECT_EQ(Monitor().GetCoreTimeData(vec.data(), vec.size()), 0);
    EXPECT_EXIT(Monitor().GetCoreTimeData(vec.data(), vec.size() - 1), ::testing::ExitedWithCode(100), "");
}

// Init calls every collector, Start stops at the first one that fails, and Deinit again calls
// every collector. So pcie is never started but is still de-initialised, and a deinit function
// must cope with a collector that did not start.
TEST_F(CReportFixture, FirstFailedStartEndsTheChain)
{
    std::vector<std::string> vecCalls;
    // The closures keep their own copy of the name, since the parameter is gone when they run, but
    // they refer to the caller's call list.
    const auto Collector = [&](const std::string& strName, int nStart) {
        return T_TIMELINE_COLLECTOR{strName, [&vecCalls, strName] { vecCalls.push_back(strName + " init"); return 0; },
                                    [&vecCalls, strName, nStart] { vecCalls.push_back(strName + " start"); return nStart; },
                                    [&vecCalls, strName] { vecCalls.push_back(strName + " deinit"); return 0; }};
    };
    Monitor().Deinit();
    EXPECT_EQ(Monitor().Start(), -1);   // not initialised
    Monitor().SetCollectors({Collector("vdsp", 0), Collector("cmcu", -1), Collector("pcie", 0)});
    ASSERT_EQ(Monitor().Init(), 0);
    EXPECT_EQ(Monitor().Start(), -1);
    // De-init comes before the collectors are removed so that their deinit calls are recorded. The
    // removal then drops the closures before the local call list goes out of scope; TearDown's own
    // Deinit would otherwise call into it.
    Monitor().Deinit();
    Monitor().SetCollectors({});
    EXPECT_EQ(vecCalls, (std::vector<std::string>{"vdsp init", "cmcu init", "pcie init", "vdsp start", "cmcu start",
                                                  "vdsp deinit", "cmcu deinit", "pcie deinit"}));
}

TEST_F(CReportFixture, CollectorEndedWithoutItsStartSignalEndsTheRunAtOnce)
{
    // As a collector without memory for its ring: its thread ends without the start signal. The
    // starter must not sit out its wait (longer than any test's bound), and the run ends, said once.
    T_TIMELINE_COLLECTOR tCollector{"silent", nullptr, [] {
                                        // The thread function returns at once without calling
                                        // Notify, so Start can learn of the failure only from the
                                        // thread's end. The 600 is the wait this test must not sit
                                        // through.
                                        return StartTimelineThread([](std::shared_ptr<CConditionVariable>) {}, 600);
                                    },
                                    nullptr};
    Monitor().Deinit();
    Monitor().SetCollectors({tCollector});
    // The flag is raised first so that finding it cleared below shows the failed start ended the
    // run.
    App().SetRunFlag();
    ASSERT_EQ(Monitor().Init(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Monitor().Start(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR]: timeline: the silent collector could not be started; the run ends\n");
    EXPECT_FALSE(App().IsRunning());
    EXPECT_EQ(App().ExitStatus(), 100);
    // The exit status belongs to the process-wide app, so it is put back before later tests see
    // it.
    App().ResetExitStatus();
    Monitor().Deinit();
    Monitor().SetCollectors({});
}

/// A collector whose one thread runs until the run flag clears, and whether de-init found it ended.
struct T_DEINIT_CASE
{
    const char* pcName;
    bool bStopFirst;   // the run flag is cleared before the de-init, as the program's stop does
};

void PrintTo(const T_DEINIT_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CDeinitJoins : public CReportFixture, public ::testing::WithParamInterface<T_DEINIT_CASE>
{
};

TEST_P(CDeinitJoins, CollectorThreadsEndBeforeDeinitReturns)
{
    // The thread's closure stands for a die's last share: it goes, and the die's channel with it,
    // only when the thread ends. Nothing of it may be left once the de-init has returned.
    struct CShare
    {
        CShare(const std::atomic<bool>* pD, std::atomic<bool>* pL) : pDeinitDone(pD), pLate(pL) {}
        // Records whether the de-init had already returned when the last owner let go: false means
        // the thread's closure was destroyed in time.
        ~CShare() { *pLate = pDeinitDone->load(); }
        const std::atomic<bool>* pDeinitDone;
        std::atomic<bool>* pLate;
    };
    // The late flag starts as true, so the test also fails if the share is never destroyed.
    std::atomic<bool> bDeinitDone{false}, bLateRelease{true};
    T_TIMELINE_COLLECTOR tCollector{"looping", nullptr, nullptr, nullptr};
    tCollector.fnStart = [&bDeinitDone, &bLateRelease] {
        // The local pointer goes when the start function returns, which leaves the thread's
        // closure as the owner. The share's end therefore marks the end of that closure.
        auto pShare = std::make_shared<CShare>(&bDeinitDone, &bLateRelease);
        return StartTimelineThread([pShare](std::shared_ptr<CConditionVariable> p) {
            // This is the start signal; without it Start would report the collector as failed.
            p->Notify();
            while (App().IsRunning())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    };
    Monitor().Deinit();
    Monitor().SetCollectors({tCollector});
    // The run flag must be up before Start, or the thread would leave its loop on the first check
    // and the de-init would have nothing to wait for.
    App().SetRunFlag();
    ASSERT_EQ(Monitor().Init(), 0);
    ASSERT_EQ(Monitor().Start(), 0);
    if (GetParam().bStopFirst)
        App().ClearRunFlag();
    Monitor().Deinit();
    // Set directly after the de-init returns, so a share released from here on is recorded as
    // late.
    bDeinitDone = true;
    EXPECT_FALSE(App().IsRunning());   // a de-init is the collectors' stop
    // Clearing the flag again lets the join below finish even when the check above failed. The
    // join has to come before the end of the test because the thread's closure points at the local
    // atomics.
    App().ClearRunFlag();
    JoinCollectorThreads();            // whatever a failed check left running
    Monitor().SetCollectors({});
    // Checked after the join, when no collector thread can still change it.
    EXPECT_FALSE(bLateRelease);
}

const T_DEINIT_CASE kaDeinit[] = {{"AfterTheStop", true}, {"WhileStillRunning", false}};
INSTANTIATE_TEST_SUITE_P(Timeline, CDeinitJoins, ::testing::ValuesIn(kaDeinit),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace

#include "ProfilerTestSupport.h"

namespace {

class CTimelineSim : public qktest::CProfilerFixture
{
protected:
    // The monitor is shut down before the base fixture takes down what the test ran on.
    void TearDown() override
    {
        TimeLineMonitor::GetInstance()->Deinit();
        CProfilerFixture::TearDown();
    }
};

TEST_F(CTimelineSim, CoreTimeOfEveryDieFromTheDriver)
{
    // The list command is expected to return -1 here, and the case is then initialised by its own
    // call, which fills the device list used below.
    ASSERT_EQ(Init({"list"}), -1);
    ASSERT_EQ(Case().Init(), 0);
    TimeLineMonitor& oMonitor = *TimeLineMonitor::GetInstance();
    oMonitor.SetCollectors({});
    ASSERT_EQ(oMonitor.Init(), 0);
    ASSERT_EQ(Case().m_vecDevInfo.size(), 1u);
    for (const auto& pDie : Case().m_vecDevInfo[0]->vecDie)
    {
        T_CORE_TIME_DATA t{};
        ASSERT_EQ(oMonitor.getCoreTimeSyncByIndex(&t, pDie->nIndex), 0);
        EXPECT_EQ(static_cast<uint32_t>(t.core[23].clock), 800000000u);   // the simulated firmware's clocks
        EXPECT_EQ(static_cast<uint32_t>(t.core[24].clock), 1000000000u);
        EXPECT_EQ(static_cast<uint32_t>(t.core[28].clock), 500000000u);
        // The subtraction is done in 32 bits so that a tick counter that wrapped between the two
        // cores still gives the right distance.
        const uint32_t nTicks = static_cast<uint32_t>(t.core[28].tick) - static_cast<uint32_t>(t.core[23].tick);
        // The ULL factor widens the product to 64 bits; in 32 bits it would overflow beyond
        // 42949672 ticks, about 4.3 seconds.
        EXPECT_EQ(static_cast<uint64_t>(t.host_sync_ns[28]), static_cast<uint64_t>(t.host_sync_ns[23]) + nTicks * 100ULL);
        EXPECT_NE(static_cast<uint64_t>(t.host_sync_ns[23]), 0u);
        // Times are looked up by the die's slot number, nIndex, but dies are found by dieindex,
        // the value events carry. An index no die has gives a null pointer, as checked after the
        // loop.
        EXPECT_EQ(oMonitor.FindDie(pDie->dieindex), pDie);
    }
    EXPECT_EQ(oMonitor.FindDie(0x7F7F7F), nullptr);
}

} // namespace
