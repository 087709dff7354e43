#include "profiler_signal.h"

#include <cerrno>

#include "profiler_app.h"
#include "program/StopSignals.h"

std::atomic<uint8_t> g_bRestartWorker{0};

void RegisterSignalHandler(void (*pfnHandler)(int))
{
    // Every signal whose default ends the process (a hang-up, SIGPIPE, SIGUSR1, SIGALRM ...) stops as
    // SIGTERM does: by default it would end the process with the cores' traces on and what the
    // collectors took unwritten. The library's handler takes them all; this is what it calls.
    qktools::SetStopHook(pfnHandler);
}

void RegisterWorkerSignals()
{
    RegisterSignalHandler(OnWorkerSignal);
}

extern "C" void OnSupervisorSignal(int)
{
    g_bRestartWorker.store(0);
}

extern "C" void OnWorkerSignal(int)
{
    const int nSaved = errno;
    (void)ProfilerStop();
    errno = nSaved;
}

extern "C" void OnProcessExit() {}

int ProfilerStop() noexcept
{
    // The instance exists before any handler is installed, so this is a lock-free load.
    ProfilerApp::GetInstance()->RequestStop();
    return 0;
}
