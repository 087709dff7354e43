#include "profiler_signal.h"

#include <signal.h>

#include <cerrno>

#include "profiler_app.h"

std::atomic<uint8_t> g_bRestartWorker{0};

namespace {

bool IsStopSignal(int nSignal)
{
    return nSignal == SIGINT || nSignal == SIGQUIT || nSignal == SIGKILL || nSignal == SIGTERM || nSignal == SIGHUP;
}

} // namespace

void RegisterSignalHandler(void (*pfnHandler)(int))
{
    // A hang-up (a closed terminal, a dropped remote login) stops as the others do: by default it
    // would end the process with the cores' traces on and what the collectors took unwritten.
    for (const int nSignal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        (void)::signal(nSignal, pfnHandler);
}

void RegisterWorkerSignals()
{
    RegisterSignalHandler(OnWorkerSignal);
}

extern "C" void OnSupervisorSignal(int nSignal)
{
    if (IsStopSignal(nSignal))
        g_bRestartWorker.store(0);
}

extern "C" void OnWorkerSignal(int nSignal)
{
    if (!IsStopSignal(nSignal))
        return;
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
