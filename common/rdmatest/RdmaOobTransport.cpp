// The side channel's transport: its record, the TCP connection, whole transfers within the peer-wait
// bound, blocks exchanged over TCP or the connection manager, and the settings that bound the waits.
#include "rdmatest/RdmaOob.h"

#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaVerbs.h"
#include "rdmatest/RdmaOobTransport.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>


using namespace oob_transport;

namespace
{

// Waits until the socket is ready for nEvents or the deadline passes: true when ready (or when
// the socket has an error the next call will report).
bool WaitReady(int nFd, short nEvents, const oob_deadline& stDeadline)
{
    for (;;)
    {
        int nMs = -1;
        if (stDeadline.at_ms != INT64_MAX)
        {
            const int64_t nLeft = stDeadline.at_ms - oob_now_ms();
            if (nLeft <= 0) return !oob_deadline_passed(stDeadline);
            nMs = static_cast<int>(std::min<int64_t>(nLeft, INT32_MAX));
        }
        pollfd stFd = {nFd, nEvents, 0};
        const int n = ::poll(&stFd, 1, nMs);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
}

// The wait of the fd-level transfers, which know no channel record.
oob_deadline DefaultDeadline()
{
    const oob_comm stNone{nullptr, nullptr, 0};
    return oob_wait_deadline(&stNone);
}
}  // namespace


// ---------------------------------------------------------------- communication record

int comm_struct_create(oob_comm* comm, test_params* p)
{
    auto* pstCopy = static_cast<test_params*>(calloc(1, sizeof(test_params)));
    if (pstCopy == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        return 1;
    }
    pstCopy->port = p->port;
    pstCopy->ai_family = p->ai_family;
    pstCopy->gid_index = p->gid_index;
    pstCopy->second_gid_index = p->second_gid_index;
    pstCopy->oob_over_cm = p->oob_over_cm;
    pstCopy->server_host = p->server_host;
    pstCopy->role = p->role;
    pstCopy->verb = p->verb;
    pstCopy->mcast_group = p->mcast_group;
    pstCopy->duplex = p->duplex;
    pstCopy->is_xrc = p->is_xrc;
    pstCopy->conn_type = p->conn_type;
    pstCopy->output = p->output;
    pstCopy->report_per_port = p->report_per_port;
    pstCopy->retry_count = p->retry_count;
    pstCopy->qp_timeout = p->qp_timeout;
    pstCopy->mr_per_qp = p->mr_per_qp;
    pstCopy->dlid = p->dlid;
    pstCopy->page_size = p->page_size;
    pstCopy->use_old_post_send = p->use_old_post_send;
    pstCopy->source_ip = p->source_ip;
    pstCopy->source_ip_given = p->source_ip_given;
    pstCopy->sockfd = -1;
    pstCopy->side = 0;
    pstCopy->tos = -1;
    pstCopy->mem_kind = MEM_HOST;
    pstCopy->mem_factory = host_mem_ops;
    comm->oob_params = pstCopy;
    comm->oob_ctx = nullptr;

    // Connecting the test's queue pairs through the connection manager uses this channel as its barrier.
    rdma_cm_set_barrier([](void* pvComm, qp_dest* pLocal, qp_dest* pRemote) {
        return oob_exchange_dest(static_cast<oob_comm*>(pvComm), pLocal, pRemote);
    });
    if (p->oob_over_cm && cm_comm_create(comm, p) != 0)
    {
        free(pstCopy);
        comm->oob_params = nullptr;
        return 1;
    }

    if (p->port_counters != nullptr &&
        open_port_counters(static_cast<port_counters*>(p->port_counters), p->ib_dev, p->ib_port) != 0)
    {
        // open_port_counters freed the list on failure.
        p->port_counters = nullptr;
        fputs(" Unable to access performance counters\n", stderr);
        if (p->oob_over_cm)
        {
            rdma_cm_destroy_channel_id(comm->oob_ctx, pstCopy);
            cm_comm_release(comm);
        }
        free(pstCopy);
        comm->oob_params = nullptr;
        return 1;
    }
    return 0;
}

void comm_struct_release(oob_comm* comm, test_params* /*user_param*/)
{
    if (comm->oob_params == nullptr) return;
    if (comm->oob_params->oob_over_cm) cm_comm_release(comm);
    // A run that failed before the closing exchange still holds its socket.
    if (comm->oob_params->sockfd >= 0) ::close(comm->oob_params->sockfd);
    free(comm->oob_params);
    comm->oob_params = nullptr;
}

// ---------------------------------------------------------------- TCP channel

int oob_connect(oob_comm* comm)
{
    test_params* p = comm->oob_params;
    if (p->oob_over_cm)
    {
        if (Connects(comm))
        {
            if (rdma_client(comm->oob_ctx, p) == 0) return 0;
            fputs(" Unable to perform rdma_client function\n", stderr);
            return 1;
        }
        if (rdma_server(comm->oob_ctx, p) == 0) return 0;
        fputs(" Unable to perform rdma_server function\n", stderr);
        return 1;
    }
    const int nRet = p->server_host != nullptr ? tcp_client_connect(comm) : tcp_server_connect(comm);
    if (nRet != 0)
    {
        fputs("Unable to open file descriptor for socket connection\n", stderr);
        return 1;
    }
    return 0;
}

int oob_lookup(const test_params* p, const char* host, int port, bool passive, addrinfo** res)
{
    addrinfo stHints{};
    stHints.ai_flags = passive ? AI_PASSIVE : 0;
    stHints.ai_family = p->ai_family;
    stHints.ai_socktype = SOCK_STREAM;
    char* pcService = nullptr;
    if (addr_lookup(&pcService, port, host, &stHints, res) != 0)
    {
        fputs("Problem in resolving basic address and port\n", stderr);
        return 1;
    }
    return 0;
}

int tcp_server_connect(oob_comm* comm)
{
    test_params* p = comm->oob_params;
    addrinfo* pstRes = nullptr;
    if (oob_lookup(p, p->source_ip_given ? p->source_ip : nullptr, static_cast<int>(p->port), true, &pstRes) != 0)
        return 1;
    int nListen = -1;
    for (addrinfo* t = pstRes; t != nullptr; t = t->ai_next)
    {
        if (t->ai_family != p->ai_family) continue;
        const int nFd = ::socket(t->ai_family, t->ai_socktype | SOCK_CLOEXEC, t->ai_protocol);
        if (nFd < 0) continue;
        const int nOne = 1;
        setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
        if (::bind(nFd, t->ai_addr, t->ai_addrlen) == 0)
        {
            nListen = nFd;
            break;
        }
        ::close(nFd);
    }
    freeaddrinfo(pstRes);
    if (nListen < 0)
    {
        fprintf(stderr, "Couldn't listen to port %d\n", static_cast<int>(p->port));
        return 1;
    }
    ::listen(nListen, 1);
    int nConn;
    do nConn = ::accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
    while (nConn < 0 && errno == EINTR);
    ::close(nListen);
    if (nConn < 0)
    {
        perror("server accept");
        fputs("accept() failed\n", stderr);
        return 1;
    }
    p->sockfd = nConn;
    return 0;
}

int tcp_client_connect(oob_comm* comm)
{
    test_params* p = comm->oob_params;
    sockaddr_in stSource{};
    if (p->source_ip_given)
    {
        stSource.sin_family = AF_INET;
        stSource.sin_port = 0;
        if (p->source_ip == nullptr || inet_pton(AF_INET, p->source_ip, &stSource.sin_addr) != 1)
        {
            fputs("Failed to bind socket\n", stderr);
            return 1;
        }
    }
    addrinfo* pstRes = nullptr;
    if (oob_lookup(p, p->server_host, static_cast<int>(p->port), false, &pstRes) != 0) return 1;
    int nConn = -1;
    for (addrinfo* t = pstRes; t != nullptr; t = t->ai_next)
    {
        const int nFd = ::socket(t->ai_family, t->ai_socktype | SOCK_CLOEXEC, t->ai_protocol);
        if (nFd < 0) continue;
        if (p->source_ip_given && ::bind(nFd, reinterpret_cast<sockaddr*>(&stSource), sizeof(stSource)) != 0)
        {
            ::close(nFd);
            freeaddrinfo(pstRes);
            fputs("Failed to bind socket\n", stderr);
            return 1;
        }
        if (::connect(nFd, t->ai_addr, t->ai_addrlen) == 0)
        {
            nConn = nFd;
            break;
        }
        ::close(nFd);
    }
    freeaddrinfo(pstRes);
    if (nConn < 0)
    {
        fprintf(stderr, "Couldn't connect to %s:%d\n", p->server_host, static_cast<int>(p->port));
        return 1;
    }
    p->sockfd = nConn;
    return 0;
}

namespace
{
int SendBlock(int nFd, const void* pv, size_t nSize, const oob_deadline& stDeadline)
{
    if (WriteFull(nFd, pv, nSize, stDeadline) != nSize)
    {
        perror("client write");
        fputs("Couldn't send reports\n", stderr);
        return 1;
    }
    return 0;
}

int ReadBlock(int nFd, void* pv, size_t nSize, const oob_deadline& stDeadline)
{
    if (ReadFull(nFd, pv, nSize, stDeadline) != nSize)
    {
        fputs("ethernet_read_data: Couldn't read reports\n", stderr);
        return 1;
    }
    return 0;
}
}  // namespace

namespace oob_transport
{
bool IsClient(const oob_comm* comm)
{
    return comm->oob_params->role == CLIENT;
}

// The side that names its peer's host connects the side channel, whatever its role in the test:
// --reversed swaps the roles, not the channel. It speaks first in the exchange that tells the
// roles apart, which completes for every pairing of roles.
bool Connects(const oob_comm* comm)
{
    return comm->oob_params->server_host != nullptr;
}

bool OverCm(const oob_comm* comm)
{
    return comm->oob_params->oob_over_cm || comm->oob_params->cm_connect_qps;
}

// A stream socket hands out partial transfers: loop until everything went, the peer closed, the
// wait for the peer passed its bound, or an error other than an interrupted call. The count moved
// is returned.
size_t WriteFull(int nFd, const void* pv, size_t nLen, const oob_deadline& stDeadline)
{
    size_t nDone = 0;
    while (nDone < nLen && WaitReady(nFd, POLLOUT, stDeadline))
    {
        const ssize_t n = ::send(nFd, static_cast<const char*>(pv) + nDone, nLen - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    return nDone;
}

size_t ReadFull(int nFd, void* pv, size_t nLen, const oob_deadline& stDeadline)
{
    size_t nDone = 0;
    while (nDone < nLen && WaitReady(nFd, POLLIN, stDeadline))
    {
        const ssize_t n = ::recv(nFd, static_cast<char*>(pv) + nDone, nLen - nDone, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    return nDone;
}

const char* WriteMessage(bool bClient)
{
    return bClient ? " Unable to write to socket/rdma_cm\n" : " Unable to write from socket/rdma_cm\n";
}

const char* ReadMessage(bool bClient)
{
    return bClient ? " Unable to read from socket/rdma_cm\n" : " Unable to read to socket/rdma_cm\n";
}

int CmExchangeBlock(oob_comm* comm, const void* my_data, void* rem_data, size_t size, bool bClient)
{
    if (bClient)
    {
        if (cm_send_block(my_data, comm, size) != 0) return fputs(WriteMessage(true), stderr), 1;
        if (cm_recv_block(rem_data, comm, size) != 0) return fputs(ReadMessage(true), stderr), 1;
        return 0;
    }
    if (cm_recv_block(rem_data, comm, size) != 0) return fputs(ReadMessage(false), stderr), 1;
    if (cm_send_block(my_data, comm, size) != 0) return fputs(WriteMessage(false), stderr), 1;
    return 0;
}

int TcpExchangeBlock(oob_comm* comm, const void* my_data, void* rem_data, size_t size, bool bClient)
{
    const int nFd = comm->oob_params->sockfd;
    auto fnSend = [&] { return SendBlock(nFd, my_data, size, oob_wait_deadline(comm)); };
    auto fnRecv = [&] { return ReadBlock(nFd, rem_data, size, oob_wait_deadline(comm)); };
    if (bClient)
    {
        if (fnSend() != 0) return fputs(WriteMessage(true), stderr), 1;
        if (fnRecv() != 0) return fputs(ReadMessage(true), stderr), 1;
        return 0;
    }
    if (fnRecv() != 0) return fputs(ReadMessage(false), stderr), 1;
    if (fnSend() != 0) return fputs(WriteMessage(false), stderr), 1;
    return 0;
}

}  // namespace oob_transport

int tcp_send_block(int sockfd, const void* data, size_t size)
{
    return SendBlock(sockfd, data, size, DefaultDeadline());
}

int ethernet_read_data(int sockfd, void* data, size_t size)
{
    return ReadBlock(sockfd, data, size, DefaultDeadline());
}


int cm_exchange_block(oob_comm* comm, const void* my_data, void* rem_data, size_t size)
{
    return CmExchangeBlock(comm, my_data, rem_data, size, IsClient(comm));
}


int tcp_exchange_block(oob_comm* comm, const void* my_data, void* rem_data, size_t size)
{
    return TcpExchangeBlock(comm, my_data, rem_data, size, IsClient(comm));
}

int oob_exchange_block(oob_comm* comm, const void* my_data, void* rem_data, size_t size)
{
    return OverCm(comm) ? cm_exchange_block(comm, my_data, rem_data, size)
                        : tcp_exchange_block(comm, my_data, rem_data, size);
}

int64_t oob_now_ms()
{
    timespec st{};
    clock_gettime(CLOCK_MONOTONIC, &st);
    return static_cast<int64_t>(st.tv_sec) * 1000 + st.tv_nsec / 1000000;
}

int64_t rdma_setting_seconds(const char* name, int default_s, std::atomic<bool>* said)
{
    const char* pc = getenv(name);
    if (pc == nullptr || *pc == '\0') return default_s;
    char* pcEnd = nullptr;
    errno = 0;
    const long n = strtol(pc, &pcEnd, 10);
    if (errno == 0 && *pcEnd == '\0' && n >= 1 && n <= RDMA_PEER_WAIT_MAX_S) return n;
    if (!said->exchange(true))
        fprintf(stderr, " %s=%s is not a number of seconds from 1 to %d: waiting %d seconds\n", name, pc,
                RDMA_PEER_WAIT_MAX_S, default_s);
    return default_s;
}

int64_t oob_peer_wait_ms()
{
    static std::atomic<bool> s_bSaid{false};
    return rdma_setting_seconds("QKTOOLS_RDMA_PEER_TIMEOUT", RDMA_PEER_WAIT_DEFAULT_S, &s_bSaid) * 1000LL;
}

oob_deadline oob_wait_deadline(const oob_comm* comm)
{
    const int64_t nBound = comm != nullptr && comm->wait_ms != 0 ? comm->wait_ms : oob_peer_wait_ms();
    if (nBound < 0) return {INT64_MAX, nBound};
    return {oob_now_ms() + nBound, nBound, comm != nullptr && comm->wait_ms > 0 ? comm->wait_run_ms : 0};
}

bool oob_deadline_passed(const oob_deadline& d)
{
    if (d.at_ms == INT64_MAX || oob_now_ms() < d.at_ms) return false;
    const auto Seconds = [](int64_t nMs) { return static_cast<long long>((nMs + 999) / 1000); };
    if (d.waited_for != nullptr)
        fprintf(stderr, " %s within %lld s of its first answer (QKTOOLS_RDMA_PEER_TIMEOUT)\n", d.waited_for,
                Seconds(d.bound_ms));
    else if (d.run_ms > 0)
        fprintf(stderr,
                " The peer did not answer on the side channel within %lld s (the run's duration, %lld s, plus "
                "QKTOOLS_RDMA_PEER_TIMEOUT, %lld s)\n",
                Seconds(d.bound_ms), Seconds(d.run_ms), Seconds(d.bound_ms - d.run_ms));
    else
        fprintf(stderr, " The peer did not answer on the side channel within %lld s (QKTOOLS_RDMA_PEER_TIMEOUT)\n",
                Seconds(d.bound_ms));
    return true;
}
