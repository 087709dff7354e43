#pragma once

namespace qktools {

/// Every signal whose default action ends the process and that comes from outside it (a terminal,
/// kill, a closed pipe, a timer, a resource limit) is first a stop: a program that changes a card's
/// state or holds data not yet filed switches its traces off, files its data and lets its locks go.
/// A plain stop (SIGHUP, SIGINT, SIGQUIT, SIGTERM) then ends with the program's own status; any
/// other such signal ends the process as it would have (status 128 + N in a shell; SIGPIPE 141).
/// Faults of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are not
/// taken: nothing can be trusted after them.
///
/// Call InstallStopSignals first thing in main, before anything can change a card; a program then
/// hands its own stop request to SetStopHook and ends through EndStatus (or EndAsStopSignal).

/// Installs the one handler for every such signal, except one ignored at start (as nohup leaves
/// SIGHUP): that stays ignored. The handler records the first signal, wakes StopSignalFd and calls
/// the hook. Without SA_RESTART, so a blocking wait returns. @return 0, -1 when the wake
/// descriptor could not be made (the signals are still taken).
int InstallStopSignals() noexcept;

/// The program's stop request, called by the handler (so async-signal-safe) for every signal
/// taken. Set once the request has somewhere to go; a signal taken before is passed on at once.
using StopHook = void (*)(int nSignal);
void SetStopHook(StopHook pfnHook) noexcept;

/// The first signal taken; 0 for none.
int StopSignal() noexcept;

/// Readable once a signal was taken, and then for good; -1 before InstallStopSignals.
int StopSignalFd() noexcept;

/// In a forked child: gives it a wake descriptor of its own under the same number, readable at
/// once when a signal was taken already.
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

} // namespace qktools
