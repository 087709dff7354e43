// The bandwidth loops: warm-up, sender and receiver by iterations or duration, the endless pair
// with its report thread, and the duplex loop.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "rdmatest/RdmaCpuMhz.h"
#include "rdmatest/RdmaLoopSupport.h"
#include "rdmatest/RdmaOob.h"

using namespace qkloop;

namespace
{
int g_nSideFd = -1;
test_context* g_pSideCm = nullptr;
int64_t g_nSideNextCheckMs = 0;
// Often enough that a gone peer is noticed at once by a person, rarely enough to cost nothing.
constexpr int64_t SIDE_CHECK_INTERVAL_MS = 20;

// What a wait for a completion event polls beside its channel to hear the peer leave: the TCP
// socket's hang-up (a message the peer may already have sent must not wake it), or the connection
// manager's channel. fd -1 when nothing is watched.
pollfd SideWatch()
{
    if (g_pSideCm != nullptr && g_pSideCm->cm_event_channel != nullptr)
        return pollfd{g_pSideCm->cm_event_channel->fd, POLLIN, 0};
    return pollfd{g_nSideFd, POLLRDHUP, 0};
}

// Whether the watched channel's peer has gone, now. The TCP socket is only polled: a message the
// peer sent before it left is never taken.
bool SideClosedNow()
{
    if (g_pSideCm != nullptr) return cm_peer_gone(g_pSideCm);
    if (g_nSideFd < 0) return false;
    pollfd stFd{g_nSideFd, POLLRDHUP, 0};
    return ::poll(&stFd, 1, 0) > 0 && (stFd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SaySideClosed()
{
    fputs(" The peer closed the side channel during the run: no more messages will come\n", stderr);
}
}  // namespace

void rdma_watch_side_channel(int fd, test_context* cm_ctx)
{
    g_nSideFd = fd;
    g_pSideCm = cm_ctx;
    g_nSideNextCheckMs = 0;
}

bool rdma_side_channel_closed()
{
    if (g_nSideFd < 0 && g_pSideCm == nullptr) return false;
    const int64_t nNow = oob_now_ms();
    if (nNow < g_nSideNextCheckMs) return false;
    g_nSideNextCheckMs = nNow + SIDE_CHECK_INTERVAL_MS;
    if (!SideClosedNow()) return false;
    SaySideClosed();
    return true;
}

int qkloop::RepostRecv(test_context* ctx, test_params* p, int q, uint64_t nCount, bool bSrqCounterTotal)
{
    ibv_recv_wr* pBad = nullptr;
    ibv_recv_wr* pWr = &ctx->recv_wrs[static_cast<size_t>(q) * p->recv_post_list];
    if (p->use_srq)
    {
        if (ibv_post_srq_recv(ctx->srq, pWr, &pBad) != 0)
        {
            if (bSrqCounterTotal)
                fprintf(stderr, "Couldn't post recv SRQ. QP = %d: counter=%lu\n", q, static_cast<unsigned long>(nCount));
            else
                fprintf(stderr, "Couldn't post recv SRQ. QP = %d: counter=%d\n", q, static_cast<int>(nCount));
            return 1;
        }
        return 0;
    }
    if (ibv_post_recv(ctx->qps[q], pWr, &pBad) != 0)
    {
        fprintf(stderr, "Couldn't post recv Qp=%d rcnt=%lu\n", q, static_cast<unsigned long>(nCount));
        return RDMA_LOOP_REPOST_FAILED;
    }
    return 0;
}

namespace
{
enum class EWake
{
    kEvent,
    kSignal,
    kPeerGone,
    kError
};

// Sleeps until the completion channel nFd has an event, a signal comes, or the watched side
// channel says that its peer has gone. Without a side channel the channel's own read is the sleep.
EWake SleepForEvent(int nFd)
{
    pollfd aFd[2] = {{nFd, POLLIN, 0}, SideWatch()};
    if (aFd[1].fd < 0) return EWake::kEvent;
    for (;;)
    {
        if (::poll(aFd, 2, -1) < 0) return errno == EINTR ? EWake::kSignal : EWake::kError;
        // Completions that are there are taken first: a peer that ended right after its last
        // message must not fail a run whose data all arrived.
        if (aFd[0].revents != 0) return EWake::kEvent;
        if (aFd[1].revents != 0 && SideClosedNow()) return EWake::kPeerGone;
    }
}
}  // namespace

int qkloop::WaitEvent(ibv_comp_channel* pChannel, const char* pcAfter, test_params* pTimed)
{
    ibv_cq* pCq = nullptr;
    void* pvCtx = nullptr;
    // The receivers' watchdog alarm interrupts the wait; only its verdict (nothing received for a
    // whole period) ends the wait, an alarm that found progress lets it go on.
    int nRet = 0;
    for (;;)
    {
        const EWake eWake = SleepForEvent(pChannel->fd);
        if (eWake == EWake::kPeerGone)
        {
            SaySideClosed();
            return RDMA_WAIT_PEER_GONE;
        }
        if (eWake == EWake::kError)
        {
            nRet = -1;
            break;
        }
        if (eWake == EWake::kEvent && (nRet = ibv_get_cq_event(pChannel, &pCq, &pvCtx)) == 0) break;
        if (eWake == EWake::kEvent && errno != EINTR) break;
        if (watchdog_poll()) return RDMA_WAIT_STOPPED;
        // A timed run past its end waits for nothing more: a peer that stopped sends no event.
        if (pTimed != nullptr && duration_poll(pTimed) == END_STATE) return 0;
    }
    if (nRet != 0)
    {
        fputs("Failed to get cq_event\n", stderr);
        if (pcAfter != nullptr) fputs(pcAfter, stderr);
        return 1;
    }
    ibv_ack_cq_events(pCq, 1);
    if (ibv_req_notify_cq(pCq, 0) != 0)
    {
        fputs("Couldn't request CQ notification\n", stderr);
        if (pcAfter != nullptr) fputs(pcAfter, stderr);
        return 1;
    }
    return 0;
}

namespace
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

bool SendWalks(const test_context* ctx, const test_params* p)
{
    return p->post_list == 1 && (p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD) &&
           rdma_slot_walks(ctx->slot_stride, p->size);
}

bool RecvWalks(const test_context* ctx, const test_params* p)
{
    return p->recv_post_list == 1 && (p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD) &&
           rdma_slot_walks(ctx->slot_stride, RecvLength(p));
}

bool RemoteWalks(const test_params* p)
{
    return p->verb == WRITE || p->verb == WRITE_IMM || p->verb == READ || p->verb == ATOMIC;
}

uint64_t& RemoteAddr(test_context* ctx, test_params* p, int i)
{
    ibv_send_wr& wr = ctx->send_wrs[static_cast<size_t>(i) * p->post_list];
    return p->verb == ATOMIC ? wr.wr.atomic.remote_addr : wr.wr.rdma.remote_addr;
}

void AdjustFlagBefore(test_context* ctx, test_params* p, int i, bool bTimed)
{
    if (p->post_list != 1) return;
    if (rdma_unsignal_before_post(ctx->scnt[i], p->cq_mod, p->iters, bTimed))
        ctx->send_wrs[i].send_flags &= ~static_cast<unsigned>(IBV_SEND_SIGNALED);
}

void AdjustFlagAfter(test_context* ctx, test_params* p, int i, bool bTimed)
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
        g_rdma_timed.received_count.store(static_cast<int>(nTotal), std::memory_order_relaxed);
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

void FinishReceiver(bool bArmed)
{
    if (bArmed) disarm_event_watchdog();
    g_rdma_timed.received_seen.store(0);
}
}  // namespace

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
        arm_event_watchdog(static_cast<int>(nTotIters), p->event_driven);
    bool bFirst = true;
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
    nResult = oCredits.Drain(ctx, p, nResult);
    FinishReceiver(bArmed);
    return nResult;
}

namespace
{
// The report thread of an endless run: stopped and joined whenever the loop gives up.
class CReportThread
{
public:
    int Start(test_params* p)
    {
        duration_params = p;
        if (pthread_create(&m_tid, nullptr, report_thread, &p->duration) != 0)
        {
            printf("Fail to create thread \n");
            return 1;
        }
        m_bRunning = true;
        return 0;
    }
    ~CReportThread()
    {
        if (!m_bRunning) return;
        pthread_cancel(m_tid);
        pthread_join(m_tid, nullptr);
    }

private:
    pthread_t m_tid{};
    bool m_bRunning = false;
};

void StartEndless(test_params* p)
{
    p->iters = 0;
    p->previous_iters = 0;
    g_rdma_timed.iters.store(0);
    g_rdma_timed.previous_iters.store(0);
    p->post_stamps[0] = Cycles();
}
}  // namespace

int run_infinitely_bw(test_context* ctx, test_params* p)
{
    const int n = SendingQps(p);
    if (!SelectPost(ctx, p)) return 1;
    CArray<ibv_wc> aWc(RDMA_LOOP_CQ_BATCH);
    StartEndless(p);
    CReportThread oThread;
    if (oThread.Start(p) != 0) return 1;
    uint64_t nPosted = 0, nCompleted = 0;
    for (;;)
    {
        for (int i = 0; i < n; ++i)
        {
            while (ctx->scnt[i] + static_cast<uint64_t>(p->post_list) - ctx->ccnt[i] <= static_cast<uint64_t>(p->tx_depth) &&
                   (!ctx->credits_enabled ||
                    static_cast<int64_t>(p->post_list + ctx->scnt[i] - ctx->credit_area[i]) < p->rx_depth))
            {
                AdjustFlagBefore(ctx, p, i, true);
                if (PostSend(ctx, i, p) != 0)
                {
                    fprintf(stderr, "Couldn't post send: %d scnt=%lu \n", i, static_cast<unsigned long>(ctx->scnt[i]));
                    return 1;
                }
                ctx->scnt[i] += static_cast<uint64_t>(p->post_list);
                nPosted += static_cast<uint64_t>(p->post_list);
                AdjustFlagAfter(ctx, p, i, true);
            }
        }
        if (nCompleted >= nPosted) continue;
        const int ne = ibv_poll_cq(ctx->send_cq, RDMA_LOOP_CQ_BATCH, aWc.get());
        if (ne < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", ne);
            return 1;
        }
        for (int k = 0; k < ne; ++k)
        {
            const ibv_wc& wc = aWc[static_cast<size_t>(k)];
            const int q = QpOf(wc, p);
            if (wc.status != IBV_WC_SUCCESS || q < 0)
            {
                ClientError(wc, q < 0 ? nPosted : ctx->scnt[q], q < 0 ? nCompleted : ctx->ccnt[q]);
                return 1;
            }
            g_rdma_timed.iters.fetch_add(static_cast<uint64_t>(p->cq_mod), std::memory_order_relaxed);
            ctx->ccnt[q] += static_cast<uint64_t>(p->cq_mod);
            nCompleted += static_cast<uint64_t>(p->cq_mod);
        }
    }
}

int run_infinitely_bw_server(test_context* ctx, test_params* p)
{
    CArray<ibv_wc> aWc(RDMA_LOOP_CQ_BATCH);
    CArray<ibv_wc> aCreditWc(static_cast<size_t>(p->tx_depth > 0 ? p->tx_depth : 1));
    std::vector<uint64_t> vSince(static_cast<size_t>(p->qp_count), 0), vRcnt(static_cast<size_t>(p->qp_count), 0);
    CCredits oCredits(p->qp_count, ECreditLoop::kEndless);
    const int nCreditCount = ctx->credit_count > 0 ? ctx->credit_count : 1;
    StartEndless(p);
    CReportThread oThread;
    if (oThread.Start(p) != 0) return 1;
    int nResult = 0;
    while (nResult == 0)
    {
        const int ne = ibv_poll_cq(ctx->recv_cq, RDMA_LOOP_CQ_BATCH, aWc.get());
        if (ne < 0)
        {
            fprintf(stderr, "Poll Receive CQ failed %d\n", ne);
            nResult = 1;
            break;
        }
        if (ne == 0 && rdma_side_channel_closed())
        {
            nResult = 1;
            break;
        }
        for (int k = 0; k < ne; ++k)
        {
            const ibv_wc& wc = aWc[static_cast<size_t>(k)];
            const int q = QpOf(wc, p);
            if (wc.status != IBV_WC_SUCCESS || q < 0)
            {
                fputs("A completion with Error in run_infinitely_bw_server function", stderr);
                nResult = 1;
                break;
            }
            const size_t i = static_cast<size_t>(q);
            g_rdma_timed.iters.fetch_add(1, std::memory_order_relaxed);
            ++vRcnt[i];
            if (++vSince[i] >= static_cast<uint64_t>(p->recv_post_list) && !p->unsolicited_mode)
            {
                ibv_recv_wr* pBad = nullptr;
                ibv_recv_wr* pWr = &ctx->recv_wrs[i * static_cast<size_t>(p->recv_post_list)];
                if (p->use_srq && ibv_post_srq_recv(ctx->srq, pWr, &pBad) != 0)
                {
                    fprintf(stderr, "Couldn't post recv SRQ. QP = %d:\n", q);
                    nResult = 1;
                    break;
                }
                if (!p->use_srq && ibv_post_recv(ctx->qps[q], pWr, &pBad) != 0)
                {
                    fprintf(stderr, "Couldn't post recv Qp=%d\n", q);
                    nResult = RDMA_LOOP_REPOST_FAILED;
                    break;
                }
                vSince[i] -= static_cast<uint64_t>(p->recv_post_list);
            }
            if (ctx->credits_enabled && !p->use_srq &&
                vRcnt[i] % static_cast<uint64_t>(p->rx_depth > 0 ? p->rx_depth : 1) % static_cast<uint64_t>(nCreditCount) == 0 &&
                oCredits.Send(ctx, p, q, vRcnt[i], aCreditWc.get()) != 0)
            {
                nResult = 1;
                break;
            }
        }
    }
    return oCredits.Drain(ctx, p, nResult);
}

namespace
{
// Posts on every sending QP of a duplex run while it has room; 1 when a post failed.
int BiPostWhileRoom(test_context* ctx, test_params* p, const CCredits& oCredits, bool bTimed, uint64_t nTotIters,
                    uint64_t& nPosted)
{
    const bool bWalk = SendWalks(ctx, p);
    const uint64_t nStep = rdma_slot_step(p->size, ctx->cache_line);
    const int n = SendingQps(p);
    for (int i = 0; i < n; ++i)
    {
        const uint64_t nTaken = ctx->scnt[i] + static_cast<uint64_t>(oCredits.vOutstanding[static_cast<size_t>(i)]) - ctx->ccnt[i];
        if (!((ctx->scnt[i] < p->iters || bTimed) &&
              nTaken + static_cast<uint64_t>(p->post_list) <= static_cast<uint64_t>(p->tx_depth)))
            continue;
        if (ctx->credits_enabled &&
            static_cast<int64_t>(p->post_list + ctx->scnt[i] - ctx->credit_area[i]) >= p->rx_depth)
            continue;
        AdjustFlagBefore(ctx, p, i, bTimed);
        if (!p->skip_peak && nPosted < nTotIters) p->post_stamps[nPosted] = Cycles();
        if (bTimed && duration_poll(p) == END_STATE) break;
        if (PostSend(ctx, i, p) != 0)
        {
            fprintf(stderr, "Couldn't post send: qp %d scnt=%lu \n", i, static_cast<unsigned long>(ctx->scnt[i]));
            return 1;
        }
        if (p->post_list == 1 && bWalk)
        {
            const size_t k = static_cast<size_t>(i);
            ctx->send_sges[k].addr = rdma_slot_next(ctx->send_sges[k].addr, ctx->local_addrs[i], ctx->scnt[i] + 1,
                                                    ctx->slot_stride, nStep);
        }
        ctx->scnt[i] += static_cast<uint64_t>(p->post_list);
        nPosted += static_cast<uint64_t>(p->post_list);
        AdjustFlagAfter(ctx, p, i, bTimed);
        --i;   // this QP again while it has room
    }
    return 0;
}

// Sleeps until either channel has an event and takes it, or the peer has gone; 1 on a failure.
int WaitBothChannels(test_context* ctx)
{
    pollfd aFd[3] = {{ctx->recv_channel->fd, POLLIN, 0}, {ctx->send_channel->fd, POLLIN, 0}, SideWatch()};
    const nfds_t nFds = aFd[2].fd >= 0 ? 3 : 2;
    for (;;)
    {
        if (::poll(aFd, nFds, -1) < 0)
        {
            // The watchdog's alarm: the empty receive poll after this hears its verdict.
            if (errno == EINTR) return 0;
            fputs("Failed to get completion events\n", stderr);
            return 1;
        }
        if (nFds == 3 && aFd[2].revents != 0 && SideClosedNow())
        {
            SaySideClosed();
            return 1;
        }
        if (aFd[0].revents != 0 || aFd[1].revents != 0) break;
    }
    for (int i = 0; i < 2; ++i)
    {
        if (aFd[i].revents == 0) continue;
        const int nWait = WaitEvent(i == 0 ? ctx->recv_channel : ctx->send_channel);
        if (nWait == RDMA_WAIT_PEER_GONE) return 1;
        if (nWait != 0)
        {
            fputs(i == 0 ? "Failed to notify receive events to CQ\n" : "Failed to notify send events to CQ\n", stderr);
            return 1;
        }
    }
    return 0;
}

// The send completions of a duplex run: credit writes give their room back, data sends go to
// fnData; 1 on an error completion.
template <class F>
int BiSendCompletions(test_context* ctx, test_params* p, const ibv_wc* pWc, int ne, CCredits& oCredits, uint64_t nPosted,
                      const uint64_t& nCompleted, F&& fnData)
{
    for (int k = 0; k < ne; ++k)
    {
        const ibv_wc& wc = pWc[k];
        const int q = QpOf(wc, p);
        if (wc.status != IBV_WC_SUCCESS || q < 0)
        {
            ClientError(wc, nPosted, nCompleted);
            return 1;
        }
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

int run_iter_bi(test_context* ctx, test_params* p)
{
    const bool bTimed = Timed(p);
    const int n = SendingQps(p);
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
        arm_event_watchdog(static_cast<int>(nTotIters), p->event_driven);
    else if (!bPosting)
        arm_first_message_watchdog(p);
    if (bTimed && bPosting) start_duration_timer(p);
    bool bSendEmpty = false, bRecvEmpty = false;
    int nResult = 0;
    auto fnEnd = [&](int nRet) {
        nRet = oCredits.Drain(ctx, p, nRet);
        FinishReceiver(bArmed);
        return nRet;
    };
    // A completed data send of QP q (one per cq_mod posts).
    auto fnData = [&](const ibv_wc&, int q) {
        const uint64_t c = static_cast<uint64_t>(p->cq_mod);
        ctx->ccnt[q] += c;
        nCompleted += c;
        if (!p->skip_peak && nTotIters > 0)
            p->completion_stamps[nCompleted <= nTotIters ? nCompleted - 1 : nTotIters - 1] = Cycles();
        if (bTimed && p->state == SAMPLE_STATE) CountSample(p, q, c);
    };
    for (;;)
    {
        const int nState = bTimed && (bPosting || oRecv.nTotal > 0) ? duration_poll(p) : START_STATE;
        if ((!bTimed || nState == END_STATE) && oRecv.nTotal >= nTotIters && nCompleted >= nTotIters)
        {
            if (p->skip_peak && !bTimed) p->completion_stamps[0] = Cycles();
            return fnEnd(0);
        }
        if (bPosting && BiPostWhileRoom(ctx, p, oCredits, bTimed, nTotIters, nPosted) != 0) return fnEnd(1);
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
            if (nResult == 0 && ctx->credits_enabled &&
                oRecv.vRcnt[static_cast<size_t>(q)] % static_cast<uint64_t>(p->rx_depth > 0 ? p->rx_depth : 1) %
                        static_cast<uint64_t>(nCreditCount) ==
                    0)
                nResult = oCredits.Send(ctx, p, q, oRecv.vRcnt[static_cast<size_t>(q)], aCreditWc.get(), fnData);
            if (nResult != 0) return fnEnd(nResult);
        }
        if (ne == 0 && watchdog_poll())
        {
            p->watchdog_expired = 1;
            return fnEnd(1);
        }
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
