/*
 * Binds the collectors to the timeline monitor and holds their shared thread, ring and error
 * handling. RunTracedCore switches a core's trace on, runs its producer and consumer through
 * RunJoined and then switches the trace off; a consumer drains its ring with TakeRecord, and
 * SayLeftInRing accounts for what stayed behind. Start failures go through the application's run
 * flag: the caller that takes it sets the exit status and prints the cause.
 */
#include "CollectorSink.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "RingBuffer.h"
#include "TimeLineMonitor.h"
#include "TimelineEmit.h"
#include "TimelineExit.h"
#include "device/SMI.h"
#include "driver/DriverNode.h"
#include "profiler_app.h"
#include "profiler_exit.h"

using namespace qktools;

// The callbacks capture nothing and look the monitor up when they are called, so a copied sink
// carries no pointer to it.
T_TIMELINE_SINK MonitorTimelineSink()
{
    T_TIMELINE_SINK t;
    t.fnEmit = [](rapidjson::Document& oEvent) { return EmitTimelineEvent(oEvent); };
    t.fnCoreTime = [](T_CORE_TIME_DATA& tOut, int32_t nIndex) {
        // Refused before the cast below, which would turn -1 into slot 4294967295.
        if (nIndex < 0)
            return -1;
        return TimeLineMonitor::GetInstance()->getCoreTimeSyncByIndex(&tOut, static_cast<uint32_t>(nIndex));
    };
    t.fnAllCoreTime = [](std::vector<T_CORE_TIME_DATA>& vOut) {
        // The monitor fills raw memory by byte count, so the vector must have its full size first.
        // Assigning also clears a reused vector's old records.
        vOut.assign(TimeLineMonitor::DIE_SLOTS, T_CORE_TIME_DATA{});
        TimeLineMonitor::GetInstance()->GetCoreTimeData(vOut.data(), vOut.size() * sizeof(T_CORE_TIME_DATA));
    };
    t.fnDieSlot = [](uint32_t nDieIndex) {
        const auto pDie = TimeLineMonitor::GetInstance()->FindDie(nDieIndex);
        return pDie ? static_cast<int32_t>(pDie->nIndex) : -1;
    };
    t.fnDropped = [](uint64_t nEvents) { TimeLineMonitor::GetInstance()->CountDroppedEvents(nEvents); };
    return t;
}

T_CORE_TIME_DATA CoreTimeOf(const T_TIMELINE_SINK& tSink, int32_t nIndex)
{
    T_CORE_TIME_DATA tTable{};
    // Only a callback that reports failure throws; a sink without one yields the zeroed table.
    if (tSink.fnCoreTime && tSink.fnCoreTime(tTable, nIndex) != 0)
        throw std::runtime_error("die slot " + std::to_string(nIndex) + " has no core-time record");
    return tTable;
}

uint32_t timeline_json::CoreId(uint32_t nIndex)
{
    constexpr uint32_t kCmcuCore = 28, kSlots = 32;
    // Indexes 28 to 31 give 0, while 27 and 32 still go to the library.
    return nIndex >= kCmcuCore && nIndex < kSlots ? 0 : qktools_get_core_id(nIndex, 0);
}

void EndRunWithoutThread(const std::exception& e)
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    if (!pApp->TakeRunFlag())
        return;   // ended already, by a stop or by a failure that was said
    // Reached only with the flag taken here, so a run that had already ended keeps its status.
    pApp->SetExitStatus(PROFILER_STATUS_FATAL);
    std::fprintf(stderr, "[ERROR]: timeline: a collector thread could not be started (%s); the run ends\n", e.what());
}

void EndRunUnstarted(const std::string& strCollector)
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    if (!pApp->TakeRunFlag())
        return;
    pApp->SetExitStatus(PROFILER_STATUS_FATAL);
    std::fprintf(stderr, "[ERROR]: timeline: the %s collector could not be started; the run ends\n", strCollector.c_str());
}

// Bodies must be listed producers first: a consumer started without its producer would wait for an
// end of writing that nobody gives.
std::exception_ptr RunJoined(std::initializer_list<std::function<void()>> vBodies)
{
    std::vector<std::thread> vecThreads;
    std::exception_ptr pFailed;
    try
    {
        vecThreads.reserve(vBodies.size());   // no move of started threads can fail
        for (const std::function<void()>& fnBody : vBodies)
            vecThreads.emplace_back(fnBody);
    }
    catch (const std::exception& e)
    {
        // A joinable thread must not be destroyed: the ones started are stopped and joined below.
        pFailed = std::current_exception();
        // Must come before the joins: the cleared run flag is what lets the producers already
        // started finish.
        EndRunWithoutThread(e);
    }
    for (std::thread& o : vecThreads)
        o.join();
    return pFailed;
}

bool TakeRecord(RingBuffer& oRing, void* pvRecord, uint64_t nSize)
{
    for (;;)
    {
        // Asked before the read: a producer that had ended by then wrote nothing the read could miss.
        const bool bLast = oRing.WritingEnded();
        if (oRing.Read(pvRecord, nSize) == nSize)
            return true;
        // With 220-byte records and 500 bytes left by an ended producer, two calls return true and
        // the third returns false.
        if (bLast)
            return false;
        // Whatever ends the wait, the loop checks the end mark and the ring again.
        oRing.WaitFor(nSize);
    }
}

uint64_t SayLeftInRing(const RingBuffer& oRing, const std::string& strWhose, uint64_t nHeld)
{
    // For example, 440 bytes in the ring and a held record of 220 are reported as 660.
    const uint64_t nLeft = oRing.Size() + nHeld;
    if (nLeft != 0)
        std::fprintf(stderr,
                     "[ERROR]: timeline: %s: %llu bytes of trace records taken from the card were not turned into "
                     "events\n",
                     strWhose.c_str(), static_cast<unsigned long long>(nLeft));
    return nLeft;
}

std::string TracedCoreName(uint32_t nDieIndex, uint32_t nCore)
{
    char acName[48];
    // The longest text, with a ten-digit core, takes 37 bytes including the terminator, so nothing
    // is cut.
    std::snprintf(acName, sizeof acName, "die_index 0x%08x core %u", nDieIndex, nCore);
    return acName;
}

void SayThreadFailed(const char* pcWhose, const char* pcThread, const char* pcReason, const char* pcLoss) noexcept
{
    std::fprintf(stderr, "[ERROR]: timeline: %s: the %s failed (%s); %s\n", pcWhose, pcThread, pcReason, pcLoss);
}

void SayConsumerFailed(const char* pcWhose, const std::exception& e) noexcept
{
    SayThreadFailed(pcWhose, "consumer", e.what(), "no further record is turned into events");
}

void RunTracedCore(qktools::CSMI& oSmi, uint32_t nCore, const std::function<void()>& fnBeforeOn,
                   const std::function<void(const std::function<bool()>& fnTraceOff)>& fnProducer,
                   const std::function<void()>& fnConsumer)
{
    try
    {
        LOG_LINE(TRACE, " begin");
        if (fnBeforeOn)
            fnBeforeOn();
        CNotedTrace oOn;
        // A stop that came while the collectors were starting switches no further trace on; the
        // producer then ends at its first look at the run flag.
        if (!ProfilerApp::GetInstance()->IsStopRequested())
            oOn.SwitchOn(oSmi, nCore);
        bool bOff = false;   // the producer's thread, then this one once it is joined
        // Capturing locals by reference works because RunJoined joins the producer before they go
        // out of scope.
        const std::function<bool()> fnTraceOff = [&oSmi, nCore, &bOff, &oOn] {
            if (bOff)
                return true;
            bOff = true;
            const bool bTaken = oSmi.AccessCoreMemory(nullptr, 0, qktools::TRACE_OFF, nCore, 0) == 1;
            oOn.Forget();
            return bTaken;
        };
        // The producer first: the consumer runs until it has ended.
        const std::exception_ptr pFailed = RunJoined({[&] { fnProducer(fnTraceOff); }, fnConsumer});
        // Precedes the rethrow, so a thread that could not be started does not leave the core's
        // trace on.
        fnTraceOff();
        if (pFailed)
            std::rethrow_exception(pFailed);
        LOG_LINE(TRACE, " end");
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " this function crash !");
    }
}
