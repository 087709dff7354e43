// Two engine processes on the software RDMA device of a simulated host: resources, the
// destination exchange, the QPs to RTR/RTS, one batch of the selected post routine, and the data
// in the peer's registered memory (host memory, or the card memory behind a dma-buf).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"
#include "driver/BandwidthGetters.h"

namespace {

using namespace qktest;
using qktools::T_RDMA_FD_CMD;
using qktools::qktools_get_rdma_fd;

struct T_TRAFFIC_CASE
{
    const char* pcName;
    int nConn;
    int nVerb;
    bool bDmabufServer;   // the server's buffer is simulated card memory
    bool bDuplex = false;
};

std::ostream& operator<<(std::ostream& os, const T_TRAFFIC_CASE& st) { return os << st.pcName; }

class RdmaTrafficTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_TRAFFIC_CASE>
{
};

constexpr uint64_t kCardAddr = 0x10000;
constexpr uint8_t kCardByte = 0x5a;

// A memory back-end over die 0's memory at kCardAddr, exported by the driver as a dma-buf.
struct T_CARD_BACKEND
{
    mem_backend base;
    void* pvMap = nullptr;
    uint64_t nLen = 0;
};

int CardInit(mem_backend*) { return 0; }
int CardDestroy(mem_backend* p)
{
    delete reinterpret_cast<T_CARD_BACKEND*>(p);
    return 0;
}
int CardAlloc(mem_backend* pBase, uint64_t, uint64_t nSize, int* pnFd, uint64_t* pnOffset, void** ppv, bool* pbInit)
{
    auto* p = reinterpret_cast<T_CARD_BACKEND*>(pBase);
    T_RDMA_FD_CMD st{};
    st.size = nSize;
    st.addr = kCardAddr;
    st.dma_buf_fd = -1;
    if (qktools_get_rdma_fd(0, &st) < 0 || st.dma_buf_fd < 0) return 1;
    void* pv = ::mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED, st.dma_buf_fd, 0);
    if (pv == MAP_FAILED) return 1;
    p->pvMap = pv;
    p->nLen = nSize;
    *pnFd = st.dma_buf_fd;
    *pnOffset = 0;
    *ppv = pv;
    *pbInit = false;   // the card's content is the test's
    return 0;
}
int CardFree(mem_backend* pBase, int, void*, uint64_t)
{
    auto* p = reinterpret_cast<T_CARD_BACKEND*>(pBase);
    if (p->pvMap) ::munmap(p->pvMap, p->nLen);
    p->pvMap = nullptr;
    return 0;
}
mem_backend* CardFactory(test_params*)
{
    auto* p = new T_CARD_BACKEND;
    p->base = {};
    p->base.backend_init = CardInit;
    p->base.backend_destroy = CardDestroy;
    p->base.backend_alloc = CardAlloc;
    p->base.backend_free = CardFree;
    return &p->base;
}

int QpState(ibv_qp* pQp)
{
    ibv_qp_attr st{};
    ibv_qp_init_attr stInit{};
    return ibv_query_qp(pQp, &st, IBV_QP_STATE, &stInit) == 0 ? st.qp_state : -1;
}

bool RecvVerb(int nVerb) { return nVerb == SEND || nVerb == WRITE_IMM; }

int Server(const T_TRAFFIC_CASE& tc, int nSock, int nExtra)
{
    test_params p = EngineParams(SERVER, tc.nConn, tc.nVerb);
    p.duplex = tc.bDuplex;
    if (tc.bDmabufServer) p.mem_factory = CardFactory;
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    if (RecvVerb(tc.nVerb) && post_initial_recvs(&c, &p) != 0) return 22;
    const auto* pbMem = static_cast<const uint8_t*>(c.bufs[0]);
    const bool bCardSeen = !tc.bDmabufServer || pbMem[p.size] == kCardByte;
    if (!WriteAll(nSock, "R", 1)) return 23;
    std::vector<uint8_t> vSent(p.size);
    if (!ReadAll(nSock, vSent.data(), vSent.size())) return 24;
    const uint8_t* pbAt = pbMem;
    std::string strWc = "-";
    if (RecvVerb(tc.nVerb))
    {
        const std::vector<ibv_wc> v = PollN(c.recv_cq, 1);
        if (v.size() != 1) return 25;
        strWc = std::to_string(v[0].status) + "/" + std::to_string(v[0].opcode) + "/" + std::to_string(v[0].byte_len);
        if (tc.nVerb == SEND) pbAt = reinterpret_cast<const uint8_t*>(c.recv_addrs[0]) + (tc.nConn == UD ? 40 : 0);
    }
    // A write leaves no completion here, and an unreliable transport's sender completes before the
    // data has landed: wait until it is there (a generous bound only a lost write reaches).
    bool bLanded = memcmp(pbAt, vSent.data(), vSent.size()) == 0;
    for (int i = 0; !bLanded && !RecvVerb(tc.nVerb) && i < 60000; ++i)
    {
        ::usleep(1000);
        bLanded = memcmp(pbAt, vSent.data(), vSent.size()) == 0;
    }
    WriteText(nExtra, std::to_string(QpState(c.qps[0])) + " " + strWc + " " + (bLanded ? "landed" : "missing") + " " +
                          (bCardSeen ? "card" : "not-card"));
    return destroy_test_resources(&c, &p) == 0 ? 0 : 26;
}

int Client(const T_TRAFFIC_CASE& tc, int nSock, int nExtra)
{
    test_params p = EngineParams(CLIENT, tc.nConn, tc.nVerb);
    p.duplex = tc.bDuplex;
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    char cReady = 0;
    if (!ReadAll(nSock, &cReady, 1)) return 22;
    // Bytes of this run alone: two engines seeded in the same second fill their buffers alike.
    auto* pb = static_cast<uint8_t*>(c.bufs[0]);
    for (uint64_t i = 0; i < p.size; ++i) pb[i] = static_cast<uint8_t>(0xA7 ^ (i * 13));
    set_send_wrs(&c, &p, vPeer.data());
    if (select_post_send(&c.post_send, &p) != 0) return 23;
    if (c.post_send(&c, 0, &p) != 0) return 24;
    const std::vector<ibv_wc> v = PollN(c.send_cq, 1);
    if (v.size() != 1) return 25;
    WriteText(nExtra, std::to_string(QpState(c.qps[0])) + " " + std::to_string(v[0].status));
    if (!WriteAll(nSock, c.bufs[0], p.size)) return 26;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 27;
}

TEST_P(RdmaTrafficTest, OneBatchReachesThePeer)
{
    const T_TRAFFIC_CASE tc = GetParam();
    if (tc.bDmabufServer)
    {
        std::vector<uint8_t> v(8192, kCardByte);
        ASSERT_EQ(Sim().DieMemory(0)->Write(kCardAddr, v.data(), v.size()), 0);
    }
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return Server(tc, nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return Client(tc, nSock, nExtra); });
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr;
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    // The client's QP reaches RTS and completes; a non-duplex bandwidth server stays in RTR, a
    // duplex one goes on to RTS.
    EXPECT_EQ(st.stClient.sExtra, std::to_string(IBV_QPS_RTS) + " 0");
    std::string strWc = "-";
    if (tc.nVerb == SEND) strWc = "0/" + std::to_string(IBV_WC_RECV) + "/" + std::to_string(64 + (tc.nConn == UD ? 40 : 0));
    if (tc.nVerb == WRITE_IMM) strWc = "0/" + std::to_string(IBV_WC_RECV_RDMA_WITH_IMM) + "/64";
    EXPECT_EQ(st.stServer.sExtra, std::to_string(tc.bDuplex ? IBV_QPS_RTS : IBV_QPS_RTR) + " " + strWc + " landed card");
    if (tc.bDmabufServer)
    {
        EXPECT_NE(st.stServer.sOut.find("Calling ibv_reg_dmabuf_mr(offset=0"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RdmaTrafficTest,
                         ::testing::Values(T_TRAFFIC_CASE{"RcWrite", RC, WRITE, false},
                                           T_TRAFFIC_CASE{"RcWriteImm", RC, WRITE_IMM, false},
                                           T_TRAFFIC_CASE{"RcSend", RC, SEND, false},
                                           T_TRAFFIC_CASE{"UcWrite", UC, WRITE, false},
                                           T_TRAFFIC_CASE{"XrcWrite", XRC, WRITE, false},
                                           T_TRAFFIC_CASE{"UdSend", UD, SEND, false},
                                           T_TRAFFIC_CASE{"UdSendDuplex", UD, SEND, false, true},
                                           T_TRAFFIC_CASE{"RcWriteIntoCardMemory", RC, WRITE, true}),
                         [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

}  // namespace
