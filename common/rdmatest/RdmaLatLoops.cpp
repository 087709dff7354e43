// The latency loops: ping-pong through memory, through receive completions and with sends, the
// one-sided loop, and burst latency under a rate limit with its responder.
#include "rdmatest/RdmaCpuMhz.h"
#include "rdmatest/RdmaLoopSupport.h"

using namespace qkloop;

namespace
{
// Spins the gap between two sends; none with latency_gap 0.
struct CGap
{
    uint64_t nCycles = 0;
    explicit CGap(const test_params* p)
    {
        // A clock in MHz is cycles per microsecond, so the gap counts microseconds: a latency_gap
        // of 5 at 2000 MHz gives 10000 cycles.
        if (p->latency_gap != 0)
            nCycles = static_cast<uint64_t>(p->latency_gap * measure_cpu_mhz(p->ignore_cpu_freq));
    }
    // nLast belongs to the caller and holds the end of the previous wait. It is read again after
    // the spin, so a late send moves the next one back instead of shortening its gap.
    void Wait(uint64_t& nLast) const
    {
        if (nCycles == 0) return;
        while (Cycles() - nLast < nCycles) {}
        nLast = Cycles();
    }
};

// An untimed run never reaches duration_poll: the test of bTimed comes first.
bool AtEnd(test_params* p, bool bTimed) { return bTimed && duration_poll(p) == END_STATE; }

// Polls pCq for one completion until one comes or fnStop holds. 1: *pWc holds it (its status is
// the caller's to judge); 0: none came; -1: the poll failed, said with pcPollFailed.
template <class FnStop>
int PollOne(ibv_cq* pCq, ibv_wc* pWc, FnStop&& fnStop, const char* pcPollFailed = "poll CQ failed %d\n")
{
    int ne = 0;
    // The queue is polled before fnStop is asked, so a completion that is already there is taken
    // even when the stop condition holds from the start.
    do
    {
        ne = ibv_poll_cq(pCq, 1, pWc);
    } while (ne == 0 && !fnStop());
    if (ne < 0) fprintf(stderr, pcPollFailed, ne);
    return ne < 0 ? -1 : ne;
}

// Polls one send completion, spinning until it arrives (a timed run at its end stops waiting).
// 0 with *pbGot telling whether one came, 1 on failure.
int OneSendCompletion(test_context* ctx, test_params* p, bool bTimed, uint64_t nScnt, uint64_t nCcnt, bool* pbGot,
                      const char* pcPollFailed = "poll CQ failed %d\n")
{
    ibv_wc wc{};
    // Without bTimed the stop condition stays false, so the spin ends only with a completion or a
    // failed poll.
    const int ne = PollOne(ctx->send_cq, &wc, [&] { return AtEnd(p, bTimed); }, pcPollFailed);
    *pbGot = ne > 0;
    if (ne < 0) return 1;
    if (ne > 0 && wc.status != IBV_WC_SUCCESS)
    {
        ClientError(wc, nScnt, nCcnt);
        return 1;
    }
    return 0;
}

// Repost of one receive request after a latency receive: 0, 1 (SRQ) or 15.
int RepostOne(test_context* ctx, test_params* p, const ibv_wc& wc, uint64_t nRcnt, const char* pcQpFailed)
{
    // The completion's wr_id picks the QP; an id outside the run would index past qps and
    // recv_wrs, so it ends the repost first.
    const int q = QpOf(wc, p);
    if (q < 0) return 1;
    ibv_recv_wr* pBad = nullptr;
    // Each QP owns recv_post_list consecutive requests: QP 2 with lists of 4 starts at index 8.
    ibv_recv_wr* pWr = &ctx->recv_wrs[static_cast<size_t>(q) * p->recv_post_list];
    if (p->use_srq)
    {
        if (ibv_post_srq_recv(ctx->srq, pWr, &pBad) != 0)
        {
            fprintf(stderr, "Couldn't post recv SRQ. QP = %d: counter=%lu\n", q, static_cast<unsigned long>(nRcnt));
            return 1;
        }
        return 0;
    }
    if (ibv_post_recv(ctx->qps[q], pWr, &pBad) != 0)
    {
        fprintf(stderr, pcQpFailed, static_cast<unsigned long>(nRcnt));
        return RDMA_LOOP_REPOST_FAILED;
    }
    return 0;
}

// Receives that one QP can count on. A shared queue's depth is divided among the QPs: rx_depth 512
// with 4 QPs gives 128, while without sharing each QP has the full 512. A qp_count of zero is
// taken as one to keep the division valid.
uint64_t RecvRing(const test_params* p)
{
    const int n = p->qp_count > 0 ? p->qp_count : 1;
    return static_cast<uint64_t>(p->use_srq ? p->rx_depth / n : p->rx_depth);
}

// Ping-pong through memory or through receive completions.
int PingPongWrite(test_context* ctx, test_params* p, bool bImm)
{
    // The post routine must be chosen before the first PostSend, which calls through
    // ctx->post_send unless the old post call is in use.
    if (!SelectPost(ctx, p)) return 1;
    const bool bTimed = Timed(p);
    const CGap oGap(p);
    const int n = p->qp_count;
    ctx->send_sges[0].length = static_cast<uint32_t>(p->size);
    ctx->send_wrs[0].send_flags = IBV_SEND_SIGNALED;
    // The sign is tested before the cast, because a negative inline_size would turn into a huge
    // unsigned number and pass the comparison.
    if (p->inline_size >= 0 && static_cast<uint64_t>(p->inline_size) >= p->size) ctx->send_wrs[0].send_flags |= IBV_SEND_INLINE;
    // Volatile makes every turn of the spin below read memory again; the device changes these
    // bytes without the compiler knowing.
    auto* pcBuf = static_cast<volatile uint8_t*>(ctx->bufs[0]);
    volatile uint8_t* pPost = pcBuf + p->size - 1;
    // The byte to watch is the last one of the message in the first slot behind the send slots;
    // XRC and DC have one slot more before it. With one QP, a 4096-byte slot and size 64 that is
    // offset 4096 + 63 = 4159.
    const uint64_t nSlot = std::max<uint64_t>(static_cast<uint64_t>(ctx->slot_stride), ctx->msg_size);
    volatile uint8_t* pPoll =
        pcBuf + static_cast<uint64_t>(p->conn_type == XRC || p->conn_type == DC ? n + 1 : n) * nSlot + p->size - 1;
    uint64_t nScnt = 0, nCcnt = 0, nRcnt = 0, nLast = Cycles();
    if (bTimed) start_duration_timer(p);
    for (;;)
    {
        // A timed run ends by its state alone, since p->iters is then a result that grows with the
        // samples. An untimed run needs all three counters at iters, so no send completion is left
        // uncollected.
        const int nState = bTimed ? duration_poll(p) : START_STATE;
        if (bTimed ? nState == END_STATE : (nScnt >= p->iters && nCcnt >= p->iters && nRcnt >= p->iters)) return 0;
        // The server skips the receive until it has sent once, so it opens the exchange and the
        // client waits. If both sides waited first, neither would ever send.
        if ((bTimed || nRcnt < p->iters) && !(p->role == SERVER && nScnt == 0))
        {
            // Counted before the wait, because the new count is the value expected in the peer's
            // marker byte. Both sides number from 1 and keep the low eight bits: message 256
            // carries 0 and message 257 carries 1. One byte is enough since the sides take turns.
            ++nRcnt;
            if (!bImm)
            {
                while (*pPoll != static_cast<uint8_t>(nRcnt) && !AtEnd(p, bTimed)) {}
            }
            else
            {
                ibv_wc wc{};
                const int ne = PollOne(ctx->recv_cq, &wc, [&] { return AtEnd(p, bTimed); });
                if (ne < 0) return 1;
                if (ne > 0)
                {
                    if (wc.status != IBV_WC_SUCCESS)
                    {
                        ClientError(wc, nScnt, nCcnt);
                        return 1;
                    }
                    // Receives still posted may already cover the rest of the run. With iters 1000
                    // and a ring of 512, reposting stops after receive 488, as 488 + 512 = 1000. A
                    // timed run has no known end and keeps reposting.
                    const bool bEnough = !bTimed && nRcnt + RecvRing(p) > p->iters;
                    if (!p->unsolicited_mode && !bEnough)
                    {
                        const int nRet = RepostOne(ctx, p, wc, nRcnt, "Couldn't post recv: rcnt=%lu\n");
                        if (nRet != 0) return nRet;
                    }
                }
            }
        }
        if (bTimed || nScnt < p->iters)
        {
            oGap.Wait(nLast);
            // The stamp is taken after the gap and right before the marker byte is written and the
            // request posted. Only untimed runs stamp, because the array is indexed by send number
            // and a timed run has no bound on it.
            if (!bTimed) p->post_stamps[nScnt] = Cycles();
            *pPost = static_cast<uint8_t>(nScnt + 1);
            ++nScnt;
            if (PostSend(ctx, 0, p) != 0)
            {
                fprintf(stderr, "Couldn't post send: scnt=%lu\n", static_cast<unsigned long>(nScnt));
                return 1;
            }
            // A timed run that ends here leaves without collecting the completion of the send just
            // posted.
            if (AtEnd(p, bTimed)) return 0;
        }
        if (bTimed || nCcnt < p->iters)
        {
            bool bGot = false;
            // The completion is taken before the next turn writes the marker byte again, so one
            // send at most is outstanding and its buffer is not changed under it.
            if (OneSendCompletion(ctx, p, bTimed, nScnt, nCcnt, &bGot) != 0) return 1;
            if (bGot)
            {
                ++nCcnt;
                // Completions outside the sample state, such as those of a warm-up, keep the
                // ping-pong going but do not enter the result.
                if (bTimed && p->state == SAMPLE_STATE) ++p->iters;
            }
        }
    }
}
}  // namespace

// Arrival is seen by the marker byte in memory alone, so the receive queue is neither polled nor
// refilled.
int lat_loop_write(test_context* ctx, test_params* p) { return PingPongWrite(ctx, p, false); }

// A write with immediate raises a receive completion at the target, so this variant waits on the
// receive queue instead of the marker byte and reposts what it used.
int lat_loop_write_imm(test_context* ctx, test_params* p) { return PingPongWrite(ctx, p, true); }

// The peer takes no part: one signalled request is posted, its own completion is awaited, and then
// the next goes out. In an untimed run the distance between neighbouring post_stamps is therefore
// one full operation plus any gap.
int lat_loop_one_sided(test_context* ctx, test_params* p)
{
    if (!SelectPost(ctx, p)) return 1;
    const bool bTimed = Timed(p);
    const CGap oGap(p);
    ctx->send_sges[0].length = static_cast<uint32_t>(p->size);
    ctx->send_wrs[0].send_flags = IBV_SEND_SIGNALED;
    uint64_t nScnt = 0, nCcnt = 0, nLast = Cycles();
    if (bTimed) start_duration_timer(p);
    while (bTimed ? duration_poll(p) != END_STATE : nScnt < p->iters)
    {
        oGap.Wait(nLast);
        if (!bTimed) p->post_stamps[nScnt++] = Cycles();
        if (PostSend(ctx, 0, p) != 0)
        {
            fprintf(stderr, "Couldn't post send: scnt=%lu\n", static_cast<unsigned long>(nScnt));
            return 1;
        }
        if (AtEnd(p, bTimed)) return 0;
        // WaitEvent asks for the next notification before it returns, and the queue is polled
        // after that. In the opposite order a completion arriving between the two steps would
        // raise no event.
        if (p->event_driven && WaitEvent(ctx->send_channel, "Couldn't request CQ notification\n") != 0) return 1;
        ibv_wc wc{};
        // In event mode the stop condition is true at once, which makes this a single poll; the
        // sleeping was already done in WaitEvent.
        const int ne = PollOne(ctx->send_cq, &wc, [&] { return p->event_driven || AtEnd(p, bTimed); });
        if (ne < 0) return 1;
        if (ne > 0)
        {
            if (wc.status != IBV_WC_SUCCESS)
            {
                ClientError(wc, nScnt, nCcnt);
                return 1;
            }
            ++nCcnt;
            if (bTimed && p->state == SAMPLE_STATE) ++p->iters;
        }
    }
    return 0;
}

// Ping-pong with sends, where a receive completion marks the arrival. Unlike the write ping-pong,
// the client opens the exchange. Sends are mostly unsignalled, and the send queue is polled only
// after a signalled one.
int lat_loop_send(test_context* ctx, test_params* p)
{
    if (!SelectPost(ctx, p)) return 1;
    const bool bTimed = Timed(p);
    const CGap oGap(p);
    ctx->send_sges[0].length = static_cast<uint32_t>(p->size);
    ctx->send_wrs[0].send_flags = 0;
    if (p->inline_size >= 0 && static_cast<uint64_t>(p->inline_size) >= p->size) ctx->send_wrs[0].send_flags |= IBV_SEND_INLINE;
    // Receive flows lie a whole number of cache lines apart: 100 bytes with 64-byte lines give a
    // step of 128.
    const uint64_t nFlowStep = rdma_slot_step(p->size, ctx->cache_line);
    const uint64_t nRecvFirst = ctx->recv_sges ? ctx->recv_sges[0].addr : 0;
    const uint64_t nSendFirst = ctx->send_sges[0].addr;
    int nRecvFlow = 0, nSendFlow = 0;
    uint64_t nScnt = 0, nRcnt = 0, nLast = Cycles();
    bool bFirstRecv = true;
    for (;;)
    {
        // The duration timer is not running until the first message has arrived, so its state is
        // not asked before then.
        const int nState = bTimed && !bFirstRecv ? duration_poll(p) : START_STATE;
        if (bTimed ? nState == END_STATE : (nScnt >= p->iters && nRcnt >= p->iters)) return 0;
        if ((bTimed || nRcnt < p->iters) && !(p->role == CLIENT && nScnt == 0))
        {
            if (p->event_driven && WaitEvent(ctx->recv_channel, " Failed to notify events to CQ\n") != 0) return 1;
            ibv_wc wc{};
            // Until the first message comes a timed run waits without limit, as there is no end
            // state to reach yet.
            const int ne =
                PollOne(ctx->recv_cq, &wc, [&] { return p->event_driven || (bTimed && !bFirstRecv && AtEnd(p, true)); });
            if (ne < 0) return 1;
            if (ne > 0)
            {
                if (bFirstRecv)
                {
                    // Starting the clock at the first arrival keeps the time the peer needs to get
                    // going out of a timed run.
                    bFirstRecv = false;
                    if (bTimed)
                        start_duration_timer(p);
                    else if (p->test_kind == KIND_BW)
                        p->post_stamps[0] = Cycles();
                }
                if (wc.status != IBV_WC_SUCCESS)
                {
                    ServerError(wc, nRcnt);
                    return 1;
                }
                ++nRcnt;
                // Timed samples are counted per message received here, not per send completion,
                // because most sends give no completion.
                if (bTimed && p->state == SAMPLE_STATE) ++p->iters;
                // The same bound as in the write ping-pong, turned round: repost only while the
                // receives in the ring do not cover the remaining messages.
                if (!p->unsolicited_mode && (bTimed || p->iters >= nRcnt + RecvRing(p)))
                {
                    const int nRet = RepostOne(ctx, p, wc, nRcnt, "Couldn't post recv: rcnt=%lu\n");
                    if (nRet != 0) return nRet;
                    if (p->flows > 1 && ctx->recv_sges)
                    {
                        // The address moves after the repost, so it applies to the next one. With
                        // 4 flows the offsets run 1, 2, 3, 0 steps from the first address.
                        nRecvFlow = (nRecvFlow + 1) % p->flows;
                        ctx->recv_sges[0].addr = nRecvFirst + static_cast<uint64_t>(nRecvFlow) * nFlowStep;
                    }
                }
            }
        }
        if (bTimed || nScnt < p->iters)
        {
            oGap.Wait(nLast);
            if (!bTimed) p->post_stamps[nScnt] = Cycles();
            ++nScnt;
            // One send in cq_mod asks for a completion, which also frees the queue entries of the
            // unsignalled sends before it. With cq_mod 50 these are sends 50, 100 and so on; the
            // last send of an untimed run is added so that the run ends with nothing pending.
            const bool bSignal = (p->cq_mod > 0 && nScnt % static_cast<uint64_t>(p->cq_mod) == 0) ||
                                 (!bTimed && nScnt == p->iters);
            if (bSignal) ctx->send_wrs[0].send_flags |= IBV_SEND_SIGNALED;
            if (AtEnd(p, bTimed && !bFirstRecv)) return 0;
            if (PostSend(ctx, 0, p) != 0)
            {
                fprintf(stderr, "Couldn't post send: scnt=%lu \n", static_cast<unsigned long>(nScnt));
                return 1;
            }
            if (p->flows > 1)
            {
                // Chosen after the post, so the new address serves the next send; the flows are
                // flow_region_bytes apart.
                nSendFlow = (nSendFlow + 1) % p->flows;
                ctx->send_sges[0].addr = nSendFirst + static_cast<uint64_t>(nSendFlow) * ctx->flow_region_bytes;
            }
            if (bSignal)
            {
                if (p->event_driven && WaitEvent(ctx->send_channel, " Failed to notify events to CQ") != 0) return 1;
                bool bGot = false;
                // Passing false for bTimed makes this wait for the completion even when the
                // duration has ended. The sent count stands in for the completed count in an error
                // line, as this loop keeps none.
                if (OneSendCompletion(ctx, p, false, nScnt, nScnt, &bGot, "poll on Send CQ failed %d\n") != 0) return 1;
                // The request is reused for every send, so the flag has to be taken off again or
                // all later sends would be signalled.
                ctx->send_wrs[0].send_flags &= ~static_cast<unsigned>(IBV_SEND_SIGNALED);
            }
        }
    }
}

// Sends bursts on the first QP and stamps the post that completes each group of reply_every
// messages. The peer answers once per group, so completion_stamps[k] belongs to post_stamps[k].
// Posting and polling alternate in one thread.
int lat_loop_burst(test_context* ctx, test_params* p)
{
    if (!SelectPost(ctx, p)) return 1;
    const size_t nBurst = static_cast<size_t>(p->burst_size > 0 ? p->burst_size : 1);
    // Both queues are polled into this array, so it must hold the larger of the two batch sizes.
    CArray<ibv_wc> aWc(std::max<size_t>(nBurst, RDMA_LOOP_CQ_BATCH));
    const double dMhz = measure_cpu_mhz(p->ignore_cpu_freq);
    // Written as a negation so that a NaN clock is refused as well.
    if (!(dMhz > 0))
    {
        fputs("Failed: couldn't acquire cpu frequency for rate limiter.\n", stderr);
        return 1;
    }
    uint64_t nGap = 0;
    // With any other limit type the gap stays 0, and a new burst opens as soon as the last one is
    // used up.
    const bool bRate = p->rate_limit > 0 && p->rate_limit_type == RATE_SW;
    if (bRate)
    {
        bool bKnown = true;
        const uint64_t nPps = rdma_rate_pps(p->rate_limit, p->size, p->rate_units, &bKnown);
        if (!bKnown)
        {
            fputs(" Failed: Unknown rate limit units\n", stderr);
            return 1;
        }
        // Whole bursts per second: 1000000 packets in bursts of 100 make 10000, and at 2000 MHz
        // the gap is 2e9 / 10000 = 200000 cycles. Fewer packets than one burst round down to 0,
        // which must be refused before it is used as a divisor.
        const uint64_t nPerBurst = nPps / nBurst;
        if (nPerBurst == 0)
        {
            fputs(" Failed: rate limit is below one burst a second\n", stderr);
            return 1;
        }
        nGap = static_cast<uint64_t>(dMhz * 1e6 / static_cast<double>(nPerBurst));
    }
    const uint64_t nReplyEvery = static_cast<uint64_t>(p->reply_every > 0 ? p->reply_every : 1);
    const bool bWalk = p->post_list == 1 && rdma_slot_walks(ctx->slot_stride, p->size);
    const uint64_t nStep = rdma_slot_step(p->size, ctx->cache_line);
    // The walk returns to where request 0 starts (a latency run has no per-QP address array).
    const uint64_t nFirst = ctx->send_sges[0].addr;
    rdma_rate_limiter oLimiter;
    oLimiter.gap_cycles = nGap;
    oLimiter.burst_size = static_cast<int>(nBurst);
    uint64_t nScnt = 0, nCcnt = 0, nRcnt = 0, nStamp = 0;
    // Runs until the sends are credited as complete and every reply due has come: 1000 messages
    // with reply_every 10 call for 100 replies.
    while (nRcnt < nScnt / nReplyEvery || nCcnt < p->iters)
    {
        const bool bSend = oLimiter.begin(Cycles());
        // A full send queue can stop the loop in mid-burst. The limiter then stays open, and the
        // next pass goes on with the same burst without waiting for a new gap.
        while (bSend && oLimiter.open && nScnt < p->iters && nScnt - nCcnt < static_cast<uint64_t>(p->tx_depth))
        {
            // One send in cq_mod is signalled, as in the bandwidth loops: a completion stands for
            // cq_mod sends (the prepared request is signalled only when cq_mod is 1).
            ibv_send_wr& stWr = ctx->send_wrs[0];
            // The flag is cleared at the start of each group and set again after the post before
            // its last. With cq_mod 4, posts 1 to 3 are unsignalled, the flag is set after post 3,
            // and post 4 gives the completion.
            if (p->post_list == 1 && rdma_unsignal_before_post(nScnt, p->cq_mod, p->iters, false))
                stWr.send_flags &= ~static_cast<unsigned>(IBV_SEND_SIGNALED);
            ibv_send_wr* pBad = nullptr;
            if (ibv_post_send(ctx->qps[0], &stWr, &pBad) != 0)
            {
                fprintf(stderr, "Couldn't post send: scnt=%lu\n", static_cast<unsigned long>(nScnt));
                return 1;
            }
            if (p->post_list == 1 && rdma_signal_after_post(nScnt + 1, p->cq_mod, p->iters, false))
                stWr.send_flags |= IBV_SEND_SIGNALED;
            if (bWalk)
                ctx->send_sges[0].addr =
                    rdma_slot_next(ctx->send_sges[0].addr, nFirst, nScnt + 1, ctx->slot_stride, nStep);
            nScnt += static_cast<uint64_t>(p->post_list);
            // Tested on the count that includes this post, so the stamp falls on the message that
            // triggers the peer's reply.
            if (nScnt % nReplyEvery == 0 && nStamp < p->iters) p->post_stamps[nStamp++] = Cycles();
            oLimiter.count(1);
        }
        int ne = 0;
        // Repeats until the receive queue is found empty, looking at the send queue on each round
        // too, so neither backs up while the limiter holds the next burst.
        do
        {
            ne = ibv_poll_cq(ctx->recv_cq, RDMA_LOOP_CQ_BATCH, aWc.get());
            if (ne < 0)
            {
                fprintf(stderr, "poll CQ failed %d\n", ne);
                return 1;
            }
            for (int k = 0; k < ne; ++k)
            {
                const ibv_wc& wc = aWc[static_cast<size_t>(k)];
                // Stamped before the status check and the repost, so their cost stays out of the
                // measured time; the bound protects the array.
                if (nRcnt < p->iters) p->completion_stamps[nRcnt] = Cycles();
                ++nRcnt;
                if (wc.status != IBV_WC_SUCCESS)
                {
                    ClientError(wc, nScnt, nCcnt);
                    return 1;
                }
                const int q = QpOf(wc, p);
                ibv_recv_wr* pBad = nullptr;
                if (q < 0 || ibv_post_recv(ctx->qps[q], &ctx->recv_wrs[static_cast<size_t>(q) * p->recv_post_list], &pBad) != 0)
                {
                    fprintf(stderr, "Couldn't post recv Qp=%d rcnt=%lu\n", q, static_cast<unsigned long>(nRcnt));
                    return 1;
                }
            }
            const int ns = ibv_poll_cq(ctx->send_cq, static_cast<int>(nBurst), aWc.get());
            if (ns < 0)
            {
                fprintf(stderr, "poll CQ failed %d\n", ns);
                return 1;
            }
            for (int k = 0; k < ns; ++k)
            {
                if (aWc[static_cast<size_t>(k)].status != IBV_WC_SUCCESS)
                {
                    ClientError(aWc[static_cast<size_t>(k)], nScnt, nCcnt);
                    return 1;
                }
                // One completion stands for a whole group: with cq_mod 4, 250 completions account
                // for 1000 sends.
                nCcnt += static_cast<uint64_t>(p->cq_mod);
            }
        } while (ne > 0);
    }
    return 0;
}

// The answering side of the burst test: it takes messages in batches, sends one reply on the first
// QP for every reply_every received, and gives each receive back to its queue. It must use the
// same reply_every as the sender, which counts on that many replies.
int lat_loop_burst_server(test_context* ctx, test_params* p)
{
    if (!SelectPost(ctx, p)) return 1;
    const size_t nBurst = static_cast<size_t>(p->burst_size > 0 ? p->burst_size : 1);
    CArray<ibv_wc> aWc(nBurst);
    const uint64_t nReplyEvery = static_cast<uint64_t>(p->reply_every > 0 ? p->reply_every : 1);
    uint64_t nRcnt = 0, nScnt = 0, nDone = 0;
    // Each completion counts one reply as done: every reply is signalled, whatever moderation the
    // request was prepared with, or a full send queue would wait for ever.
    ctx->send_wrs[0].send_flags |= IBV_SEND_SIGNALED;
    // Reply completions have their own array: they are also taken while receives are in hand.
    CArray<ibv_wc> aSendWc(RDMA_LOOP_CQ_BATCH);
    // Counts finished replies; false after a failure.
    const auto fnHarvest = [&]() {
        // Takes whatever completions are there and never waits; the caller that needs a free place
        // in the send queue calls it in a loop.
        const int ns = ibv_poll_cq(ctx->send_cq, RDMA_LOOP_CQ_BATCH, aSendWc.get());
        if (ns < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", ns);
            return false;
        }
        for (int k = 0; k < ns; ++k)
        {
            if (aSendWc[static_cast<size_t>(k)].status != IBV_WC_SUCCESS)
            {
                ClientError(aSendWc[static_cast<size_t>(k)], nScnt, nDone);
                return false;
            }
            ++nDone;
        }
        return true;
    };
    while (nRcnt < p->iters)
    {
        const int ne = ibv_poll_cq(ctx->recv_cq, static_cast<int>(nBurst), aWc.get());
        if (ne < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", ne);
            return 1;
        }
        for (int k = 0; k < ne; ++k)
        {
            const ibv_wc& wc = aWc[static_cast<size_t>(k)];
            if (wc.status != IBV_WC_SUCCESS)
            {
                ServerError(wc, nRcnt);
                return 1;
            }
            ++nRcnt;
            // The reply is posted ahead of the receive repost, so the sender does not wait for the
            // repost. With reply_every 10, messages 10, 20 and so on are answered.
            if (nRcnt % nReplyEvery == 0)
            {
                // The sender waits for every reply it counts on: a full send queue delays the reply,
                // never drops it.
                while (nScnt - nDone >= static_cast<uint64_t>(p->tx_depth))
                    if (!fnHarvest()) return 1;
                ibv_send_wr* pBad = nullptr;
                if (ibv_post_send(ctx->qps[0], &ctx->send_wrs[0], &pBad) != 0)
                {
                    fprintf(stderr, "Couldn't post send: scnt=%lu\n", static_cast<unsigned long>(nScnt));
                    return 1;
                }
                ++nScnt;
            }
            const int q = QpOf(wc, p);
            ibv_recv_wr* pBad = nullptr;
            if (q < 0 || ibv_post_recv(ctx->qps[q], &ctx->recv_wrs[static_cast<size_t>(q) * p->recv_post_list], &pBad) != 0)
            {
                fprintf(stderr, "Couldn't post recv Qp=%d rcnt=%lu\n", q, static_cast<unsigned long>(nRcnt));
                return 1;
            }
        }
        // Called on every pass, even one with no receives, so finished replies are usually counted
        // before the send queue fills up.
        if (!fnHarvest()) return 1;
    }
    return 0;
}
