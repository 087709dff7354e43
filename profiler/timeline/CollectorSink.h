#pragma once

// Where a collector's event builders send their events and take the die's core-time record from.
// The collectors use the timeline monitor's (EmitTimelineEvent, getCoreTimeSyncByIndex); tests of
// a builder hand in their own.

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/ChannelRecords.h"

struct T_TIMELINE_SINK
{
    std::function<int(rapidjson::Document&)> fnEmit;
    std::function<void(qktools::T_CORE_TIME_DATA&, int32_t nIndex)> fnCoreTime;
    std::function<void(std::vector<qktools::T_CORE_TIME_DATA>&)> fnAllCoreTime;   // every die slot's record
    std::function<int32_t(uint32_t nDieIndex)> fnDieSlot;                        // -1 for a die not in the map
};

/// The timeline monitor's emit point and core-time table.
T_TIMELINE_SINK MonitorTimelineSink();

/// Small helpers for the events' members: constant names by reference, values copied.
namespace timeline_json {

inline void AddU32(rapidjson::Value& o, const char* pcKey, uint32_t n, rapidjson::Document::AllocatorType& a)
{
    o.AddMember(rapidjson::StringRef(pcKey), rapidjson::Value(n), a);
}
inline void AddU64(rapidjson::Value& o, const char* pcKey, uint64_t n, rapidjson::Document::AllocatorType& a)
{
    o.AddMember(rapidjson::StringRef(pcKey), rapidjson::Value(n), a);
}
inline void AddText(rapidjson::Value& o, const char* pcKey, const std::string& str, rapidjson::Document::AllocatorType& a)
{
    o.AddMember(rapidjson::StringRef(pcKey), rapidjson::Value(str.c_str(), static_cast<rapidjson::SizeType>(str.size()), a), a);
}

inline constexpr const char* kpcCat = "__checkpointtimelinedata";

} // namespace timeline_json

/// Held by every collector thread for its whole life. The threads are detached; the collectors'
/// de-init waits for them, so that none still uses a die's channel, the opcode table or the monitor
/// while they are torn down.
class CCollectorThreadGuard
{
public:
    CCollectorThreadGuard();
    ~CCollectorThreadGuard();
    CCollectorThreadGuard(const CCollectorThreadGuard&) = delete;
    CCollectorThreadGuard& operator=(const CCollectorThreadGuard&) = delete;
};

/// Once the run flag is clear: waits until every collector thread has ended. 0, or -1 after nSeconds
/// with threads still running (or while the run flag is set).
int WaitCollectorThreads(int nSeconds);
constexpr int TIMELINE_STOP_WAIT_S = 10;
