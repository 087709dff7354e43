// The bandwidth loops against fake completion queues: counts, flags and failure paths driven exactly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <deque>
#include <vector>

#include "FakeLoopDevice.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaTimed.h"

namespace {

using qkfake::CFakeDevice;
using qkfake::CLoopRun;

struct T_SENDER_CASE
{
    const char* pcName;
    int nQps;
    uint64_t nIters;
    int nCqMod;
    int nPostList;
    bool bRemainder;
    int nPosts;        // work requests posted
    int nSignalled;    // completions
};

void PrintTo(const T_SENDER_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaSenderFakeCqTest : public testing::TestWithParam<T_SENDER_CASE> {};

TEST_P(RdmaSenderFakeCqTest, PostsAndCompletionsOfAnIterationRun)
{
    const T_SENDER_CASE& t = GetParam();
    CLoopRun r(t.nQps, t.nIters, t.nCqMod, t.nPostList);
    r.p.cq_mod_remainder = t.bRemainder;
    ASSERT_EQ(run_iter_bw(&r.c, &r.p), 0);
    EXPECT_EQ(r.oDev.nPosts, t.nPosts);
    EXPECT_EQ(r.oDev.nSignalled, t.nSignalled);
    for (int i = 0; i < t.nQps; ++i)
    {
        EXPECT_EQ(r.vScnt[static_cast<size_t>(i)], t.nIters) << "qp " << i;
        if (t.bRemainder)
        {
            EXPECT_EQ(r.vCcnt[static_cast<size_t>(i)], t.nIters) << "qp " << i;
        }
    }
    // Every stamp of the run is taken: the last completion's too.
    EXPECT_NE(r.vComp[t.nIters * static_cast<uint64_t>(t.nQps) - 1], 0u);
    EXPECT_NE(r.vPost[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaSenderFakeCqTest,
    testing::Values(T_SENDER_CASE{"Iters1000CqMod100", 1, 1000, 100, 1, false, 1000, 10},
                    T_SENDER_CASE{"RemainderCreditsTheLastFifty", 1, 1050, 100, 1, true, 1050, 11},
                    T_SENDER_CASE{"TwoQps", 2, 500, 50, 1, false, 1000, 20},
                    T_SENDER_CASE{"PostListOfFourLeavesThePreparedFlags", 1, 64, 4, 4, false, 64, 16},
                    T_SENDER_CASE{"CqModOneSignalsEveryPost", 1, 300, 1, 1, false, 300, 300}),
    [](const testing::TestParamInfo<T_SENDER_CASE>& i) { return std::string(i.param.pcName); });

TEST(RdmaSenderFakeCqTest, ScatterAddressWalksTheSlotsOfItsArea)
{
    CLoopRun r(1, 8, 1, 1);
    r.vSendSges[0].addr = r.vLocal[0];
    r.p.size = 1000;   // four 1024-byte slots in a 4096-byte stride
    std::vector<uint64_t> vSeen;
    static std::vector<uint64_t>* s_pvSeen = nullptr;
    s_pvSeen = &vSeen;
    r.oDev.Ctx().ops.post_send = [](ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
        s_pvSeen->push_back(wr->sg_list->addr);
        return CFakeDevice::PostSend(qp, wr, bad);
    };
    ASSERT_EQ(run_iter_bw(&r.c, &r.p), 0);
    EXPECT_EQ(vSeen, (std::vector<uint64_t>{0x100000, 0x100400, 0x100800, 0x100C00, 0x100000, 0x100400, 0x100800,
                                            0x100C00}));
}

// A timed run has one stamp of each kind, the sample window's; without skip_peak its posts must not
// be stamped into entries it does not have.
TEST(RdmaSenderFakeCqTest, TimedRunWithoutSkipPeakStampsOnlyItsWindow)
{
    CLoopRun r(1, 0, 1, 1);
    r.p.test_type = BY_DURATION;
    r.p.duration = 1;
    r.p.margin = 0;
    r.p.skip_peak = 0;
    r.vPost.assign(1, 0);
    r.vComp.assign(1, 0);
    r.p.post_stamps = r.vPost.data();
    r.p.completion_stamps = r.vComp.data();
    ASSERT_EQ(run_iter_bw(&r.c, &r.p), 0);
    EXPECT_GT(r.oDev.nPosts, 1);
    EXPECT_GT(r.p.iters, 0u);
    EXPECT_EQ(r.vPost[0], g_rdma_timed.sample_start_cycles.load());
    EXPECT_EQ(r.vComp[0], g_rdma_timed.sample_end_cycles.load());
}

TEST(RdmaSenderFakeCqTest, ErrorCompletionIsFatal)
{
    CLoopRun r(1, 1000, 100, 1);
    r.oDev.nErrorAt = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw(&r.c, &r.p), 1);
    const std::string s = testing::internal::GetCapturedStderr();
    EXPECT_NE(s.find(" Completion with error at client\n Failed status 10: wr_id 0 syndrom 0x0\n"), std::string::npos)
        << s;
    EXPECT_LT(r.vCcnt[0], 1000u);
}

// A sender's request that fails as a peer's end makes it fail (retries exceeded, or flushed behind
// such a one) while its side channel says the peer is gone: the cause is said after the status
// line. Another status, or a peer still there, is this side's own failure and says no more.
struct T_PEER_LEFT_CASE
{
    const char* pcName;
    ibv_wc_status eStatus;
    bool bPeerGone;
    bool bSaid;
};

void PrintTo(const T_PEER_LEFT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaPeerLeftFakeCqTest : public testing::TestWithParam<T_PEER_LEFT_CASE> {};

TEST_P(RdmaPeerLeftFakeCqTest, FailedCompletionNamesTheLeavingPeer)
{
    const T_PEER_LEFT_CASE& tc = GetParam();
    int anFd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, anFd), 0);
    if (tc.bPeerGone) ::close(anFd[1]);
    CLoopRun r(1, 1000, 100, 1);
    r.oDev.nErrorAt = 3;
    r.oDev.eErrorStatus = tc.eStatus;
    rdma_watch_side_channel(anFd[0], nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw(&r.c, &r.p), 1);
    const std::string s = testing::internal::GetCapturedStderr();
    rdma_watch_side_channel(-1, nullptr);
    ::close(anFd[0]);
    if (!tc.bPeerGone) ::close(anFd[1]);
    EXPECT_NE(s.find(" Failed status " + std::to_string(tc.eStatus) + ": wr_id 0 syndrom 0x0\n"), std::string::npos) << s;
    EXPECT_EQ(s.find(" The peer left during the run: its side channel closed, and its end failed this completion\n") !=
                  std::string::npos,
              tc.bSaid)
        << s;
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaPeerLeftFakeCqTest,
                         testing::Values(T_PEER_LEFT_CASE{"RetriesExceededPeerGone", IBV_WC_RETRY_EXC_ERR, true, true},
                                         T_PEER_LEFT_CASE{"FlushedPeerGone", IBV_WC_WR_FLUSH_ERR, true, true},
                                         T_PEER_LEFT_CASE{"RetriesExceededPeerThere", IBV_WC_RETRY_EXC_ERR, false, false},
                                         T_PEER_LEFT_CASE{"AccessErrorPeerGone", IBV_WC_REM_ACCESS_ERR, true, false}),
                         [](const testing::TestParamInfo<T_PEER_LEFT_CASE>& i) { return std::string(i.param.pcName); });

TEST(RdmaSenderFakeCqTest, FailedPollIsReportedWithItsResult)
{
    CLoopRun r(1, 1000, 100, 1);
    r.oDev.nPollFailAt = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw(&r.c, &r.p), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "poll CQ failed -1\n");
}

struct T_WARMUP_CASE
{
    const char* pcName;
    int nPostList;
    int nCqMod;
    int nPosts;   // requests the warm-up posts
};

void PrintTo(const T_WARMUP_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaWarmUpFakeCqTest : public testing::TestWithParam<T_WARMUP_CASE> {};

// The requests carry the flags the engine prepares: signalled on every cq_mod-th request of a list,
// so a single request under moderation is not signalled at all. The warm-up collects what it caused
// and leaves the measured run a clean completion queue and its prepared flags.
TEST_P(RdmaWarmUpFakeCqTest, CollectsEveryCompletionItCausesAndNoMore)
{
    const T_WARMUP_CASE& t = GetParam();
    CLoopRun r(1, 64, t.nCqMod, t.nPostList);
    r.p.cq_mod_remainder = 1;
    for (size_t j = 0; j < r.vSendWrs.size(); ++j)
        r.vSendWrs[j].send_flags = (j + 1) % static_cast<size_t>(t.nCqMod) == 0 ? IBV_SEND_SIGNALED : 0;
    std::vector<unsigned> vPrepared;
    for (const ibv_send_wr& wr : r.vSendWrs) vPrepared.push_back(wr.send_flags);
    r.oDev.nPollLimit = 10000;   // a wait for completions that never come fails instead of hanging
    ASSERT_EQ(warm_up_sends(&r.c, &r.p), 0);
    EXPECT_EQ(r.oDev.nPosts, t.nPosts);
    EXPECT_TRUE(r.oDev.dSend.empty()) << "completions left for the measured run";
    for (size_t j = 0; j < r.vSendWrs.size(); ++j) EXPECT_EQ(r.vSendWrs[j].send_flags, vPrepared[j]) << j;

    r.oDev.nPollLimit = -1;
    r.oDev.nPosts = 0;
    ASSERT_EQ(run_iter_bw(&r.c, &r.p), 0);
    EXPECT_EQ(r.oDev.nPosts, 64);
    EXPECT_EQ(r.vCcnt[0], 64u);
    EXPECT_TRUE(r.oDev.dSend.empty()) << "the measured run ended before its own completions";
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaWarmUpFakeCqTest,
                         testing::Values(T_WARMUP_CASE{"ModeratedSingleRequest", 1, 100, 128},
                                         T_WARMUP_CASE{"ListOfFourSignallingTwo", 4, 2, 4}),
                         [](const testing::TestParamInfo<T_WARMUP_CASE>& i) { return std::string(i.param.pcName); });

// ---- burst latency ----

// The request as the engine prepares it under moderation: a single request is signalled only when
// cq_mod is 1.
CLoopRun& BurstRun(CLoopRun& r)
{
    r.p.test_kind = KIND_LAT_UNDER_LOAD;
    r.p.verb = SEND;
    r.p.burst_size = 4;
    r.p.reply_every = 1;
    r.vSendWrs[0].opcode = IBV_WR_SEND;
    r.vSendWrs[0].send_flags = r.p.cq_mod == 1 ? IBV_SEND_SIGNALED : 0;
    r.oDev.nPollLimit = 10000;   // a wait for completions that never come fails instead of hanging
    return r;
}

// The peer answers every message at once.
TEST(RdmaBurstFakeCqTest, SenderUnderModerationGetsOneCompletionPerCqModSends)
{
    CLoopRun r(1, 100, 10, 1);
    BurstRun(r);
    r.oDev.fnOnPost = [](CFakeDevice& d, const ibv_send_wr&) { d.dRecv.push_back(ibv_wc{}); };
    ASSERT_EQ(lat_loop_burst(&r.c, &r.p), 0);
    EXPECT_EQ(r.oDev.nPosts, 100);
    EXPECT_EQ(r.oDev.nSignalled, 10);
    EXPECT_TRUE(r.oDev.dRecv.empty());
    EXPECT_NE(r.vComp[99], 0u);
}

// Every reply is counted done by its own completion; a send queue of four is full after four.
TEST(RdmaBurstFakeCqTest, ResponderUnderModerationStillSeesEachReplyComplete)
{
    CLoopRun r(1, 100, 10, 1);
    BurstRun(r);
    r.p.role = SERVER;
    r.p.tx_depth = 4;
    for (int k = 0; k < 100; ++k) r.oDev.dRecv.push_back(ibv_wc{});
    ASSERT_EQ(lat_loop_burst_server(&r.c, &r.p), 0);
    EXPECT_EQ(r.oDev.nPosts, 100);
    EXPECT_EQ(r.oDev.nRecvPosts, 100);
    EXPECT_LE(r.oDev.nMaxOutstanding, 4);
}

TEST(RdmaReceiverFakeCqTest, ReceivesEveryMessageAndRepostsOnlyWhatTheRunStillNeeds)
{
    CLoopRun r(2, 100, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    r.c.recv_posted = 64;
    r.QueueReceives(200, IBV_WC_RECV_RDMA_WITH_IMM);
    ASSERT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    EXPECT_TRUE(r.oDev.dRecv.empty());
    // Each QP had 64 receives out and needs 100: 36 more each.
    EXPECT_EQ(r.oDev.nRecvPosts, 2 * 36);
    EXPECT_NE(r.vPost[0], 0u);
    EXPECT_NE(r.vComp[0], 0u);
    EXPECT_EQ(g_rdma_timed.received_count.load(), 200u);
    EXPECT_EQ(g_rdma_timed.received_seen.load(), 0);
}

// A timed receiver starts its timer at its first message; the state a finished run left behind must
// not end it before then.
TEST(RdmaReceiverFakeCqTest, TimedRunIsNotEndedByTheStateOfTheRunBefore)
{
    g_rdma_timed.state.store(END_STATE);
    CLoopRun r(1, 0, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    r.p.test_type = BY_DURATION;
    r.p.duration = 1;
    r.p.margin = 0;
    r.QueueReceives(50, IBV_WC_RECV_RDMA_WITH_IMM);
    ASSERT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    EXPECT_TRUE(r.oDev.dRecv.empty());
    EXPECT_EQ(r.p.iters, 50u);   // sampling starts with the first message when there is no margin
    EXPECT_EQ(r.p.state, END_STATE);
}

TEST(RdmaReceiverFakeCqTest, ReceiveErrorIsFatalAndNamesTheQpsCount)
{
    CLoopRun r(1, 100, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    ibv_wc wc{};
    r.oDev.dRecv.push_back(wc);
    wc.status = IBV_WC_LOC_PROT_ERR;
    r.oDev.dRecv.push_back(wc);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              " Completion with error at server\n Failed status 4: wr_id 0 syndrom 0x0\n rcnt=1\n");
}

// A quiet iteration run ends at the watchdog's bound, whatever its total: iterations times queue
// pairs past 2^31 (up to 2^32 a queue pair) are waited for whole, never cut to 32 bits, where a
// total of 2^32 is none and the receiver would wait for ever.
struct T_QUIET_CASE
{
    const char* pcName;
    int nQps;
    uint64_t nIters;
    const char* pcCounts;
};

void PrintTo(const T_QUIET_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaQuietReceiverFakeCqTest : public testing::TestWithParam<T_QUIET_CASE> {};

TEST_P(RdmaQuietReceiverFakeCqTest, WatchdogEndsAQuietIterationRun)
{
    const T_QUIET_CASE& tc = GetParam();
    CLoopRun r(tc.nQps, 100, 1, 1);
    r.p.iters = tc.nIters;   // the receiver stamps only the run's start and end: no arrays of the total
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    ibv_wc wc{};
    for (int k = 0; k < 5; ++k) r.oDev.dRecv.push_back(wc);
    r.oDev.nEmptyRecvPollsBeforeWatchdog = 3;
    r.oDev.nRecvPollLimit = 1000;   // a watchdog that never gives its verdict ends in a failed poll
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 1);
    const std::string s = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.p.watchdog_expired, 1) << s;
    EXPECT_NE(s.find(tc.pcCounts), std::string::npos) << s;
    EXPECT_EQ(g_rdma_timed.received_seen.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaQuietReceiverFakeCqTest,
    testing::Values(T_QUIET_CASE{"HundredIterations", 1, 100, "Total Received=5, Total Iters Required=100\n"},
                    T_QUIET_CASE{"TwoToTheThirtyTwoIterations", 1, 4294967296ULL,
                                 "Total Received=5, Total Iters Required=4294967296\n"},
                    T_QUIET_CASE{"TwoToTheThirtyOneOnTwoQueuePairs", 2, 2147483648ULL,
                                 "Total Received=5, Total Iters Required=4294967296\n"}),
    [](const testing::TestParamInfo<T_QUIET_CASE>& i) { return std::string(i.param.pcName); });

// Messages already queued when the receiver starts arrived after its sender's run began: its
// clock starts on entry (after the side channel's sync), not at the first non-empty batch, where
// they would count as received in no time.
TEST(RdmaReceiverFakeCqTest, ClockStartsBeforeTheFirstPoll)
{
    CLoopRun r(1, 5, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    ibv_wc wc{};
    for (int k = 0; k < 5; ++k) r.oDev.dRecv.push_back(wc);
    uint64_t nFirstPoll = 0;
    r.oDev.fnOnRecvPoll = [&](CFakeDevice&) {
        if (nFirstPoll == 0) nFirstPoll = rdma_cycles_now();
    };
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    ASSERT_NE(nFirstPoll, 0U);
    EXPECT_NE(r.p.post_stamps[0], 0U);
    EXPECT_LE(r.p.post_stamps[0], nFirstPoll);
}

// A receiver that released its sender long before the first message came (the release's round trip
// on a loaded host): its clock starts at the first message, the messages of that first look
// counted at the rate of the rest, not at the release, where a short run would look many times
// slower than its sender.
TEST(RdmaReceiverFakeCqTest, ClockStartsAtTheFirstMessageAfterTheRelease)
{
    CLoopRun r(1, 100, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    constexpr uint64_t kGap = 50000000;   // cycles from the release to the loop, at the least
    uint64_t nFirstPoll = 0, nLast = 0, nSpacing = 0;
    int nSent = 0;
    r.p.receiver_start = rdma_cycles_now() - kGap;
    const uint64_t nRelease = r.p.receiver_start;
    r.oDev.fnOnRecvPoll = [&](CFakeDevice& d) {
        const uint64_t nNow = rdma_cycles_now();
        // The first look comes when the host lets it, late on a loaded one: the other 99 messages
        // are spaced to span four times the gap it saw, which keeps the run long enough to measure
        // and the first one's share of it well below the gap, however late that look came.
        if (nFirstPoll == 0)
        {
            nFirstPoll = nNow;
            nSpacing = (nNow - nRelease) * 4 / 99;
        }
        if (nSent < 100 && (nSent == 0 || nNow - nLast >= nSpacing))
        {
            d.dRecv.push_back(ibv_wc{});
            ++nSent;
            nLast = nNow;
        }
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    const std::string strErr = testing::internal::GetCapturedStderr();
    ASSERT_NE(nFirstPoll, 0U);
    // Moved off the release, to one message's time before the first look.
    EXPECT_GT(r.p.post_stamps[0], nRelease);
    EXPECT_LE(r.p.post_stamps[0], nFirstPoll);
    EXPECT_EQ(strErr.find("too short"), std::string::npos) << strErr;
}

// Every message already queued at the first look (a receiver taken off its core right after its
// answer), or the rest come within the time the first took after the release: nothing tells when
// they came, so the run is too short to measure, said, and its clock stays at the release, where its
// figure never outruns the sender's.
struct T_SHORT_CASE
{
    const char* pcName;
    int nFirstLook;   // messages the first look finds; the rest come at the next one
};

void PrintTo(const T_SHORT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaShortReceiverFakeCqTest : public testing::TestWithParam<T_SHORT_CASE> {};

TEST_P(RdmaShortReceiverFakeCqTest, RunTooShortToMeasureIsSaid)
{
    CLoopRun r(1, 5, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    r.p.size = 4096;
    int nLook = 0;
    r.oDev.fnOnRecvPoll = [&](CFakeDevice& d) {
        const int nNow = ++nLook == 1 ? GetParam().nFirstLook : nLook == 2 ? 5 - GetParam().nFirstLook : 0;
        for (int k = 0; k < nNow; ++k) d.dRecv.push_back(ibv_wc{});
    };
    r.p.receiver_start = rdma_cycles_now() - 1000000;
    const uint64_t nRelease = r.p.receiver_start;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.p.post_stamps[0], nRelease);
    EXPECT_NE(strErr.find(" Size 4096: too short to measure at the receiver"), std::string::npos) << strErr;
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaShortReceiverFakeCqTest,
                         testing::Values(T_SHORT_CASE{"EveryMessageAtTheFirstLook", 5},
                                         T_SHORT_CASE{"RestFasterThanTheFirstAfterTheRelease", 1}),
                         [](const testing::TestParamInfo<T_SHORT_CASE>& i) { return std::string(i.param.pcName); });

// A timed run's report over a sample window in which no completion arrived: the first posts can
// outlast the window. The window is driven from the completion queue's polls (the sampling ends
// on the second poll after it began), so the case does not depend on the machine's speed.
struct T_WINDOW_CASE
{
    const char* pcName;
    bool bCompletesInWindow;
    int nMeasured;          // what the report says of this side
    const char* pcErr;      // this side's standard error
    const char* pcPeerErr;  // the peer's, from the figures it is sent
};

void PrintTo(const T_WINDOW_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaTimedWindowFakeCqTest : public testing::TestWithParam<T_WINDOW_CASE>
{
protected:
    static double Mhz1000(int) { return 1000.0; }
    void SetUp() override { m_pfnMhz = rdma_set_mhz_function(Mhz1000); }
    void TearDown() override
    {
        alarm(0);
        rdma_set_mhz_function(m_pfnMhz);
    }
    rdma_mhz_fn m_pfnMhz = nullptr;
};

TEST_P(RdmaTimedWindowFakeCqTest, NothingCompletedInTheWindowIsAFailureOnBothSides)
{
    const T_WINDOW_CASE& t = GetParam();
    CLoopRun r(4, 0, 1, 1);
    r.p.test_type = BY_DURATION;
    r.p.duration = 1000;   // the real alarm never comes: the polls end the window
    r.p.margin = 0;
    r.p.skip_peak = 1;
    r.p.size = 8388608;
    r.p.output = OUTPUT_BANDWIDTH;
    r.p.port_rate_gbps = HUGE_VAL;   // the fake device has no link: its figures follow the machine's speed
    static bool s_bCompletes = false;
    static int s_nPollsInWindow = 0;
    static std::deque<ibv_wc> s_dHeld;
    s_bCompletes = t.bCompletesInWindow;
    s_nPollsInWindow = 0;
    s_dHeld.clear();
    r.oDev.fnOnSendPoll = [](CFakeDevice& d) {
        if (g_rdma_timed.state.load() != SAMPLE_STATE) return;
        if (!s_bCompletes)
            while (!d.dSend.empty())
            {
                s_dHeld.push_back(d.dSend.front());
                d.dSend.pop_front();
            }
        if (++s_nPollsInWindow == 2) duration_alarm_handler(SIGALRM);
    };
    ASSERT_EQ(run_iter_bw(&r.c, &r.p), 0);
    ASSERT_EQ(r.p.state, END_STATE);

    bw_results stMine{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(report_bw_measurement(&r.p, &stMine), t.nMeasured);
    const std::string sErr = testing::internal::GetCapturedStderr();
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sErr, t.pcErr);
    EXPECT_EQ(sOut.empty(), t.nMeasured == 0) << sOut;   // no result line of nothing
    EXPECT_EQ(stMine.size, 8388608u);
    EXPECT_EQ(stMine.iters, r.p.iters);

    // The peer reports these figures as they come over the side channel.
    testing::internal::CaptureStderr();
    EXPECT_EQ(peer_bw_measured(&stMine), t.nMeasured);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), t.pcPeerErr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaTimedWindowFakeCqTest,
    testing::Values(T_WINDOW_CASE{"FirstPostsOutlastTheWindow", false, 0,
                                  " Failed: no message completed within the measured window, no bandwidth can be "
                                  "reported\n",
                                  " Failed: the peer completed no message within its measured window, no bandwidth "
                                  "can be reported\n"},
                    T_WINDOW_CASE{"CompletionsInTheWindow", true, 1, "", ""}),
    [](const testing::TestParamInfo<T_WINDOW_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
