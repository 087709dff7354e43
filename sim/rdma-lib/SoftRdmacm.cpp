// The stand-in connection-manager library of the software RDMA device. Each event channel is one
// datagram socket: the messages of the connection protocol (request, reply, ready-to-use, reject,
// disconnect, and their UD forms) arrive on it from the peer's channel, and an id's local events
// (address and route resolved) are messages the channel sends to itself, so one blocking read
// serves every event in order. A process that ends takes its connections down with it, as the
// kernel's CM sends the disconnect of every id a dying process held: the channel's descriptor is
// an epoll set of its socket and of one process descriptor per peer it is connected to, so that a
// peer's end wakes a waiter and becomes the DISCONNECTED of each id connected to it. A listener
// announces itself in the host's registry as
// rdma/cm/port-N (process, channel, id); a connecting id reads that record. The QP moves a
// connection makes (INIT at creation, RTR/RTS on accept and reply, ERR on disconnect) are made
// through the stand-in verbs, as rdma-core makes them through the real ones.
#include "SoftRdma.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <rdma/rdma_cma.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#define QK_EXPORT extern "C" __attribute__((visibility("default")))

#include "SoftCm.h"

using namespace softcm;

namespace
{
std::mutex g_mtx;
std::unordered_map<uint32_t, T_ID*> g_mapIds;
uint32_t g_nNextId = 1;
uint32_t g_nNextChan = 1;

T_ID* Id(rdma_cm_id* p) { return reinterpret_cast<T_ID*>(p); }
T_CHANNEL* Chan(rdma_event_channel* p) { return reinterpret_cast<T_CHANNEL*>(p); }
int Sock(rdma_event_channel* p) { return Chan(p)->nSock; }

int Fail(int nErr)
{
    errno = nErr;
    return -1;
}

// An injected failure of a connection-manager call, through the device's fault switches.
bool Faulted(const char* pcOp)
{
    const int nErr = qksim_rdma_fault_hit(pcOp);
    if (nErr == 0) return false;
    errno = nErr;
    return true;
}

T_CM_MSG NewMsg(uint8_t nOp, const T_ID* pFrom)
{
    T_CM_MSG st{};
    st.nMagic = kMagic;
    st.nOp = nOp;
    st.nSrcPid = static_cast<uint32_t>(::getpid());
    st.nSrcChan = Chan(pFrom->id.channel)->nChan;
    st.nSrcId = pFrom->nNum;
    st.nDstId = pFrom->stPeer.nId;
    return st;
}


bool SendToPeer(T_ID* p, T_CM_MSG st)
{
    st.nDstId = p->stPeer.nId;
    return SendTo(Sock(p->id.channel), p->stPeer, st);
}

// A local event of the id, queued behind whatever its channel holds.
int QueueLocal(T_ID* p, rdma_cm_event_type eEvent, int nStatus = 0)
{
    T_CM_MSG st = NewMsg(MSG_LOCAL, p);
    st.nEvent = eEvent;
    st.nStatus = nStatus;
    st.nDstId = p->nNum;
    const T_PEER stSelf{static_cast<uint32_t>(::getpid()), Chan(p->id.channel)->nChan, p->nNum};
    return SendTo(Sock(p->id.channel), stSelf, st) ? 0 : -1;
}

void CopyConnParam(T_CM_MSG& st, const rdma_conn_param* pParam)
{
    if (pParam == nullptr) return;
    st.nResponder = pParam->responder_resources;
    st.nInitiator = pParam->initiator_depth;
    st.nRetry = pParam->retry_count;
    st.nRnrRetry = pParam->rnr_retry_count;
    if (pParam->private_data != nullptr)
    {
        st.nPrivLen = static_cast<uint8_t>(std::min<size_t>(pParam->private_data_len, sizeof(st.acPriv)));
        memcpy(st.acPriv, pParam->private_data, st.nPrivLen);
    }
}

uint16_t PortOf(const sockaddr* pAddr)
{
    if (pAddr == nullptr) return 0;
    if (pAddr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(pAddr)->sin_port);
    if (pAddr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(pAddr)->sin6_port);
    return 0;
}

void CopyAddr(sockaddr_storage& stTo, const sockaddr* pFrom)
{
    if (pFrom == nullptr) return;
    const size_t n = pFrom->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    memcpy(&stTo, pFrom, n);
}

std::string ListenPath(uint16_t nPort) { return RegistryDir() + "/cm/port-" + std::to_string(nPort); }

bool ReadListener(uint16_t nPort, T_PEER& stOut)
{
    FILE* pf = fopen(ListenPath(nPort).c_str(), "re");
    if (pf == nullptr) return false;
    const bool bOk = fscanf(pf, "%u %u %u", &stOut.nPid, &stOut.nChan, &stOut.nId) == 3;
    fclose(pf);
    return bOk;
}

bool IsUd(const T_ID* p) { return p->id.ps == RDMA_PS_UDP || p->id.ps == RDMA_PS_IPOIB; }

int ModifyQp(ibv_qp* pQp, ibv_qp_attr& st, int nMask)
{
    const int nRet = ibv_modify_qp(pQp, &st, nMask);
    if (nRet != 0) errno = nRet;
    return nRet;
}

// RTR then RTS toward the peer's QP, with the responder and initiator depths of the exchange.
int ConnectQp(T_ID* p, uint32_t nPeerQpn, uint8_t nResponder, uint8_t nInitiator)
{
    ibv_qp* pQp = p->id.qp;
    if (pQp == nullptr) return 0;
    ibv_qp_attr st{};
    st.qp_state = IBV_QPS_RTR;
    st.path_mtu = IBV_MTU_4096;
    st.dest_qp_num = nPeerQpn;
    st.rq_psn = 0;
    st.ah_attr.dlid = static_cast<uint16_t>(qksoftrdma::kLid);
    st.ah_attr.port_num = 1;
    int nMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN;
    if (pQp->qp_type == IBV_QPT_RC)
    {
        st.max_dest_rd_atomic = nResponder;
        st.min_rnr_timer = 12;
        nMask |= IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
    }
    if (ModifyQp(pQp, st, nMask) != 0) return -1;
    st = {};
    st.qp_state = IBV_QPS_RTS;
    st.sq_psn = 0;
    nMask = IBV_QP_STATE | IBV_QP_SQ_PSN;
    if (pQp->qp_type == IBV_QPT_RC)
    {
        st.timeout = p->bAckTimeoutSet ? p->nAckTimeout : 14;
        st.retry_cnt = 7;
        st.rnr_retry = 7;
        st.max_rd_atomic = nInitiator;
        nMask |= IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC;
    }
    return ModifyQp(pQp, st, nMask) != 0 ? -1 : 0;
}

// The QP a new id gets: INIT for a connection, and for UD all the way to RTS with the CM's Q_Key.
int InitQp(T_ID* p, ibv_qp* pQp)
{
    ibv_qp_attr st{};
    st.qp_state = IBV_QPS_INIT;
    st.port_num = 1;
    st.pkey_index = 0;
    if (pQp->qp_type == IBV_QPT_UD)
    {
        st.qkey = kUdpQkey;
        if (ModifyQp(pQp, st, IBV_QP_STATE | IBV_QP_PORT | IBV_QP_PKEY_INDEX | IBV_QP_QKEY) != 0) return -1;
        st = {};
        st.qp_state = IBV_QPS_RTR;
        if (ModifyQp(pQp, st, IBV_QP_STATE) != 0) return -1;
        st.qp_state = IBV_QPS_RTS;
        st.sq_psn = 0;
        return ModifyQp(pQp, st, IBV_QP_STATE | IBV_QP_SQ_PSN);
    }
    (void)p;
    st.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC;
    return ModifyQp(pQp, st, IBV_QP_STATE | IBV_QP_PORT | IBV_QP_PKEY_INDEX | IBV_QP_ACCESS_FLAGS);
}

int AttachQp(T_ID* p, ibv_qp* pQp, ibv_pd* pPd)
{
    if (pQp == nullptr) return -1;
    if (InitQp(p, pQp) != 0)
    {
        const int nErr = errno;
        ibv_destroy_qp(pQp);
        return Fail(nErr);
    }
    p->id.qp = pQp;
    p->id.pd = pPd;
    p->id.send_cq = pQp->send_cq;
    p->id.recv_cq = pQp->recv_cq;
    p->id.srq = pQp->srq;
    p->id.qp_type = pQp->qp_type;
    return 0;
}

T_ID* NewId(rdma_event_channel* pChannel, void* pvContext, rdma_port_space ePs)
{
    auto* p = new T_ID{};
    p->id.channel = pChannel;
    p->id.context = pvContext;
    p->id.ps = ePs;
    p->id.qp_type = ePs == RDMA_PS_UDP || ePs == RDMA_PS_IPOIB ? IBV_QPT_UD : IBV_QPT_RC;
    p->eState = ST_IDLE;
    std::lock_guard<std::mutex> oLock(g_mtx);
    p->nNum = g_nNextId++;
    g_mapIds[p->nNum] = p;
    return p;
}

T_ID* FindId(uint32_t nNum)
{
    std::lock_guard<std::mutex> oLock(g_mtx);
    const auto it = g_mapIds.find(nNum);
    return it == g_mapIds.end() ? nullptr : it->second;
}

void RejectUnknown(rdma_event_channel* pChannel, const T_CM_MSG& stIn)
{
    T_CM_MSG st{};
    st.nMagic = kMagic;
    st.nOp = MSG_REJ;
    st.nStatus = kRejectNoListener;
    st.nSrcPid = static_cast<uint32_t>(::getpid());
    st.nSrcChan = Chan(pChannel)->nChan;
    st.nDstId = stIn.nSrcId;
    SendTo(Sock(pChannel), T_PEER{stIn.nSrcPid, stIn.nSrcChan, stIn.nSrcId}, st);
}

// Connection id p is up: the end of its peer's process will take it down. The peer's process
// descriptor joins the channel's set once; one that is already gone is marked so, and a datagram
// to the channel itself wakes whoever waits to hear it.
void WatchPeer(T_ID* p)
{
    const uint32_t nPid = p->stPeer.nPid;
    if (nPid == static_cast<uint32_t>(::getpid())) return;
    T_CHANNEL* pChan = Chan(p->id.channel);
    std::lock_guard<std::mutex> oLock(g_mtx);
    if (pChan->mapPeers.count(nPid) != 0) return;
    int nFd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(nPid), 0));
    if (const int nErr = qksim_rdma_fault_hit("pidfd_open"); nErr != 0)
    {
        if (nFd >= 0) ::close(nFd);
        nFd = -1;
        errno = nErr;
    }
    // Only ESRCH says the process is gone: a kernel without pidfd_open (ENOSYS), a seccomp filter
    // (EPERM) or no descriptor left cannot watch it, and must not end the connections it serves.
    if (nFd < 0 && errno != ESRCH) return;
    epoll_event stEv{};
    stEv.events = EPOLLIN;
    stEv.data.fd = nFd;
    if (nFd >= 0 && ::epoll_ctl(pChan->ch.fd, EPOLL_CTL_ADD, nFd, &stEv) != 0)
    {
        ::close(nFd);
        return;
    }
    pChan->mapPeers[nPid] = nFd;
    if (nFd < 0)
    {
        T_CM_MSG st{};
        st.nMagic = kMagic;
        st.nOp = MSG_LOCAL;
        SendTo(pChan->nSock, T_PEER{static_cast<uint32_t>(::getpid()), pChan->nChan, 0}, st);
    }
}

// The connection of id p goes down: its QP to the error state, and the id's DISCONNECTED.
T_EVENT* Disconnected(T_EVENT* pEv, T_ID* p)
{
    p->eState = ST_DISCONNECTED;
    if (p->id.qp != nullptr)
    {
        ibv_qp_attr st{};
        st.qp_state = IBV_QPS_ERR;
        ModifyQp(p->id.qp, st, IBV_QP_STATE);
    }
    pEv->ev.event = RDMA_CM_EVENT_DISCONNECTED;
    return pEv;
}

// A connect whose listener's process ended before it answered: the kernel destroys the request the
// process held and rejects it.
T_EVENT* ListenerEnded(T_EVENT* pEv, T_ID* p)
{
    p->eState = ST_IDLE;
    pEv->ev.event = RDMA_CM_EVENT_REJECTED;
    pEv->ev.status = kRejectConsumer;
    return pEv;
}

// The DISCONNECTED of one id whose peer's process has ended (the REJECTED of one still connecting
// to it), or null when no id of the channel is left to a process that ended. A peer with no id
// left here is let go. The lock is held until the id's state is written and its QP in error, so
// that no rdma_destroy_id or rdma_destroy_qp frees them meanwhile.
T_EVENT* PeerEnded(rdma_event_channel* pChannel)
{
    T_CHANNEL* pChan = Chan(pChannel);
    std::unique_lock<std::mutex> oLock(g_mtx);
    for (auto it = pChan->mapPeers.begin(); it != pChan->mapPeers.end();)
    {
        pollfd stFd{it->second, POLLIN, 0};
        if (it->second >= 0 && ::poll(&stFd, 1, 0) <= 0)
        {
            ++it;
            continue;
        }
        for (const auto& [nNum, p] : g_mapIds)
        {
            if (p->id.channel != pChannel || IsUd(p) || p->stPeer.nPid != it->first) continue;
            const bool bConnecting = p->eState == ST_CONNECTING && p->bActive;
            if (p->eState != ST_CONNECTED && !bConnecting) continue;
            qksim_rdma_hold_point("peer_ended");
            auto* pEv = new T_EVENT{};
            pEv->ev.id = &p->id;
            return bConnecting ? ListenerEnded(pEv, p) : Disconnected(pEv, p);
        }
        if (it->second >= 0)
        {
            ::epoll_ctl(pChan->ch.fd, EPOLL_CTL_DEL, it->second, nullptr);
            ::close(it->second);
        }
        it = pChan->mapPeers.erase(it);
    }
    return nullptr;
}

// The event a message makes, or null when it makes none (a message for a destroyed id).
T_EVENT* MakeEvent(rdma_event_channel* pChannel, const T_CM_MSG& stMsg)
{
    T_ID* p = FindId(stMsg.nDstId);
    if (p == nullptr || p->id.channel != pChannel)
    {
        if (stMsg.nOp == MSG_REQ) RejectUnknown(pChannel, stMsg);
        return nullptr;
    }
    auto* pEv = new T_EVENT{};
    rdma_cm_event& ev = pEv->ev;
    ev.id = &p->id;
    memcpy(pEv->acPriv, stMsg.acPriv, stMsg.nPrivLen);
    ev.param.conn.private_data = stMsg.nPrivLen ? pEv->acPriv : nullptr;
    ev.param.conn.private_data_len = stMsg.nPrivLen;
    switch (stMsg.nOp)
    {
    case MSG_LOCAL:
        ev.event = static_cast<rdma_cm_event_type>(stMsg.nEvent);
        ev.status = stMsg.nStatus;
        return pEv;
    case MSG_REQ:
    {
        if (p->eState != ST_LISTEN) break;
        T_ID* pChild = NewId(pChannel, p->id.context, p->id.ps);
        pChild->id.verbs = qksim_rdma_cm_context();
        pChild->id.port_num = 1;
        pChild->nPort = p->nPort;
        pChild->eState = ST_CONNECTING;
        pChild->stPeer = {stMsg.nSrcPid, stMsg.nSrcChan, stMsg.nSrcId};
        pChild->nPeerQpn = stMsg.nQpn;
        ev.id = &pChild->id;
        ev.listen_id = &p->id;
        ev.event = RDMA_CM_EVENT_CONNECT_REQUEST;
        if (IsUd(p))
        {
            ev.param.ud.qp_num = stMsg.nQpn;
            ev.param.ud.qkey = stMsg.nQkey;
        }
        else
        {
            ev.param.conn.responder_resources = stMsg.nResponder;
            ev.param.conn.initiator_depth = stMsg.nInitiator;
            ev.param.conn.retry_count = stMsg.nRetry;
            ev.param.conn.rnr_retry_count = stMsg.nRnrRetry;
            ev.param.conn.qp_num = stMsg.nQpn;
        }
        return pEv;
    }
    case MSG_REP:
        if (p->eState != ST_CONNECTING) break;
        p->stPeer = {stMsg.nSrcPid, stMsg.nSrcChan, stMsg.nSrcId};
        if (IsUd(p))
        {
            // The UD answer carries the addressing; no ready-to-use follows.
            p->eState = ST_CONNECTED;
            ev.event = RDMA_CM_EVENT_ESTABLISHED;
            ev.param.ud.qp_num = stMsg.nQpn;
            ev.param.ud.qkey = stMsg.nQkey;
            ev.param.ud.ah_attr.dlid = static_cast<uint16_t>(qksoftrdma::kLid);
            ev.param.ud.ah_attr.port_num = 1;
            return pEv;
        }
        if (p->id.qp == nullptr)
        {
            ev.event = RDMA_CM_EVENT_CONNECT_RESPONSE;
            return pEv;
        }
        if (ConnectQp(p, stMsg.nQpn, stMsg.nInitiator, stMsg.nResponder) != 0)
        {
            T_CM_MSG stRej = NewMsg(MSG_REJ, p);
            stRej.nStatus = kRejectConsumer;
            SendToPeer(p, stRej);
            p->eState = ST_IDLE;
            ev.event = RDMA_CM_EVENT_CONNECT_ERROR;
            ev.status = -errno;
            return pEv;
        }
        SendToPeer(p, NewMsg(MSG_RTU, p));
        p->eState = ST_CONNECTED;
        WatchPeer(p);
        ev.event = RDMA_CM_EVENT_ESTABLISHED;
        ev.param.conn.responder_resources = stMsg.nResponder;
        ev.param.conn.initiator_depth = stMsg.nInitiator;
        ev.param.conn.qp_num = stMsg.nQpn;
        return pEv;
    case MSG_RTU:
        if (!p->bAwaitRtu) break;
        p->bAwaitRtu = false;
        if (p->eState != ST_CONNECTED) break;
        ev.event = RDMA_CM_EVENT_ESTABLISHED;
        return pEv;
    case MSG_REJ:
        if (p->eState != ST_CONNECTING) break;
        p->eState = ST_IDLE;
        ev.event = RDMA_CM_EVENT_REJECTED;
        ev.status = stMsg.nStatus;
        return pEv;
    case MSG_DREQ:
        if (p->eState != ST_CONNECTED) break;   // both sides disconnecting: one event each
        return Disconnected(pEv, p);
    default: break;
    }
    delete pEv;
    return nullptr;
}

// Requests for listener nListen (0: for any id) still queued on the channel are answered with the
// reject a CM sends for a service no longer listened on, as the kernel does when a listening id
// goes; every other message stays, in its order, ahead of what arrives later.
void RejectQueuedRequests(T_CHANNEL* pChan, uint32_t nListen)
{
    std::deque<T_CM_MSG> dqKeep;
    {
        std::lock_guard<std::mutex> oLock(g_mtx);
        dqKeep.swap(pChan->dqHeld);
    }
    for (;;)
    {
        T_CM_MSG st{};
        const ssize_t n = ::recv(pChan->nSock, &st, sizeof(st), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == static_cast<ssize_t>(sizeof(st)) && st.nMagic == kMagic) dqKeep.push_back(st);
    }
    bool bKept = false;
    for (const T_CM_MSG& st : dqKeep)
    {
        if (st.nOp == MSG_REQ && (nListen == 0 || st.nDstId == nListen))
        {
            RejectUnknown(&pChan->ch, st);
            continue;
        }
        std::lock_guard<std::mutex> oLock(g_mtx);
        pChan->dqHeld.push_back(st);
        bKept = true;
    }
    if (!bKept) return;
    // A waiter on the channel's descriptor wakes for what is held.
    T_CM_MSG stWake{};
    stWake.nMagic = kMagic;
    stWake.nOp = MSG_LOCAL;
    SendTo(pChan->nSock, T_PEER{static_cast<uint32_t>(::getpid()), pChan->nChan, 0}, stWake);
}

bool TakeHeld(T_CHANNEL* pChan, T_CM_MSG& st)
{
    std::lock_guard<std::mutex> oLock(g_mtx);
    if (pChan->dqHeld.empty()) return false;
    st = pChan->dqHeld.front();
    pChan->dqHeld.pop_front();
    return true;
}

void RemoveListenRecord(T_ID* p)
{
    if (p->strListenFile.empty()) return;
    T_PEER st;
    const uint16_t nPort = p->nPort;
    if (ReadListener(nPort, st) && st.nPid == static_cast<uint32_t>(::getpid()) && st.nId == p->nNum)
        ::unlink(p->strListenFile.c_str());
    p->strListenFile.clear();
}
}  // namespace

QK_EXPORT rdma_event_channel* rdma_create_event_channel(void)
{
    if (Faulted("rdma_create_event_channel")) return nullptr;
    if (RegistryDir().empty())
    {
        errno = ENODEV;
        return nullptr;
    }
    auto* p = new T_CHANNEL{};
    p->nSock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    p->ch.fd = ::epoll_create1(EPOLL_CLOEXEC);
    {
        std::lock_guard<std::mutex> oLock(g_mtx);
        p->nChan = g_nNextChan++;
    }
    sockaddr_un stAddr;
    const socklen_t nLen = ChannelAddr(static_cast<uint32_t>(::getpid()), p->nChan, stAddr);
    epoll_event stEv{};
    stEv.events = EPOLLIN;
    stEv.data.fd = p->nSock;
    if (p->nSock < 0 || p->ch.fd < 0 || ::bind(p->nSock, reinterpret_cast<sockaddr*>(&stAddr), nLen) != 0 ||
        ::epoll_ctl(p->ch.fd, EPOLL_CTL_ADD, p->nSock, &stEv) != 0)
    {
        const int nErr = errno;
        if (p->nSock >= 0) ::close(p->nSock);
        if (p->ch.fd >= 0) ::close(p->ch.fd);
        delete p;
        errno = nErr;
        return nullptr;
    }
    return &p->ch;
}

QK_EXPORT void rdma_destroy_event_channel(rdma_event_channel* pChannel)
{
    if (pChannel == nullptr) return;
    T_CHANNEL* p = Chan(pChannel);
    RejectQueuedRequests(p, 0);
    for (const auto& [nPid, nFd] : p->mapPeers)
        if (nFd >= 0) ::close(nFd);
    ::close(p->nSock);
    ::close(p->ch.fd);
    delete p;
}

QK_EXPORT int rdma_create_id(rdma_event_channel* pChannel, rdma_cm_id** ppId, void* pvContext, rdma_port_space ePs)
{
    if (Faulted("rdma_create_id")) return -1;
    if (pChannel == nullptr || ppId == nullptr) return Fail(EINVAL);
    *ppId = &NewId(pChannel, pvContext, ePs)->id;
    return 0;
}

QK_EXPORT int rdma_destroy_id(rdma_cm_id* pId)
{
    if (pId == nullptr) return Fail(EINVAL);
    T_ID* p = Id(pId);
    RemoveListenRecord(p);
    if (p->eState == ST_LISTEN) RejectQueuedRequests(Chan(pId->channel), p->nNum);
    // Out of the table first, under the lock: the end of the peer's process no longer finds it.
    EState eState;
    {
        std::lock_guard<std::mutex> oLock(g_mtx);
        g_mapIds.erase(p->nNum);
        eState = p->eState;
    }
    // A connection still up is ended toward the peer, as the CM sends its disconnect request when
    // an established id goes (also when its process ends); the peer gets its DISCONNECTED.
    if (eState == ST_CONNECTED && !IsUd(p)) SendToPeer(p, NewMsg(MSG_DREQ, p));
    delete p;
    return 0;
}

QK_EXPORT int rdma_bind_addr(rdma_cm_id* pId, sockaddr* pAddr)
{
    if (Faulted("rdma_bind_addr")) return -1;
    if (pId == nullptr || pAddr == nullptr) return Fail(EINVAL);
    T_ID* p = Id(pId);
    p->nPort = PortOf(pAddr);
    CopyAddr(pId->route.addr.src_storage, pAddr);
    return 0;
}

QK_EXPORT int rdma_listen(rdma_cm_id* pId, int)
{
    if (Faulted("rdma_listen")) return -1;
    T_ID* p = Id(pId);
    if (p->nPort == 0) return Fail(EINVAL);
    const std::string strPath = ListenPath(p->nPort);
    T_PEER stOld;
    if (ReadListener(p->nPort, stOld) && ::kill(static_cast<pid_t>(stOld.nPid), 0) == 0) return Fail(EADDRINUSE);
    // Written whole under a private name, then renamed, so a connecting side never reads half.
    const std::string strTmp = strPath + "." + std::to_string(::getpid()) + ".tmp";
    const int nFd = ::open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (nFd < 0) return -1;
    const std::string strText = std::to_string(::getpid()) + " " + std::to_string(Chan(pId->channel)->nChan) + " " +
                                std::to_string(p->nNum) + "\n";
    const bool bWritten = ::write(nFd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
    ::close(nFd);
    if (!bWritten || ::rename(strTmp.c_str(), strPath.c_str()) != 0)
    {
        ::unlink(strTmp.c_str());
        return Fail(EIO);
    }
    p->strListenFile = strPath;
    p->eState = ST_LISTEN;
    return 0;
}

QK_EXPORT int rdma_resolve_addr(rdma_cm_id* pId, sockaddr* pSrc, sockaddr* pDst, int)
{
    if (Faulted("rdma_resolve_addr")) return -1;
    if (pId == nullptr || pDst == nullptr) return Fail(EINVAL);
    T_ID* p = Id(pId);
    pId->verbs = qksim_rdma_cm_context();
    if (pId->verbs == nullptr) return Fail(ENODEV);
    pId->port_num = 1;
    p->nPort = PortOf(pDst);
    CopyAddr(pId->route.addr.src_storage, pSrc);
    CopyAddr(pId->route.addr.dst_storage, pDst);
    return QueueLocal(p, RDMA_CM_EVENT_ADDR_RESOLVED);
}

QK_EXPORT int rdma_resolve_route(rdma_cm_id* pId, int)
{
    if (Faulted("rdma_resolve_route")) return -1;
    if (pId == nullptr || pId->verbs == nullptr) return Fail(EINVAL);
    return QueueLocal(Id(pId), RDMA_CM_EVENT_ROUTE_RESOLVED);
}

QK_EXPORT int rdma_set_option(rdma_cm_id* pId, int nLevel, int nName, void* pvValue, size_t nLen)
{
    if (Faulted("rdma_set_option")) return -1;
    if (pId == nullptr || pvValue == nullptr || nLevel != RDMA_OPTION_ID) return Fail(EINVAL);
    T_ID* p = Id(pId);
    if (nName == RDMA_OPTION_ID_TOS && nLen == sizeof(uint8_t))
        p->nTos = *static_cast<uint8_t*>(pvValue);
    else if (nName == RDMA_OPTION_ID_ACK_TIMEOUT && nLen == sizeof(uint8_t))
    {
        p->nAckTimeout = *static_cast<uint8_t*>(pvValue);
        p->bAckTimeoutSet = true;
    }
    else
        return Fail(ENOSYS);
    return 0;
}

QK_EXPORT int rdma_create_qp(rdma_cm_id* pId, ibv_pd* pPd, ibv_qp_init_attr* pAttr)
{
    if (Faulted("rdma_create_qp")) return -1;
    if (pId == nullptr || pPd == nullptr || pAttr == nullptr || pId->verbs != pPd->context) return Fail(EINVAL);
    return AttachQp(Id(pId), ibv_create_qp(pPd, pAttr), pPd);
}

QK_EXPORT int rdma_create_qp_ex(rdma_cm_id* pId, ibv_qp_init_attr_ex* pAttr)
{
    if (Faulted("rdma_create_qp_ex")) return -1;
    if (pId == nullptr || pAttr == nullptr || pId->verbs == nullptr) return Fail(EINVAL);
    if (!(pAttr->comp_mask & IBV_QP_INIT_ATTR_PD) || pAttr->pd == nullptr || pAttr->pd->context != pId->verbs)
        return Fail(EINVAL);
    return AttachQp(Id(pId), ibv_create_qp_ex(pId->verbs, pAttr), pAttr->pd);
}

QK_EXPORT void rdma_destroy_qp(rdma_cm_id* pId)
{
    // Under the lock: the end of the peer's process moves this QP to error under it.
    std::lock_guard<std::mutex> oLock(g_mtx);
    if (pId == nullptr || pId->qp == nullptr) return;
    ibv_destroy_qp(pId->qp);
    pId->qp = nullptr;
}

QK_EXPORT int rdma_connect(rdma_cm_id* pId, rdma_conn_param* pParam)
{
    if (Faulted("rdma_connect")) return -1;
    if (pId == nullptr || pId->verbs == nullptr) return Fail(EINVAL);
    qksim_rdma_hold_point("rdma_connect");
    T_ID* p = Id(pId);
    // Nothing listening on the port: the peer's CM rejects the request at once, as a kernel's does.
    T_PEER stListener;
    const bool bFound = ReadListener(p->nPort, stListener);
    p->eState = ST_CONNECTING;
    p->bActive = true;
    if (!bFound) return QueueLocal(p, RDMA_CM_EVENT_REJECTED, kRejectNoListener);
    p->stPeer = stListener;
    // A listener whose process ends before it answers rejects the request then.
    WatchPeer(p);
    T_CM_MSG st = NewMsg(MSG_REQ, p);
    CopyConnParam(st, pParam);
    if (pId->qp != nullptr)
    {
        st.nQpn = pId->qp->qp_num;
        st.nQkey = kUdpQkey;
    }
    else if (pParam != nullptr)
        st.nQpn = pParam->qp_num;
    if (!SendToPeer(p, st)) return QueueLocal(p, RDMA_CM_EVENT_REJECTED, kRejectNoListener);
    return 0;
}

QK_EXPORT int rdma_accept(rdma_cm_id* pId, rdma_conn_param* pParam)
{
    if (Faulted("rdma_accept")) return -1;
    qksim_rdma_hold_point("rdma_accept");
    if (pId == nullptr) return Fail(EINVAL);
    T_ID* p = Id(pId);
    if (p->eState != ST_CONNECTING) return Fail(EINVAL);
    T_CM_MSG st = NewMsg(MSG_REP, p);
    CopyConnParam(st, pParam);
    if (IsUd(p))
    {
        st.nQpn = pId->qp ? pId->qp->qp_num : (pParam ? pParam->qp_num : 0);
        st.nQkey = kUdpQkey;
        p->eState = ST_CONNECTED;
    }
    else
    {
        if (pParam != nullptr && ConnectQp(p, p->nPeerQpn, pParam->responder_resources, pParam->initiator_depth) != 0)
            return -1;
        if (pParam == nullptr && ConnectQp(p, p->nPeerQpn, 0, 0) != 0) return -1;
        st.nQpn = pId->qp ? pId->qp->qp_num : (pParam ? pParam->qp_num : 0);
        // The passive side may disconnect from here on, before the ready-to-use is read.
        p->eState = ST_CONNECTED;
        p->bAwaitRtu = true;
        WatchPeer(p);
    }
    if (!SendToPeer(p, st)) return Fail(ECONNRESET);
    // A test holds the passive side here, its answer gone, as a server that no longer reads its
    // channel once it has accepted.
    qksim_rdma_hold_point("rdma_accepted");
    return 0;
}

QK_EXPORT int rdma_reject(rdma_cm_id* pId, const void* pvPrivate, uint8_t nLen)
{
    if (pId == nullptr) return Fail(EINVAL);
    T_ID* p = Id(pId);
    T_CM_MSG st = NewMsg(MSG_REJ, p);
    st.nStatus = kRejectConsumer;
    if (pvPrivate != nullptr)
    {
        st.nPrivLen = std::min<uint8_t>(nLen, sizeof(st.acPriv));
        memcpy(st.acPriv, pvPrivate, st.nPrivLen);
    }
    p->eState = ST_IDLE;
    return SendToPeer(p, st) ? 0 : Fail(ECONNRESET);
}

QK_EXPORT int rdma_disconnect(rdma_cm_id* pId)
{
    if (Faulted("rdma_disconnect")) return -1;
    if (pId == nullptr) return Fail(EINVAL);
    T_ID* p = Id(pId);
    if (p->eState != ST_CONNECTED) return 0;   // already down, by either side
    p->eState = ST_DISCONNECTED;
    if (pId->qp != nullptr)
    {
        ibv_qp_attr st{};
        st.qp_state = IBV_QPS_ERR;
        ModifyQp(pId->qp, st, IBV_QP_STATE);
    }
    SendToPeer(p, NewMsg(MSG_DREQ, p));   // a peer already gone has nothing to hear
    return QueueLocal(p, RDMA_CM_EVENT_DISCONNECTED);
}

QK_EXPORT int rdma_get_cm_event(rdma_event_channel* pChannel, rdma_cm_event** ppEvent)
{
    if (Faulted("rdma_get_cm_event")) return -1;
    if (pChannel == nullptr || ppEvent == nullptr) return Fail(EINVAL);
    // What a peer sent before it ended comes before the end of its connections.
    for (;;)
    {
        T_CM_MSG st{};
        if (TakeHeld(Chan(pChannel), st))
        {
            if (T_EVENT* pEv = MakeEvent(pChannel, st))
            {
                *ppEvent = &pEv->ev;
                return 0;
            }
            continue;
        }
        const ssize_t n = ::recv(Sock(pChannel), &st, sizeof(st), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        T_EVENT* pEv = nullptr;
        if (n == static_cast<ssize_t>(sizeof(st)) && st.nMagic == kMagic) pEv = MakeEvent(pChannel, st);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) pEv = PeerEnded(pChannel);
        else if (n < 0) return -1;
        if (pEv != nullptr)
        {
            *ppEvent = &pEv->ev;
            return 0;
        }
        if (n >= 0) continue;
        // Nothing to take: a channel its user made non-blocking says so, as the kernel's would.
        const int nFlags = ::fcntl(pChannel->fd, F_GETFL);
        if (nFlags < 0) return -1;
        if (nFlags & O_NONBLOCK) return Fail(EAGAIN);
        epoll_event stEv{};
        if (::epoll_wait(pChannel->fd, &stEv, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

QK_EXPORT int rdma_ack_cm_event(rdma_cm_event* pEvent)
{
    if (pEvent == nullptr) return Fail(EINVAL);
    delete reinterpret_cast<T_EVENT*>(pEvent);
    return 0;
}

QK_EXPORT const char* rdma_event_str(rdma_cm_event_type e)
{
    static const char* const apc[] = {
        "RDMA_CM_EVENT_ADDR_RESOLVED",    "RDMA_CM_EVENT_ADDR_ERROR",       "RDMA_CM_EVENT_ROUTE_RESOLVED",
        "RDMA_CM_EVENT_ROUTE_ERROR",      "RDMA_CM_EVENT_CONNECT_REQUEST",  "RDMA_CM_EVENT_CONNECT_RESPONSE",
        "RDMA_CM_EVENT_CONNECT_ERROR",    "RDMA_CM_EVENT_UNREACHABLE",      "RDMA_CM_EVENT_REJECTED",
        "RDMA_CM_EVENT_ESTABLISHED",      "RDMA_CM_EVENT_DISCONNECTED",     "RDMA_CM_EVENT_DEVICE_REMOVAL",
        "RDMA_CM_EVENT_MULTICAST_JOIN",   "RDMA_CM_EVENT_MULTICAST_ERROR",  "RDMA_CM_EVENT_ADDR_CHANGE",
        "RDMA_CM_EVENT_TIMEWAIT_EXIT",
    };
    const auto n = static_cast<size_t>(e);
    return n < sizeof(apc) / sizeof(apc[0]) ? apc[n] : "UNKNOWN EVENT";
}

QK_EXPORT int rdma_getaddrinfo(const char* pcNode, const char* pcService, const rdma_addrinfo* pHints, rdma_addrinfo** ppRes)
{
    if (ppRes == nullptr) return EAI_SYSTEM;
    addrinfo stHints{};
    stHints.ai_family = pHints && pHints->ai_family ? pHints->ai_family : AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    const bool bPassive = pHints && (pHints->ai_flags & RAI_PASSIVE);
    if (bPassive) stHints.ai_flags |= AI_PASSIVE;
    if (pHints && (pHints->ai_flags & RAI_NUMERICHOST)) stHints.ai_flags |= AI_NUMERICHOST;
    addrinfo* pAi = nullptr;
    const int nRet = ::getaddrinfo(pcNode, pcService, &stHints, &pAi);
    if (nRet != 0) return nRet;
    auto* p = static_cast<rdma_addrinfo*>(calloc(1, sizeof(rdma_addrinfo)));
    auto* pAddr = static_cast<sockaddr*>(calloc(1, sizeof(sockaddr_storage)));
    memcpy(pAddr, pAi->ai_addr, pAi->ai_addrlen);
    p->ai_flags = pHints ? pHints->ai_flags : 0;
    p->ai_family = pAi->ai_family;
    p->ai_port_space = pHints && pHints->ai_port_space ? pHints->ai_port_space : RDMA_PS_TCP;
    p->ai_qp_type = p->ai_port_space == RDMA_PS_UDP ? IBV_QPT_UD : IBV_QPT_RC;
    if (bPassive)
    {
        p->ai_src_addr = pAddr;
        p->ai_src_len = pAi->ai_addrlen;
    }
    else
    {
        p->ai_dst_addr = pAddr;
        p->ai_dst_len = pAi->ai_addrlen;
        if (pHints && pHints->ai_src_addr && pHints->ai_src_len > 0)
        {
            p->ai_src_addr = static_cast<sockaddr*>(calloc(1, sizeof(sockaddr_storage)));
            memcpy(p->ai_src_addr, pHints->ai_src_addr, std::min<size_t>(pHints->ai_src_len, sizeof(sockaddr_storage)));
            p->ai_src_len = pHints->ai_src_len;
        }
    }
    ::freeaddrinfo(pAi);
    *ppRes = p;
    return 0;
}

QK_EXPORT void rdma_freeaddrinfo(rdma_addrinfo* p)
{
    while (p != nullptr)
    {
        rdma_addrinfo* pNext = p->ai_next;
        free(p->ai_src_addr);
        free(p->ai_dst_addr);
        free(p->ai_src_canonname);
        free(p->ai_dst_canonname);
        free(p->ai_route);
        free(p->ai_connect);
        free(p);
        p = pNext;
    }
}

// ---- test hook ----
// The ids of this process not yet destroyed: an id a run leaves behind is one it lost.
QK_EXPORT int qksim_rdma_cm_ids(void)
{
    std::lock_guard<std::mutex> oLock(g_mtx);
    return static_cast<int>(g_mapIds.size());
}
