#pragma once

/// The stop request of qklogger. SIGINT, SIGTERM, SIGQUIT and SIGHUP only record it: the handler
/// sets a flag and writes an eventfd, and the thread that owns the run stops, de-initialises and exits.

/// Creates the wake eventfd, then installs logger_signal_handler for SIGINT, SIGTERM, SIGQUIT and
/// SIGHUP (without SA_RESTART, so a blocking wait returns). @return 0, -1 when either step fails.
int install_signal_handlers();

/// Async-signal-safe: records the stop request and wakes WaitStopRequest. Other signals are ignored.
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
