#include "program/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

#include "driver/DriverNode.h"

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

/// The faults: the kernel raises them for the program's own errors, and then nothing can be trusted;
/// one sent by another process is a request to end like SIGTERM, and then ends as it would.
constexpr int kaFaultSignals[] = {SIGABRT, SIGSEGV, SIGTRAP, SIGSYS, SIGBUS, SIGFPE, SIGILL};
/// What each fault signal did before (the default, or a sanitizer's report), for the faults that keep it.
struct sigaction s_atFaultBefore[std::size(kaFaultSignals)];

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

// The watchdog's state. Every object here is trivially destructible: the watchdog thread may still
// run while the process ends.
std::atomic<int64_t> s_nStopNs{0};     // CLOCK_MONOTONIC of the first stop taken, 0 before
std::atomic<int> s_nArmFd{-1};         // readable once a stop was taken: the watchdog's wake-up
std::atomic<int> s_nBoundWaits{0};     // CStopBoundWait objects alive
std::atomic<int> s_nPauses{0};         // CStopWatchdogPause objects alive
std::atomic<int64_t> s_nResumeNs{0};   // CLOCK_MONOTONIC of the last pause's end
std::atomic<pid_t> s_nWatchdogPid{0};  // the process whose watchdog runs
std::atomic<const char*> s_pcBoundPrefix{"[ERROR]: "};
std::atomic<int> s_nBoundStatus{1};
std::atomic<void (*)()> s_pfnBoundHook{nullptr};

constexpr int kWatchedSlots = 256;
struct T_WATCHED
{
    const std::atomic<uint32_t>* pNote = nullptr;   // null: a free slot
    bool bMain = false;
    char acName[96] = {};
};
std::mutex s_mtxWatched;   // held only to copy a slot: a thread held in a driver call never holds it
T_WATCHED s_atWatched[kWatchedSlots];

int64_t MonotonicNs() noexcept
{
    timespec t{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &t);   // async-signal-safe
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void ArmWatchdog() noexcept
{
    int64_t nNone = 0;
    (void)s_nStopNs.compare_exchange_strong(nNone, MonotonicNs());   // the first stop starts the bound
    const int nFd = s_nArmFd.load();
    if (nFd >= 0)
    {
        const uint64_t n = 1;
        (void)!::write(nFd, &n, sizeof n);
    }
}

void SleepUntilNs(int64_t nNs) noexcept
{
    timespec t{static_cast<time_t>(nNs / 1000000000), static_cast<long>(nNs % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
    {
    }
}

/// Ends the process by nSignal's default action, as a shell sees it (128 + N); async-signal-safe.
[[noreturn]] void EndBySignal(int nSignal) noexcept
{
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

/// Ends the process as the stop would: the stop signal's own end for one that is no plain stop.
[[noreturn]] void EndAtBound() noexcept
{
    const int nSignal = s_nSignal.load();
    if (nSignal != 0 && !IsPlainStop(nSignal))
    {
        EndBySignal(nSignal);
    }
    ::_exit(s_nBoundStatus.load());
}

/// Starts a detached thread that takes no signal.
bool StartQuietThread(void* (*pfnMain)(void*)) noexcept
{
    sigset_t tAll;
    sigset_t tOld;
    ::sigfillset(&tAll);
    (void)::pthread_sigmask(SIG_SETMASK, &tAll, &tOld);
    pthread_attr_t tAttr;
    (void)::pthread_attr_init(&tAttr);
    (void)::pthread_attr_setdetachstate(&tAttr, PTHREAD_CREATE_DETACHED);
    pthread_t tThread;
    const bool bStarted = ::pthread_create(&tThread, &tAttr, pfnMain, nullptr) == 0;
    (void)::pthread_attr_destroy(&tAttr);
    (void)::pthread_sigmask(SIG_SETMASK, &tOld, nullptr);
    return bStarted;
}

void* RunBoundHook(void*)
{
    if (const auto pfn = s_pfnBoundHook.load())
        pfn();
    EndAtBound();
}

/// What each watched thread still waits for, in one line.
std::string SayWhatHolds()
{
    std::string strHeld;
    {
        std::lock_guard lk(s_mtxWatched);
        for (const T_WATCHED& t : s_atWatched)
        {
            if (!t.pNote)
                continue;
            const uint32_t nRequest = t.pNote->load(std::memory_order_relaxed);
            if (nRequest == 0 && t.bMain)
                continue;   // the main thread waits for the others, said below
            if (strHeld.find(std::string(t.acName) + ":") != std::string::npos)
                continue;   // several threads of one name: the first is said
            strHeld += strHeld.empty() ? "" : "; ";
            strHeld += t.acName;
            strHeld += nRequest != 0 ? ": its driver request " + qktools_request_text(nRequest) + " has not returned"
                                     : ": in no driver call";
        }
    }
    std::string strLine = s_pcBoundPrefix.load();
    strLine += "the run had not ended " + std::to_string(kStopBoundS) + " s after it stopped (";
    strLine += strHeld.empty() ? "no thread is held in a driver call" : strHeld;
    strLine += "); the process ends without waiting longer\n";
    return strLine;
}

void* RunWatchdog(void*)
{
    for (;;)
    {
        if (s_nStopNs.load() != 0)
            break;
        pollfd tPoll{s_nArmFd.load(), POLLIN, 0};
        if (::poll(&tPoll, 1, tPoll.fd >= 0 ? -1 : 100) < 0 && errno != EINTR)
        {
            timespec tPause{0, 100000000};
            (void)::nanosleep(&tPause, nullptr);
        }
    }
    constexpr int64_t knBoundNs = static_cast<int64_t>(kStopBoundS) * 1000000000;
    bool bLeftToTheProgram = false;
    for (;;)
    {
        // A pause (a supervisor waiting for its worker, which its own watchdog bounds) holds the
        // bound; the bound counts again from the pause's end.
        if (s_nPauses.load() > 0)
        {
            SleepUntilNs(MonotonicNs() + 100000000);
            continue;
        }
        const int64_t nFrom = std::max(s_nStopNs.load(), s_nResumeNs.load());
        const int64_t nDeadline = nFrom + (bLeftToTheProgram ? 2 : 1) * knBoundNs;
        if (MonotonicNs() < nDeadline)
        {
            SleepUntilNs(std::min(nDeadline, MonotonicNs() + 100000000));
            continue;
        }
        // A wait of the program's own ends at the same moment and says itself what it leaves: it gets
        // one bound more.
        if (s_nBoundWaits.load() > 0 && !bLeftToTheProgram)
        {
            bLeftToTheProgram = true;
            continue;
        }
        break;
    }
    const std::string strLine = SayWhatHolds();
    (void)!::write(STDERR_FILENO, strLine.data(), strLine.size());   // standard error's lock may be held
    if (s_pfnBoundHook.load() && StartQuietThread(RunBoundHook))
        SleepUntilNs(MonotonicNs() + knBoundNs);
    EndAtBound();
}

void StartWatchdog() noexcept
{
    const pid_t nSelf = ::getpid();
    if (s_nWatchdogPid.exchange(nSelf) == nSelf)
        return;
    if (!StartQuietThread(RunWatchdog))
        s_nWatchdogPid.store(0);
}

int ClaimSlot(const char* pcName, bool bMain) noexcept
{
    std::lock_guard lk(s_mtxWatched);
    const std::atomic<uint32_t>* pNote = &qktools_request_in_flight();
    for (int i = 0; i < kWatchedSlots; ++i)
        if (s_atWatched[i].pNote == pNote)
            return -1;   // named already
    for (int i = 0; i < kWatchedSlots; ++i)
        if (!s_atWatched[i].pNote)
        {
            s_atWatched[i].pNote = pNote;
            s_atWatched[i].bMain = bMain;
            std::snprintf(s_atWatched[i].acName, sizeof s_atWatched[i].acName, "%s", pcName);
            return i;
        }
    return -1;
}

void TakeStop(int nSignal) noexcept
{
    int nNone = 0;
    (void)s_nSignal.compare_exchange_strong(nNone, nSignal);   // the first one is how the process ends
    ArmWatchdog();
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

void OnFaultSignal(int nSignal, siginfo_t* pInfo, void*)
{
    const int nSaved = errno;
    // Sent by another process (kill, sigqueue, tgkill): a stop. Raised by the kernel, or by this
    // process itself (abort), it keeps its default: the default action, then the signal again,
    // pending while this handler runs and taken as it returns (a trap's instruction is not run again).
    const bool bSent = pInfo &&
                       (pInfo->si_code == SI_USER || pInfo->si_code == SI_QUEUE || pInfo->si_code == SI_TKILL) &&
                       pInfo->si_pid != ::getpid();
    if (bSent)
        TakeStop(nSignal);
    else
    {
        struct sigaction tAct{};
        tAct.sa_handler = SIG_DFL;
        ::sigemptyset(&tAct.sa_mask);
        for (size_t i = 0; i < std::size(kaFaultSignals); ++i)
            if (kaFaultSignals[i] == nSignal)
                tAct = s_atFaultBefore[i];
        (void)::sigaction(nSignal, &tAct, nullptr);
        // A fault of an instruction comes again as it is run again; any other is raised again.
        const bool bComesAgain = pInfo && pInfo->si_code > 0 && pInfo->si_code != SI_KERNEL &&
                                 (nSignal == SIGSEGV || nSignal == SIGBUS || nSignal == SIGFPE || nSignal == SIGILL);
        if (!bComesAgain)
            (void)::raise(nSignal);
    }
    errno = nSaved;
}

bool IgnoredAtStart(int nSignal)
{
    struct sigaction tOld{};
    return ::sigaction(nSignal, nullptr, &tOld) == 0 && !(tOld.sa_flags & SA_SIGINFO) && tOld.sa_handler == SIG_IGN;
}

} // namespace

namespace {

/// The handlers and their descriptors, without the watchdog's thread (also from a static initialiser).
void InstallHandlers() noexcept
{
    if (s_nWakeFd.load() < 0)
        s_nWakeFd.store(MakeWakeFd());
    if (s_nArmFd.load() < 0)
        s_nArmFd.store(MakeWakeFd());
    (void)ClaimSlot("the main thread", true);
    struct sigaction tAct{};
    tAct.sa_handler = OnStopSignal;
    ::sigemptyset(&tAct.sa_mask);
    tAct.sa_flags = 0;
    ForEachStopSignal([&tAct](int nSignal) {
        if (!IgnoredAtStart(nSignal))
            (void)::sigaction(nSignal, &tAct, nullptr);
    });
    struct sigaction tFault{};
    tFault.sa_sigaction = OnFaultSignal;
    ::sigemptyset(&tFault.sa_mask);
    tFault.sa_flags = SA_SIGINFO;
    for (size_t i = 0; i < std::size(kaFaultSignals); ++i)
    {
        struct sigaction tBefore{};
        if (IgnoredAtStart(kaFaultSignals[i]) || ::sigaction(kaFaultSignals[i], nullptr, &tBefore) != 0)
            continue;
        if (!(tBefore.sa_flags & SA_SIGINFO) || tBefore.sa_sigaction != OnFaultSignal)
            s_atFaultBefore[i] = tBefore;   // not ours: installed twice, the first one's stays
        (void)::sigaction(kaFaultSignals[i], &tFault, nullptr);
    }
}

} // namespace

int InstallStopSignals() noexcept
{
    InstallHandlers();
    StartWatchdog();
    return s_nWakeFd.load() >= 0 ? 0 : -1;
}

CStopSignalsAtLoad::CStopSignalsAtLoad() noexcept
{
    InstallHandlers();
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
    if (s_nStopNs.load() != 0)
        Wake();
    // The watchdog: a wake-up of its own, the threads that came along (the calling one alone), and
    // the thread itself, which fork did not copy.
    if (const int nOldArm = s_nArmFd.load(); nOldArm >= 0)
    {
        const int nNewArm = MakeWakeFd();
        if (nNewArm >= 0)
        {
            (void)::dup3(nNewArm, nOldArm, O_CLOEXEC);
            (void)::close(nNewArm);
        }
        if (s_nStopNs.load() != 0)
            ArmWatchdog();
    }
    s_nBoundWaits.store(0);
    s_nPauses.store(0);
    {
        std::lock_guard lk(s_mtxWatched);
        const std::atomic<uint32_t>* pSelf = &qktools_request_in_flight();
        for (T_WATCHED& t : s_atWatched)
            if (t.pNote && t.pNote != pSelf)
                t = T_WATCHED{};
    }
    (void)ClaimSlot("the main thread", true);
    StartWatchdog();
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
    EndBySignal(nSignal);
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

void NoteStopTaken() noexcept
{
    ArmWatchdog();
    Wake();
}

bool StopTaken() noexcept
{
    return s_nStopNs.load() != 0;
}

std::chrono::steady_clock::time_point StopBoundDeadline() noexcept
{
    const int64_t nStopNs = s_nStopNs.load();
    if (nStopNs == 0)
        return std::chrono::steady_clock::now() + std::chrono::seconds(kStopBoundS);
    // The steady clock is CLOCK_MONOTONIC.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nStopNs)) + std::chrono::seconds(kStopBoundS);
}

void SetStopBound(const char* pcPrefix, int nStatus, void (*pfnHook)()) noexcept
{
    s_pcBoundPrefix.store(pcPrefix ? pcPrefix : "");
    s_nBoundStatus.store(nStatus);
    s_pfnBoundHook.store(pfnHook);
}

CStopBoundWait::CStopBoundWait() noexcept
{
    s_nBoundWaits.fetch_add(1);
}

CStopBoundWait::~CStopBoundWait()
{
    s_nBoundWaits.fetch_sub(1);
}

CStopWatchdogPause::CStopWatchdogPause() noexcept
{
    s_nPauses.fetch_add(1);
}

CStopWatchdogPause::~CStopWatchdogPause()
{
    s_nResumeNs.store(MonotonicNs());
    s_nPauses.fetch_sub(1);
}

CStopWatchedThread::CStopWatchedThread(const char* pcName) noexcept : m_nSlot(ClaimSlot(pcName, false))
{
}

CStopWatchedThread::~CStopWatchedThread()
{
    if (m_nSlot < 0)
        return;
    std::lock_guard lk(s_mtxWatched);
    s_atWatched[m_nSlot] = T_WATCHED{};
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
