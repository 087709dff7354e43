// The test queue pairs: created for the run's transport and moved to INIT.
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaResourceRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace rdma_resources;

namespace
{
int g_nDualportInits = 0;   // INIT moves made with dualport, process-wide

// Maps the verb to the one send operation an extended QP declares at creation. The ibv_wr_*
// builders work only for operations declared there, so a new verb needs a case here. An atomic
// type other than CMP_AND_SWAP counts as fetch-and-add, and an unlisted verb declares nothing.
uint64_t SendOpsFlags(const test_params* p)
{
    switch (p->verb)
    {
    case SEND: return IBV_QP_EX_WITH_SEND;
    case WRITE: return IBV_QP_EX_WITH_RDMA_WRITE;
    case WRITE_IMM: return IBV_QP_EX_WITH_RDMA_WRITE_WITH_IMM;
    case READ: return IBV_QP_EX_WITH_RDMA_READ;
    case ATOMIC:
        return p->atomic_type == CMP_AND_SWAP ? IBV_QP_EX_WITH_ATOMIC_CMP_AND_SWP : IBV_QP_EX_WITH_ATOMIC_FETCH_AND_ADD;
    default: return 0;
    }
}
}  // namespace

// qp_to_init uses the counter as its slot number, so without a reset the next set of QPs would
// carry on in the middle of the port pattern.
void rdma_reset_dualport_counter() { g_nDualportInits = 0; }

// Fills one extended attribute block, derives the plain one from it, then takes one creation path:
// connection manager, old verbs, DC, AES-XTS or extended verbs. Returns null on failure and may
// lower p->inline_size on success.
ibv_qp* create_transport_qp(test_context* c, test_params* p, int i)
{
    ibv_qp_init_attr_ex stEx{};
    // A DC target is the receiving end, so its send queue is sized zero below.
    const bool bDcTarget = p->conn_type == DC && !rdma_qp_sends(p, i);
    stEx.send_cq = c->send_cq;
    // Verbs wants a CQ for both directions, so a verb without receives names the send CQ twice.
    stEx.recv_cq = RecvVerb(p) ? c->recv_cq : c->send_cq;
    stEx.cap.max_send_wr = bDcTarget ? 0 : static_cast<uint32_t>(p->tx_depth);
    stEx.cap.max_send_sge = bDcTarget ? 0 : 1;
    // With a shared receive queue the QP's own receive sizes stay zero. A one-way bandwidth client
    // still gets its own queue, even with use_srq. DC is kept out of both branches because its
    // target takes the SRQ further down.
    if (p->use_srq && (p->test_kind == KIND_LAT || p->role == SERVER || p->duplex) && p->conn_type != DC)
    {
        stEx.srq = c->srq;
    }
    else if (p->conn_type != DC)
    {
        stEx.cap.max_recv_wr = static_cast<uint32_t>(p->rx_depth);
        stEx.cap.max_recv_sge = 1;
    }
    stEx.cap.max_inline_data = static_cast<uint32_t>(p->inline_size);
    switch (p->conn_type)
    {
    case RC: stEx.qp_type = IBV_QPT_RC; break;
    case UC: stEx.qp_type = IBV_QPT_UC; break;
    case UD: stEx.qp_type = IBV_QPT_UD; break;
    case RawEth: stEx.qp_type = IBV_QPT_RAW_PACKET; break;
    // DC is not a standard verbs type. IBV_QPT_DRIVER says that the real type stands in the mlx5dv
    // attributes.
    case DC: stEx.qp_type = IBV_QPT_DRIVER; break;
    default: fputs("Unknown connection type \n", stderr); return nullptr;
    }
    stEx.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
    stEx.send_ops_flags = SendOpsFlags(p);
    stEx.pd = p->no_lock ? c->pad : c->pd;
    // Copied before the paths split, so the changes that the DC and AES-XTS paths make to stEx do
    // not reach it.
    ibv_qp_init_attr stPlain{};
    stPlain.send_cq = stEx.send_cq;
    stPlain.recv_cq = stEx.recv_cq;
    stPlain.srq = stEx.srq;
    stPlain.cap = stEx.cap;
    stPlain.qp_type = stEx.qp_type;

    ibv_qp* pQp = nullptr;
    // Creation writes the granted sizes back into the struct it was given, so this must point at
    // the caps of the struct actually passed.
    ibv_qp_cap* pGranted = &stEx.cap;
    if (p->cm_connect_qps)
    {
        if (p->use_old_post_send)
        {
            if (rdma_create_qp(c->cm_id, c->pd, &stPlain) != 0)
            {
                fprintf(stderr, "Couldn't create rdma old QP - %s\n", strerror(errno));
                return nullptr;
            }
            pGranted = &stPlain.cap;
        }
        else if (rdma_create_qp_ex(c->cm_id, &stEx) != 0)
        {
            fprintf(stderr, "Couldn't create rdma new QP - %s\n", strerror(errno));
            return nullptr;
        }
        // The connection manager calls return just a status and leave the new QP in the id.
        pQp = c->cm_id->qp;
    }
    else if (p->use_old_post_send)
    {
        pQp = ibv_create_qp(c->pd, &stPlain);
        pGranted = &stPlain.cap;
    }
    else if (p->conn_type == DC)
    {
        mlx5dv_qp_init_attr stDv{};
        stDv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
        if (bDcTarget)
        {
            stDv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
            stDv.dc_init_attr.dct_access_key = RDMA_DC_KEY;
            // A DC target receives through the SRQ whatever use_srq says. It sends nothing, so the
            // send operations bit is dropped from comp_mask.
            stEx.srq = c->srq;
            stEx.comp_mask = IBV_QP_INIT_ATTR_PD;
        }
        else
        {
            stDv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
            stDv.create_flags = MLX5DV_QP_CREATE_DISABLE_SCATTER_TO_CQE;
            stDv.comp_mask |= MLX5DV_QP_INIT_ATTR_MASK_QP_CREATE_FLAGS;
            if (p->log_dci_streams != 0)
            {
                stDv.comp_mask |= MLX5DV_QP_INIT_ATTR_MASK_DCI_STREAMS;
                // The field is a base-2 logarithm: 3 asks for 8 concurrent streams.
                stDv.dc_init_attr.dci_streams.log_num_concurent = static_cast<uint8_t>(p->log_dci_streams);
            }
        }
        pQp = mlx5dv_create_qp(c->context, &stEx, &stDv);
    }
    else if (p->aes_xts)
    {
        mlx5dv_qp_init_attr stDv{};
        // These replace the sizes set above. A tx_depth of 128 gives 256 send entries, which
        // leaves room for mkey configuration requests beside the data.
        stEx.cap.max_inline_data = 512;
        stEx.cap.max_send_wr = static_cast<uint32_t>(2 * p->tx_depth);
        stDv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_SEND_OPS_FLAGS;
        stDv.create_flags = MLX5DV_QP_CREATE_DISABLE_SCATTER_TO_CQE;
        stDv.send_ops_flags = MLX5DV_QP_EX_WITH_MKEY_CONFIGURE;
        pQp = mlx5dv_create_qp(c->context, &stEx, &stDv);
    }
    else
    {
        pQp = ibv_create_qp_ex(c->context, &stEx);
    }
    if (pQp == nullptr)
    {
        if (errno == ENOMEM)
        {
            fputs("Requested QP size might be too big. Try reducing TX depth and/or inline size.\n", stderr);
            fprintf(stderr, "Current TX depth is %d and inline size is %d .\n", p->tx_depth, p->inline_size);
        }
        return nullptr;
    }
    // The device may grant less inline space than asked. With 236 asked and 220 granted,
    // inline_size becomes 220, and QPs created later from the same parameters ask for 220 as well.
    if (static_cast<uint32_t>(p->inline_size) > pGranted->max_inline_data)
    {
        printf("  Actual inline-size(%d) < requested inline-size(%d)\n", pGranted->max_inline_data, p->inline_size);
        p->inline_size = static_cast<int32_t>(pGranted->max_inline_data);
    }
    return pQp;
}

// Creates QP i and stores its handles in the context, returning 0 or 1. XRC is built here because
// its sending and receiving halves are different QP types with different attributes. On failure
// the slots for i are left as they were.
int create_test_qp(test_context* c, test_params* p, int i)
{
    ibv_qp* pQp = nullptr;
    if (p->conn_type == XRC)
    {
        ibv_qp_init_attr_ex st{};
        st.cap.max_inline_data = static_cast<uint32_t>(p->inline_size);
        if (rdma_qp_sends(p, i))
        {
            st.send_cq = c->send_cq;
            st.cap.max_send_wr = static_cast<uint32_t>(p->tx_depth);
            st.cap.max_send_sge = 1;
            st.qp_type = IBV_QPT_XRC_SEND;
            st.comp_mask = IBV_QP_INIT_ATTR_PD;
            st.pd = c->pd;
            if (!p->use_old_post_send)
            {
                st.comp_mask |= IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
                st.send_ops_flags = SendOpsFlags(p);
                pQp = ibv_create_qp_ex(c->context, &st);
            }
            else
            {
                ibv_qp_init_attr stPlain{};
                stPlain.send_cq = st.send_cq;
                stPlain.recv_cq = st.send_cq;
                stPlain.cap = st.cap;
                stPlain.qp_type = IBV_QPT_XRC_SEND;
                pQp = ibv_create_qp(c->pd, &stPlain);
            }
        }
        else
        {
            // An XRC receive QP belongs to an XRC domain instead of a protection domain. It names
            // no CQ, since its receives complete through the SRQ that the sender addresses.
            st.qp_type = IBV_QPT_XRC_RECV;
            st.comp_mask = IBV_QP_INIT_ATTR_XRCD;
            st.xrcd = c->xrcd;
            st.cap.max_recv_wr = static_cast<uint32_t>(p->rx_depth);
            st.cap.max_recv_sge = 1;
            pQp = ibv_create_qp_ex(c->context, &st);
        }
    }
    else
    {
        pQp = create_transport_qp(c, p, i);
    }
    if (pQp == nullptr)
    {
        fputs("Unable to create QP.\n", stderr);
        return 1;
    }
    c->qps[i] = pQp;
    // The extended handle is a view of the same QP, and the mlx5dv handle is derived from it, so
    // the order matters.
    if (!p->use_old_post_send)
    {
        c->qps_ex[i] = ibv_qp_to_qp_ex(pQp);
        if (p->conn_type == DC || p->aes_xts) c->qps_dv[i] = mlx5dv_qp_ex_from_ibv_qp_ex(c->qps_ex[i]);
    }
    return 0;
}

// Moves c->qps[i] to INIT, so create_test_qp must have filled that slot. The mask has to name
// exactly the attributes the transport requires, or the driver refuses the move.
int qp_to_init(test_context* c, test_params* p, int i)
{
    ibv_qp_attr st{};
    st.qp_state = IBV_QPS_INIT;
    st.pkey_index = static_cast<uint16_t>(p->pkey_index);
    st.port_num = p->ib_port;
    if (p->dualport)
    {
        // a is the length of the port cycle and b the share of it on the first port. With 8 QPs
        // the half split gives a=4, b=2, so slots 0-1 use the first port, 2-3 the second, 4-5 the
        // first again. Otherwise a=8, b=4, and slots 0-3 and 4-7 divide.
        const int a = HalfSplit(p) ? p->qp_count / 2 : p->qp_count;
        const int b = HalfSplit(p) ? p->qp_count / 4 : p->qp_count / 2;
        // The slot counts calls and ignores i, so the order of calls decides the port.
        const int nSlot = g_nDualportInits++;
        // Testing a first avoids a modulo by zero, which a half split of one QP would cause; that
        // QP goes to the second port.
        const bool bSecond = a == 0 || nSlot % a >= b;
        st.port_num = bSecond ? p->second_ib_port : p->ib_port;
        // Slots from qp_count * 8 upwards still get a port but are not recorded in the map.
        if (p->qp_port_map != nullptr && nSlot < p->qp_count * 8) p->qp_port_map[nSlot] = bSecond ? 1 : 0;
    }
    int nMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT;
    const bool bDci = p->conn_type == DC && rdma_qp_sends(p, i);
    if (p->conn_type == RawEth)
    {
        // Raw packet QPs have no partition key, so its bit must be left out.
        nMask = IBV_QP_STATE | IBV_QP_PORT;
    }
    else if (p->conn_type == UD || p->conn_type == SRD)
    {
        st.qkey = RDMA_DEFAULT_QKEY;
        nMask |= IBV_QP_QKEY;
    }
    else if (!bDci)
    {
        switch (p->verb)
        {
        case SEND: st.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_LOCAL_WRITE; break;
        case WRITE:
        case WRITE_IMM: st.qp_access_flags = IBV_ACCESS_REMOTE_WRITE; break;
        case READ: st.qp_access_flags = IBV_ACCESS_REMOTE_READ; break;
        case ATOMIC: st.qp_access_flags = IBV_ACCESS_REMOTE_ATOMIC; break;
        default: break;
        }
        nMask |= IBV_QP_ACCESS_FLAGS;
    }
    // The return value is itself the errno code.
    const int nRet = ibv_modify_qp(c->qps[i], &st, nMask);
    if (nRet != 0)
    {
        fprintf(stderr, "Failed to modify QP to INIT, ret=%d\n", nRet);
        fputs("Failed to modify QP to INIT\n", stderr);
        return 1;
    }
    return 0;
}
