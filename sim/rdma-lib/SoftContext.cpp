// Contexts, each with its socket and its two threads, and the objects made through them.
#include "SoftDevice.h"

#include <dirent.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qksoftrdma
{
std::string g_strRegistry;
namespace
{
std::once_flag g_onceRegistry;

void MakeDir(const std::string& s) { ::mkdir(s.c_str(), 0700); }
}  // namespace

ibv_device g_stDevice;

namespace
{
// The process that registered each region (the first word of its record), or 0 when unreadable.
template <class F>
void ForEachRegistration(F&& fnVisit)
{
    const std::string strDir = g_strRegistry + "/mr";
    DIR* pDir = ::opendir(strDir.c_str());
    if (pDir == nullptr) return;
    while (const dirent* pEntry = ::readdir(pDir))
    {
        if (pEntry->d_name[0] == '.') continue;
        const std::string strPath = strDir + "/" + pEntry->d_name;
        int nPid = 0;
        if (FILE* pf = fopen(strPath.c_str(), "re"))
        {
            if (fscanf(pf, "%d", &nPid) != 1) nPid = 0;
            fclose(pf);
        }
        fnVisit(strPath, nPid);
    }
    ::closedir(pDir);
}

// Regions of processes that ended without deregistering (killed, or ended by _exit) are taken
// back, as a kernel frees a dead process's registrations, and said: a peer must not find them.
void ReclaimStaleRegistrations()
{
    int nTaken = 0;
    ForEachRegistration([&nTaken](const std::string& strPath, int nPid) {
        if (nPid > 0 && ::kill(nPid, 0) != 0 && errno == ESRCH && ::unlink(strPath.c_str()) == 0) ++nTaken;
    });
    if (nTaken > 0)
        fprintf(stderr, "%s: took back %d memory registration%s of processes that ended\n", g_stDevice.name, nTaken,
                nTaken == 1 ? "" : "s");
}

// A process that ends through exit takes its registrations with it. Registered with atexit once the
// registry is known, so that it runs before the registry's name is destroyed.
void ReleaseOwnRegistrations()
{
    if (g_strRegistry.empty()) return;
    const int nSelf = static_cast<int>(::getpid());
    ForEachRegistration([nSelf](const std::string& strPath, int nPid) {
        if (nPid == nSelf) ::unlink(strPath.c_str());
    });
}
}  // namespace

void InitRegistry()
{
    std::call_once(g_onceRegistry, [] {
        const char* pcSim = getenv("QKTOOLS_SIM");
        if (pcSim == nullptr || *pcSim == '\0') return;
        g_strRegistry = std::string(pcSim) + "/rdma";
        MakeDir(g_strRegistry);
        MakeDir(g_strRegistry + "/mr");
        std::atexit(ReleaseOwnRegistrations);
        memset(&g_stDevice, 0, sizeof(g_stDevice));
        g_stDevice.node_type = IBV_NODE_CA;
        g_stDevice.transport_type = IBV_TRANSPORT_IB;
        snprintf(g_stDevice.name, sizeof(g_stDevice.name), "%s", kDeviceName);
        // A test may name the device otherwise (real names reach 63 characters).
        if (FILE* pf = fopen((g_strRegistry + "/device-name").c_str(), "re"))
        {
            char ac[sizeof(g_stDevice.name)] = {};
            if (fgets(ac, sizeof(ac), pf) != nullptr)
            {
                ac[strcspn(ac, "\n")] = '\0';
                if (ac[0] != '\0') snprintf(g_stDevice.name, sizeof(g_stDevice.name), "%s", ac);
            }
            fclose(pf);
        }
        snprintf(g_stDevice.dev_name, sizeof(g_stDevice.dev_name), "uverbs0");
        snprintf(g_stDevice.dev_path, sizeof(g_stDevice.dev_path), "%s", g_strRegistry.c_str());
        snprintf(g_stDevice.ibdev_path, sizeof(g_stDevice.ibdev_path), "%s", g_strRegistry.c_str());
    });
}

namespace
{
// ---- contexts ----
int QueryDeviceEx(ibv_context*, const ibv_query_device_ex_input*, ibv_device_attr_ex*, size_t) { return EOPNOTSUPP; }

ibv_td* AllocTd(ibv_context* pCtx, ibv_td_init_attr*) { return NewPlain<ibv_td>(pCtx, "ibv_alloc_td", "td"); }
int DeallocTd(ibv_td* p) { return FreePlain(p, "td"); }
ibv_pd* AllocParentDomain(ibv_context* pCtx, ibv_parent_domain_init_attr* pAttr)
{
    // The fault rule counts the call before the attributes are judged, as for every operation.
    if (const int nErr = FaultHit("ibv_alloc_parent_domain")) { errno = nErr; return nullptr; }
    if (pAttr == nullptr || pAttr->pd == nullptr) { errno = EINVAL; return nullptr; }
    ibv_pd* p = static_cast<ibv_pd*>(calloc(1, sizeof(ibv_pd)));
    if (p) p->context = pCtx;
    TraceObject('+', "pd", p);
    return p;
}
ibv_xrcd* OpenXrcd(ibv_context* pCtx, ibv_xrcd_init_attr*) { return NewPlain<ibv_xrcd>(pCtx, "ibv_open_xrcd", "xrcd"); }
int CloseXrcd(ibv_xrcd* p) { return FreePlain(p, "xrcd"); }
int GetSrqNum(ibv_srq* p, uint32_t* pn) { *pn = p->handle; return 0; }
}  // namespace

void StopContext(CContextImpl* p)
{
    {
        std::lock_guard<std::mutex> oLock(p->mtxSend);
        p->bStop = true;
    }
    p->cvSend.notify_all();
    WakeRoomWaiters(*p);
    WakeProgress(*p);
    if (p->oThread.joinable()) p->oThread.join();
    if (p->oSendThread.joinable()) p->oSendThread.join();
    ReportChoices();
    // Requesters learn that nothing more will be answered, requests that no answer is read.
    for (auto& [nPeer, pLink] : p->mapIn)
    {
        pLink->pHead->nClosed.store(1);
        WakeRoom(*pLink->pHead);
        Doorbell(p->nSock, *pLink);
        UnmapLink(pLink);
    }
    for (auto& [nPeer, pLink] : p->mapOut)
    {
        pLink->pHead->nReqClosed.store(1);
        UnmapLink(pLink);
    }
    ::close(p->nSock);
    ::close(p->nWake);
}

ibv_context* OpenContext()
{
    InitRegistry();
    if (g_strRegistry.empty()) { errno = ENODEV; return nullptr; }
    LoadFaultFile();
    ReclaimStaleRegistrations();
    if (const int nErr = FaultHit("ibv_open_device")) { errno = nErr; return nullptr; }
    auto* pImpl = new CContextImpl;
    pImpl->nSock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    pImpl->nWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool bBound = false;
    for (int nTry = 0; nTry < 64 && !bBound; ++nTry)
    {
        pImpl->nCtxId = NextId() & ((1u << (24 - kQpIndexBits)) - 1);
        if (pImpl->nCtxId == 0) continue;
        sockaddr_un stAddr;
        const socklen_t nLen = AbstractAddr(SocketName(pImpl->nCtxId), stAddr);
        bBound = ::bind(pImpl->nSock, reinterpret_cast<sockaddr*>(&stAddr), nLen) == 0;
    }
    if (!bBound || pImpl->nWake < 0)
    {
        ::close(pImpl->nSock);
        if (pImpl->nWake >= 0) ::close(pImpl->nWake);
        delete pImpl;
        errno = EADDRINUSE;
        return nullptr;
    }
    auto* p = static_cast<T_SOFT_CONTEXT*>(calloc(1, sizeof(T_SOFT_CONTEXT)));
    p->pImpl = pImpl;
    verbs_context& v = p->vctx;
    v.sz = sizeof(verbs_context);
    v.query_port = QueryPortEx;
    v.query_device_ex = QueryDeviceEx;
    v.create_qp_ex = CreateQpEx;
    v.create_cq_ex = CreateCqEx;
    v.alloc_td = AllocTd;
    v.dealloc_td = DeallocTd;
    v.alloc_parent_domain = AllocParentDomain;
    v.open_xrcd = OpenXrcd;
    v.close_xrcd = CloseXrcd;
    v.create_srq_ex = CreateSrqEx;
    v.get_srq_num = GetSrqNum;
    ibv_context& c = v.context;
    c.device = &g_stDevice;
    c.ops.poll_cq = PollCq;
    c.ops.req_notify_cq = ReqNotifyCq;
    c.ops.post_send = PostSend;
    c.ops.post_recv = PostRecv;
    c.ops.post_srq_recv = PostSrqRecv;
    c.cmd_fd = -1;
    c.async_fd = -1;
    c.num_comp_vectors = 4;
    pthread_mutex_init(&c.mutex, nullptr);
    c.abi_compat = __VERBS_ABI_IS_EXTENDED;
    pImpl->oThread = std::thread(ProgressThread, pImpl);
    pImpl->oSendThread = std::thread(SendThread, pImpl);
    // Named, so that a profile or top tells the device's threads from the program's.
    pthread_setname_np(pImpl->oThread.native_handle(), "qkrdma-progress");
    pthread_setname_np(pImpl->oSendThread.native_handle(), "qkrdma-send");
    return &c;
}


const char* RegistryDir()
{
    InitRegistry();
    return g_strRegistry.c_str();
}


int QueryPortEx(ibv_context*, uint8_t nPort, ibv_port_attr* p, size_t)
{
    if (nPort != 1) return EINVAL;
    memset(p, 0, sizeof(*p));
    p->state = IBV_PORT_ACTIVE;
    p->max_mtu = IBV_MTU_4096;
    p->active_mtu = IBV_MTU_4096;
    p->gid_tbl_len = kGidCount;
    p->max_msg_sz = 1u << 31;
    p->pkey_tbl_len = 1;
    p->lid = static_cast<uint16_t>(kLid);
    p->sm_lid = static_cast<uint16_t>(kLid);
    p->lmc = 0;
    p->max_vl_num = 1;
    p->phys_state = 5;
    // Twelve lanes of the fastest lane rate the verbs encode (1,275 Gb/s): a software device copying in
    // memory stays below it, so no honest figure passes the rate the port advertises.
    p->active_width = 8;
    p->active_speed = 128;
    p->link_layer = IBV_LINK_LAYER_INFINIBAND;
    return 0;
}

namespace
{
// A number no live pair of the context holds: the indexes are handed out in turn, so that a freed
// number comes back only after every other one has been used (a late packet for the pair that
// held it then finds no pair, not its successor). Under oCtx.mtx, with fewer than kMaxQp pairs.
uint32_t FreeQpNum(CContextImpl& oCtx)
{
    for (;;)
    {
        const uint32_t nQpn = (oCtx.nCtxId << kQpIndexBits) | (oCtx.nNextQp++ & kQpIndexMask);
        if (oCtx.mapQps.find(nQpn) == oCtx.mapQps.end()) return nQpn;
    }
}

// False when the context already holds kMaxQp pairs: the pair then gets no number.
bool FillQp(T_SOFT_QP* p, ibv_context* pCtx, ibv_pd* pPd, ibv_cq* pSend, ibv_cq* pRecv, ibv_srq* pSrq, ibv_qp_type eType,
            ibv_qp_cap& stCap, void* pvQpCtx, int nSqSigAll, ibv_xrcd* pXrcd)
{
    CContextImpl& oCtx = *Ctx(pCtx)->pImpl;
    ibv_qp& q = p->ex.qp_base;
    q.context = pCtx;
    q.qp_context = pvQpCtx;
    q.pd = pPd;
    q.send_cq = pSend;
    q.recv_cq = pRecv;
    q.srq = pSrq;
    q.state = IBV_QPS_RESET;
    q.qp_type = eType;
    pthread_mutex_init(&q.mutex, nullptr);
    pthread_cond_init(&q.cond, nullptr);
    stCap.max_inline_data = std::min(stCap.max_inline_data, kMaxInline);
    p->pState = new T_QP_STATE;
    p->pState->stCap = stCap;
    p->pState->bSqSigAll = nSqSigAll != 0;
    p->pState->pXrcd = pXrcd;
    SetWrOps(p->ex);
    std::lock_guard oLock(oCtx.mtx);
    if (oCtx.mapQps.size() >= kMaxQp) return false;
    q.qp_num = FreeQpNum(oCtx);
    q.handle = q.qp_num;
    oCtx.mapQps[q.qp_num] = p;
    return true;
}
}  // namespace

ibv_qp* CreateQpEx(ibv_context* pCtx, ibv_qp_init_attr_ex* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_qp_ex")) { errno = nErr; return nullptr; }
    switch (pAttr->qp_type)
    {
    case IBV_QPT_RC:
    case IBV_QPT_UC:
    case IBV_QPT_UD:
    case IBV_QPT_XRC_SEND:
    case IBV_QPT_XRC_RECV: break;
    default: errno = EOPNOTSUPP; return nullptr;
    }
    if (pAttr->cap.max_send_wr > 32768 || pAttr->cap.max_recv_wr > 32768) { errno = ENOMEM; return nullptr; }
    ibv_xrcd* pXrcd = (pAttr->comp_mask & IBV_QP_INIT_ATTR_XRCD) ? pAttr->xrcd : nullptr;
    if (pAttr->qp_type == IBV_QPT_XRC_RECV && pXrcd == nullptr) { errno = EINVAL; return nullptr; }
    auto* p = static_cast<T_SOFT_QP*>(calloc(1, sizeof(T_SOFT_QP)));
    ibv_pd* pPd = (pAttr->comp_mask & IBV_QP_INIT_ATTR_PD) ? pAttr->pd : nullptr;
    if (!FillQp(p, pCtx, pPd, pAttr->send_cq, pAttr->recv_cq, pAttr->srq, pAttr->qp_type, pAttr->cap,
                pAttr->qp_context, pAttr->sq_sig_all, pXrcd))
    {
        // One pair past the device's max_qp: refused as a kernel device refuses it.
        delete p->pState;
        pthread_mutex_destroy(&p->ex.qp_base.mutex);
        pthread_cond_destroy(&p->ex.qp_base.cond);
        free(p);
        errno = ENOMEM;
        return nullptr;
    }
    TraceObject('+', "qp", p);
    return &p->ex.qp_base;
}

ibv_cq_ex* CreateCqEx(ibv_context* pCtx, ibv_cq_init_attr_ex* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_cq_ex")) { errno = nErr; return nullptr; }
    if (pAttr->cqe == 0 || pAttr->cqe > 4 * 1024 * 1024) { errno = EINVAL; return nullptr; }
    auto* p = static_cast<T_SOFT_CQ*>(calloc(1, sizeof(T_SOFT_CQ)));
    p->cqx.context = pCtx;
    p->cqx.channel = pAttr->channel;
    p->cqx.cq_context = pAttr->cq_context;
    p->cqx.cqe = static_cast<int>(pAttr->cqe);
    // The device's thread and a polling caller each hold it briefly: a short spin before sleeping.
    pthread_mutexattr_t stMa;
    pthread_mutexattr_init(&stMa);
    pthread_mutexattr_settype(&stMa, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&p->cqx.mutex, &stMa);
    pthread_mutexattr_destroy(&stMa);
    pthread_cond_init(&p->cqx.cond, nullptr);
    p->pQueue = new std::deque<ibv_wc>;
    if (pAttr->channel) ++pAttr->channel->refcnt;
    TraceObject('+', "cq", p);
    return &p->cqx;
}

ibv_srq* CreateSrqEx(ibv_context* pCtx, ibv_srq_init_attr_ex* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_srq_ex")) { errno = nErr; return nullptr; }
    const bool bXrc = (pAttr->comp_mask & IBV_SRQ_INIT_ATTR_TYPE) && pAttr->srq_type == IBV_SRQT_XRC;
    if (bXrc && (!(pAttr->comp_mask & IBV_SRQ_INIT_ATTR_XRCD) || pAttr->xrcd == nullptr ||
                 !(pAttr->comp_mask & IBV_SRQ_INIT_ATTR_CQ) || pAttr->cq == nullptr))
    {
        errno = EINVAL;
        return nullptr;
    }
    auto* p = static_cast<T_SOFT_SRQ*>(calloc(1, sizeof(T_SOFT_SRQ)));
    p->srq.context = pCtx;
    p->srq.srq_context = pAttr->srq_context;
    p->srq.pd = pAttr->pd;
    p->srq.handle = NextId() & 0xFFFFFF;
    pthread_mutex_init(&p->srq.mutex, nullptr);
    pthread_cond_init(&p->srq.cond, nullptr);
    p->pQueue = new std::deque<T_RECV_WQE>;
    p->nMaxWr = std::max<uint32_t>(pAttr->attr.max_wr, 1);
    if (bXrc)
    {
        p->bXrc = true;
        p->pCq = pAttr->cq;
        p->pXrcd = pAttr->xrcd;
        CContextImpl& oCtx = *Ctx(pCtx)->pImpl;
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapXrcSrqs[p->srq.handle] = p;
    }
    TraceObject('+', "srq", p);
    return &p->srq;
}

ibv_mr* RegisterMr(ibv_pd* pPd, void* pvMap, size_t nMapLen, uint64_t nIova, size_t nLength, int nAccess)
{
    CContextImpl& oCtx = *Ctx(pPd->context)->pImpl;
    const void* pvPages = pvMap ? pvMap : reinterpret_cast<void*>(nIova);
    const E_PINNED ePinned = PinPages(pvPages, nLength);
    TouchPages(pvPages, nLength, ePinned);
    NoteRegion(pvPages, nLength, ePinned);
    auto* p = static_cast<T_SOFT_MR*>(calloc(1, sizeof(T_SOFT_MR)));
    p->mr.context = pPd->context;
    p->mr.pd = pPd;
    p->mr.addr = reinterpret_cast<void*>(nIova);
    p->mr.length = nLength;
    p->mr.lkey = p->mr.rkey = NextId();
    p->mr.handle = p->mr.lkey;
    p->nAccess = nAccess;
    p->pvMap = pvMap;
    p->nMapLen = nMapLen;
    p->nIova = nIova;
    if (!RegistryWrite(p->mr.lkey, *p))
    {
        const int nErr = errno;
        free(p);
        errno = nErr;
        return nullptr;
    }
    std::lock_guard oLock(oCtx.mtx);
    oCtx.mapMrs[p->mr.lkey] = p;
    TraceObject('+', "mr", p);
    return &p->mr;
}
}  // namespace qksoftrdma
