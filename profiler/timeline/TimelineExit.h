#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qktools {
class CSMI;
}

/// Causes with which a collector thread ends the whole process when its data can no longer be
/// trusted (the exit status is the code's low byte).
constexpr int TIMELINE_EXIT_RING_SPAN = -1;          // 255: trace records lost in the card's ring
constexpr int TIMELINE_EXIT_VDSP_RING_FULL = -12;    // 244
constexpr int TIMELINE_EXIT_CMCU_RING_FULL = -2;     // 254
constexpr int TIMELINE_EXIT_CMCU_SEQUENCE = -3;      // 253: a break in the CMCU record sequence

/// Seconds the collectors have, once a fatal cause ended the run, to end as at a stop before the
/// process ends without them.
constexpr int TIMELINE_FATAL_END_WAIT_S = 30;

/// Ends the run for a cause: the first cause prints "\npid %d exit. cause code: %d .\n" and is the
/// process's status. The collectors end as at a stop (traces off, last passes, their consumers
/// turn what was copied into events) and the last collector thread to end ends the process
/// (FinishFatalExit); so does a thread of none of them at once, and TIMELINE_FATAL_END_WAIT_S
/// after the cause whatever still runs. Returns on a collector thread while others run: the
/// caller ends its loop and says what it did not collect.
void RequestFatalExit(int nCode);
/// The fatal cause of this run; 0 for none.
int FatalCause() noexcept;

/// RequestFatalExit, then the process ends at once, without the collectors' last events.
[[noreturn]] void ExitWithCause(int nCode);

/// Switches off every trace still noted on, runs the work set with SetFatalExitWork (the events
/// taken are written), and ends the process with the cause's status, without unwinding the other
/// threads (they may be inside the card's channel). A second caller waits for the first one's exit.
[[noreturn]] void FinishFatalExit();

/// The collector threads of a stopped run have all ended before tUntil (a thread stuck in a
/// driver call has not); false at the bound.
bool WaitCollectorThreadsEnded(std::chrono::steady_clock::time_point tUntil);

/// A stop whose collectors did not all end within the stop's bound (qktools::kStopBoundS): says how
/// many, then ends as the fatal end does (traces off within their bound, each one left on said with
/// its die and the call that holds its channel; the events taken written), with the stop signal's
/// end, or nStatus for a stop without one.
[[noreturn]] void FinishStopWithoutCollectors(int nStatus);

/// Switches off every trace still noted on, runs the work set with SetFatalExitWork and ends the
/// process with nStatus (the stop signal's end when a signal stopped a run no cause ended).
[[noreturn]] void EndWithTracesOff(int nStatus);

/// A collector thread begins and ends (the count the fatal end waits for).
void CollectorThreadBegins();
void CollectorThreadEnds();

/// Seconds the fatal end waits, over all the traces still on, for a channel another thread holds
/// (a driver call that does not return): a trace whose channel stays held is left on, said.
constexpr int TIMELINE_TRACE_OFF_WAIT_S = 2;

/// A collector switched a core's trace on through pSmi (which stays valid until NoteTraceOff).
void NoteTraceOn(qktools::CSMI* pSmi, uint32_t nCore);
void NoteTraceOff(qktools::CSMI* pSmi, uint32_t nCore);
/// The traces noted on now (channel and core).
std::vector<std::pair<const qktools::CSMI*, uint32_t>> NotedTraces();

/// A core's trace switched on for a collector, noted for the fatal end while it is on: the note is
/// taken back when the card did not take the switch and on every way out, so that the table never
/// holds a channel that may go.
class CNotedTrace
{
public:
    CNotedTrace() = default;
    CNotedTrace(const CNotedTrace&) = delete;
    CNotedTrace& operator=(const CNotedTrace&) = delete;
    ~CNotedTrace() { Forget(); }
    /// Switches the core's trace on; whether the card took it.
    bool SwitchOn(qktools::CSMI& oSmi, uint32_t nCore);
    /// The trace is off, or its channel about to go: the fatal end no longer switches it off.
    void Forget() noexcept;

private:
    qktools::CSMI* m_pSmi = nullptr;
    uint32_t m_nCore = 0;
};

/// What a fatal exit does after the traces are off, before the process ends; empty for none.
void SetFatalExitWork(std::function<void()> fnWork);
