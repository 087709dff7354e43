// The extended work-request interface: a batch of plain requests, posted at its completion.
#include "SoftDevice.h"

#include <cstring>

namespace qksoftrdma
{
namespace
{
// ---- the extended work-request interface: a batch of plain requests sent at completion ----
T_QP_STATE& Batch(ibv_qp_ex* px) { return *reinterpret_cast<T_SOFT_QP*>(px)->pState; }

// Appends a zeroed request and copies wr_id and wr_flags as they stand in the QP now, so the
// caller sets both before each call that adds a request. The reference holds only until the next
// request is added, since the vector may then move; sg_list and next therefore stay null until
// WrComplete.
ibv_send_wr& NewWr(ibv_qp_ex* px, ibv_wr_opcode e)
{
    T_QP_STATE& st = Batch(px);
    st.vBatch.emplace_back();
    ibv_send_wr& w = st.vBatch.back();
    memset(&w, 0, sizeof(w));
    w.wr_id = px->wr_id;
    w.send_flags = px->wr_flags;
    w.opcode = e;
    return w;
}

// The setters act on the newest request. They return void, so one called before any request exists
// marks the batch broken and the caller learns of it as EINVAL from WrComplete.
ibv_send_wr* LastWr(ibv_qp_ex* px)
{
    T_QP_STATE& st = Batch(px);
    if (st.vBatch.empty())
    {
        st.bBatchBroken = true;
        return nullptr;
    }
    return &st.vBatch.back();
}

// Needed before each batch, because WrComplete and WrAbort empty only vBatch. After a posted batch
// of two, a new request without this call would face three segments against one request and be
// refused.
void WrStart(ibv_qp_ex* px)
{
    Trace("wr_start");
    T_QP_STATE& st = Batch(px);
    st.vBatch.clear();
    st.vBatchSge.clear();
    st.vBatchInline.clear();
    st.bBatchBroken = false;
}

void WrSend(ibv_qp_ex* px) { Trace("wr_send"); NewWr(px, IBV_WR_SEND); }
void WrSendImm(ibv_qp_ex* px, __be32 nImm) { Trace("wr_send_imm"); NewWr(px, IBV_WR_SEND_WITH_IMM).imm_data = nImm; }
void WrWrite(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr)
{
    Trace("wr_rdma_write");
    ibv_send_wr& w = NewWr(px, IBV_WR_RDMA_WRITE);
    w.wr.rdma.rkey = nRkey;
    w.wr.rdma.remote_addr = nAddr;
}
void WrWriteImm(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr, __be32 nImm)
{
    Trace("wr_rdma_write_imm");
    ibv_send_wr& w = NewWr(px, IBV_WR_RDMA_WRITE_WITH_IMM);
    w.wr.rdma.rkey = nRkey;
    w.wr.rdma.remote_addr = nAddr;
    w.imm_data = nImm;
}
void WrRead(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr)
{
    Trace("wr_rdma_read");
    ibv_send_wr& w = NewWr(px, IBV_WR_RDMA_READ);
    w.wr.rdma.rkey = nRkey;
    w.wr.rdma.remote_addr = nAddr;
}
void WrCmpSwp(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr, uint64_t nCompare, uint64_t nSwap)
{
    Trace("wr_atomic_cmp_swp");
    ibv_send_wr& w = NewWr(px, IBV_WR_ATOMIC_CMP_AND_SWP);
    w.wr.atomic = {nAddr, nCompare, nSwap, nRkey};
}
void WrFetchAdd(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr, uint64_t nAdd)
{
    Trace("wr_atomic_fetch_add");
    ibv_send_wr& w = NewWr(px, IBV_WR_ATOMIC_FETCH_AND_ADD);
    // The addend travels in the field that holds the compare value for a compare-and-swap; the
    // swap field is unused here.
    w.wr.atomic = {nAddr, nAdd, 0, nRkey};
}
void WrSetUdAddr(ibv_qp_ex* px, ibv_ah* pAh, uint32_t nQpn, uint32_t nQkey)
{
    Trace("wr_set_ud_addr");
    if (ibv_send_wr* w = LastWr(px)) w->wr.ud = {pAh, nQpn, nQkey};
}
void WrSetXrcSrqn(ibv_qp_ex* px, uint32_t nSrqn)
{
    Trace("wr_set_xrc_srqn");
    if (ibv_send_wr* w = LastWr(px)) w->qp_type.xrc.remote_srqn = nSrqn;
}
void WrSetInline(ibv_qp_ex* px, void* pv, size_t nLen)
{
    Trace("wr_set_inline_data");
    ibv_send_wr* w = LastWr(px);
    if (!w) return;
    T_QP_STATE& st = Batch(px);
    if (nLen > st.stCap.max_inline_data) st.bBatchBroken = true;
    // The bytes are copied, so the caller may reuse its buffer on return. The segment's address
    // stays 0 until WrComplete, when no further inline data can be added.
    st.vBatchInline.emplace_back(static_cast<char*>(pv), static_cast<char*>(pv) + nLen);
    st.vBatchSge.push_back({0, static_cast<uint32_t>(nLen), 0});
    w->send_flags |= IBV_SEND_INLINE;
    w->num_sge = 1;
}
void WrSetSge(ibv_qp_ex* px, uint32_t nLkey, uint64_t nAddr, uint32_t nLen)
{
    Trace("wr_set_sge");
    ibv_send_wr* w = LastWr(px);
    if (!w) return;
    Batch(px).vBatchSge.push_back({nAddr, nLen, nLkey});
    w->num_sge = 1;
}
int WrComplete(ibv_qp_ex* px)
{
    Trace("wr_complete");
    T_QP_STATE& st = Batch(px);
    // Segment i belongs to request i, so each request needs one setter call for its data, made
    // before the next request is added. Two requests with one segment compare as 1 != 2 and
    // nothing is posted.
    if (st.bBatchBroken || st.vBatchSge.size() != st.vBatch.size()) return EINVAL;
    size_t nInline = 0;
    for (size_t i = 0; i < st.vBatch.size(); ++i)
    {
        ibv_send_wr& w = st.vBatch[i];
        // Inline buffers are counted apart from requests: with inline, plain, inline, requests 0
        // and 2 take buffers 0 and 1.
        if (w.send_flags & IBV_SEND_INLINE) st.vBatchSge[i].addr = reinterpret_cast<uintptr_t>(st.vBatchInline[nInline++].data());
        w.sg_list = &st.vBatchSge[i];
        w.next = i + 1 < st.vBatch.size() ? &st.vBatch[i + 1] : nullptr;
    }
    const int nRet = st.vBatch.empty() ? 0 : PostSendList(reinterpret_cast<T_SOFT_QP*>(px), st.vBatch.data(), nullptr);
    st.vBatch.clear();
    return nRet;
}
void WrAbort(ibv_qp_ex* px)
{
    Trace("wr_abort");
    Batch(px).vBatch.clear();
}
}  // namespace

// The functions cast the ibv_qp_ex pointer back to T_SOFT_QP, so x must be the one inside such an
// object.
void SetWrOps(ibv_qp_ex& x)
{
    x.wr_start = WrStart;
    x.wr_complete = WrComplete;
    x.wr_abort = WrAbort;
    x.wr_send = WrSend;
    x.wr_send_imm = WrSendImm;
    x.wr_rdma_write = WrWrite;
    x.wr_rdma_write_imm = WrWriteImm;
    x.wr_rdma_read = WrRead;
    x.wr_atomic_cmp_swp = WrCmpSwp;
    x.wr_atomic_fetch_add = WrFetchAdd;
    x.wr_set_ud_addr = WrSetUdAddr;
    x.wr_set_xrc_srqn = WrSetXrcSrqn;
    x.wr_set_inline_data = WrSetInline;
    x.wr_set_sge = WrSetSge;
}
}  // namespace qksoftrdma
