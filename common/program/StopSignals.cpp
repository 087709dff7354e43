#include "program/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qktools {

namespace {

std::atomic<int> s_nSignal{0};
std::atomic<int> s_nWakeFd{-1};
std::atomic<StopHook> s_pfnHook{nullptr};
std::atomic<void (*)(int)> s_pfnTimer{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<StopHook>::is_always_lock_free,
              "used from a signal handler");

/// The signals whose default ends the process, sent from outside; the real-time ones follow.
constexpr int kaStopSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                 SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

/// The stops a user asks for: a terminal's interrupt and quit, kill's default and a hang-up. A
/// program stopped by one ends with its own status, as its documentation has always said.
constexpr int kaPlainStops[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

template <class F>
void ForEachStopSignal(F&& fn)
{
    for (const int nSignal : kaStopSignals)
        fn(nSignal);
    for (int nSignal = SIGRTMIN; nSignal <= SIGRTMAX; ++nSignal)
        fn(nSignal);
}

/// An eventfd above 0-2: made before main's WatchStdout, it must not become a closed standard
/// output, which WatchStdout then holds with /dev/null.
int MakeWakeFd() noexcept
{
    const int nFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (nFd < 0 || nFd > STDERR_FILENO)
        return nFd;
    const int nHigh = ::fcntl(nFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)::close(nFd);
    return nHigh;
}

void Wake() noexcept
{
    const int nFd = s_nWakeFd.load();
    if (nFd >= 0)
    {
        const uint64_t n = 1;
        (void)!::write(nFd, &n, sizeof n);
    }
}

void TakeStop(int nSignal) noexcept
{
    int nNone = 0;
    (void)s_nSignal.compare_exchange_strong(nNone, nSignal);   // the first one is how the process ends
    Wake();
    if (const StopHook pfn = s_pfnHook.load())
        pfn(nSignal);
}

void OnStopSignal(int nSignal)
{
    const int nSaved = errno;
    TakeStop(nSignal);
    errno = nSaved;
}

void OnTimerSignal(int nSignal, siginfo_t* pInfo, void*)
{
    const int nSaved = errno;
    // alarm() and setitimer() send it as the kernel (SI_KERNEL), a timer_create timer as SI_TIMER.
    const bool bFromProcess = pInfo && (pInfo->si_code == SI_USER || pInfo->si_code == SI_QUEUE ||
                                        pInfo->si_code == SI_TKILL);
    const auto pfnTimer = s_pfnTimer.load();
    if (bFromProcess || !pfnTimer)
        TakeStop(nSignal);
    else
        pfnTimer(nSignal);
    errno = nSaved;
}

bool IgnoredAtStart(int nSignal)
{
    struct sigaction tOld{};
    return ::sigaction(nSignal, nullptr, &tOld) == 0 && !(tOld.sa_flags & SA_SIGINFO) && tOld.sa_handler == SIG_IGN;
}

} // namespace

int InstallStopSignals() noexcept
{
    if (s_nWakeFd.load() < 0)
        s_nWakeFd.store(MakeWakeFd());
    struct sigaction tAct{};
    tAct.sa_handler = OnStopSignal;
    ::sigemptyset(&tAct.sa_mask);
    tAct.sa_flags = 0;
    ForEachStopSignal([&tAct](int nSignal) {
        if (!IgnoredAtStart(nSignal))
            (void)::sigaction(nSignal, &tAct, nullptr);
    });
    return s_nWakeFd.load() >= 0 ? 0 : -1;
}

void SetStopHook(StopHook pfnHook) noexcept
{
    s_pfnHook.store(pfnHook);
    if (const int nSignal = s_nSignal.load(); nSignal != 0 && pfnHook)
        pfnHook(nSignal);   // a hook is idempotent: a signal in between may call it as well
}

int StopSignal() noexcept
{
    return s_nSignal.load();
}

int StopSignalFd() noexcept
{
    return s_nWakeFd.load();
}

void OwnStopSignalAfterFork() noexcept
{
    const int nOld = s_nWakeFd.load();
    if (nOld < 0)
        return;
    const int nNew = MakeWakeFd();
    if (nNew < 0)
        return;
    (void)::dup3(nNew, nOld, O_CLOEXEC);
    (void)::close(nNew);
    if (s_nSignal.load() != 0)
        Wake();
}

void BlockStopSignals(int nHow) noexcept
{
    sigset_t tSet;
    ::sigemptyset(&tSet);
    ForEachStopSignal([&tSet](int nSignal) { ::sigaddset(&tSet, nSignal); });
    (void)::pthread_sigmask(nHow, &tSet, nullptr);
}

bool IsPlainStop(int nSignal) noexcept
{
    for (const int n : kaPlainStops)
        if (n == nSignal)
            return true;
    return false;
}

void EndAsStopSignal() noexcept
{
    const int nSignal = s_nSignal.load();
    if (nSignal == 0 || IsPlainStop(nSignal))
        return;
    std::fflush(nullptr);
    struct sigaction tAct{};
    tAct.sa_handler = SIG_DFL;
    ::sigemptyset(&tAct.sa_mask);
    (void)::sigaction(nSignal, &tAct, nullptr);
    sigset_t tSet;
    ::sigemptyset(&tSet);
    ::sigaddset(&tSet, nSignal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &tSet, nullptr);
    (void)::raise(nSignal);
    ::_exit(128 + nSignal);   // not reached: the default action of every stop signal ends the process
}

int EndStatus(int nStatus) noexcept
{
    EndAsStopSignal();
    return nStatus;
}

void InstallTimerSignal(void (*pfnTimer)(int)) noexcept
{
    s_pfnTimer.store(pfnTimer);
    struct sigaction tAct{};
    tAct.sa_sigaction = OnTimerSignal;
    ::sigemptyset(&tAct.sa_mask);
    tAct.sa_flags = SA_SIGINFO;   // no SA_RESTART: a loop blocked in a read wakes to see the new state
    (void)::sigaction(SIGALRM, &tAct, nullptr);
}

const char* StopSignalName(int nSignal) noexcept
{
    thread_local char acName[32];
    const char* pcAbbrev = ::sigabbrev_np(nSignal);
    if (pcAbbrev)
        std::snprintf(acName, sizeof acName, "SIG%s", pcAbbrev);
    else
        std::snprintf(acName, sizeof acName, "signal %d", nSignal);
    return acName;
}

} // namespace qktools
