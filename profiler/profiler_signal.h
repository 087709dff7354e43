#pragma once

#include <atomic>
#include <cstdint>

/// The supervisor's restart flag: set before the first fork, cleared by its signal handler.
extern std::atomic<uint8_t> g_bRestartWorker;

/// Installs the handler for SIGINT, SIGTERM, SIGQUIT and SIGHUP with signal()'s semantics, under which an
/// interrupted waitpid is restarted.
void RegisterSignalHandler(void (*pfnHandler)(int));
/// Installs OnWorkerSignal for the four signals.
void RegisterWorkerSignals();

/// Signals 1, 2, 3, 9 and 15 clear g_bRestartWorker.
extern "C" void OnSupervisorSignal(int nSignal);
/// Signals 1, 2, 3, 9 and 15 stop the worker's run (ProfilerStop).
extern "C" void OnWorkerSignal(int nSignal);
/// Registered with atexit by the worker; does nothing.
extern "C" void OnProcessExit();

/// Clears the worker's run flag for good and wakes its loop. Async-signal-safe once ProfilerApp
/// exists, which the worker makes sure of before it installs OnWorkerSignal. 0.
int ProfilerStop() noexcept;
