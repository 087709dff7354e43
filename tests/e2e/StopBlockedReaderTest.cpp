// A view's stop never waits for its reader: a reader that never reads again (a stalled pager) holds
// the view's write, and the stop gives that write up at once (said as output not written, the
// stop's status kept), instead of ending only when the reader reads again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "log/Owners.h"

using namespace qktest;

namespace {

struct T_READER_CASE
{
    const char* pcName;
    std::vector<std::string> vCreate;
    std::vector<std::string> vArgs;
    int nSignal;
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

} // namespace

TEST_P(CStalledReader, StopEndsTheViewWithoutItsReader)
{
    const T_READER_CASE& c = GetParam();
    Create(c.vCreate);
    const std::string strFifo = m_oDir.Dir() + "/out";
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    // The reader opens the pipe and never reads from it.
    const qktools::CUniqueFd oRead(::open(strFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(oRead.Get(), 0);
    const int nCapacity = ::fcntl(oRead.Get(), F_GETPIPE_SZ);
    ASSERT_GT(nCapacity, 0);
    std::vector<std::string> vArgv{kstrQkprofiler};
    vArgv.insert(vArgv.end(), c.vArgs.begin(), c.vArgs.end());
    T_CHILD_SPEC st = HostRun(vArgv, HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
    st.strOutFile = strFifo;
    st.eStderr = EStderr::Apart;
    CChildProcess oRun(st);
    ASSERT_TRUE(oRun.Started());
    // Full: what waits there grows no more (its pages hold whole lines, so less than the capacity).
    int nLast = -1;
    ASSERT_TRUE(Eventually(
        [&] {
            const int nNow = Waiting(oRead.Get());
            const bool bStill = nNow == nLast && nNow >= nCapacity / 4;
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
                                    SIGTERM}),
    [](const ::testing::TestParamInfo<T_READER_CASE>& tInfo) { return std::string(tInfo.param.pcName); });
