#include "logger_signal.h"

#include <poll.h>
#include <unistd.h>

#include "program/StopSignals.h"

// qklogger's stop request is the library's (program/StopSignals.h): its one handler takes every stop
// signal, and a stop the program asks of itself (a change of cards) is taken the same way. Nothing
// here keeps a flag, a wake descriptor or an after-fork rule of its own.

int install_signal_handlers()
{
    // Every signal whose default ends the process is taken by the library's one handler (installed
    // first thing in main); a hangup, SIGPIPE or SIGUSR1 stops as SIGTERM does, so that no chunk whose
    // read position went back to the card is left in a worker's queue.
    return qktools::InstallStopSignals();   // again when main did: the same handler, nothing doubled
}

bool IsStopRequested() noexcept
{
    return qktools::StopTaken();
}

void RequestStop() noexcept
{
    qktools::NoteStopTaken();
}

bool WaitStopRequest(int nTimeoutMs) noexcept
{
    if (IsStopRequested())
        return true;
    const int nFd = qktools::StopSignalFd();
    if (nFd < 0)
    {
        if (nTimeoutMs > 0)
            ::usleep(static_cast<useconds_t>(nTimeoutMs) * 1000);
        return IsStopRequested();
    }
    // The descriptor is never drained, so a request made before the poll still wakes it.
    pollfd tPoll{nFd, POLLIN, 0};
    (void)::poll(&tPoll, 1, nTimeoutMs);
    return IsStopRequested();
}

int StopRequestFd() noexcept
{
    return qktools::StopSignalFd();
}

void OwnStopRequestAfterFork() noexcept
{
    qktools::OwnStopSignalAfterFork();
}
