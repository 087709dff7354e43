// The requester: the send queue and its mover, which gather each request into the link to its
// responder, and the completions that follow the responder's answers in posting order.
#include "SoftDevice.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <linux/futex.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qksoftrdma
{
// ---- requester completions (the acknowledgement lock held) ----
// Completes the requests at the front of the QP's queue that are decided. A failed one completes
// with its error and moves the QP to error; every later one is flushed.
void Advance(CContextImpl& oCtx, uint32_t nQpn)
{
    auto it = oCtx.mapPending.find(nQpn);
    if (it == oCtx.mapPending.end()) return;
    T_PENDING_QP& stQ = it->second;
    ibv_cq* pCq = stQ.pQp->ex.qp_base.send_cq;
    while (!stQ.dq.empty() && stQ.dq.front().nState != PEND_WAIT)
    {
        const T_PENDING st = stQ.dq.front();
        stQ.dq.pop_front();
        if (st.nState == PEND_DONE)
        {
            if (st.bSignal) PushWc(pCq, st.stWc);
            continue;
        }
        if (st.bSignal || st.stWc.status != IBV_WC_WR_FLUSH_ERR) PushWc(pCq, st.stWc);
        StoreState(stQ.pQp->ex.qp_base, IBV_QPS_ERR);
        for (const T_PENDING& stP : stQ.dq)
        {
            if (!stP.bSignal) continue;
            ibv_wc stWc = stP.stWc;
            stWc.status = IBV_WC_WR_FLUSH_ERR;
            PushWc(pCq, stWc);
        }
        stQ.dq.clear();
    }
}

void MarkFailed(T_PENDING& st, ibv_wc_status e)
{
    if (st.nState != PEND_WAIT) return;
    st.nState = PEND_FAILED;
    st.stWc.status = e;
}

// An answer from the responder: an acknowledgement covers every request up to its number, a
// refusal fails its own request (the requester's retries would run out) after the earlier ones.
void ApplyAnswer(CContextImpl& oCtx, const T_ANSWER& stAns)
{
    auto it = oCtx.mapPending.find(stAns.nDstQpn);
    if (it == oCtx.mapPending.end()) return;
    const bool bReliable = Reliable(it->second.pQp->ex.qp_base);
    const uint32_t nLastGood = stAns.nOp == OP_ACK || !bReliable ? stAns.nSeq : stAns.nSeq - 1;
    for (T_PENDING& st : it->second.dq)
    {
        if (static_cast<int32_t>(nLastGood - st.nSeq) < 0)
        {
            if (stAns.nOp == OP_NAK && st.nSeq == stAns.nSeq) MarkFailed(st, IBV_WC_RETRY_EXC_ERR);
            break;
        }
        if (st.nState == PEND_WAIT) st.nState = PEND_DONE;
    }
    Advance(oCtx, stAns.nDstQpn);
}

// The responder context nPeer is gone: the first request still waiting for it is never answered.
size_t FailGone(CContextImpl& oCtx, uint32_t nPeer)
{
    std::lock_guard oLock(oCtx.mtxAck);
    size_t n = 0;
    for (auto& [nQpn, stQ] : oCtx.mapPending)
    {
        for (T_PENDING& st : stQ.dq)
        {
            if (st.nState != PEND_WAIT) continue;
            if (st.nDstCtx == nPeer)
            {
                if (Reliable(stQ.pQp->ex.qp_base)) MarkFailed(st, IBV_WC_RETRY_EXC_ERR);
                else st.nState = PEND_DONE;   // an unreliable connection drops it
                ++n;
            }
            break;
        }
        if (n) Advance(oCtx, nQpn);
    }
    return n;
}

namespace
{
// ---- the requester ----
ibv_wc_opcode SendWcOpcode(ibv_wr_opcode e)
{
    switch (e)
    {
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_WRITE_WITH_IMM: return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ: return IBV_WC_RDMA_READ;
    case IBV_WR_ATOMIC_CMP_AND_SWP: return IBV_WC_COMP_SWAP;
    case IBV_WR_ATOMIC_FETCH_AND_ADD: return IBV_WC_FETCH_ADD;
    default: return IBV_WC_SEND;
    }
}

// The completion of a request decided at the requester: a connected one completes in its turn
// (an unreliable connection's success is a request it dropped); a datagram at once; a failure
// moves its QP to error.
void CompleteLocal(CContextImpl& oCtx, const T_SEND_WQE& st, ibv_wc_status e, uint32_t nLen)
{
    ibv_qp& q = st.pQp->ex.qp_base;
    if (Answered(q))
    {
        if (e == IBV_WC_SUCCESS && Reliable(q)) return;
        std::lock_guard oLock(oCtx.mtxAck);
        auto it = oCtx.mapPending.find(q.qp_num);
        if (it == oCtx.mapPending.end()) return;
        for (T_PENDING& stP : it->second.dq)
        {
            if (stP.nSeq != st.nSeq) continue;
            if (e != IBV_WC_SUCCESS) MarkFailed(stP, e);
            else if (stP.nState == PEND_WAIT) stP.nState = PEND_DONE;
        }
        Advance(oCtx, q.qp_num);
        return;
    }
    if (e == IBV_WC_SUCCESS || e == IBV_WC_WR_FLUSH_ERR)
        if (!st.bSignal) return;
    ibv_wc stWc{};
    stWc.wr_id = st.stWr.wr_id;
    stWc.status = e;
    stWc.opcode = SendWcOpcode(st.stWr.opcode);
    stWc.byte_len = nLen;
    stWc.qp_num = q.qp_num;
    PushWc(q.send_cq, stWc);
    if (e != IBV_WC_SUCCESS) StoreState(q, IBV_QPS_ERR);
}
}  // namespace

// The send thread's link to responder context nPeer, made and handed over on first use. A link
// whose responder does not exist is kept, marked gone.
T_LINK* OutLink(CContextImpl& oCtx, uint32_t nPeer)
{
    if (auto it = oCtx.mapOut.find(nPeer); it != oCtx.mapOut.end()) return it->second;
    auto* pLink = new T_LINK;
    pLink->nPeer = nPeer;
    pLink->nPeerLen = AbstractAddr(SocketName(nPeer), pLink->stPeer);
    const int nFd = ::memfd_create("qksim-rdma-link", MFD_CLOEXEC);
    void* pv = MAP_FAILED;
    if (nFd >= 0 && ::ftruncate(nFd, static_cast<off_t>(kLinkBytes)) == 0)
        pv = ::mmap(nullptr, kLinkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, nFd, 0);
    if (pv == MAP_FAILED)
    {
        // No memory for a link: the responder is as unreachable as a missing one. A header of its
        // own keeps every reader of the link's words valid.
        pLink->pcMap = static_cast<char*>(::mmap(nullptr, kLinkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (pLink->pcMap == MAP_FAILED) std::abort();
        pLink->bDead = true;
    }
    else
    {
        TouchLink(static_cast<char*>(pv), true);
        pLink->pcMap = static_cast<char*>(pv);
    }
    pLink->pHead = new (pLink->pcMap) T_LINK_HEAD{};
    if (!pLink->bDead.load())
    {
        T_PKT st{};
        st.nMagic = kMagic;
        st.nOp = OP_ATTACH;
        st.nSrcQpn = oCtx.nCtxId;
        st.nTotal = RingingCpu();
        iovec stIov{&st, sizeof(st)};
        alignas(cmsghdr) char acCtl[CMSG_SPACE(sizeof(int))] = {};
        msghdr stMsg{};
        stMsg.msg_name = &pLink->stPeer;
        stMsg.msg_namelen = pLink->nPeerLen;
        stMsg.msg_iov = &stIov;
        stMsg.msg_iovlen = 1;
        stMsg.msg_control = acCtl;
        stMsg.msg_controllen = sizeof(acCtl);
        cmsghdr* pCmsg = CMSG_FIRSTHDR(&stMsg);
        pCmsg->cmsg_level = SOL_SOCKET;
        pCmsg->cmsg_type = SCM_RIGHTS;
        pCmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(pCmsg), &nFd, sizeof(int));
        ssize_t n;
        do n = ::sendmsg(oCtx.nSock, &stMsg, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) pLink->bDead = true;
    }
    if (nFd >= 0) ::close(nFd);
    oCtx.mapOut[nPeer] = pLink;
    {
        std::lock_guard oLock(oCtx.mtxLinks);
        oCtx.vOut.push_back(pLink);
    }
    oCtx.nOutGen.fetch_add(1);
    WakeProgress(oCtx);   // its answers must be read from now on
    return pLink;
}

namespace
{
// Waits until nBytes are free in the link's ring: false when the context stops, the QP goes, or
// the responder is gone. The responder that makes room wakes this wait, and so does whoever stops
// the context, removes the QP or closes the responding context; an expired wait only asks whether
// the responder's process still exists.
bool WaitRoom(CContextImpl& oCtx, T_LINK& oLink, T_SOFT_QP* pQp, size_t nBytes, bool bNoWait)
{
    T_LINK_HEAD& h = *oLink.pHead;
    const uint64_t nWrite = oLink.nWritten;
    auto fnRoom = [&] {
        if (kDataRing - (nWrite - oLink.nReadSeen) >= nBytes) return true;
        oLink.nReadSeen = h.nDataRead.load(std::memory_order_acquire);
        return kDataRing - (nWrite - oLink.nReadSeen) >= nBytes;
    };
    auto fnEnd = [&] { return oCtx.bStop.load() || pQp->pState->bLeaving.load() || oLink.Gone(); };
    for (int nSpin = 0;; ++nSpin)
    {
        if (fnRoom()) return true;
        if (bNoWait || fnEnd()) return false;
        if (nSpin < 16)
        {
            std::this_thread::yield();
            continue;
        }
        h.nSpaceWait.store(1);
        const uint32_t nGen = h.nSpaceGen.load();
        if (fnRoom() || fnEnd()) continue;
        if (h.nDataSleep.load() != 0 && h.nDataSleep.exchange(0) != 0 && !Doorbell(oCtx.nSock, oLink)) oLink.bDead = true;
        const timespec stWait{0, kRetryMs * 1000L * 1000L};
        if (Futex(&h.nSpaceGen, FUTEX_WAIT, nGen, &stWait) != 0 && errno == ETIMEDOUT && !Doorbell(oCtx.nSock, oLink))
            oLink.bDead = true;
    }
}
}  // namespace

// The context's movers look again at their stop conditions.
void WakeRoomWaiters(CContextImpl& oCtx)
{
    std::lock_guard oLock(oCtx.mtxLinks);
    for (T_LINK* p : oCtx.vOut) WakeRoom(*p->pHead);
}

namespace
{
void Publish(CContextImpl& oCtx, T_LINK& oLink, size_t nBytes)
{
    T_LINK_HEAD& h = *oLink.pHead;
    oLink.nWritten += nBytes;
    h.nDataWrite.store(oLink.nWritten);
    if (h.nDataSleep.load() != 0 && h.nDataSleep.exchange(0) != 0 && !Doorbell(oCtx.nSock, oLink)) oLink.bDead = true;
}

// Room for one record of nBytes, contiguous in the ring (the rest of the ring is padded when it
// does not fit there), or null as WaitRoom.
char* Reserve(CContextImpl& oCtx, T_LINK& oLink, T_SOFT_QP* pQp, size_t nBytes, bool bNoWait)
{
    const size_t nAt = oLink.nWritten % kDataRing;
    if (kDataRing - nAt < nBytes)
    {
        if (!WaitRoom(oCtx, oLink, pQp, kDataRing - nAt + nBytes, bNoWait)) return nullptr;
        T_PKT stPad{};
        stPad.nMagic = kMagic;
        stPad.nOp = OP_PAD;
        memcpy(oLink.Data() + nAt, &stPad, sizeof(stPad));
        Publish(oCtx, oLink, kDataRing - nAt);
    }
    if (!WaitRoom(oCtx, oLink, pQp, nBytes, bNoWait)) return nullptr;
    return oLink.Data() + oLink.nWritten % kDataRing;
}

// A request that left for its responder and waits for its answer: a progress thread asleep without
// a bound wakes to bound its sleep, so that a responder that has gone meanwhile is noticed, as a
// card's retry timer starts when its request leaves.
void ArmRetry(CContextImpl& oCtx)
{
    if (oCtx.nUnboundedSleep.load() != 0 && oCtx.nUnboundedSleep.exchange(0) != 0) WakeProgress(oCtx);
}

// One send request, in the send thread: checks, then its fragments gathered straight from the
// registered memory into the link. True when it failed, so that the QP's later requests are flushed.
// With pbDeferred, a request that would have to wait for room is left untouched, *pbDeferred set.
bool Execute(CContextImpl& oCtx, const T_SEND_WQE& st, bool bFlush, bool* pbDeferred = nullptr)
{
    ibv_qp& q = st.pQp->ex.qp_base;
    const bool bRc = Reliable(q);
    auto fnEnd = [&](ibv_wc_status e, uint32_t nLen) {
        CompleteLocal(oCtx, st, e, nLen);
        return e != IBV_WC_SUCCESS;
    };
    if (st.nFault != 0) return fnEnd(static_cast<ibv_wc_status>(st.nFault), 0);
    if (bFlush || LoadState(q) == IBV_QPS_ERR) return fnEnd(IBV_WC_WR_FLUSH_ERR, 0);
    const char* apc[kMaxSge];
    uint32_t anLen[kMaxSge];
    int nSge = st.stWr.num_sge;
    uint64_t nTotal = 0;
    if (st.stWr.send_flags & IBV_SEND_INLINE)
    {
        nSge = 1;
        apc[0] = st.vInline.data();
        anLen[0] = static_cast<uint32_t>(st.vInline.size());
    }
    else
    {
        for (int i = 0; i < nSge; ++i)
        {
            const T_SOFT_MR* pMr = MoverRegion(oCtx, st.aSge[i].lkey);
            apc[i] = pMr ? RegionPointer(*pMr, st.aSge[i].addr, st.aSge[i].length, 0) : nullptr;
            anLen[i] = st.aSge[i].length;
            if (apc[i] == nullptr) nSge = -1;
        }
    }
    if (nSge < 0) return fnEnd(IBV_WC_LOC_PROT_ERR, 0);
    for (int i = 0; i < nSge; ++i) nTotal += anLen[i];
    T_PKT stPkt{};
    stPkt.nMagic = kMagic;
    stPkt.nSrcQpn = q.qp_num;
    stPkt.nTotal = static_cast<uint32_t>(nTotal);
    switch (st.stWr.opcode)
    {
    case IBV_WR_SEND: stPkt.nOp = OP_SEND; break;
    case IBV_WR_SEND_WITH_IMM: stPkt.nOp = OP_SEND_IMM; break;
    case IBV_WR_RDMA_WRITE: stPkt.nOp = OP_WRITE; break;
    case IBV_WR_RDMA_WRITE_WITH_IMM: stPkt.nOp = OP_WRITE_IMM; break;
    default: return fnEnd(IBV_WC_REM_INV_REQ_ERR, 0);   // reads and atomics: this device offers none
    }
    if (q.qp_type == IBV_QPT_UD)
    {
        if (stPkt.nOp != OP_SEND && stPkt.nOp != OP_SEND_IMM) return fnEnd(IBV_WC_REM_INV_REQ_ERR, 0);
        stPkt.nQkey = st.stWr.wr.ud.remote_qkey;
    }
    stPkt.nDstQpn = st.nDstQpn;
    if (q.qp_type == IBV_QPT_XRC_SEND) stPkt.nSrqn = st.stWr.qp_type.xrc.remote_srqn;
    const ibv_wc_status eLost = bRc ? IBV_WC_RETRY_EXC_ERR : IBV_WC_SUCCESS;   // unreliable transports drop
    if (stPkt.nOp == OP_WRITE || stPkt.nOp == OP_WRITE_IMM)
    {
        stPkt.nRkey = st.stWr.wr.rdma.rkey;
        stPkt.nAddr = st.stWr.wr.rdma.remote_addr;
        T_REMOTE_MR stMr;
        if (!RemoteKey(oCtx, stPkt.nRkey, stMr) || !(stMr.nAccess & IBV_ACCESS_REMOTE_WRITE) ||
            stPkt.nAddr < stMr.nAddr || nTotal > stMr.nLength || stPkt.nAddr - stMr.nAddr > stMr.nLength - nTotal)
            return fnEnd(bRc ? IBV_WC_REM_ACCESS_ERR : IBV_WC_SUCCESS, static_cast<uint32_t>(nTotal));
    }
    stPkt.nImm = st.stWr.imm_data;
    stPkt.nSeq = st.nSeq;
    T_LINK* pLink = OutLink(oCtx, st.nDstQpn >> kQpIndexBits);
    if (pLink->Gone()) return fnEnd(eLost, static_cast<uint32_t>(nTotal));
    uint64_t nOff = 0;
    int iSge = 0;
    uint64_t nSgeOff = 0;
    do
    {
        const uint64_t nLen = std::min<uint64_t>(kFragment, nTotal - nOff);
        stPkt.nFlags = static_cast<uint8_t>((nOff == 0 ? FLAG_FIRST : 0) | (nOff + nLen == nTotal ? FLAG_LAST : 0));
        stPkt.nOffset = nOff;
        stPkt.nLen = static_cast<uint32_t>(nLen);
        char* pc = Reserve(oCtx, *pLink, st.pQp, RecordBytes(nLen), pbDeferred != nullptr);
        if (pc == nullptr && pbDeferred != nullptr)
        {
            *pbDeferred = true;   // only single-fragment requests come this way: nothing was written
            return false;
        }
        if (pc == nullptr)
        {
            if (oCtx.bStop.load() || st.pQp->pState->bLeaving.load()) return false;   // nobody to complete to
            return fnEnd(eLost, static_cast<uint32_t>(nTotal));
        }
        memcpy(pc, &stPkt, sizeof(stPkt));
        for (uint64_t nDone = 0; nDone < nLen;)
        {
            const uint64_t nPart = std::min<uint64_t>(nLen - nDone, anLen[iSge] - nSgeOff);
            RingCopy(pc + sizeof(T_PKT) + nDone, apc[iSge] + nSgeOff, nPart);
            nDone += nPart;
            nSgeOff += nPart;
            if (nSgeOff == anLen[iSge])
            {
                ++iSge;
                nSgeOff = 0;
            }
        }
        Publish(oCtx, *pLink, RecordBytes(nLen));
        nOff += nLen;
    } while (nOff < nTotal);
    if (!Answered(q)) CompleteLocal(oCtx, st, IBV_WC_SUCCESS, static_cast<uint32_t>(nTotal));
    else ArmRetry(oCtx);
    return false;
}
}  // namespace

// Takes the right to move requests for pQp: false when another mover holds it.
bool ClaimMover(CContextImpl& oCtx, T_SOFT_QP* pQp)
{
    T_SOFT_QP* pNone = nullptr;
    return oCtx.pBusy.compare_exchange_strong(pNone, pQp);
}

// Gives it back. Whoever waits for it went on record (nQueued, nWaiters) before it last looked at
// pBusy, so a mover that sees no record after letting go leaves nobody asleep.
void ReleaseMover(CContextImpl& oCtx)
{
    oCtx.pBusy.store(nullptr);
    if (oCtx.nQueued.load() == 0 && oCtx.nWaiters.load() == 0) return;
    {
        std::lock_guard<std::mutex> oLock(oCtx.mtxSend);
    }
    oCtx.cvSend.notify_one();
    oCtx.cvIdle.notify_all();
}

void SendThread(CContextImpl* pCtx)
{
    ShortSlice();
    CContextImpl& oCtx = *pCtx;
    std::unique_lock<std::mutex> oLock(oCtx.mtxSend);
    uint32_t nMoved = 0;
    for (;;)
    {
        // One mover at a time: a poster may be moving a small request itself, and lets go with a
        // wake-up since requests are queued.
        oCtx.cvSend.wait(oLock, [&] { return oCtx.bStop.load() || (!oCtx.dqSend.empty() && oCtx.pBusy.load() == nullptr); });
        if (oCtx.bStop.load()) return;
        if (!ClaimMover(oCtx, oCtx.dqSend.front().pQp)) continue;
        const T_SEND_WQE st = std::move(oCtx.dqSend.front());
        oCtx.dqSend.pop_front();
        oCtx.nQueued.store(static_cast<uint32_t>(oCtx.dqSend.size()));
        const bool bFlush = st.pQp->pState->bSendFailed.load();
        oLock.unlock();
        if (Execute(oCtx, st, bFlush)) st.pQp->pState->bSendFailed = true;
        if ((++nMoved & 255) == 1) NoteThreadCpu(false);
        ReleaseMover(oCtx);
        oLock.lock();
    }
}

// Queues the requests for the send thread and returns: as on a card, a post only hands them over.
int PostSendList(T_SOFT_QP* pQp, ibv_send_wr* pWr, ibv_send_wr** ppBad)
{
    CContextImpl& oCtx = *Ctx(pQp->ex.qp_base.context)->pImpl;
    ibv_qp& q = pQp->ex.qp_base;
    for (; pWr != nullptr; pWr = pWr->next)
    {
        // A QP in error still takes requests, as a card's does, and flushes them: their completions
        // tell the caller what became of them.
        const ibv_qp_state eState = LoadState(q);
        if ((eState != IBV_QPS_RTS && eState != IBV_QPS_ERR) || pWr->num_sge < 0 || pWr->num_sge > kMaxSge)
        {
            if (ppBad) *ppBad = pWr;
            return EINVAL;
        }
        T_SEND_WQE st;
        st.pQp = pQp;
        st.stWr = *pWr;
        st.stWr.sg_list = nullptr;
        st.stWr.next = nullptr;
        uint32_t nLen = 0;
        for (int k = 0; k < pWr->num_sge; ++k)
        {
            st.aSge[k] = pWr->sg_list[k];
            nLen += pWr->sg_list[k].length;
            if (pWr->send_flags & IBV_SEND_INLINE)
            {
                const auto* pc = reinterpret_cast<const char*>(pWr->sg_list[k].addr);
                st.vInline.insert(st.vInline.end(), pc, pc + pWr->sg_list[k].length);
            }
        }
        st.nDstQpn = q.qp_type == IBV_QPT_UD ? pWr->wr.ud.remote_qpn : pQp->pState->stAttr.dest_qp_num;
        st.bSignal = (pWr->send_flags & IBV_SEND_SIGNALED) || pQp->pState->bSqSigAll;
        {
            std::lock_guard oLock(oCtx.mtxAck);
            st.nSeq = ++oCtx.mapSeq[q.qp_num];
            if (Answered(q))
            {
                ibv_wc stWc{};
                stWc.wr_id = pWr->wr_id;
                stWc.opcode = SendWcOpcode(pWr->opcode);
                stWc.qp_num = q.qp_num;
                stWc.byte_len = nLen;
                T_PENDING_QP& stQ = oCtx.mapPending[q.qp_num];
                stQ.pQp = pQp;
                stQ.dq.push_back({st.nSeq, st.nDstQpn >> kQpIndexBits, stWc, st.bSignal, PEND_WAIT});
            }
        }
        st.nFault = FaultedStatus(oCtx);
        // An idle queue and a request of one fragment that fits the link now: moved here, as a card
        // takes a small request straight from its doorbell write, without a hand-over. A request
        // queued before it (by this thread too) is queued or moving, so this one never overtakes it.
        if (nLen <= kFragment && oCtx.nQueued.load() == 0 && ClaimMover(oCtx, pQp))
        {
            bool bDeferred = false;
            if (Execute(oCtx, st, pQp->pState->bSendFailed.load(), &bDeferred)) pQp->pState->bSendFailed = true;
            ReleaseMover(oCtx);
            if (!bDeferred) continue;
        }
        {
            std::lock_guard<std::mutex> oLock(oCtx.mtxSend);
            oCtx.dqSend.push_back(std::move(st));
            oCtx.nQueued.store(static_cast<uint32_t>(oCtx.dqSend.size()));
        }
        oCtx.cvSend.notify_one();
    }
    return 0;
}

// Takes back the QP's queued requests; with bWait, also waits until the send thread lets go of it.
void PurgeSends(CContextImpl& oCtx, T_SOFT_QP* pQp, bool bWait)
{
    std::unique_lock<std::mutex> oLock(oCtx.mtxSend);
    auto& dq = oCtx.dqSend;
    dq.erase(std::remove_if(dq.begin(), dq.end(), [pQp](const T_SEND_WQE& st) { return st.pQp == pQp; }), dq.end());
    oCtx.nQueued.store(static_cast<uint32_t>(dq.size()));
    pQp->pState->bSendFailed = false;
    if (!bWait) return;
    oCtx.nWaiters.fetch_add(1);
    oCtx.cvIdle.wait(oLock, [&] { return oCtx.pBusy.load() != pQp; });
    oCtx.nWaiters.fetch_sub(1);
}

int PostSend(ibv_qp* pQp, ibv_send_wr* pWr, ibv_send_wr** ppBad) { return PostSendList(Qp(pQp), pWr, ppBad); }

namespace
{
int PostRecvLocked(ibv_qp* pIbQp, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    if (pIbQp->srq != nullptr || LoadState(*pIbQp) == IBV_QPS_RESET)
    {
        if (ppBad) *ppBad = pWr;
        return EINVAL;
    }
    if (LoadState(*pIbQp) == IBV_QPS_ERR)
    {
        // A pair in error takes receives, as a card's does, and flushes them at once: a caller that
        // re-arms while the connection goes down learns it from the completion, not from the post.
        for (; pWr; pWr = pWr->next)
        {
            ibv_wc stWc{};
            stWc.wr_id = pWr->wr_id;
            stWc.status = IBV_WC_WR_FLUSH_ERR;
            stWc.opcode = IBV_WC_RECV;
            stWc.qp_num = pIbQp->qp_num;
            PushWc(pIbQp->recv_cq, stWc);
        }
        return 0;
    }
    for (; pWr; pWr = pWr->next)
    {
        if (pQp->pState->dqRecv.size() >= std::max<uint32_t>(pQp->pState->stCap.max_recv_wr, 1))
        {
            if (ppBad) *ppBad = pWr;
            return ENOMEM;
        }
        pQp->pState->dqRecv.push_back({pWr->wr_id, std::vector<ibv_sge>(pWr->sg_list, pWr->sg_list + pWr->num_sge)});
    }
    DrainPending(oCtx, pQp);
    return 0;
}

int PostSrqRecvLocked(ibv_srq* pSrq, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    T_SOFT_SRQ* p = reinterpret_cast<T_SOFT_SRQ*>(pSrq);
    CContextImpl& oCtx = *Ctx(pSrq->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    pthread_mutex_lock(&p->srq.mutex);
    int nRet = 0;
    for (; pWr; pWr = pWr->next)
    {
        if (p->pQueue->size() >= p->nMaxWr)
        {
            if (ppBad) *ppBad = pWr;
            nRet = ENOMEM;
            break;
        }
        p->pQueue->push_back({pWr->wr_id, std::vector<ibv_sge>(pWr->sg_list, pWr->sg_list + pWr->num_sge)});
    }
    pthread_mutex_unlock(&p->srq.mutex);
    for (auto& [nQpn, pQp] : oCtx.mapQps)
        if (pQp->ex.qp_base.srq == pSrq || (p->bXrc && pQp->ex.qp_base.qp_type == IBV_QPT_XRC_RECV)) DrainPending(oCtx, pQp);
    return nRet;
}
}  // namespace

int PostRecv(ibv_qp* pIbQp, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    const int nRet = PostRecvLocked(pIbQp, pWr, ppBad);
    FlushAcks(*Ctx(pIbQp->context)->pImpl);
    return nRet;
}

int PostSrqRecv(ibv_srq* pSrq, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    const int nRet = PostSrqRecvLocked(pSrq, pWr, ppBad);
    FlushAcks(*Ctx(pSrq->context)->pImpl);
    return nRet;
}
}  // namespace qksoftrdma
