#include "CollectorSink.h"

#include "TimeLineMonitor.h"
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
