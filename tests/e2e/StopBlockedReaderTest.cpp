// A view's stop never waits for its reader: a reader that never reads again (a stalled pager, a
// terminal nobody reads, or one whose output is held by flow control) holds the view's write, and the
// stop gives that write up at once (said as output not written, the stop's status kept), instead of
// ending only when the reader reads again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "log/Owners.h"

using namespace qktest;

namespace {

/// What the view's standard output is.
enum class EOut
{
    Pipe,              // a pipe nobody reads
    Terminal,          // a pseudo-terminal nobody reads: the write that fills it is cut short by the signal
    StoppedTerminal,   // a pseudo-terminal whose output is stopped (as by ^S): a write blocks before its first byte
};

struct T_READER_CASE
{
    const char* pcName;
    std::vector<std::string> vCreate;
    std::vector<std::string> vArgs;
    int nSignal;
    EOut eOut = EOut::Pipe;
};

void PrintTo(const T_READER_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

class CStalledReader : public CProfilerHostTest, public ::testing::WithParamInterface<T_READER_CASE>
{
};

/// Bytes waiting in the pipe of nFd.
int Waiting(int nFd)
{
    int n = 0;
    return ::ioctl(nFd, FIONREAD, &n) == 0 ? n : -1;
}

/// The system call process nPid's main thread waits in ("running" when in none).
std::string MainCall(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/syscall");
    std::string strCall;
    oIn >> strCall;
    return strCall;
}

/// Process nPid waits inside a write call.
bool InWrite(pid_t nPid)
{
    return MainCall(nPid) == std::to_string(SYS_write);
}

/// Process nPid's main thread waits for its standard output: in a write, or in the wait for room in
/// a pipe that comes before it (the main thread polls for nothing else).
bool WaitsOnOutput(pid_t nPid)
{
    const std::string strCall = MainCall(nPid);
#ifdef SYS_poll
    if (strCall == std::to_string(SYS_poll))
        return true;
#endif
    return strCall == std::to_string(SYS_ppoll) || strCall == std::to_string(SYS_write);
}

} // namespace

TEST_P(CStalledReader, StopEndsTheViewWithoutItsReader)
{
    const T_READER_CASE& c = GetParam();
    Create(c.vCreate);
    std::string strOut = m_oDir.Dir() + "/out";
    qktools::CUniqueFd oRead;
    int nFilled = 1;   // bytes waiting that show the writer blocked once they grow no more
    qktools::CUniqueFd oTerminal;
    if (c.eOut != EOut::Pipe)
    {
        // The reader holds the terminal's other side and never reads from it.
        oRead.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_GE(oRead.Get(), 0);
        ASSERT_EQ(::grantpt(oRead.Get()), 0);
        ASSERT_EQ(::unlockpt(oRead.Get()), 0);
        strOut = ::ptsname(oRead.Get());
        if (c.eOut == EOut::StoppedTerminal)
        {
            oTerminal.Reset(::open(strOut.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
            ASSERT_GE(oTerminal.Get(), 0);
            ASSERT_EQ(::tcflow(oTerminal.Get(), TCOOFF), 0);
        }
    }
    else
    {
        ASSERT_EQ(::mkfifo(strOut.c_str(), 0600), 0);
        // The reader opens the pipe and never reads from it.
        oRead.Reset(::open(strOut.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(oRead.Get(), 0);
        const int nCapacity = ::fcntl(oRead.Get(), F_GETPIPE_SZ);
        ASSERT_GT(nCapacity, 0);
        nFilled = nCapacity / 4;   // its pages hold whole lines, so less than the capacity
    }
    std::vector<std::string> vArgv{kstrQkprofiler};
    vArgv.insert(vArgv.end(), c.vArgs.begin(), c.vArgs.end());
    T_CHILD_SPEC st = HostRun(vArgv, HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
    st.strOutFile = strOut;
    st.eStderr = EStderr::Apart;
    CChildProcess oRun(st);
    ASSERT_TRUE(oRun.Started());
    // Full: what waits there grows no more and the view waits on its output (a stopped terminal takes
    // nothing: its writer waits in write). A pass that samples for longer than a look apart also
    // leaves what waits unchanged, with no write to give up.
    int nLast = -1;
    ASSERT_TRUE(Eventually(
        [&] {
            if (c.eOut == EOut::StoppedTerminal)
            {
                if (!InWrite(oRun.Pid()))
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return InWrite(oRun.Pid()) || oRun.Ended();
            }
            const int nNow = Waiting(oRead.Get());
            const bool bStill = nNow == nLast && nNow >= nFilled && WaitsOnOutput(oRun.Pid());
            nLast = nNow;
            if (!bStill)
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return bStill || oRun.Ended();
        },
        std::chrono::minutes(2)));
    ASSERT_FALSE(oRun.Ended()) << oRun.Error();
    const auto tStop = std::chrono::steady_clock::now();
    oRun.Signal(c.nSignal);
    const int nStatus = oRun.Wait(std::chrono::seconds(20));
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    ASSERT_FALSE(oRun.KilledAtBound()) << "the stop waited for the reader";
    EXPECT_LT(tTaken, std::chrono::seconds(10));
    EXPECT_EQ(nStatus, 0) << oRun.Error();
    EXPECT_NE(oRun.Error().find("[ERROR]: output not written: the run stopped while standard output's reader took "
                                "nothing; "),
              std::string::npos)
        << oRun.Error();
    EXPECT_EQ(oRun.Error().find("cannot write to standard output"), std::string::npos) << oRun.Error();
}

INSTANTIATE_TEST_SUITE_P(
    Stop, CStalledReader,
    ::testing::Values(T_READER_CASE{"Video4Sigint", {"--preset", "kw100", "--cards", "2"}, {"video", "4", "--loop", "0,10"}, SIGINT},
                      T_READER_CASE{"VgpuVideo5Sigterm",
                                    {"--preset", "kx100", "--cards", "2", "--vfs", "7"},
                                    {"vgpu", "video", "5", "--loop", "0,10"},
                                    SIGTERM},
                      T_READER_CASE{"Video4ToATerminalSigint",
                                    {"--preset", "kw100", "--cards", "2"},
                                    {"video", "4", "--loop", "0,10"},
                                    SIGINT,
                                    EOut::Terminal},
                      T_READER_CASE{"Video4ToAStoppedTerminalSigterm",
                                    {"--preset", "kw100", "--cards", "2"},
                                    {"video", "4", "--loop", "0,10"},
                                    SIGTERM,
                                    EOut::StoppedTerminal}),
    [](const ::testing::TestParamInfo<T_READER_CASE>& tInfo) { return std::string(tInfo.param.pcName); });
