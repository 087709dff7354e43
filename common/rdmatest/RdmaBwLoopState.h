#pragma once
// The bandwidth loops' shared state: the flows of the first scatter entries, the receive credits
// and the receiving side's repost rule (RdmaBwLoops.cpp, RdmaEndlessLoops.cpp, RdmaDuplexLoop.cpp).
#include <algorithm>
#include <vector>

#include "rdmatest/RdmaLoopSupport.h"

namespace qkloop
{
// Flow and slot state of the senders' and receivers' first scatter entries.
struct CFlows
{
    int nFlows = 1;
    int nBurst = 1;
    int nIndex = 0;
    int nInBurst = 0;
    uint64_t nPrimary = 0;
    uint64_t nRegion = 0;
    uint64_t nOffset = 0;

    void Init(int nFlowCount, int nFlowsBurst, uint64_t nFirst, uint64_t nRegionBytes)
    {
        nFlows = nFlowCount;
        nBurst = nFlowsBurst > 0 ? nFlowsBurst : 1;
        nPrimary = nFirst;
        nRegion = nRegionBytes;
    }
    // After a post; true when the first entry moved to the next flow.
    bool Advance(ibv_sge* pFirst)
    {
        if (nFlows <= 1 || ++nInBurst < nBurst) return false;
        nInBurst = 0;
        nIndex = (nIndex + 1) % nFlows;
        nOffset = static_cast<uint64_t>(nIndex) * nRegion;
        pFirst->addr = nPrimary + nOffset;
        return true;
    }
};

inline bool SendWalks(const test_context* ctx, const test_params* p)
{
    return p->post_list == 1 && (p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD) &&
           rdma_slot_walks(ctx->slot_stride, p->size);
}

inline bool RecvWalks(const test_context* ctx, const test_params* p)
{
    return p->recv_post_list == 1 && (p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD) &&
           rdma_slot_walks(ctx->slot_stride, RecvLength(p));
}

inline bool RemoteWalks(const test_params* p)
{
    return p->verb == WRITE || p->verb == WRITE_IMM || p->verb == READ || p->verb == ATOMIC;
}

inline uint64_t& RemoteAddr(test_context* ctx, test_params* p, int i)
{
    ibv_send_wr& wr = ctx->send_wrs[static_cast<size_t>(i) * p->post_list];
    return p->verb == ATOMIC ? wr.wr.atomic.remote_addr : wr.wr.rdma.remote_addr;
}

inline void AdjustFlagBefore(test_context* ctx, test_params* p, int i, bool bTimed)
{
    if (p->post_list != 1) return;
    if (rdma_unsignal_before_post(ctx->scnt[i], p->cq_mod, p->iters, bTimed))
        ctx->send_wrs[i].send_flags &= ~static_cast<unsigned>(IBV_SEND_SIGNALED);
}

inline void AdjustFlagAfter(test_context* ctx, test_params* p, int i, bool bTimed)
{
    if (p->post_list != 1) return;
    if (rdma_signal_after_post(ctx->scnt[i], p->cq_mod, p->iters, bTimed))
        ctx->send_wrs[i].send_flags |= IBV_SEND_SIGNALED;
}

// Which loop a credit write belongs to: each reports its failures in its own words.
enum class ECreditLoop
{
    kServer,
    kEndless,
    kDuplex
};

// The receive-credit bookkeeping of a receiver; inert unless credits_enabled.
struct CCredits
{
    std::vector<int> vOutstanding;
    int nTotal = 0;
    ECreditLoop eLoop;

    CCredits(int n, ECreditLoop e) : vOutstanding(static_cast<size_t>(n), 0), eLoop(e) {}

    // Writes QP q's receive count into its credit word and posts the credit write, first waiting
    // while tx_depth writes are outstanding. The duplex loop's send CQ also carries its data
    // completions: while waiting it polls one at a time and hands those to fnData, else they would
    // be taken for credit writes and the run would never see them complete. 0 or 1.
    template <typename FnData>
    int Send(test_context* ctx, test_params* p, int q, uint64_t nRcnt, ibv_wc* pWc, FnData&& fnData)
    {
        const bool bDuplex = eLoop == ECreditLoop::kDuplex;
        ctx->credit_ctrl_buf[q] = static_cast<uint32_t>(nRcnt);
        while (vOutstanding[static_cast<size_t>(q)] >= p->tx_depth)
        {
            const int ne = ibv_poll_cq(ctx->send_cq, bDuplex ? 1 : p->tx_depth, pWc);
            if (ne < 0)
            {
                fprintf(stderr, bDuplex ? "Poll send CQ ne=%d\n" : "Poll send CQ failed ne=%d\n", ne);
                return 1;
            }
            for (int k = 0; k < ne; ++k)
            {
                const int c = QpOf(pWc[k], p);
                const bool bData = bDuplex && pWc[k].opcode != IBV_WC_RDMA_WRITE;
                if (pWc[k].status != IBV_WC_SUCCESS || c < 0)
                {
                    // The outstanding count is at least tx_depth here: one text serves every loop.
                    fprintf(stderr, "Poll send CQ error status=%u qp %d credit=%lu scredit=%d\n",
                            static_cast<unsigned>(pWc[k].status), static_cast<int>(pWc[k].wr_id),
                            static_cast<unsigned long>(nRcnt), vOutstanding[static_cast<size_t>(q)]);
                    return 1;
                }
                if (bData)
                {
                    fnData(pWc[k], c);
                    continue;
                }
                Released(c);
            }
        }
        ibv_send_wr* pBad = nullptr;
        if (ibv_post_send(ctx->qps[q], &ctx->credit_wrs[q], &pBad) != 0)
        {
            const unsigned long nCredit = static_cast<unsigned long>(nRcnt);
            if (eLoop == ECreditLoop::kServer)
                fprintf(stderr, "Couldn't post send qp %d credit = %lu\n", q, nCredit);
            else if (eLoop == ECreditLoop::kEndless)
                fprintf(stderr, "Couldn't post send qp %d credit=%lu\n", q, nCredit);
            else
                fprintf(stderr, "Couldn't post send: qp%lu credit=%lu\n", static_cast<unsigned long>(q), nCredit);
            return 1;
        }
        ++vOutstanding[static_cast<size_t>(q)];
        ++nTotal;
        return 0;
    }
    // One credit write of QP c (-1: of no known QP) completed.
    void Released(int c)
    {
        if (c >= 0) --vOutstanding[static_cast<size_t>(c)];
        --nTotal;
    }
    // A receiver's send CQ carries credit writes only.
    int Send(test_context* ctx, test_params* p, int q, uint64_t nRcnt, ibv_wc* pWc)
    {
        return Send(ctx, p, q, nRcnt, pWc, [](const ibv_wc&, int) {});
    }
    // Drains the writes still out; keeps a failure already met. After a failure the count cannot
    // be trusted (a failed batch may have taken completions with it), so only what has already
    // completed is collected instead of waiting for writes that may never be seen again.
    int Drain(test_context* ctx, test_params* p, int nResult)
    {
        if (nTotal > 0 && nResult == 0 && clean_send_credits(nTotal, ctx->send_cq, p) != 0) nResult = 1;
        if (nTotal > 0 && nResult != 0)
        {
            std::vector<ibv_wc> vWc(static_cast<size_t>(std::max(p->tx_depth, 1)));
            while (ibv_poll_cq(ctx->send_cq, static_cast<int>(vWc.size()), vWc.data()) > 0) {}
        }
        nTotal = 0;
        return nResult;
    }
};

// The receiving side's per-QP state and its repost rule, shared by the receiver and the duplex loop.
struct CReceiver
{
    test_context* ctx;
    test_params* p;
    std::vector<uint64_t> vRcnt, vSince, vPosted;
    CFlows oFlows;
    bool bWalk;
    uint64_t nStep;
    uint64_t nTotal = 0;

    CReceiver(test_context* c, test_params* prm)
        : ctx(c), p(prm), vRcnt(static_cast<size_t>(prm->qp_count), 0), vSince(static_cast<size_t>(prm->qp_count), 0),
          vPosted(static_cast<size_t>(prm->qp_count), static_cast<uint64_t>(c->recv_posted)),
          bWalk(RecvWalks(c, prm)), nStep(rdma_slot_step(RecvLength(prm), c->cache_line))
    {
        if (ctx->recv_sges != nullptr)
            oFlows.Init(p->flows, p->flows_burst, ctx->recv_sges[0].addr, static_cast<uint64_t>(ctx->slot_stride));
    }

    // One successful receive of QP q: 0, or a repost failure (1 or 15).
    int Received(int q, bool bTimed, bool bSrqCounterTotal)
    {
        const size_t i = static_cast<size_t>(q);
        ++vRcnt[i];
        ++nTotal;
        g_rdma_timed.received_count.store(nTotal, std::memory_order_relaxed);
        if (bTimed && p->state == SAMPLE_STATE) CountSample(p, q, 1);
        if (!bTimed && vPosted[i] + static_cast<uint64_t>(p->recv_post_list) > p->iters) return 0;
        if (++vSince[i] < static_cast<uint64_t>(p->recv_post_list) || p->unsolicited_mode) return 0;
        const int nRet = RepostRecv(ctx, p, q, p->use_srq ? nTotal : vRcnt[i], bSrqCounterTotal);
        if (nRet != 0) return nRet;
        vSince[i] -= static_cast<uint64_t>(p->recv_post_list);
        vPosted[i] += static_cast<uint64_t>(p->recv_post_list);
        ibv_sge& sge = ctx->recv_sges[i * static_cast<size_t>(p->recv_post_list)];
        oFlows.Advance(&ctx->recv_sges[0]);
        if (bWalk)
            sge.addr = rdma_slot_next(sge.addr, ctx->recv_addrs[q] + oFlows.nOffset, vPosted[i] + 1, ctx->slot_stride,
                                      nStep);
        return 0;
    }
};

inline void FinishReceiver(bool bArmed)
{
    if (bArmed) disarm_event_watchdog();
    g_rdma_timed.received_seen.store(0);
}
}  // namespace qkloop
