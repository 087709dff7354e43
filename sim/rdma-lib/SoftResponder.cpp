// The responder, which lands the requests of every inbound link, and the progress thread that
// runs it and reads the answers of every outbound link.
#include "SoftDevice.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <linux/futex.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qksoftrdma
{
namespace
{
// ---- the responder ----

// The shared receive queue that takes a request for pQp: its own, or for an XRC receive QP the one
// the request names, in the QP's domain; null when there is none.
T_SOFT_SRQ* RecvSrq(CContextImpl& oCtx, T_SOFT_QP* pQp, uint32_t nSrqn)
{
    if (pQp->ex.qp_base.qp_type != IBV_QPT_XRC_RECV) return reinterpret_cast<T_SOFT_SRQ*>(pQp->ex.qp_base.srq);
    auto it = oCtx.mapXrcSrqs.find(nSrqn);
    return it != oCtx.mapXrcSrqs.end() && it->second->pXrcd == pQp->pState->pXrcd ? it->second : nullptr;
}
}  // namespace

ibv_cq* RecvCq(CContextImpl& oCtx, T_SOFT_QP* pQp, uint32_t nSrqn)
{
    if (pQp->ex.qp_base.qp_type != IBV_QPT_XRC_RECV) return pQp->ex.qp_base.recv_cq;
    T_SOFT_SRQ* p = RecvSrq(oCtx, pQp, nSrqn);
    return p ? p->pCq : nullptr;
}

namespace
{
bool TakeRecvWqe(CContextImpl& oCtx, T_SOFT_QP* pQp, uint32_t nSrqn, T_RECV_WQE& stOut)
{
    if (pQp->ex.qp_base.srq != nullptr || pQp->ex.qp_base.qp_type == IBV_QPT_XRC_RECV)
    {
        T_SOFT_SRQ* p = RecvSrq(oCtx, pQp, nSrqn);
        if (p == nullptr) return false;
        pthread_mutex_lock(&p->srq.mutex);
        const bool bHave = !p->pQueue->empty();
        if (bHave)
        {
            stOut = std::move(p->pQueue->front());
            p->pQueue->pop_front();
        }
        pthread_mutex_unlock(&p->srq.mutex);
        return bHave;
    }
    if (pQp->pState->dqRecv.empty()) return false;
    stOut = std::move(pQp->pState->dqRecv.front());
    pQp->pState->dqRecv.pop_front();
    return true;
}

bool Scatter(CContextImpl& oCtx, const T_RECV_WQE& st, uint64_t nOffset, const char* pcData, uint64_t nLen)
{
    for (const ibv_sge& stSge : st.vSge)
    {
        if (nLen == 0) return true;
        if (nOffset >= stSge.length)
        {
            nOffset -= stSge.length;
            continue;
        }
        const uint64_t nPart = std::min<uint64_t>(nLen, stSge.length - nOffset);
        char* pc = LocalPointer(oCtx, stSge.lkey, stSge.addr + nOffset, nPart, 0);
        if (pc == nullptr) return false;
        DmaCopy(pc, pcData, nPart);
        pcData += nPart;
        nLen -= nPart;
        nOffset = 0;
    }
    return nLen == 0;
}

bool DeliverData(CContextImpl& oCtx, T_SOFT_QP* pQp, const T_PKT& stPkt, const char* pcData);

// Queues the answer (OP_ACK or OP_NAK) to the request whose last packet stPkt is, for FlushAcks.
void QueueAnswer(CContextImpl& oCtx, const T_PKT& stPkt, uint8_t nOp)
{
    T_PKT stAnswer{};
    stAnswer.nMagic = kMagic;
    stAnswer.nOp = nOp;
    stAnswer.nDstQpn = stPkt.nSrcQpn;
    stAnswer.nSeq = stPkt.nSeq;
    oCtx.vAcks.push_back(stAnswer);
}

// One packet for a QP of this context, with the context lock held. False when it must wait for
// a receive request.
bool Deliver(CContextImpl& oCtx, T_SOFT_QP* pQp, const T_PKT& stPkt, const char* pcData)
{
    const ibv_qp& stQp = pQp->ex.qp_base;
    if (stQp.qp_type == IBV_QPT_XRC_RECV && RecvSrq(oCtx, pQp, stPkt.nSrqn) == nullptr)
    {
        // No receive queue of that number in the QP's domain takes it: refused, never held.
        if (stPkt.nFlags & FLAG_LAST) QueueAnswer(oCtx, stPkt, OP_NAK);
        return true;
    }
    if (Answered(stQp) && (stPkt.nFlags & FLAG_LAST))
    {
        // Acknowledged when this call returns true (landed or dropped), not while it waits. A QP
        // that cannot respond (in error after a disconnect, or not yet ready) never acknowledges.
        const ibv_qp_state eState = LoadState(pQp->ex.qp_base);
        QueueAnswer(oCtx, stPkt, eState == IBV_QPS_RTR || eState == IBV_QPS_RTS ? OP_ACK : OP_NAK);
    }
    const bool bLanded = DeliverData(oCtx, pQp, stPkt, pcData);
    if (!bLanded && Answered(stQp) && (stPkt.nFlags & FLAG_LAST)) oCtx.vAcks.pop_back();
    return bLanded;
}

bool DeliverData(CContextImpl& oCtx, T_SOFT_QP* pQp, const T_PKT& stPkt, const char* pcData)
{
    T_QP_STATE& stQs = *pQp->pState;
    const ibv_qp& stQp = pQp->ex.qp_base;
    const ibv_qp_state eState = LoadState(pQp->ex.qp_base);
    if (eState != IBV_QPS_RTR && eState != IBV_QPS_RTS) return true;   // dropped
    if (stQp.qp_type == IBV_QPT_UD && stPkt.nQkey != stQs.stAttr.qkey) return true;
    const bool bWrite = stPkt.nOp == OP_WRITE || stPkt.nOp == OP_WRITE_IMM;
    if (bWrite && stPkt.nLen > 0)
    {
        char* pc = LocalPointer(oCtx, stPkt.nRkey, stPkt.nAddr + stPkt.nOffset, stPkt.nLen, IBV_ACCESS_REMOTE_WRITE);
        if (pc == nullptr) return true;   // the sender saw the key in the registry; a stale key drops
        DmaCopy(pc, pcData, stPkt.nLen);
    }
    if (stPkt.nOp == OP_WRITE) return true;
    if (stPkt.nOp == OP_WRITE_IMM && !(stPkt.nFlags & FLAG_LAST)) return true;
    if (!stQs.bHaveCur || (stPkt.nFlags & FLAG_FIRST))
    {
        if (!TakeRecvWqe(oCtx, pQp, stPkt.nSrqn, stQs.stCur)) return false;
        stQs.bHaveCur = true;
        stQs.bCurFailed = false;
    }
    const uint64_t nGrh = stQp.qp_type == IBV_QPT_UD ? 40 : 0;
    if (!bWrite)
    {
        if ((stPkt.nFlags & FLAG_FIRST) && nGrh)
        {
            char acGrh[40] = {};
            stQs.bCurFailed |= !Scatter(oCtx, stQs.stCur, 0, acGrh, sizeof(acGrh));
        }
        stQs.bCurFailed |= !Scatter(oCtx, stQs.stCur, nGrh + stPkt.nOffset, pcData, stPkt.nLen);
    }
    if (!(stPkt.nFlags & FLAG_LAST)) return true;
    ibv_wc stWc{};
    stWc.wr_id = stQs.stCur.nWrId;
    stWc.status = stQs.bCurFailed ? IBV_WC_LOC_LEN_ERR : IBV_WC_SUCCESS;
    stWc.opcode = bWrite ? IBV_WC_RECV_RDMA_WITH_IMM : IBV_WC_RECV;
    stWc.byte_len = static_cast<uint32_t>(bWrite ? stPkt.nTotal : stPkt.nTotal + nGrh);
    stWc.qp_num = stQp.qp_num;
    stWc.src_qp = stPkt.nSrcQpn;
    stWc.slid = static_cast<uint16_t>(kLid);
    if (stPkt.nOp == OP_WRITE_IMM || stPkt.nOp == OP_SEND_IMM)
    {
        stWc.imm_data = stPkt.nImm;
        stWc.wc_flags |= IBV_WC_WITH_IMM;
    }
    stQs.bHaveCur = false;
    const uint32_t nSrqn = stQp.qp_type == IBV_QPT_XRC_RECV ? stPkt.nSrqn : 0;
    if (Answered(stQp)) oCtx.vRecvWc.push_back({stWc, nSrqn});
    else PushWc(RecvCq(oCtx, pQp, nSrqn), stWc);
    return true;
}
}  // namespace

// Packets held for want of a receive request, in arrival order; context lock held.
void DrainPending(CContextImpl& oCtx, T_SOFT_QP* pQp)
{
    auto& dq = pQp->pState->dqPending;
    while (!dq.empty())
    {
        const std::vector<char>& v = dq.front();
        T_PKT st;
        memcpy(&st, v.data(), sizeof(st));
        if (!Deliver(oCtx, pQp, st, v.data() + sizeof(st))) return;
        dq.pop_front();
    }
}

void WakeProgress(CContextImpl& oCtx)
{
    const uint64_t n = 1;
    if (::write(oCtx.nWake, &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) {}
}

// Answers made by a caller's thread (a receive request that let held packets land) leave through
// the progress thread, the answer rings' one writer.
void FlushAcks(CContextImpl& oCtx)
{
    bool bAny = false;
    {
        std::lock_guard oLock(oCtx.mtx);
        bAny = !oCtx.vAcks.empty();
    }
    if (bAny) WakeProgress(oCtx);
}

namespace
{
// ---- the progress thread: responder of every inbound link, reader of every outbound link's answers ----
// One request fragment, as a card's responder takes a packet; context lock held.
void TakeFragment(CContextImpl& oCtx, const T_PKT& st, const char* pcData)
{
    auto it = oCtx.mapQps.find(st.nDstQpn);
    if (it == oCtx.mapQps.end())
    {
        // A destroyed QP answers nothing; only a requester's QP waits for answers.
        if (st.nFlags & FLAG_LAST) QueueAnswer(oCtx, st, OP_NAK);
        return;
    }
    T_SOFT_QP* pQp = it->second;
    if (pQp->pState->dqPending.empty() && Deliver(oCtx, pQp, st, pcData)) return;
    // Held for a receive request: out of the ring, which other QPs share.
    std::vector<char> v(sizeof(T_PKT) + st.nLen);
    memcpy(v.data(), &st, sizeof(st));
    if (st.nLen) memcpy(v.data() + sizeof(T_PKT), pcData, st.nLen);
    pQp->pState->dqPending.push_back(std::move(v));
}

size_t ConsumeData(CContextImpl& oCtx, T_LINK& oLink)
{
    T_LINK_HEAD& h = *oLink.pHead;
    uint64_t nRead = h.nDataRead.load(std::memory_order_relaxed);
    const uint64_t nWrite = h.nDataWrite.load(std::memory_order_acquire);
    if (nRead == nWrite) return 0;
    // A burst of records is taken under one hold of the context lock and its room given back at
    // once, as a card's responder takes packets; a burst ends early at two fragments' bytes, so
    // that the lock is held briefly and the requester can write on meanwhile.
    size_t n = 0;
    const uint64_t nFrom = nRead;
    {
        std::lock_guard oLock(oCtx.mtx);
        for (; nRead != nWrite && n < 64 && nRead - nFrom < 2 * kFragment; ++n)
        {
            const size_t nAt = nRead % kDataRing;
            T_PKT st;
            memcpy(&st, oLink.Data() + nAt, sizeof(st));
            if (st.nOp == OP_PAD) nRead += kDataRing - nAt;
            else if (st.nMagic != kMagic || st.nLen > kDataRing - nAt - sizeof(T_PKT) || nWrite - nRead < RecordBytes(st.nLen))
                nRead = nWrite;   // not a record a requester writes: what is there cannot be trusted
            else
            {
                TakeFragment(oCtx, st, oLink.Data() + nAt + sizeof(T_PKT));
                nRead += RecordBytes(st.nLen);
            }
        }
    }
    h.nDataRead.store(nRead);
    if (h.nSpaceWait.load() != 0 && h.nSpaceWait.exchange(0) != 0) WakeRoom(h);
    return n;
}

// Answers waiting to be written, in order: the progress thread's own.
struct T_BACKLOG
{
    std::vector<T_PKT> v;
    size_t nAt = 0;
    std::vector<T_RECV_DONE> vRecvWc;   // held until the answers before them are written
    bool Empty() const { return nAt == v.size(); }
};

// The receive completions whose answers are out; a QP (or XRC receive queue) destroyed meanwhile
// has none.
void ReleaseRecvWc(CContextImpl& oCtx, std::vector<T_RECV_DONE>& vWc)
{
    if (vWc.empty()) return;
    std::lock_guard oLock(oCtx.mtx);
    for (const T_RECV_DONE& st : vWc)
        if (auto it = oCtx.mapQps.find(st.stWc.qp_num); it != oCtx.mapQps.end())
            PushWc(RecvCq(oCtx, it->second, st.nSrqn), st.stWc);
    vWc.clear();
}

// Writes the answers made so far into their links; those a full ring refuses wait in the backlog,
// in order, and no new request is taken meanwhile. An acknowledgement covers every request before
// it, so one that the next answer to the same QP repeats is not written, as a card acknowledges
// a burst once.
size_t WriteAnswers(CContextImpl& oCtx, T_BACKLOG& stBacklog)
{
    std::vector<T_PKT>& vBacklog = stBacklog.v;
    {
        std::lock_guard oLock(oCtx.mtx);
        if (stBacklog.Empty())
        {
            vBacklog.clear();
            stBacklog.nAt = 0;
        }
        vBacklog.insert(vBacklog.end(), oCtx.vAcks.begin(), oCtx.vAcks.end());
        oCtx.vAcks.clear();
        stBacklog.vRecvWc.insert(stBacklog.vRecvWc.end(), oCtx.vRecvWc.begin(), oCtx.vRecvWc.end());
        oCtx.vRecvWc.clear();
    }
    if (!stBacklog.Empty())
        if (const int nMs = AnswerDelayMs(); nMs > 0)
        {
            Trace("answers delayed %d ms", nMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
        }
    size_t n = 0;
    T_LINK* apRing[8];
    size_t nRing = 0;
    if (!stBacklog.Empty()) oCtx.nAnswering.store(1);
    for (; !stBacklog.Empty(); ++stBacklog.nAt)
    {
        const T_PKT& st = vBacklog[stBacklog.nAt];
        if (st.nOp == OP_ACK && stBacklog.nAt + 1 < vBacklog.size())
        {
            const T_PKT& stNext = vBacklog[stBacklog.nAt + 1];
            if (stNext.nOp == OP_ACK && stNext.nDstQpn == st.nDstQpn) continue;
        }
        auto it = oCtx.mapIn.find(st.nDstQpn >> kQpIndexBits);
        if (it == oCtx.mapIn.end() || it->second->pHead->nReqClosed.load() != 0) continue;   // its requester is gone
        T_LINK& l = *it->second;
        T_LINK_HEAD& h = *l.pHead;
        const uint64_t nWrite = h.nAnsWrite.load(std::memory_order_relaxed);
        if (nWrite - h.nAnsRead.load() >= kAnswers)
        {
            // Whoever reads the answers makes room and rings back; a requester whose callers
            // stopped polling is rung to read them.
            if (h.nAnsRoomWait.exchange(1) == 0) Doorbell(oCtx.nSock, l);
            if (nWrite - h.nAnsRead.load() >= kAnswers) break;
        }
        l.Answers()[nWrite % kAnswers] = {st.nDstQpn, st.nSeq, st.nOp, 0};
        h.nAnsWrite.store(nWrite + 1);
        if (std::find(apRing, apRing + nRing, &l) == apRing + nRing)
        {
            if (nRing == std::size(apRing))
            {
                for (T_LINK* p : apRing)
                    if (p->pHead->nAnsSleep.exchange(0) != 0) Doorbell(oCtx.nSock, *p);
                nRing = 0;
            }
            apRing[nRing++] = &l;
        }
        ++n;
    }
    for (size_t i = 0; i < nRing; ++i)
        if (apRing[i]->pHead->nAnsSleep.load() != 0 && apRing[i]->pHead->nAnsSleep.exchange(0) != 0)
            Doorbell(oCtx.nSock, *apRing[i]);
    if (stBacklog.Empty() && !stBacklog.vRecvWc.empty())
    {
        HoldPoint("answers_written");
        ReleaseRecvWc(oCtx, stBacklog.vRecvWc);
    }
    oCtx.nAnswering.store(0);
    return n;
}
}  // namespace

// Read by the progress thread and by a caller polling an empty completion queue, whichever comes
// first: the acknowledgement lock makes them take turns.
size_t ConsumeAnswers(CContextImpl& oCtx, T_LINK& oLink)
{
    T_LINK_HEAD& h = *oLink.pHead;
    if (h.nAnsRead.load() == h.nAnsWrite.load()) return 0;
    size_t n = 0;
    {
        std::lock_guard oLock(oCtx.mtxAck);
        uint64_t nRead = h.nAnsRead.load();
        const uint64_t nWrite = h.nAnsWrite.load(std::memory_order_acquire);
        n = static_cast<size_t>(nWrite - nRead);
        for (; nRead != nWrite; ++nRead) ApplyAnswer(oCtx, oLink.Answers()[nRead % kAnswers]);
        h.nAnsRead.store(nRead);
    }
    if (n == 0) return 0;
    if (h.nAnsRoomWait.load() != 0 && h.nAnsRoomWait.exchange(0) != 0 && !Doorbell(oCtx.nSock, oLink)) oLink.bDead = true;
    return n;
}

namespace
{
// Attachments of new inbound links and doorbells; the sockets carry nothing else.
size_t ReadControl(CContextImpl& oCtx)
{
    size_t n = 0;
    int nRungFrom = -1;
    for (;;)
    {
        T_PKT st{};
        iovec stIov{&st, sizeof(st)};
        alignas(cmsghdr) char acCtl[CMSG_SPACE(sizeof(int))];
        msghdr stMsg{};
        stMsg.msg_iov = &stIov;
        stMsg.msg_iovlen = 1;
        stMsg.msg_control = acCtl;
        stMsg.msg_controllen = sizeof(acCtl);
        const ssize_t nGot = ::recvmsg(oCtx.nSock, &stMsg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (nGot < 0)
        {
            if (errno == EINTR) continue;
            break;
        }
        ++n;
        if (nGot == static_cast<ssize_t>(sizeof(st)) && st.nMagic == kMagic && st.nTotal != 0) nRungFrom = st.nTotal - 1;
        int nFd = -1;
        for (cmsghdr* p = CMSG_FIRSTHDR(&stMsg); p != nullptr; p = CMSG_NXTHDR(&stMsg, p))
            if (p->cmsg_level == SOL_SOCKET && p->cmsg_type == SCM_RIGHTS && p->cmsg_len == CMSG_LEN(sizeof(int)))
                memcpy(&nFd, CMSG_DATA(p), sizeof(int));
        if (nGot == static_cast<ssize_t>(sizeof(st)) && st.nMagic == kMagic && st.nOp == OP_ATTACH && nFd >= 0)
        {
            void* pv = ::mmap(nullptr, kLinkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, nFd, 0);
            if (pv != MAP_FAILED)
            {
                TouchLink(static_cast<char*>(pv), false);
                auto* pHead = static_cast<T_LINK_HEAD*>(pv);
                pHead->nAttached.store(1);
                Futex(&pHead->nAttached, FUTEX_WAKE, INT32_MAX, nullptr);
                auto* pLink = new T_LINK;
                pLink->pcMap = static_cast<char*>(pv);
                pLink->pHead = reinterpret_cast<T_LINK_HEAD*>(pv);
                pLink->nPeer = st.nSrcQpn;
                pLink->nPeerLen = AbstractAddr(SocketName(st.nSrcQpn), pLink->stPeer);
                T_LINK*& pSlot = oCtx.mapIn[st.nSrcQpn];
                if (pSlot) UnmapLink(pSlot);
                pSlot = pLink;
            }
        }
        if (nFd >= 0) ::close(nFd);
    }
    uint64_t nWoken = 0;
    if (::read(oCtx.nWake, &nWoken, sizeof(nWoken)) == static_cast<ssize_t>(sizeof(nWoken))) ++n;
    if (nRungFrom >= 0 && nRungFrom == ::sched_getcpu()) MoveOff(nRungFrom);
    return n;
}

// Sleeps until a doorbell, an attachment or a wake-up; true when one of them came. Every ring read
// raises its flag first and is looked at once more, so that a writer either sees the flag or its
// record is seen here. While answers wait for room the request rings are not read, so they do not
// count; while callers poll, the answer rings are theirs (a full one still rings, and an arm wakes
// this thread). With requests outstanding the sleep is bounded, and an expired one asks whether
// their responders still exist, as a card's retry timer would.
bool SleepProgress(CContextImpl& oCtx, const std::vector<T_LINK*>& vOut, bool bBacklog, bool bPolled)
{
    if (!bBacklog)
        for (auto& [nPeer, pLink] : oCtx.mapIn) pLink->pHead->nDataSleep.store(1);
    if (!bPolled)
        for (T_LINK* pLink : vOut) pLink->pHead->nAnsSleep.store(1);
    bool bReady = false;
    if (!bBacklog)
        for (auto& [nPeer, pLink] : oCtx.mapIn)
            bReady |= pLink->pHead->nDataRead.load() != pLink->pHead->nDataWrite.load();
    if (!bPolled)
        for (T_LINK* pLink : vOut) bReady |= pLink->pHead->nAnsRead.load() != pLink->pHead->nAnsWrite.load();
    oCtx.nUnboundedSleep.store(1);   // before looking: a request made after the look sees it
    bool bOutstanding = false;
    {
        std::lock_guard oLock(oCtx.mtxAck);
        for (auto& [nQpn, stQ] : oCtx.mapPending) bOutstanding |= !stQ.dq.empty();
    }
    if (bOutstanding) oCtx.nUnboundedSleep.store(0);
    bool bSignalled = false;
    if (!bReady)
    {
        pollfd astFds[2] = {{oCtx.nSock, POLLIN, 0}, {oCtx.nWake, POLLIN, 0}};
        const int n = ::poll(astFds, 2, bOutstanding ? kRetryMs : -1);
        bSignalled = n != 0;
        if (n == 0 && bOutstanding)
            for (T_LINK* pLink : vOut)
                if (!pLink->Gone() && !Doorbell(oCtx.nSock, *pLink)) pLink->bDead = true;
    }
    oCtx.nUnboundedSleep.store(0);
    for (auto& [nPeer, pLink] : oCtx.mapIn) pLink->pHead->nDataSleep.store(0);
    for (T_LINK* pLink : vOut) pLink->pHead->nAnsSleep.store(0);
    return bSignalled;
}

// After taking requests, a moment before looking again (their answers are already written): a
// requester that streams writes its next records meanwhile, and its ring's write index stays in its
// own cache instead of moving to this thread's and back on every record (that took a third of a
// 4 KiB stream's time). A request that follows an answer comes later than that anyway.
void Breathe()
{
    for (int i = 0; i < 48; ++i)
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}
}  // namespace

void ProgressThread(CContextImpl* pCtx)
{
    ShortSlice();
    CContextImpl& oCtx = *pCtx;
    std::vector<T_LINK*> vOut;
    uint32_t nGen = ~0u;
    T_BACKLOG stBacklog;
    std::chrono::steady_clock::time_point tIdleFrom;
    uint32_t nIdle = 0;
    uint32_t nPass = 0;
    bool bControl = true;
    uint64_t nPollsSeen = 0, nArmsSeen = 0;
    while (!oCtx.bStop.load())
    {
        // The socket and the wake-up are read when the sleep found them signalled, and now and then
        // on busy links; a pass that only looks at the rings makes no system call.
        size_t nWork = 0;
        if (bControl || (++nPass & 1023) == 0) nWork = ReadControl(oCtx);
        bControl = false;
        if (const uint32_t n = oCtx.nOutGen.load(); n != nGen)
        {
            nGen = n;
            std::lock_guard oLock(oCtx.mtxLinks);
            vOut = oCtx.vOut;
        }
        nWork += WriteAnswers(oCtx, stBacklog);
        size_t nData = 0;
        if (stBacklog.Empty())
            for (auto& [nPeer, pLink] : oCtx.mapIn) nData += ConsumeData(oCtx, *pLink);
        nWork += nData + WriteAnswers(oCtx, stBacklog);
        for (T_LINK* pLink : vOut)
        {
            const bool bGone = pLink->Gone();   // before its last answers are read
            nWork += ConsumeAnswers(oCtx, *pLink);
            if (bGone) nWork += FailGone(oCtx, pLink->nPeer);
        }
        // A short look for more work before sleeping: a peer that posts again at once is served
        // without a wake-up, and on a busy machine the look ends with the thread's time slice.
        // The clock is read on every 16th idle pass only.
        if (nWork > 0)
        {
            nIdle = 0;
            if (nData > 0) Breathe();
            continue;
        }
        if (nIdle++ == 0) tIdleFrom = std::chrono::steady_clock::now();
        if ((nIdle & 15) != 0 || std::chrono::steady_clock::now() - tIdleFrom < std::chrono::microseconds(20)) continue;
        nIdle = 0;
        {
            const uint64_t nPolls = oCtx.nPolls.load(), nArms = oCtx.nArms.load();
            const bool bPolled = nPolls != nPollsSeen && nArms == nArmsSeen;
            nPollsSeen = nPolls;
            nArmsSeen = nArms;
            NoteThreadCpu(true);   // where it ran last, before the sleep that may move it
            bControl = SleepProgress(oCtx, vOut, !stBacklog.Empty(), bPolled);
        }
    }
}
}  // namespace qksoftrdma
