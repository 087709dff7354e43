// qkprofiler against simulated hosts: the list tables, the -d/-i/-n checks, no card, the --hotplug
// supervisor, the in-process restart after a change of cards, signals and the single-process lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "driver/DevInfoLayout.h"

using namespace qktest;

namespace {

/// The end of a kw100 device table.
const std::string kstrKw100TableEnd = std::string(104, '=') + "\n\n";

/// Occurrences of strPiece in strText.
size_t CountOf(const std::string& strText, const std::string& strPiece)
{
    size_t n = 0;
    for (size_t nAt = strText.find(strPiece); nAt != std::string::npos; nAt = strText.find(strPiece, nAt + 1))
        ++n;
    return n;
}

using CProfilerHost = CProfilerHostTest;

} // namespace

TEST_F(CProfilerHost, ListOfTwoKw100Cards)
{
    Create({"--preset", "kw100", "--cards", "2"});
    const CChildResult tRun = Run({"list"});
    EXPECT_EQ(tRun.nStatus, 0);
    EXPECT_EQ(tRun.strOut, kstrKw100TwoCards);
    EXPECT_EQ(tRun.strErr, "");
}

TEST_F(CProfilerHost, ListOfKx100FunctionsWithRoles)
{
    // A card whose second PCI function is a PF of its own, and two VFs of PF 0, in the device model's
    // order; the functions after the first continue its block. Empty texts print as N/A.
    Create({"--preset", "kx100", "--pci-functions", "2", "--vfs", "2"});
    const CChildResult tRun = Run({"list"});
    EXPECT_EQ(tRun.nStatus, 0);
    const std::string strDash = "                     " + std::string(92, '-') + "\n";
    const std::string strNodes = std::string(84, ' ') + "           N/A            N/A\n";
    EXPECT_EQ(tRun.strOut,
              "  AIC         Name   DevId   Role       PCIe_Bus_Id   PkgId:DevFn:PF:VF     AI_Node     Video_Node    Render_Node\n"
              "                SN                                                                   Gfx_Card_Node  Nulldisp_Node\n"
              + std::string(113, '=') + "\n"
              "    0        KX100       0   PF**      0000:10:00.0   0:0:0:-                 qkcc0       qkvideo0            N/A\n"
              "       QKSIM000001                                                                             N/A            N/A\n"
              + strDash +
              "                         0   VF        0000:10:00.2   0:2:0:0                 qkcc0       qkvideo0            N/A\n"
              + strNodes + strDash +
              "                         0   VF        0000:10:00.3   0:3:0:1                 qkcc0       qkvideo0            N/A\n"
              + strNodes + strDash +
              "                         0   PF        0000:10:00.1   0:1:1:-                 qkcc0       qkvideo0            N/A\n"
              + strNodes + std::string(113, '=') + "\n\n");
}

namespace {

struct T_SELECT_CASE
{
    const char* pcName;
    std::vector<std::string> vecArgs;
    int nStatus;
    std::string strOut;   // the whole output, or for a table one line it must hold
};

void PrintTo(const T_SELECT_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// Card 0 with dies 0 and 1, card 1 with die 0 only.
const T_SELECT_CASE kaKw100Selections[] = {
    {"DeviceIdAbsent", {"-d", "5", "list"}, 100, "[ERROR]: invalid device id :5\n"},
    {"DieIdOnNoDevice", {"-i", "7", "list"}, 100, "[ERROR]: invalid die id :7\n"},
    {"PfnIdAbsent", {"-n", "1", "list"}, 100, "[ERROR]: invalid pfn id :1\n"},
    {"DieIdMissingOnSelectedDevice", {"-d", "1", "-i", "1", "list"}, 100, "[ERROR]: invalid dieid:1 for dev1\n"},
    {"DieIdMissingOnSomeDevice", {"-i", "1", "list"}, 100, "[ERROR]: invalid dieid:1 for dev1\n"},
    {"OneDie", {"-d", "0", "-i", "1", "list"}, 0,
     "0            KW100      QKSIM000001        1      qkcc1         qkvideo1     0000:10:00.0     0x01000001\n"},
    {"SecondDeviceAlone", {"-d", "1", "list"}, 0,
     "1            KW100      QKSIM000002        0      qkcc2         qkvideo2     0000:11:00.0     0x02000100\n"},
};

class CKw100Selection : public CProfilerHost, public ::testing::WithParamInterface<T_SELECT_CASE>
{
};

} // namespace

TEST_P(CKw100Selection, MessageAndStatus)
{
    Create({"--preset", "kw100", "--cards", "1"});
    Qksim({"plug", Host(), "--preset", "kw100", "--dies", "1"});
    const T_SELECT_CASE& tCase = GetParam();
    const CChildResult tRun = Run(tCase.vecArgs);
    EXPECT_EQ(tRun.nStatus, tCase.nStatus);
    if (tCase.nStatus != 0)
    {
        EXPECT_EQ(tRun.strOut, tCase.strOut);
        return;
    }
    EXPECT_NE(tRun.strOut.find(tCase.strOut), std::string::npos) << tRun.strOut;
    EXPECT_EQ(CountOf(tRun.strOut, "KW100"), 1u) << "one die row: " << tRun.strOut;
}
INSTANTIATE_TEST_SUITE_P(Qkprofiler, CKw100Selection, ::testing::ValuesIn(kaKw100Selections),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CProfilerHost, PfnPresentOnAnotherDeviceOnly)
{
    // Card 0 has PF 0; card 1 has PFs 0 and 1.
    Create({"--preset", "kx100"});
    Qksim({"plug", Host(), "--preset", "kx100", "--pci-functions", "2"});
    const CChildResult tRun = Run({"-d", "0", "-n", "1", "list"});
    EXPECT_EQ(tRun.nStatus, 100);
    EXPECT_EQ(tRun.strOut, "[ERROR]: invalid pfn:1 for dev0 die:0\n");
    const CChildResult tOk = Run({"-d", "1", "-n", "1", "list"});
    EXPECT_EQ(tOk.nStatus, 0);
    EXPECT_NE(tOk.strOut.find("    1        KX100       1   PF        0000:11:00.1   0:1:1:-"), std::string::npos)
        << tOk.strOut;
    EXPECT_EQ(CountOf(tOk.strOut, "KX100"), 1u) << tOk.strOut;
}

TEST_F(CProfilerHost, NoCard)
{
    Create({"--cards", "0"});
    const CChildResult tRun = Run({"list"});
    EXPECT_EQ(tRun.nStatus, 100);
    EXPECT_EQ(tRun.strOut, "[ERROR]: No card found in system.\n");
}

TEST_F(CProfilerHost, HotplugWaitsForACard)
{
    Create({"--cards", "0"});
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(pHost, nullptr);
    const uint64_t nBefore = pHost->RequestCount(qktools::QK_IOC_BASE_INFO);
    auto pRun = Start({"--hotplug", "list"});
    // Each worker asks the driver afresh: three asks are three workers, so the supervisor goes on
    // forking while no card is present.
    ASSERT_TRUE(Eventually([&] { return pHost->RequestCount(qktools::QK_IOC_BASE_INFO) >= nBefore + 3; }));
    EXPECT_EQ(::kill(pRun->Pid(), 0), 0) << "the supervisor ended without a card";
    Qksim({"plug", Host(), "--preset", "kw100"});
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_TRUE(pRun->GroupGone());
    EXPECT_EQ(pRun->Output(), std::string(104, '=') + "\n"
              "Dev      Card_Type               SN      Die    AI_Node       Video_Node      PCIe_Bus_Id       DieIndex\n"
              + std::string(104, '-') + "\n"
              "0            KW100      QKSIM000001        0      qkcc0         qkvideo0     0000:10:00.0     0x00000000\n"
              "                                           1      qkcc1         qkvideo1     0000:10:00.0     0x01000001\n"
              + std::string(104, '=') + "\n\n");
}

TEST_F(CProfilerHost, HotplugRefusalEndsTheSupervisor)
{
    // The worker's refusal (100) is final: no further worker, and the supervisor ends with it.
    Create({"--preset", "kw100"});
    auto pRun = Start({"--hotplug", "vgpu", "video", "0"});
    EXPECT_EQ(pRun->Wait(), 100);
    EXPECT_TRUE(pRun->GroupGone());
    EXPECT_EQ(pRun->Output(), "[ERROR]: Command [vgpu video 0] not support for current board type.\n\n");
}

// Tools older than the driver: no retry can help. The library's line on standard output, and one on
// standard error, where a kept log has it, with both versions.
TEST_F(CProfilerHost, DriverNewerThanTheToolsEndsAtOnce)
{
    Create({"--preset", "kw100", "--driver-version", "9.9.9"});
    for (const std::vector<std::string>& vecArgs : {std::vector<std::string>{"list"},
                                                    std::vector<std::string>{"--hotplug", "list"},
                                                    std::vector<std::string>{"--hotplug", "fmon"}})
    {
        SCOPED_TRACE(vecArgs.front());
        auto pRun = Start(vecArgs);
        EXPECT_EQ(pRun->Wait(), 100);
        EXPECT_TRUE(pRun->GroupGone());
        EXPECT_EQ(pRun->Output(), "[System error] Please update tools version\n");
        EXPECT_EQ(pRun->Error(),
                  "[ERROR]: the driver's version 9.9.9 is newer than this qkprofiler's 3.6.2: please update the tools\n");
    }
}

// A QKTOOLS_SIM that names no host says so: without it the run reads as a host without cards.
TEST_F(CProfilerHost, MissingSimulatedHostIsSaid)
{
    const CChildResult tRun = Run({"list"});
    EXPECT_EQ(tRun.nStatus, 100);
    EXPECT_EQ(tRun.strOut, "[ERROR]: No card found in system.\n");
    EXPECT_EQ(tRun.strErr, "QKTOOLS_SIM names " + Host()
                               + ", where there is no simulated host (host.json: No such file or directory)\n");
}

TEST_F(CProfilerHost, LoopFollowsTheCardSetInOneProcess)
{
    Create({"--preset", "kw100"});
    auto pRun = Start({"--loop", "0,200", "list"});
    const std::string strCard2 = "1            KW100      QKSIM000002        0";
    const std::string strCard1 = "0            KW100      QKSIM000001        0";
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), strCard1) >= 2; })) << pRun->Output();
    Qksim({"plug", Host(), "--preset", "kw100"});
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), strCard2) >= 2; })) << pRun->Output();
    Qksim({"unplug", Host(), "--dev", "0"});
    // The card left is listed alone from then on.
    const std::string strAlone = std::string(104, '-') + "\n0            KW100      QKSIM000002";
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), strAlone) >= 2; })) << pRun->Output();
    EXPECT_EQ(::kill(pRun->Pid(), 0), 0) << "the run ended";
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_EQ(pRun->Error(), "");
}

TEST_F(CProfilerHost, RestartsAreCounted)
{
    Create({"--preset", "kw100"});
    auto pRun = Start({"--loglevel", "2", "--loop", "0,200", "list"}, kstrQkprofilerTest);
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), " update dev info status=0\n") >= 1; })) << pRun->Output();
    Qksim({"plug", Host(), "--preset", "kw100"});
    ASSERT_TRUE(Eventually([&] {
        return CountOf(pRun->Output(), " Update dev info and Restart success, update count=1\n") == 1;
    })) << pRun->Output();
    Qksim({"plug", Host(), "--preset", "kw100"});
    ASSERT_TRUE(Eventually([&] {
        return CountOf(pRun->Output(), " Update dev info and Restart success, update count=2\n") == 1;
    })) << pRun->Output();
    pRun->Signal(SIGTERM);
    EXPECT_EQ(pRun->Wait(), 0);
}

TEST_F(CProfilerHost, Kx100OnlyHostIsNotWatched)
{
    // Only KX100-family cards: the change-of-cards test is never made, the run goes on as it began.
    Create({"--preset", "kx100"});
    auto pRun = Start({"--loglevel", "2", "--loop", "0,100", "list"}, kstrQkprofilerTest);
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), "QKSIM000001") >= 2; })) << pRun->Output();
    Qksim({"plug", Host(), "--preset", "kx100"});
    const size_t nPasses = CountOf(pRun->Output(), "QKSIM000001");
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), "QKSIM000001") >= nPasses + 3; })) << pRun->Output();
    pRun->Signal(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_EQ(CountOf(pRun->Output(), "QKSIM000002"), 0u);
    EXPECT_EQ(CountOf(pRun->Output(), "update dev info status"), 0u);
}

namespace {

struct T_SIGNAL_CASE
{
    const char* pcName;
    std::vector<std::string> vecArgs;
    int nSignal;
    int nStatus;   // as a shell shows it: a plain stop's own 0; any other signal's 128 + N
};

void PrintTo(const T_SIGNAL_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// A ten-minute pause between passes: a stop that waited for it would not end within the test's limit.
// Each run is the timeline's, whose traces only a stop switches off: a signal's default action, which
// gives the same status, leaves them on.
const T_SIGNAL_CASE kaSignalCases[] = {
    {"SigintDuringThePause", {"--loop", "0,600000", "timeline"}, SIGINT, 0},
    {"SigtermDuringThePause", {"--loop", "0,600000", "timeline"}, SIGTERM, 0},
    {"SigquitDuringThePause", {"--loop", "0,600000", "timeline"}, SIGQUIT, 0},
    {"SighupDuringThePause", {"--loop", "0,600000", "timeline"}, SIGHUP, 0},
    {"Sigusr1DuringThePause", {"--loop", "0,600000", "timeline"}, SIGUSR1, 138},
    {"Sigusr2DuringThePause", {"--loop", "0,600000", "timeline"}, SIGUSR2, 140},
    {"SigalrmDuringThePause", {"--loop", "0,600000", "timeline"}, SIGALRM, 142},
    {"SigpipeDuringThePause", {"--loop", "0,600000", "timeline"}, SIGPIPE, 141},
    {"Sigusr1ToSupervisorAndWorker", {"--hotplug", "--loop", "0,600000", "timeline"}, SIGUSR1, 138},
    {"SigintToSupervisorAndWorker", {"--hotplug", "--loop", "0,600000", "timeline"}, SIGINT, 0},
    {"SighupToSupervisorAndWorker", {"--hotplug", "--loop", "0,600000", "timeline"}, SIGHUP, 0},
    // A pause too long for the clock is endless, not skipped.
    {"SigintDuringAPauseBeyondTheClock", {"--loop", "2,9223372036855", "timeline"}, SIGINT, 0},
    {"SigintDuringTheLongestPause", {"--loop", "2,18446744073709551615", "timeline"}, SIGINT, 0},
};

class CProfilerSignal : public CProfilerHost, public ::testing::WithParamInterface<T_SIGNAL_CASE>
{
};

} // namespace

TEST_P(CProfilerSignal, EndsTheRun)
{
    Create({"--preset", "kw100"});
    std::vector<std::string> vArgv{kstrQkprofilerTest};
    vArgv.insert(vArgv.end(), GetParam().vecArgs.begin(), GetParam().vecArgs.end());
    CChildProcess oRun(HostRun(vArgv, HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath(),
                                                       "QKPROFILER_TEST_RESULT=" + m_oDir.Dir() + "/result/"})));
    const auto AnyOn = [&] {
        const std::vector<bool> v = TraceSwitches(Host());
        return std::find(v.begin(), v.end(), true) != v.end();
    };
    // What only a stop undoes: the traces on, then the first pass printed (a summary for each of the
    // two dies) and the pause begun.
    ASSERT_TRUE(Eventually([&] { return (AnyOn() && CountOf(oRun.Output(), "summary") >= 2) || oRun.Ended(); }))
        << oRun.Output();
    ASSERT_FALSE(oRun.Ended()) << oRun.Output();
    oRun.SignalGroup(GetParam().nSignal);   // as a terminal does
    oRun.Wait(std::chrono::seconds(30));
    EXPECT_EQ(oRun.ShellStatus(), GetParam().nStatus) << oRun.Output();
    EXPECT_TRUE(oRun.GroupGone());
    EXPECT_EQ(TraceSwitches(Host()), std::vector<bool>(12, false)) << "the traces were left on";
}
INSTANTIATE_TEST_SUITE_P(Qkprofiler, CProfilerSignal, ::testing::ValuesIn(kaSignalCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The start-up's window: a stop signal from one of the program's static initialisers, or at the first
// line of main, is a stop (the handler is in place from the first initialiser on), not the signal's
// default end (143).
TEST_F(CProfilerHost, SignalInAStaticInitialiserOrAtMainIsAStop)
{
    Create({"--preset", "kw100"});
    for (const char* pcAt : {"init", "main"})
    {
        const CChildResult r = RunProgram(
            HostRun({kstrQkprofilerTest, "--loop", "0,600000", "list"},
                    HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath(), std::string("QKPROFILER_TEST_SIGNAL_AT=") + pcAt})),
            std::chrono::seconds(30));
        EXPECT_EQ(r.ShellStatus(), 0) << pcAt << ": " << r.strOut;
    }
}

// A fault the kernel raises for the program's own error (an illegal instruction) keeps its default:
// the process ends by it at once. Taken as a stop, the handler would return to the faulting
// instruction, which faults again, for ever.
TEST_F(CProfilerHost, FaultRaisedByTheKernelKeepsItsDefault)
{
    // The fault's default dumps no core here.
    rlimit tCore{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &tCore), 0);
    tCore.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &tCore), 0);
    Create({"--preset", "kw100"});
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--loop", "0,600000", "list"},
                               HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath(), "QKPROFILER_TEST_FAULT_AT=main"})));
    oRun.Wait(std::chrono::seconds(30));
    ASSERT_FALSE(oRun.KilledAtBound()) << "the fault was taken as a stop";
    // ud2 on x86 raises SIGILL; other machines' trap instruction SIGTRAP.
    EXPECT_TRUE(oRun.TermSignal() == SIGILL || oRun.TermSignal() == SIGTRAP) << oRun.ShellStatus() << oRun.Output();
}

TEST_F(CProfilerHost, SignalBeforeTheFirstPassIsNotLost)
{
    // A stop during start-up ends the run at its first chance, not after an endless loop.
    Create({"--preset", "kw100"});
    // A slow read of the device records: the signal comes while the model is being built.
    Qksim({"fault", Host(), "--kind", "delay", "--code", "0xA202", "--value", "1000000"});
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(pHost, nullptr);
    const uint64_t nBefore = pHost->RequestCount(qktools::QK_IOC_BASE_INFO);
    auto pRun = Start({"--loop", "0,600000", "list"});
    // Its handlers are in place before it first asks the driver.
    ASSERT_TRUE(Eventually([&] { return pHost->RequestCount(qktools::QK_IOC_BASE_INFO) > nBefore; }));
    pRun->Signal(SIGTERM);
    EXPECT_EQ(pRun->Wait(std::chrono::seconds(30)), 0);
}

namespace {

/// The signals process nPid blocks, from its status in /proc (0 when it cannot be read).
uint64_t BlockedSignals(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/status");
    for (std::string strLine; std::getline(oIn, strLine);)
        if (strLine.rfind("SigBlk:", 0) == 0)
            return std::stoull(strLine.substr(7), nullptr, 16);
    return 0;
}

} // namespace

// A stop signal that reaches a worker before it has its own handlers waits for them: the worker
// starts with every stop signal blocked, so that the supervisor's handler, inherited at the fork,
// never takes one (and the worker runs on as if it had not come). The worker is held at its start.
TEST_F(CProfilerHost, StopSignalAtTheWorkersStartWaitsForItsHandlers)
{
    Create({"--preset", "kw100"});
    const std::string strHeld = m_oDir.Dir() + "/held";
    // The sanitizer build's runtime refuses to run behind a preloaded library unless told.
    CChildProcess oRun(HostRun({kstrQkprofiler, "--hotplug", "--loop", "0,600000", "list"},
                               HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath(), "LD_PRELOAD=" QK_HOLD_WORKER_LIB,
                                                "QKTEST_HOLD_WORKER=" + strHeld, "ASAN_OPTIONS=verify_asan_link_order=0"})));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(strHeld); })) << oRun.Error();
    pid_t nWorker = 0;
    std::ifstream(strHeld) >> nWorker;
    ASSERT_GT(nWorker, 0);
    const uint64_t nBlocked = BlockedSignals(nWorker);
    for (const int nSignal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        EXPECT_NE(nBlocked & (uint64_t{1} << (nSignal - 1)), 0u) << strsignal(nSignal) << " reaches the held worker";
    ASSERT_EQ(::kill(nWorker, SIGHUP), 0);
    std::ofstream(strHeld + ".release").close();
    // The hang-up stops that worker: it ends, and the supervisor goes on to another.
    EXPECT_TRUE(Eventually([&] {
        std::ifstream oStat("/proc/" + std::to_string(nWorker) + "/stat");
        std::string strStat;
        std::getline(oStat, strStat);
        const size_t n = strStat.rfind(')');
        return strStat.empty() || (n != std::string::npos && n + 2 < strStat.size() && strStat[n + 2] == 'Z');
    })) << "the worker ran on after the hang-up";
    oRun.SignalGroup(SIGINT);
    (void)oRun.Wait(std::chrono::seconds(30));
}

TEST_F(CProfilerHost, SupervisorAloneStopsAfterItsWorker)
{
    Create({"--preset", "kw100"});
    auto pRun = Start({"--hotplug", "--loop", "0,100", "list"});
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), "QKSIM000001") >= 1; }));
    pRun->Signal(SIGTERM);   // the supervisor only: its worker goes on
    const size_t nPasses = CountOf(pRun->Output(), "QKSIM000001");
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), "QKSIM000001") >= nPasses + 3; })) << pRun->Output();
    EXPECT_EQ(::kill(pRun->Pid(), 0), 0) << "the supervisor left its worker";
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_TRUE(pRun->GroupGone());
}

TEST_F(CProfilerHost, WorkerDiesWithItsSupervisor)
{
    Create({"--preset", "kw100"});
    auto pRun = Start({"--hotplug", "--loop", "0,100", "list"});
    ASSERT_TRUE(Eventually([&] { return CountOf(pRun->Output(), "QKSIM000001") >= 1; }));
    pRun->Signal(SIGKILL);
    EXPECT_EQ(pRun->Wait(), -1);
    EXPECT_TRUE(pRun->GroupGone()) << "the worker outlived its supervisor";
}

TEST_F(CProfilerHost, SecondInstanceRefusedByTheLock)
{
    Create({"--preset", "kw100"});
    // The holder: this test process, through a lock of its own on the same file.
    const int nFd = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(nFd, 0);
    struct flock tLock{};
    tLock.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(nFd, F_SETLK, &tLock), 0);
    const CChildResult tRun = Run({"timeline"}, kstrQkprofilerTest);
    ::close(nFd);
    EXPECT_EQ(tRun.nStatus, 100);
    EXPECT_EQ(tRun.strOut, "Only one process can run in this condition!\nplease stop the already running qkprofiler and retry!\n");
}

TEST_F(CProfilerHost, LockFileHoldsTheHolderPid)
{
    Create({"--preset", "kw100"});
    std::ofstream(LockPath()) << "12345678901234567890";   // a longer stale content is cut
    const CChildResult tRun = Run({"--loop", "1", "timeline"}, kstrQkprofilerTest);
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strOut;
    std::ifstream oIn(LockPath());
    std::string strPid;
    oIn >> strPid;
    EXPECT_TRUE(std::regex_match(strPid, std::regex("[1-9][0-9]*"))) << strPid;
    EXPECT_LT(strPid.size(), 20u);
}

TEST_F(CProfilerHost, LockFileCreatedPrivate)
{
    Create({"--preset", "kw100"});
    const mode_t nOldMask = ::umask(0);
    const CChildResult tRun = Run({"--loop", "1", "timeline"}, kstrQkprofilerTest);
    ::umask(nOldMask);
    EXPECT_EQ(tRun.nStatus, 0);
    struct stat tStat{};
    ASSERT_EQ(::stat(LockPath().c_str(), &tStat), 0);
    EXPECT_EQ(tStat.st_mode & 07777, 0644u);
}

TEST_F(CProfilerHost, LockPathThatIsALinkIsNotFollowed)
{
    Create({"--preset", "kw100"});
    const std::string strTarget = m_oDir.Dir() + "/victim";
    std::ofstream(strTarget) << "keep";
    ASSERT_EQ(::symlink(strTarget.c_str(), LockPath().c_str()), 0);
    const CChildResult tRun = Run({"--loop", "1", "timeline"}, kstrQkprofilerTest);
    EXPECT_EQ(tRun.nStatus, 0);   // the lock is skipped, not taken through the link, and the run goes on
    std::ifstream oIn(strTarget);
    std::string strContent;
    oIn >> strContent;
    EXPECT_EQ(strContent, "keep");
}

TEST_F(CProfilerHost, DdrBandwidthTableOfBothLayouts)
{
    Create({"--preset", "kw100"});
    const CChildResult tKw = Run({"bw", "ddr"}, kstrQkprofilerTest);
    EXPECT_EQ(tKw.nStatus, 0);
    EXPECT_TRUE(std::regex_match(tKw.strOut, std::regex("Dev/Die            Bandwidth\n"
                                                         "0/0 +[0-9]+\\.[0-9]{2} [MG]B/s\n"
                                                         "0/1 +[0-9]+\\.[0-9]{2} [MG]B/s\n"
                                                         "-{28}\n")))
        << tKw.strOut;
    Create({"--preset", "kx100", "--cards", "2"});
    const CChildResult tKx = Run({"bw", "ddr"}, kstrQkprofilerTest);
    EXPECT_EQ(tKx.nStatus, 0);
    EXPECT_TRUE(std::regex_match(tKx.strOut, std::regex("Dev                Bandwidth\n"
                                                         "0 +[0-9]+\\.[0-9]{2} [MG]B/s\n"
                                                         "1 +[0-9]+\\.[0-9]{2} [MG]B/s\n"
                                                         "-{28}\n")))
        << tKx.strOut;
}
