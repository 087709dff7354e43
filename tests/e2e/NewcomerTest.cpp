// A newcomer's first hour: without a card and without QKTOOLS_SIM each program says, beside its own
// "no card" line, where it looked and how to go on without a card; qklogger's help names every
// option the README lists, and a slip in an option is named.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProfilerTestSupport.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kstrHint = "no card answered through /dev/qktools (the cards' driver node); without a card, set "
                             "QKTOOLS_SIM=DIR to a simulated host made with qksim (qksim create DIR)\n";

/// A program run as on a machine without a card: no QKTOOLS_SIM, standard error apart.
qktest::CChildResult RunWithoutCard(const std::vector<std::string>& vArgv, const std::string& strDir)
{
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = vArgv;
    stLaunch.ovEnv = std::vector<std::string>{"PATH=/usr/bin:/bin", "QKLOG_CFG_NAME=" + strDir + "/qklog.json"};
    stLaunch.strDir = strDir;
    stLaunch.eStderr = qktest::EStderr::Apart;
    return qktest::RunProgram(stLaunch);
}

class CNoCard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (fs::exists("/dev/qktools"))
            GTEST_SKIP() << "this machine has the cards' driver node";
        m_strDir = qktest::MakeTempDir("qk-newcomer-");
        ASSERT_FALSE(m_strDir.empty());
        std::ofstream(m_strDir + "/qklog.json") << "{\"log_base_path\": \"" << m_strDir << "/logs\"}";
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_strDir.empty())
            fs::remove_all(m_strDir, ec);
    }
    std::string m_strDir;
};

} // namespace

TEST_F(CNoCard, QkloggerSaysWhereItLookedAndHowToGoOn)
{
    const qktest::CChildResult tRun = RunWithoutCard({qktest::QkloggerPath()}, m_strDir);
    EXPECT_EQ(tRun.nStatus, 1);
    EXPECT_EQ(tRun.strOut, "[System error] No card find in system. \n[ERROR] start logger error. \n");
    EXPECT_EQ(tRun.strErr, "[ERROR] " + kstrHint);
}

TEST_F(CNoCard, QkprofilerSaysWhereItLookedAndHowToGoOn)
{
    const qktest::CChildResult tRun = RunWithoutCard({qktest::kstrQkprofiler, "list"}, m_strDir);
    EXPECT_EQ(tRun.nStatus, 100);
    EXPECT_EQ(tRun.strOut, "[ERROR]: No card found in system.\n");
    EXPECT_EQ(tRun.strErr, "[ERROR]: " + kstrHint);
}

// A host named but empty is a host without cards: nothing more to say than its own line.
TEST_F(CNoCard, NoHintWhileASimulatedHostIsNamed)
{
    ASSERT_EQ(qktest::RunQksim({"create", m_strDir + "/host", "--cards", "0"}).nStatus, 0);
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {qktest::kstrQkprofiler, "list"};
    stLaunch.ovEnv = std::vector<std::string>{"PATH=/usr/bin:/bin", "QKTOOLS_SIM=" + m_strDir + "/host"};
    stLaunch.eStderr = qktest::EStderr::Apart;
    const qktest::CChildResult tRun = qktest::RunProgram(stLaunch);
    EXPECT_EQ(tRun.nStatus, 100);
    EXPECT_EQ(tRun.strErr, "");
}

// Every option the README lists is in the help.
TEST(QkloggerHelp, NamesEveryOption)
{
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {"qklogger", "--help"};
    stLaunch.strProgram = qktest::QkloggerPath();
    const qktest::CChildResult tRun = qktest::RunProgram(stLaunch);
    EXPECT_EQ(tRun.nStatus, 0);
    for (const char* pcOption : {"--version ", "--version-build ", "--dump ", "--outfile ", "--dict ",
                                 "--vemcuenable ", "--cardtype ", "--sn_as_pathname ", "--hotplug "})
        EXPECT_NE(tRun.strOut.find(std::string("\n") + pcOption), std::string::npos) << pcOption << "\n" << tRun.strOut;
    EXPECT_EQ(tRun.strOut.rfind("--help ", 0), 0u);
}
