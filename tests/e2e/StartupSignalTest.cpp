// A program that changes a card's state takes every stop signal before its first request to the
// driver: from then on a stop is a stop (its own status), never an end by the signal with the card
// left as it was.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"

using namespace qktest;

namespace {

/// The signals a process catches, from /proc (its SigCgt mask); 0 once it is gone.
uint64_t CaughtSignals(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/status");
    for (std::string strLine; std::getline(oIn, strLine);)
        if (strLine.rfind("SigCgt:", 0) == 0)
            return std::stoull(strLine.substr(7), nullptr, 16);
    return 0;
}

/// The process's state letter from /proc ('S' waits on something); '\0' once it is gone.
char ProcessState(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/stat");
    const std::string strStat((std::istreambuf_iterator<char>(oIn)), {});
    const size_t nAt = strStat.rfind(") ");
    return nAt == std::string::npos || nAt + 2 >= strStat.size() ? '\0' : strStat[nAt + 2];
}

struct T_STARTUP_CASE
{
    const char* pcName;
    bool bCollector;                  // qklogger (else the profiler test program)
    std::vector<std::string> vArgs;
};
void PrintTo(const T_STARTUP_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_STARTUP_CASE kaStartupCases[] = {
    {"Collector", true, {}},
    {"Timeline", false, {"--json", "--loop", "0,1000", "timeline"}},
    {"Loop", false, {"--loop", "0,600000", "list"}},
};

class CStartupSignals : public CProfilerHostTest, public ::testing::WithParamInterface<T_STARTUP_CASE>
{
protected:
    void TearDown() override
    {
        if (m_pHost)
            m_pHost->ClearFaults();
        m_pHost.reset();
        qktools::sim::CSimHost::Forget(Host());
    }
    std::shared_ptr<qktools::sim::CSimHost> m_pHost;
};

} // namespace

TEST_P(CStartupSignals, AreTakenBeforeTheFirstDriverRequest)
{
    const T_STARTUP_CASE& t = GetParam();
    Create({"--preset", "kw100"});
    m_pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(m_pHost, nullptr);
    // The program's first request of any kind is held: whatever it caught by then, it caught first.
    qktools::sim::T_SIM_FAULT tHold;
    tHold.strKind = "delay";
    tHold.strWhen = "once";
    tHold.nValue = 2'000'000;
    const uint32_t nHold = m_pHost->AddFault(tHold);

    std::unique_ptr<CChildProcess> pRun;
    if (t.bCollector)
    {
        std::ofstream(m_oDir.Dir() + "/qklog.json") << "{\"log_base_path\": \"" << m_oDir.Dir() << "/logs\"}";
        pRun = std::make_unique<CChildProcess>(
            HostRun({QkloggerPath()}, HostEnv(Host(), {"QKLOG_CFG_NAME=" + m_oDir.Dir() + "/qklog.json"})));
    }
    else
    {
        pRun = Start(t.vArgs, kstrQkprofilerTest);
    }
    // Whenever it waits on anything before that request (a sleep, a read), it has taken them too.
    bool bWaitedUncaught = false;
    ASSERT_TRUE(Eventually([&] {
        if (ProcessState(pRun->Pid()) == 'S' && (CaughtSignals(pRun->Pid()) & (uint64_t{1} << (SIGTERM - 1))) == 0
            && m_pHost->FaultFired(nHold) == 0)
            bWaitedUncaught = true;
        return m_pHost->FaultFired(nHold) != 0 || pRun->Ended();
    })) << pRun->Error();
    EXPECT_FALSE(bWaitedUncaught) << "it waited with SIGTERM not taken yet";
    ASSERT_NE(m_pHost->FaultFired(nHold), 0u) << pRun->Error();
    const uint64_t nCaught = CaughtSignals(pRun->Pid());
    for (const int nSignal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM})
        EXPECT_NE(nCaught & (uint64_t{1} << (nSignal - 1)), 0u) << strsignal(nSignal) << " not taken yet";
    pRun->Signal(SIGTERM);
    pRun->Wait(std::chrono::seconds(60));
    EXPECT_EQ(pRun->ShellStatus(), 0) << pRun->Error();
}

INSTANTIATE_TEST_SUITE_P(Programs, CStartupSignals, ::testing::ValuesIn(kaStartupCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_INIT_SIGNAL_CASE
{
    const char* pcName;
    bool bCollector;   // qklogger (else the shipped qkprofiler)
};
void PrintTo(const T_INIT_SIGNAL_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CInitSignal : public CProfilerHostTest, public ::testing::WithParamInterface<T_INIT_SIGNAL_CASE>
{
};

} // namespace

// The shipped programs take a stop signal from inside their own static initialisers (their handlers
// are installed by the first of them): SIGTERM sent there stops the run, which ends with 0, where the
// signal's default would end it with 143. Without the signal neither run ends by itself.
TEST_P(CInitSignal, SignalInAStaticInitialiserIsAStop)
{
    Create({"--preset", "kw100"});
    // Built beside the worker-holding preload.
    const std::string strPreload =
        (std::filesystem::path(QK_HOLD_WORKER_LIB).parent_path() / "libqktest_signal_at_init.so").string();
    std::vector<std::string> vEnv{"LD_PRELOAD=" + strPreload, "QKTEST_SIGNAL_AT_INIT=1",
                                  // The sanitizer build's runtime refuses to run behind a preloaded library unless told.
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
    T_CHILD_RUN tSpec;
    if (GetParam().bCollector)
    {
        std::ofstream(m_oDir.Dir() + "/qklog.json") << "{\"log_base_path\": \"" << m_oDir.Dir() << "/logs\"}";
        vEnv.push_back("QKLOG_CFG_NAME=" + m_oDir.Dir() + "/qklog.json");
        tSpec = HostRun({QkloggerPath()}, HostEnv(Host(), vEnv));
    }
    else
    {
        vEnv.push_back("QKPROFILER_TEST_LOCK=" + LockPath());
        tSpec = HostRun({kstrQkprofiler, "--loop", "0,600000", "list"}, HostEnv(Host(), vEnv));
    }
    tSpec.eStderr = EStderr::Apart;
    const CChildResult r = RunProgram(tSpec, std::chrono::seconds(60));
    EXPECT_EQ(r.nSignal, 0) << "ended by the signal's default action";
    EXPECT_EQ(r.nStatus, 0) << r.strOut << r.strErr;
}

INSTANTIATE_TEST_SUITE_P(Programs, CInitSignal,
                         ::testing::Values(T_INIT_SIGNAL_CASE{"Profiler", false}, T_INIT_SIGNAL_CASE{"Collector", true}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
