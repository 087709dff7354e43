// A collector's stop against a simulated card: what its producers took from the card before the stop
// becomes events, however far the consumer is behind, and what a consumer could not turn into events
// is said.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CmcuTimeLine.h"
#include "ConditionVariable.h"
#include "PcieTimeLine.h"
#include "ProfilerTestSupport.h"
#include "SimChannel.h"
#include "SimTestFixture.h"
#include "SimTraceFirmware.h"
#include "TimeLineMonitor.h"
#include "TimelineEmit.h"
#include "VdspTimeLine.h"
#include "device/Hardware.h"
#include "device/SMI.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

constexpr uint64_t kRingCapacity = 8u << 20;
constexpr uint32_t kPcie = 29;         // the host's PCIe traces
constexpr uint32_t kPcieUnits = 10;    // 1 us apart: one bandwidth window holds them all

/// An event's name; an event of a record type without one (a filler record) by its type.
std::string EventName(const rapidjson::Value& o)
{
    return o.HasMember("name") ? o["name"].GetString() : "type(" + std::to_string(o["type"].GetUint()) + ")";
}

class CCollectorStop : public qktest::CTracedDieFixture
{
protected:
    void TearDown() override
    {
        ProfilerApp::GetInstance()->ClearRunFlag();
        Open();
        if (m_oCollector.joinable())
            m_oCollector.join();
        PCIETimeLine::s_setDmaDie.clear();
        PCIETimeLine::s_setMsgDie.clear();
        PCIETimeLine::s_setAppDie.clear();
        CTracedDieFixture::TearDown();
    }

    /// Every event is kept; while the gate is shut an event's emitter waits in the emit, as behind a
    /// slow sink, unless m_mapThrough lets it through. fnFail, called for each event the gate held, may
    /// throw for an event, as a sink out of memory does, or pass it on.
    T_TIMELINE_SINK Sink(std::function<void(const rapidjson::Document&)> fnFail = nullptr)
    {
        T_TIMELINE_SINK t;
        t.fnEmit = [this, fnFail](rapidjson::Document& o) {
            std::unique_lock lk(m_mtx);
            rapidjson::Document oCopy;
            oCopy.CopyFrom(o, oCopy.GetAllocator());
            m_vEvents.push_back(std::move(oCopy));
            if (int& nThrough = m_mapThrough[EventName(o)]; nThrough > 0)
            {
                --nThrough;
                return 0;
            }
            ++m_nWaiting;
            m_cv.notify_all();
            m_cv.wait(lk, [this] { return m_bOpen; });
            --m_nWaiting;
            if (fnFail)
                fnFail(o);
            return 0;
        };
        t.fnDieSlot = [](uint32_t) { return 0; };
        t.fnDropped = [this](uint64_t n) { m_nDropped += n; };
        return t;
    }
    void Open()
    {
        std::lock_guard lk(m_mtx);
        m_bOpen = true;
        m_cv.notify_all();
    }
    /// Runs a collector context on a thread of its own, as its collector thread does, until it gave
    /// its start signal: its producer then copies all the firmware writes.
    template <class TContext>
    void Start(std::function<std::unique_ptr<TContext>(std::shared_ptr<CConditionVariable>)> fnMake)
    {
        auto pSignal = std::make_shared<CConditionVariable>();
        m_oCollector = std::thread([fnMake, pSignal] {
            const std::unique_ptr<TContext> p = fnMake(pSignal);
            p->Run();
            pSignal->GiveUp();
        });
        ASSERT_EQ(pSignal->WaitFor(60), 0);
    }
    /// The stop comes while nWaiting emitters wait in the sink, each consumer at the first event the
    /// gate holds, its producer's copy whole in its ring: the run flag clears, then the sink takes
    /// events again.
    void StopBehindTheSink(int nWaiting)
    {
        ASSERT_NO_FATAL_FAILURE(WaitInTheSink(nWaiting));
        ProfilerApp::GetInstance()->ClearRunFlag();
        Open();
        m_oCollector.join();
    }
    void WaitInTheSink(int nWaiting)
    {
        std::unique_lock lk(m_mtx);
        // The bound is only reached by a hang.
        ASSERT_TRUE(m_cv.wait_for(lk, std::chrono::seconds(60), [&] { return m_nWaiting == nWaiting; }))
            << m_nWaiting << " of " << nWaiting << " emitters wait";
    }
    /// The collector of core nCore of die 0 (24-27 VDSP, 28 CMCU), or with 29 the host's PCIe collector,
    /// every trace of die 0 selected.
    void StartCollector(uint32_t nCore, const T_TIMELINE_SINK& tSink)
    {
        if (nCore == kPcie)
        {
            PCIETimeLine::s_setDmaDie = PCIETimeLine::s_setMsgDie = PCIETimeLine::s_setAppDie = {DieIndex(0)};
            const auto pHost = std::make_shared<CHost>();
            ASSERT_NO_FATAL_FAILURE(Start<PCIETimeLine>([pHost, tSink](std::shared_ptr<CConditionVariable> p) {
                return std::make_unique<PCIETimeLine>(std::move(p), pHost, kRingCapacity, tSink);
            }));
        }
        else if (nCore == 28)
            ASSERT_NO_FATAL_FAILURE(Start<CMCUTimeLine>([this, tSink](std::shared_ptr<CConditionVariable> p) {
                return std::make_unique<CMCUTimeLine>(m_pDie, 0, std::move(p), kRingCapacity, tSink);
            }));
        else
            ASSERT_NO_FATAL_FAILURE(Start<VDSPTimeLine>([this, tSink, nCore](std::shared_ptr<CConditionVariable> p) {
                return std::make_unique<VDSPTimeLine>(m_pDie, 0, std::move(p), static_cast<int32_t>(nCore),
                                                      kRingCapacity, tSink);
            }));
    }
    /// What the firmware writes for the collector: nUnits VDSP batches or CMCU ping models, then one
    /// filler record, the newest, which a pass leaves in the card and the stop's last pass takes once
    /// the trace is off, all shown at once so that one pass copies the units whole; or nUnits records of each PCIe trace, queued at once.
    void WriteUnits(uint32_t nCore, uint32_t nUnits)
    {
        if (nCore == kPcie)
        {
            ASSERT_EQ(WritePcieTraces(Sim(), 0, nUnits, 0), static_cast<int>(nUnits));
            return;
        }
        const uint64_t nNow = ClockNs(CLOCK_MONOTONIC);
        std::vector<T_SIM_TRACE_ITEM> v;
        for (uint32_t n = 0; n < nUnits; ++n)
        {
            const uint64_t nEnd = nNow + (n + 1) * 2 * QK_SIM_MODEL_NS;
            auto vUnit = nCore == 28 ? PingModelRecords(n, nEnd) : VdspBatchRecords(n, nEnd);
            v.insert(v.end(), vUnit.begin(), vUnit.end());
        }
        auto vFiller = FillerRecords(nCore, TraceRecordSize(nCore), nNow);
        v.insert(v.end(), vFiller.begin(), vFiller.end());
        ASSERT_EQ(WriteTraceRecords(Sim(), 0, nCore, v, false, true), static_cast<int>(v.size()));
    }
    /// The events' names, blank-separated.
    std::string Names()
    {
        std::lock_guard lk(m_mtx);
        std::string str;
        for (const rapidjson::Document& o : m_vEvents)
            str += EventName(o) + " ";
        return str;
    }
    std::map<std::string, uint64_t> CountByName()
    {
        std::lock_guard lk(m_mtx);
        std::map<std::string, uint64_t> map;
        for (const rapidjson::Document& o : m_vEvents)
            ++map[EventName(o)];
        return map;
    }
    /// The bytes the bandwidth events of one direction account for.
    uint64_t BandwidthBytes(const std::string& strName)
    {
        std::lock_guard lk(m_mtx);
        uint64_t n = 0;
        for (const rapidjson::Document& o : m_vEvents)
            if (strName == EventName(o))
                n += o["detail"]["bandwidth"].GetUint64() * (o["end_ts"].GetUint64() - o["begin_ts"].GetUint64()) /
                     1000000000ULL;
        return n;
    }

    std::thread m_oCollector;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    int m_nWaiting = 0;
    std::map<std::string, int> m_mapThrough;   // events of a name that pass the shut gate, so many
    std::vector<rapidjson::Document> m_vEvents;
    std::atomic<uint64_t> m_nDropped{0};   // what the collector counted as dropped through the sink
};

/// Events of unit n of the scripted workload, '#' standing for n.
std::string Repeat(const std::string& strUnit, uint32_t nUnits)
{
    std::string str;
    for (uint32_t n = 0; n < nUnits; ++n)
        for (const char c : strUnit)
            str += c == '#' ? std::to_string(n) : std::string(1, c);
    return str;
}

struct T_RING_STOP_CASE
{
    const char* pcName;
    uint32_t nCore;
    uint32_t nUnits;           // VDSP batches or CMCU ping models, written at once
    const char* pcUnitEvents;  // the events of one unit
    const char* pcNewest;      // the event of the filler record written last
};

void PrintTo(const T_RING_STOP_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_RING_STOP_CASE kaRingStop[] = {
    {"Vdsp", 25, 4, "host2vdsp(#) opcode(#) vdsp2host(#) vdsp2cmcu(#) cmcu2vdsp(#) ", "type(3) "},
    {"Cmcu", 28, 4, "model-ping(#) layer-ping(1) duty(model-ping) duty(layer-ping) duty(layer-ping) ", ""},
};

class CCollectorStopRing : public CCollectorStop, public ::testing::WithParamInterface<T_RING_STOP_CASE>
{
};

TEST_P(CCollectorStopRing, EveryRecordCopiedBeforeTheStopBecomesEvents)
{
    const T_RING_STOP_CASE& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartCollector(c.nCore, Sink()));
    ASSERT_NO_FATAL_FAILURE(WriteUnits(c.nCore, c.nUnits));
    ::testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(StopBehindTheSink(1));
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Names(), Repeat(c.pcUnitEvents, c.nUnits) + c.pcNewest);
    EXPECT_EQ(strErr, "");
}

INSTANTIATE_TEST_SUITE_P(Timeline, CCollectorStopRing, ::testing::ValuesIn(kaRingStop),
                         [](const auto& o) { return std::string(o.param.pcName); });

TEST_F(CCollectorStop, PcieRecordsAndBandwidthOfTheDriverBlocksBecomeEvents)
{
    // The first DMA record's sample makes a window before the stop: the bandwidth thread waits in
    // the sink with it, and the stop ends that thread with the other samples not yet summed.
    m_mapThrough["pcie_dma"] = 1;
    ASSERT_NO_FATAL_FAILURE(StartCollector(kPcie, Sink()));
    ASSERT_NO_FATAL_FAILURE(WriteUnits(kPcie, kPcieUnits));
    ::testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(StopBehindTheSink(4));
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    const std::map<std::string, uint64_t> map = CountByName();
    for (const char* pc : {"pcie_dma", "pcie_msg", "pcie_app"})
        EXPECT_EQ(map.count(pc) ? map.at(pc) : 0, kPcieUnits) << pc << ": " << Names();
    // Every DMA record counts in a window, odd ones device to host.
    EXPECT_EQ(BandwidthBytes("pcie_dma_h2d_bandwidth"), kPcieUnits / 2 * 4096) << Names();
    EXPECT_EQ(BandwidthBytes("pcie_dma_d2h_bandwidth"), kPcieUnits / 2 * 4096) << Names();
    EXPECT_EQ(strErr, "");
}

struct T_FAIL_CASE
{
    const char* pcName;
    uint32_t nCore;
    uint32_t nUnits;         // written at once
    const char* pcFailAt;    // the event at which the sink fails, or kpcCoreTime; its thread ends
    int nDmaThrough;         // pcie_dma events that pass the shut gate
    int nWaiting;            // emitters the gate holds at the stop
    const char* pcFailed;    // the failed thread's own line, after its name; null for none
    const char* pcWhose;     // %08x: die 0's die index
    uint32_t nLeft;          // 0: no line
    const char* pcLeft;      // what is left, after the count
    uint32_t nDropped;       // events the sink's failure dropped, each alone: the thread goes on
};

void PrintTo(const T_FAIL_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

constexpr const char* kpcCoreTime = "(the core-time table)";   // its read fails, at the consumer's start
constexpr const char* kpcConsumerFailed = "the consumer failed (no memory); no further record is turned into events";
constexpr const char* kpcLeftBytes = "bytes of trace records taken from the card were not turned into events";
constexpr const char* kpcNotSummed = "DMA records were not summed into bandwidth events";
constexpr const char* kpcSummingFailed =
    "the summing failed (no memory); no further DMA record is summed into bandwidth events";

const T_FAIL_CASE kaFail[] = {
    // The model's end is the record being handled: it counts with the three models left in the ring,
    // and the filler record written last, which the stop's last pass took.
    {"CmcuModel", 28, 4, "model-ping(0)", 0, 1, kpcConsumerFailed, "die_index 0x%08x core 28",
     (3 * 5 + 1 + 1) * QK_CMCU_RECORD_SIZE, kpcLeftBytes, 0},
    // The ring is empty once the last record is taken: that record and the filler are left.
    {"CmcuLastModel", 28, 1, "model-ping(0)", 0, 1, kpcConsumerFailed, "die_index 0x%08x core 28",
     2 * QK_CMCU_RECORD_SIZE, kpcLeftBytes, 0},
    {"VdspCoreTimeTable", 25, 0, kpcCoreTime, 0, 0, kpcConsumerFailed, "die_index 0x%08x core 25",
     QK_VDSP_RECORD_SIZE, kpcLeftBytes, 0},
    {"PcieDmaCoreTimeTable", kPcie, 0, kpcCoreTime, 0, 0, kpcConsumerFailed, "the host's pcie dma trace", 0, kpcLeftBytes,
     0},
    {"PcieMessage", kPcie, kPcieUnits, "pcie_msg", 0, 3, kpcConsumerFailed, "the host's pcie message trace",
     kPcieUnits * QK_PCIE_MSG_RECORD_SIZE, kpcLeftBytes, 0},
    {"PcieLastMessage", kPcie, 1, "pcie_msg", 0, 3, kpcConsumerFailed, "the host's pcie message trace",
     QK_PCIE_MSG_RECORD_SIZE, kpcLeftBytes, 0},
    // The bandwidth thread waits in the sink with the first record's window and fails there: that
    // record and every later one are in no bandwidth event.
    {"PcieBandwidthThread", kPcie, kPcieUnits, "pcie_dma_h2d_bandwidth", 1, 4, kpcSummingFailed,
     "the host's pcie dma bandwidth", kPcieUnits, kpcNotSummed, 0},
    // The window summed at the stop fails at its second event: the odd records it holds, device to host.
    {"PcieLastBandwidthWindow", kPcie, kPcieUnits, "pcie_dma_d2h_bandwidth", 1, 4, kpcSummingFailed,
     "the host's pcie dma bandwidth", kPcieUnits / 2, kpcNotSummed, 0},
    // The consumer goes on past an event the sink could not take; only the count tells of it.
    {"VdspEvent", 25, 4, "vdsp2host(1)", 0, 1, nullptr, "", 0, "", 1},
    // Each model's duty event from its begin to its layer: the model's other duty events still go.
    {"CmcuDutyEvents", 28, 4, "duty(model-ping)", 0, 1, nullptr, "", 0, "", 4},
};

class CCollectorStopFailed : public CCollectorStop, public ::testing::WithParamInterface<T_FAIL_CASE>
{
};

// A thread that ends on a failure says so, and what it did not turn into events is said, counted.
TEST_P(CCollectorStopFailed, WhatTheFailedThreadLeftIsSaid)
{
    const T_FAIL_CASE& c = GetParam();
    m_mapThrough["pcie_dma"] = c.nDmaThrough;
    T_TIMELINE_SINK tSink = Sink([c](const rapidjson::Document& o) {
        if (c.pcFailAt == EventName(o))
            throw std::runtime_error("no memory");
    });
    if (c.pcFailAt == kpcCoreTime)
    {
        tSink.fnCoreTime = [](T_CORE_TIME_DATA&, int32_t) -> int { throw std::runtime_error("no memory"); };
        tSink.fnAllCoreTime = [](std::vector<T_CORE_TIME_DATA>&) { throw std::runtime_error("no memory"); };
    }
    // From the start: a consumer may fail as it starts.
    ::testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(StartCollector(c.nCore, tSink));
    ASSERT_NO_FATAL_FAILURE(WriteUnits(c.nCore, c.nUnits));
    ASSERT_NO_FATAL_FAILURE(StopBehindTheSink(c.nWaiting));
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    char acWhose[64];
    std::snprintf(acWhose, sizeof acWhose, c.pcWhose, DieIndex(0));
    const std::string strHead = "[ERROR]: timeline: " + std::string(acWhose) + ": ";
    std::string strExpected;
    if (c.pcFailed)
        strExpected += strHead + c.pcFailed + "\n";
    if (c.nLeft != 0)
        strExpected += strHead + std::to_string(c.nLeft) + " " + c.pcLeft + "\n";
    EXPECT_EQ(strErr, strExpected);
    EXPECT_EQ(m_nDropped, c.nDropped) << Names();
}

INSTANTIATE_TEST_SUITE_P(Timeline, CCollectorStopFailed, ::testing::ValuesIn(kaFail),
                         [](const auto& o) { return std::string(o.param.pcName); });

/// The program's stop in the report mode (no --json, --udp or --msgq): the die is the timeline
/// monitor's one die, the collector thread one of the monitor's, and what the gate lets through goes on
/// to the monitor's sink.
class CReportStop : public CCollectorStop
{
protected:
    void SetUp() override
    {
        CCollectorStop::SetUp();
        auto pDev = std::make_shared<T_DEV_INFO>();
        pDev->type = 0;
        pDev->vecDie = {m_pDie};
        Case().m_vecDevInfo = {pDev};
        App().m_vecDieInfo = {m_pDie};
        App().m_bGiven.fill(0);
        Case().m_tCmd.nCmdId = PROFILER_CMD_TIMELINE;
        Monitor().SetCollectors({});
        ASSERT_EQ(Monitor().Init(), 0);
    }
    void TearDown() override
    {
        App().ClearRunFlag();
        Open();
        Monitor().Deinit();   // joins the collector thread
        Case().m_tCmd.nCmdId = -1;
        Case().m_vecDevInfo.clear();
        App().m_vecDieInfo.clear();
        CCollectorStop::TearDown();
    }
    /// A VDSP collector of the core into tSink, as the die of slot nIndex, and nUnits units its firmware writes.
    void StartVdspWithUnits(const T_TIMELINE_SINK& tSink, int32_t nCore, int nUnits, int32_t nIndex = 0)
    {
        ASSERT_EQ(StartTimelineThread([this, tSink, nCore, nIndex](std::shared_ptr<CConditionVariable> p) {
                      VDSPTimeLine o(m_pDie, nIndex, std::move(p), nCore, kRingCapacity, tSink);
                      o.Run();
                  }),
                  0);
        ASSERT_NO_FATAL_FAILURE(WriteUnits(nCore, nUnits));
    }
    static ProfilerApp& App() { return *ProfilerApp::GetInstance(); }
    static ProfilerCase& Case() { return *ProfilerCase::GetInstance(); }
    static TimeLineMonitor& Monitor() { return *TimeLineMonitor::GetInstance(); }
};

TEST_F(CReportStop, EventsOfTheRecordsDrainedAfterTheLastPassArePrinted)
{
    constexpr int32_t kCore = 25;
    const T_TIMELINE_SINK tSink = Sink([](const rapidjson::Document& o) { EmitTimelineEvent(o); });
    ASSERT_NO_FATAL_FAILURE(StartVdspWithUnits(tSink, kCore, 4));
    // The last pass comes while the consumer holds its first event, the producer's copy in its ring.
    ASSERT_NO_FATAL_FAILURE(WaitInTheSink(1));
    EXPECT_EQ(qktest::StdoutOf([] { Monitor().Update(); }).find("process-"), std::string::npos);
    App().ClearRunFlag();
    Open();
    const std::string strStop = qktest::StdoutOf([] { Case().Terminate(); });
    for (const char* pc : {"vdsp2host count         :                   4\n", "host2vdsp count         :                   4\n",
                           "vdsp2cmcu count         :                   4\n", "cmcu2vdsp count         :                   4\n",
                           "vdsp opcode count       :                   4\n"})
        EXPECT_NE(strStop.find(pc), std::string::npos) << pc << strStop;
    // After that only an event no table shows: no further pass.
    rapidjson::Document oBandwidth;
    oBandwidth.Parse(R"({"name":"pcie_dma_h2d_bandwidth","type":20,"pid":7,"die_index":0})");
    EmitTimelineEvent(oBandwidth);
    EXPECT_EQ(qktest::StdoutOf([] { Case().Terminate(); }), "");
}

// What the monitor's sink counts as dropped for a collector is in the total the run's end says.
TEST_F(CReportStop, AnEventTheSinkCouldNotTakeIsInTheDroppedTotal)
{
    constexpr int32_t kCore = 25;
    T_TIMELINE_SINK tSink = Sink([](const rapidjson::Document& o) {
        if (EventName(o) == "vdsp2host(1)")
            throw std::runtime_error("no memory");
        EmitTimelineEvent(o);
    });
    tSink.fnDropped = MonitorTimelineSink().fnDropped;
    ASSERT_NO_FATAL_FAILURE(StartVdspWithUnits(tSink, kCore, 4));
    ASSERT_NO_FATAL_FAILURE(WaitInTheSink(1));
    App().ClearRunFlag();
    Open();
    ::testing::internal::CaptureStderr();
    Monitor().Deinit();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN]: timeline: 1 events dropped\n");
}

// A die past the core-time table (more dies than it has rows) has no record to convert its times with:
// its consumer fails at once, said, rather than make events of times measured from zero.
TEST_F(CReportStop, ADieWithoutACoreTimeRecordIsSaid)
{
    constexpr int32_t kCore = 25;
    constexpr int32_t kSlot = static_cast<int32_t>(TimeLineMonitor::DIE_SLOTS);
    T_TIMELINE_SINK tSink = Sink([](const rapidjson::Document& o) { EmitTimelineEvent(o); });
    tSink.fnCoreTime = MonitorTimelineSink().fnCoreTime;
    ::testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(StartVdspWithUnits(tSink, kCore, 1, kSlot));
    App().ClearRunFlag();
    Open();
    Monitor().Deinit();   // joins the collector
    char acHead[64];
    std::snprintf(acHead, sizeof acHead, "[ERROR]: timeline: die_index 0x%08x core %d: ", DieIndex(0), kCore);
    const std::string strHead = acHead;
    // Its one batch (6 records) and the filler record the stop's last pass took.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              strHead + "the consumer failed (die slot 256 has no core-time record); no further record is turned into "
                        "events\n" +
                  strHead + std::to_string(7 * QK_VDSP_RECORD_SIZE) +
                  " bytes of trace records taken from the card were not turned into events\n");
    EXPECT_EQ(Names(), "");
}

} // namespace
