#include "TimelineExit.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TraceRingProducer.h"
#include "device/SMI.h"
#include "driver/ChannelRecords.h"
#include "profiler_app.h"
#include "program/StopSignals.h"

namespace {

// Never destroyed: a collector thread may take the exit while the main thread runs the exit-time
// destructors.
struct T_FATAL_EXIT
{
    std::mutex mtxExit;     // taken by the first finishing caller and never given back
    std::mutex mtxTraces;   // the traces on and the work
    std::vector<std::pair<qktools::CSMI*, uint32_t>> vTraces;
    std::function<void()> fnWork;

    std::mutex mtxState;    // the cause and the collector threads alive
    std::condition_variable cvEnded;
    int nCause = 0;
    uint32_t nLive = 0;
};

T_FATAL_EXIT& FatalExit()
{
    static T_FATAL_EXIT& t = *new T_FATAL_EXIT;
    return t;
}

/// The first cause is kept and said; the run ends. True for the first.
bool NoteCause(int nCode)
{
    T_FATAL_EXIT& t = FatalExit();
    {
        std::lock_guard lk(t.mtxState);
        if (t.nCause != 0)
            return false;
        t.nCause = nCode;
    }
    std::printf("\npid %d exit. cause code: %d .\n", static_cast<int>(::getpid()), nCode);
    std::fflush(stdout);
    ProfilerApp::GetInstance()->ClearRunFlag();
    die_trace_passes::WakeAll();
    return true;
}

/// A trace left on because its channel stayed held: the die, the core and the driver call that holds it.
void SayChannelBusy(const qktools::CSMI& oSmi, uint32_t nCore)
{
    char acCall[96] = "a driver call that has not returned";
    if (const auto oHeld = oSmi.HeldCoreAccess())
        std::snprintf(acCall, sizeof acCall, "its core-memory access %s of core %u has not returned",
                      qktools::CoreAccessName(oHeld->first), static_cast<unsigned>(oHeld->second));
    std::fprintf(stderr,
                 "[ERROR]: timeline: die_index 0x%08x core %u: its channel to the card stayed busy (%s); its trace is "
                 "left on\n",
                 static_cast<unsigned>(oSmi.DieIndex()), static_cast<unsigned>(nCore), acCall);
}

/// The bound on the collectors' end: what has not ended by then is not waited for.
void WatchTheEnd()
{
    T_FATAL_EXIT& t = FatalExit();
    uint32_t nLive = 0;
    {
        std::unique_lock lk(t.mtxState);
        t.cvEnded.wait_for(lk, std::chrono::seconds(TIMELINE_FATAL_END_WAIT_S), [&t] { return t.nLive == 0; });
        nLive = t.nLive;
    }
    if (nLive != 0)
        std::fprintf(stderr,
                     "[ERROR]: timeline: %u collector threads had not ended %d s after the run ended; the records "
                     "they held are not in the output\n",
                     nLive, TIMELINE_FATAL_END_WAIT_S);
    FinishFatalExit();
}

} // namespace

void RequestFatalExit(int nCode)
{
    if (!NoteCause(nCode))
        return;   // the run is ending already: the first cause's end serves this one too
    T_FATAL_EXIT& t = FatalExit();
    {
        std::lock_guard lk(t.mtxState);
        if (t.nLive != 0)
        {
            try
            {
                std::thread(WatchTheEnd).detach();
                return;
            }
            catch (const std::system_error&)
            {
                // No thread for the bound: the process ends now, as if it had run out.
            }
        }
    }
    FinishFatalExit();
}

int FatalCause() noexcept
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxState);
    return t.nCause;
}

void ExitWithCause(int nCode)
{
    NoteCause(nCode);
    FinishFatalExit();
}

void CollectorThreadBegins()
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxState);
    ++t.nLive;
}

void CollectorThreadEnds()
{
    T_FATAL_EXIT& t = FatalExit();
    {
        std::lock_guard lk(t.mtxState);
        if (--t.nLive != 0)
            return;
        t.cvEnded.notify_all();   // the fatal end's watcher, or a stop's bounded wait
        if (t.nCause == 0)
            return;
    }
    // The last collector of a run a cause ended: its events are all in.
    FinishFatalExit();
}

void NoteTraceOn(qktools::CSMI* pSmi, uint32_t nCore)
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxTraces);
    t.vTraces.emplace_back(pSmi, nCore);
}

void NoteTraceOff(qktools::CSMI* pSmi, uint32_t nCore)
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxTraces);
    for (auto it = t.vTraces.begin(); it != t.vTraces.end(); ++it)
        if (it->first == pSmi && it->second == nCore)
        {
            t.vTraces.erase(it);
            break;
        }
}

std::vector<std::pair<const qktools::CSMI*, uint32_t>> NotedTraces()
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxTraces);
    return {t.vTraces.begin(), t.vTraces.end()};
}

bool CNotedTrace::SwitchOn(qktools::CSMI& oSmi, uint32_t nCore)
{
    Forget();
    // Noted before the switch, so that a fatal end meanwhile waits for it and switches it off again;
    // taken back at once when the card did not take it.
    NoteTraceOn(&oSmi, nCore);
    m_pSmi = &oSmi;
    m_nCore = nCore;
    if (oSmi.AccessCoreMemory(nullptr, 0, qktools::TRACE_ON, nCore, 0) == 1)
        return true;
    Forget();
    return false;
}

void CNotedTrace::Forget() noexcept
{
    if (!m_pSmi)
        return;
    try
    {
        NoteTraceOff(m_pSmi, m_nCore);
    }
    catch (const std::system_error&)
    {
        // No lock to be had: the process is past saving, and its fatal end would find the note.
    }
    m_pSmi = nullptr;
}

void SetFatalExitWork(std::function<void()> fnWork)
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxTraces);
    t.fnWork = std::move(fnWork);
}

bool WaitCollectorThreadsEnded(std::chrono::steady_clock::time_point tUntil)
{
    T_FATAL_EXIT& t = FatalExit();
    std::unique_lock lk(t.mtxState);
    return t.cvEnded.wait_until(lk, tUntil, [&t] { return t.nLive == 0; });
}

void FinishStopWithoutCollectors(int nStatus)
{
    T_FATAL_EXIT& t = FatalExit();
    uint32_t nLive = 0;
    {
        std::lock_guard lk(t.mtxState);
        nLive = t.nLive;
    }
    std::fprintf(stderr,
                 "[ERROR]: timeline: %u collector threads had not ended %d s after the run stopped; the records "
                 "they held are not in the output\n",
                 nLive, qktools::kStopBoundS);
    EndWithTracesOff(nStatus);
}

void FinishFatalExit()
{
    int nCode = 0;
    {
        T_FATAL_EXIT& t = FatalExit();
        std::lock_guard lk(t.mtxState);
        nCode = t.nCause;
    }
    EndWithTracesOff(nCode & 0xFF);
}

void EndWithTracesOff(int nStatus)
{
    T_FATAL_EXIT& t = FatalExit();
    t.mtxExit.lock();
    {
        // Held to the end: a collector that ends meanwhile must not let its channel go under us.
        t.mtxTraces.lock();
        // The card stops tracing for a collector that is gone, and what was collected is kept. A
        // channel still held is most likely held by a thread stuck in a driver call, the one the
        // bound on the collectors' end is for: it is not waited for.
        const auto tUntil = std::chrono::steady_clock::now() + std::chrono::seconds(TIMELINE_TRACE_OFF_WAIT_S);
        for (const auto& [pSmi, nCore] : t.vTraces)
            if (pSmi->AccessCoreMemoryBefore(tUntil, nullptr, 0, qktools::TRACE_OFF, nCore, 0) < 0)
                SayChannelBusy(*pSmi, nCore);
        try
        {
            if (t.fnWork)
                t.fnWork();
        }
        catch (...)
        {
            // The exit goes on: its status says more than what could not be written.
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // A stop by a signal ends as the signal would; a cause with its status.
    if (qktools::StopSignal() != 0 && FatalCause() == 0)
        qktools::EndAsStopSignal();
    std::_Exit(nStatus);
}
