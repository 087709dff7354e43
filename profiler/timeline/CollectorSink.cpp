#include "CollectorSink.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TimeLineMonitor.h"
#include "profiler_app.h"
#include "TimelineEmit.h"
#include "device/SMI.h"
#include "driver/DriverNode.h"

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

uint32_t timeline_json::CoreId(uint32_t nIndex)
{
    constexpr uint32_t kCmcuCore = 28, kSlots = 32;
    return nIndex >= kCmcuCore && nIndex < kSlots ? 0 : qktools_get_core_id(nIndex, 0);
}

void RunTracedCore(qktools::CSMI& oSmi, uint32_t nCore, const std::function<void()>& fnProducer,
                   const std::function<void()>& fnConsumer)
{
    try
    {
        LOG_LINE(TRACE, " begin");
        oSmi.AccessCoreMemory(nullptr, 0, qktools::TRACE_ON, nCore, 0);
        std::thread oProducer(fnProducer);
        std::thread oConsumer(fnConsumer);
        oProducer.join();
        oConsumer.join();
        oSmi.AccessCoreMemory(nullptr, 0, qktools::TRACE_OFF, nCore, 0);
        LOG_LINE(TRACE, " end");
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " this function crash !");
    }
}
