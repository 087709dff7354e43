#pragma once
// Both sides of an RDMA run, each in its own child process on the software RDMA device of a
// simulated host: the engine's loader finds the stand-in libraries through this program's run
// path. The destination records travel over a socket pair in place of the side channel.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../rdmatest/RdmaTestSupport.h"
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaMemory.h"

namespace qktest {

/// How long one side of a run may take before a test calls it hung: long enough that only a hang
/// reaches it with the machine's cores oversubscribed, short enough to stay inside ctest's bound.
constexpr unsigned kSideBoundSeconds = 100;

/// One of the software device's test hooks, from the verbs library the engine's loader opened.
template <typename T>
T Hook(const char* pcName)
{
    void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
    return pvLib ? reinterpret_cast<T>(::dlsym(pvLib, pcName)) : nullptr;
}

/// The state letter of process nPid ('T' stopped, 'Z' ended and not yet reaped), '?' when unknown.
inline char StateOf(int nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/stat");
    std::string s;
    std::getline(oIn, s);
    const size_t n = s.rfind(')');
    return n != std::string::npos && n + 2 < s.size() ? s[n + 2] : '?';
}

inline test_params EngineParams(int nRole, int nConn, int nVerb, int nKind = KIND_BW)
{
    test_params p;
    memset(&p, 0, sizeof(p));
    p.role = nRole;
    p.conn_type = nConn;
    p.verb = nVerb;
    p.test_kind = nKind;
    p.port = 18515;
    p.ib_port = 1;
    p.second_ib_port = 2;
    p.size = 64;
    p.iters = 4;
    p.qp_count = 1;
    p.tx_depth = 16;
    p.rx_depth = 16;
    p.post_list = 1;
    p.recv_post_list = 1;
    p.cq_mod = 1;
    p.inline_size = 0;
    p.gid_index = -1;
    p.second_gid_index = -1;
    p.page_size = 4096;
    p.cache_line_size = 64;
    p.flows = 1;
    p.mtu = IBV_MTU_4096;
    p.active_mtu = IBV_MTU_4096;
    p.qp_timeout = 14;
    p.retry_count = 7;
    p.max_outstanding_reads = 1;
    p.rate_limit_type = RATE_DISABLED;
    p.ai_family = AF_INET;
    p.mem_kind = MEM_HOST;
    p.mem_factory = host_mem_ops;
    p.port_link_layer = IBV_LINK_LAYER_INFINIBAND;
    p.atomic_type = FETCH_AND_ADD;
    // As the engine's parser sets them: XRC sends and receives through the XRC domain's SRQ.
    p.is_xrc = nConn == XRC;
    p.use_srq = nConn == XRC;
    return p;
}

// The engine's set-up up to the QPs in INIT; 0 or the failing step's number.
inline int OpenAndCreate(test_context& c, test_params& p)
{
    memset(&c, 0, sizeof(c));
    if (rdma_interfaces_init(1) != 0) return 2;
    ibv_device* pDev = find_ib_device(&p.ib_dev);
    if (pDev == nullptr) return 3;
    c.context = open_ib_device(pDev, &p);
    if (c.context == nullptr) return 4;
    if (check_comp_vector(c.context, &p) != 0) return 5;
    if (alloc_test_arrays(&c, &p) != 0) return 6;
    if (create_test_resources(&c, &p) != 0) return 7;
    return 0;
}

inline std::vector<qp_dest> LocalDests(test_context& c, test_params& p)
{
    std::vector<qp_dest> v(static_cast<size_t>(p.qp_count));
    for (int i = 0; i < p.qp_count; ++i)
    {
        qp_dest& d = v[static_cast<size_t>(i)];
        memset(&d, 0, sizeof(d));
        d.lid = port_lid(c.context, p.ib_port);
        d.max_outstanding_reads = p.max_outstanding_reads;
        d.qpn = c.qps[i]->qp_num;
        d.psn = static_cast<uint32_t>(i * 1000 + 7);
        d.rkey = c.mrs[i]->rkey;
        d.vaddr = reinterpret_cast<uintptr_t>(c.bufs[i]);
        d.gid_index = p.gid_index;
        if (p.is_xrc && c.srq != nullptr && ibv_get_srq_num(c.srq, &d.srqn) != 0) return {};
    }
    return v;
}

// Sends our records and takes the peer's: the exchange the side channel makes in a real run.
inline std::vector<qp_dest> Exchange(int nFd, const std::vector<qp_dest>& vLocal)
{
    std::vector<qp_dest> vPeer(vLocal.size());
    if (!WriteAll(nFd, vLocal.data(), vLocal.size() * sizeof(qp_dest)) ||
        !ReadAll(nFd, vPeer.data(), vPeer.size() * sizeof(qp_dest)))
        vPeer.clear();
    return vPeer;
}

// Trades the QPs' records with the peer over nSock and connects the QPs to the peer's: 0, or 20 when
// the trade failed, 21 when the connection did.
inline int ConnectToPeer(test_context& c, test_params& p, int nSock, std::vector<qp_dest>& vLocal,
                         std::vector<qp_dest>& vPeer)
{
    vPeer = Exchange(nSock, vLocal);
    if (vPeer.empty()) return 20;
    return connect_qps(&c, vPeer.data(), &p, vLocal.data()) != 0 ? 21 : 0;
}

// The engine's set-up, then the QPs connected to the peer's over nSock: 0 or the failing step's
// number, as OpenAndCreate and ConnectToPeer give them.
inline int OpenAndConnect(test_context& c, test_params& p, int nSock, std::vector<qp_dest>& vPeer)
{
    if (const int n = OpenAndCreate(c, p); n != 0) return n;
    std::vector<qp_dest> vLocal = LocalDests(c, p);
    return ConnectToPeer(c, p, nSock, vLocal, vPeer);
}

// Polls until n completions arrived, or until a side's bound passed: a lost completion fails the
// test with what did come, inside ctest's bound (a count of spins with sleeps between them lasted
// a quarter of an hour and more); returns them.
inline std::vector<ibv_wc> PollN(ibv_cq* pCq, int n)
{
    std::vector<ibv_wc> v;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kSideBoundSeconds);
    for (long nSpins = 0; static_cast<int>(v.size()) < n; ++nSpins)
    {
        ibv_wc st;
        if (ibv_poll_cq(pCq, 1, &st) == 1) v.push_back(st);
        else if (nSpins > 1000)
        {
            if (std::chrono::steady_clock::now() >= tEnd) break;
            ::usleep(50);
        }
    }
    return v;
}

// The completions as "wr_id:status " in the order they came, then "qp STATE" of the first QP.
inline std::string CompletionsThenState(test_context& c, const std::vector<ibv_wc>& v)
{
    std::string strOut;
    for (const ibv_wc& st : v) strOut += std::to_string(st.wr_id) + ":" + std::to_string(st.status) + " ";
    ibv_qp_attr stAttr{};
    ibv_qp_init_attr stInit{};
    ibv_query_qp(c.qps[0], &stAttr, IBV_QP_STATE, &stInit);
    return strOut + "qp " + std::to_string(stAttr.qp_state);
}

// One RDMA write of stSge to the peer's buffer at nOffset, with the peer's key or nRkey: what
// ibv_post_send returns.
inline int PostWrite(test_context& c, const qp_dest& stPeer, ibv_sge stSge, uint64_t nWrId, unsigned nFlags,
                     uint64_t nOffset = 0, uint32_t nRkey = 0)
{
    ibv_send_wr stWr{};
    stWr.wr_id = nWrId;
    stWr.sg_list = &stSge;
    stWr.num_sge = 1;
    stWr.opcode = IBV_WR_RDMA_WRITE;
    stWr.send_flags = nFlags;
    stWr.wr.rdma.remote_addr = stPeer.vaddr + nOffset;
    stWr.wr.rdma.rkey = nRkey != 0 ? nRkey : stPeer.rkey;
    ibv_send_wr* pBad = nullptr;
    return ibv_post_send(c.qps[0], &stWr, &pBad);
}

// A server side that only lends its memory: connected, it waits until the client writes its one
// byte, puts fnReport's text (if any) on the extra descriptor, and ends: 0 or the failing step's
// number.
inline int ServeUntilDone(int nSock, int nExtra, int nConn, const std::function<std::string()>& fnReport = {})
{
    test_params p = EngineParams(SERVER, nConn, WRITE);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    char cDone = 0;
    if (!ReadAll(nSock, &cDone, 1)) return 20;
    if (fnReport) WriteText(nExtra, fnReport());
    return destroy_test_resources(&c, &p) == 0 ? 0 : 21;
}

struct T_PAIR_RESULT
{
    T_CHILD_RESULT stServer;
    T_CHILD_RESULT stClient;
};

// The two sides at once, each in its own process (the loader is process-wide) with its end of a
// socket pair: fn(socket, extra descriptor) returns the side's exit status. fnMeanwhile runs in
// this process once both have started: a test that drives them (releases their holds) needs no
// thread of its own, which a fork could copy holding the allocator's lock.
inline T_PAIR_RESULT RunPair(const std::function<int(int, int)>& fnServer, const std::function<int(int, int)>& fnClient,
                             const std::function<void()>& fnMeanwhile = {})
{
    T_PAIR_RESULT st;
    int anFd[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, anFd) != 0) return st;
    T_CHILD stServer = StartInChild([&](int nExtra) {
        ::close(anFd[1]);
        return fnServer(anFd[0], nExtra);
    });
    T_CHILD stClient = StartInChild([&](int nExtra) {
        ::close(anFd[0]);
        return fnClient(anFd[1], nExtra);
    });
    ::close(anFd[0]);
    ::close(anFd[1]);
    if (fnMeanwhile) fnMeanwhile();
    st.stServer = WaitChild(stServer);
    st.stClient = WaitChild(stClient);
    return st;
}

}  // namespace qktest
