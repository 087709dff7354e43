// The process: options, then the worker in this process or, with --hotplug, a supervisor that
// forks workers until one finishes.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ConditionVariable.h"
#include "TimelineExit.h"
#include "program/CheckedStdout.h"
#include "program/StopSignals.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"
#include "profiler_program.h"
#include "profiler_signal.h"

namespace {

constexpr long kRestartPauseNs = 500L * 1000 * 1000;   // between a worker's end and the next fork

int ProfilerInit(const T_PROFILER_OPTIONS& tOptions)
{
    (void)ProfilerApp::GetInstance()->Init(&tOptions);
    return 0;
}

int ProfilerStart()
{
    (void)ProfilerApp::GetInstance()->Start();
    return 0;
}

int ProfilerDeinit()
{
    (void)ProfilerApp::GetInstance()->Deinit();
    return 0;
}

/// The worker steps. The application object exists before the handlers that stop it are
/// installed, so a handler only ever stores into it.
/// @return the refusal status (100) or nDoneStatus; a fatal check's own status.
int RunWorker(const T_PROFILER_OPTIONS& tOptions, const T_PROFILER_PROGRAM& tProgram, int nDoneStatus)
{
    try
    {
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        pApp->SetProgram(tProgram);
        RegisterSignalHandler(OnWorkerSignal);
        std::atexit(OnProcessExit);
        ProfilerInit(tOptions);
        ProfilerStart();
        ProfilerDeinit();
        return pApp->ExitStatus() != 0 ? pApp->ExitStatus() : nDoneStatus;
    }
    catch (const ProfilerExit& tExit)
    {
        // The timeline's collector threads still use the cards' channels: they end before the
        // process does.
        ProfilerApp::GetInstance()->RequestStop();
        JoinCollectorThreads();
        // A run that a fatal check ends, as a change of cards that leaves none, keeps what it took.
        ProfilerCase::GetInstance()->WriteJsonFile(false);
        return tExit.nStatus;
    }
}

/// The status with which a worker's end ends the supervisor, -1 when another worker is to start.
/// A worker that finished ends it with 0; a refusal (a driver newer than the tools included: a
/// retry cannot succeed) and output that could not be written (a failed write, or SIGPIPE from a
/// reader that went away) with the worker's own status, as the worker would have ended alone.
int FinalEnd(int nWait)
{
    if (WIFSIGNALED(nWait))
        return WTERMSIG(nWait) == SIGPIPE ? 128 + SIGPIPE : -1;
    if (!WIFEXITED(nWait))
        return -1;
    switch (WEXITSTATUS(nWait))
    {
    case PROFILER_STATUS_WORKER_DONE:
        return PROFILER_STATUS_OK;
    case PROFILER_STATUS_FATAL:
    case PROFILER_STATUS_OUTPUT:
        return WEXITSTATUS(nWait);
    default:
        return -1;
    }
}

/// A run whose output could not be written ends with PROFILER_STATUS_OUTPUT, whatever it did.
int WithOutputChecked(int nStatus)
{
    return qktools::StdoutFailed() ? PROFILER_STATUS_OUTPUT : nStatus;
}

/// Forks workers until one finishes (99), is refused (100) or the supervisor is told to stop.
int RunSupervisor(const T_PROFILER_OPTIONS& tOptions, const T_PROFILER_PROGRAM& tProgram)
{
    g_bRestartWorker.store(1);
    RegisterSignalHandler(OnSupervisorSignal);
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t nSupervisor = ::getpid();
    for (;;)
    {
        std::fflush(nullptr);   // nothing buffered may be written twice
        // The stop signals wait until the worker has its own handlers: one that arrives at the
        // fork reaches either the supervisor's or the worker's, never neither.
        qktools::BlockStopSignals(SIG_BLOCK);
        if (!g_bRestartWorker.load())
        {
            qktools::BlockStopSignals(SIG_UNBLOCK);
            break;
        }
        const pid_t nPid = ::fork();
        if (nPid < 0)
        {
            qktools::BlockStopSignals(SIG_UNBLOCK);
            std::puts("start qkprofiler error and exit.");
            return PROFILER_STATUS_FATAL;
        }
        if (nPid == 0)
        {
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != nSupervisor)
                ::_exit(0);   // the supervisor died before the line above
            qktools::OwnStopSignalAfterFork();
            ProfilerApp::GetInstance();
            RegisterSignalHandler(OnWorkerSignal);
            qktools::BlockStopSignals(SIG_UNBLOCK);
            const int nStatus = WithOutputChecked(RunWorker(tOptions, tProgram, PROFILER_STATUS_WORKER_DONE));
            std::fflush(nullptr);
            qktools::EndAsStopSignal();   // stopped by a signal: ends as it would
            ::_exit(nStatus);   // the supervisor's static objects and atexit handlers are not ours to run
        }
        qktools::BlockStopSignals(SIG_UNBLOCK);
        if (!g_bRestartWorker.load())
            (void)::kill(nPid, SIGTERM);   // the stop came at the fork, before the worker could hear it
        int nWait = 0;
        pid_t nRet;
        {
            const qktools::CStopWatchdogPause oPause;   // the worker has a watchdog of its own
            while ((nRet = ::waitpid(nPid, &nWait, 0)) < 0 && errno == EINTR)
            {
            }
        }
        if (!g_bRestartWorker.load())
            break;
        if (nRet != nPid)
            break;
        if (const int nEnd = FinalEnd(nWait); nEnd >= 0)
            return nEnd;
        // A worker that found no card ends at once; the pause keeps the supervisor from forking
        // back to back while it waits for one. A signal cuts it short.
        timespec tPause{0, kRestartPauseNs};
        (void)::nanosleep(&tPause, nullptr);
    }
    return PROFILER_STATUS_OK;
}

int ProfilerRun(int argc, char* argv[], const T_PROFILER_PROGRAM& tProgram)
{
    try
    {
        if (qktools::CLogConfig* pCfg = qktools::CLogManager::GetInstance()->GetConfig())
            pCfg->SetLevel(qktools::LOG_OFF);

        T_PROFILER_OPTIONS tOptions;
        const int nParse = ParseCommandLine(tOptions, argc, argv, tProgram.bHiddenOptions);
        if (nParse < 0)
            return PROFILER_STATUS_CMDLINE;
        if (nParse > 0)
            return PROFILER_STATUS_OK;
        if (argc == 1)
        {
            std::puts("[ERROR]: Must specify command to execute.\n");
            PrintUsage();
            return PROFILER_STATUS_OK;
        }
        if (!tOptions.bGiven[OPT_HOTPLUG])
            return RunWorker(tOptions, tProgram, PROFILER_STATUS_OK);
        return RunSupervisor(tOptions, tProgram);
    }
    catch (const ProfilerExit& tExit)
    {
        return tExit.nStatus;
    }
    // The option parser's errors never get here: ParseCommandLine reports each itself. (Its header
    // is left out of this file on purpose: it compiles its patterns at start in every file that
    // includes it.)
    catch (...)
    {
        // The program's boundary: a throw out of main would abort; status 255 and a line instead.
        std::puts("[ERROR]: the application is abnormal stopped!");
    }
    return 255;   // main's -1
}

} // namespace

/// The stop's bound has passed with a thread of the run held (the library's watchdog said which):
/// the timeline's traces still on go off and what was taken is written, without that thread.
void AtStopBound()
{
    if (!NotedTraces().empty())
        EndWithTracesOff(PROFILER_STATUS_STOP_UNBOUND);
}

int ProfilerMain(int argc, char* argv[], const T_PROFILER_PROGRAM& tProgram)
{
    qktools::WatchStdout("[ERROR]: ");
    // Not all of a stop could be done: the status a stop whose threads did not end has.
    qktools::SetStopBound("[ERROR]: ", PROFILER_STATUS_STOP_UNBOUND, AtStopBound);
    // A stop by a signal ends as that signal would, once the run has stopped and written its data.
    return qktools::EndStatus(WithOutputChecked(ProfilerRun(argc, argv, tProgram)));
}
