// The runner every test starts programs with: words reach the program as they are, never through a
// shell; the environment, the directory and the output are what the test asked for; a program that
// does not end is killed at the bound.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

extern char** environ;

using namespace qktest;

TEST(ChildProcess, WordsReachTheProgramUnchanged)
{
    const CChildResult st = RunProgram({"printf", "%s|", "a b", "'c';d", "$HOME", "*", ""});
    EXPECT_EQ(st.nStatus, 0);
    EXPECT_EQ(st.strOut, "a b|'c';d|$HOME|*||");
}

TEST(ChildProcess, EnvironmentWholeOrAddedTo)
{
    T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {"/usr/bin/env"};
    stLaunch.ovEnv = std::vector<std::string>{"A=1", "B=old"};
    stLaunch.vSetEnv = {{"B", "2"}, {"C", "x y"}};
    EXPECT_EQ(RunProgram(stLaunch).strOut, "A=1\nB=2\nC=x y\n");
    const CChildResult st = RunProgram({"/usr/bin/env"}, {{"PATH", "/nowhere"}});
    std::vector<std::string> vPaths;
    std::istringstream oLines(st.strOut);
    for (std::string strLine; std::getline(oLines, strLine);)
        if (strLine.rfind("PATH=", 0) == 0)
            vPaths.push_back(strLine);
    EXPECT_EQ(vPaths, std::vector<std::string>{"PATH=/nowhere"}) << "the test's own environment, one PATH replaced";
}

// A program starts with every signal's default action, whatever the test ignores (SIGPIPE) and whatever
// a shell's background left ignored (SIGINT, SIGQUIT): a stop test must not pass on an ignored signal.
TEST(ChildProcess, ProgramStartsWithNoSignalIgnored)
{
    struct sigaction stIgnore{}, stOldInt{}, stOldQuit{}, stOldPipe{};
    stIgnore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &stIgnore, &stOldInt), 0);
    ASSERT_EQ(::sigaction(SIGQUIT, &stIgnore, &stOldQuit), 0);
    ASSERT_EQ(::sigaction(SIGPIPE, &stIgnore, &stOldPipe), 0);
    const CChildResult st = RunProgram({"/bin/grep", "^SigIgn:", "/proc/self/status"});
    ::sigaction(SIGINT, &stOldInt, nullptr);
    ::sigaction(SIGQUIT, &stOldQuit, nullptr);
    ::sigaction(SIGPIPE, &stOldPipe, nullptr);
    ASSERT_EQ(st.strOut.rfind("SigIgn:\t", 0), 0u) << st.strOut;
    const uint64_t nIgnored = std::stoull(st.strOut.substr(8), nullptr, 16);
    // The C library's own signals (32, 33) are no program's business.
    EXPECT_EQ(nIgnored & ((uint64_t{1} << 31) - 1), 0u) << st.strOut;
}

TEST(ChildProcess, DirectoryStatusAndStandardError)
{
    T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {"pwd"};
    stLaunch.strDir = std::string("/");
    EXPECT_EQ(RunProgram(stLaunch).strOut, "/\n");
    const CChildResult stJoined = RunProgram({"ls", "/no/such/dir"});
    EXPECT_EQ(stJoined.nStatus, 2);
    EXPECT_NE(stJoined.strOut.find("/no/such/dir"), std::string::npos) << "standard error joins the output";
    T_CHILD_RUN stQuiet;
    stQuiet.vArgv = {"ls", "/no/such/dir"};
    stQuiet.eStderr = qktest::EStderr::Test;
    EXPECT_EQ(RunProgram(stQuiet).strOut, "");
    T_CHILD_RUN stApart = stQuiet;
    stApart.eStderr = qktest::EStderr::Apart;
    const CChildResult stErr = RunProgram(stApart);
    EXPECT_EQ(stErr.strOut, "");
    EXPECT_NE(stErr.strErr.find("/no/such/dir"), std::string::npos) << "standard error in a file of its own";
    EXPECT_EQ(RunProgram({"/no/such/program"}).nStatus, 127);
    EXPECT_EQ(RunProgram({"no-such-program-on-path"}).nStatus, 127);
}

TEST(ChildProcess, ProgramThatDoesNotEndIsKilledAtTheBound)
{
    T_CHILD_RUN stSleep;
    stSleep.vArgv = {"sleep", "1000"};
    CChildProcess oChild(stSleep);
    ASSERT_TRUE(oChild.Started());
    EXPECT_EQ(oChild.Wait(std::chrono::seconds(1)), -1);
    EXPECT_TRUE(oChild.KilledAtBound());
    EXPECT_TRUE(oChild.GroupGone());
    CChildProcess oStopped(stSleep);
    oStopped.Signal(SIGTERM);
    EXPECT_EQ(oStopped.Wait(), -1) << "ended by a signal";
    EXPECT_FALSE(oStopped.KilledAtBound());
}

namespace {

struct T_RUN_END_CASE
{
    const char* pcName;
    int nSignal;   // 0: the run ends by itself
    bool bGroup = false;   // sent to the run's whole process group, as a time limit (timeout(1), CTest) sends it
    bool bCallersTestTmpdir = false;   // the caller names gtest's temporary directory too, as Bazel and some CIs do
};

void PrintTo(const T_RUN_END_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CRunTemporaries : public ::testing::TestWithParam<T_RUN_END_CASE>
{
};

} // namespace

// A test program's temporaries lie in one directory of its run below TMPDIR, which goes once the
// run has ended: by itself, by the signal of a time limit, or killed where nothing of it can clean
// up; a program the run left running in a process group of its own is ended with it.
TEST_P(CRunTemporaries, LieInOneDirectoryRemovedAtTheRunsEnd)
{
    const T_RUN_END_CASE& t = GetParam();
    const CTempDir oBase("qktest_base_");
    ASSERT_FALSE(oBase.Dir().empty());
    const std::string strSaid = oBase.Path("said");
    // A run of its own, not this run's directory: the environment without the run's variables.
    std::vector<std::string> vEnv;
    for (char** ppc = environ; ppc && *ppc; ++ppc)
    {
        const std::string str = *ppc;
        if (str.rfind("QKTEST_RUN_DIR=", 0) != 0 && str.rfind("TEST_TMPDIR=", 0) != 0 && str.rfind("TMPDIR=", 0) != 0)
            vEnv.push_back(str);
    }
    vEnv.push_back("TMPDIR=" + oBase.Dir());
    if (t.bCallersTestTmpdir)
        vEnv.push_back("TEST_TMPDIR=" + oBase.Dir() + "/");
    vEnv.push_back("QKTEST_HOLD_RUN=" + strSaid + (t.nSignal == 0 ? ":exit" : ""));
    T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {"tests_e2e"};
    stLaunch.strProgram = "/proc/self/exe";
    stLaunch.ovEnv = vEnv;
    stLaunch.strOutFile = oBase.Path("out");   // the test's own: not among the run's temporaries
    CChildProcess oRun(stLaunch);
    ASSERT_TRUE(oRun.Started());
    ASSERT_TRUE(Eventually([&] { return Exists(strSaid) || oRun.Ended(); }));
    std::string strRunDir, strMade;
    pid_t nLeft = -1;
    {
        std::ifstream oIn(strSaid);
        std::getline(oIn, strRunDir);
        std::getline(oIn, strMade);
        oIn >> nLeft;
    }
    EXPECT_EQ(strRunDir.rfind(oBase.Dir() + "/qktest-run-", 0), 0u) << strRunDir;
    EXPECT_EQ(strMade.rfind(strRunDir + "/qksim-test-", 0), 0u) << strMade << " is not in the run's directory";
    if (t.nSignal != 0)
    {
        EXPECT_TRUE(Exists(strMade + "/host.json")) << "gone while the run lives";
        if (t.bGroup)
            oRun.SignalGroup(t.nSignal);
        else
            oRun.Signal(t.nSignal);
    }
    (void)oRun.Wait();
    EXPECT_FALSE(oRun.KilledAtBound());
    EXPECT_TRUE(Eventually([&] { return !strRunDir.empty() && !Exists(strRunDir); }))
        << strRunDir << " stays after the run";
    if (t.nSignal != 0)
    {
        // What the run started in a process group of its own ends with it (a zombie of the run's
        // waits for init to reap it).
        ASSERT_GT(nLeft, 0);
        EXPECT_TRUE(Eventually([&] {
            std::ifstream oStat("/proc/" + std::to_string(nLeft) + "/stat");
            std::string strStat;
            if (!std::getline(oStat, strStat) || strStat.find("sleep") == std::string::npos)
                return true;
            const size_t nParen = strStat.rfind(')');
            return nParen + 2 < strStat.size() && strStat[nParen + 2] == 'Z';
        })) << "the run's program " << nLeft << " outlived it";
        (void)::kill(nLeft, SIGKILL);
    }
    EXPECT_EQ(DirsBelow(oBase.Dir()), std::set<std::string>{});
    // Nor a file of the run's, such as the runner's output file of the program it left running.
    std::set<std::string> setFiles;
    for (const std::filesystem::directory_entry& oEntry : std::filesystem::directory_iterator(oBase.Dir()))
        setFiles.insert(oEntry.path().filename().string());
    EXPECT_EQ(setFiles, (std::set<std::string>{"out", "said"}));
}

const T_RUN_END_CASE kaRunEnds[] = {
    {"EndsByItself", 0},
    {"Terminated", SIGTERM},
    {"Killed", SIGKILL},
    {"KilledWithItsGroup", SIGKILL, true},
    {"KilledUnderTheCallersTestTmpdir", SIGKILL, false, true},
};
INSTANTIATE_TEST_SUITE_P(ChildProcess, CRunTemporaries, ::testing::ValuesIn(kaRunEnds),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
