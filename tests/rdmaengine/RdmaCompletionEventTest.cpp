// Completion events of the software RDMA device, as the event-driven loops rely on them: an armed
// queue raises one event on the channel for the next completion, and an arm looks ahead only, so
// completions already queued raise none. The server sends one message each time the client asks.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaTimed.h"

namespace {

using namespace qktest;

class RdmaCompletionEventTest : public qktools::sim::CSimFixture
{
};

int Connect(test_context& c, test_params& p, int nSock)
{
    if (const int n = OpenAndCreate(c, p); n != 0) return n;
    std::vector<qp_dest> vLocal(static_cast<size_t>(p.qp_count));
    if (set_local_dest(&c, &p, vLocal.data()) != 0) return 19;
    std::vector<qp_dest> vPeer;
    if (const int n = ConnectToPeer(c, p, nSock, vLocal, vPeer); n != 0) return n;
    if (post_initial_recvs(&c, &p) != 0) return 22;
    set_send_wrs(&c, &p, vPeer.data());
    return 0;
}

test_params Params(int nRole)
{
    test_params p = EngineParams(nRole, RC, SEND, KIND_LAT);
    p.event_driven = 1;
    p.use_old_post_send = 1;
    return p;
}

// Sends one message per 'S' until 'E'.
int Server(int nSock)
{
    ::alarm(kSideBoundSeconds);
    test_params p = Params(SERVER);
    test_context c;
    if (const int n = Connect(c, p, nSock); n != 0) return n;
    char cCmd = 0;
    while (ReadAll(nSock, &cCmd, 1) && cCmd == 'S')
    {
        ibv_send_wr* pBad = nullptr;
        if (ibv_post_send(c.qps[0], &c.send_wrs[0], &pBad) != 0) return 30;
    }
    return destroy_test_resources(&c, &p) == 0 ? 0 : 31;
}

bool EventPending(ibv_comp_channel* pCh)
{
    pollfd st{pCh->fd, POLLIN, 0};
    return ::poll(&st, 1, 0) == 1;
}

// Reports what it saw: "<event pending after re-arm over a queued completion> <completions polled>".
int Client(int nSock, int nExtra)
{
    ::alarm(kSideBoundSeconds);
    test_params p = Params(CLIENT);
    test_context c;
    if (const int n = Connect(c, p, nSock); n != 0) return n;
    if (ibv_req_notify_cq(c.recv_cq, 0) != 0) return 40;
    ibv_cq* pCq = nullptr;
    void* pvCtx = nullptr;
    char cCmd = 'S';
    if (!WriteAll(nSock, &cCmd, 1)) return 41;
    // A lost event leaves this wait to the alarm.
    if (ibv_get_cq_event(c.recv_channel, &pCq, &pvCtx) != 0 || pCq != c.recv_cq) return 42;
    ibv_ack_cq_events(pCq, 1);
    if (ibv_req_notify_cq(c.recv_cq, 0) != 0) return 43;
    const bool bSpurious = EventPending(c.recv_channel);
    if (!WriteAll(nSock, &cCmd, 1)) return 44;
    if (!bSpurious)
    {
        if (ibv_get_cq_event(c.recv_channel, &pCq, &pvCtx) != 0 || pCq != c.recv_cq) return 45;
        ibv_ack_cq_events(pCq, 1);
    }
    ibv_wc aWc[4];
    const int nPolled = ibv_poll_cq(c.recv_cq, 4, aWc);
    WriteText(nExtra, std::to_string(bSpurious ? 1 : 0) + " " + std::to_string(nPolled));
    cCmd = 'E';
    if (!WriteAll(nSock, &cCmd, 1)) return 46;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 47;
}

TEST_F(RdmaCompletionEventTest, ArmRaisesOneEventForTheNextCompletionOnly)
{
    const T_PAIR_RESULT st = RunPair([](int nSock, int) { return Server(nSock); }, Client);
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sErr;
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sErr;
    // No event for the completion queued at the re-arm; the second message raised one; both are
    // still there to poll.
    EXPECT_EQ(st.stClient.sExtra, "0 2");
}

// Whether thread nTid is in a read of descriptor nFd, as its system call in /proc says.
bool BlockedReading(pid_t nTid, int nFd)
{
    std::ifstream oIn("/proc/self/task/" + std::to_string(nTid) + "/syscall");
    long nCall = -1;
    std::string strFd;
    return oIn >> nCall >> strFd && nCall == SYS_read && std::strtol(strFd.c_str(), nullptr, 16) == nFd;
}

std::atomic<int> g_nSignals{0};

// A thread waits for an event that never comes; once it sleeps in the channel's read, a signal is
// sent to it. Reports "<return> <errno> <signals handled>".
int InterruptedWait(int nExtra)
{
    ::alarm(kSideBoundSeconds);
    test_params p = Params(CLIENT);
    test_context c;
    if (const int n = OpenAndCreate(c, p); n != 0) return n;
    if (ibv_req_notify_cq(c.recv_cq, 0) != 0) return 40;
    // As the engine's alarms are handled: without SA_RESTART.
    struct sigaction stAction{};
    stAction.sa_handler = [](int) { g_nSignals.fetch_add(1); };
    sigemptyset(&stAction.sa_mask);
    if (::sigaction(SIGUSR1, &stAction, nullptr) != 0) return 41;
    std::atomic<pid_t> nTid{0};
    int nRet = 0, nErrno = 0;
    std::thread oWaiter([&] {
        nTid = ::gettid();
        ibv_cq* pCq = nullptr;
        void* pvCtx = nullptr;
        nRet = ibv_get_cq_event(c.recv_channel, &pCq, &pvCtx);
        nErrno = errno;
    });
    while (nTid.load() == 0 || !BlockedReading(nTid.load(), c.recv_channel->fd))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::pthread_kill(oWaiter.native_handle(), SIGUSR1);
    oWaiter.join();   // a wait that goes on past the signal is ended by the side's alarm
    WriteText(nExtra, std::to_string(nRet) + " " + (nErrno == EINTR ? "EINTR" : std::to_string(nErrno)) + " " +
                          std::to_string(g_nSignals.load()));
    return destroy_test_resources(&c, &p) == 0 ? 0 : 42;
}

// A real device's wait for an event is a read of the channel, which a signal interrupts: the
// engine's watchdog relies on that to look at its verdict.
TEST_F(RdmaCompletionEventTest, SignalEndsTheWaitForAnEvent)
{
    const T_CHILD_RESULT st = RunInChild(InterruptedWait);
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "-1 EINTR 1");
}

// ---- a receiver asleep in its wait for an event when its peer leaves ----

// The side channel is the pair's socket. The client sends its messages and goes once the server
// has taken them all and sleeps in its wait; the server's loop has to hear the socket close.
struct T_ASLEEP_CASE
{
    const char* pcName;
    bool bDuplex;      // the loop of both directions, waiting on both of its channels
    int nMessages;     // what the client sends before it goes
    bool bSaysFirst;   // it leaves a message on the side channel first, which the server never reads
};

std::ostream& operator<<(std::ostream& os, const T_ASLEEP_CASE& st) { return os << st.pcName; }

class RdmaEventWaitPeerTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_ASLEEP_CASE>
{
};

test_params AsleepParams(int nRole, const T_ASLEEP_CASE& tc)
{
    test_params p = EngineParams(nRole, RC, WRITE_IMM);
    p.event_driven = 1;
    p.use_old_post_send = 1;
    p.duplex = tc.bDuplex ? 1 : 0;
    p.iters = 1000;   // far more than the client sends
    return p;
}

// Thread nTid sleeps in a wait for a descriptor: not running, not on a lock.
bool AsleepOnDescriptor(pid_t nTid)
{
    const std::string strTask = "/proc/self/task/" + std::to_string(nTid);
    std::ifstream oStat(strTask + "/stat");
    std::string strStat;
    std::getline(oStat, strStat);
    const size_t n = strStat.rfind(')');
    if (n == std::string::npos || n + 2 >= strStat.size() || strStat[n + 2] != 'S') return false;
    std::ifstream oChan(strTask + "/wchan");
    std::string strChan;
    std::getline(oChan, strChan);
    return !strChan.empty() && strChan != "0" && strChan.find("futex") == std::string::npos;
}

// Reports "<loop result> <whether it was seen asleep in its wait before the client was told to go>".
int AsleepServer(const T_ASLEEP_CASE& tc, int nSock, int nExtra)
{
    test_params p = AsleepParams(SERVER, tc);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    if (post_initial_recvs(&c, &p) != 0) return 22;
    if (tc.bDuplex) set_send_wrs(&c, &p, vPeer.data());
    // The loops re-arm a queue after each event: the first arm is their caller's.
    if (ibv_req_notify_cq(c.recv_cq, 0) != 0 || ibv_req_notify_cq(c.send_cq, 0) != 0) return 23;
    const pid_t nTid = ::gettid();
    std::atomic<bool> bAsleep{false}, bDone{false};
    std::thread oWatch([&] {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kSideBoundSeconds);
        auto fnWaitFor = [&](auto fnCond) {
            while (!bDone.load() && !fnCond() && std::chrono::steady_clock::now() < tEnd)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return fnCond();
        };
        if (!fnWaitFor([&] { return g_rdma_timed.received_count.load() >= static_cast<uint64_t>(tc.nMessages); })) return;
        if (!fnWaitFor([&] { return AsleepOnDescriptor(nTid); })) return;
        bAsleep = true;
        const char cGo = 'G';
        WriteAll(nSock, &cGo, 1);
    });
    rdma_watch_side_channel(nSock, nullptr);
    const int nRet = tc.bDuplex ? run_iter_bi(&c, &p) : run_iter_bw_server(&c, &p);
    rdma_watch_side_channel(-1, nullptr);
    bDone = true;
    oWatch.join();
    WriteText(nExtra, std::to_string(nRet) + " " + (bAsleep.load() ? "asleep" : "awake"));
    return 0;
}

int LeavingClient(const T_ASLEEP_CASE& tc, int nSock)
{
    ::alarm(kSideBoundSeconds);
    test_params p = AsleepParams(CLIENT, tc);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    set_send_wrs(&c, &p, vPeer.data());
    for (int i = 0; i < tc.nMessages; ++i)
    {
        ibv_send_wr* pBad = nullptr;
        if (ibv_post_send(c.qps[0], &c.send_wrs[0], &pBad) != 0) return 30;
    }
    if (static_cast<int>(PollN(c.send_cq, tc.nMessages).size()) != tc.nMessages) return 31;
    char cGo = 0;
    if (!ReadAll(nSock, &cGo, 1) || cGo != 'G') return 32;
    if (tc.bSaysFirst && !WriteAll(nSock, &cGo, 1)) return 33;
    return 0;   // its end closes the side channel
}

TEST_P(RdmaEventWaitPeerTest, ReceiverAsleepInItsWaitHearsThePeerLeave)
{
    const T_ASLEEP_CASE& tc = GetParam();
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return AsleepServer(tc, nSock, nExtra); },
                                     [&](int nSock, int) { return LeavingClient(tc, nSock); });
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sErr;
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sErr;
    EXPECT_EQ(st.stServer.sExtra, "1 asleep");
    EXPECT_EQ(st.stServer.sErr, " The peer closed the side channel during the run: no more messages will come\n");
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaEventWaitPeerTest,
                         ::testing::Values(T_ASLEEP_CASE{"OneDirection", false, 10, false},
                                           T_ASLEEP_CASE{"AfterAMessageOnTheSideChannel", false, 10, true},
                                           T_ASLEEP_CASE{"BothDirections", true, 0, false}),
                         [](const ::testing::TestParamInfo<T_ASLEEP_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
