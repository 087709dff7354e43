// The side channel over the RDMA connection manager: one reliable connected queue pair of its own,
// one 56-byte buffer, sends and receives of work-request id 5.
#include "rdmatest/RdmaOob.h"

#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaVerbs.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr uint64_t CM_WR_ID = 5;
constexpr int CM_MAX_TRIES = 10;
constexpr int CM_TIMEOUT_MS = 2000;

int PostCmRecv(test_context* c)
{
    ibv_sge stSge{};
    stSge.addr = reinterpret_cast<uintptr_t>(c->bufs[0]);
    stSge.length = RDMA_DEST_BYTES;
    stSge.lkey = c->mrs[0]->lkey;
    ibv_recv_wr stWr{};
    stWr.wr_id = CM_WR_ID;
    stWr.sg_list = &stSge;
    stWr.num_sge = 1;
    ibv_recv_wr* pBad = nullptr;
    if (ibv_post_recv(c->qps[0], &stWr, &pBad) != 0)
    {
        fputs("Function ibv_post_recv failed for RDMA_CM QP\n", stderr);
        fputs("Couldn't post send \n", stderr);
        return 1;
    }
    return 0;
}

int SendCm(test_context* c, uint32_t nLen, const oob_deadline& stDeadline)
{
    ibv_sge stSge{};
    stSge.addr = reinterpret_cast<uintptr_t>(c->bufs[0]);
    stSge.length = nLen;
    stSge.lkey = c->mrs[0]->lkey;
    ibv_send_wr stWr{};
    stWr.wr_id = CM_WR_ID;
    stWr.sg_list = &stSge;
    stWr.num_sge = 1;
    stWr.opcode = IBV_WR_SEND;
    stWr.send_flags = IBV_SEND_SIGNALED;
    ibv_send_wr* pBad = nullptr;
    if (ibv_post_send(c->qps[0], &stWr, &pBad) != 0)
    {
        fputs("Function ibv_post_send failed\n", stderr);
        return 1;
    }
    ibv_wc stWc{};
    int n;
    // A send completes once the peer has taken it: a peer that posts no receive is waited for
    // only as long as the bound, the clock read once per so many empty polls.
    for (unsigned nEmpty = 1; (n = ibv_poll_cq(c->send_cq, 1, &stWc)) == 0; ++nEmpty)
        if (nEmpty % RDMA_CM_EMPTY_POLLS_PER_PEER_CHECK == 0 && oob_deadline_passed(stDeadline)) return 1;
    if (n < 0 || stWc.status != IBV_WC_SUCCESS || stWc.wr_id != CM_WR_ID)
    {
        fprintf(stderr, " Bad wc status %d\n", static_cast<int>(stWc.status));
        return 1;
    }
    return 0;
}

}  // namespace

// The passive side's late ESTABLISHED is one of the events let go.
bool cm_peer_gone(test_context* c)
{
    if (c->cm_event_channel == nullptr) return false;
    pollfd stFd = {c->cm_event_channel->fd, POLLIN, 0};
    if (::poll(&stFd, 1, 0) <= 0) return false;
    const int nFlags = ::fcntl(stFd.fd, F_GETFL);
    if (nFlags < 0 || ::fcntl(stFd.fd, F_SETFL, nFlags | O_NONBLOCK) != 0) return false;
    bool bGone = false;
    rdma_cm_event* pEvent = nullptr;
    while (!bGone && rdma_get_cm_event(c->cm_event_channel, &pEvent) == 0)
    {
        bGone = pEvent->event == RDMA_CM_EVENT_DISCONNECTED || pEvent->event == RDMA_CM_EVENT_DEVICE_REMOVAL;
        rdma_ack_cm_event(pEvent);
    }
    ::fcntl(stFd.fd, F_SETFL, nFlags);
    return bGone;
}

namespace
{

// One message of exactly nLen bytes: a shorter one would leave this side's own stale bytes in the
// buffer to be read as the peer's.
int RecvCm(test_context* c, uint32_t nLen, const oob_deadline& stDeadline)
{
    ibv_wc stWc{};
    int n;
    // A receive that the peer can no longer send would be waited for for ever: the peer's
    // disconnect ends the wait as a failure (after a last look for what it sent before).
    // The channel costs a system call: it is looked at once per so many empty polls, not on each.
    ibv_cq* pCq = c->recv_cq != nullptr ? c->recv_cq : c->send_cq;
    // A peer that stays connected but sends nothing ends the wait at its bound.
    for (unsigned nEmpty = 1; (n = ibv_poll_cq(pCq, 1, &stWc)) == 0; ++nEmpty)
    {
        if (nEmpty % RDMA_CM_EMPTY_POLLS_PER_PEER_CHECK != 0) continue;
        if (oob_deadline_passed(stDeadline)) return 1;
        if (!cm_peer_gone(c)) continue;
        if ((n = ibv_poll_cq(pCq, 1, &stWc)) != 0) break;
        fputs(" The peer closed the rdma_cm connection\n", stderr);
        return 1;
    }
    if (n < 0 || stWc.status != IBV_WC_SUCCESS || !(stWc.opcode & IBV_WC_RECV) || stWc.wr_id != CM_WR_ID)
    {
        fprintf(stderr, "Bad wc status -- %d -- %d \n", static_cast<int>(stWc.status), static_cast<int>(stWc.wr_id));
        return 1;
    }
    if (stWc.byte_len != nLen)
    {
        fprintf(stderr, " The peer sent %u bytes on the rdma_cm channel, %u expected\n", stWc.byte_len, nLen);
        return 1;
    }
    return 0;
}

// Connection parameters of both sides.
rdma_conn_param ConnParams(const test_params* p)
{
    rdma_conn_param st{};
    if (p->verb == READ || p->verb == ATOMIC)
    {
        st.responder_resources = static_cast<uint8_t>(p->max_outstanding_reads);
        st.initiator_depth = static_cast<uint8_t>(p->max_outstanding_reads);
    }
    st.retry_count = static_cast<uint8_t>(p->retry_count);
    st.rnr_retry_count = 7;
    return st;
}

int SetAckTimeout(rdma_cm_id* pId, const test_params* p)
{
    uint8_t nTimeout = p->qp_timeout;
    const int nRet = rdma_set_option(pId, RDMA_OPTION_ID, RDMA_OPTION_ID_ACK_TIMEOUT, &nTimeout, sizeof(nTimeout));
    if (nRet != 0) fprintf(stderr, " Set RDMA-CM Ack timeout option failed: %d\n", nRet);
    return nRet != 0 ? 1 : 0;
}

// The channel's resources, made on the device the connection manager chose.
int CreateResources(test_context* c, test_params* p)
{
    p->cm_connect_qps = 1;
    const int nRet = create_test_resources(c, p);
    p->cm_connect_qps = 0;
    if (nRet != 0) fputs(" Unable to create the resources needed by comm struct\n", stderr);
    return nRet != 0 ? 1 : 0;
}

// One event of the channel: 0 with the event, 1 after the failure's message. Only the server's
// wait for its first client is not bounded.
int GetEvent(test_context* c, rdma_cm_event** ppEvent, const oob_deadline& stDeadline)
{
    const int nRet = cm_get_event_within(c->cm_event_channel, ppEvent, stDeadline);
    if (nRet == 1) fputs("rdma_get_cm_events failed\n", stderr);
    return nRet != 0 ? 1 : 0;
}

}  // namespace

int cm_get_event_within(rdma_event_channel* pChannel, rdma_cm_event** ppEvent, const oob_deadline& stDeadline)
{
    // Taken without blocking, so that the wait is this side's own and ends at the deadline.
    const int nFlags = ::fcntl(pChannel->fd, F_GETFL);
    if (nFlags < 0 || ::fcntl(pChannel->fd, F_SETFL, nFlags | O_NONBLOCK) != 0) return 1;
    int nRet = 1;
    for (;;)
    {
        if (rdma_get_cm_event(pChannel, ppEvent) == 0)
        {
            nRet = 0;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (oob_deadline_passed(stDeadline))
        {
            nRet = 2;
            break;
        }
        const int64_t nLeft = stDeadline.at_ms == INT64_MAX ? -1 : std::max<int64_t>(stDeadline.at_ms - oob_now_ms(), 0);
        pollfd stFd = {pChannel->fd, POLLIN, 0};
        if (::poll(&stFd, 1, nLeft < 0 ? -1 : static_cast<int>(std::min<int64_t>(nLeft + 1, 1000))) < 0 && errno != EINTR)
            break;
    }
    const int nErr = errno;
    ::fcntl(pChannel->fd, F_SETFL, nFlags);
    errno = nErr;
    return nRet;
}

int cm_comm_create(oob_comm* comm, test_params* p)
{
    test_params* pstCopy = comm->oob_params;
    auto* c = static_cast<test_context*>(calloc(1, sizeof(test_context)));
    if (c == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        return 1;
    }
    pstCopy->tx_depth = 1;
    pstCopy->rx_depth = 1;
    pstCopy->conn_type = RC;
    pstCopy->qp_count = 1;
    pstCopy->verb = SEND;
    pstCopy->size = RDMA_DEST_BYTES;
    pstCopy->post_list = 1;
    pstCopy->recv_post_list = 1;
    pstCopy->cache_line_size = p->cache_line_size;
    c->memory = pstCopy->mem_factory(pstCopy);
    if (c->memory == nullptr)
    {
        free(c);
        return 1;
    }
    const size_t nSlots = static_cast<size_t>(p->qp_count > 0 ? p->qp_count : 1);
    c->mrs = static_cast<ibv_mr**>(calloc(nSlots, sizeof(ibv_mr*)));
    c->bufs = static_cast<void**>(calloc(nSlots, sizeof(void*)));
    c->qps = static_cast<ibv_qp**>(calloc(1, sizeof(ibv_qp*)));
    c->qps_ex = static_cast<ibv_qp_ex**>(calloc(1, sizeof(ibv_qp_ex*)));
    c->dci_stream = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
    if (c->mrs == nullptr || c->bufs == nullptr || c->qps == nullptr || c->qps_ex == nullptr || c->dci_stream == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        free_context_arrays(c);
        free(c);
        return 1;
    }
    c->buffer_bytes = static_cast<uint64_t>(p->page_size);
    c->slot_stride = p->page_size;
    c->cache_line = p->cache_line_size;
    c->msg_size = RDMA_DEST_BYTES;
    if (rdma_cm_create_channel_id(c, pstCopy) != 0)
    {
        fputs(" Unable to create the resources needed by comm struct\n", stderr);
        free_context_arrays(c);
        free(c);
        return 1;
    }
    comm->oob_ctx = c;
    return 0;
}

void cm_comm_release(oob_comm* comm)
{
    test_context* c = comm->oob_ctx;
    if (c == nullptr) return;
    free_context_arrays(c);
    free(c);
    comm->oob_ctx = nullptr;
}

int rdma_client(test_context* c, test_params* p)
{
    addrinfo* pstRes = nullptr;
    if (oob_lookup(p, p->server_host, static_cast<int>(p->port), false, &pstRes) != 0) return 1;
    if (pstRes->ai_family != p->ai_family)
    {
        freeaddrinfo(pstRes);
        return 1;
    }
    sockaddr_storage stDst{};
    memcpy(&stDst, pstRes->ai_addr, pstRes->ai_addrlen);
    freeaddrinfo(pstRes);
    set_sockaddr_port(reinterpret_cast<sockaddr*>(&stDst), static_cast<int>(p->port));
    sockaddr_storage stSrc{};
    sockaddr* pSrc = nullptr;
    if (p->source_ip_given)
    {
        if (oob_lookup(p, p->source_ip, 0, false, &pstRes) != 0) return 1;
        memcpy(&stSrc, pstRes->ai_addr, pstRes->ai_addrlen);
        freeaddrinfo(pstRes);
        pSrc = reinterpret_cast<sockaddr*>(&stSrc);
    }

    // Every wait for the connection manager of the connect is bounded, as a TCP connect is.
    const oob_deadline stDeadline = oob_wait_deadline(nullptr);
    int nTries = 0;
    rdma_cm_event* pEvent = nullptr;
    for (;;)
    {
        if (rdma_resolve_addr(c->cm_id, pSrc, reinterpret_cast<sockaddr*>(&stDst), CM_TIMEOUT_MS) != 0)
        {
            fputs("rdma_resolve_addr failed\n", stderr);
            return 1;
        }
        if (GetEvent(c, &pEvent, stDeadline) != 0) return 1;
        const rdma_cm_event_type eType = pEvent->event;
        rdma_ack_cm_event(pEvent);
        if (eType == RDMA_CM_EVENT_ADDR_RESOLVED) break;
        if (eType != RDMA_CM_EVENT_ADDR_ERROR)
        {
            fprintf(stderr, "unexpected CM event %d\n", static_cast<int>(eType));
            return 1;
        }
        if (++nTries == CM_MAX_TRIES)
        {
            fprintf(stderr, "Received %d times ADDR_ERROR\n", CM_MAX_TRIES);
            return 1;
        }
    }
    if (p->tos != -1)
    {
        uint8_t nTos = static_cast<uint8_t>(p->tos);
        const int nRet = rdma_set_option(c->cm_id, RDMA_OPTION_ID, RDMA_OPTION_ID_TOS, &nTos, sizeof(nTos));
        if (nRet != 0)
        {
            fprintf(stderr, " Set TOS option failed: %d\n", nRet);
            return 1;
        }
    }
    if (SetAckTimeout(c->cm_id, p) != 0) return 1;
    for (;;)
    {
        if (rdma_resolve_route(c->cm_id, CM_TIMEOUT_MS) != 0)
        {
            fputs("rdma_resolve_route failed\n", stderr);
            return 1;
        }
        if (GetEvent(c, &pEvent, stDeadline) != 0) return 1;
        const rdma_cm_event_type eType = pEvent->event;
        rdma_ack_cm_event(pEvent);
        if (eType == RDMA_CM_EVENT_ROUTE_RESOLVED) break;
        if (eType != RDMA_CM_EVENT_ROUTE_ERROR)
        {
            fprintf(stderr, "unexpected CM event %d\n", static_cast<int>(eType));
            return 1;
        }
        if (++nTries >= CM_MAX_TRIES)
        {
            fprintf(stderr, "Received %d times ADDR_ERROR - aborting\n", CM_MAX_TRIES);
            return 1;
        }
    }
    c->context = c->cm_id->verbs;
    if (CreateResources(c, p) != 0) return 1;
    rdma_conn_param stConn = ConnParams(p);
    stConn.private_data = RDMA_CM_OOB_TAG;
    stConn.private_data_len = sizeof(RDMA_CM_OOB_TAG);
    if (PostCmRecv(c) != 0) return 1;
    if (rdma_connect(c->cm_id, &stConn) != 0)
    {
        fputs("Function rdma_connect failed\n", stderr);
        return 1;
    }
    if (GetEvent(c, &pEvent, stDeadline) != 0) return 1;
    const rdma_cm_event_type eType = pEvent->event;
    rdma_ack_cm_event(pEvent);
    // Nothing listening, or a server that has its client: refused, as a TCP connect is.
    if (eType == RDMA_CM_EVENT_REJECTED || eType == RDMA_CM_EVENT_UNREACHABLE)
    {
        fprintf(stderr, "Couldn't connect to %s:%d\n", p->server_host, static_cast<int>(p->port));
        return 1;
    }
    if (eType != RDMA_CM_EVENT_ESTABLISHED)
    {
        fprintf(stderr, "Unexpected CM event bl blka %d\n", static_cast<int>(eType));
        return 1;
    }
    return 0;
}

int rdma_client_retry(test_context* c, test_params* p)
{
    for (int nTry = 0; nTry < CM_MAX_TRIES; ++nTry)
    {
        if (rdma_cm_create_channel_id(c, p) != 0)
        {
            fputs(" Unable to create rdma resources\n", stderr);
            return 1;
        }
        if (rdma_client(c, p) == 0) return 0;
        if (rdma_cm_destroy_channel_id(c, p) != 0)
        {
            fputs("Unable to destroy rdma resources\n", stderr);
            return 1;
        }
        usleep(100000);
    }
    fprintf(stderr, "Unable to connect (retries = %d)\n", CM_MAX_TRIES);
    return 1;
}

int rdma_server(test_context* c, test_params* p)
{
    addrinfo* pstRes = nullptr;
    if (oob_lookup(p, p->source_ip_given ? p->source_ip : nullptr, static_cast<int>(p->port), true, &pstRes) != 0)
        return 1;
    const int nBind = rdma_bind_addr(c->cm_listen_id, pstRes->ai_addr);
    freeaddrinfo(pstRes);
    if (nBind != 0)
    {
        fputs(" rdma_bind_addr failed\n", stderr);
        return 1;
    }
    if (rdma_listen(c->cm_listen_id, p->qp_count) != 0)
    {
        fputs("rdma_listen failed\n", stderr);
        return 1;
    }
    rdma_cm_event* pEvent = nullptr;
    if (GetEvent(c, &pEvent, oob_deadline{INT64_MAX, -1}) != 0) return 1;
    if (pEvent->event != RDMA_CM_EVENT_CONNECT_REQUEST)
    {
        fprintf(stderr, "bad event waiting for connect request %d\n", static_cast<int>(pEvent->event));
        rdma_ack_cm_event(pEvent);
        return 1;
    }
    c->cm_id = pEvent->id;
    c->context = c->cm_id->verbs;
    auto fnFail = [&] {
        rdma_ack_cm_event(pEvent);
        return 1;
    };
    if (CreateResources(c, p) != 0) return fnFail();
    rdma_conn_param stConn = ConnParams(p);
    if (PostCmRecv(c) != 0) return fnFail();
    if (SetAckTimeout(c->cm_id, p) != 0) return fnFail();
    if (rdma_accept(c->cm_id, &stConn) != 0)
    {
        fputs("Function rdma_accept failed\n", stderr);
        return fnFail();
    }
    rdma_ack_cm_event(pEvent);
    rdma_destroy_id(c->cm_listen_id);
    c->cm_listen_id = nullptr;
    return 0;
}

int cm_send_dest(const qp_dest* my_dest, oob_comm* comm)
{
    test_context* c = comm->oob_ctx;
    uint8_t abWire[RDMA_DEST_BYTES];
    dest_to_wire(my_dest, abWire);
    memcpy(c->bufs[0], abWire, sizeof(abWire));
    return SendCm(c, RDMA_DEST_BYTES, oob_wait_deadline(comm));
}

int cm_recv_dest(qp_dest* rem_dest, oob_comm* comm)
{
    test_context* c = comm->oob_ctx;
    if (RecvCm(c, RDMA_DEST_BYTES, oob_wait_deadline(comm)) != 0) return 1;
    uint8_t abWire[RDMA_DEST_BYTES];
    memcpy(abWire, c->bufs[0], sizeof(abWire));
    dest_from_wire(abWire, rem_dest);
    return comm->closing ? 0 : PostCmRecv(c);
}

int cm_send_block(const void* data, oob_comm* comm, size_t size)
{
    test_context* c = comm->oob_ctx;
    if (size > RDMA_DEST_BYTES) return 1;   // the peer's receive holds one record
    memcpy(c->bufs[0], data, size);
    return SendCm(c, static_cast<uint32_t>(size), oob_wait_deadline(comm));
}

int cm_recv_block(void* data, oob_comm* comm, size_t size)
{
    test_context* c = comm->oob_ctx;
    if (size > RDMA_DEST_BYTES || RecvCm(c, static_cast<uint32_t>(size), oob_wait_deadline(comm)) != 0) return 1;
    memcpy(data, c->bufs[0], size);
    return PostCmRecv(c);
}
