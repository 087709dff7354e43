#pragma once

#include <chrono>

namespace qktools {

/// Every signal whose default action ends the process and that comes from outside it (a terminal,
/// kill, a closed pipe, a timer, a resource limit) is first a stop: a program that changes a card's
/// state or holds data not yet filed switches its traces off, files its data and lets its locks go.
/// A plain stop (SIGHUP, SIGINT, SIGQUIT, SIGTERM) then ends with the program's own status; any
/// other such signal ends the process as it would have (status 128 + N in a shell; SIGPIPE 141).
/// Faults of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS raised by
/// the kernel or by the process itself) keep their default: nothing can be trusted after them. The
/// same signal sent by another process (kill, sigqueue: si_code SI_USER, SI_QUEUE or SI_TKILL) is a
/// request to end: a stop, after which the process ends as that signal ends it.
///
/// Call InstallStopSignals first thing in main, before anything can change a card; a program then
/// hands its own stop request to SetStopHook and ends through EndStatus (or EndAsStopSignal).

/// Installs the one handler for every such signal, except one ignored at start (as nohup leaves
/// SIGHUP): that stays ignored. The handler records the first signal, wakes StopSignalFd and calls
/// the hook. Without SA_RESTART, so a blocking wait returns. Starts the stop's watchdog (below).
/// @return 0, -1 when the wake descriptor could not be made (the signals are still taken).
int InstallStopSignals() noexcept;

/// The handlers of InstallStopSignals, installed by a program's first static initialiser, before
/// every other one of the program runs (what runs before it is the loader's and the shared
/// libraries' own): a program's main.cpp says QKTOOLS_STOP_SIGNALS_AT_LOAD once. main still calls
/// InstallStopSignals first thing, which starts the watchdog.
struct CStopSignalsAtLoad
{
    CStopSignalsAtLoad() noexcept;
};
#define QKTOOLS_STOP_SIGNALS_AT_LOAD \
    static const ::qktools::CStopSignalsAtLoad g_oQktoolsStopSignalsAtLoad __attribute__((init_priority(101)))

/// The program's stop request, called by the handler (so async-signal-safe) for every signal
/// taken. Set once the request has somewhere to go; a signal taken before is passed on at once.
using StopHook = void (*)(int nSignal);
void SetStopHook(StopHook pfnHook) noexcept;

/// The first signal taken; 0 for none.
int StopSignal() noexcept;

/// Readable once a stop was taken (a signal, or NoteStopTaken), and then for good; -1 before
/// InstallStopSignals.
int StopSignalFd() noexcept;

/// In a forked child: gives it a wake descriptor of its own under the same number, readable at
/// once when a stop was taken already, and a watchdog of its own. Fork with the stop signals
/// blocked (BlockStopSignals) and unblock them after this call: a signal before it would wake the
/// descriptor the child still shares with its parent.
void OwnStopSignalAfterFork() noexcept;

/// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) every stop signal in the calling thread.
void BlockStopSignals(int nHow) noexcept;

/// SIGHUP, SIGINT, SIGQUIT and SIGTERM: a stop that ends with the program's own status.
bool IsPlainStop(int nSignal) noexcept;

/// Ends the process as the signal taken would have ended it: output flushed, the default action
/// restored, the signal raised again. Returns when no signal was taken or it was a plain stop.
void EndAsStopSignal() noexcept;

/// For main's return: ends as the signal taken would (a plain stop aside), else gives nStatus back.
int EndStatus(int nStatus) noexcept;

/// A timer's signal (SIGALRM from alarm or setitimer) that a program uses for itself: pfnTimer gets
/// it when the kernel sends it, and one sent by a process (kill, sigqueue) is a stop as above.
void InstallTimerSignal(void (*pfnTimer)(int)) noexcept;

/// "SIGTERM" and the like; "signal N" for one without a name.
const char* StopSignalName(int nSignal) noexcept;

// The bound of every stop. A stop taken (a signal above, or NoteStopTaken for a program's own) starts
// one watchdog, which InstallStopSignals starts and OwnStopSignalAfterFork starts again in a child.
// When the process has not ended kStopBoundS after its stop, the watchdog says on standard error what
// each watched thread still waits for (the driver request it has sent and that has not returned),
// runs the program's bound hook on a thread of its own (what can still be done without the stuck
// thread: traces off, data filed) and ends the process with the stop's status: as the stop signal
// would for a signal that is no plain stop, else the status set with SetStopBound.

/// Seconds from a stop to the end of the process, whatever holds it.
constexpr int kStopBoundS = 30;

/// A stop the program takes without a signal (a change of cards, a fatal end): StopSignalFd is woken
/// and the bound starts now unless a stop was taken before; StopSignal() stays as it was and no hook
/// is called. Async-signal-safe.
void NoteStopTaken() noexcept;

/// True once a stop was taken, by a signal or NoteStopTaken.
bool StopTaken() noexcept;

/// The end of the stop's bound (steady clock): the stop's time plus kStopBoundS; a wait of the
/// program's own for its threads ends there. Before any stop: kStopBoundS from now.
std::chrono::steady_clock::time_point StopBoundDeadline() noexcept;

/// What the watchdog does at the bound: pcPrefix starts its line ("[ERROR]: ", "[ERROR] "; it must
/// outlive the process), nStatus ends a plain stop or a program's own, and pfnHook (may be null)
/// runs on a thread of its own and may end the process itself; the watchdog ends it kStopBoundS
/// later if the hook has not.
void SetStopBound(const char* pcPrefix, int nStatus, void (*pfnHook)()) noexcept;

/// While one lives, a wait of the program's own for its threads, which ends at StopBoundDeadline
/// and then says itself what it leaves: at the bound the watchdog leaves the end to it and ends the
/// process only kStopBoundS later.
class CStopBoundWait
{
public:
    CStopBoundWait() noexcept;
    ~CStopBoundWait();
    CStopBoundWait(const CStopBoundWait&) = delete;
    CStopBoundWait& operator=(const CStopBoundWait&) = delete;
};

/// While one lives, the watchdog waits (a supervisor waiting for its worker, which has a watchdog of
/// its own and may go on after a stop that reached the supervisor alone); its bound counts again from
/// the end of the last one.
class CStopWatchdogPause
{
public:
    CStopWatchdogPause() noexcept;
    ~CStopWatchdogPause();
    CStopWatchdogPause(const CStopWatchdogPause&) = delete;
    CStopWatchdogPause& operator=(const CStopWatchdogPause&) = delete;
};

/// Names the calling thread for the watchdog while one lives ("the samplers of dev 0"; the main
/// thread is named by InstallStopSignals): at the bound it is said with the driver request it waits
/// for. A thread that is no main thread is said also when it is in no driver call.
class CStopWatchedThread
{
public:
    explicit CStopWatchedThread(const char* pcName) noexcept;
    ~CStopWatchedThread();
    CStopWatchedThread(const CStopWatchedThread&) = delete;
    CStopWatchedThread& operator=(const CStopWatchedThread&) = delete;

private:
    int m_nSlot = -1;
};

} // namespace qktools
