// Connection of the queue pairs from the exchanged destination records: INIT to RTR to RTS, the
// address handles, the rate-limit check; and the addressing helpers of the side channel.
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// True when one process holds both senders and receivers: DC or XRC with duplex or a latency test.
// The first half of the QPs then sends and the second half receives, so the helpers below choose
// by index instead of by role.
bool HalfSplit(const test_params* p)
{
    return (p->conn_type == DC || p->conn_type == XRC) && (p->duplex || p->test_kind == KIND_LAT);
}

bool SendingSide(const test_params* p) { return p->test_kind == KIND_LAT || p->role == CLIENT || p->duplex; }

// The peer record QP i meets: the peer's receiver for a sender and the reverse when the QPs split.
int PeerIndex(const test_params* p, int i)
{
    // Unsplit QPs pair up index to index. When split with 8 QPs, sender 1 meets the peer's record
    // 5 and receiver 5 meets record 1. The mapping is its own inverse only for an even qp_count,
    // which both ends must share.
    if (!HalfSplit(p)) return i;
    const int nHalf = p->qp_count / 2;
    return i < nHalf ? i + nHalf : i - nHalf;
}

uint8_t PortOf(const test_params* p, int i)
{
    if (!p->dualport) return p->ib_port;
    const int n = p->qp_count;
    // The second port gets the upper half of the QPs or, when they split, the upper half of each
    // half, so senders and receivers both span the two ports. With 8 split QPs, 0, 1, 4 and 5 use
    // the first port and 2, 3, 6 and 7 the second. The size tests come first to keep the modulo
    // from dividing by zero.
    const bool bSecond = HalfSplit(p) ? (n / 2 > 0 && i % (n / 2) >= n / 4) : (n > 0 && i % n >= n / 2);
    return bSecond ? p->second_ib_port : p->ib_port;
}

bool DoesRts(const test_params* p, int i)
{
    // DC is decided per QP, since a receiving DC QP stops at RTR. For the other types the whole
    // process decides, so both halves of a split XRC set go on to RTS.
    if (p->conn_type == DC) return HalfSplit(p) ? i < p->qp_count / 2 : p->role == CLIENT;
    return SendingSide(p);
}

// Only the datagram-like types UD, DC and SRD name the destination per work request and so need an
// address handle. connect_qps asks this only for QPs that have reached RTS.
bool MakesAh(const test_params* p, int i)
{
    if (p->conn_type != UD && p->conn_type != DC && p->conn_type != SRD) return false;
    if (p->conn_type == DC && HalfSplit(p)) return i < p->qp_count / 2;
    if (p->conn_type == SRD && (p->verb == WRITE || p->verb == WRITE_IMM || p->verb == READ)) return true;
    return SendingSide(p);
}

// The RTR attributes and mask of QP i; the address vector is what the address handle uses too.
int RtrAttr(const test_params* p, int i, const qp_dest* pPeer, const qp_dest* pLocal, ibv_qp_attr& st)
{
    // The mask depends on p and i alone, never on the peer or local record. That is why null
    // records are accepted here and rdma_connect_masks can pass them.
    const uint8_t nPort = PortOf(p, i);
    st.qp_state = IBV_QPS_RTR;
    st.ah_attr.port_num = nPort;
    st.ah_attr.src_path_bits = 0;
    if (p->rate_limit_type == RATE_HW) st.ah_attr.static_rate = static_cast<uint8_t>(p->hw_rate_code);
    // Raw Ethernet returns before any LID, GID or peer QP number is filled in. The address vector
    // is applied only when QoS is on, to carry the service level.
    if (p->conn_type == RawEth)
    {
        if (p->raw_eth_qos)
        {
            st.ah_attr.sl = p->sl;
            return IBV_QP_STATE | IBV_QP_AV;
        }
        return IBV_QP_STATE;
    }
    // A dlid set in the parameters overrides the one the peer sent.
    st.ah_attr.dlid = p->dlid != 0 ? p->dlid : (pPeer ? pPeer->lid : 0);
    st.ah_attr.sl = p->sl;
    // A GID index of -1 means LID-only addressing, judged for the port this QP uses. With
    // dualport, distinct ports, gid_index 3 and second_gid_index -1, QPs on the first port get a
    // global route header and those on the second do not.
    const bool bFirstNoGid = nPort == p->ib_port && p->gid_index == -1;
    const bool bSecondNoGid = nPort == p->second_ib_port && p->second_gid_index == -1 && p->dualport;
    if (!(bFirstNoGid || bSecondNoGid))
    {
        st.ah_attr.is_global = 1;
        if (pPeer) memcpy(st.ah_attr.grh.dgid.raw, pPeer->gid, sizeof(pPeer->gid));
        st.ah_attr.grh.sgid_index = static_cast<uint8_t>(nPort == p->second_ib_port && p->dualport ? p->second_gid_index
                                                                                                      : p->gid_index);
        st.ah_attr.grh.hop_limit = 255;
        st.ah_attr.grh.traffic_class = p->ipv6_tclass;
        st.ah_attr.grh.flow_label = static_cast<uint32_t>(p->flow_label);
    }
    switch (p->conn_type)
    {
    case UD:
    // These QPs have no fixed peer, so only the state changes. The address vector filled in above
    // is still needed, because connect_qps builds the address handle from it.
    case SRD: return IBV_QP_STATE;
    case DC:
    {
        st.path_mtu = static_cast<ibv_mtu>(p->active_mtu);
        int nMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU;
        // Only a DC QP that receives sets the RNR timer. With 8 split QPs those are 4 to 7.
        const bool bReceiver = HalfSplit(p) ? i >= p->qp_count / 2 : (p->role == SERVER && p->test_kind != KIND_LAT);
        if (bReceiver)
        {
            st.min_rnr_timer = 12;
            nMask |= IBV_QP_MIN_RNR_TIMER;
        }
        return nMask;
    }
    default:
    {
        st.path_mtu = static_cast<ibv_mtu>(p->active_mtu);
        st.dest_qp_num = pPeer ? pPeer->qpn : 0;
        // The peer's starting PSN is what this QP expects to receive first. It must equal the
        // sq_psn the peer sets in RtsAttr from its own record, or its first packets would be out
        // of sequence.
        st.rq_psn = pPeer ? pPeer->psn : 0;
        int nMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN;
        if (p->conn_type == RC || p->conn_type == XRC)
        {
            st.min_rnr_timer = 12;
            // The reads this side can answer come from its own record, while RtsAttr limits the
            // reads it issues by the peer's record. Together they keep an initiator within what
            // its responder accepts.
            st.max_dest_rd_atomic = static_cast<uint8_t>(pLocal ? pLocal->max_outstanding_reads : 0);
            nMask |= IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC;
        }
        return nMask;
    }
    }
}

int RtsAttr(const test_params* p, const qp_dest* pPeer, const qp_dest* pLocal, ibv_qp_attr& st)
{
    // Uses the local record for the send PSN and the peer's for the read depth, the mirror image
    // of the RTR step.
    st.qp_state = IBV_QPS_RTS;
    int nMask = IBV_QP_STATE;
    if (p->conn_type != RawEth)
    {
        st.sq_psn = pLocal ? pLocal->psn : 0;
        nMask |= IBV_QP_SQ_PSN;
        if (p->conn_type == RC || p->conn_type == XRC || p->conn_type == DC)
        {
            st.timeout = p->qp_timeout;
            st.retry_cnt = 7;
            // For RNR retries, 7 means retry without limit, so a receiver slow to post buffers
            // does not break the connection.
            st.rnr_retry = 7;
            st.max_rd_atomic = static_cast<uint8_t>(pPeer ? pPeer->max_outstanding_reads : 0);
            nMask |= IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC;
        }
    }
    if (p->rate_limit_type == RATE_PP)
    {
        st.rate_limit = static_cast<uint32_t>(p->rate_limit);
        nMask |= IBV_QP_RATE_LIMIT;
    }
    return nMask;
}

void RedLine(const char* pcText) { fprintf(stderr, "\x1b[31m%s\x1b[0m\n", pcText); }
}  // namespace

void rdma_connect_masks(const test_params* p, int i, int* pnRtr, int* pnRts)
{
    // The attribute values are thrown away and only the masks are kept, so no device is touched.
    // An RTS mask of 0 means the QP stays in RTR.
    ibv_qp_attr st{};
    *pnRtr = RtrAttr(p, i, nullptr, nullptr, st);
    *pnRts = DoesRts(p, i) ? RtsAttr(p, nullptr, nullptr, st) : 0;
}

int connect_qps(test_context* c, qp_dest* pPeers, test_params* p, qp_dest* pLocals)
{
    // The first failure returns 1 and leaves the QPs already moved as they are; nothing is rolled
    // back here.
    for (int i = 0; i < p->qp_count; ++i)
    {
        const qp_dest* pPeer = &pPeers[PeerIndex(p, i)];
        const qp_dest* pLocal = &pLocals[i];
        if (p->rate_limit_type == RATE_PP && check_packet_pacing(c) != 0)
        {
            fputs("Packet Pacing isn't supported.\n", stderr);
            return 1;
        }
        ibv_qp_attr stRtr{};
        const int nRtrMask = RtrAttr(p, i, pPeer, pLocal, stRtr);
        if (ibv_modify_qp(c->qps[i], &stRtr, nRtrMask) != 0)
        {
            fprintf(stderr, "Failed to modify QP %d to RTR\n", c->qps[i]->qp_num);
            return 1;
        }
        // A QP that only receives is finished at RTR, and it also skips the address handle and the
        // rate check below.
        if (!DoesRts(p, i)) continue;
        ibv_qp_attr stRts{};
        const int nRtsMask = RtsAttr(p, pPeer, pLocal, stRts);
        if (ibv_modify_qp(c->qps[i], &stRts, nRtsMask) != 0)
        {
            fputs("Failed to modify QP to RTS\n", stderr);
            return 1;
        }
        if (MakesAh(p, i) && c->ahs != nullptr)
        {
            // The handle reuses the RTR address vector, so it carries the same port, path and
            // static rate as the QP.
            c->ahs[i] = ibv_create_ah(c->pd, &stRtr.ah_attr);
            if (c->ahs[i] == nullptr)
            {
                fputs("Failed to create AH\n", stderr);
                return 1;
            }
            p->ah_created = 1;
        }
        if (p->rate_limit_type == RATE_HW)
        {
            ibv_qp_attr stGot{};
            ibv_qp_init_attr stInit{};
            // Reads the address vector back, because a successful modify does not show that the
            // device kept the requested static rate.
            const bool bQueried = ibv_query_qp(c->qps[i], &stGot, IBV_QP_AV, &stInit) == 0;
            if (!bQueried) fputs("ibv_query_qp failed to get ah_attr\n", stderr);
            if (!bQueried || stGot.ah_attr.static_rate != p->hw_rate_code ||
                p->port_link_layer != IBV_LINK_LAYER_INFINIBAND)
            {
                if (p->rate_limit_on)
                {
                    RedLine("The QP failed to accept HW rate limit  ");
                    return 1;
                }
                // This changes the shared parameters, not just this QP: later QPs in the loop
                // request no static rate and skip this check. When rate_limit_on is set, the
                // mismatch is an error instead.
                p->rate_limit_type = RATE_SW;
                RedLine("The QP failed to accept HW rate limit, providing SW rate limit ");
            }
        }
    }
    return 0;
}

// Returns 0 on failure, so a caller cannot tell a failed query from a port whose LID is 0.
uint16_t port_lid(ibv_context* pCtx, int nPort)
{
    ibv_port_attr st{};
    if (ibv_query_port(pCtx, static_cast<uint8_t>(nPort), reinterpret_cast<_compat_ibv_port_attr*>(&st)) != 0) return 0;
    return st.lid;
}

int check_packet_pacing(test_context* c)
{
    ibv_device_attr_ex st{};
    if (ibv_query_device_ex(c->context, nullptr, &st) != 0)
    {
        fputs("ibv_query_device_ex failed\n", stderr);
        return 1;
    }
    // The result is a status, not a yes or no: 0 means pacing is supported, and 1 means it is not
    // or the query failed.
    return st.packet_pacing_caps.qp_rate_limit_max == 0 ? 1 : 0;
}

int addr_lookup(char** ppcService, int nPort, const char* pcHost, addrinfo* pHints, addrinfo** ppRes)
{
    if (asprintf(ppcService, "%d", nPort) < 0) return 1;
    const int nRet = getaddrinfo(pcHost, *ppcService, pHints, ppRes);
    // The service string is needed only during the lookup, so it is released on success and
    // failure alike and the caller gets back a null pointer. On success the caller owns the result
    // list.
    free(*ppcService);
    *ppcService = nullptr;
    // The EAI error codes are negative on Linux.
    if (nRet < 0)
    {
        fprintf(stderr, "%s for ai_family: %x service: %s port: %d\n", gai_strerror(nRet), pHints->ai_family,
                pcHost ? pcHost : "(null)", nPort);
        return 1;
    }
    return 0;
}

int set_sockaddr_port(sockaddr* pAddr, int nPort)
{
    // Only the port is written, in network byte order; the address stays as it was. Any family
    // other than IPv4 or IPv6 is left untouched and returns 1.
    if (pAddr->sa_family == AF_INET)
    {
        reinterpret_cast<sockaddr_in*>(pAddr)->sin_port = htons(static_cast<uint16_t>(nPort));
        return 0;
    }
    if (pAddr->sa_family == AF_INET6)
    {
        reinterpret_cast<sockaddr_in6*>(pAddr)->sin6_port = htons(static_cast<uint16_t>(nPort));
        return 0;
    }
    fprintf(stderr, "ai_family: %x is not yet supported\n", pAddr->sa_family);
    return 1;
}

namespace
{
rdma_port_space PortSpace(const test_params* p)
{
    // The ids and the address hints both take their port space from here, so the two agree.
    return p->conn_type == UD || p->conn_type == RawEth ? RDMA_PS_UDP : RDMA_PS_TCP;
}
}  // namespace

// The side channel's id: the side that names its peer's host connects, whatever its test role.
int rdma_cm_create_channel_id(test_context* c, test_params* p)
{
    c->cm_event_channel = rdma_create_event_channel();
    if (c->cm_event_channel == nullptr)
    {
        fputs(" rdma_create_event_channel failed\n", stderr);
        return 1;
    }
    rdma_cm_id** ppId = p->server_host != nullptr ? &c->cm_id : &c->cm_listen_id;
    if (rdma_create_id(c->cm_event_channel, ppId, nullptr, PortSpace(p)) != 0)
    {
        fputs("rdma_create_id failed\n", stderr);
        // Undoes the channel and clears its pointer, so a failed call leaves no half-built side
        // channel.
        rdma_destroy_event_channel(c->cm_event_channel);
        c->cm_event_channel = nullptr;
        return 1;
    }
    return 0;
}

int rdma_cm_destroy_channel_id(test_context* c, test_params* p)
{
    // Must choose the same id as rdma_cm_create_channel_id, so server_host may not change between
    // the two calls.
    rdma_cm_id** ppId = p->server_host != nullptr ? &c->cm_id : &c->cm_listen_id;
    const int nRet = rdma_destroy_id(*ppId);
    *ppId = nullptr;
    // The id goes first because it is bound to this channel. The channel is released even if
    // destroying the id failed, and that result is still returned.
    rdma_destroy_event_channel(c->cm_event_channel);
    c->cm_event_channel = nullptr;
    return nRet;
}

int rdma_cm_create_ids(test_context* c, test_params* p, rdma_addrinfo* pHints)
{
    const int n = p->qp_count;
    pHints->ai_port_space = PortSpace(p);
    // Zeroed memory leaves each id null, which the cleanup functions take as nothing to destroy;
    // on the listening side they stay null here. At least one node is requested because calloc may
    // return null for size 0, which would look like a failure.
    c->cm_nodes = static_cast<cm_node*>(calloc(static_cast<size_t>(n ? n : 1), sizeof(cm_node)));
    if (c->cm_nodes == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    for (int i = 0; i < n; ++i) c->cm_nodes[i].index = i;
    if (p->server_host != nullptr)   // the ids that connect: the side naming its peer, whatever its role
    {
        for (int i = 0; i < n; ++i)
        {
            if (rdma_create_id(c->cm_channel, &c->cm_nodes[i].id, nullptr, PortSpace(p)) == 0) continue;
            const char* pcMsg = "Failed to create RDMA CM ID.";
            // Destroys the ids made before the failing one, newest first. With a failure at i = 2,
            // nodes 1 and 0 are undone and then the array is freed.
            for (int k = i - 1; k >= 0; --k)
                if (rdma_destroy_id(c->cm_nodes[k].id) != 0) pcMsg = "Failed to destroy RDMA CM ID.";
            free(c->cm_nodes);
            c->cm_nodes = nullptr;
            fprintf(stderr, "%s\nERRNO: %s.\n", pcMsg, strerror(errno));
            return 1;
        }
    }
    if (p->source_ip_given)
    {
        // Allocated on the heap because pHints keeps pointing at it after this function returns.
        // Only an IPv4 source address is handled.
        auto* pAddr = static_cast<sockaddr_in*>(calloc(1, sizeof(sockaddr_in)));
        if (pAddr == nullptr)
        {
            fputs(" Cannot Allocate\n", stderr);
            rdma_exit(1);
        }
        pAddr->sin_family = AF_INET;
        pAddr->sin_addr.s_addr = inet_addr(p->source_ip);
        pHints->ai_src_addr = reinterpret_cast<sockaddr*>(pAddr);
        pHints->ai_src_len = sizeof(sockaddr_in);
    }
    return 0;
}

int rdma_cm_destroy_ids(test_context* c, test_params* p)
{
    for (int i = 0; c->cm_nodes != nullptr && i < p->qp_count; ++i)
    {
        if (c->cm_nodes[i].id == nullptr) continue;
        if (rdma_destroy_id(c->cm_nodes[i].id) != 0)
        {
            char ac[64];
            snprintf(ac, sizeof(ac), "Failed to destroy RDMA CM ID number %d.", i);
            fprintf(stderr, "%s\nERRNO: %s.\n", ac, strerror(errno));
            // Stops with the nodes and the channel still in place. Ids already destroyed were set
            // to null, so another call resumes at the one that failed.
            return 1;
        }
        c->cm_nodes[i].id = nullptr;
    }
    // Reached only once the ids are gone, since they must not outlive their channel. The null
    // checks and resets make a repeated call harmless.
    if (c->cm_channel != nullptr) rdma_destroy_event_channel(c->cm_channel);
    c->cm_channel = nullptr;
    if (c->cm_addrinfo != nullptr) rdma_freeaddrinfo(c->cm_addrinfo);
    c->cm_addrinfo = nullptr;
    free(c->cm_nodes);
    c->cm_nodes = nullptr;
    return 0;
}

void destroy_cm_qps(cm_node* pNodes, test_params* p)
{
    // Destroys only the QPs and keeps the ids. It has to run before rdma_cm_destroy_ids, which
    // destroys the ids and frees the nodes read here.
    for (int i = 0; pNodes != nullptr && i < p->qp_count; ++i)
        if (pNodes[i].id != nullptr && pNodes[i].id->qp != nullptr) rdma_destroy_qp(pNodes[i].id);
}
