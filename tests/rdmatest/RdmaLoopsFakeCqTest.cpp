// The bandwidth loops against fake completion queues: a device context whose post and poll
// operations are ours, so the loops' counts, flags and failure paths can be driven exactly.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaTimed.h"

namespace {

// One fake device: every post is counted; a signalled send completes on the send CQ, a posted
// receive list is counted. Faults: an error status on the n-th completion, a failing poll.
struct CFakeDevice
{
    ibv_context stCtx{};
    ibv_cq stSendCq{}, stRecvCq{};
    std::vector<ibv_qp> vQps;
    std::deque<ibv_wc> dSend, dRecv;
    int nPosts = 0;                // send work requests posted
    int nSignalled = 0;
    int nRecvPosts = 0;
    int nErrorAt = -1;             // completion index (from 0) that carries an error status
    int nPollFailAt = -1;          // send-poll call index (from 0) that returns -1
    int nPolls = 0;
    int nEmptyRecvPollsBeforeWatchdog = -1;
    int nEmptyRecvPolls = 0;

    static CFakeDevice* Of(ibv_context* p) { return reinterpret_cast<CFakeDevice*>(p); }

    static int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr**)
    {
        CFakeDevice* d = Of(qp->context);
        for (; wr != nullptr; wr = wr->next)
        {
            ++d->nPosts;
            if (!(wr->send_flags & IBV_SEND_SIGNALED)) continue;
            ibv_wc wc{};
            wc.wr_id = wr->wr_id;
            wc.opcode = IBV_WC_RDMA_WRITE;
            wc.status = d->nSignalled == d->nErrorAt ? IBV_WC_REM_ACCESS_ERR : IBV_WC_SUCCESS;
            ++d->nSignalled;
            d->dSend.push_back(wc);
        }
        return 0;
    }
    static int PostRecv(ibv_qp* qp, ibv_recv_wr*, ibv_recv_wr**)
    {
        ++Of(qp->context)->nRecvPosts;
        return 0;
    }
    static int Poll(ibv_cq* cq, int n, ibv_wc* wc)
    {
        CFakeDevice* d = Of(cq->context);
        const bool bSend = cq == &d->stSendCq;
        if (bSend && d->nPolls++ == d->nPollFailAt) return -1;
        std::deque<ibv_wc>& q = bSend ? d->dSend : d->dRecv;
        int k = 0;
        for (; k < n && !q.empty(); ++k)
        {
            wc[k] = q.front();
            q.pop_front();
        }
        // Nothing arrives: let the watchdog's alarm come, as 60 quiet seconds would.
        if (!bSend && k == 0 && d->nEmptyRecvPollsBeforeWatchdog >= 0 &&
            ++d->nEmptyRecvPolls > d->nEmptyRecvPollsBeforeWatchdog)
            event_watchdog_handler(SIGALRM);
        return k;
    }

    explicit CFakeDevice(int nQps) : vQps(static_cast<size_t>(nQps))
    {
        stCtx.ops.post_send = PostSend;
        stCtx.ops.post_recv = PostRecv;
        stCtx.ops.poll_cq = Poll;
        stSendCq.context = &stCtx;
        stRecvCq.context = &stCtx;
        for (ibv_qp& q : vQps) q.context = &stCtx;
    }
};
static_assert(offsetof(CFakeDevice, stCtx) == 0, "the context is the device's first member");

// The records of one loop run over the fake device, with the arrays the loops read.
struct CLoopRun
{
    CFakeDevice oDev;
    test_params p{};
    test_context c{};
    std::vector<ibv_qp*> vQpPtrs;
    std::vector<ibv_sge> vSendSges, vRecvSges;
    std::vector<ibv_send_wr> vSendWrs;
    std::vector<ibv_recv_wr> vRecvWrs;
    std::vector<uint64_t> vScnt, vCcnt, vLocal, vRemote, vRecvAddrs, vPost, vComp;
    std::vector<uint8_t> vPortMap;

    CLoopRun(int nQps, uint64_t nIters, int nCqMod, int nPostList) : oDev(nQps)
    {
        const size_t n = static_cast<size_t>(nQps);
        p.qp_count = nQps;
        p.iters = nIters;
        p.cq_mod = nCqMod;
        p.post_list = nPostList;
        p.recv_post_list = 1;
        p.tx_depth = 128;
        p.rx_depth = 512;
        p.size = 65536;
        p.verb = WRITE;
        p.test_kind = KIND_BW;
        p.conn_type = RC;
        p.role = CLIENT;
        p.flows = 1;
        p.flows_burst = 1;
        p.use_old_post_send = 1;
        p.rate_limit_type = RATE_DISABLED;
        vPost.assign(nIters * n + 1, 0);
        vComp.assign(nIters * n + 1, 0);
        vPortMap.assign(n, 0);
        p.post_stamps = vPost.data();
        p.completion_stamps = vComp.data();
        p.qp_port_map = vPortMap.data();
        for (ibv_qp& q : oDev.vQps) vQpPtrs.push_back(&q);
        vSendSges.assign(n * static_cast<size_t>(nPostList), ibv_sge{});
        vSendWrs.assign(n * static_cast<size_t>(nPostList), ibv_send_wr{});
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < static_cast<size_t>(nPostList); ++j)
            {
                ibv_send_wr& wr = vSendWrs[i * static_cast<size_t>(nPostList) + j];
                wr.wr_id = i;
                wr.sg_list = &vSendSges[i * static_cast<size_t>(nPostList) + j];
                wr.num_sge = 1;
                wr.opcode = IBV_WR_RDMA_WRITE;
                // A list signals its last request, as the prepared lists do.
                wr.send_flags = nPostList == 1 || j + 1 == static_cast<size_t>(nPostList) ? IBV_SEND_SIGNALED : 0;
                wr.next = j + 1 < static_cast<size_t>(nPostList) ? &wr + 1 : nullptr;
            }
        vRecvSges.assign(n, ibv_sge{});
        vRecvWrs.assign(n, ibv_recv_wr{});
        for (size_t i = 0; i < n; ++i)
        {
            vRecvWrs[i].wr_id = i;
            vRecvWrs[i].sg_list = &vRecvSges[i];
            vRecvWrs[i].num_sge = 1;
        }
        vScnt.assign(n, 0);
        vCcnt.assign(n, 0);
        vLocal.assign(n, 0x100000);
        vRemote.assign(n, 0x200000);
        vRecvAddrs.assign(n, 0x300000);
        c.context = &oDev.stCtx;
        c.send_cq = &oDev.stSendCq;
        c.recv_cq = &oDev.stRecvCq;
        c.qps = vQpPtrs.data();
        c.send_sges = vSendSges.data();
        c.recv_sges = vRecvSges.data();
        c.send_wrs = vSendWrs.data();
        c.recv_wrs = vRecvWrs.data();
        c.scnt = vScnt.data();
        c.ccnt = vCcnt.data();
        c.local_addrs = vLocal.data();
        c.peer_addrs = vRemote.data();
        c.recv_addrs = vRecvAddrs.data();
        c.cache_line = 64;
        c.slot_stride = 4096;
        c.msg_size = p.size;
        c.recv_posted = p.rx_depth;
    }
};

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
    r.oDev.stCtx.ops.post_send = [](ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
        s_pvSeen->push_back(wr->sg_list->addr);
        return CFakeDevice::PostSend(qp, wr, bad);
    };
    ASSERT_EQ(run_iter_bw(&r.c, &r.p), 0);
    EXPECT_EQ(vSeen, (std::vector<uint64_t>{0x100000, 0x100400, 0x100800, 0x100C00, 0x100000, 0x100400, 0x100800,
                                            0x100C00}));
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

TEST(RdmaSenderFakeCqTest, FailedPollIsReportedWithItsResult)
{
    CLoopRun r(1, 1000, 100, 1);
    r.oDev.nPollFailAt = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw(&r.c, &r.p), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "poll CQ failed -1\n");
}

TEST(RdmaReceiverFakeCqTest, ReceivesEveryMessageAndRepostsOnlyWhatTheRunStillNeeds)
{
    CLoopRun r(2, 100, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    r.c.recv_posted = 64;
    for (int k = 0; k < 200; ++k)
    {
        ibv_wc wc{};
        wc.wr_id = static_cast<uint64_t>(k % 2);
        wc.opcode = IBV_WC_RECV_RDMA_WITH_IMM;
        r.oDev.dRecv.push_back(wc);
    }
    ASSERT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    EXPECT_TRUE(r.oDev.dRecv.empty());
    // Each QP had 64 receives out and needs 100: 36 more each.
    EXPECT_EQ(r.oDev.nRecvPosts, 2 * 36);
    EXPECT_NE(r.vPost[0], 0u);
    EXPECT_NE(r.vComp[0], 0u);
    EXPECT_EQ(g_rdma_timed.received_count.load(), 200);
    EXPECT_EQ(g_rdma_timed.received_seen.load(), 0);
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

TEST(RdmaReceiverFakeCqTest, WatchdogEndsAQuietIterationRun)
{
    CLoopRun r(1, 100, 1, 1);
    r.p.role = SERVER;
    r.p.verb = WRITE_IMM;
    ibv_wc wc{};
    for (int k = 0; k < 5; ++k) r.oDev.dRecv.push_back(wc);
    r.oDev.nEmptyRecvPollsBeforeWatchdog = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 1);
    const std::string s = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.p.watchdog_expired, 1);
    EXPECT_NE(s.find("Total Received=5, Total Iters Required=100"), std::string::npos) << s;
    EXPECT_EQ(g_rdma_timed.received_seen.load(), 0);
}

}  // namespace
