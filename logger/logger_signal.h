#pragma once

/// The stop request of qklogger: the library's (program/StopSignals.h), under the names the collector
/// uses. Every signal whose default ends the process only records it (the library's one handler),
/// and the thread that owns the run stops, de-initialises and ends as the signal would.

/// The library's handler (qktools::InstallStopSignals, which main calls first thing; again here for
/// a caller that did not). @return 0, -1 when its wake descriptor could not be made.
int install_signal_handlers();

bool IsStopRequested() noexcept;
/// Records a stop request as a signal does, without one (qktools::NoteStopTaken). Async-signal-safe.
void RequestStop() noexcept;

/// Waits up to nTimeoutMs (negative: without limit) for a stop request.
/// @return true when a stop was requested.
bool WaitStopRequest(int nTimeoutMs) noexcept;

/// Readable once a stop was requested and stays so; -1 before install_signal_handlers.
int StopRequestFd() noexcept;

/// In a forked child (forked with the stop signals blocked): gives it a wake descriptor of its own
/// (qktools::OwnStopSignalAfterFork), readable at once when a request is already recorded.
void OwnStopRequestAfterFork() noexcept;
