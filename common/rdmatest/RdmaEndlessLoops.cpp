// The endless bandwidth loops: the sender and receiver that report every few seconds from a
// thread of their own until stopped.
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
// The report thread of an endless run: stopped and joined whenever the loop gives up.
class CReportThread
{
public:
    // duration_params is filled before pthread_create, so the new thread finds it in place from
    // its first step. The running flag is set only after the create succeeds, which tells the
    // destructor whether there is a thread to end.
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
    // Cancelling is only a request, and the join waits until the thread has really ended. After a
    // failed or missing Start there is no valid thread id, so nothing is cancelled or joined.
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

// Both loops call this before the report thread starts, so the thread never sees counts left from
// an earlier run. The stamp in post_stamps[0] marks the start of the run, so that array needs at
// least one element.
void StartEndless(test_params* p)
{
    p->iters = 0;
    p->previous_iters = 0;
    g_rdma_timed.iters.store(0);
    g_rdma_timed.previous_iters.store(0);
    p->post_stamps[0] = Cycles();
}
}  // namespace

// There is no successful end: the function returns 1 on a failure and otherwise keeps looping.
// Each return after Start also stops the report thread through oThread's destructor.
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
            // A whole post list must fit in the send queue. With tx_depth 128 and post_list 4, a
            // QP with 124 outstanding sends may post (128 <= 128), one with 128 may not. With
            // credits on, the sends beyond credit_area must also stay below rx_depth; the signed
            // cast keeps a negative difference from becoming a huge number.
            while (ctx->scnt[i] + static_cast<uint64_t>(p->post_list) - ctx->ccnt[i] <= static_cast<uint64_t>(p->tx_depth) &&
                   (!ctx->credits_enabled ||
                    static_cast<int64_t>(p->post_list + ctx->scnt[i] - ctx->credit_area[i]) < p->rx_depth))
            {
                // This call sees scnt before the post and AdjustFlagAfter sees it after the post,
                // so the counter update has to stay between them.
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
        // With nothing outstanding there is no completion to wait for, so the poll is skipped and
        // posting is tried again.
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
            // A negative q means no QP matched, so the per-QP counters cannot be indexed and the
            // totals are reported instead.
            if (wc.status != IBV_WC_SUCCESS || q < 0)
            {
                ClientError(wc, q < 0 ? nPosted : ctx->scnt[q], q < 0 ? nCompleted : ctx->ccnt[q]);
                return 1;
            }
            // One completion stands for cq_mod sends: with cq_mod 100, three completions add 300.
            // Relaxed order is enough for a plain tally that publishes no other data.
            g_rdma_timed.iters.fetch_add(static_cast<uint64_t>(p->cq_mod), std::memory_order_relaxed);
            ctx->ccnt[q] += static_cast<uint64_t>(p->cq_mod);
            nCompleted += static_cast<uint64_t>(p->cq_mod);
        }
    }
}

// Every failure after the thread has started sets nResult and leaves through Drain. A failed
// repost on a QP gives RDMA_LOOP_REPOST_FAILED, the other failures give 1.
int run_infinitely_bw_server(test_context* ctx, test_params* p)
{
    CArray<ibv_wc> aWc(RDMA_LOOP_CQ_BATCH);
    CArray<ibv_wc> aCreditWc(static_cast<size_t>(p->tx_depth > 0 ? p->tx_depth : 1));
    // vSince counts completions per QP since its last repost, vRcnt counts them over the whole
    // run.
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
        // The side channel is checked only when the poll came back empty, so completions already
        // queued are counted first.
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
            // Receives are reposted a list at a time. With recv_post_list 4, the fourth completion
            // on a QP posts its chain again and vSince drops back to 0.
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
            // The count restarts at each multiple of rx_depth. With rx_depth 128 and credit_count
            // 50, credits go out at 50, 100, 128, 178 and so on.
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
