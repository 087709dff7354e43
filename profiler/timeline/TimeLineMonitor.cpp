// TimeLineMonitor's lifecycle, the die map and the per-die core-time table.

#include "TimeLineMonitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "CollectorSink.h"
#include "ConditionVariable.h"
#include "device/SMI.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {
constexpr uint32_t kDefaultCoreClock = 1000000000;
constexpr uint32_t kSyncBaseCore = 23;
constexpr uint32_t kFirstDerivedCore = 24;
} // namespace

// Fills the gaps in a freshly read table. Cores from 24 on get their host time from core 23's,
// plus the tick distance at 100 ns per tick: with a base tick of 1000, a core at tick 1250 lies
// 25000 ns later. Cores below 24 keep the host time they came with.
void CompleteCoreTime(T_CORE_TIME_DATA& tData)
{
    // StampConverter turns any cycle count into 0 ns when the clock is 0, so without this default
    // all records of such a core would fall on its anchor time.
    for (uint32_t i = 0; i < QK_TRACE_CORES; ++i)
        if (tData.core[i].clock == 0)
            tData.core[i].clock = kDefaultCoreClock;
    const uint32_t nBaseTick = tData.core[kSyncBaseCore].tick;
    const uint64_t nBaseNs = tData.host_sync_ns[kSyncBaseCore];
    for (uint32_t i = kFirstDerivedCore; i < QK_TRACE_CORES; ++i)
    {
        const uint32_t nTicks = tData.core[i].tick - nBaseTick;   // modulo 2^32: a wrapped tick counts its true distance
        tData.host_sync_ns[i] = nBaseNs + static_cast<uint64_t>(nTicks) * 100;
    }
}

TimeLineMonitor::TimeLineMonitor() : m_vecCollectors(TimelineCollectors()) {}

TimeLineMonitor::~TimeLineMonitor() = default;

// Does nothing when already initialised, so a second call keeps the records and counters of the
// running session. The flag is set last, and Start refuses to work until then.
int TimeLineMonitor::Init()
{
    if (m_bInit)
    {
        LOG_LINE(INFO, " skip init<m_bInit=%d>", m_bInit ? 1 : 0);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        m_coretime_data.fill(T_CORE_TIME_DATA{});
    }
    m_pSendBuffer = std::make_unique<uint8_t[]>(SEND_BUFFER_SIZE);
    {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        m_nUdpDropped = 0;
        m_nUdpClosedDropped = 0;
        m_nUdpFailed = 0;
        m_nOwnDropsSeen = 0;
    }
    {
        std::lock_guard<std::mutex> lk(m_mtxQueue);
        m_nQueueDropped = 0;
    }
    m_nEmitDropped = 0;
    m_nUdpFailedSaid = 0;
    m_nBadEvents = 0;
    m_bVdspHeaderSeen = false;
    // Has to come before BuildDieMap, because Reset also empties the die map.
    Reset();
    BuildDieMap();
    UdpOpen();
    // A collector may leave out any of its functions; a null one is skipped. Results of fnInit are
    // not looked at here, so only Start can report a collector as failed.
    for (const T_TIMELINE_COLLECTOR& tCollector : m_vecCollectors)
        if (tCollector.fnInit)
            tCollector.fnInit();
    ReadCoreTime();
    m_bInit = true;
    return 0;
}

int TimeLineMonitor::Deinit()
{
    if (!m_bInit)
    {
        LOG_LINE(INFO, " skip deinit<m_bInit=%d>", m_bInit ? 1 : 0);
        return 0;
    }
    // Nothing of what follows, nor a die's channel, may be torn down under a collector thread.
    JoinCollectorThreads();
    for (const T_TIMELINE_COLLECTOR& tCollector : m_vecCollectors)
        if (tCollector.fnDeinit)
            tCollector.fnDeinit();
    CountUnreadOwnDatagrams();
    ReportUdpFailures();   // those after the last pass
    UdpClose();
    // The collectors' last events are in (joined above); what no taker took goes with the queue.
    DropUntakenMessages();
    // The drop counters are zeroed by Init and not here, so this total covers the whole session
    // since the last Init.
    if (const uint64_t nDropped = DroppedEvents(); nDropped != 0)
        std::fprintf(stderr, "[WARN]: timeline: %llu events dropped\n", static_cast<unsigned long long>(nDropped));
    {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        m_pSendBuffer.reset();
    }
    Reset();
    m_bInit = false;
    return 0;
}

int TimeLineMonitor::Start()
{
    try
    {
        if (!m_bInit)
        {
            LOG_LINE(ERROR, " timeline monitor not inited.<m_bInit=%d>", m_bInit ? 1 : 0);
            return -1;
        }
        for (const T_TIMELINE_COLLECTOR& tCollector : m_vecCollectors)
        {
            bool bStarted = false;
            try
            {
                // A collector without a start function counts as started; otherwise anything but 0
                // is a failure.
                bStarted = !tCollector.fnStart || tCollector.fnStart() == 0;
            }
            catch (const std::exception&)
            {
                // No memory for a collector's thread or closure: a failed start like any other.
            }
            if (!bStarted)
            {
                // A timeline without one of its collectors is no timeline: the run ends, and the
                // collectors started before end with it and switch their traces off.
                LOG_LINE(ERROR, " %s timeline start failed", tCollector.strName.c_str());
                EndRunUnstarted(tCollector.strName);
                return -1;
            }
        }
        // A sync taken after the traces were switched on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Replaces the table that Init read before the collectors were running.
        ReadCoreTime();
        return 0;
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

// One reporting pass: queued events are dispatched into the record maps, sorted and then printed,
// in that order. When started from the UI, only the UDP failures are reported and the rest of the
// pass is skipped.
int TimeLineMonitor::Update()
{
    ReportUdpFailures();
    if (ProfilerApp::GetInstance()->GetOptionFlag(OPT_UI))
    {
        LOG_LINE(INFO, " start from ui and return.");
        return 0;
    }
    LOG_LINE(TRACE, " begin");
    DispatchEvents();
    SortRecords();
    PrintReport();
    LOG_LINE(TRACE, " end");
    return 0;
}

int TimeLineMonitor::UpdateAfterStop()
{
    DispatchEvents();
    {
        std::lock_guard<std::mutex> lk(m_mtxMonitor);
        // The CMCU and VDSP vectors hold one map per die even when nothing was recorded, so
        // testing the vectors themselves for emptiness would not do; each map has to be looked at.
        const auto Any = [](const auto& vec) {
            return std::any_of(vec.begin(), vec.end(), [](const auto& map) { return !map.empty(); });
        };
        // Events no table shows (bandwidth, application, duty) make no pass of their own.
        if (!Any(m_vecCmcu) && !Any(m_vecVdsp) && m_mapDma.empty() && m_mapMsg.empty())
            return 0;
    }
    SortRecords();
    PrintReport();
    return 0;
}

void TimeLineMonitor::BuildDieMap()
{
    m_mapDie.clear();
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
        for (const auto& pDie : pDev->vecDie)
            m_mapDie.emplace(static_cast<int>(pDie->dieindex), pDie);   // the first record of an index stays
}

// Null for an unknown index. The cast to int must match the one in BuildDieMap: an index with the
// top bit set becomes a negative key, and is found only because both sides convert it alike.
std::shared_ptr<T_DIE_INFO> TimeLineMonitor::FindDie(uint32_t nDieIndex) const
{
    const auto it = m_mapDie.find(static_cast<int>(nDieIndex));
    return it == m_mapDie.end() ? nullptr : it->second;
}

// Reads the table of every die of type 0 that has a slot. Slots are numbered by nIndex, not by the
// dieindex that keys the die map.
int TimeLineMonitor::ReadCoreTime()
{
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        if (pDev->type != 0)
            continue;
        for (const auto& pDie : pDev->vecDie)
        {
            if (pDie->nIndex >= DIE_SLOTS)
            {
                std::fprintf(stderr, "[ERROR]: dev%u, die%u: die slot %u past the %u-entry core-time table, skipped\n",
                             pDev->dev, pDie->dieid, pDie->nIndex, DIE_SLOTS);
                continue;
            }
            T_CORE_TIME_DATA tData{};
            // A die without a channel, or with a failed sync, is stored all the same and replaces
            // its earlier entry: the default clock on every core and, with zeros left, a host time
            // of 0.
            if (pDie->pSmi)
                pDie->pSmi->CoreTimestampSync(&tData, sizeof tData, QK_CORE_TIME_FLAG, 0);   // a failure leaves zeros
            CompleteCoreTime(tData);
            for (uint32_t i = 0; i < QK_TRACE_CORES; ++i)
            {
                const uint32_t nClock = tData.core[i].clock;
                LOG_LINE(INFO, " dev%d, die%d, core%d, core_freq=%u", static_cast<int>(pDev->dev),
                         static_cast<int>(pDie->dieid), static_cast<int>(i), nClock);
            }
            // Taken only for the copy, so readers of the table are not held up while the device is
            // being synchronised.
            std::lock_guard<std::mutex> lk(m_mtxMonitor);
            m_coretime_data[pDie->nIndex] = tData;
        }
    }
    return 0;
}

// Copies the table of all die slots at once. nLen is the size of the caller's buffer; anything
// beyond the table's size is left untouched, and a buffer that is too short ends the process.
int TimeLineMonitor::GetCoreTimeData(void* pvDst, size_t nLen)
{
    if (nLen < sizeof(m_coretime_data))
    {
        std::printf("[ASSERT ERROR]: (maxLen >= sizeof( m_coretime_data )) get core_time_data buffer length error %s:%d %s\n",
                    __FILE__, 155, "GetCoreTimeData");
        // _Exit does not flush stdio buffers, so the message would be lost without this.
        std::fflush(stdout);
        std::_Exit(PROFILER_STATUS_FATAL);   // called on collector threads: nothing would catch an unwind
    }
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    std::memcpy(pvDst, m_coretime_data.data(), sizeof(m_coretime_data));
    return 0;
}

// Copies a single slot under the lock, so the caller gets either the old or the new sync and never
// a mix of both. On -1 the destination is left as it was.
int TimeLineMonitor::getCoreTimeSyncByIndex(T_CORE_TIME_DATA* pDst, uint32_t nSlot)
{
    if (!pDst || nSlot >= DIE_SLOTS)
    {
        LOG_LINE(ERROR, " die slot %u past the %u-entry core-time table", nSlot, DIE_SLOTS);
        return -1;
    }
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    *pDst = m_coretime_data[nSlot];
    return 0;
}

// ClearRecords and ClearJsonArray each take m_mtxMonitor themselves, so the caller must not hold
// it.
void TimeLineMonitor::Reset()
{
    ClearRecords();
    ClearJsonArray();
    m_mapDie.clear();
    std::lock_guard<std::mutex> lk(m_mtxQueue);
    m_dqQueue.clear();
    // With the queue emptied, threads waiting for entries to be removed must be woken, or they
    // could sleep on.
    m_cvQueueRemoved.notify_all();
}

void TimeLineMonitor::ClearRecords()
{
    LOG_LINE(TRACE, " begin");
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    ClearRecordsLocked();
    LOG_LINE(TRACE, " end");
}

// The caller holds m_mtxMonitor; std::mutex is not recursive, so locking again here would not
// work.
void TimeLineMonitor::ClearRecordsLocked()
{
    m_vecCmcu.clear();
    m_vecVdsp.clear();
    m_mapDma.clear();
    m_mapMsg.clear();
    m_mapPcieProcess.clear();
    // One empty map per known die is put back after clearing, so the vectors can be indexed by die
    // position. The die list must be filled before this runs: with an empty list both vectors stay
    // empty.
    const size_t nDies = ProfilerApp::GetInstance()->m_vecDieInfo.size();
    m_vecCmcu.resize(nDies);
    m_vecVdsp.resize(nDies);
}

void TimeLineMonitor::ClearJsonArray()
{
    LOG_LINE(TRACE, " begin");
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    m_oEvents.Clear();
    LOG_LINE(TRACE, " end");
}

// Copy and clear happen under one lock, so an event added under it lands either in the taken
// document or in the next one, not in both and not in neither.
CQktoolsJson TimeLineMonitor::TakeJsonArray()
{
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    CQktoolsJson oTaken(m_oEvents);   // shares the document ...
    m_oEvents.Clear();                // ... which the member lets go of
    return oTaken;
}
