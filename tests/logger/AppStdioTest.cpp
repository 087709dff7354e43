#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "logger_run.h"

namespace {

/// Descriptors 0-2 on /dev/null: 0; else 10 + the first one that is not.
int StdioOnDevNull()
{
    struct stat stNull{};
    if (::stat("/dev/null", &stNull) != 0)
        return 9;
    for (int nFd = 0; nFd <= 2; ++nFd)
    {
        struct stat st{};
        if (::fstat(nFd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != stNull.st_rdev)
            return 10 + nFd;
    }
    return 0;
}

int WaitStatus(pid_t nPid)
{
    int nWait = 0;
    while (::waitpid(nPid, &nWait, 0) < 0)
    {
    }
    return WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 30;
}

/// In a death-test child: a session on a pseudo-terminal whose leader holds the foreground, and
/// a process on that terminal, in its own group when bBackground, that detaches.
/// @return 0 when the descriptors ended where expected.
int DetachOnATerminal(bool bBackground)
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
            if (bBackground && ::setpgid(0, 0) != 0)
                ::_exit(4);
            for (int nFd = 0; nFd <= 2; ++nFd)
                ::dup2(nSlave, nFd);
            DetachStdioIfBackground();
            const int nOnNull = StdioOnDevNull();
            ::_exit(bBackground ? nOnNull : (nOnNull == 10 ? 0 : 5));   // in the foreground the terminal stays
        }
        ::_exit(WaitStatus(nChild));
    }
    return WaitStatus(nLeader);
}

struct T_STDIO_CASE
{
    const char* pcName;
    bool bBackground;
};
void PrintTo(const T_STDIO_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CAppStdio : public ::testing::TestWithParam<T_STDIO_CASE>
{
};

} // namespace

TEST_P(CAppStdio, BackgroundRunGivesUpItsTerminalForDevNull)
{
    EXPECT_EXIT(std::_Exit(DetachOnATerminal(GetParam().bBackground)), ::testing::ExitedWithCode(0), "");
}
INSTANTIATE_TEST_SUITE_P(App, CAppStdio,
                         ::testing::Values(T_STDIO_CASE{"Background", true}, T_STDIO_CASE{"Foreground", false}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
