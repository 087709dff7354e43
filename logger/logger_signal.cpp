#include "logger_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "log/Owners.h"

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

extern "C" void logger_signal_handler(int nSignal)
{
    if (nSignal != SIGINT && nSignal != SIGTERM && nSignal != SIGQUIT && nSignal != SIGHUP)
        return;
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
    struct sigaction sa{};
    sa.sa_handler = logger_signal_handler;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // A hangup (a run started in the background of a terminal that closes) stops as the others do:
    // by default it would end the process with chunks whose read positions are already written back
    // still in the workers' queues.
    for (const int nSignal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        if (::sigaction(nSignal, &sa, nullptr) != 0)
            return -1;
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
