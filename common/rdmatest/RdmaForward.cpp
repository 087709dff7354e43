// The forwarding loop of raw Ethernet tests: every received frame goes back with its MAC
// addresses swapped, from the same buffer slot it arrived in.
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaRawEth.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaTimed.h"

#include <sys/select.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// This is both the poll limit and the length of the two completion arrays, so the two must change
// together.
constexpr int FWD_BATCH = 16;

// Only the first 12 bytes change: bytes 0-5 and 6-11 trade places. When the backend supplies copy
// functions, the bytes travel through them, so this code does not touch the address directly.
void SwapMacs(mem_backend* pstMem, uint64_t nAddr)
{
    auto* pb = reinterpret_cast<uint8_t*>(nAddr);
    uint8_t ab[12];
    uint8_t abSwapped[12];
    if (pstMem != nullptr && pstMem->copy_out != nullptr) pstMem->copy_out(ab, pb, sizeof(ab));
    else memcpy(ab, pb, sizeof(ab));
    memcpy(abSwapped, ab + 6, 6);
    memcpy(abSwapped + 6, ab, 6);
    if (pstMem != nullptr && pstMem->copy_in != nullptr) pstMem->copy_in(pb, abSwapped, sizeof(abSwapped));
    else memcpy(pb, abSwapped, sizeof(abSwapped));
}

// Each completion channel that is ready: take its event, acknowledge it and re-arm the queue.
int WaitEvents(test_context* c)
{
    fd_set stSet;
    FD_ZERO(&stSet);
    FD_SET(c->recv_channel->fd, &stSet);
    FD_SET(c->send_channel->fd, &stSet);
    // select wants the highest descriptor plus one. With no timeout given, it sleeps until one of
    // the channels has an event.
    if (select(std::max(c->recv_channel->fd, c->send_channel->fd) + 1, &stSet, nullptr, nullptr, nullptr) < 0)
    {
        fputs("Failed to get completion events\n", stderr);
        return 1;
    }
    const struct
    {
        ibv_comp_channel* pChannel;
        const char* pcText;
    } astChannel[] = {{c->recv_channel, "Failed to notify receive events to CQ\n"},
                      {c->send_channel, "Failed to notify send events to CQ\n"}};
    for (const auto& st : astChannel)
    {
        // By default ibv_get_cq_event blocks on a channel without an event, so a channel that is
        // not ready must be skipped.
        if (!FD_ISSET(st.pChannel->fd, &stSet)) continue;
        ibv_cq* pCq = nullptr;
        void* pvContext = nullptr;
        if (ibv_get_cq_event(st.pChannel, &pCq, &pvContext) != 0) fputs("Failed to get cq_event\n", stderr);
        else
        {
            // Each event taken must be acknowledged, because destroying the CQ waits for
            // outstanding acknowledgements. Re-arming comes before Run polls the queues, so a
            // completion that lands in between raises a new event.
            ibv_ack_cq_events(pCq, 1);
            if (ibv_req_notify_cq(pCq, 0) == 0) continue;
            fputs("Couldn't request CQ notification\n", stderr);
        }
        fputs(st.pcText, stderr);
        fputs("Failed to notify events to CQ", stderr);
        return 1;
    }
    return 0;
}

// One forwarding run: the counts and walks its steps share.
class CForwardLoop
{
public:
    // nMod and nPostList are forced to at least 1 because they serve as divisor and index factor.
    // nTotal is fixed here; p->iters may still grow later in a timed run, so the two can differ.
    CForwardLoop(test_context* pCtx, test_params* pParams)
        : c(pCtx), p(pParams), nQps(static_cast<size_t>(pParams->qp_count)), bDuration(pParams->test_type == BY_DURATION),
          nTotal(nQps * pParams->iters), nMod(pParams->cq_mod > 0 ? static_cast<uint64_t>(pParams->cq_mod) : 1),
          nPostList(pParams->post_list > 0 ? static_cast<uint64_t>(pParams->post_list) : 1),
          nRecvPosted(static_cast<uint64_t>(std::max(pCtx->recv_posted, 0)))   // by post_initial_recvs
    {
        const uint64_t nLine = static_cast<uint64_t>(std::max(c->cache_line, 1));
        // The step is the message size rounded up to whole cache lines, and at least one line.
        // With 64-byte lines, 100 bytes give 128 and 0 bytes give 64.
        nStep = std::max<uint64_t>((c->msg_size + nLine - 1) / nLine * nLine, nLine);
        // Walking through the slot needs room for at least two messages; otherwise the same
        // address is used each time.
        bWalk = static_cast<uint64_t>(c->slot_stride) / 2 >= c->msg_size;
        // A UD server needs 40 bytes more per receive. With a stride of 4096 and messages of 2020
        // bytes, sends walk (2048 >= 2020) but receives do not (2048 < 2060).
        const uint64_t nRecvExtra = p->conn_type == UD && p->role == SERVER ? 40 : 0;
        bRecvWalk = static_cast<uint64_t>(c->slot_stride) / 2 >= c->msg_size + nRecvExtra;
        // A stride of 4096 with a step of 128 gives 32 positions. The minimum of 1 keeps the
        // modulo in the walks from dividing by zero.
        nSlots = std::max<uint64_t>(static_cast<uint64_t>(c->slot_stride) / nStep, 1);
        // These calls end the process when memory runs out, so no null check follows. The counters
        // start at zero because the memory is zeroed.
        pstWcRx = rdma_alloc_or_exit<ibv_wc>(FWD_BATCH);
        pstWcTx = rdma_alloc_or_exit<ibv_wc>(FWD_BATCH);
        pnRcnt = rdma_alloc_or_exit<uint64_t>(nQps);
        pnScnt = rdma_alloc_or_exit<uint64_t>(nQps);
        pnCcnt = rdma_alloc_or_exit<uint64_t>(nQps);
        pnSendWalk = rdma_alloc_or_exit<uint64_t>(nQps);
    }
    ~CForwardLoop()
    {
        free(pstWcRx);
        free(pstWcTx);
        free(pnRcnt);
        free(pnScnt);
        free(pnCcnt);
        free(pnSendWalk);
    }
    // The destructor frees raw arrays, so a copy would free them twice.
    CForwardLoop(const CForwardLoop&) = delete;
    CForwardLoop& operator=(const CForwardLoop&) = delete;

    // Returns 0 at the end of the run, 1 for a failed post, poll or wait, and RefillReceives' own
    // code when a receive cannot be posted.
    int Run()
    {
        // The client's clock starts at once, while the server's starts with its first received
        // completion in TakeReceived.
        if (bDuration && p->role == CLIENT)
        {
            start_duration_timer(p);
            bTimerStarted = true;
        }
        while (!Done())
        {
            if (ForwardArrived() != 0) return 1;
            // Sleep on the completion channels when events drive the run.
            if (p->event_driven && c->recv_channel != nullptr && c->send_channel != nullptr && WaitEvents(c) != 0)
                return 1;
            if (TakeReceived() != 0 || TakeSent() != 0) return 1;
            if (const int n = RefillReceives(); n != 0) return n;
        }
        return 0;
    }

private:
    // Before the timer has started this reports START_STATE, so a server waiting for its first
    // frame is not taken as done.
    int State() const { return bTimerStarted ? duration_poll(p) : START_STATE; }
    bool Done() const
    {
        if (bDuration) return State() == END_STATE;
        return nCompleted >= nTotal && nReceived >= nTotal;
    }

    // Sends back what arrived, on each QP while its send queue has room.
    int ForwardArrived()
    {
        for (size_t i = 0; i < nQps; ++i)
        {
            ibv_send_wr& stWr = c->send_wrs[i * nPostList];
            // Comparing pnScnt with pnRcnt keeps a QP from sending a frame that has not arrived.
            // The queue check counts the list about to be posted: with tx_depth 8 and single
            // posts, 7 outstanding sends allow one more, 8 do not.
            while ((pnScnt[i] < p->iters || (bDuration && State() == START_STATE)) &&
                   static_cast<uint64_t>(p->tx_depth) >= pnScnt[i] + nPostList - pnCcnt[i] && pnScnt[i] < pnRcnt[i])
            {
                if (bDuration && State() == END_STATE) break;
                SwapMacs(c->memory, stWr.sg_list->addr);
                // Only one send in nMod asks for a completion. With nMod 4, the flag is cleared at
                // count 0 and set once the count reaches 3, so the fourth send is signalled. In an
                // iteration run the flag is also set for the last send, so its completion arrives.
                if (nPostList == 1 && nMod > 1 && pnScnt[i] % nMod == 0) stWr.send_flags &= ~IBV_SEND_SIGNALED;
                // The bound keeps the index inside nTotal, which a timed run may pass.
                if (!p->skip_peak && nPosted < nTotal) p->post_stamps[nPosted] = rdma_cycles_now();
                if (c->post_send(c, static_cast<int>(i), p) != 0)
                {
                    fprintf(stderr, "Couldn't post send: qp %d scnt=%lu \n", static_cast<int>(i),
                            static_cast<unsigned long>(pnScnt[i]));
                    return 1;
                }
                pnScnt[i] += nPostList;
                nPosted += nPostList;
                if (bWalk)
                {
                    // After nSlots sends the address returns to the start of the QP's buffer.
                    // RefillReceives walks by the same step and slot count.
                    if (++pnSendWalk[i] % nSlots == 0) stWr.sg_list->addr = c->local_addrs[i];
                    else stWr.sg_list->addr += nStep;
                }
                if (nPostList == 1 &&
                    ((nMod > 1 && pnScnt[i] % nMod == nMod - 1) || (!bDuration && pnScnt[i] == p->iters - 1)))
                    stWr.send_flags |= IBV_SEND_SIGNALED;
            }
        }
        return 0;
    }

    int TakeReceived()
    {
        // An iteration run stops polling here once all its frames are in, while a timed run goes
        // on until END_STATE.
        if (!(nReceived < nTotal || (bDuration && State() != END_STATE))) return 0;
        const int n = ibv_poll_cq(c->recv_cq, FWD_BATCH, pstWcRx);
        if (n < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", n);
            return 1;
        }
        if (n > 0 && bDuration && !bTimerStarted)
        {
            start_duration_timer(p);
            bTimerStarted = true;
        }
        for (int k = 0; k < n; ++k)
        {
            const ibv_wc& st = pstWcRx[k];
            if (st.status != IBV_WC_SUCCESS)
            {
                fputs(" Completion with error at server\n", stderr);
                fprintf(stderr, " Failed status %d: wr_id %d syndrom 0x%x\n", st.status, static_cast<int>(st.wr_id),
                        st.vendor_err);
                fprintf(stderr, " rcnt=%lu\n", static_cast<unsigned long>(nReceived));
            }
            // The request id names the queue pair; a foreign id is counted, not trusted as an index.
            if (st.wr_id < nQps) ++pnRcnt[st.wr_id];
            ++nReceived;
        }
        return 0;
    }

    int TakeSent()
    {
        if (!(nCompleted < nTotal || (bDuration && State() != END_STATE))) return 0;
        const int n = ibv_poll_cq(c->send_cq, FWD_BATCH, pstWcTx);
        if (n < 0)
        {
            fprintf(stderr, "poll CQ failed %d\n", n);
            return 1;
        }
        for (int k = 0; k < n; ++k)
        {
            const ibv_wc& st = pstWcTx[k];
            if (st.status != IBV_WC_SUCCESS)
            {
                fputs(" Completion with error at client\n", stderr);
                fprintf(stderr, " Failed status %d: wr_id %d syndrom 0x%x\n", st.status, static_cast<int>(st.wr_id),
                        st.vendor_err);
                fprintf(stderr, "scnt=%lu, ccnt=%lu\n", static_cast<unsigned long>(nPosted),
                        static_cast<unsigned long>(nCompleted));
            }
            // One completion covers nMod sends, matching the signalling in ForwardArrived.
            if (st.wr_id < nQps) pnCcnt[st.wr_id] += nMod;
            nCompleted += nMod;
            // Counting by nMod can pass the total: with 10 sends and nMod 4 the third completion
            // gives 12, and the stamp goes to index 9. The check on nTotal avoids index -1 when
            // the total is 0.
            if (!p->skip_peak && nTotal > 0) p->completion_stamps[std::min(nCompleted, nTotal) - 1] = rdma_cycles_now();
            // In a timed run p->iters is a result, the number of sends completed while sampling.
            if (bDuration && State() == SAMPLE_STATE) p->iters += nMod;
        }
        return 0;
    }

    // Keeps queue pair 0's receive queue filled. An iteration run posts exactly the receives it
    // needs: a limit taken from the received count stops short when the total is not a multiple
    // of the depth, and the loop would wait for frames it never posted for.
    int RefillReceives()
    {
        // The limit follows completed sends, not received frames. With rx_depth 512, up to 512
        // receives are posted at first, and four completed sends allow four more.
        while (nRecvPosted < nCompleted + static_cast<uint64_t>(p->rx_depth) && (bDuration || nRecvPosted < nTotal))
        {
            ibv_recv_wr* pBad = nullptr;
            if (ibv_post_recv(c->qps[0], &c->recv_wrs[0], &pBad) != 0)
            {
                fprintf(stderr, "Couldn't post recv Qp=%d rcnt=%lu\n", 0, static_cast<unsigned long>(pnRcnt[0]));
                return 15;
            }
            ++nRecvPosted;
            // The address may change now because the verbs call has already consumed the request
            // when it returns.
            if (bRecvWalk)
            {
                if (++nRecvWalk % nSlots == 0) c->recv_sges[0].addr = c->recv_addrs[0];
                else c->recv_sges[0].addr += nStep;
            }
        }
        return 0;
    }

    test_context* c;
    test_params* p;
    const size_t nQps;
    const bool bDuration;
    const uint64_t nTotal;
    const uint64_t nMod;
    const uint64_t nPostList;
    uint64_t nStep = 0;
    bool bWalk = false;
    bool bRecvWalk = false;
    uint64_t nSlots = 1;
    ibv_wc* pstWcRx = nullptr;
    ibv_wc* pstWcTx = nullptr;
    uint64_t* pnRcnt = nullptr;
    uint64_t* pnScnt = nullptr;
    uint64_t* pnCcnt = nullptr;
    uint64_t* pnSendWalk = nullptr;
    uint64_t nPosted = 0;
    uint64_t nCompleted = 0;
    uint64_t nReceived = 0;
    // It starts from the receives posted before the loop, so the first refill does not post them
    // again.
    uint64_t nRecvPosted;
    uint64_t nRecvWalk = 0;
    bool bTimerStarted = false;
};
}  // namespace

// The loop object lives only for this call, and its destructor frees the arrays on every return
// path.
int run_forward_loop(test_context* c, test_params* p)
{
    CForwardLoop oLoop(c, p);
    return oLoop.Run();
}
