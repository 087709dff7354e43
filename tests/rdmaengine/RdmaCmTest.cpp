// The connection manager's connection of the test QPs (-R) between two engine processes on the
// software RDMA device: four nodes each side, the QPs driven to RTS by the CM's events, UD
// addressing carried over the new QPs, and the disconnect at teardown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

struct T_CM_CASE
{
    const char* pcName;
    int nConn;
    int nVerb;
    int nDuplex;
    const char* pcFaults;   // the host's fault switches, or null
};

std::ostream& operator<<(std::ostream& os, const T_CM_CASE& st) { return os << st.pcName; }

class RdmaCmTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_CM_CASE>
{
};

constexpr int kNodes = 4;

// The side channel's barrier: one destination record each way over the pair's socket.
int SocketBarrier(void* pvComm, qp_dest* pLocal, qp_dest* pRemote)
{
    const int nFd = *static_cast<int*>(pvComm);
    qp_dest stMine{}, stPeer{};
    if (pLocal != nullptr) stMine = *pLocal;
    if (!WriteAll(nFd, &stMine, sizeof(stMine)) || !ReadAll(nFd, &stPeer, sizeof(stPeer))) return 1;
    if (pRemote != nullptr) *pRemote = stPeer;
    return 0;
}

int QpState(ibv_qp* pQp)
{
    ibv_qp_attr st{};
    ibv_qp_init_attr stInit{};
    return pQp != nullptr && ibv_query_qp(pQp, &st, IBV_QP_STATE, &stInit) == 0 ? st.qp_state : -1;
}

// One side: connect through the CM, then report the counters, each QP's state and, on UD, each
// node's peer addressing; then the teardown with its disconnect.
int Side(const T_CM_CASE& tc, int nRole, int nSock, int nExtra)
{
    test_params p = EngineParams(nRole, tc.nConn, tc.nVerb);
    char acHost[] = "127.0.0.1";
    if (nRole == CLIENT) p.server_host = acHost;
    p.cm_connect_qps = 1;
    p.qp_count = kNodes;
    p.duplex = tc.nDuplex;
    test_context c;
    memset(&c, 0, sizeof(c));
    if (rdma_interfaces_init(1) != 0) return 2;
    if (alloc_test_arrays(&c, &p) != 0) return 3;
    rdma_cm_set_barrier(SocketBarrier);
    std::vector<qp_dest> vLocal(kNodes), vPeer(kNodes);
    if (rdma_cm_connect_all(&c, &p, &nSock, vLocal.data(), vPeer.data()) != 0) return 4;
    std::string s = std::to_string(c.cm_pending) + " " + std::to_string(c.cm_established);
    for (int i = 0; i < kNodes; ++i)
    {
        s += " " + std::to_string(QpState(c.qps[i]));
        if (tc.nConn == UD)
            s += std::string(c.cm_nodes[i].remote_qpn != 0 && c.ahs != nullptr && c.ahs[i] != nullptr ? "+ah" : "-ah") + ":" +
                 std::to_string(c.cm_nodes[i].remote_qkey != 0);
    }
    WriteText(nExtra, s);
    // Neither side releases before both are connected, as the run's closing barrier holds them.
    if (SocketBarrier(&nSock, nullptr, nullptr) != 0) return 5;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 6;
}

TEST_P(RdmaCmTest, FourNodesConnectAndDisconnect)
{
    const T_CM_CASE tc = GetParam();
    if (tc.pcFaults != nullptr)
    {
        std::filesystem::create_directories(Dir() + "/rdma");
        std::ofstream(Dir() + "/rdma/faults") << tc.pcFaults << "\n";
    }
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return Side(tc, SERVER, nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return Side(tc, CLIENT, nSock, nExtra); });
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr;
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    // Every node connected on both sides: nothing pending, four established, each QP in RTS.
    std::string strWant = "0 " + std::to_string(kNodes);
    const bool bUdExchange = tc.nConn == UD && tc.nDuplex;
    for (int i = 0; i < kNodes; ++i)
    {
        strWant += " " + std::to_string(IBV_QPS_RTS);
        if (tc.nConn == UD) strWant += bUdExchange ? "+ah:1" : "-ah:0";
    }
    // The server learns the UD addressing from the client's first send; the client from the
    // CM's answer. Without the exchange the server has none, and the client its AHs only.
    std::string strClient = strWant;
    if (tc.nConn == UD && !tc.nDuplex)
    {
        strClient = "0 " + std::to_string(kNodes);
        for (int i = 0; i < kNodes; ++i) strClient += " " + std::to_string(IBV_QPS_RTS) + "+ah:1";
    }
    EXPECT_EQ(st.stServer.sExtra, strWant);
    EXPECT_EQ(st.stClient.sExtra, strClient);
    EXPECT_EQ(st.stServer.sErr.find("Failed"), std::string::npos) << st.stServer.sErr;
    if (tc.pcFaults == nullptr) EXPECT_EQ(st.stClient.sErr.find("Failed"), std::string::npos) << st.stClient.sErr;
    // A failed try is followed by a whole new one on a fresh channel and fresh ids.
    else EXPECT_NE(st.stClient.sErr.find("Failed to resolve RDMA CM address."), std::string::npos) << st.stClient.sErr;
}

INSTANTIATE_TEST_SUITE_P(Transports, RdmaCmTest,
                         ::testing::Values(T_CM_CASE{"Rc", RC, WRITE, 0, nullptr}, T_CM_CASE{"RcRead", RC, READ, 0, nullptr},
                                           T_CM_CASE{"Uc", UC, WRITE, 0, nullptr},
                                           T_CM_CASE{"UdDuplex", UD, SEND, 1, nullptr},
                                           T_CM_CASE{"UdOneWay", UD, SEND, 0, nullptr},
                                           T_CM_CASE{"RcAfterFailedTry", RC, WRITE, 0, "fail rdma_resolve_addr 3 5"}),
                         [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

}  // namespace
