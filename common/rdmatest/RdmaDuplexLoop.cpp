// The duplex bandwidth loop: each side sends and receives at once.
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

namespace
{
// Posts on every sending QP of a duplex run while it has room; 1 when a post failed.
int BiPostWhileRoom(test_context* ctx, test_params* p, const CCredits& oCredits, bool bTimed, uint64_t nTotIters,
                    uint64_t& nPosted)
{
    // Fills one queue pair completely before moving to the next. A pair is passed over when it has
    // posted its iterations, when its send queue has no room for a whole post list, or when the
    // peer's credits are used up.
    const bool bWalk = SendWalks(ctx, p);
    const uint64_t nStep = rdma_slot_step(p->size, ctx->cache_line);
    const int n = SendingQps(p);
    for (int i = 0; i < n; ++i)
    {
        // Credit writes share the send queue with data, so they take room too. With tx_depth 128
        // and lists of one, a pair with 127 entries taken may still post and one with 128 must
        // wait.
        const uint64_t nTaken = ctx->scnt[i] + static_cast<uint64_t>(oCredits.vOutstanding[static_cast<size_t>(i)]) - ctx->ccnt[i];
        if (!((ctx->scnt[i] < p->iters || bTimed) &&
              nTaken + static_cast<uint64_t>(p->post_list) <= static_cast<uint64_t>(p->tx_depth)))
            continue;
        // credit_area holds the receive count the peer last reported for this pair. With rx_depth
        // 512, lists of one and a count of 0, posting stops after 511 messages, which keeps the
        // sender from overrunning the peer's receives.
        if (ctx->credits_enabled &&
            static_cast<int64_t>(p->post_list + ctx->scnt[i] - ctx->credit_area[i]) >= p->rx_depth)
            continue;
        AdjustFlagBefore(ctx, p, i, bTimed);
        // Taken just before the post. The bound keeps the index inside the run's total, and as
        // that total is 0 in a timed run, no stamps are written there. A list of several requests
        // gets one stamp, at the index of its first.
        if (!p->skip_peak && nPosted < nTotIters) p->post_stamps[nPosted] = Cycles();
        // Leaves with 0, since the end of the time is no failure; run_iter_bi finds the end state
        // on its next round.
        if (bTimed && duration_poll(p) == END_STATE) break;
        if (PostSend(ctx, i, p) != 0)
        {
            fprintf(stderr, "Couldn't post send: qp %d scnt=%lu \n", i, static_cast<unsigned long>(ctx->scnt[i]));
            return 1;
        }
        if (p->post_list == 1 && bWalk)
        {
            const size_t k = static_cast<size_t>(i);
            // Moves the buffer address for the following message, after the current one was
            // posted. scnt has not been advanced yet, hence the + 1.
            ctx->send_sges[k].addr = rdma_slot_next(ctx->send_sges[k].addr, ctx->local_addrs[i], ctx->scnt[i] + 1,
                                                    ctx->slot_stride, nStep);
        }
        ctx->scnt[i] += static_cast<uint64_t>(p->post_list);
        nPosted += static_cast<uint64_t>(p->post_list);
        AdjustFlagAfter(ctx, p, i, bTimed);
        // Cancels the loop's own increment. The loop still ends because each pass raises scnt
        // until a test above fails.
        --i;   // this QP again while it has room
    }
    return 0;
}

// The send completions of a duplex run: credit writes give their room back, data sends go to
// fnData; 1 on an error completion.
template <class F>
int BiSendCompletions(test_context* ctx, test_params* p, const ibv_wc* pWc, int ne, CCredits& oCredits, uint64_t nPosted,
                      const uint64_t& nCompleted, F&& fnData)
{
    // nCompleted comes by reference, so the count in an error message includes the completions
    // fnData has just added from this same batch.
    for (int k = 0; k < ne; ++k)
    {
        const ibv_wc& wc = pWc[k];
        const int q = QpOf(wc, p);
        if (wc.status != IBV_WC_SUCCESS || q < 0)
        {
            ClientError(wc, nPosted, nCompleted);
            return 1;
        }
        // The opcode tells a credit write from data. In a WRITE_IMM run data completions carry
        // this opcode too, so there they go to fnData.
        if (wc.opcode == IBV_WC_RDMA_WRITE && p->verb != WRITE_IMM)
        {
            if (!ctx->credits_enabled)
            {
                fputs("Polled RDMA_WRITE completion without recv credit request\n", stderr);
                return 1;
            }
            oCredits.Released(q);
            continue;
        }
        fnData(wc, q);
    }
    return 0;
}
}  // namespace

// Runs until sends and receives have both reached the total, or until the time is up. Each round
// posts, polls receives, then polls sends. Returns 0 on a finished run and nonzero on failure;
// after setup, each exit goes through fnEnd.
int run_iter_bi(test_context* ctx, test_params* p)
{
    const bool bTimed = Timed(p);
    const int n = SendingQps(p);
    // A timed run has a total of 0, so the count tests at the top of the loop hold at once and the
    // timer alone decides.
    const uint64_t nTotIters = bTimed ? 0 : p->iters * static_cast<uint64_t>(n);
    if (!SelectPost(ctx, p)) return 1;
    CArray<ibv_wc> aSendWc(RDMA_LOOP_CQ_BATCH);
    CArray<ibv_wc> aRecvWc(static_cast<size_t>(p->rx_depth > 0 ? p->rx_depth : 1));
    CArray<ibv_wc> aCreditWc(static_cast<size_t>(p->tx_depth > 0 ? p->tx_depth : 1));
    CReceiver oRecv(ctx, p);
    CCredits oCredits(p->qp_count, ECreditLoop::kDuplex);
    const int nCreditCount = ctx->credit_count > 0 ? ctx->credit_count : 1;
    uint64_t nPosted = 0, nCompleted = 0;
    bool bPosting = p->role == CLIENT;   // the server answers: it posts after its first receive
    // A timed server's timer starts with its first message: until then the watchdog bounds its wait.
    const bool bArmed = !bTimed || !bPosting;
    if (p->skip_peak) p->post_stamps[0] = Cycles();
    if (!bTimed)
        arm_event_watchdog(nTotIters, p->event_driven);
    else if (!bPosting)
        arm_first_message_watchdog(p);
    if (bTimed && bPosting) start_duration_timer(p);
    bool bSendEmpty = false, bRecvEmpty = false;
    int nResult = 0;
    // Outstanding credit writes are drained before the receiver is finished, and Drain may replace
    // the result it is given.
    auto fnEnd = [&](int nRet) {
        nRet = oCredits.Drain(ctx, p, nRet);
        FinishReceiver(bArmed);
        return nRet;
    };
    // A completed data send of QP q (one per cq_mod posts).
    auto fnData = [&](const ibv_wc&, int q) {
        // Only one in cq_mod sends reports a completion, so each stands for cq_mod messages.
        const uint64_t c = static_cast<uint64_t>(p->cq_mod);
        ctx->ccnt[q] += c;
        nCompleted += c;
        // The count grows in steps of cq_mod and can pass the total. With 1000 messages and a step
        // of 300 it goes from 900 to 1200, and the last stamp is then written at index 999.
        if (!p->skip_peak && nTotIters > 0)
            p->completion_stamps[nCompleted <= nTotIters ? nCompleted - 1 : nTotIters - 1] = Cycles();
        if (bTimed && p->state == SAMPLE_STATE) CountSample(p, q, c);
    };
    for (;;)
    {
        // A timed server hasn't started its timer before its first receive, so the timer isn't
        // polled until then.
        const int nState = bTimed && (bPosting || oRecv.nTotal > 0) ? duration_poll(p) : START_STATE;
        if ((!bTimed || nState == END_STATE) && oRecv.nTotal >= nTotIters && nCompleted >= nTotIters)
        {
            if (p->skip_peak && !bTimed) p->completion_stamps[0] = Cycles();
            return fnEnd(0);
        }
        if (bPosting && BiPostWhileRoom(ctx, p, oCredits, bTimed, nTotIters, nPosted) != 0) return fnEnd(1);
        // Sleeps only when the last poll of both queues found nothing. The flags start out false,
        // so both queues are polled before the first wait.
        if (p->event_driven && bSendEmpty && bRecvEmpty && WaitBothChannels(ctx) != 0) return fnEnd(1);
        int ne = ibv_poll_cq(ctx->recv_cq, p->rx_depth, aRecvWc.get());
        if (ne < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", ne);
            return fnEnd(1);
        }
        bRecvEmpty = ne == 0;
        if (ne > 0 && !bPosting)
        {
            bPosting = true;
            if (bTimed)
            {
                disarm_event_watchdog();
                start_duration_timer(p);
            }
        }
        for (int k = 0; k < ne; ++k)
        {
            const ibv_wc& wc = aRecvWc[static_cast<size_t>(k)];
            const int q = QpOf(wc, p);
            if (wc.status != IBV_WC_SUCCESS || q < 0)
            {
                ServerError(wc, oRecv.nTotal);
                return fnEnd(1);
            }
            nResult = oRecv.Received(q, bTimed, false);
            // A credit is due at each multiple of nCreditCount, counted afresh after every
            // rx_depth receives. With a depth of 512 and a count of 200 that is after 200, 400 and
            // 512 receives, then 712.
            if (nResult == 0 && ctx->credits_enabled &&
                oRecv.vRcnt[static_cast<size_t>(q)] % static_cast<uint64_t>(p->rx_depth > 0 ? p->rx_depth : 1) %
                        static_cast<uint64_t>(nCreditCount) ==
                    0)
                nResult = oCredits.Send(ctx, p, q, oRecv.vRcnt[static_cast<size_t>(q)], aCreditWc.get(), fnData);
            if (nResult != 0) return fnEnd(nResult);
        }
        // Looked at only when no receive arrived in this round. The flag lets the caller tell an
        // expired watchdog from the other failures, which also return 1.
        if (ne == 0 && watchdog_poll())
        {
            p->watchdog_expired = 1;
            return fnEnd(1);
        }
        // A closed side channel means that the peer is gone, so an idle receive queue would never
        // fill again.
        if (ne == 0 && rdma_side_channel_closed()) return fnEnd(1);
        ne = ibv_poll_cq(ctx->send_cq, RDMA_LOOP_CQ_BATCH, aSendWc.get());
        if (ne < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", ne);
            return fnEnd(1);
        }
        bSendEmpty = ne == 0;
        if (BiSendCompletions(ctx, p, aSendWc.get(), ne, oCredits, nPosted, nCompleted, fnData) != 0) return fnEnd(1);
    }
}

