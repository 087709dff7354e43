#pragma once
// A device context whose post, poll and flow-rule operations are ours, and the records of one loop
// run over it, so that the measurement loops' counts, flags and failure paths can be driven exactly.
#include <infiniband/verbs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaTimed.h"

namespace qkfake
{
// The watchdog's look once its whole bound has passed on the clock since it last saw progress.
inline void WatchdogLookAfterTheBound()
{
    g_rdma_timed.progress_ns.store(g_rdma_timed.progress_ns.load() - 86400ULL * 1000000000ULL);
    event_watchdog_handler(SIGALRM);
}

// One fake device: every post is counted; a signalled send completes on the send CQ, a posted
// receive list is counted, a flow rule is kept until destroyed. Faults: an error status on the
// n-th completion, a failing poll, a failing rule creation or removal.
struct CFakeDevice;
// The context the loops see, and the way back from it to its device.
struct T_FAKE_CONTEXT
{
    verbs_context stVctx;   // the flow operations sit in front of its ibv_context
    CFakeDevice* pDevice;
};

struct CFakeDevice
{
    T_FAKE_CONTEXT stOwn{};
    verbs_context& stVctx = stOwn.stVctx;
    ibv_cq stSendCq{}, stRecvCq{};
    std::vector<ibv_qp> vQps;
    std::deque<ibv_wc> dSend, dRecv;
    int nPosts = 0;                // send work requests posted
    int nSignalled = 0;
    int nRecvPosts = 0;
    int nErrorAt = -1;             // completion index (from 0) that carries an error status
    ibv_wc_status eErrorStatus = IBV_WC_REM_ACCESS_ERR;   // and which
    int nPollFailAt = -1;          // send-poll call index (from 0) that returns -1
    int nPolls = 0;
    int nPollLimit = -1;           // send polls after which every poll fails: a stalled loop ends
    int nRecvPollLimit = -1;       // the same for receive polls
    int nRecvPolls = 0;
    int nEmptyRecvPollsBeforeWatchdog = -1;
    int nEmptyRecvPolls = 0;
    std::vector<int> vOutstanding;  // per QP (its wr_id): signalled sends not yet polled
    int nMaxOutstanding = 0;
    std::function<void(CFakeDevice&, const ibv_send_wr&)> fnOnPost;  // before a request is counted
    std::function<void(CFakeDevice&)> fnOnSendPoll;                  // the peer's turn
    std::function<void(CFakeDevice&)> fnOnRecvPoll;                  // before a receive poll
    std::set<ibv_flow*> setFlows;  // rules alive
    int nFlowsCreated = 0;
    int nFlowCreateFailAt = -1;    // creation call index (from 0) that fails with EINVAL
    int nFlowDestroyFailAt = -1;   // removal call index (from 0) that fails with EBUSY
    int nFlowDestroys = 0;

    ibv_context& Ctx() { return stVctx.context; }
    static CFakeDevice* Of(ibv_context* p)
    {
        return reinterpret_cast<T_FAKE_CONTEXT*>(reinterpret_cast<char*>(p) - offsetof(verbs_context, context))->pDevice;
    }

    static int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr**)
    {
        CFakeDevice* d = Of(qp->context);
        for (; wr != nullptr; wr = wr->next)
        {
            if (d->fnOnPost) d->fnOnPost(*d, *wr);
            ++d->nPosts;
            if (!(wr->send_flags & IBV_SEND_SIGNALED)) continue;
            ibv_wc wc{};
            wc.wr_id = wr->wr_id;
            wc.opcode = wr->opcode == IBV_WR_SEND || wr->opcode == IBV_WR_SEND_WITH_IMM ? IBV_WC_SEND : IBV_WC_RDMA_WRITE;
            wc.status = d->nSignalled == d->nErrorAt ? d->eErrorStatus : IBV_WC_SUCCESS;
            ++d->nSignalled;
            d->dSend.push_back(wc);
            if (wr->wr_id < d->vOutstanding.size())
                d->nMaxOutstanding = std::max(d->nMaxOutstanding, ++d->vOutstanding[wr->wr_id]);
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
        if (bSend && (d->nPolls++ == d->nPollFailAt || (d->nPollLimit >= 0 && d->nPolls > d->nPollLimit))) return -1;
        if (!bSend && d->nRecvPollLimit >= 0 && ++d->nRecvPolls > d->nRecvPollLimit) return -1;
        if (bSend && d->fnOnSendPoll) d->fnOnSendPoll(*d);
        if (!bSend && d->fnOnRecvPoll) d->fnOnRecvPoll(*d);
        std::deque<ibv_wc>& q = bSend ? d->dSend : d->dRecv;
        int k = 0;
        for (; k < n && !q.empty(); ++k)
        {
            wc[k] = q.front();
            q.pop_front();
            if (bSend && wc[k].wr_id < d->vOutstanding.size()) --d->vOutstanding[wc[k].wr_id];
        }
        // Nothing arrives: let the watchdog's alarm come, as 60 quiet seconds would.
        if (!bSend && k == 0 && d->nEmptyRecvPollsBeforeWatchdog >= 0 &&
            ++d->nEmptyRecvPolls > d->nEmptyRecvPollsBeforeWatchdog)
            WatchdogLookAfterTheBound();
        return k;
    }

    static int ReqNotify(ibv_cq*, int) { return 0; }

    static ibv_flow* CreateFlow(ibv_qp* qp, ibv_flow_attr*)
    {
        CFakeDevice* d = Of(qp->context);
        if (d->nFlowsCreated++ == d->nFlowCreateFailAt)
        {
            errno = EINVAL;
            return nullptr;
        }
        auto* pFlow = new ibv_flow{};
        pFlow->context = qp->context;
        d->setFlows.insert(pFlow);
        return pFlow;
    }
    static int DestroyFlow(ibv_flow* pFlow)
    {
        CFakeDevice* d = Of(pFlow->context);
        // A refused removal still forgets the rule here, so that a test sees what the loop tried.
        const bool bFail = d->nFlowDestroys++ == d->nFlowDestroyFailAt;
        d->setFlows.erase(pFlow);
        delete pFlow;
        if (bFail) errno = EBUSY;
        return bFail ? EBUSY : 0;
    }

    explicit CFakeDevice(int nQps) : vQps(static_cast<size_t>(nQps)), vOutstanding(static_cast<size_t>(nQps), 0)
    {
        stOwn.pDevice = this;
        stVctx.sz = sizeof(verbs_context);
        stVctx.ibv_create_flow = CreateFlow;
        stVctx.ibv_destroy_flow = DestroyFlow;
        ibv_context& c = Ctx();
        c.abi_compat = __VERBS_ABI_IS_EXTENDED;
        c.ops.post_send = PostSend;
        c.ops.post_recv = PostRecv;
        c.ops.poll_cq = Poll;
        c.ops.req_notify_cq = ReqNotify;
        stSendCq.context = &c;
        stRecvCq.context = &c;
        for (ibv_qp& q : vQps) q.context = &c;
    }
    ~CFakeDevice()
    {
        for (ibv_flow* p : setFlows) delete p;
    }
    CFakeDevice(const CFakeDevice&) = delete;
    CFakeDevice& operator=(const CFakeDevice&) = delete;
};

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
        c.context = &oDev.Ctx();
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

    // Receive-credit flow control as the engine would prepare it: one credit word per QP, written
    // to the peer by a signalled RDMA write with the QP's index as id.
    std::vector<uint32_t> vCreditWords;
    std::vector<ibv_sge> vCreditSges;
    std::vector<ibv_send_wr> vCreditWrs;
    void EnableCredits()
    {
        const size_t n = static_cast<size_t>(p.qp_count);
        vCreditWords.assign(2 * n, 0);
        vCreditSges.assign(n, ibv_sge{});
        vCreditWrs.assign(n, ibv_send_wr{});
        for (size_t i = 0; i < n; ++i)
        {
            vCreditSges[i] = {reinterpret_cast<uintptr_t>(&vCreditWords[i]), 4, 0};
            vCreditWrs[i].wr_id = i;
            vCreditWrs[i].sg_list = &vCreditSges[i];
            vCreditWrs[i].num_sge = 1;
            vCreditWrs[i].opcode = IBV_WR_RDMA_WRITE;
            vCreditWrs[i].send_flags = IBV_SEND_SIGNALED;
        }
        c.credits_enabled = 1;
        c.credit_ctrl_buf = vCreditWords.data();
        c.credit_area = vCreditWords.data() + n;
        c.credit_count = p.rx_depth / 3;
        c.credit_sges = vCreditSges.data();
        c.credit_wrs = vCreditWrs.data();
    }
    bool IsCreditWrite(const ibv_send_wr& wr) const
    {
        return !vCreditWrs.empty() && wr.sg_list == &vCreditSges[wr.wr_id];
    }
    // The receive count each credit write carried, per QP, from RecordCredits on.
    std::map<uint64_t, std::vector<uint32_t>> mCreditsSent;
    void RecordCredits()
    {
        oDev.fnOnPost = [this](CFakeDevice&, const ibv_send_wr& wr) {
            if (IsCreditWrite(wr)) mCreditsSent[wr.wr_id].push_back(*reinterpret_cast<const uint32_t*>(wr.sg_list->addr));
        };
    }

    // Receive completions of QPs 0..n-1 in turn, as a peer sending to every QP would produce.
    void QueueReceives(int nCount, ibv_wc_opcode eOpcode = IBV_WC_RECV)
    {
        for (int k = 0; k < nCount; ++k)
        {
            ibv_wc wc{};
            wc.wr_id = static_cast<uint64_t>(k % p.qp_count);
            wc.opcode = eOpcode;
            oDev.dRecv.push_back(wc);
        }
    }
};

}  // namespace qkfake
