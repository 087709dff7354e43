#pragma once

#include <atomic>
#include <cstdint>

/// The supervisor's restart flag: set before the first fork, cleared by its signal handler.
extern std::atomic<uint8_t> g_bRestartWorker;

/// Makes pfnHandler what every stop signal does (program/StopSignals.h, whose handler main installs
/// first); it must be async-signal-safe.
void RegisterSignalHandler(void (*pfnHandler)(int));
/// Registers OnWorkerSignal.
void RegisterWorkerSignals();

/// A stop signal clears g_bRestartWorker.
extern "C" void OnSupervisorSignal(int nSignal);
/// A stop signal stops the worker's run (ProfilerStop).
extern "C" void OnWorkerSignal(int nSignal);
/// Registered with atexit by the worker; does nothing.
extern "C" void OnProcessExit();

/// Clears the worker's run flag for good and wakes its loop. Async-signal-safe once ProfilerApp
/// exists, which the worker makes sure of before it installs OnWorkerSignal. 0.
int ProfilerStop() noexcept;
