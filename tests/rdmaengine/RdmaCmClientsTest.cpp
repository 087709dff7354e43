// Clients of a server whose test QPs the connection manager connects (-R): a second client that
// reaches the server's test listener before the first client's QP, a client with nothing to
// connect to, a server that ends or goes silent while a client's connect is pending. Every process
// ends, each with its own cause; the server never takes another client's request for a test QP.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

#include "EngineRunSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaWriteBw.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

// The software device's rules armed in this process alone (the hold of one client, not of both).
int ArmDevice(const char* pcRules)
{
    if (rdma_interfaces_init(1) != 0) return 30;
    void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
    auto pfn = pvLib ? reinterpret_cast<int (*)(const char*)>(::dlsym(pvLib, "qksim_rdma_set_faults")) : nullptr;
    return pfn != nullptr && pfn(pcRules) >= 1 ? 0 : 31;
}

// The connection-manager ids this process has not destroyed, or -1 without the software device.
int LiveCmIds()
{
    void* pvLib = ::dlopen("librdmacm.so", RTLD_LAZY | RTLD_NOLOAD);
    auto pfn = pvLib ? reinterpret_cast<int (*)()>(::dlsym(pvLib, "qksim_rdma_cm_ids")) : nullptr;
    return pfn != nullptr ? pfn() : -1;
}

class RdmaCmClientsTest : public CSimFixture
{
protected:
    void SetUp() override
    {
        CSimFixture::SetUp();
        m_nPort = FreePort();
        ASSERT_GT(m_nPort, 0);
    }
    std::vector<std::string> Args(bool bClient)
    {
        std::vector<std::string> v = {"qkrdma", "-d", "qkrdma0", "-F", "-R", "-s", "4096", "-n", "200", "-p",
                                      std::to_string(m_nPort)};
        if (bClient) v.push_back("127.0.0.1");
        return v;
    }
    std::string Registry() const { return Dir() + "/rdma"; }
    std::string ListenRecord() const { return Slurp(Registry() + "/cm/port-" + std::to_string(m_nPort)); }
    // Until the file exists (a hold reached), or a process that was to reach it ended.
    bool WaitFile(const std::string& strName, const CSide& oSide)
    {
        while (::access((Registry() + "/" + strName).c_str(), F_OK) != 0)
        {
            if (::kill(oSide.Pid(), 0) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void Release(const char* pcOp)
    {
        std::ofstream oOut(Registry() + "/release-" + pcOp);
    }
    int m_nPort = -1;
};

// The first client is held at its test QP's connect, the server listening for it; a second client
// arrives then. Its side-channel request reaches the test listener and is refused: it ends with
// the TCP path's words, and the first client and the server complete their run.
TEST_F(RdmaCmClientsTest, SecondClientAtTheTestListenerIsRefused)
{
    // The id of the refused request is destroyed with the rest: the run leaves none behind.
    CSide oServer(Dir(), "server", [&] {
        const int n = RunEngine(Args(false));
        return n != 0 ? n : LiveCmIds() == 0 ? 0 : 50;
    });
    ASSERT_TRUE(WaitServerListening(Dir(), m_nPort, true)) << oServer.Err();
    const std::string strSideListener = ListenRecord();
    CSide oFirst(Dir(), "client1", [&] {
        const int n = ArmDevice("hold rdma_connect 2");
        return n != 0 ? n : RunEngine(Args(true));
    });
    ASSERT_TRUE(WaitFile("held-rdma_connect", oFirst)) << oFirst.Err();
    // The server's test listener: the port's record names another id than its side channel's.
    for (std::string s = ListenRecord(); s.empty() || s == strSideListener; s = ListenRecord())
    {
        ASSERT_EQ(::kill(oServer.Pid(), 0), 0) << oServer.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CSide oSecond(Dir(), "client2", [&] { return RunEngine(Args(true)); });
    EXPECT_EQ(oSecond.Wait(), 1) << oSecond.Err();
    EXPECT_NE(oSecond.Err().find("Couldn't connect to 127.0.0.1:" + std::to_string(m_nPort) + "\n"), std::string::npos)
        << oSecond.Err();
    Release("rdma_connect");
    EXPECT_EQ(oFirst.Wait(), 0) << oFirst.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_EQ(ResultLines(oFirst.Out(), 4096), 1) << oFirst.Out();
    EXPECT_EQ(ResultLines(oServer.Out(), 4096), 1) << oServer.Out();
}

// Every queue-pair count the engine takes connects over the connection manager: with 32 the
// client's own events and its requests outnumber what a channel's datagram queue holds, and
// neither side may wait on the other's queue while the other waits on its own.
TEST_F(RdmaCmClientsTest, ThirtyTwoQueuePairsConnect)
{
    const auto Args32 = [&](bool bClient) {
        std::vector<std::string> v = Args(bClient);
        v.insert(v.end() - (bClient ? 1 : 0), {"-q", "32"});
        return v;
    };
    CSide oServer(Dir(), "server", [&] { return RunEngine(Args32(false)); });
    ASSERT_TRUE(WaitServerListening(Dir(), m_nPort, true)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return RunEngine(Args32(true)); });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_EQ(ResultLines(oClient.Out(), 4096), 1) << oClient.Out();
    EXPECT_EQ(ResultLines(oServer.Out(), 4096), 1) << oServer.Out();
}

struct T_FULL_CHANNEL_CASE
{
    const char* pcName;
    int nQps;
};

void PrintTo(const T_FULL_CHANNEL_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaCmFullChannelTest : public RdmaCmClientsTest, public testing::WithParamInterface<T_FULL_CHANNEL_CASE> {};

// More queue pairs than the server's CM channel holds messages: the server accepts the last one and
// reads that channel no more (held there, its answer gone), while the client's ready-to-use
// messages for every pair come. The channel fills; the client must not wait for room, which only
// the run's end would make: it goes on, its messages wait for the server's reads, the run completes.
TEST_P(RdmaCmFullChannelTest, ClientGoesOnPastTheFullChannelOfAServerThatStoppedReadingIt)
{
    // A channel is a datagram socket: its queue holds the system's max_dgram_qlen messages.
    std::ifstream oQlen("/proc/sys/net/unix/max_dgram_qlen");
    int nQueue = 0;
    if (!(oQlen >> nQueue) || nQueue >= GetParam().nQps)
        GTEST_SKIP() << "a CM channel's queue holds " << nQueue << " messages here";
    const std::string strQps = std::to_string(GetParam().nQps);
    const auto ArgsQps = [&](bool bClient) {
        std::vector<std::string> v = Args(bClient);
        v.insert(v.end() - (bClient ? 1 : 0), {"-q", strQps});
        return v;
    };
    // The side channel's accept, then one per test queue pair.
    const std::string strHold = "hold rdma_accepted " + std::to_string(GetParam().nQps + 1);
    // The bounds only end a run whose client is stuck on the full channel (then the server leaves
    // its side channel's wait, and its channel with it) sooner than the test's own bound.
    CSide oServer(Dir(), "server", [&] {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "30", 1);
        const int n = ArmDevice(strHold.c_str());
        return n != 0 ? n : RunEngine(ArgsQps(false));
    });
    ASSERT_TRUE(WaitServerListening(Dir(), m_nPort, true)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return RunEngine(ArgsQps(true)); });
    ASSERT_TRUE(WaitFile("held-rdma_accepted", oServer)) << oServer.Err();
    const std::string strFull = Registry() + "/cm-waited-rtu";
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(strFull.c_str(), F_OK) != 0 && ::kill(oClient.Pid(), 0) == 0 && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool bFull = ::access(strFull.c_str(), F_OK) == 0;
    Release("rdma_accepted");
    EXPECT_TRUE(bFull) << "the client neither went on past the server's full channel nor ended: " << oClient.Err();
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_EQ(ResultLines(oClient.Out(), 4096), 1) << oClient.Out();
    EXPECT_EQ(ResultLines(oServer.Out(), 4096), 1) << oServer.Out();
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaCmFullChannelTest,
                         testing::Values(T_FULL_CHANNEL_CASE{"TwelvePairs", 12}, T_FULL_CHANNEL_CASE{"SixteenPairs", 16}),
                         [](const testing::TestParamInfo<T_FULL_CHANNEL_CASE>& i) { return std::string(i.param.pcName); });

// The client fails in its own queue-pair phase (its first test QP cannot be made) and ends without
// a further try, which would fail the same way; its server, waiting for the test QPs' requests,
// hears at once that the peer left, through the side channel's connection, not after its bound.
TEST_F(RdmaCmClientsTest, ServerHearsThatAClientFailingLocallyLeft)
{
    CSide oServer(Dir(), "server", [&] {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "600", 1);
        return RunEngine(Args(false));
    });
    ASSERT_TRUE(WaitServerListening(Dir(), m_nPort, true)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] {
        const int n = ArmDevice("fail rdma_create_qp_ex 2 12");
        return n != 0 ? n : RunEngine(Args(true));
    });
    EXPECT_EQ(oClient.Wait(), 1) << oClient.Err();
    EXPECT_EQ(oClient.Err().find("tried 10 times"), std::string::npos) << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 1) << oServer.Err();
    EXPECT_EQ(oServer.Err().rfind(" The peer left: its side channel's connection ended before the test's were made\n", 0), 0)
        << oServer.Err();
}

// Nothing listens: the client is refused at once, in the words of the TCP path.
TEST_F(RdmaCmClientsTest, ClientWithNothingListeningCannotConnect)
{
    CSide oClient(Dir(), "client", [&] {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "600", 1);
        return RunEngine(Args(true));
    });
    EXPECT_EQ(oClient.Wait(), 1) << oClient.Err();
    EXPECT_EQ(oClient.Err().rfind("Couldn't connect to 127.0.0.1:" + std::to_string(m_nPort) + "\n", 0), 0)
        << oClient.Err();
}

struct T_NO_WATCH_CASE
{
    const char* pcName;
    const char* pcRules;
};

void PrintTo(const T_NO_WATCH_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaCmNoWatchTest : public RdmaCmClientsTest, public testing::WithParamInterface<T_NO_WATCH_CASE> {};

// The client's CM cannot watch its peer's process (pidfd_open fails, as on a kernel without it or
// under a seccomp filter): that says nothing of the peer, whose connections stay up for the run.
TEST_P(RdmaCmNoWatchTest, ConnectionsOfAnUnwatchedPeerStayUp)
{
    const T_NO_WATCH_CASE& c = GetParam();
    CSide oServer(Dir(), "server", [&] { return RunEngine(Args(false)); });
    ASSERT_TRUE(WaitServerListening(Dir(), m_nPort, true)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] {
        const int n = ArmDevice(c.pcRules);
        return n != 0 ? n : RunEngine(Args(true));
    });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_EQ(ResultLines(oClient.Out(), 4096), 1) << oClient.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaCmNoWatchTest,
    testing::Values(T_NO_WATCH_CASE{"NoSuchCall", "fail pidfd_open 1 38\nfail pidfd_open 2 38\nfail pidfd_open 3 38"},
                    T_NO_WATCH_CASE{"NotPermitted", "fail pidfd_open 1 1\nfail pidfd_open 2 1\nfail pidfd_open 3 1"}),
    [](const testing::TestParamInfo<T_NO_WATCH_CASE>& i) { return std::string(i.param.pcName); });

enum class EServer { Killed, Silent };

struct T_PENDING_CASE
{
    const char* pcName;
    EServer eServer;
    const char* pcPeerTimeout;   // the client's QKTOOLS_RDMA_PEER_TIMEOUT
    const char* pcCause;         // in the client's standard error
    const char* pcNot;           // not in it, or null
};

void PrintTo(const T_PENDING_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaCmPendingTest : public RdmaCmClientsTest, public testing::WithParamInterface<T_PENDING_CASE> {};

// The server has the client's test QP request and is held before it accepts it; then it ends, or
// stays silent. The client hears the end as a reject at once (its bound far away); a silent server
// ends the client's wait at its bound, without a further try.
TEST_P(RdmaCmPendingTest, ClientEndsWithItsCause)
{
    const T_PENDING_CASE& c = GetParam();
    CSide oServer(Dir(), "server", [&] {
        const int n = ArmDevice("hold rdma_accept 2");
        return n != 0 ? n : RunEngine(Args(false));
    });
    ASSERT_TRUE(WaitServerListening(Dir(), m_nPort, true)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", c.pcPeerTimeout, 1);
        return RunEngine(Args(true));
    });
    ASSERT_TRUE(WaitFile("held-rdma_accept", oServer)) << oServer.Err();
    if (c.eServer == EServer::Killed) oServer.Kill();
    EXPECT_EQ(oClient.Wait(std::chrono::seconds(300)), 1) << oClient.Err();
    EXPECT_NE(oClient.Err().find(c.pcCause), std::string::npos) << oClient.Err();
    if (c.pcNot != nullptr)
    {
        EXPECT_EQ(oClient.Err().find(c.pcNot), std::string::npos) << oClient.Err();
    }
    oServer.Kill();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaCmPendingTest,
    testing::Values(T_PENDING_CASE{"ServerEnds", EServer::Killed, "600", "Event: RDMA_CM_EVENT_REJECTED; error: 28.\n",
                                   nullptr},
                    T_PENDING_CASE{"ServerSilent", EServer::Silent, "5",
                                   " The peer did not answer on the side channel within 5 s (QKTOOLS_RDMA_PEER_TIMEOUT)\n",
                                   "tried 10 times"}),
    [](const testing::TestParamInfo<T_PENDING_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
