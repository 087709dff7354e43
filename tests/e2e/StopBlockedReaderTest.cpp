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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "driver/ChannelRecords.h"
#include "driver/DevInfoLayout.h"
#include "driver/RequestCodes.h"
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

/// Process nPid's main thread waits for room in a pipe, as a write to standard output does: a poll
/// of two descriptors (the output and the stop's) without a time limit.
bool InStdoutPoll(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/syscall");
    std::string strCall, strFds, strCount;
    oIn >> strCall >> strFds >> strCount;
    return (strCall == std::to_string(SYS_poll) || strCall == std::to_string(SYS_ppoll)) && strCount == "0x2";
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
    T_CHILD_RUN st = HostRun(vArgv, HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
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

namespace {

/// A timeline run on a KW100 card whose die 0 its firmware keeps busy, its standard output a pipe the
/// test holds both ends of: it reads what the run writes, or fills the pipe itself and reads no more.
class CTimelineStalledReader : public CProfilerHostTest
{
protected:
    void SetUp() override
    {
        Create({"--preset", "kw100"});
        m_pHost = qktools::sim::CSimHost::Attach(Host());
        ASSERT_NE(m_pHost, nullptr);
        const std::string strOut = m_oDir.Dir() + "/out";
        ASSERT_EQ(::mkfifo(strOut.c_str(), 0600), 0);
        m_oRead.Reset(::open(strOut.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(m_oRead.Get(), 0);
        m_oFill.Reset(::open(strOut.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(m_oFill.Get(), 0);
        m_pFirmware = std::make_unique<CChildProcess>(HostRun({QK_BINARY_DIR "/sim/qksim", "trace", Host(), "--seconds",
                                                               "300", "--die", "0", "--cores", "24", "--period-ms", "1"},
                                                              HostEnv("")));
        T_CHILD_RUN st = HostRun({kstrQkprofilerTest, "--loop", "0,1000", "timeline"},
                                  HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
        st.strOutFile = strOut;
        m_pRun = std::make_unique<CChildProcess>(st);
        ASSERT_TRUE(m_pRun->Started());
    }
    void TearDown() override
    {
        if (m_pHost)
            m_pHost->ClearFaults();
        m_pRun.reset();
        m_pFirmware.reset();
        m_pHost.reset();
        qktools::sim::CSimHost::Forget(Host());
    }
    /// Reads what waits in the pipe; the bytes read.
    size_t Drain()
    {
        size_t n = 0;
        char ac[65536];
        for (ssize_t nGot; (nGot = ::read(m_oRead.Get(), ac, sizeof ac)) > 0;)
            n += static_cast<size_t>(nGot);
        return n;
    }
    /// Fills the pipe with bytes of the test's own, to the last one it takes.
    void Fill()
    {
        const std::string str(4096, 'x');
        while (::write(m_oFill.Get(), str.data(), str.size()) > 0)
        {
        }
        while (::write(m_oFill.Get(), "x", 1) > 0)
        {
        }
    }
    /// A rule that holds request nCode (of core-access operation oFlag) for good, or, with
    /// nValueUs, counts the requests, each delayed that long.
    uint32_t Rule(uint32_t nCode, std::optional<uint32_t> oFlag, bool bOnce, int64_t nValueUs)
    {
        qktools::sim::T_SIM_FAULT t;
        t.strKind = "delay";
        t.nCode = nCode;
        t.onFlag = oFlag;
        t.strWhen = bOnce ? "once" : "always";
        t.nValue = nValueUs;
        return m_pHost->AddFault(t);
    }

    std::shared_ptr<qktools::sim::CSimHost> m_pHost;
    qktools::CUniqueFd m_oRead, m_oFill;
    std::unique_ptr<CChildProcess> m_pFirmware, m_pRun;
};

} // namespace

// A stop taken while the run is elsewhere than in a write (its main thread held in the driver between
// two passes) finds standard output full when it prints the events taken since the last pass: that
// write is given up at once, since no signal comes again to cut it short.
TEST_F(CTimelineStalledReader, WriteAfterTheStopIntoAFullPipeIsGivenUp)
{
    CChildProcess& oRun = *m_pRun;
    ASSERT_TRUE(Eventually([&] { return Drain() > 0 || oRun.Ended(); })) << oRun.Error();
    ASSERT_FALSE(oRun.Ended()) << oRun.Error();
    const uint32_t nHold = Rule(qktools::QK_IOC_BASE_INFO, std::nullopt, true, qktools::sim::QK_SIM_DELAY_MAX_US);
    ASSERT_TRUE(Eventually([&] {
        Drain();
        return m_pHost->FaultFired(nHold) != 0 || oRun.Ended();
    })) << oRun.Error();
    ASSERT_FALSE(oRun.Ended()) << oRun.Error();
    // Records copied while the main thread is held are events the stop prints.
    const uint32_t nCopies = Rule(qktools::QK_IOC_CORE_ACCESS, qktools::READ_DATA, false, 1);
    ASSERT_TRUE(Eventually([&] { return m_pHost->FaultFired(nCopies) != 0; })) << oRun.Error();
    Drain();
    Fill();
    const auto tStop = std::chrono::steady_clock::now();
    oRun.Signal(SIGTERM);
    m_pHost->ClearFaults();
    const int nStatus = oRun.Wait(std::chrono::seconds(20));
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    ASSERT_FALSE(oRun.KilledAtBound()) << "the stop waited for the reader";
    EXPECT_LT(tTaken, std::chrono::seconds(10));
    EXPECT_EQ(nStatus, 0) << oRun.Error();
    EXPECT_NE(oRun.Error().find("[ERROR]: output not written: the run stopped while standard output's reader took "
                                "nothing; "),
              std::string::npos)
        << oRun.Error();
}

// A stop that gave up a write into a full pipe writes nothing more, also once its reader reads again:
// what the stop prints of the events taken since the last pass would follow a pass cut short.
TEST_F(CTimelineStalledReader, NothingIsWrittenAfterAGivenUpWriteOnceTheReaderReadsAgain)
{
    CChildProcess& oRun = *m_pRun;
    ASSERT_TRUE(Eventually([&] { return Drain() > 0 || oRun.Ended(); })) << oRun.Error();
    // The collectors' first trace switch-off is held: the stop prints what they took only once they end.
    const uint32_t nHold = Rule(qktools::QK_IOC_CORE_ACCESS, qktools::TRACE_OFF, true, qktools::sim::QK_SIM_DELAY_MAX_US);
    Fill();
    ASSERT_TRUE(Eventually([&] { return InStdoutPoll(oRun.Pid()) || oRun.Ended(); })) << oRun.Error();
    ASSERT_FALSE(oRun.Ended()) << oRun.Error();
    // Records copied while the pass waits to be printed are events the stop prints.
    const uint32_t nCopies = Rule(qktools::QK_IOC_CORE_ACCESS, qktools::READ_DATA, false, 1);
    ASSERT_TRUE(Eventually([&] { return m_pHost->FaultFired(nCopies) != 0; })) << oRun.Error();
    oRun.Signal(SIGTERM);
    ASSERT_TRUE(Eventually([&] {
        return (oRun.Error().find("output not written") != std::string::npos && m_pHost->FaultFired(nHold) != 0) ||
               oRun.Ended();
    })) << oRun.Error();
    ASSERT_FALSE(oRun.Ended()) << oRun.Error();
    Drain();   // the reader reads again
    m_pHost->ClearFaults();
    const int nStatus = oRun.Wait(std::chrono::seconds(20));
    ASSERT_FALSE(oRun.KilledAtBound()) << oRun.Error();
    EXPECT_EQ(nStatus, 0) << oRun.Error();
    EXPECT_EQ(Drain(), 0u) << "written after the stop gave a write up";
}

using CStoppedPass = CProfilerHostTest;

// A view stopped while it formats a pass, with lines formatted and not yet written: nothing of that
// pass is printed after its stop (what it held back goes with it), and the stop's status is kept.
TEST_F(CStoppedPass, NothingOfAPassIsPrintedAfterItsStop)
{
    Create({"--preset", "kx100", "--cards", "2", "--vfs", "7"});
    const std::string strGate = m_oDir.Dir() + "/hold";
    std::ofstream(strGate) << "held\n";
    // The first channel line of the first pass: the tables' heads are formatted before it.
    CChildProcess oRun(HostRun({kstrQkprofiler, "vgpu", "video", "5", "--loop", "0,10"},
                               HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath(), "LD_PRELOAD=" QK_HOLD_FORMAT_LIB,
                                                "QKTEST_HOLD_GATE=" + strGate, "QKTEST_HOLD_FORMAT=%53u %10.2f\n",
                                                "ASAN_OPTIONS=verify_asan_link_order=0"})));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(strGate + ".held") || oRun.Ended(); })) << oRun.Error();
    ASSERT_FALSE(oRun.Ended()) << oRun.Output() << oRun.Error();
    const std::string strAtStop = oRun.Output();
    oRun.Signal(SIGTERM);
    std::filesystem::remove(strGate);
    const int nStatus = oRun.Wait(std::chrono::seconds(20));
    ASSERT_FALSE(oRun.KilledAtBound()) << oRun.Error();
    EXPECT_EQ(nStatus, 0) << oRun.Error();
    EXPECT_EQ(oRun.Output(), strAtStop) << "printed after the stop";
}
