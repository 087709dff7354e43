#include "CollectorSink.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "TimeLineMonitor.h"
#include "profiler_app.h"
#include "TimelineEmit.h"

using namespace qktools;

T_TIMELINE_SINK MonitorTimelineSink()
{
    T_TIMELINE_SINK t;
    t.fnEmit = [](rapidjson::Document& oEvent) { return EmitTimelineEvent(oEvent); };
    t.fnCoreTime = [](T_CORE_TIME_DATA& tOut, int32_t nIndex) {
        tOut = T_CORE_TIME_DATA{};
        if (nIndex >= 0)
            TimeLineMonitor::GetInstance()->getCoreTimeSyncByIndex(&tOut, static_cast<uint32_t>(nIndex));
    };
    t.fnAllCoreTime = [](std::vector<T_CORE_TIME_DATA>& vOut) {
        vOut.assign(TimeLineMonitor::DIE_SLOTS, T_CORE_TIME_DATA{});
        TimeLineMonitor::GetInstance()->GetCoreTimeData(vOut.data(), vOut.size() * sizeof(T_CORE_TIME_DATA));
    };
    t.fnDieSlot = [](uint32_t nDieIndex) {
        const auto pDie = TimeLineMonitor::GetInstance()->FindDie(nDieIndex);
        return pDie ? static_cast<int32_t>(pDie->nIndex) : -1;
    };
    return t;
}

namespace {
std::mutex g_mtxThreads;
std::condition_variable g_cvThreads;
int g_nThreads = 0;
} // namespace

CCollectorThreadGuard::CCollectorThreadGuard()
{
    std::lock_guard lk(g_mtxThreads);
    ++g_nThreads;
}

CCollectorThreadGuard::~CCollectorThreadGuard()
{
    {
        std::lock_guard lk(g_mtxThreads);
        --g_nThreads;
    }
    g_cvThreads.notify_all();
}

int WaitCollectorThreads(int nSeconds)
{
    if (ProfilerApp::GetInstance()->IsRunning())
        return -1;
    std::unique_lock lk(g_mtxThreads);
    return g_cvThreads.wait_for(lk, std::chrono::seconds(nSeconds), [] { return g_nThreads == 0; }) ? 0 : -1;
}
