// The write bandwidth engine and the host/device test end to end: a server and a client process on
// the software RDMA device of a simulated host, as a user of the library would run them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "ChildProcess.h"
#include "EngineRunSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaH2d.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaRunner.h"
#include "rdmatest/RdmaWriteBw.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

class RdmaEngineRunTest : public CSimFixture
{
protected:
    void SetUp() override
    {
        CSimFixture::SetUp();
        m_nPort = FreePort();
        ASSERT_GT(m_nPort, 0);
    }
    // The software device unless the case names another.
    std::vector<std::string> Args(const std::vector<std::string>& vMore)
    {
        std::vector<std::string> v = {"qkrdma", "-F", "--report_gbits", "-p", std::to_string(m_nPort)};
        if (std::find(vMore.begin(), vMore.end(), "-d") == vMore.end()) v.insert(v.end(), {"-d", "qkrdma0"});
        v.insert(v.end(), vMore.begin(), vMore.end());
        return v;
    }
    // Server first; the client once the server listens. A client that prints a line per size may
    // run long on a loaded machine: bQuietBound then bounds only its silence, not its whole run.
    void RunPair(const std::vector<std::string>& vServer, const std::vector<std::string>& vClient, int& nServer,
                 int& nClient, std::string& strServerOut, std::string& strClientOut, bool bQuietBound = false)
    {
        CSide oServer(Dir(), "server", [&] { return RunEngine(Args(vServer)); });
        ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
        std::vector<std::string> v = vClient;
        v.push_back("127.0.0.1");
        CSide oClient(Dir(), "client", [&] { return RunEngine(Args(v)); });
        nClient = bQuietBound ? oClient.WaitWhileItWrites(std::chrono::seconds(120)) : oClient.Wait();
        nServer = oServer.Wait();
        strServerOut = oServer.Out();
        strClientOut = oClient.Out();
        EXPECT_EQ(oServer.Err().find("Sanitizer"), std::string::npos) << oServer.Err();
        EXPECT_EQ(oClient.Err().find("Sanitizer"), std::string::npos) << oClient.Err();
        if (nServer != 0 || nClient != 0)
            ADD_FAILURE() << "server: " << oServer.Err() << strServerOut << "\nclient: " << oClient.Err() << strClientOut;
    }
    int m_nPort = -1;
};

struct T_RUN_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;   // both sides
    uint64_t nSize;                   // the size of the result lines counted
    int nClientLines;
    int nServerLines;
    const char* pcTitle = "RDMA_Write BW Test";
};

class RdmaEngineRunCaseTest : public RdmaEngineRunTest, public testing::WithParamInterface<T_RUN_CASE> {};

void PrintTo(const T_RUN_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

TEST_P(RdmaEngineRunCaseTest, ServerAndClientEachReturnZeroWithTheirResultLines)
{
    const T_RUN_CASE& c = GetParam();
    int nServer = -1, nClient = -1;
    std::string strServer, strClient;
    RunPair(c.vArgs, c.vArgs, nServer, nClient, strServer, strClient);
    EXPECT_EQ(nServer, 0);
    EXPECT_EQ(nClient, 0);
    EXPECT_NE(strClient.find(c.pcTitle), std::string::npos) << strClient;
    EXPECT_NE(strServer.find(c.pcTitle), std::string::npos) << strServer;
    EXPECT_EQ(ResultLines(strClient, c.nSize), c.nClientLines) << strClient;
    EXPECT_EQ(ResultLines(strServer, c.nSize), c.nServerLines) << strServer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaEngineRunCaseTest,
    testing::Values(T_RUN_CASE{"OneSize", {"-s", "65536", "-n", "200"}, 65536, 1, 1},
                    T_RUN_CASE{"Duration", {"-s", "4096", "-D", "2"}, 4096, 1, 1},
                    T_RUN_CASE{"WriteWithImmediateCompletesOnTheServer", {"-s", "8192", "-n", "300", "--write_with_imm"},
                               8192, 1, 1, "RDMA_Write_imm BW Test"},
                    T_RUN_CASE{"OverXrc", {"-c", "XRC", "-s", "4096", "-n", "200"}, 4096, 1, 1},
                    T_RUN_CASE{"WriteWithImmediateOverXrc", {"-c", "XRC", "-s", "65536", "-n", "200", "--write_with_imm"},
                               65536, 1, 1, "RDMA_Write_imm BW Test"},
                    T_RUN_CASE{"WarmUpFirst", {"-s", "65536", "-n", "200", "--perform_warm_up"}, 65536, 1, 1}),
    [](const testing::TestParamInfo<T_RUN_CASE>& i) { return std::string(i.param.pcName); });

// With a warm-up before each size too: each size's warm-up posts with the routine of its own size
// (inline up to the inline limit, from the registered buffer above it), not the size before.
TEST_F(RdmaEngineRunTest, AllSizesReportEverySizeFromTwoBytesToEightMegabytes)
{
    for (const std::vector<std::string>& vArgs :
         {std::vector<std::string>{"-a", "-n", "5"}, std::vector<std::string>{"-a", "-n", "5", "--perform_warm_up"}})
    {
        int nServer = -1, nClient = -1;
        std::string strServer, strClient;
        RunPair(vArgs, vArgs, nServer, nClient, strServer, strClient, true);
        EXPECT_EQ(nClient, 0) << vArgs.back() << "\n" << strClient;
        int nLines = 0;
        for (int i = 1; i <= 23; ++i) nLines += ResultLines(strClient, 1ULL << i);
        EXPECT_EQ(nLines, 23) << vArgs.back() << "\n" << strClient;
    }
}

// With QKSIM_RDMA_CHOICES set, each side's device says on closing what it chose once for its
// process, as bench_rdma_device prints beside each run: one line per process, its buffer among them.
TEST_F(RdmaEngineRunTest, DeviceSaysWhatItChoseOncePerProcess)
{
    const std::string strChoices = Dir() + "/choices";
    ::setenv("QKSIM_RDMA_CHOICES", strChoices.c_str(), 1);
    int nServer = -1, nClient = -1;
    std::string strServer, strClient;
    RunPair({"-s", "65536", "-n", "200"}, {"-s", "65536", "-n", "200"}, nServer, nClient, strServer, strClient);
    ::unsetenv("QKSIM_RDMA_CHOICES");
    const std::regex oLine(
        R"(pid \d+: progress thread (cpu \d+ \(core \S+\)|idle), send thread (cpu \d+ \(core \S+\)|idle), )"
        R"(closing thread cpu \d+ \(core \S+\), \d+ moves off a ringer's cpu; slice (short|kernel's); )"
        R"(largest region (\d+) B at \+0x[0-9a-f]+ in its 2 MiB page, pages (write|read|none), huge (\d+|\?) kB)");
    std::istringstream oIn(Slurp(strChoices));
    int nLines = 0;
    for (std::string s; std::getline(oIn, s); ++nLines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s, m, oLine)) << s;
        EXPECT_GE(std::stoull(m[4]), 65536u) << s;
    }
    EXPECT_EQ(nLines, 2);
}

// The software device creates no DC queue pair: each side says so at QP creation and ends with 1.
TEST_F(RdmaEngineRunTest, DcFailsAtQueuePairCreationOnBothSides)
{
    CSide oServer(Dir(), "server", [&] { return RunEngine(Args({"-c", "DC"})); });
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return RunEngine(Args({"-c", "DC", "127.0.0.1"})); });
    EXPECT_EQ(oClient.Wait(), 1);
    EXPECT_EQ(oServer.Wait(), 1);
    for (const CSide* pSide : {&oServer, &oClient})
    {
        const std::string strErr = pSide->Err();
        EXPECT_NE(strErr.find("Unable to create QP.\nFailed to create QP.\n Couldn't create IB resources\n"),
                  std::string::npos)
            << strErr;
        EXPECT_EQ(strErr.find("Sanitizer"), std::string::npos) << strErr;
        EXPECT_EQ(ResultLines(pSide->Out(), 65536), 0) << pSide->Out();
    }
}

TEST_F(RdmaEngineRunTest, EndlessRunReportsEveryIntervalUntilStopped)
{
    CSide oServer(Dir(), "server", [&] { return RunEngine(Args({"-s", "4096", "--run_infinitely", "-D", "1"})); });
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    CSide oClient(Dir(), "client",
                  [&] { return RunEngine(Args({"-s", "4096", "--run_infinitely", "-D", "1", "127.0.0.1"})); });
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ResultLines(oClient.Out(), 4096) < 2 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(ResultLines(oClient.Out(), 4096), 2) << oClient.Out() << oClient.Err();
    EXPECT_EQ(oClient.Wait(std::chrono::seconds(0)), -100);   // still running: only a signal ends it
    oServer.Kill();
    // The report thread beside the loop: no data race seen by a thread sanitizer build.
    EXPECT_EQ(oClient.Err().find("Sanitizer"), std::string::npos) << oClient.Err();
    EXPECT_EQ(oServer.Err().find("Sanitizer"), std::string::npos) << oServer.Err();
}

// A client that leaves while the server still waits for its messages: it sends fewer than the
// server waits for (or for a shorter time), prints its line and waits in the closing exchange, and
// is then killed. The server, which no watchdog ends soon (60 s without a message, a timed run's
// duration, never in an endless run), hears its side channel close and ends with 1.
struct T_LEAVE_CASE
{
    const char* pcName;
    std::vector<std::string> vBoth;
    std::vector<std::string> vServer;
    std::vector<std::string> vClient;
    const char* pcMethod;   // the side channel, as the server's banner names it
};

void PrintTo(const T_LEAVE_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaEngineLeaveTest : public RdmaEngineRunTest, public testing::WithParamInterface<T_LEAVE_CASE>
{
};

TEST_P(RdmaEngineLeaveTest, ReceiverEndsWhenItsPeerLeavesMidRun)
{
    const T_LEAVE_CASE& c = GetParam();
    std::vector<std::string> vServer = c.vBoth, vClient = c.vBoth;
    vServer.insert(vServer.end(), c.vServer.begin(), c.vServer.end());
    vClient.insert(vClient.end(), c.vClient.begin(), c.vClient.end());
    vClient.push_back("127.0.0.1");
    CSide oServer(Dir(), "server", [&] { return RunEngine(Args(vServer)); });
    ASSERT_TRUE(WaitServerListening(Dir(), m_nPort, std::string(c.pcMethod) == "rdma_cm")) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return RunEngine(Args(vClient)); });
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ResultLines(oClient.Out(), 4096) < 1 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(ResultLines(oClient.Out(), 4096), 1) << oClient.Out() << oClient.Err();
    oClient.Kill();
    EXPECT_EQ(oServer.Wait(std::chrono::seconds(60)), 1) << oServer.Err();
    EXPECT_NE(oServer.Err().find(" The peer closed the side channel during the run: no more messages will come\n"),
              std::string::npos)
        << oServer.Err();
    EXPECT_NE(oServer.Out().find(std::string(" Data ex. method : ") + c.pcMethod), std::string::npos) << oServer.Out();
    EXPECT_EQ(oServer.Err().find("Sanitizer"), std::string::npos) << oServer.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaEngineLeaveTest,
    testing::Values(
        T_LEAVE_CASE{"EndlessOverTcp", {"-s", "4096", "--run_infinitely", "-D", "1", "--write_with_imm"}, {}, {},
                     "Ethernet"},
        // The client's closing message waits unread on the socket when it goes.
        T_LEAVE_CASE{"IterationsOverTcp", {"-s", "4096", "--write_with_imm"}, {"-n", "1000000"}, {"-n", "200"},
                     "Ethernet"},
        T_LEAVE_CASE{"IterationsOverRdmaCm", {"-s", "4096", "--write_with_imm", "-R"}, {"-n", "1000000"},
                     {"-n", "200"}, "rdma_cm"},
        T_LEAVE_CASE{"TimedOverRdmaCm", {"-s", "4096", "--write_with_imm", "-R"}, {"-D", "100"}, {"-D", "1"},
                     "rdma_cm"}),
    [](const testing::TestParamInfo<T_LEAVE_CASE>& i) { return std::string(i.param.pcName); });

TEST_F(RdmaEngineRunTest, RunnerDrivesTheEngineOnBothSides)
{
    auto fnRequest = [this](int nClient) {
        auto p = std::make_unique<T_RDMA_TEST_PARAM>();
        std::memset(p.get(), 0, sizeof(T_RDMA_TEST_PARAM));
        p->type = 1;
        p->size = 65536;
        p->is_client = nClient;
        std::strcpy(p->server_name, "127.0.0.1");
        const std::string strPort = std::to_string(m_nPort);
        p->extra_argc = 4;
        std::strcpy(p->extra_argv[0], "-p");
        std::strcpy(p->extra_argv[1], strPort.c_str());
        std::strcpy(p->extra_argv[2], "-n");
        std::strcpy(p->extra_argv[3], "100");
        const int nRet = rdma_test_run(0, p.get(), nullptr);
        // The empty name became the first device's.
        return nRet == 0 && std::strcmp(p->dev_name, "qkrdma0") == 0 ? 0 : 10 + nRet;
    };
    CSide oServer(Dir(), "server", [&] { return fnRequest(0); });
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return fnRequest(1); });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Out() << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Out() << oServer.Err();
    EXPECT_EQ(ResultLines(oClient.Out(), 65536), 1) << oClient.Out();
}

// The client fills its own card memory from its host buffer, then writes it into the server's card
// memory; the die holds the client's bytes afterwards.
TEST_F(RdmaEngineRunTest, HostDeviceTestWritesCardMemoryByteForByte)
{
    constexpr uint64_t kSize = 65536, kServerAddr = 0x600000, kClientAddr = 0x700000;
    std::vector<uint8_t> vPattern(2 * kSize);
    for (size_t i = 0; i < vPattern.size(); ++i) vPattern[i] = static_cast<uint8_t>(i * 13 + 5);
    auto fnSide = [&](int nClient) {
        qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::ERROR);   // failures show in the output
        load_ibverbs();
        T_RDMA_USER_PARA st{};
        st.type = nClient ? H2D_RDMA_REMOTE_TYPE : RDMA_QKCARD_TEST_TYPE;
        st.iters = 255;
        std::strcpy(st.dev_name, "qkrdma0");
        st.host_addr = vPattern.data();
        st.host_len = kSize;
        st.die_index = DieIndex();
        st.card_addr = nClient ? kClientAddr : kServerAddr;
        st.buf_size_byte = kSize;
        st.ib_port = 1;
        st.is_client = nClient;
        std::strcpy(st.server_name, "127.0.0.1");
        st.tcp_port = m_nPort;
        std::vector<T_RDMA_LOOP_RESULT> vResult(2);
        const int nRet = rdma_h2d_write_test(&st, vResult.data());
        if (nRet != 0) return 10;
        // Two batches of 128 writes; entry 0 is the faster.
        if (nClient && (vResult[0].bandwidth <= 0 || vResult[1].bandwidth <= 0 ||
                        vResult[0].bandwidth < vResult[1].bandwidth))
            return 11;
        return 0;
    };
    CSide oServer(Dir(), "server", [&] { return fnSide(0); });
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return fnSide(1); });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Out() << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Out() << oServer.Err();
    // Read back as the card holds it, by the simulator's own tool.
    const qktest::CChildResult oMem = qktest::RunQksim({"mem", Dir(), "--die", std::to_string(Die(0).nSeq), "--addr",
                                                        std::to_string(kServerAddr), "--bytes", std::to_string(kSize)});
    ASSERT_EQ(oMem.nStatus, 0);
    EXPECT_EQ(oMem.strOut, std::string(vPattern.begin(), vPattern.begin() + kSize));
}

enum class ELostOutput
{
    LibraryToFullDevice,    // the engine called in a process whose standard output is /dev/full
    ProgramToFullDevice,    // qkrdma_test with its standard output on /dev/full
    ProgramToClosedOutput,  // qkrdma_test without a standard output
};

struct T_LOST_OUTPUT_CASE
{
    const char* pcName;
    ELostOutput eHow;
    const char* pcErr;   // all the client says on standard error
};

void PrintTo(const T_LOST_OUTPUT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaEngineLostOutputTest : public RdmaEngineRunTest, public testing::WithParamInterface<T_LOST_OUTPUT_CASE> {};

// A client whose results cannot be written has not reported them: it ends with 1 after one line.
// Its peer got the figures over the side channel and ends as usual.
TEST_P(RdmaEngineLostOutputTest, ClientEndsWithOneAfterOneLine)
{
    const T_LOST_OUTPUT_CASE& c = GetParam();
    CSide oServer(Dir(), "server", [&] { return RunEngine(Args({"-s", "4096", "-n", "100"})); });
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    int nClient = -1;
    std::string strErr;
    if (c.eHow == ELostOutput::LibraryToFullDevice)
    {
        CSide oClient(Dir(), "client", [&] {
            if (std::freopen("/dev/full", "w", stdout) == nullptr) return 30;
            return RunEngine(Args({"-s", "4096", "-n", "100", "127.0.0.1"}));
        });
        nClient = oClient.Wait();
        strErr = oClient.Err();
    }
    else
    {
        T_CHILD_RUN stLaunch;
        stLaunch.vArgv = Args({"-s", "4096", "-n", "100", "127.0.0.1"});
        stLaunch.strProgram = QK_RDMA_TEST_PROGRAM;
        stLaunch.eStderr = EStderr::Apart;
        stLaunch.eStdout = c.eHow == ELostOutput::ProgramToFullDevice ? EStdout::Full : EStdout::Closed;
        // The engine keeps the device list for the program's life (it resolves no function that
        // frees it); the leak checker's report of it is not what this test reads on standard error.
        const char* pcAsan = std::getenv("ASAN_OPTIONS");
        stLaunch.vSetEnv = {{"ASAN_OPTIONS", std::string(pcAsan ? pcAsan : "") + ":detect_leaks=0"}};
        const CChildResult stRun = RunProgram(stLaunch, std::chrono::seconds(120));
        nClient = stRun.ShellStatus();
        strErr = stRun.strErr;
    }
    EXPECT_EQ(nClient, 1);
    EXPECT_EQ(strErr, c.pcErr);
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_EQ(ResultLines(oServer.Out(), 4096), 1) << oServer.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaEngineLostOutputTest,
    testing::Values(T_LOST_OUTPUT_CASE{"LibraryToFullDevice", ELostOutput::LibraryToFullDevice,
                                       "cannot write to standard output: write error\n"},
                    T_LOST_OUTPUT_CASE{"ProgramToFullDevice", ELostOutput::ProgramToFullDevice,
                                       "qkrdma_test: cannot write to standard output: No space left on device\n"},
                    T_LOST_OUTPUT_CASE{"ProgramToClosedOutput", ELostOutput::ProgramToClosedOutput,
                                       "qkrdma_test: cannot write to standard output: Bad file descriptor\n"}),
    [](const testing::TestParamInfo<T_LOST_OUTPUT_CASE>& i) { return std::string(i.param.pcName); });

namespace {

/// The memory registrations process nPid holds in the simulated host's registry.
size_t RegistrationsOf(const std::string& strHost, pid_t nPid)
{
    size_t n = 0;
    std::error_code ec;
    for (const auto& oEntry : std::filesystem::directory_iterator(strHost + "/rdma/mr", ec))
    {
        std::ifstream oIn(oEntry.path());
        pid_t nOwner = 0;
        if (oIn >> nOwner && nOwner == nPid)
            ++n;
    }
    return n;
}

} // namespace

// A SIGALRM that another process sends is no end of a timed run's duration: it is a stop, as SIGTERM
// is. The client says so, takes back the memory registrations it holds in the host, and ends: as
// SIGALRM ends a process, or with 1 after a plain stop (its run did not finish).
TEST_F(RdmaEngineRunTest, StrayAlarmStopsATimedRunAndSaysSo)
{
    for (const auto& [nSignal, nShellStatus] : {std::pair{SIGALRM, 128 + SIGALRM}, std::pair{SIGTERM, 1}})
    {
        SCOPED_TRACE(::sigabbrev_np(nSignal));
        CSide oServer(Dir(), "server", [&] { return RunEngine(Args({"-s", "4096", "-D", "30"})); });
        ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
        T_CHILD_RUN stLaunch;
        stLaunch.vArgv = Args({"-s", "4096", "-D", "30", "127.0.0.1"});
        stLaunch.strProgram = QK_RDMA_TEST_PROGRAM;
        stLaunch.eStderr = EStderr::Apart;
        const char* pcAsan = std::getenv("ASAN_OPTIONS");
        stLaunch.vSetEnv = {{"ASAN_OPTIONS", std::string(pcAsan ? pcAsan : "") + ":detect_leaks=0"}};
        CChildProcess oClient(stLaunch);
        ASSERT_TRUE(oClient.Started());
        // The table's title comes right before the timed loop arms its alarm.
        ASSERT_TRUE(Eventually([&] {
            return (RegistrationsOf(Dir(), oClient.Pid()) > 0 && oClient.Output().find("#bytes") != std::string::npos) ||
                   oClient.Ended();
        }));
        ASSERT_FALSE(oClient.Ended()) << oClient.Output() << oClient.Error();
        oClient.Signal(nSignal);
        oClient.Wait(std::chrono::seconds(60));
        EXPECT_EQ(oClient.ShellStatus(), nShellStatus) << oClient.Output() << oClient.Error();
        EXPECT_NE(oClient.Error().find(std::string("qkrdma_test: stopped by SIG") + ::sigabbrev_np(nSignal) +
                                       ": the run did not finish\n"),
                  std::string::npos)
            << oClient.Error();
        EXPECT_EQ(RegistrationsOf(Dir(), oClient.Pid()), 0u);
        (void)oServer.Wait();   // its peer went: it ends too, by its own rules
    }
}

// A mistyped QKTOOLS_SIM is said, as the shipped programs say it, and ends either side at once with 1:
// there is no RDMA device to test, and a server would otherwise wait for a client in vain.
TEST_F(RdmaEngineRunTest, ProgramEndsAtOnceWhenTheSimulatedHostIsMissing)
{
    const std::string strHost = Dir() + "/nothing";
    const std::string strLine =
        "QKTOOLS_SIM names " + strHost + ", where there is no simulated host (host.json: No such file or directory)\n";
    for (const auto& [pcSide, vMore] : {std::pair<const char*, std::vector<std::string>>{"server", {}},
                                        std::pair<const char*, std::vector<std::string>>{"client", {"127.0.0.1"}}})
    {
        SCOPED_TRACE(pcSide);
        std::vector<std::string> v = {"-s", "4096", "-n", "100"};
        v.insert(v.end(), vMore.begin(), vMore.end());
        T_CHILD_RUN stLaunch;
        stLaunch.vArgv = Args(v);
        stLaunch.strProgram = QK_RDMA_TEST_PROGRAM;
        stLaunch.eStderr = EStderr::Apart;
        const char* pcAsan = std::getenv("ASAN_OPTIONS");
        stLaunch.vSetEnv = {{"QKTOOLS_SIM", strHost},
                          {"ASAN_OPTIONS", std::string(pcAsan ? pcAsan : "") + ":detect_leaks=0"}};
        // The bound is only for today's fault, a server that waits: the run ends long before it.
        const CChildResult stRun = RunProgram(stLaunch, std::chrono::seconds(60));
        EXPECT_EQ(stRun.ShellStatus(), 1) << stRun.strOut << stRun.strErr;
        EXPECT_EQ(stRun.strErr, strLine);
        EXPECT_EQ(stRun.strOut, "");
    }
}

struct T_FAULT_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;   // the client's, before the server's address
    const char* pcFault;              // armed in the client's software device
    const char* pcLine;               // what the client's flow says
};

void PrintTo(const T_FAULT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaEngineFaultTest : public RdmaEngineRunTest, public testing::WithParamInterface<T_FAULT_CASE> {};

// A failing step ends the run with 1 and its line, and leaves no descriptor and no memory behind.
TEST_P(RdmaEngineFaultTest, FailedRunReleasesEverything)
{
    const T_FAULT_CASE& c = GetParam();
    CSide oServer(Dir(), "server", [&] { return RunEngine(Args({"-s", "4096", "-n", "100"})); });
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] {
        if (rdma_interfaces_init(1) != 0) return 30;
        void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
        auto pfnFaults = pvLib ? reinterpret_cast<int (*)(const char*)>(::dlsym(pvLib, "qksim_rdma_set_faults")) : nullptr;
        if (pfnFaults == nullptr || pfnFaults(c.pcFault) != (c.pcFault[0] != '\0' ? 1 : 0)) return 31;
        const int nBefore = DirEntries("/proc/self/fd");
        std::vector<std::string> v = c.vArgs;
        v.push_back("127.0.0.1");
        if (RunEngine(Args(v)) != 1) return 32;
        if (DirEntries("/proc/self/fd") != nBefore) return 33;
#ifdef __SANITIZE_ADDRESS__
        __lsan_do_recoverable_leak_check();   // its report goes to standard error, read below
#endif
        return 0;
    });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
    EXPECT_NE(oClient.Err().find(c.pcLine), std::string::npos) << oClient.Err();
    EXPECT_EQ(LeaksBeyondTheDeviceList(oClient.Err()), "") << oClient.Err();
    // The server meets a peer that went away: it ends with a failure of its own, or is stopped.
    EXPECT_NE(oServer.Wait(std::chrono::seconds(5)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaEngineFaultTest,
    testing::Values(
        T_FAULT_CASE{"NoDevice", {"-s", "4096", "-n", "100", "-d", "nodev"}, "", " Unable to find the Infiniband/RoCE device\n"},
        T_FAULT_CASE{"OpenDevice", {"-s", "4096", "-n", "100"}, "fail ibv_open_device 1 12",
                     " Couldn't get context for the device\n"},
        T_FAULT_CASE{"ProtectionDomain", {"-s", "4096", "-n", "100"}, "fail ibv_alloc_pd 1 12",
                     " Couldn't create IB resources\n"},
        T_FAULT_CASE{"CompletionQueue", {"-s", "4096", "-n", "100"}, "fail ibv_create_cq_ex 1 12",
                     " Couldn't create IB resources\n"},
        T_FAULT_CASE{"QueuePair", {"-s", "4096", "-n", "100"}, "fail ibv_create_qp_ex 1 12",
                     " Couldn't create IB resources\n"},
        T_FAULT_CASE{"ConnectQp", {"-s", "4096", "-n", "100"}, "fail ibv_modify_qp 2 22",
                     " Unable to Connect the HCA's through the link\n"},
        T_FAULT_CASE{"ErrorCompletion", {"-s", "4096", "-n", "100"}, "wc_error 1 12",
                     " Failed to complete run_iter_bw function successfully\n"}),
    [](const testing::TestParamInfo<T_FAULT_CASE>& i) { return std::string(i.param.pcName); });

// A write server of a timed run waits for its client's figures as long as the run lasts and then the
// side channel's bound: a run longer than the bound alone completes, and a client that falls silent
// ends the wait at the run's length plus the bound, said so.
TEST_F(RdmaEngineRunTest, TimedWriteServerWaitsForTheRunAndItsBound)
{
    // The bound is half the run: the client's set-up before its timer, slow on a loaded machine,
    // has that half to spare.
    const auto fnServer = [&] {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "4", 1);
        return RunEngine(Args({"-s", "4096", "-D", "8"}));
    };
    {
        CSide oServer(Dir(), "server", fnServer);
        ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
        CSide oClient(Dir(), "client", [&] { return RunEngine(Args({"-s", "4096", "-D", "8", "127.0.0.1"})); });
        EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
        EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
        EXPECT_EQ(ResultLines(oServer.Out(), 4096), 1) << oServer.Out();
    }
    m_nPort = FreePort();
    ASSERT_GT(m_nPort, 0);
    CSide oServer(Dir(), "server2", fnServer);
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    CSide oClient(Dir(), "client2", [&] { return RunEngine(Args({"-s", "4096", "-D", "8", "127.0.0.1"})); });
    // Once the server shows its table's head it waits for the figures: the client falls silent.
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (oServer.Out().find("#bytes") == std::string::npos && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(oServer.Out().find("#bytes"), std::string::npos) << oServer.Out() << oServer.Err();
    ASSERT_EQ(::kill(oClient.Pid(), SIGSTOP), 0);
    EXPECT_EQ(oServer.Wait(std::chrono::seconds(120)), 1) << oServer.Err();
    EXPECT_NE(oServer.Err().find(" The peer did not answer on the side channel within 12 s (the run's duration, 8 s, "
                                 "plus QKTOOLS_RDMA_PEER_TIMEOUT, 4 s)\n"),
              std::string::npos)
        << oServer.Err();
    oClient.Kill();
}

struct T_SILENT_CLIENT_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;   // both sides
    const char* pcClientLine;         // where the client's run failed
};

void PrintTo(const T_SILENT_CLIENT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaEngineSilentClientTest : public RdmaEngineRunTest, public testing::WithParamInterface<T_SILENT_CLIENT_CASE> {};

// The client completes the handshake and the sync, then its first send fails and it closes: no
// message will ever reach the timed receiver, whose timer starts only with one. The receiver ends
// with 1: at the client's close of the side channel, or at the duration plus the channel's bound.
TEST_P(RdmaEngineSilentClientTest, TimedReceiverEndsWithinItsBound)
{
    const T_SILENT_CLIENT_CASE& c = GetParam();
    // The bound also covers the handshake, which a loaded machine can take seconds over.
    CSide oServer(Dir(), "server", [&] {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "10", 1);
        return RunEngine(Args(c.vArgs));
    });
    ASSERT_TRUE(WaitListening(m_nPort)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] {
        if (rdma_interfaces_init(1) != 0) return 30;
        void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
        auto pfnFaults = pvLib ? reinterpret_cast<int (*)(const char*)>(::dlsym(pvLib, "qksim_rdma_set_faults")) : nullptr;
        if (pfnFaults == nullptr || pfnFaults("wc_error 1 12") != 1) return 31;
        std::vector<std::string> v = c.vArgs;
        v.push_back("127.0.0.1");
        return RunEngine(Args(v));
    });
    EXPECT_EQ(oClient.Wait(), 1) << oClient.Err();
    EXPECT_NE(oClient.Err().find(c.pcClientLine), std::string::npos) << oClient.Err();
    EXPECT_EQ(oServer.Wait(std::chrono::seconds(60)), 1) << oServer.Err();
    // The device may have moved a request posted beside the failed one before the QP went to error;
    // the receiver then has a message, and ends at the client's close instead of at the bound.
    const bool bBound =
        oServer.Err().find(" No message arrived within 12 s (the run's duration plus QKTOOLS_RDMA_PEER_TIMEOUT)\n") !=
        std::string::npos;
    const bool bClosed = oServer.Err().find(" Failed to complete run_iter_") != std::string::npos;
    EXPECT_TRUE(bBound || bClosed) << oServer.Err();
    EXPECT_EQ(ResultLines(oServer.Out(), 65536), 0) << oServer.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaEngineSilentClientTest,
    testing::Values(T_SILENT_CLIENT_CASE{"WriteWithImmediate",
                                         {"-s", "65536", "-D", "2", "--write_with_imm"},
                                         " Failed to complete run_iter_bw function successfully\n"},
                    T_SILENT_CLIENT_CASE{"Duplex",
                                         {"-s", "65536", "-D", "2", "--write_with_imm", "-b"},
                                         " Failed to complete run_iter_bi function successfully\n"}),
    [](const testing::TestParamInfo<T_SILENT_CLIENT_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
