#pragma once
// Pieces the bandwidth, latency and flow-rule loops share: completion arrays, the post call,
// error lines, receive reposts and the walk of a scatter address.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaLoopLogic.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaTimed.h"

namespace qkloop
{
// A malloc'd array freed on every exit; a failed allocation ends the process as the engine does.
template <class T>
class CArray
{
public:
    explicit CArray(size_t nCount, bool bZero = false)
        : m_p(static_cast<T*>(bZero ? std::calloc(nCount ? nCount : 1, sizeof(T)) : std::malloc((nCount ? nCount : 1) * sizeof(T))))
    {
        if (m_p == nullptr)
        {
            fputs(" Cannot Allocate\n", stderr);
            rdma_exit(1);
        }
    }
    ~CArray() { std::free(m_p); }
    CArray(const CArray&) = delete;
    CArray& operator=(const CArray&) = delete;
    T* get() const { return m_p; }
    T& operator[](size_t i) const { return m_p[i]; }

private:
    T* m_p;
};

inline bool Timed(const test_params* p) { return p->test_type == BY_DURATION; }

// QPs that post: the sending half with DC and XRC in duplex runs.
inline int SendingQps(const test_params* p)
{
    return (p->conn_type == DC || p->conn_type == XRC) && p->duplex ? p->qp_count / 2 : p->qp_count;
}

// Chooses the post routine; false (with a line) when the run has none.
inline bool SelectPost(test_context* ctx, test_params* p)
{
    if (p->conn_type != RawEth && select_post_send(&ctx->post_send, p) != 0) return false;
    return p->use_old_post_send || ctx->post_send != nullptr;
}

inline int PostSend(test_context* ctx, int i, test_params* p)
{
    if (p->use_old_post_send)
    {
        ibv_send_wr* pBad = nullptr;
        return ibv_post_send(ctx->qps[i], &ctx->send_wrs[static_cast<size_t>(i) * p->post_list], &pBad);
    }
    return ctx->post_send(ctx, i, p);
}

// A peer that left fails this side's requests (retries exceeded) or flushes them: the status line
// users' scripts know, then the cause when the side channel says the peer is gone.
inline void StatusLine(const ibv_wc& wc)
{
    fprintf(stderr, " Failed status %d: wr_id %d syndrom 0x%x\n", static_cast<int>(wc.status), static_cast<int>(wc.wr_id),
            wc.vendor_err);
    if ((wc.status == IBV_WC_RETRY_EXC_ERR || wc.status == IBV_WC_WR_FLUSH_ERR || wc.status == IBV_WC_REM_ABORT_ERR ||
         wc.status == IBV_WC_RNR_RETRY_EXC_ERR) &&
        rdma_side_channel_peer_left(RDMA_PEER_LEFT_WAIT_MS))
        fputs(" The peer left during the run: its side channel closed, and its end failed this completion\n", stderr);
}

inline void ClientError(const ibv_wc& wc, uint64_t nScnt, uint64_t nCcnt)
{
    fputs(" Completion with error at client\n", stderr);
    StatusLine(wc);
    fprintf(stderr, "scnt=%lu, ccnt=%lu\n", static_cast<unsigned long>(nScnt), static_cast<unsigned long>(nCcnt));
}

inline void ServerError(const ibv_wc& wc, uint64_t nRcnt)
{
    fputs(" Completion with error at server\n", stderr);
    StatusLine(wc);
    fprintf(stderr, " rcnt=%lu\n", static_cast<unsigned long>(nRcnt));
}

// The QP a completion names; -1 for an id no QP of the run has.
inline int QpOf(const ibv_wc& wc, const test_params* p)
{
    return wc.wr_id < static_cast<uint64_t>(p->qp_count) ? static_cast<int>(wc.wr_id) : -1;
}

inline void CountSample(test_params* p, int nQp, uint64_t n)
{
    p->iters += n;
    if (p->report_per_port && p->qp_port_map != nullptr) p->iters_by_port[p->qp_port_map[nQp] & 1] += n;
}

// Receive length of the walk: a UD receive carries the routing header, whichever side posted it,
// as its initial post laid it out.
inline uint64_t RecvLength(const test_params* p) { return rdma_recv_bytes(p); }

// Reposts QP q's receive list: 0, 1 after a failed SRQ post, 15 after a failed QP post.
int RepostRecv(test_context* ctx, test_params* p, int q, uint64_t nCount, bool bSrqCounterTotal);

// Waits for the channel's next completion event, acknowledges it and asks for the next one: 0,
// or 1 after the message (and pcAfter, a loop's own closing line), or RDMA_WAIT_STOPPED when the
// receive watchdog gave its verdict (it said why), or RDMA_WAIT_PEER_GONE when the watched side
// channel's peer left (said too). With pTimed, a timed run whose state reached its end stops
// waiting too (0, no event taken).
inline constexpr int RDMA_WAIT_STOPPED = 2;
inline constexpr int RDMA_WAIT_PEER_GONE = 3;
int WaitEvent(ibv_comp_channel* pChannel, const char* pcAfter = nullptr, test_params* pTimed = nullptr);

// Sleeps until the receive or the send completion channel has an event and takes it, or the peer
// has gone; 1 on a failure.
int WaitBothChannels(test_context* ctx);

inline uint64_t Cycles() { return rdma_cycles_now(); }
}  // namespace qkloop
