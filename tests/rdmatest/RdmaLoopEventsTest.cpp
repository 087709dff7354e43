// The bandwidth receivers' event waits and their watchdog over the fake device: an alarm during a
// wait, a verdict during a wait, and the count a fresh loop's watchdog judges.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "FakeLoopDevice.h"
#include "RdmaTestSupport.h"
#include "rdmatest/RdmaLoopSupport.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaTimed.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

using qkfake::CFakeDevice;
using qkfake::CLoopRun;

// The completion-event functions of the run, in place of the library's for one test.
struct CEventSlots
{
    decltype(qkrdma::g_pfn_ibv_get_cq_event) pfnGet = qkrdma::g_pfn_ibv_get_cq_event;
    decltype(qkrdma::g_pfn_ibv_ack_cq_events) pfnAck = qkrdma::g_pfn_ibv_ack_cq_events;
    explicit CEventSlots(decltype(qkrdma::g_pfn_ibv_get_cq_event) pfnTestGet)
    {
        qkrdma::g_pfn_ibv_get_cq_event = pfnTestGet;
        qkrdma::g_pfn_ibv_ack_cq_events = [](ibv_cq*, unsigned) {};
    }
    ~CEventSlots()
    {
        qkrdma::g_pfn_ibv_get_cq_event = pfnGet;
        qkrdma::g_pfn_ibv_ack_cq_events = pfnAck;
    }
};

CLoopRun* s_pRun = nullptr;
int s_nWaits = 0;

CLoopRun& EventReceiver(CLoopRun& r)
{
    static ibv_comp_channel s_stChannel{};
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    r.p.event_driven = 1;
    r.c.recv_channel = &s_stChannel;
    r.oDev.nRecvPollLimit = 10000;   // a stalled loop fails instead of hanging the test
    s_pRun = &r;
    s_nWaits = 0;
    return r;
}

// Every other wait is cut short by the watchdog's periodic alarm, which finds that messages came in
// since its last look; the read in the wait then fails with EINTR, as the library's does.
int WaitInterruptedByProgress(ibv_comp_channel*, ibv_cq** ppCq, void** ppvCtx)
{
    if (++s_nWaits % 2 == 0)
    {
        event_watchdog_handler(SIGALRM);
        errno = EINTR;
        return -1;
    }
    s_pRun->QueueReceives(10, IBV_WC_RECV_RDMA_WITH_IMM);
    *ppCq = &s_pRun->oDev.stRecvCq;
    *ppvCtx = nullptr;
    return 0;
}

TEST(RdmaEventWaitTest, AlarmThatFoundProgressDoesNotEndTheWait)
{
    CLoopRun r(1, 100, 1, 1);
    EventReceiver(r);
    CEventSlots oSlots(WaitInterruptedByProgress);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_rdma_timed.received_count.load(), 100u);
    EXPECT_EQ(r.p.watchdog_expired, 0);
}

// The second wait gets nothing for a whole period: the watchdog's verdict ends an event-driven run.
int WaitThatStalls(ibv_comp_channel*, ibv_cq** ppCq, void** ppvCtx)
{
    if (++s_nWaits == 1)
    {
        s_pRun->QueueReceives(5, IBV_WC_RECV_RDMA_WITH_IMM);
        *ppCq = &s_pRun->oDev.stRecvCq;
        *ppvCtx = nullptr;
        return 0;
    }
    event_watchdog_handler(SIGALRM);   // the first alarm sees the five
    if (g_rdma_timed.stop_requested.load() == 0) qkfake::WatchdogLookAfterTheBound();
    errno = EINTR;
    return -1;
}

TEST(RdmaEventWaitTest, WatchdogVerdictDuringTheWaitEndsTheProcessWithItsText)
{
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([](int) {
        CLoopRun r(1, 100, 1, 1);
        EventReceiver(r);
        CEventSlots oSlots(WaitThatStalls);
        return 10 + run_iter_bw_server(&r.c, &r.p);
    });
    EXPECT_EQ(st.nStatus, 1);
    EXPECT_EQ(st.sErr, " Did not get Message for 120 Seconds, exiting..\n Total Received=5, Total Iters Required=100\n"
                       " No message arrived for 60 s (QKTOOLS_RDMA_RECEIVE_TIMEOUT, 60 s by default)\n"
                       " Due to this issue, Rurazuri cannot produce a report when in event mode.\n");
}

// The peer ended right after its last message: the completion event and the side channel's
// hang-up are both there when the wait looks. The completions are taken first.
TEST(RdmaEventWaitTest, ReadyCompletionIsTakenBeforeTheGonePeer)
{
    CLoopRun r(1, 100, 1, 1);
    EventReceiver(r);
    int aPipe[2];
    ASSERT_EQ(::pipe(aPipe), 0);
    ASSERT_EQ(::write(aPipe[1], "e", 1), 1);   // the completion channel's event
    int aSock[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, aSock), 0);
    ::close(aSock[1]);   // the peer's end of the side channel
    ibv_comp_channel stChannel{};
    stChannel.fd = aPipe[0];
    rdma_watch_side_channel(aSock[0], nullptr);
    CEventSlots oSlots([](ibv_comp_channel*, ibv_cq** ppCq, void** ppvCtx) {
        *ppCq = &s_pRun->oDev.stRecvCq;
        *ppvCtx = nullptr;
        return 0;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(qkloop::WaitEvent(&stChannel, nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    rdma_watch_side_channel(-1, nullptr);
    ::close(aSock[0]);
    ::close(aPipe[0]);
    ::close(aPipe[1]);
}

// The receiver of the size before got all its messages; this one gets none. Its watchdog must judge
// this loop's count, not take the one left behind for progress or for a complete run.
TEST(RdmaWatchdogCountTest, FreshLoopIsJudgedOnItsOwnReceives)
{
    g_rdma_timed.received_count.store(100);
    CLoopRun r(1, 100, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    r.oDev.nEmptyRecvPollsBeforeWatchdog = 0;
    r.oDev.nRecvPollLimit = 1000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 1);
    const std::string s = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.p.watchdog_expired, 1);
    EXPECT_EQ(s, " Did not get Message for 120 Seconds, exiting..\n Total Received=0, Total Iters Required=100\n"
                 " No message arrived for 60 s (QKTOOLS_RDMA_RECEIVE_TIMEOUT, 60 s by default)\n");
}

// ---- timed receivers waiting on their channel ----

// What the wait of an event-driven timed receiver sees: its first wait brings nFirst messages (none:
// the peer never sends), each later one is cut short by the alarm that would come next. A wait
// the loop should never have made fails after many calls instead of hanging the test.
int s_nTimedFirst = 0;

int WaitInTimedRun(ibv_comp_channel*, ibv_cq** ppCq, void** ppvCtx)
{
    if (++s_nWaits > 1000)
    {
        errno = EIO;
        return -1;
    }
    if (s_nWaits == 1 && s_nTimedFirst > 0)
    {
        s_pRun->QueueReceives(s_nTimedFirst, IBV_WC_RECV_RDMA_WITH_IMM);
        *ppCq = &s_pRun->oDev.stRecvCq;
        *ppvCtx = nullptr;
        return 0;
    }
    if (s_nTimedFirst == 0)
        qkfake::WatchdogLookAfterTheBound();   // the first-message bound passed
    else
        duration_alarm_handler(SIGALRM);   // the timed run moves on; its peer sends nothing more
    errno = EINTR;
    return -1;
}

struct T_TIMED_WAIT_CASE
{
    const char* pcName;
    int nFirst;
    int nResult;
    int nExpired;
    const char* pcErr;
};

void PrintTo(const T_TIMED_WAIT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaTimedEventWaitTest : public testing::TestWithParam<T_TIMED_WAIT_CASE> {};

// Neither a peer that never sends nor one that stops once the run has begun holds the wait.
TEST_P(RdmaTimedEventWaitTest, WaitEndsWithTheRun)
{
    const T_TIMED_WAIT_CASE& tc = GetParam();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "5", 1);
        CLoopRun r(1, 0, 1, 1);
        EventReceiver(r);
        r.p.test_type = BY_DURATION;
        r.p.duration = 2;
        r.p.margin = 0;
        s_nTimedFirst = tc.nFirst;
        CEventSlots oSlots(WaitInTimedRun);
        const int nRet = run_iter_bw_server(&r.c, &r.p);
        qktest::WriteText(nExtra, std::to_string(nRet) + " " + std::to_string(r.p.watchdog_expired));
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, std::to_string(tc.nResult) + " " + std::to_string(tc.nExpired));
    EXPECT_EQ(st.sErr, tc.pcErr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaTimedEventWaitTest,
    testing::Values(T_TIMED_WAIT_CASE{"NoFirstMessage", 0, 1, 1,
                                      " No message arrived within 7 s (the run's duration plus QKTOOLS_RDMA_PEER_TIMEOUT)\n"},
                    T_TIMED_WAIT_CASE{"PeerStopsAfterFive", 5, 0, 0, ""}),
    [](const testing::TestParamInfo<T_TIMED_WAIT_CASE>& i) { return std::string(i.param.pcName); });

// ---- duplex: the wait on both channels ----

std::atomic<int> s_nSignals{0};
std::atomic<int> s_nRecvPolls{0};

// The duplex client's sends complete at once; the peer's messages arrive only after the wait on the
// channels was interrupted by a signal (as the watchdog's alarm would), so the loop must go on past
// the interruption to see them.
TEST(RdmaEventWaitTest, DuplexWaitInterruptedBySignalGoesOn)
{
    int aRecvPipe[2] = {-1, -1}, aSendPipe[2] = {-1, -1};
    ASSERT_EQ(pipe(aRecvPipe), 0);
    ASSERT_EQ(pipe(aSendPipe), 0);
    ibv_comp_channel stRecv{}, stSend{};
    stRecv.fd = aRecvPipe[0];
    stSend.fd = aSendPipe[0];

    CLoopRun r(1, 10, 1, 1);
    r.p.duplex = 1;
    r.p.verb = SEND;
    r.p.event_driven = 1;
    for (ibv_send_wr& wr : r.vSendWrs) wr.opcode = IBV_WR_SEND;
    r.c.recv_channel = &stRecv;
    r.c.send_channel = &stSend;
    r.oDev.nRecvPollLimit = 100000;
    bool bQueued = false;
    s_nRecvPolls.store(0);
    r.oDev.fnOnRecvPoll = [&](CFakeDevice&) {
        s_nRecvPolls.fetch_add(1);
        if (bQueued || s_nSignals.load() == 0) return;
        bQueued = true;
        r.QueueReceives(10, IBV_WC_RECV_RDMA_WITH_IMM);
    };

    struct sigaction stAct{}, stOld{};
    stAct.sa_handler = [](int) { s_nSignals.fetch_add(1); };
    sigemptyset(&stAct.sa_mask);   // no SA_RESTART: a blocking wait returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &stAct, &stOld), 0);
    s_nSignals.store(0);
    std::atomic<bool> bDone{false};
    const pthread_t tMain = pthread_self();
    std::thread oTicker([&] {
        // From the second empty receive poll on, the loop's next stop is the wait on the channels.
        while (!bDone.load() && s_nRecvPolls.load() < 2) usleep(1000);
        while (!bDone.load())
        {
            pthread_kill(tMain, SIGUSR1);
            usleep(5000);
        }
    });
    testing::internal::CaptureStderr();
    const int nResult = run_iter_bi(&r.c, &r.p);
    const std::string s = testing::internal::GetCapturedStderr();
    bDone.store(true);
    oTicker.join();
    sigaction(SIGUSR1, &stOld, nullptr);
    for (int fd : {aRecvPipe[0], aRecvPipe[1], aSendPipe[0], aSendPipe[1]}) close(fd);

    EXPECT_EQ(nResult, 0) << s;
    EXPECT_EQ(s, "");
    EXPECT_EQ(r.vCcnt[0], 10u);
    EXPECT_TRUE(r.oDev.dRecv.empty());
}

}  // namespace
