#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "logger_run.h"

namespace {

/// Of descriptors 0-2, a bit for each that is on /dev/null (1 for 0, 2 for 1, 4 for 2); 9 when
/// /dev/null cannot be examined.
int StdioOnDevNull()
{
    struct stat stNull{};
    if (::stat("/dev/null", &stNull) != 0)
        return 9;
    int nMask = 0;
    for (int nFd = 0; nFd <= 2; ++nFd)
    {
        struct stat st{};
        if (::fstat(nFd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == stNull.st_rdev)
            nMask |= 1 << nFd;
    }
    return nMask;
}

int WaitStatus(pid_t nPid)
{
    int nWait = 0;
    while (::waitpid(nPid, &nWait, 0) < 0)
    {
    }
    return WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 30;
}

struct T_STDIO_CASE
{
    const char* pcName;
    bool bBackground;
    bool bStderrToFile;   // standard error redirected to a file, as by 2>FILE
    int nOnNull;          // StdioOnDevNull() expected after the detach
};
void PrintTo(const T_STDIO_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

constexpr char kacSaid[] = "a loss report\n";

/// In a death-test child: a session on a pseudo-terminal whose leader holds the foreground, and
/// a process on that terminal, in its own group when in the background, that detaches and then
/// writes to its standard error. @return 0 when the descriptors ended where expected and a
/// redirected standard error received the line.
int DetachOnATerminal(const T_STDIO_CASE& tCase, const std::string& strErrFile)
{
    int nMaster = -1, nSlave = -1;
    if (::openpty(&nMaster, &nSlave, nullptr, nullptr, nullptr) != 0)
        return 2;
    const pid_t nLeader = ::fork();
    if (nLeader == 0)
    {
        if (::setsid() < 0 || ::ioctl(nSlave, TIOCSCTTY, 0) != 0)
            ::_exit(3);
        const pid_t nChild = ::fork();
        if (nChild == 0)
        {
            if (tCase.bBackground && ::setpgid(0, 0) != 0)
                ::_exit(4);
            for (int nFd = 0; nFd <= 2; ++nFd)
                ::dup2(nSlave, nFd);
            if (tCase.bStderrToFile)
            {
                const int nFile = ::open(strErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (nFile < 0 || ::dup2(nFile, 2) != 2)
                    ::_exit(5);
            }
            DetachStdioIfBackground();
            const int nOnNull = StdioOnDevNull();
            if (nOnNull != tCase.nOnNull)
                ::_exit(10 + nOnNull);
            if (tCase.bStderrToFile && ::write(2, kacSaid, sizeof kacSaid - 1) != static_cast<ssize_t>(sizeof kacSaid - 1))
                ::_exit(6);
            ::_exit(0);
        }
        ::_exit(WaitStatus(nChild));
    }
    const int nStatus = WaitStatus(nLeader);
    if (nStatus != 0 || !tCase.bStderrToFile)
        return nStatus;
    std::ifstream oIn(strErrFile);
    const std::string strSaid((std::istreambuf_iterator<char>(oIn)), {});
    return strSaid == kacSaid ? 0 : 7;
}

class CAppStdio : public ::testing::TestWithParam<T_STDIO_CASE>
{
};

} // namespace

// In the background the terminal is given up; what is redirected elsewhere is kept.
TEST_P(CAppStdio, BackgroundRunGivesUpItsTerminalOnly)
{
    const std::string strErrFile = ::testing::TempDir() + "qklogger-stderr-" + std::to_string(::getpid());
    EXPECT_EXIT(std::_Exit(DetachOnATerminal(GetParam(), strErrFile)), ::testing::ExitedWithCode(0), "");
    std::remove(strErrFile.c_str());
}
INSTANTIATE_TEST_SUITE_P(App, CAppStdio,
                         ::testing::Values(T_STDIO_CASE{"Background", true, false, 7},
                                           T_STDIO_CASE{"Foreground", false, false, 0},
                                           T_STDIO_CASE{"BackgroundStderrToAFile", true, true, 3},
                                           T_STDIO_CASE{"ForegroundStderrToAFile", false, true, 0}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
