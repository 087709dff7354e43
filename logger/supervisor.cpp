#include "supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base_lock.h"
#include "program/CheckedStdout.h"
#include "program/StopSignals.h"
#include "log/Owners.h"
#include "logger_signal.h"
#include "loss_report.h"

namespace {

/// Runs in the forked child and never returns.
[[noreturn]] void RunWorkerChild(const T_SUPERVISOR_OPS& tOps, pid_t nSupervisor)
{
    OwnStopRequestAfterFork();
    qktools::BlockStopSignals(SIG_UNBLOCK);   // blocked by the supervisor across the fork
    // Not inherited across fork; a supervisor that died before this line is caught by the ppid test.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != nSupervisor)
        ::_exit(0);
    int nStatus = 1;
    try
    {
        nStatus = tOps.fnWorker ? tOps.fnWorker() : 0;
    }
    catch (...)
    {
        // The worker's main is the child's boundary: a throw out of it would abort; status 1 and a line instead.
        std::puts("[ERROR] the application is abnormal stoped  !");
    }
    if (qktools::StdoutFailed())
        nStatus = LOGGER_STATUS_NO_OUTPUT;
    std::fflush(nullptr);
    qktools::EndAsStopSignal();   // stopped by a signal: ends as it would, the supervisor sees which
    ::_exit(nStatus);   // the parent's copies of atexit handlers and static objects are not ours to run
}

/// Waits for the worker's end; a stop request on the way is passed on to it once.
/// @return the wait status, -1 when the child cannot be waited for.
int WaitWorker(pid_t nPid)
{
    const qktools::CUniqueFd oPidFd(static_cast<int>(::syscall(SYS_pidfd_open, nPid, 0)));
    const int nPidFd = oPidFd.Get();
    const qktools::CStopWatchdogPause oPause;   // the worker has a watchdog of its own
    bool bForwarded = false;
    int nWait = -1;
    for (;;)
    {
        if (!bForwarded && IsStopRequested())
        {
            (void)::kill(nPid, SIGTERM);
            bForwarded = true;
        }
        if (nPidFd >= 0)
        {
            // Either descriptor may wake us; the stop descriptor stays readable once written.
            pollfd atPoll[2] = {{nPidFd, POLLIN, 0}, {bForwarded ? -1 : StopRequestFd(), POLLIN, 0}};
            if (::poll(atPoll, 2, -1) < 0 || !(atPoll[0].revents & (POLLIN | POLLHUP)))
                continue;
        }
        const pid_t nRet = ::waitpid(nPid, &nWait, 0);
        if (nRet == nPid)
            break;
        if (nRet < 0 && errno != EINTR)
        {
            nWait = -1;
            break;
        }
    }
    return nWait;
}

/// A worker that ended without saying the losses its pace held back (a signal ended it) had
/// counted them all the same: said for it, as counted. Their bytes are gone from the rings, its
/// read positions having passed them; what it had not yet given back, the next worker reads again.
void SayUnsaidLoss(int nWait)
{
    const T_LOSS_TOTAL tUnsaid = CLossReport::TakeUnsaid();
    if (tUnsaid.nBytes <= 0)
        return;
    std::string strHow = "ended";
    if (nWait != -1 && WIFSIGNALED(nWait))
        strHow += std::string(" by ") + qktools::StopSignalName(WTERMSIG(nWait));
    else if (nWait != -1 && WIFEXITED(nWait))
        strHow += " with status " + std::to_string(WEXITSTATUS(nWait));
    char acEvents[64] = "";
    if (tUnsaid.nEvents > 1)
        std::snprintf(acEvents, sizeof acEvents, " in %" PRId64 " events", tUnsaid.nEvents);
    std::fflush(stdout);
    std::fprintf(stderr, "[WARNING] the worker that %s lost %" PRId64 " bytes of log%s that it had not said yet\n",
                 strHow.c_str(), tUnsaid.nBytes, acEvents);
}

} // namespace

int RunSupervisor(const T_SUPERVISOR_OPS& tOps)
{
    const pid_t nSelf = ::getpid();
    (void)StartBaseLockKeeper();   // the workers' log base stays locked across their restarts
    (void)CLossReport::TakeUnsaid();   // counts of this process's own are no worker's
    if (tOps.fnCardChanged)
        (void)tOps.fnCardChanged();   // the reference against which a worker's end is judged
    while (!IsStopRequested())
    {
        std::fflush(nullptr);   // nothing buffered may be written twice
        // The stop signals wait until the worker owns its stop request: one that came before would
        // wake the descriptor it still shares with the supervisor, whose wait would then never sleep.
        // One that arrives at the fork reaches either the supervisor or the worker, never neither.
        qktools::BlockStopSignals(SIG_BLOCK);
        const pid_t nPid = tOps.fnFork ? tOps.fnFork() : ::fork();
        if (nPid == 0)
            RunWorkerChild(tOps, nSelf);
        qktools::BlockStopSignals(SIG_UNBLOCK);
        if (nPid < 0)
        {
            std::puts(" [ERROR] Failed to start qklogger !");
            return 1;
        }

        const int nWait = WaitWorker(nPid);
        CollectBaseLock();
        SayUnsaidLoss(nWait);
        if (WaitStopRequest(tOps.nPauseMs))
            break;
        // A worker that could not initialise ends the supervisor with its own status: a service
        // manager must see that nothing is being collected.
        if (nWait != -1 && WIFEXITED(nWait) && WEXITSTATUS(nWait) == LOGGER_STATUS_NO_RESTART)
            return LOGGER_STATUS_NO_RESTART;
        if (nWait != -1 && WIFEXITED(nWait) && WEXITSTATUS(nWait) == LOGGER_STATUS_NO_OUTPUT)
            return 1;
        if (nWait != -1 && WIFSIGNALED(nWait) && WTERMSIG(nWait) == SIGPIPE)
            return 128 + SIGPIPE;
        if (tOps.fnCardChanged && tOps.fnCardChanged())
            std::puts("[Warning] The hot swap behavior was found, beginning to reinit!");
    }
    return 0;
}
