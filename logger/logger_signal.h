#pragma once

/// The stop request of qklogger. Every signal whose default ends the process (program/StopSignals.h)
/// only records it: the handler sets a flag and writes an eventfd, and the thread that owns the run
/// stops, de-initialises and ends as the signal would.

/// Creates the wake eventfd, then makes logger_signal_handler the stop hook of the library's signal
/// handler (installed before). @return 0, -1 when the eventfd cannot be made.
int install_signal_handlers();

/// Async-signal-safe: records the stop request and wakes WaitStopRequest.
extern "C" void logger_signal_handler(int nSignal);

bool IsStopRequested() noexcept;
/// Records a stop request as the handler does (also usable outside a signal).
void RequestStop() noexcept;

/// Waits up to nTimeoutMs (negative: without limit) for a stop request.
/// @return true when a stop was requested.
bool WaitStopRequest(int nTimeoutMs) noexcept;

/// Readable once a stop was requested and stays so; -1 before install_signal_handlers.
int StopRequestFd() noexcept;

/// In a forked child: gives it a wake eventfd of its own (the inherited one is shared with the
/// parent), readable at once when a request is already recorded. The descriptor number stays
/// the same, so a handler running meanwhile never writes to a closed descriptor.
void OwnStopRequestAfterFork() noexcept;
