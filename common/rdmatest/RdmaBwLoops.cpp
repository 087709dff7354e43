// The bandwidth loops one way: warm-up, and the sender and receiver by iterations or duration.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "rdmatest/RdmaCpuMhz.h"
#include "rdmatest/RdmaLoopSupport.h"
#include "rdmatest/RdmaOob.h"

#include "rdmatest/RdmaBwLoopState.h"

using namespace qkloop;

int warm_up_sends(test_context* ctx, test_params* p)
{
    // Before the measured loop has chosen one: the routine of this size, not none or the last size's.
    if (!SelectPost(ctx, p)) return 1;
    const int nBatch = p->post_list == 1 ? p->tx_depth : p->post_list;
    CArray<ibv_wc> aWc(static_cast<size_t>(p->tx_depth > 0 ? p->tx_depth : 1));
    (void)ibv_poll_cq(ctx->send_cq, p->tx_depth, aWc.get());
    const int n = SendingQps(p);
    for (int i = 0; i < n; ++i)
    {
        // The completions this QP's warm-up is owed. A single request is signalled on every warm-up
        // post (its prepared flag follows the measured run's moderation and would leave the wait
        // without completions); a list brings the signalled requests it was prepared with, and all
        // of them are collected so that none is left for the measured run to count.
        ibv_send_wr* pList = &ctx->send_wrs[static_cast<size_t>(i) * p->post_list];
        const unsigned nSavedFlags = pList[0].send_flags;
        int nPerPost = 0;
        if (p->post_list == 1)
        {
            pList[0].send_flags |= IBV_SEND_SIGNALED;
            nPerPost = 1;
        }
        else
        {
            for (int j = 0; j < p->post_list; ++j)
                if (pList[j].send_flags & IBV_SEND_SIGNALED) ++nPerPost;
        }
        int nOut = 0, nOwed = 0;
        for (; nOut < nBatch; nOut += p->post_list)
        {
            if (PostSend(ctx, i, p) != 0)
            {
                pList[0].send_flags = nSavedFlags;
                fprintf(stderr, "Couldn't post send during warm up: qp %d scnt=%d \n", i, nOut);
                return 1;
            }
            nOwed += nPerPost;
        }
        pList[0].send_flags = nSavedFlags;
        while (nOwed > 0)
        {
            ibv_wc wc{};
            const int ne = ibv_poll_cq(ctx->send_cq, 1, &wc);
            if (ne < 0) return 1;
            if (ne == 0) continue;
            if (wc.status != IBV_WC_SUCCESS)
            {
                ClientError(wc, static_cast<uint64_t>(nOut), 0);
                return 1;
            }
            --nOwed;
        }
    }
    return 0;
}

int run_iter_bw(test_context* ctx, test_params* p)
{
    const bool bTimed = Timed(p);
    const int n = SendingQps(p);
    const uint64_t nTotIters = bTimed ? 0 : p->iters * static_cast<uint64_t>(n);
    uint64_t nPosted = 0, nCompleted = 0;
    if (!SelectPost(ctx, p)) return 1;
    CArray<ibv_wc> aWc(RDMA_LOOP_CQ_BATCH);

    rdma_rate_limiter stLimiter;
    const bool bLimit = p->rate_limit_type == RATE_SW;
    if (bLimit &&
        rdma_rate_limiter_init(&stLimiter, p->rate_limit, p->size, p->rate_units, p->burst_size,
                               measure_cpu_mhz(p->ignore_cpu_freq)) != 0)
        return 1;

    CFlows oFlows;
    oFlows.Init(p->flows, p->flows_burst, ctx->send_sges[0].addr, ctx->flow_region_bytes);
    const bool bWalk = SendWalks(ctx, p);
    const bool bRemoteWalk = bWalk && RemoteWalks(p);
    const uint64_t nStep = rdma_slot_step(p->size, ctx->cache_line);

    if (bTimed)
    {
        start_duration_timer(p);
        if (p->margin > 0 && g_rdma_timed.state.load() > START_STATE)
        {
            fputs("Failed: margin is not long enough (taking samples before warmup ends)\n", stderr);
            fputs("Please increase margin or decrease tx_depth\n", stderr);
            return 1;
        }
    }
    else if (p->skip_peak)
        p->post_stamps[0] = Cycles();

    bool bLastEmpty = false;
    for (;;)
    {
        const int nState = bTimed ? duration_poll(p) : START_STATE;
        if (nCompleted >= nTotIters && nPosted >= nTotIters)
        {
            if (!bTimed)
            {
                if (p->skip_peak) p->completion_stamps[0] = Cycles();
                return 0;
            }
            if (nState == END_STATE) return 0;
        }
        for (int i = 0; i < n; ++i)
        {
            if (bLimit && !stLimiter.begin(Cycles())) continue;
            while ((ctx->scnt[i] < p->iters || bTimed) &&
                   ctx->scnt[i] + static_cast<uint64_t>(p->post_list) <=
                       ctx->ccnt[i] + static_cast<uint64_t>(p->tx_depth) &&
                   (!ctx->credits_enabled ||
                    static_cast<int64_t>(p->post_list + ctx->scnt[i] - ctx->credit_area[i]) < p->rx_depth) &&
                   (!bLimit || stLimiter.open))
            {
                AdjustFlagBefore(ctx, p, i, bTimed);
                // A timed run's stamps are the sample window's, taken by the timer: its posts have no
                // entries to stamp.
                if (!p->skip_peak && nPosted < nTotIters) p->post_stamps[nPosted] = Cycles();
                if (bTimed && duration_poll(p) == END_STATE) break;
                if (PostSend(ctx, i, p) != 0)
                {
                    fprintf(stderr, "Couldn't post send: qp %d scnt=%lu \n", i, static_cast<unsigned long>(ctx->scnt[i]));
                    return 1;
                }
                oFlows.Advance(&ctx->send_sges[0]);
                if (p->post_list == 1)
                {
                    if (bWalk)
                    {
                        const size_t k = static_cast<size_t>(i);
                        ctx->send_sges[k].addr = rdma_slot_next(ctx->send_sges[k].addr, ctx->local_addrs[i] + oFlows.nOffset,
                                                                ctx->scnt[i] + 1, ctx->slot_stride, nStep);
                        if (bRemoteWalk)
                        {
                            uint64_t& nRemote = RemoteAddr(ctx, p, i);
                            nRemote = rdma_slot_next(nRemote, ctx->peer_addrs[i], ctx->scnt[i] + 1, ctx->slot_stride, nStep);
                        }
                    }
                    ++ctx->scnt[i];
                    ++nPosted;
                }
                else
                {
                    ctx->scnt[i] += static_cast<uint64_t>(p->post_list);
                    nPosted += static_cast<uint64_t>(p->post_list);
                }
                AdjustFlagAfter(ctx, p, i, bTimed);
                if (bLimit) stLimiter.count(p->post_list);
            }
        }
        if (!(nCompleted < nTotIters || (bTimed && nCompleted < nPosted))) continue;
        if (p->event_driven && bLastEmpty)
        {
            const int nWait = WaitEvent(ctx->send_channel);
            if (nWait == RDMA_WAIT_PEER_GONE) return 1;
            if (nWait != 0)
            {
                fputs("Couldn't request CQ notification\n", stderr);
                return 1;
            }
        }
        const int ne = ibv_poll_cq(ctx->send_cq, RDMA_LOOP_CQ_BATCH, aWc.get());
        if (ne < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", ne);
            return 1;
        }
        bLastEmpty = ne == 0;
        for (int k = 0; k < ne; ++k)
        {
            const ibv_wc& wc = aWc[static_cast<size_t>(k)];
            const int q = QpOf(wc, p);
            if (wc.status != IBV_WC_SUCCESS || q < 0)
            {
                ClientError(wc, nPosted, nCompleted);
                return 1;
            }
            const uint64_t c = rdma_completion_credit(ctx->ccnt[q], p->cq_mod, p->iters, p->cq_mod_remainder && !bTimed);
            ctx->ccnt[q] += c;
            nCompleted += c;
            if (!p->skip_peak && nTotIters > 0)
                p->completion_stamps[nCompleted <= nTotIters ? nCompleted - 1 : nTotIters - 1] = Cycles();
            if (bTimed && p->state == SAMPLE_STATE) CountSample(p, q, static_cast<uint64_t>(p->cq_mod));
        }
    }
}

namespace
{
// A receiver released its sender at post_stamps[0]: counted from there, its figure takes in the
// release's round trip, which dwarfs a short run. Its clock starts at the first message instead,
// the messages of that first look (which came before it) counted at the rate of the rest. When
// the rest came faster than the first one after the release, the look cannot tell arrival from
// a queue that waited for it (a receiver descheduled after its answer): the run is too short to
// measure, said, and its figure stays the one from the release, which never outruns the sender.
void StartAtTheFirstMessage(test_params* p, uint64_t nFirstAt, uint64_t nFirstLook, uint64_t nTotal)
{
    const uint64_t nRelease = p->post_stamps[0];
    const uint64_t nEnd = p->completion_stamps[0];
    if (nFirstAt < nRelease || nEnd < nFirstAt || nTotal == 0) return;
    const uint64_t nRest = nTotal > nFirstLook ? nTotal - nFirstLook : 0;
    const uint64_t nWindow = nEnd - nFirstAt;
    if (nRest == 0 || nWindow <= nFirstAt - nRelease)
    {
        fprintf(stderr, " Size %lu: too short to measure at the receiver: its messages came within the time its first"
                        " one took after the release; the figure counts from the release\n",
                static_cast<unsigned long>(p->size));
        return;
    }
    const auto nBefore = static_cast<uint64_t>(static_cast<double>(nWindow) * static_cast<double>(nFirstLook) /
                                               static_cast<double>(nRest));
    p->post_stamps[0] = nFirstAt - std::min(nBefore, nFirstAt - nRelease);
}
}  // namespace

int run_iter_bw_server(test_context* ctx, test_params* p)
{
    const bool bTimed = Timed(p);
    const uint64_t nTotIters = bTimed ? 0 : p->iters * static_cast<uint64_t>(SendingQps(p));
    CArray<ibv_wc> aWc(RDMA_LOOP_CQ_BATCH);
    CArray<ibv_wc> aCreditWc(static_cast<size_t>(p->tx_depth > 0 ? p->tx_depth : 1));
    CReceiver oRecv(ctx, p);
    CCredits oCredits(p->qp_count, ECreditLoop::kServer);
    const int nCreditCount = ctx->credit_count > 0 ? ctx->credit_count : 1;
    const bool bArmed = true;
    if (bTimed)
        arm_first_message_watchdog(p);
    else
        arm_event_watchdog(nTotIters, p->event_driven);
    bool bFirst = true;
    uint64_t nFirstAt = 0, nFirstLook = 0;   // the first look that found messages, and how many
    int nResult = 0;
    // The receiver's clock starts before its answer in the side channel's sync let its sender
    // start: a receiver descheduled after that answer would otherwise count the messages queued
    // meanwhile as received in no time. Without that sync, it starts on entry.
    if (!bTimed && p->test_kind == KIND_BW) p->post_stamps[0] = p->receiver_start != 0 ? p->receiver_start : Cycles();
    for (;;)
    {
        // Until the first message starts this run's timer, the state is the one a run before left.
        int nState = bTimed && !bFirst ? duration_poll(p) : START_STATE;
        if (oRecv.nTotal >= nTotIters)
        {
            if (!bTimed)
            {
                p->completion_stamps[0] = Cycles();
                break;
            }
            if (nState == END_STATE) break;
        }
        if (p->event_driven)
        {
            const int nWait = WaitEvent(ctx->recv_channel, nullptr, bTimed && !bFirst ? p : nullptr);
            if (nWait == RDMA_WAIT_STOPPED)
            {
                p->watchdog_expired = 1;
                nResult = 1;
                break;
            }
            if (nWait == RDMA_WAIT_PEER_GONE)
            {
                nResult = 1;
                break;
            }
            if (nWait != 0)
            {
                fputs(" Failed to notify events to CQ\n", stderr);
                nResult = 1;
                break;
            }
        }
        int ne = 0;
        while (!(bTimed && nState == END_STATE))
        {
            ne = ibv_poll_cq(ctx->recv_cq, RDMA_LOOP_CQ_BATCH, aWc.get());
            if (ne < 0)
            {
                fprintf(stderr, "Poll Receive CQ failed %d\n", ne);
                nResult = 1;
                break;
            }
            if (ne == 0) break;
            if (bFirst)
            {
                bFirst = false;
                nFirstAt = Cycles();
                nFirstLook = static_cast<uint64_t>(ne);
                if (bTimed)
                {
                    disarm_event_watchdog();   // the run's own timer ends it from now on
                    start_duration_timer(p);
                }
                nState = bTimed ? duration_poll(p) : nState;
            }
            for (int k = 0; k < ne && nResult == 0; ++k)
            {
                const ibv_wc& wc = aWc[static_cast<size_t>(k)];
                const int q = QpOf(wc, p);
                if (wc.status != IBV_WC_SUCCESS || q < 0)
                {
                    ServerError(wc, q < 0 ? 0 : oRecv.vRcnt[static_cast<size_t>(q)]);
                    nResult = 1;
                    break;
                }
                nResult = oRecv.Received(q, bTimed, true);
                if (nResult == 0 && ctx->credits_enabled &&
                    oRecv.vRcnt[static_cast<size_t>(q)] % static_cast<uint64_t>(p->rx_depth > 0 ? p->rx_depth : 1) %
                            static_cast<uint64_t>(nCreditCount) ==
                        0)
                    nResult = oCredits.Send(ctx, p, q, oRecv.vRcnt[static_cast<size_t>(q)], aCreditWc.get());
            }
            if (nResult != 0) break;
            if (bTimed) nState = duration_poll(p);
        }
        if (nResult != 0) break;
        if (ne == 0 && watchdog_poll())
        {
            p->watchdog_expired = 1;
            nResult = 1;
            break;
        }
        if (ne == 0 && rdma_side_channel_closed())
        {
            nResult = 1;
            break;
        }
    }
    if (nResult == 0 && !bTimed && p->test_kind == KIND_BW && p->receiver_start != 0)
        StartAtTheFirstMessage(p, nFirstAt, nFirstLook, nTotIters);
    nResult = oCredits.Drain(ctx, p, nResult);
    FinishReceiver(bArmed);
    return nResult;
}
