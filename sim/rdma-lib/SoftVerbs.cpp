// The stand-in verbs library: one device with one InfiniBand port on the simulated host. Memory
// regions are recorded in the host's registry (rdma/mr/<key>: pid, address, length, access), so a
// sender checks the remote key before it sends. A post only queues the request: the context's send
// thread gathers it straight into a shared-memory link to the receiving context, whose progress
// thread writes it into its own registered memory, makes the receive completions and answers
// through the same link; the requester's completions follow the answers in posting order.
#include "SoftDevice.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qksoftrdma
{
namespace
{
std::mutex g_mtxCmContext;
ibv_context* g_pCmContext = nullptr;
}  // namespace
}  // namespace qksoftrdma

using namespace qksoftrdma;

// ---- the exported verbs ----
QK_EXPORT ibv_device** ibv_get_device_list(int* pnNum)
{
    InitRegistry();
    LoadFaultFile();
    const int n = g_strRegistry.empty() ? 0 : 1;
    if (pnNum) *pnNum = n;
    auto** pp = static_cast<ibv_device**>(calloc(2, sizeof(ibv_device*)));
    if (pp && n) pp[0] = &g_stDevice;
    return pp;
}

QK_EXPORT void ibv_free_device_list(ibv_device** pp) { free(pp); }
QK_EXPORT const char* ibv_get_device_name(ibv_device* p) { return p ? p->name : nullptr; }
QK_EXPORT ibv_context* ibv_open_device(ibv_device* p)
{
    if (p != &g_stDevice) { errno = ENODEV; return nullptr; }
    return OpenContext();
}

QK_EXPORT int ibv_close_device(ibv_context* pCtx)
{
    T_SOFT_CONTEXT* p = Ctx(pCtx);
    {
        // The connection manager's context lives as long as the process, as rdma-core's does,
        // whoever else closes it.
        std::lock_guard<std::mutex> oLock(g_mtxCmContext);
        if (pCtx == g_pCmContext) return 0;
    }
    StopContext(p->pImpl);
    delete p->pImpl;
    pthread_mutex_destroy(&pCtx->mutex);
    free(p);
    return 0;
}

QK_EXPORT int ibv_query_device(ibv_context* pCtx, ibv_device_attr* p)
{
    memset(p, 0, sizeof(*p));
    snprintf(p->fw_ver, sizeof(p->fw_ver), "1.0.0");
    p->node_guid = htobe64(0x0002c90300000001ULL);
    p->sys_image_guid = p->node_guid;
    p->max_mr_size = 1ULL << 40;
    p->page_size_cap = 4096;
    p->vendor_id = 0x0;
    p->vendor_part_id = 4119;   // a part that posts through the extended interface
    p->hw_ver = 1;
    p->max_qp = static_cast<int>(kMaxQp);
    p->max_qp_wr = 32768;
    p->max_sge = 16;
    p->max_cq = 4096;
    p->max_cqe = 4 * 1024 * 1024;
    p->max_mr = 1 << 20;
    p->max_pd = 1 << 16;
    p->max_qp_rd_atom = 16;
    p->max_qp_init_rd_atom = 16;
    p->max_srq = 1024;
    p->max_srq_wr = 32768;
    p->max_srq_sge = 16;
    p->max_pkeys = 1;
    p->phys_port_cnt = 1;
    (void)pCtx;
    return 0;
}

QK_EXPORT int ibv_query_port(ibv_context* pCtx, uint8_t nPort, struct _compat_ibv_port_attr* p)
{
    // Callers hand a whole ibv_port_attr, as rdma-core's own wrapper does.
    return QueryPortEx(pCtx, nPort, reinterpret_cast<ibv_port_attr*>(p), sizeof(ibv_port_attr));
}

QK_EXPORT int ibv_query_gid(ibv_context*, uint8_t nPort, int nIndex, ibv_gid* pGid)
{
    if (nPort != 1 || nIndex < 0 || nIndex >= kGidCount) return -1;
    memset(pGid, 0, sizeof(*pGid));
    pGid->raw[0] = 0xfe;
    pGid->raw[1] = 0x80;
    pGid->raw[15] = static_cast<uint8_t>(kLid);
    return 0;
}

QK_EXPORT int _ibv_query_gid_ex(ibv_context* pCtx, uint32_t nPort, uint32_t nIndex, ibv_gid_entry* p, uint32_t, size_t)
{
    memset(p, 0, sizeof(*p));
    if (ibv_query_gid(pCtx, static_cast<uint8_t>(nPort), static_cast<int>(nIndex), &p->gid) != 0) return ENODATA;
    p->gid_index = nIndex;
    p->port_num = nPort;
    p->gid_type = IBV_GID_TYPE_IB;
    return 0;
}

QK_EXPORT ibv_pd* ibv_alloc_pd(ibv_context* pCtx) { return NewPlain<ibv_pd>(pCtx, "ibv_alloc_pd", "pd"); }

QK_EXPORT int ibv_dealloc_pd(ibv_pd* p) { return FreePlain(p, "pd"); }

QK_EXPORT ibv_mr* ibv_reg_mr_iova2(ibv_pd* pPd, void* pvAddr, size_t nLength, uint64_t nIova, unsigned int nAccess)
{
    if (const int nErr = FaultHit("ibv_reg_mr")) { errno = nErr; return nullptr; }
    if (nIova != reinterpret_cast<uintptr_t>(pvAddr)) { errno = EOPNOTSUPP; return nullptr; }
    return RegisterMr(pPd, nullptr, 0, nIova, nLength, static_cast<int>(nAccess));
}

QK_EXPORT ibv_mr* ibv_reg_mr(ibv_pd* pPd, void* pvAddr, size_t nLength, int nAccess)
{
    return ibv_reg_mr_iova2(pPd, pvAddr, nLength, reinterpret_cast<uintptr_t>(pvAddr), static_cast<unsigned>(nAccess));
}

QK_EXPORT ibv_mr* ibv_reg_dmabuf_mr(ibv_pd* pPd, uint64_t nOffset, size_t nLength, uint64_t nIova, int nFd, int nAccess)
{
    if (const int nErr = FaultHit("ibv_reg_dmabuf_mr")) { errno = nErr; return nullptr; }
    void* pv = ::mmap(nullptr, nLength, PROT_READ | PROT_WRITE, MAP_SHARED, nFd, static_cast<off_t>(nOffset));
    if (pv == MAP_FAILED) return nullptr;
    ibv_mr* p = RegisterMr(pPd, pv, nLength, nIova, nLength, nAccess);
    if (p == nullptr) ::munmap(pv, nLength);
    return p;
}

QK_EXPORT int ibv_dereg_mr(ibv_mr* pMr)
{
    auto* p = reinterpret_cast<T_SOFT_MR*>(pMr);
    CContextImpl& oCtx = *Ctx(pMr->context)->pImpl;
    {
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapMrs.erase(pMr->lkey);
        oCtx.nMrGen.fetch_add(1);
    }
    if (!g_strRegistry.empty()) ::unlink((g_strRegistry + "/mr/" + std::to_string(pMr->lkey)).c_str());
    if (p->pvMap) ::munmap(p->pvMap, p->nMapLen);
    TraceObject('-', "mr", p);
    free(p);
    return 0;
}

QK_EXPORT ibv_comp_channel* ibv_create_comp_channel(ibv_context* pCtx)
{
    if (const int nErr = FaultHit("ibv_create_comp_channel")) { errno = nErr; return nullptr; }
    int anFd[2];
    if (::pipe2(anFd, O_CLOEXEC) != 0) return nullptr;
    auto* p = static_cast<ibv_comp_channel*>(calloc(1, sizeof(ibv_comp_channel) + sizeof(int)));
    p->context = pCtx;
    p->fd = anFd[0];
    memcpy(p + 1, &anFd[1], sizeof(int));   // the write end follows the record
    TraceObject('+', "channel", p);
    return p;
}

QK_EXPORT int ibv_destroy_comp_channel(ibv_comp_channel* p)
{
    if (p->refcnt != 0) return EBUSY;
    int nWrite = -1;
    memcpy(&nWrite, p + 1, sizeof(int));
    ::close(p->fd);
    ::close(nWrite);
    TraceObject('-', "channel", p);
    free(p);
    return 0;
}

QK_EXPORT ibv_cq* ibv_create_cq(ibv_context* pCtx, int nCqe, void* pvCtx, ibv_comp_channel* pCh, int nVector)
{
    if (const int nErr = FaultHit("ibv_create_cq")) { errno = nErr; return nullptr; }
    ibv_cq_init_attr_ex st{};
    st.cqe = static_cast<uint32_t>(nCqe);
    st.cq_context = pvCtx;
    st.channel = pCh;
    st.comp_vector = static_cast<uint32_t>(nVector);
    ibv_cq_ex* p = CreateCqEx(pCtx, &st);
    return p ? ibv_cq_ex_to_cq(p) : nullptr;
}

QK_EXPORT int ibv_destroy_cq(ibv_cq* pCq)
{
    T_SOFT_CQ* p = Cq(pCq);
    if (p->cqx.channel) --p->cqx.channel->refcnt;
    delete p->pQueue;
    pthread_mutex_destroy(&p->cqx.mutex);
    pthread_cond_destroy(&p->cqx.cond);
    TraceObject('-', "cq", p);
    free(p);
    return 0;
}

// A signal that interrupts the wait ends it with EINTR, as a real channel's read does: the caller
// looks at what the signal said before it waits again.
QK_EXPORT int ibv_get_cq_event(ibv_comp_channel* pCh, ibv_cq** ppCq, void** ppvCtx)
{
    ibv_cq* pCq = nullptr;
    if (::read(pCh->fd, &pCq, sizeof(pCq)) != static_cast<ssize_t>(sizeof(pCq))) return -1;
    *ppCq = pCq;
    *ppvCtx = pCq->cq_context;
    return 0;
}

QK_EXPORT void ibv_ack_cq_events(ibv_cq* pCq, unsigned int n) { pCq->comp_events_completed += n; }

QK_EXPORT ibv_srq* ibv_create_srq(ibv_pd* pPd, ibv_srq_init_attr* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_srq")) { errno = nErr; return nullptr; }
    ibv_srq_init_attr_ex st{};
    st.srq_context = pAttr->srq_context;
    st.attr = pAttr->attr;
    st.pd = pPd;
    return CreateSrqEx(pPd->context, &st);
}

QK_EXPORT int ibv_destroy_srq(ibv_srq* pSrq)
{
    auto* p = reinterpret_cast<T_SOFT_SRQ*>(pSrq);
    if (p->bXrc)
    {
        CContextImpl& oCtx = *Ctx(pSrq->context)->pImpl;
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapXrcSrqs.erase(pSrq->handle);
    }
    delete p->pQueue;
    pthread_mutex_destroy(&p->srq.mutex);
    pthread_cond_destroy(&p->srq.cond);
    TraceObject('-', "srq", p);
    free(p);
    return 0;
}

QK_EXPORT ibv_qp* ibv_create_qp(ibv_pd* pPd, ibv_qp_init_attr* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_qp")) { errno = nErr; return nullptr; }
    ibv_qp_init_attr_ex st{};
    st.qp_context = pAttr->qp_context;
    st.send_cq = pAttr->send_cq;
    st.recv_cq = pAttr->recv_cq;
    st.srq = pAttr->srq;
    st.cap = pAttr->cap;
    st.qp_type = pAttr->qp_type;
    st.sq_sig_all = pAttr->sq_sig_all;
    st.comp_mask = IBV_QP_INIT_ATTR_PD;
    st.pd = pPd;
    ibv_qp* p = CreateQpEx(pPd->context, &st);
    if (p) pAttr->cap = st.cap;
    return p;
}

QK_EXPORT ibv_qp_ex* ibv_qp_to_qp_ex(ibv_qp* p) { return &Qp(p)->ex; }

namespace qksoftrdma { namespace {
int ModifyQp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int nMask);

// A connected QP that may send from now on gets its link to the responder at once, as a card sets
// up its connection before the first request: the first requests do not wait for it.
void ConnectLink(T_SOFT_QP* pQp)
{
    ibv_qp& q = pQp->ex.qp_base;
    if ((q.qp_type != IBV_QPT_RC && q.qp_type != IBV_QPT_UC && q.qp_type != IBV_QPT_XRC_SEND) || LoadState(q) != IBV_QPS_RTS)
        return;
    CContextImpl& oCtx = *Ctx(q.context)->pImpl;
    uint32_t nPeer = 0;
    {
        std::lock_guard oLock(oCtx.mtx);
        nPeer = pQp->pState->stAttr.dest_qp_num >> kQpIndexBits;
    }
    if (nPeer == 0) return;   // no responder named yet
    // The links are the movers': made as one when none is moving. A mover may wait long for a
    // stopped responder, so a busy context leaves the link to the first request instead.
    if (oCtx.nQueued.load() != 0 || !ClaimMover(oCtx, pQp)) return;
    T_LINK* pLink = OutLink(oCtx, nPeer);
    // The responder makes the link's pages present when it takes it: waiting for that here keeps
    // the cost out of the first requests. One that has not taken it within a second does so later.
    for (int i = 0; i < 20 && pLink->pHead->nAttached.load() == 0 && !pLink->Gone() && !oCtx.bStop.load(); ++i)
    {
        const timespec stWait{0, 50L * 1000 * 1000};
        Futex(&pLink->pHead->nAttached, FUTEX_WAIT, 0, &stWait);
    }
    ReleaseMover(oCtx);
}
} }  // namespace qksoftrdma

QK_EXPORT int ibv_modify_qp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int nMask)
{
    if (const int nErr = FaultHit("ibv_modify_qp")) return nErr;
    const int nRet = ModifyQp(pIbQp, pAttr, nMask);
    if (nRet == 0 && (nMask & IBV_QP_STATE) && pAttr->qp_state == IBV_QPS_RTS) ConnectLink(Qp(pIbQp));
    if (nRet == 0 && (nMask & IBV_QP_STATE) && pAttr->qp_state == IBV_QPS_RESET)
    {
        // A reset QP forgets its queued and outstanding requests, as a card's does.
        CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
        PurgeSends(oCtx, Qp(pIbQp), false);
        std::lock_guard oLock(oCtx.mtxAck);
        oCtx.mapPending.erase(pIbQp->qp_num);
    }
    FlushAcks(*Ctx(pIbQp->context)->pImpl);
    return nRet;
}

namespace qksoftrdma { namespace {
int ModifyQp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int nMask)
{
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    T_QP_STATE& st = *pQp->pState;
    if (nMask & IBV_QP_STATE)
    {
        const ibv_qp_state eFrom = LoadState(*pIbQp), eTo = pAttr->qp_state;
        const bool bOk = eTo == IBV_QPS_RESET || eTo == IBV_QPS_ERR || (eFrom == IBV_QPS_RESET && eTo == IBV_QPS_INIT) ||
                         (eFrom == IBV_QPS_INIT && (eTo == IBV_QPS_INIT || eTo == IBV_QPS_RTR)) ||
                         (eFrom == IBV_QPS_RTR && eTo == IBV_QPS_RTS) || (eFrom == IBV_QPS_RTS && eTo == IBV_QPS_RTS);
        if (!bOk) return EINVAL;
        if (eTo == IBV_QPS_INIT && eFrom == IBV_QPS_RESET && !(nMask & IBV_QP_PORT)) return EINVAL;
        if (eTo == IBV_QPS_INIT && (nMask & IBV_QP_PORT) && pAttr->port_num != 1) return EINVAL;
        if (eTo == IBV_QPS_RTR && (pIbQp->qp_type == IBV_QPT_RC || pIbQp->qp_type == IBV_QPT_UC) &&
            !(nMask & IBV_QP_DEST_QPN))
            return EINVAL;
        StoreState(*pIbQp, eTo);
        st.stAttr.qp_state = eTo;
        if (eTo == IBV_QPS_RESET)
        {
            st.dqRecv.clear();
            st.dqPending.clear();
            st.bHaveCur = false;
        }
    }
    if (nMask & IBV_QP_QKEY) st.stAttr.qkey = pAttr->qkey;
    if (nMask & IBV_QP_PORT) st.stAttr.port_num = pAttr->port_num;
    if (nMask & IBV_QP_PKEY_INDEX) st.stAttr.pkey_index = pAttr->pkey_index;
    if (nMask & IBV_QP_ACCESS_FLAGS) st.stAttr.qp_access_flags = pAttr->qp_access_flags;
    if (nMask & IBV_QP_DEST_QPN) st.stAttr.dest_qp_num = pAttr->dest_qp_num;
    if (nMask & IBV_QP_RQ_PSN) st.stAttr.rq_psn = pAttr->rq_psn;
    if (nMask & IBV_QP_SQ_PSN) st.stAttr.sq_psn = pAttr->sq_psn;
    if (nMask & IBV_QP_PATH_MTU) st.stAttr.path_mtu = pAttr->path_mtu;
    if (nMask & IBV_QP_TIMEOUT) st.stAttr.timeout = pAttr->timeout;
    if (nMask & IBV_QP_RETRY_CNT) st.stAttr.retry_cnt = pAttr->retry_cnt;
    if (nMask & IBV_QP_RNR_RETRY) st.stAttr.rnr_retry = pAttr->rnr_retry;
    if (nMask & IBV_QP_MIN_RNR_TIMER) st.stAttr.min_rnr_timer = pAttr->min_rnr_timer;
    if (nMask & IBV_QP_MAX_QP_RD_ATOMIC) st.stAttr.max_rd_atomic = pAttr->max_rd_atomic;
    if (nMask & IBV_QP_MAX_DEST_RD_ATOMIC) st.stAttr.max_dest_rd_atomic = pAttr->max_dest_rd_atomic;
    if (nMask & IBV_QP_AV)
    {
        st.stAttr.ah_attr = pAttr->ah_attr;
        st.stAttr.ah_attr.static_rate = 0;   // no rate limiter: a requested rate is not granted
    }
    if (nMask & IBV_QP_RATE_LIMIT) st.stAttr.rate_limit = pAttr->rate_limit;
    if (LoadState(*pIbQp) == IBV_QPS_RTR || LoadState(*pIbQp) == IBV_QPS_RTS) DrainPending(oCtx, pQp);
    return 0;
}
} }  // namespace qksoftrdma

QK_EXPORT int ibv_query_qp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int, ibv_qp_init_attr* pInit)
{
    if (const int nErr = FaultHit("ibv_query_qp")) return nErr;
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    *pAttr = pQp->pState->stAttr;
    pAttr->qp_state = LoadState(*pIbQp);
    pAttr->cap = pQp->pState->stCap;
    if (pInit)
    {
        memset(pInit, 0, sizeof(*pInit));
        pInit->send_cq = pIbQp->send_cq;
        pInit->recv_cq = pIbQp->recv_cq;
        pInit->srq = pIbQp->srq;
        pInit->cap = pQp->pState->stCap;
        pInit->qp_type = pIbQp->qp_type;
        pInit->sq_sig_all = pQp->pState->bSqSigAll;
    }
    return 0;
}

QK_EXPORT int ibv_destroy_qp(ibv_qp* pIbQp)
{
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    pQp->pState->bLeaving = true;   // a send waiting for room in a link gives up
    WakeRoomWaiters(oCtx);
    PurgeSends(oCtx, pQp, true);
    {
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapQps.erase(pIbQp->qp_num);
    }
    {
        std::lock_guard oLock(oCtx.mtxAck);
        oCtx.mapPending.erase(pIbQp->qp_num);
    }
    delete pQp->pState;
    pthread_mutex_destroy(&pIbQp->mutex);
    pthread_cond_destroy(&pIbQp->cond);
    TraceObject('-', "qp", pQp);
    free(pQp);
    return 0;
}

QK_EXPORT ibv_ah* ibv_create_ah(ibv_pd* pPd, ibv_ah_attr* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_ah")) { errno = nErr; return nullptr; }
    if (pAttr->port_num != 1) { errno = EINVAL; return nullptr; }
    auto* p = static_cast<T_SOFT_AH*>(calloc(1, sizeof(T_SOFT_AH)));
    p->ah.context = pPd->context;
    p->ah.pd = pPd;
    p->stAttr = *pAttr;
    TraceObject('+', "ah", p);
    return &p->ah;
}

QK_EXPORT ibv_ah* ibv_create_ah_from_wc(ibv_pd* pPd, ibv_wc* pWc, ibv_grh*, uint8_t nPort)
{
    ibv_ah_attr st{};
    st.dlid = pWc->slid;
    st.sl = pWc->sl;
    st.port_num = nPort;
    return ibv_create_ah(pPd, &st);
}

QK_EXPORT int ibv_destroy_ah(ibv_ah* p)
{
    TraceObject('-', "ah", p);
    free(p);
    return 0;
}

QK_EXPORT ibv_context* qksim_rdma_cm_context()
{
    std::lock_guard<std::mutex> oLock(g_mtxCmContext);
    if (g_pCmContext == nullptr) g_pCmContext = OpenContext();
    return g_pCmContext;
}
