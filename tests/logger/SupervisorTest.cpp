#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "UtilTestSupport.h"
#include "logger_signal.h"
#include "loss_report.h"
#include "program/StopSignals.h"
#include "supervisor.h"

namespace {

const std::string kstrHotSwap = "[Warning] The hot swap behavior was found, beginning to reinit!\n";

constexpr int knKilled = -1;   // the worker ends by SIGKILL instead of a status
constexpr int knBrokenPipe = -2;   // the worker ends by SIGPIPE

struct T_RESTART_CASE
{
    const char* pcName;
    std::vector<int> vecEnds;   // how each successive worker ends
};

void PrintTo(const T_RESTART_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const T_RESTART_CASE kaRestartCases[] = {
    {"NinetyNineStopsAtOnce", {99}},
    {"FailuresAndChangesRestart", {1, 1, 0, 99}},
    {"KilledWorkerRestarts", {knKilled, 99}},
    {"OtherStatusesRestart", {2, 97, 100, 99}},
};

// Counts the workers started; a child learns its turn from the count before its fork.
class CSupervisorOps : public ::testing::Test
{
protected:
    T_SUPERVISOR_OPS Ops(std::vector<int> vecEnds, std::vector<bool> vecChanges = {})
    {
        T_SUPERVISOR_OPS tOps;
        tOps.nPauseMs = 0;
        tOps.fnFork = [this] {
            const pid_t nPid = ::fork();
            if (nPid > 0)
                ++m_nForks;
            return nPid;
        };
        tOps.fnWorker = [this, vecEnds] {
            const int nEnd = m_nForks < vecEnds.size() ? vecEnds[m_nForks] : 99;
            if (nEnd == knKilled)
                ::raise(SIGKILL);
            if (nEnd == knBrokenPipe)
            {
                ::signal(SIGPIPE, SIG_DFL);
                ::raise(SIGPIPE);
            }
            return nEnd;
        };
        tOps.fnCardChanged = [this, vecChanges] {
            const bool b = m_nChangeTests < vecChanges.size() && vecChanges[m_nChangeTests];
            ++m_nChangeTests;
            return b;
        };
        return tOps;
    }

    size_t m_nForks = 0;
    size_t m_nChangeTests = 0;
};

class CSupervisorRun : public CSupervisorOps, public ::testing::WithParamInterface<T_RESTART_CASE>
{
};

} // namespace

TEST_P(CSupervisorRun, RestartsUntilNinetyNine)
{
    int nRet = -1;
    const std::string strOut = qktest::CaptureStdout([&] { nRet = RunSupervisor(Ops(GetParam().vecEnds)); });
    EXPECT_EQ(nRet, 99);   // the worker's "cannot initialise", passed on
    EXPECT_EQ(m_nForks, GetParam().vecEnds.size());
    EXPECT_EQ(strOut, "");
    int nWait = 0;
    EXPECT_EQ(::waitpid(-1, &nWait, WNOHANG), -1) << "a worker was left unreaped";
    EXPECT_EQ(errno, ECHILD);
}
INSTANTIATE_TEST_SUITE_P(Supervisor, CSupervisorRun, ::testing::ValuesIn(kaRestartCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

struct T_FINAL_CASE
{
    const char* pcName;
    int nEnd;
    int nStatus;
};

void PrintTo(const T_FINAL_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CSupervisorFinal : public CSupervisorOps, public ::testing::WithParamInterface<T_FINAL_CASE>
{
};

// Output that can never be delivered is not mended by another worker: the first such end is the last.
TEST_P(CSupervisorFinal, OutputNoReaderTakesEndsTheSupervisor)
{
    int nRet = -1;
    const std::string strOut =
        qktest::CaptureStdout([&] { nRet = RunSupervisor(Ops({GetParam().nEnd, 0, 99})); });
    EXPECT_EQ(nRet, GetParam().nStatus);
    EXPECT_EQ(m_nForks, 1u);
    EXPECT_EQ(strOut, "");
}
const T_FINAL_CASE kaFinalCases[] = {
    {"FailedWrite", LOGGER_STATUS_NO_OUTPUT, 1},
    {"BrokenPipe", knBrokenPipe, 128 + SIGPIPE},
};
INSTANTIATE_TEST_SUITE_P(Supervisor, CSupervisorFinal, ::testing::ValuesIn(kaFinalCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CSupervisorRun, ChangeReferenceIsTakenBeforeTheFirstWorker)
{
    // The reference test finds the never-read model "changed"; only later changes are reported.
    int nRet = -1;
    const std::string strOut =
        qktest::CaptureStdout([&] { nRet = RunSupervisor(Ops({1, 1, 99}, {true, false, true})); });
    EXPECT_EQ(nRet, 99);
    EXPECT_EQ(m_nForks, 3u);
    EXPECT_EQ(m_nChangeTests, 3u);   // the reference and one after each restarted worker
    EXPECT_EQ(strOut, kstrHotSwap);
}

TEST_F(CSupervisorRun, ForkFailureEndsWithStatusOne)
{
    T_SUPERVISOR_OPS tOps = Ops({});
    tOps.fnFork = [] {
        errno = EAGAIN;
        return pid_t{-1};
    };
    int nRet = -1;
    const std::string strOut = qktest::CaptureStdout([&] { nRet = RunSupervisor(tOps); });
    EXPECT_EQ(nRet, 1);
    EXPECT_EQ(strOut, " [ERROR] Failed to start qklogger !\n");
}

namespace {

struct T_UNSAID_CASE
{
    const char* pcName;
    std::vector<int64_t> vecHeld;   // overruns the first worker counts after its first line, within its pace
    bool bTimedFlush;               // the pace lets them go before the worker ends
    int nEnd;                       // knKilled, or the first worker's status
    int64_t nOwnHeld;               // held back by the supervisor's own process before its first worker
    const char* pcSaid;             // what the supervisor says for its workers
};

void PrintTo(const T_UNSAID_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const T_UNSAID_CASE kaUnsaidCases[] = {
    {"OneHeldEvent", {50}, false, knKilled, 0,
     "[WARNING] the worker that ended by SIGKILL lost 50 bytes of log that it had not said yet\n"},
    {"TwoHeldEvents", {50, 20}, false, knKilled, 0,
     "[WARNING] the worker that ended by SIGKILL lost 70 bytes of log in 2 events that it had not said yet\n"},
    {"SaidByItsPace", {50, 20}, true, knKilled, 0, ""},
    {"EndedWithAStatus", {50}, false, 3, 0,
     "[WARNING] the worker that ended with status 3 lost 50 bytes of log that it had not said yet\n"},
    {"SupervisorsOwnCounts", {}, false, knKilled, 40, ""},
};

class CSupervisorUnsaid : public CSupervisorOps, public ::testing::WithParamInterface<T_UNSAID_CASE>
{
protected:
    static CLossReport& Reporter() { return *CLossReport::GetInstance(); }

    int64_t m_nNowMs = 1000000;   // each worker moves its own copy
    qkloggertest::CLossClockGuard m_oClock{m_nNowMs};
};

/// The lines of strText that contain strPart.
std::string LinesWith(const std::string& strText, const std::string& strPart)
{
    std::string strLines;
    for (size_t nAt = 0; nAt < strText.size();)
    {
        const size_t nEnd = std::min(strText.find('\n', nAt), strText.size() - 1) + 1;
        const std::string strLine = strText.substr(nAt, nEnd - nAt);
        if (strLine.find(strPart) != std::string::npos)
            strLines += strLine;
        nAt = nEnd;
    }
    return strLines;
}

} // namespace

// A worker that ends without saying the losses its pace held back has them said by its supervisor,
// as counted, once: not what it said itself, not again for the next worker, and not the supervisor's
// own counts.
TEST_P(CSupervisorUnsaid, HeldLossesOfAWorkerThatEndsAreSaidForItOnce)
{
    const T_UNSAID_CASE& tCase = GetParam();
    if (tCase.nOwnHeld > 0)
    {
        (void)qktest::CaptureStderr([&] {
            Reporter().Report(3, LOSS_OVERRUN, 100);
            Reporter().Report(3, LOSS_OVERRUN, tCase.nOwnHeld);
        });
    }
    T_SUPERVISOR_OPS tOps = Ops({tCase.nEnd, knKilled, 99});
    const auto fnEnd = tOps.fnWorker;
    tOps.fnWorker = [&, fnEnd] {
        if (m_nForks == 0 && !tCase.vecHeld.empty())
        {
            Reporter().Report(3, LOSS_OVERRUN, 100);   // said at once
            for (const int64_t nBytes : tCase.vecHeld)
            {
                m_nNowMs += 1;
                Reporter().Report(3, LOSS_OVERRUN, nBytes);
            }
            if (tCase.bTimedFlush)
            {
                m_nNowMs += CLossReport::LOSS_REPORT_EVERY_MS;
                Reporter().Flush(false);
            }
        }
        return fnEnd();
    };
    int nRet = -1;
    const std::string strErr = qktest::CaptureStderr([&] { nRet = RunSupervisor(tOps); });
    EXPECT_EQ(nRet, 99);
    EXPECT_EQ(m_nForks, 3u);
    EXPECT_EQ(LinesWith(strErr, "the worker that"), tCase.pcSaid) << strErr;
}

INSTANTIATE_TEST_SUITE_P(Supervisor, CSupervisorUnsaid, ::testing::ValuesIn(kaUnsaidCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

// Runs in a death-test child: the stop flag of the process cannot be taken back.
int SuperviseUntilSignalled()
{
    if (qktools::InstallStopSignals() != 0 || install_signal_handlers() != 0)
        return 10;
    size_t nForks = 0;
    T_SUPERVISOR_OPS tOps;
    tOps.fnFork = [&] {
        const pid_t nPid = ::fork();
        if (nPid > 0 && ++nForks == 1)
            ::raise(SIGTERM);   // the supervisor is told to stop while its worker runs
        return nPid;
    };
    // The worker only ends when the supervisor passes the stop on; 99 would also end the supervisor.
    tOps.fnWorker = [] { return WaitStopRequest(-1) ? 5 : 6; };
    const int nRet = RunSupervisor(tOps);
    int nWait = 0;
    const bool bReaped = ::waitpid(-1, &nWait, WNOHANG) == -1 && errno == ECHILD;
    return nRet == 0 && nForks == 1 && bReaped ? 0 : 11;
}

} // namespace

namespace {

// Runs in a death-test child: a worker that takes a stop signal of its own (SIGPIPE, its output's
// reader gone) stops and returns; it must still end as that signal, which the supervisor reads as
// the end of every worker.
int SuperviseAWorkerStoppedBySigpipe()
{
    if (qktools::InstallStopSignals() != 0 || install_signal_handlers() != 0)
        return 10;
    size_t nForks = 0;
    T_SUPERVISOR_OPS tOps;
    tOps.nPauseMs = 0;
    tOps.fnFork = [&] {
        const pid_t nPid = ::fork();
        if (nPid > 0)
            ++nForks;
        return nPid;
    };
    tOps.fnWorker = [&] {
        if (nForks > 0)
            return 99;   // a second worker: the supervisor did not see the first one's signal
        ::raise(SIGPIPE);   // taken by the handler: a stop, as the run's own
        return WaitStopRequest(-1) ? 0 : 6;
    };
    const int nRet = RunSupervisor(tOps);
    return nRet == 128 + SIGPIPE && nForks == 1 ? 0 : 11;
}

// The unsaid losses of a worker that a stop signal of its own ended: said with that signal's name.
int SayWorkerStoppedBySigusr1()
{
    if (qktools::InstallStopSignals() != 0 || install_signal_handlers() != 0)
        return 10;
    size_t nForks = 0;
    T_SUPERVISOR_OPS tOps;
    tOps.nPauseMs = 0;
    tOps.fnFork = [&] {
        const pid_t nPid = ::fork();
        if (nPid > 0)
            ++nForks;
        return nPid;
    };
    tOps.fnWorker = [&] {
        if (nForks > 0)
            return 99;
        CLossReport::GetInstance()->Report(3, LOSS_OVERRUN, 100);   // said at once
        CLossReport::GetInstance()->Report(3, LOSS_OVERRUN, 50);    // held by the pace
        ::raise(SIGUSR1);
        return WaitStopRequest(-1) ? 0 : 6;
    };
    std::fflush(stderr);
    const int nRet = RunSupervisor(tOps);
    return nRet == 99 && nForks == 2 ? 0 : 11;
}

} // namespace

TEST(SupervisorDeathTest, AWorkerStoppedByASignalEndsAsThatSignal)
{
    EXPECT_EXIT(std::_Exit(SuperviseAWorkerStoppedBySigpipe()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(SayWorkerStoppedBySigusr1()), ::testing::ExitedWithCode(0),
                "the worker that ended by SIGUSR1 lost 50 bytes of log that it had not said yet");
}

// The pace of a die's "log poll failed" line holds across the workers the supervisor starts one
// after the other: the next worker, within the interval, does not say the die's failure again.
TEST_F(CSupervisorRun, PollFailureLinePaceHoldsForTheNextWorker)
{
    int64_t nNowMs = 2000000;
    const qkloggertest::CLossClockGuard oClock(nNowMs);
    T_SUPERVISOR_OPS tOps = Ops({0, 0, 99});
    const auto fnEnd = tOps.fnWorker;
    tOps.fnWorker = [&, fnEnd] {
        nNowMs += static_cast<int64_t>(m_nForks) * 1000;   // each worker a second after the one before
        CLossReport::GetInstance()->PollFailed(2, 1, "boom", -1);
        return fnEnd();
    };
    int nRet = -1;
    const std::string strErr = qktest::CaptureStderr([&] { nRet = RunSupervisor(tOps); });
    EXPECT_EQ(nRet, 99);
    EXPECT_EQ(m_nForks, 3u);
    EXPECT_EQ(strErr, "[ERROR] dev 2 die 1: its log poll failed (boom); its cores' rings keep their data for the next pass\n")
        << "said again by a later worker within the interval";
}

TEST(SupervisorDeathTest, StopIsPassedToTheWorkerAndNothingIsRestarted)
{
    EXPECT_EXIT(std::_Exit(SuperviseUntilSignalled()), ::testing::ExitedWithCode(0), "");
}

TEST(SupervisorDeathTest, HandlerOnlyRecordsTheStop)
{
    EXPECT_EXIT(
        {
            if (qktools::InstallStopSignals() != 0 || install_signal_handlers() != 0 || IsStopRequested())
                std::_Exit(1);
            if (WaitStopRequest(0))
                std::_Exit(2);
            ::raise(SIGUSR2);   // returns: the handler ends nothing, and its default would end the process
            ::raise(SIGQUIT);
            std::_Exit(IsStopRequested() && WaitStopRequest(-1) && WaitStopRequest(0)
                               && qktools::StopSignal() == SIGUSR2   // the first one is how the process ends
                           ? 0
                           : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
