// The connection manager's connection of the test QPs (-R) between two engine processes on the
// software RDMA device: four nodes each side, the QPs driven to RTS by the CM's events, UD
// addressing carried over the new QPs, and the disconnect at teardown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
    std::ostringstream os;
    os << c.cm_pending << ' ' << c.cm_established;
    for (int i = 0; i < kNodes; ++i)
    {
        os << ' ' << QpState(c.qps[i]);
        if (tc.nConn == UD)
            os << (c.cm_nodes[i].remote_qpn != 0 && c.ahs != nullptr && c.ahs[i] != nullptr ? "+ah" : "-ah") << ':'
               << (c.cm_nodes[i].remote_qkey != 0);
    }
    WriteText(nExtra, os.str());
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
    // The server learns the UD addressing from the client's first send; the client from the
    // CM's answer. Without the exchange the server has none.
    const char* pcServerUd = tc.nConn != UD ? "" : tc.nDuplex ? "+ah:1" : "-ah:0";
    const char* pcClientUd = tc.nConn != UD ? "" : "+ah:1";
    std::ostringstream osServer, osClient;
    osServer << "0 " << kNodes;
    osClient << "0 " << kNodes;
    for (int i = 0; i < kNodes; ++i)
    {
        osServer << ' ' << IBV_QPS_RTS << pcServerUd;
        osClient << ' ' << IBV_QPS_RTS << pcClientUd;
    }
    EXPECT_EQ(st.stServer.sExtra, osServer.str());
    EXPECT_EQ(st.stClient.sExtra, osClient.str());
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

// A peer that answers each connection within the bound but takes longer than the bound for all of
// them (it fills large buffers one connection at a time): every wait for an event gets the whole
// bound afresh, and the connection completes. The server is held twice, each time for two thirds
// of the bound, once before an answer and once after the next; the client's waits for those answers
// add up to more than the bound, which the test checks it did.
class RdmaCmEventBoundTest : public qktools::sim::CSimFixture {};

constexpr int kEventBoundS = 4;
constexpr auto kHeldFor = std::chrono::milliseconds(kEventBoundS * 1000 * 2 / 3);

int BoundSide(int nRole, int nSock, int nExtra)
{
    ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", std::to_string(kEventBoundS).c_str(), 1);
    const auto tStart = std::chrono::steady_clock::now();
    const T_CM_CASE tc{"Rc", RC, WRITE, 0, nullptr};
    const int nRet = Side(tc, nRole, nSock, nExtra);
    if (nRole == CLIENT && nRet == 0)
    {
        const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
        WriteText(nExtra, nMs.count() > kEventBoundS * 1000 ? " past the bound" : " within the bound");
    }
    return nRet;
}

TEST_F(RdmaCmEventBoundTest, EachConnectionEventGetsTheWholeBound)
{
    const std::string strReg = Dir() + "/rdma";
    std::filesystem::create_directories(strReg);
    std::ofstream(strReg + "/faults") << "hold rdma_accept 2\nhold rdma_accepted 3\n";
    bool abHeld[2] = {};
    std::thread oHolder([&] {
        const char* apcOps[2] = {"rdma_accept", "rdma_accepted"};
        for (int i = 0; i < 2; ++i)
        {
            const std::string strHeld = strReg + "/held-" + apcOps[i];
            const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::access(strHeld.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < tGiveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            abHeld[i] = ::access(strHeld.c_str(), F_OK) == 0;
            // The peer's silence is the stimulus: it lasts this long, whatever the host's load.
            std::this_thread::sleep_for(kHeldFor);
            std::ofstream(strReg + "/release-" + apcOps[i]);
        }
    });
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return BoundSide(SERVER, nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return BoundSide(CLIENT, nSock, nExtra); });
    oHolder.join();
    ASSERT_TRUE(abHeld[0] && abHeld[1]) << st.stServer.sErr;
    EXPECT_EQ(st.stServer.nStatus, 0) << st.stServer.sErr;
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sErr;
    // Every node connected, and the connection took longer than one bound.
    std::ostringstream os;
    os << "0 " << kNodes;
    for (int i = 0; i < kNodes; ++i) os << ' ' << IBV_QPS_RTS;
    EXPECT_EQ(st.stClient.sExtra, os.str() + " past the bound") << st.stClient.sErr;
}

}  // namespace
