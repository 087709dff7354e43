// Connection of the test QPs through the RDMA connection manager (-R): one id per QP, connected one
// by one through the event channel; for UD the addressing then travels over the new QPs.
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaOob.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
rdma_cm_barrier_fn g_pfnBarrier = nullptr;

constexpr int kClientTries = 10;
// A try that waited out the peer's bound is not repeated: the tries are for a request that came
// before the server listened, not for a server that does not answer.
bool g_bPeerSilent = false;
// A try that failed in this side's own queue-pair phase is not repeated either: it would fail again.
bool g_bLocalFailure = false;
// The side channel over the connection manager, watched while this side waits for the test QPs'
// events: a peer that failed before it connected them ends its process, not its requests.
test_context* g_pSideChannel = nullptr;

constexpr int kResolveTimeoutMs = 2000;

// The bound of the connection once the peer has answered. Until its first answer the peer may
// still be making its resources (a server makes its buffers on the first request), so each wait
// until then measures its silence alone. From the answer on one bound holds for the rest, across
// the client's tries: a peer that answers, only ever with refusals or too slowly, would otherwise
// hold this side for ten tries of a whole bound each.
struct T_ANSWER_BOUND
{
    bool bStarted = false;
    oob_deadline stDeadline{INT64_MAX, -1};
    int nRefused = 0;
    char acSaid[160] = {};   // what the end of the bound says, the refusals counted
};
T_ANSWER_BOUND g_stAnswered;

void ResetAnswerBound() { g_stAnswered = T_ANSWER_BOUND{}; }

void SayAnswerBound()
{
    if (g_stAnswered.nRefused == 0)
        snprintf(g_stAnswered.acSaid, sizeof(g_stAnswered.acSaid),
                 "The peer did not connect the test's queue pairs");
    else
        snprintf(g_stAnswered.acSaid, sizeof(g_stAnswered.acSaid),
                 "The peer refused the test's connection %d time%s and did not connect its queue pairs",
                 g_stAnswered.nRefused, g_stAnswered.nRefused == 1 ? "" : "s");
}

// The peer's own messages; the address and route resolutions are this side's.
bool FromThePeer(rdma_cm_event_type eType)
{
    return eType != RDMA_CM_EVENT_ADDR_RESOLVED && eType != RDMA_CM_EVENT_ADDR_ERROR &&
           eType != RDMA_CM_EVENT_ROUTE_RESOLVED && eType != RDMA_CM_EVENT_ROUTE_ERROR;
}

// Called once this side has handled the answer: a server makes its own buffers on the first
// request, which is no wait for the peer. A request this side refused is another client's.
void NoteAnswer(rdma_cm_event_type eType, bool bRefusedByUs)
{
    if (!FromThePeer(eType) || bRefusedByUs) return;
    if (eType == RDMA_CM_EVENT_REJECTED) ++g_stAnswered.nRefused;
    if (!g_stAnswered.bStarted)
    {
        g_stAnswered.bStarted = true;
        g_stAnswered.stDeadline = oob_wait_deadline(nullptr);
        g_stAnswered.stDeadline.waited_for = g_stAnswered.acSaid;
    }
    SayAnswerBound();
}

oob_deadline NextEventDeadline()
{
    return g_stAnswered.bStarted ? g_stAnswered.stDeadline : oob_wait_deadline(nullptr);
}

// The side that names its peer's host connects, whatever its role in the test (--reversed swaps
// the roles, not the connection), as the side channel's does.
bool Active(const test_params* p) { return p->server_host != nullptr; }

bool ExchangesUd(const test_params* p)
{
    return p->conn_type == UD && (p->test_kind == KIND_LAT || (p->test_kind == KIND_BW && p->duplex));
}

void SetConnParams(const test_context* c, const test_params* p, rdma_conn_param& st, const rdma_conn_param* pReq)
{
    memset(&st, 0, sizeof(st));
    if (p->verb == READ || p->verb == ATOMIC)
    {
        const int nReads = p->max_outstanding_reads;
        st.responder_resources = static_cast<uint8_t>(pReq ? std::min<int>(nReads, pReq->initiator_depth) : nReads);
        st.initiator_depth = static_cast<uint8_t>(pReq ? std::min<int>(nReads, pReq->responder_resources) : nReads);
    }
    st.retry_count = static_cast<uint8_t>(p->retry_count);
    st.rnr_retry_count = static_cast<uint8_t>(p->retry_count);
    if (pReq == nullptr && c->cm_addrinfo != nullptr)
    {
        st.private_data = c->cm_addrinfo->ai_connect;
        st.private_data_len = static_cast<uint8_t>(c->cm_addrinfo->ai_connect_len);
    }
}

// The node's resources on the first node, then its QP; the resources exist once per run, also
// across the client's tries.
int NodeQp(test_context* c, test_params* p, rdma_cm_id* pId)
{
    if (c->cm_next_node == 0 && c->pd == nullptr)
    {
        c->context = pId->verbs;
        if (create_test_resources(c, p) != 0) return print_errno("Failed to initialize RDMA contexts.");
    }
    c->cm_id = pId;
    if (create_test_qp(c, p, c->cm_next_node) != 0) return print_errno("Failed to create QP.");
    return 0;
}

int PollOne(ibv_cq* pCq, ibv_wc& stWc)
{
    int ne;
    do ne = ibv_poll_cq(pCq, 1, &stWc);
    while (ne == 0);
    return ne;
}

int RouteResolved(test_context* c, test_params* p, rdma_cm_id* pId)
{
    if (NodeQp(c, p, pId) != 0)
    {
        g_bLocalFailure = true;
        --c->cm_pending;
        return 1;
    }
    rdma_conn_param st;
    SetConnParams(c, p, st, nullptr);
    if (rdma_connect(pId, &st) != 0)
    {
        --c->cm_pending;
        return print_errno("Failed to connect through RDMA CM.");
    }
    c->cm_nodes[c->cm_next_node].connected = 1;
    ++c->cm_next_node;
    return 0;
}

int PostUdRecv(test_context* c, test_params* p)
{
    if (!ExchangesUd(p)) return 0;
    const int i = c->cm_next_node;
    ibv_sge stSge = {reinterpret_cast<uintptr_t>(c->bufs[i]), 44, c->mrs[i]->lkey};
    ibv_recv_wr stWr{};
    stWr.wr_id = 0;
    stWr.sg_list = &stSge;
    stWr.num_sge = 1;
    ibv_recv_wr* pBad = nullptr;
    if (ibv_post_recv(c->qps[i], &stWr, &pBad) != 0)
    {
        char ac[128];
        snprintf(ac, sizeof(ac), "Failed to post receive for connection %d for RDMA CM UD request connection parameters.", i);
        return print_errno(ac);
    }
    return 0;
}

int UdAhFromRecv(test_context* c, test_params* p, rdma_cm_id* pId)
{
    if (!ExchangesUd(p)) return 0;
    const int i = c->cm_next_node;
    ibv_wc stWc{};
    const int ne = PollOne(c->recv_cq, stWc);
    if (ne < 0 || stWc.status != IBV_WC_SUCCESS || stWc.opcode != IBV_WC_RECV || stWc.wr_id != 0)
    {
        fprintf(stderr, "Failed to poll CQ.\nBad WQE status when trying to create AH for UD connection in RDMA CM:\n Status: %d ; ID: %d.\n",
                stWc.status, static_cast<int>(stWc.wr_id));
        return 1;
    }
    void* pvGrh = c->bufs[i];
    void* pvCopy = nullptr;
    if (p->mem_kind != MEM_HOST)
    {
        pvCopy = malloc(RDMA_MAX_RECV_SGE_LEN);
        if (pvCopy == nullptr)
        {
            fputs(" Cannot Allocate\n", stderr);
            rdma_exit(1);
        }
        if (c->memory && c->memory->copy_out) c->memory->copy_out(pvCopy, c->bufs[i], RDMA_MAX_RECV_SGE_LEN);
        else memcpy(pvCopy, c->bufs[i], 44);
        pvGrh = pvCopy;
    }
    c->ahs[i] = ibv_create_ah_from_wc(c->pd, &stWc, static_cast<ibv_grh*>(pvGrh), pId->port_num);
    free(pvCopy);
    if (c->ahs[i] == nullptr) return 1;
    p->ah_created = 1;
    c->cm_nodes[i].remote_qpn = ntohl(stWc.imm_data);
    ibv_qp_attr stAttr{};
    ibv_qp_init_attr stInit{};
    if (ibv_query_qp(c->qps[i], &stAttr, IBV_QP_QKEY, &stInit) != 0) return 1;
    c->cm_nodes[i].remote_qkey = stAttr.qkey;
    return 0;
}

int SendUdParams(test_context* c, test_params* p, int i)
{
    if (!ExchangesUd(p)) return 0;
    ibv_sge stSge = {reinterpret_cast<uintptr_t>(c->bufs[i]), 4, c->mrs[i]->lkey};
    ibv_send_wr stWr{};
    stWr.wr_id = 0;
    stWr.sg_list = &stSge;
    stWr.num_sge = 1;
    stWr.opcode = IBV_WR_SEND_WITH_IMM;
    stWr.send_flags = IBV_SEND_SIGNALED;
    stWr.imm_data = htonl(c->qps[i]->qp_num);
    stWr.wr.ud.ah = c->ahs[i];
    stWr.wr.ud.remote_qpn = c->cm_nodes[i].remote_qpn;
    stWr.wr.ud.remote_qkey = c->cm_nodes[i].remote_qkey;
    ibv_send_wr* pBad = nullptr;
    if (ibv_post_send(c->qps[i], &stWr, &pBad) != 0)
    {
        char ac[128];
        snprintf(ac, sizeof(ac), "Failed to post send for connection %d for RDMA CM UD send connection parameters.", i);
        return print_errno(ac);
    }
    ibv_wc stWc{};
    const int ne = PollOne(c->send_cq, stWc);
    if (ne < 0 || stWc.status != IBV_WC_SUCCESS || stWc.wr_id != 0)
    {
        fprintf(stderr, "Failed to poll CQ.\nBad WQE status when trying to send UD connection parameters in RDMA CM:\n Status: %d ; ID: %d.\n",
                stWc.status, static_cast<int>(stWc.wr_id));
        return 1;
    }
    return 0;
}

// A request that is another client's side channel: the port is the one this server's side channel
// came by, and its own client is already there.
bool SideChannelRequest(const rdma_cm_event* pEvent)
{
    const rdma_conn_param& st = pEvent->param.conn;
    return st.private_data != nullptr && st.private_data_len >= sizeof(RDMA_CM_OOB_TAG) &&
           memcmp(st.private_data, RDMA_CM_OOB_TAG, sizeof(RDMA_CM_OOB_TAG)) == 0;
}

constexpr int kRefusedRequest = 2;   // rejected without a failure; its id goes once the event is acknowledged

int ConnectRequest(test_context* c, test_params* p, rdma_cm_event* pEvent)
{
    rdma_cm_id* pId = pEvent->id;
    if (SideChannelRequest(pEvent))
    {
        rdma_reject(pId, nullptr, 0);
        return kRefusedRequest;
    }
    if (c->cm_next_node >= p->qp_count)
    {
        // The request beyond the last node is refused on its own id, never on an accepted one.
        rdma_reject(pId, nullptr, 0);
        fputs("\n", stderr);
        return 1;
    }
    cm_node& stNode = c->cm_nodes[c->cm_next_node];
    stNode.id = pId;
    const char* pcFail = nullptr;
    rdma_conn_param st;
    SetConnParams(c, p, st, &pEvent->param.conn);
    if (NodeQp(c, p, pId) != 0) pcFail = "";
    else if (PostUdRecv(c, p) != 0) pcFail = "Failed request UD connection parameters for RDMA CM.";
    else if (p->conn_type == RC && rdma_set_option(pId, RDMA_OPTION_ID, RDMA_OPTION_ID_ACK_TIMEOUT, &p->qp_timeout,
                                                   sizeof(p->qp_timeout)) != 0)
        pcFail = "Failed to set qp_timeout.";
    else if (rdma_accept(pId, &st) != 0) pcFail = "Failed to accept RDMA CM connection.";
    else
    {
        if (p->conn_type == RC)
        {
            ibv_qp_attr stAttr{};
            stAttr.min_rnr_timer = 12;
            ibv_modify_qp(c->qps[c->cm_next_node], &stAttr, IBV_QP_MIN_RNR_TIMER);
        }
        if (UdAhFromRecv(c, p, pId) != 0) pcFail = "Failed to initialize UD connection parameters for RDMA CM.";
    }
    if (pcFail != nullptr)
    {
        stNode.id = nullptr;
        --c->cm_pending;
        rdma_reject(pId, nullptr, 0);
        if (*pcFail) print_errno(pcFail);
        return 1;
    }
    stNode.connected = 1;
    ++c->cm_next_node;
    --c->cm_pending;
    ++c->cm_established;
    return 0;
}

int Established(test_context* c, test_params* p, rdma_cm_event* pEvent)
{
    if (p->conn_type == UD)
    {
        const int i = c->cm_established;
        c->cm_nodes[i].remote_qpn = pEvent->param.ud.qp_num;
        c->cm_nodes[i].remote_qkey = pEvent->param.ud.qkey;
        c->ahs[i] = ibv_create_ah(c->pd, &pEvent->param.ud.ah_attr);
        bool bFailed = false;
        if (c->ahs[i] == nullptr)
        {
            print_errno("Failed to create AH for RDMA CM connection.");
            bFailed = true;
        }
        else
        {
            p->ah_created = 1;
            if (SendUdParams(c, p, i) != 0)
            {
                print_errno("Failed to send UD connection parameters to the remote node.");
                bFailed = true;
            }
        }
        if (bFailed)
        {
            --c->cm_pending;
            return print_errno("Failed to establish UD connection for RDMA CM.");
        }
    }
    if (Active(p))
    {
        --c->cm_pending;
        ++c->cm_established;
    }
    return 0;
}

int HandleEvent(test_context* c, test_params* p, rdma_cm_event* pEvent)
{
    switch (pEvent->event)
    {
    case RDMA_CM_EVENT_ADDR_RESOLVED:
        if (p->tos != 0)
        {
            uint8_t nTos = static_cast<uint8_t>(p->tos);
            if (rdma_set_option(pEvent->id, RDMA_OPTION_ID, RDMA_OPTION_ID_TOS, &nTos, sizeof(nTos)) != 0)
                return print_errno("Failed to set ToS(Type of Service) option for RDMA CM connection.");
        }
        if (p->conn_type == RC && rdma_set_option(pEvent->id, RDMA_OPTION_ID, RDMA_OPTION_ID_ACK_TIMEOUT,
                                                  &p->qp_timeout, sizeof(p->qp_timeout)) != 0)
        {
            --c->cm_pending;
            return print_errno("Failed to set qp_timeout.");
        }
        if (rdma_resolve_route(pEvent->id, kResolveTimeoutMs) != 0)
        {
            --c->cm_pending;
            return print_errno("Failed to resolve RDMA CM route.");
        }
        return 0;
    case RDMA_CM_EVENT_ROUTE_RESOLVED: return RouteResolved(c, p, pEvent->id);
    case RDMA_CM_EVENT_CONNECT_REQUEST: return ConnectRequest(c, p, pEvent);
    case RDMA_CM_EVENT_CONNECT_RESPONSE: return 0;
    case RDMA_CM_EVENT_ESTABLISHED: return Established(c, p, pEvent);
    case RDMA_CM_EVENT_DISCONNECTED: --c->cm_established; return 0;
    default:
        if (pEvent->event > RDMA_CM_EVENT_DISCONNECTED) return 0;
        fprintf(stderr, "RDMA CM event error:\nEvent: %s; error: %d.\n", rdma_event_str(pEvent->event), pEvent->status);
        --c->cm_pending;
        return 1;
    }
}

// Until the test channel has something to take or the deadline passed (0), or the peer's side
// channel connection ended (1, after the message).
int WaitForTheTestChannel(rdma_event_channel* pTest, const oob_deadline& stDeadline)
{
    if (g_pSideChannel == nullptr || g_pSideChannel->cm_event_channel == nullptr) return 0;
    for (;;)
    {
        int nMs = -1;
        if (stDeadline.at_ms != INT64_MAX)
            nMs = static_cast<int>(std::clamp<int64_t>(stDeadline.at_ms - oob_now_ms(), 0, INT32_MAX));
        pollfd astFd[2] = {{pTest->fd, POLLIN, 0}, {g_pSideChannel->cm_event_channel->fd, POLLIN, 0}};
        const int n = ::poll(astFd, 2, nMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || astFd[0].revents != 0) return 0;   // the channel's own wait says what follows
        if (cm_peer_gone(g_pSideChannel))
        {
            fputs(" The peer left: its side channel's connection ended before the test's were made\n", stderr);
            return 1;
        }
    }
}

// One event taken within the deadline, handled and acknowledged; 1 after its message on failure.
int OneEvent(test_context* c, test_params* p, const oob_deadline& stDeadline)
{
    if (WaitForTheTestChannel(c->cm_channel, stDeadline) != 0)
    {
        g_bPeerSilent = true;
        return 1;
    }
    rdma_cm_event* pEvent = nullptr;
    const int nGot = cm_get_event_within(c->cm_channel, &pEvent, stDeadline);
    if (nGot == 2)
    {
        g_bPeerSilent = true;
        return 1;
    }
    if (nGot != 0) return print_errno("Failed to get RDMA CM event.");
    const rdma_cm_event_type eType = pEvent->event;
    const int nHandled = HandleEvent(c, p, pEvent);
    NoteAnswer(eType, nHandled == kRefusedRequest);
    rdma_cm_id* pRefused = nHandled == kRefusedRequest ? pEvent->id : nullptr;
    if (rdma_ack_cm_event(pEvent) != 0) return print_errno("Failed to ACK RDMA CM event after handling.");
    if (pRefused != nullptr) rdma_destroy_id(pRefused);
    if (nHandled != 0 && nHandled != kRefusedRequest) return print_errno("Failed to handle RDMA CM event.");
    return 0;
}

void FreeSourceAddr(rdma_addrinfo& stHints)
{
    free(stHints.ai_src_addr);
    stHints.ai_src_addr = nullptr;
}

// A fresh channel and fresh ids for the next client try.
int RebuildClient(test_context* c, test_params* p, rdma_addrinfo* pHints)
{
    destroy_cm_qps(c->cm_nodes, p);
    for (int i = 0; c->qps && i < p->qp_count; ++i) c->qps[i] = nullptr;
    c->cm_id = nullptr;
    if (rdma_cm_destroy_ids(c, p) != 0) return print_errno("Failed to destroy RDMA CM contexts.");
    FreeSourceAddr(*pHints);
    c->cm_next_node = 0;
    c->cm_pending = p->qp_count;
    c->cm_established = 0;
    c->cm_channel = rdma_create_event_channel();
    if (c->cm_channel == nullptr) return print_errno("Failed to create RDMA CM event channel.");
    if (rdma_cm_create_ids(c, p, pHints) != 0) return print_errno("Failed to allocate RDMA CM nodes.");
    return 0;
}
}  // namespace

void rdma_cm_set_barrier(rdma_cm_barrier_fn pfn) { g_pfnBarrier = pfn; }

int rdma_cm_get_addrinfo(test_params* p, rdma_addrinfo* pHints, rdma_addrinfo** ppRes)
{
    char acPort[16];
    snprintf(acPort, sizeof(acPort), "%d", p->port);
    pHints->ai_family = p->ai_family;
    const char* pcHost = p->server_host;
    if (pcHost == nullptr && p->source_ip_given) pcHost = p->source_ip;
    const int nRet = rdma_getaddrinfo(pcHost, acPort, pHints, ppRes);
    if (nRet != 0)
    {
        fprintf(stderr, "Failed to get RDMA CM address info - Error: %s", gai_strerror(nRet));
        return 1;
    }
    return 0;
}

int cm_run_connect_events(test_context* c, test_params* p)
{
    // The peer is there (the side channel's barrier passed): its connection is waited for only as
    // long as the side channel would wait for it, from its first answer on.
    while (c->cm_pending != 0)
        if (OneEvent(c, p, NextEventDeadline()) != 0) return 1;
    return 0;
}

int rdma_cm_client(test_context* c, test_params* p, rdma_addrinfo* pHints)
{
    if (rdma_cm_get_addrinfo(p, pHints, &c->cm_addrinfo) != 0)
    {
        fprintf(stderr, "Failed to get RDMA CM address - Error: %s.\n", gai_strerror(errno));
        return 1;
    }
    for (int i = 0; i < p->qp_count; ++i)
    {
        if (rdma_resolve_addr(c->cm_nodes[i].id, c->cm_addrinfo->ai_src_addr, c->cm_addrinfo->ai_dst_addr,
                              kResolveTimeoutMs) != 0)
        {
            --c->cm_pending;
            return print_errno("Failed to resolve RDMA CM address.");
        }
    }
    if (cm_run_connect_events(c, p) != 0) return print_errno("Failed to connect RDMA CM events.");
    return 0;
}

int rdma_cm_client_connect(test_context* c, test_params* p, rdma_addrinfo* pHints)
{
    g_bPeerSilent = false;
    g_bLocalFailure = false;
    ResetAnswerBound();
    for (int nTry = 1; nTry <= kClientTries; ++nTry)
    {
        if (rdma_cm_client(c, p, pHints) == 0) return 0;
        if (g_bPeerSilent || g_bLocalFailure) return 1;
        // The refusal came as the bound ended: no try is left in it.
        if (g_stAnswered.bStarted && oob_deadline_passed(g_stAnswered.stDeadline)) return 1;
        if (nTry == kClientTries) break;
        if (RebuildClient(c, p, pHints) != 0) return 1;
        usleep(100 * 1000);
    }
    fprintf(stderr, "Failed to connect RDMA CM client, tried %d times.\n", kClientTries);
    return 1;
}

namespace
{
// The server's listening control id, or null after the failure's message.
rdma_cm_id* ServerListen(test_context* c, test_params* p, rdma_addrinfo* pHints)
{
    rdma_cm_id* pListen = nullptr;
    if (rdma_create_id(c->cm_channel, &pListen, nullptr, static_cast<rdma_port_space>(pHints->ai_port_space)) != 0)
    {
        print_errno("Failed to create RDMA CM server control ID.");
        return nullptr;
    }
    pHints->ai_flags |= RAI_PASSIVE;
    if (rdma_cm_get_addrinfo(p, pHints, &c->cm_addrinfo) != 0)
        fprintf(stderr, "Failed to get RDMA CM address - Error: %s.\n", gai_strerror(errno));
    else if (rdma_bind_addr(pListen, c->cm_addrinfo->ai_src_addr) != 0)
        print_errno("Failed to bind RDMA CM address on the server.");
    else if (rdma_listen(pListen, p->qp_count) != 0)
        print_errno("Failed to listen on RDMA CM server listen ID.");
    else
        return pListen;
    rdma_destroy_id(pListen);
    return nullptr;
}

int ServerAccept(test_context* c, test_params* p, rdma_cm_id* pListen)
{
    ResetAnswerBound();
    const int nRet = cm_run_connect_events(c, p);
    if (rdma_destroy_id(pListen) != 0 && nRet == 0) return print_errno("Failed to destroy RDMA CM server listen ID.");
    return nRet;
}
}  // namespace

int rdma_cm_server_connect(test_context* c, test_params* p, rdma_addrinfo* pHints)
{
    rdma_cm_id* pListen = ServerListen(c, p, pHints);
    return pListen != nullptr ? ServerAccept(c, p, pListen) : 1;
}

int rdma_cm_connect_all(test_context* c, test_params* p, void* pvComm, qp_dest* pLocal, qp_dest* pRemote)
{
    rdma_addrinfo stHints{};
    c->cm_pending = p->qp_count;
    c->cm_next_node = 0;
    c->cm_established = 0;
    c->cm_channel = rdma_create_event_channel();
    if (c->cm_channel == nullptr) return print_errno("Failed to create RDMA CM event channel.");
    if (rdma_cm_create_ids(c, p, &stHints) != 0)
    {
        rdma_destroy_event_channel(c->cm_channel);
        c->cm_channel = nullptr;
        return print_errno("Failed to allocate RDMA CM nodes.");
    }
    const auto Barrier = [&](const char* pcMsg) {
        if (g_pfnBarrier == nullptr || g_pfnBarrier(pvComm, pLocal, pRemote) == 0) return 0;
        if (Active(p))
            for (int i = 0; c->cm_nodes && i < p->qp_count; ++i)
                if (c->cm_nodes[i].id && !c->cm_nodes[i].id->qp) rdma_destroy_id(c->cm_nodes[i].id), c->cm_nodes[i].id = nullptr;
        FreeSourceAddr(stHints);
        return print_errno(pcMsg);
    };
    // The server listens before the barrier lets its client connect: a request that came first
    // would be rejected, and the client's tries spent on that race.
    rdma_cm_id* pListen = nullptr;
    if (!Active(p) && (pListen = ServerListen(c, p, &stHints)) == nullptr)
    {
        FreeSourceAddr(stHints);
        return print_errno("Failed to create RDMA CM connection.");
    }
    if (Barrier("Failed to sync between client and server before creating RDMA CM connection.") != 0)
    {
        if (pListen != nullptr) rdma_destroy_id(pListen);
        free(c->cm_nodes);
        c->cm_nodes = nullptr;
        rdma_destroy_event_channel(c->cm_channel);
        c->cm_channel = nullptr;
        return 1;
    }
    // The engine's side channel runs over the connection manager too; a test may give its own.
    g_pSideChannel = p->oob_over_cm && pvComm != nullptr ? static_cast<oob_comm*>(pvComm)->oob_ctx : nullptr;
    const int nRet = Active(p) ? rdma_cm_client_connect(c, p, &stHints) : ServerAccept(c, p, pListen);
    g_pSideChannel = nullptr;
    if (nRet != 0)
    {
        FreeSourceAddr(stHints);
        return print_errno("Failed to create RDMA CM connection.");
    }
    if (Barrier("Failed to sync between client and server after creating RDMA CM connection.") != 0) return 1;
    FreeSourceAddr(stHints);
    return 0;
}

int rdma_cm_disconnect_all(test_context* c, test_params* p)
{
    if (c->cm_established == 0 || p->conn_type == UD) return 0;
    int nRet = 0;
    for (int i = 0; c->cm_nodes != nullptr && i < p->qp_count; ++i)
    {
        if (!c->cm_nodes[i].connected) continue;
        c->cm_nodes[i].connected = 0;
        if (rdma_disconnect(c->cm_nodes[i].id) == 0) continue;
        nRet = print_errno("Failed to disconnect RDMA CM connection.");
        --c->cm_established;   // no event of its own will come
    }
    return nRet;
}

int rdma_cm_event_loop(test_context* c, test_params* p)
{
    if (c->cm_established == 0 || p->conn_type == UD) return 0;
    for (int i = 0; c->cm_nodes != nullptr && i < p->qp_count; ++i)
    {
        if (!c->cm_nodes[i].connected) continue;
        c->cm_nodes[i].connected = 0;
        if (p->role == SERVER && rdma_disconnect(c->cm_nodes[i].id) != 0)
            return print_errno("Failed to disconnect RDMA CM connection.");
    }
    const oob_deadline stDeadline = oob_wait_deadline(nullptr);
    while (c->cm_established > 0)
        if (OneEvent(c, p, stDeadline) != 0) return 1;
    return 0;
}
