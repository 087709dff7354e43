#pragma once

// Where a collector's event builders send their events and take the die's core-time record from.
// The collectors use the timeline monitor's (EmitTimelineEvent, getCoreTimeSyncByIndex); tests of
// a builder hand in their own.

#include <rapidjson/document.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "driver/ChannelRecords.h"
#include "log/LogManager.h"

namespace qktools {
class CSMI;
}
class RingBuffer;

struct T_TIMELINE_SINK
{
    std::function<int(rapidjson::Document&)> fnEmit;
    /// 0, or -1 when the die slot has no record (the record is then left as it was).
    std::function<int(qktools::T_CORE_TIME_DATA&, int32_t nIndex)> fnCoreTime;
    std::function<void(std::vector<qktools::T_CORE_TIME_DATA>&)> fnAllCoreTime;   // every die slot's record
    std::function<int32_t(uint32_t nDieIndex)> fnDieSlot;                        // -1 for a die not in the map
    /// Events a builder dropped because fnEmit threw, while it goes on with the next: counted here so
    /// that the run's end says them. Must not throw.
    std::function<void(uint64_t nEvents)> fnDropped;
};

/// The timeline monitor's emit point and core-time table.
T_TIMELINE_SINK MonitorTimelineSink();

/// The die slot's core-time record from the sink (zeros when it has no fnCoreTime). Throws when the
/// sink has none for the slot: every host time a collector made of its records would be wrong.
qktools::T_CORE_TIME_DATA CoreTimeOf(const T_TIMELINE_SINK& tSink, int32_t nIndex);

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

/// The head that the model and PCIe events open with: "name", "cat", "begin_ts", "end_ts", "die_index".
inline void AddNamedHead(rapidjson::Value& o, const std::string& strName, uint64_t nBegin, uint64_t nEnd,
                         uint32_t nDieIndex, rapidjson::Document::AllocatorType& a)
{
    AddText(o, "name", strName, a);
    AddText(o, "cat", kpcCat, a);
    AddU64(o, "begin_ts", nBegin, a);
    AddU64(o, "end_ts", nEnd, a);
    AddU32(o, "die_index", nDieIndex, a);
}

/// The "core_id" of an event from a core index: the library's kind-0 id, except that the CMCU (28)
/// and the three slots after it, which have no entry in the library's table, carry 0, not its 255.
uint32_t CoreId(uint32_t nIndex);

} // namespace timeline_json

/// The body of a die collector's thread: builds its context and runs it. A context without its ring
/// buffer gives no start signal, so its start fails.
template <class TContext, class... TArgs>
void RunCollectorThread(const std::string& strWho, TArgs&&... args)
{
    try
    {
        TContext oContext(std::forward<TArgs>(args)...);
        if (!oContext.IsReady())
        {
            LOG_LINE(qktools::ERROR, " %s: no memory for the ring buffer", strWho.c_str());
            return;
        }
        oContext.Run();
    }
    catch (const std::exception& e)
    {
        LOG_LINE(qktools::ERROR, " this function crash ! %s", e.what());
    }
}

/// Ends the run for a collector thread that could not be had (e, mostly std::system_error): the run
/// flag, which every collector loop polls, is cleared, the run's status becomes a failure, and the
/// cause is said on standard error. A thread is missing exactly when memory or threads run out, so a
/// run without it would report a timeline with one collector silently absent. Nothing when the run
/// has already ended (a stop, or another failure, which was said).
void EndRunWithoutThread(const std::exception& e);

/// Ends the run for a collector that did not start (it gave no start signal: no memory for its ring,
/// or no sign of life in time), as EndRunWithoutThread does, its name said. Nothing when the run has
/// already ended: by a stop, or by a collector thread that could not be had, which said why.
void EndRunUnstarted(const std::string& strCollector);

/// Runs each body on a thread of its own and joins them all, in order. When a thread cannot be had
/// the run is ended (EndRunWithoutThread), the threads already started end with it and are joined,
/// and the failure is returned, to be rethrown once the caller has undone what it switched on;
/// null when every body ran.
std::exception_ptr RunJoined(std::initializer_list<std::function<void()>> vBodies);

/// The consumer's read of one whole record of nSize bytes. While its producer may still write, the
/// consumer sleeps until a whole record is there; false once the producer has ended and no whole record is left:
/// everything the producer took from the card was handed out. A consumer so ends after its producer,
/// at a stop too, and its last records take no longer than what the ring holds.
bool TakeRecord(RingBuffer& oRing, void* pvRecord, uint64_t nSize);

/// After a collector's producer and consumer have ended: the bytes its ring still holds, taken from the
/// card and in no event (the consumer ended on a failure, or never ran), with nHeld, those of the record
/// the consumer held when it failed, are said on standard error as strWhose's. The count.
uint64_t SayLeftInRing(const RingBuffer& oRing, const std::string& strWhose, uint64_t nHeld = 0);

/// "die_index 0x... core C": a die's traced core as the lines on standard error name it.
std::string TracedCoreName(uint32_t nDieIndex, uint32_t nCore);

/// A collector's producer or consumer (pcThread) that ends on a failure says so, once, on standard
/// error: pcWhose's, the failure's text, and what the run lacks from then on (pcLoss). A collector
/// goes on without the thread, so nothing else would tell that the run's output is short. Allocates
/// nothing: the failure may be memory running out.
void SayThreadFailed(const char* pcWhose, const char* pcThread, const char* pcReason, const char* pcLoss) noexcept;
/// SayThreadFailed for a consumer: no further record of pcWhose's becomes an event.
void SayConsumerFailed(const char* pcWhose, const std::exception& e) noexcept;

/// A die collector's run: fnBeforeOn (the producer takes the writer's position), the core's trace
/// on, its producer and consumer until both end, trace off. The producer is handed the switch-off
/// (true when the card took it), to take its last pass after it; the trace goes off here, should
/// the producer end without.
void RunTracedCore(qktools::CSMI& oSmi, uint32_t nCore, const std::function<void()>& fnBeforeOn,
                   const std::function<void(const std::function<bool()>& fnTraceOff)>& fnProducer,
                   const std::function<void()>& fnConsumer);
