#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string kstrQklogger = std::string(QK_BINARY_DIR) + "/logger/qklogger";

struct T_RUN
{
    int nStatus;   // exit status, or -1 when the program did not exit normally
    std::string strOut;
};

/// Runs the program with exactly these words (the first is argv[0]), standard output and
/// error joined, standard input closed.
T_RUN RunQklogger(std::vector<std::string> vecArgs)
{
    int anPipe[2];
    if (::pipe(anPipe) != 0)
        return {-1, "pipe failed"};
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        ::dup2(anPipe[1], STDOUT_FILENO);
        ::dup2(anPipe[1], STDERR_FILENO);
        ::close(anPipe[0]);
        ::close(anPipe[1]);
        ::close(STDIN_FILENO);
        std::vector<char*> vecArgv;
        for (std::string& str : vecArgs)
            vecArgv.push_back(str.data());
        vecArgv.push_back(nullptr);
        ::execv(kstrQklogger.c_str(), vecArgv.data());
        ::_exit(127);
    }
    ::close(anPipe[1]);
    T_RUN tRun{-1, ""};
    char acBuf[4096];
    for (ssize_t n; (n = ::read(anPipe[0], acBuf, sizeof(acBuf))) != 0;)
    {
        if (n > 0)
            tRun.strOut.append(acBuf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(anPipe[0]);
    int nWait = 0;
    while (::waitpid(nPid, &nWait, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED(nWait))
        tRun.nStatus = WEXITSTATUS(nWait);
    return tRun;
}

const std::string kstrFailTail = "  excute failed.\nparse command error,please query information using --help.\n";

struct T_CLI_CASE
{
    const char* pcName;
    std::vector<std::string> vecArgs;
    int nStatus;
    std::string strOut;
};

void PrintTo(const T_CLI_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const T_CLI_CASE kaCliCases[] = {
    {"Version", {"qklogger", "--version"}, 0, "version: qklogger 3.3.1_sp2\n"},
    {"VersionWinsOverHelp", {"qklogger", "--version", "--help"}, 0, "version: qklogger 3.3.1_sp2\n"},
    {"StrayWord", {"qklogger", "start"}, 1, "unknown command,exit \nqklogger start " + kstrFailTail},
    {"DevidNotInteger", {"./qklogger", "-d", "x"}, 1, "unknown command,exit \n./qklogger -d x " + kstrFailTail},
    {"DumpNameTooLong", {"qklogger", "--dump", std::string(17, 'm')}, 1,
     " mcu name length greater than 16 \nqklogger --dump " + std::string(17, 'm') + " " + kstrFailTail},
};

class CQkloggerCli : public ::testing::TestWithParam<T_CLI_CASE>
{
};

} // namespace

TEST_P(CQkloggerCli, OutputAndStatus)
{
    const T_RUN tRun = RunQklogger(GetParam().vecArgs);
    EXPECT_EQ(tRun.nStatus, GetParam().nStatus);
    EXPECT_EQ(tRun.strOut, GetParam().strOut);
}
INSTANTIATE_TEST_SUITE_P(Qklogger, CQkloggerCli, ::testing::ValuesIn(kaCliCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(QkloggerCli, HelpEndsWithHotplugExample)
{
    const T_RUN tRun = RunQklogger({"/usr/bin/qklogger", "-h"});
    EXPECT_EQ(tRun.nStatus, 0);
    EXPECT_EQ(tRun.strOut.rfind("--help                       print help information\n", 0), 0u);
    const std::string strEnd = "example: [/usr/bin/qklogger --hotplug ]\n\n";
    ASSERT_GE(tRun.strOut.size(), strEnd.size());
    EXPECT_EQ(tRun.strOut.substr(tRun.strOut.size() - strEnd.size()), strEnd);
}
