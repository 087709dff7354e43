#include "logger_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "log/Owners.h"
#include "program/StopSignals.h"

namespace {

std::atomic<bool> s_bStopRequested{false};
std::atomic<int> s_nWakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used from a signal handler");

int MakeWakeFd() noexcept
{
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

} // namespace

extern "C" void logger_signal_handler(int)
{
    const int nSaved = errno;
    RequestStop();
    errno = nSaved;
}

void RequestStop() noexcept
{
    s_bStopRequested.store(true);
    const int nFd = s_nWakeFd.load();
    if (nFd >= 0)
    {
        const uint64_t n = 1;
        (void)!::write(nFd, &n, sizeof(n));
    }
}

int install_signal_handlers()
{
    if (s_nWakeFd.load() < 0)
    {
        const int nFd = MakeWakeFd();
        if (nFd < 0)
            return -1;
        s_nWakeFd.store(nFd);
    }
    // Every signal whose default ends the process is taken by the library's one handler (installed
    // first thing in main); a hangup, SIGPIPE or SIGUSR1 stops as SIGTERM does, so that no chunk whose
    // read position went back to the card is left in a worker's queue.
    qktools::SetStopHook(logger_signal_handler);
    return 0;
}

bool IsStopRequested() noexcept
{
    return s_bStopRequested.load();
}

bool WaitStopRequest(int nTimeoutMs) noexcept
{
    if (IsStopRequested())
        return true;
    const int nFd = s_nWakeFd.load();
    if (nFd < 0)
    {
        if (nTimeoutMs > 0)
            ::usleep(static_cast<useconds_t>(nTimeoutMs) * 1000);
        return IsStopRequested();
    }
    // The eventfd is never drained, so a request made before the poll still wakes it.
    pollfd tPoll{nFd, POLLIN, 0};
    (void)::poll(&tPoll, 1, nTimeoutMs);
    return IsStopRequested();
}

int StopRequestFd() noexcept
{
    return s_nWakeFd.load();
}

void OwnStopRequestAfterFork() noexcept
{
    qktools::OwnStopSignalAfterFork();
    const int nOld = s_nWakeFd.load();
    if (nOld < 0)
        return;
    const qktools::CUniqueFd oNew(MakeWakeFd());
    if (!oNew.IsOpen())
        return;
    (void)::dup3(oNew.Get(), nOld, O_CLOEXEC);
    if (IsStopRequested())
        RequestStop();   // a request that reached either side around the fork still wakes the child
}
