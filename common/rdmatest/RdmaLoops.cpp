// The loops' waits: the side channel a measuring side watches, the receive repost, and the sleep
// for a completion event on one channel or on both.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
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

bool rdma_side_channel_peer_left(int wait_ms)
{
    if (g_nSideFd < 0 && g_pSideCm == nullptr) return false;
    const int64_t nEnd = oob_now_ms() + wait_ms;
    for (;;)
    {
        if (SideClosedNow()) return true;
        if (oob_now_ms() >= nEnd) return false;
        ::usleep(10000);
    }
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

// Sleeps until either channel has an event and takes it, or the peer has gone; 1 on a failure.
int qkloop::WaitBothChannels(test_context* ctx)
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
