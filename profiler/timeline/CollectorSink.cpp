#include "CollectorSink.h"

#include <thread>

#include "TimeLineMonitor.h"
#include "TimelineEmit.h"
#include "TimelineExit.h"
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

uint32_t timeline_json::CoreId(uint32_t nIndex)
{
    constexpr uint32_t kCmcuCore = 28, kSlots = 32;
    return nIndex >= kCmcuCore && nIndex < kSlots ? 0 : qktools_get_core_id(nIndex, 0);
}

void RunTracedCore(qktools::CSMI& oSmi, uint32_t nCore, const std::function<void()>& fnBeforeOn,
                   const std::function<void()>& fnProducer, const std::function<void()>& fnConsumer)
{
    try
    {
        LOG_LINE(TRACE, " begin");
        if (fnBeforeOn)
            fnBeforeOn();
        NoteTraceOn(&oSmi, nCore);
        oSmi.AccessCoreMemory(nullptr, 0, qktools::TRACE_ON, nCore, 0);
        std::thread oProducer(fnProducer);
        std::thread oConsumer(fnConsumer);
        oProducer.join();
        oConsumer.join();
        oSmi.AccessCoreMemory(nullptr, 0, qktools::TRACE_OFF, nCore, 0);
        NoteTraceOff(&oSmi, nCore);
        LOG_LINE(TRACE, " end");
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " this function crash !");
    }
}
