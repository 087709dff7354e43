// The connection manager's connection of the test QPs (-R) between two engine processes on the
// software RDMA device: four nodes each side, the QPs driven to RTS by the CM's events, UD
// addressing carried over the new QPs, and the disconnect at teardown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaOob.h"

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
int Side(const T_CM_CASE& tc, int nRole, int nSock, int nExtra, int nNodes = kNodes)
{
    test_params p = EngineParams(nRole, tc.nConn, tc.nVerb);
    char acHost[] = "127.0.0.1";
    if (nRole == CLIENT) p.server_host = acHost;
    p.cm_connect_qps = 1;
    p.qp_count = nNodes;
    p.duplex = tc.nDuplex;
    test_context c;
    memset(&c, 0, sizeof(c));
    if (rdma_interfaces_init(1) != 0) return 2;
    if (alloc_test_arrays(&c, &p) != 0) return 3;
    rdma_cm_set_barrier(SocketBarrier);
    std::vector<qp_dest> vLocal(nNodes), vPeer(nNodes);
    if (rdma_cm_connect_all(&c, &p, &nSock, vLocal.data(), vPeer.data()) != 0) return 4;
    std::ostringstream os;
    os << c.cm_pending << ' ' << c.cm_established;
    for (int i = 0; i < nNodes; ++i)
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

// The bound of the wait for the peer's connections counts from its first answer: neither what the
// peer does before it can answer (it makes its buffers on the first request) nor, once it has
// answered, the number of its answers or of this side's tries stretches it.
class RdmaCmAnswerBoundTest : public qktools::sim::CSimFixture
{
protected:
    std::string Registry() const { return Dir() + "/rdma"; }
};

constexpr int kAnswerBoundS = 6;

int BoundSide(int nRole, int nSock, int nExtra, int nNodes = kNodes)
{
    ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", std::to_string(kAnswerBoundS).c_str(), 1);
    const auto tStart = std::chrono::steady_clock::now();
    const T_CM_CASE tc{"Rc", RC, WRITE, 0, nullptr};
    const int nRet = Side(tc, nRole, nSock, nExtra, nNodes);
    if (nRole == CLIENT && nRet == 0)
    {
        const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
        WriteText(nExtra, nMs.count() > kAnswerBoundS * 1000 ? " past the bound" : " within the bound");
    }
    return nRet;
}

struct T_HELD_CASE
{
    const char* pcName;
    const char* pcRules;   // two holds of the server, rdma_accept's first
    bool bConnects;
};

std::ostream& operator<<(std::ostream& os, const T_HELD_CASE& st) { return os << st.pcName; }

class RdmaCmAnswerBoundHoldTest : public RdmaCmAnswerBoundTest, public ::testing::WithParamInterface<T_HELD_CASE>
{
};

// The server is held twice, each time for six tenths of the bound, at the start of an accept and
// once an answer is out. Held before its first answer, it is not charged for that: the client
// waits past one bound in all, but less than one from the first answer on, and connects. Held
// after it, the two holds add up to more than the bound, which ends the client's wait, although
// neither reached it alone.
TEST_P(RdmaCmAnswerBoundHoldTest, BoundCountsFromTheFirstAnswer)
{
    const T_HELD_CASE& tc = GetParam();
    std::filesystem::create_directories(Registry());
    std::ofstream(Registry() + "/faults") << tc.pcRules;
    bool abHeld[2] = {};
    const auto fnHolder = [&] {
        const char* apcOps[2] = {"rdma_accept", "rdma_accepted"};
        for (int i = 0; i < 2; ++i)
        {
            const std::string strHeld = Registry() + "/held-" + apcOps[i];
            const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::access(strHeld.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < tGiveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            abHeld[i] = ::access(strHeld.c_str(), F_OK) == 0;
            // The peer's silence is the stimulus: it lasts this long, whatever the host's load.
            std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerBoundS * 600));
            std::ofstream(Registry() + "/release-" + apcOps[i]);
        }
    };
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return BoundSide(SERVER, nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return BoundSide(CLIENT, nSock, nExtra); }, fnHolder);
    ASSERT_TRUE(abHeld[0] && abHeld[1]) << st.stServer.sErr << st.stClient.sErr;
    if (!tc.bConnects)
    {
        EXPECT_EQ(st.stClient.nStatus, 4) << st.stClient.sErr;
        EXPECT_NE(st.stClient.sErr.find(" The peer did not connect the test's queue pairs within " +
                                         std::to_string(kAnswerBoundS) +
                                         " s of its first answer (QKTOOLS_RDMA_PEER_TIMEOUT)\n"),
                  std::string::npos)
            << st.stClient.sErr;
        return;
    }
    EXPECT_EQ(st.stServer.nStatus, 0) << st.stServer.sErr;
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sErr;
    std::ostringstream os;
    os << "0 " << kNodes;
    for (int i = 0; i < kNodes; ++i) os << ' ' << IBV_QPS_RTS;
    EXPECT_EQ(st.stClient.sExtra, os.str() + " past the bound") << st.stClient.sErr;
}

INSTANTIATE_TEST_SUITE_P(Holds, RdmaCmAnswerBoundHoldTest,
                         ::testing::Values(T_HELD_CASE{"BeforeTheFirstAnswer", "hold rdma_accept 1\nhold rdma_accepted 2\n", true},
                                           T_HELD_CASE{"AfterTheFirstAnswer", "hold rdma_accept 2\nhold rdma_accepted 3\n", false}),
                         [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

// A listener that refuses every request, each after nDelayMs (a third of the bound unless said); the
// requests it saw go to nExtra once its client has gone, those its client sent just before it went
// included.
int RefusingPeer(int nSock, int nExtra, int nDelayMs = kAnswerBoundS * 1000 / 3)
{
    if (rdma_interfaces_init(1) != 0) return 30;
    test_params p = EngineParams(SERVER, RC, WRITE);
    rdma_event_channel* pCh = rdma_create_event_channel();
    rdma_cm_id* pListen = nullptr;
    if (pCh == nullptr || rdma_create_id(pCh, &pListen, nullptr, RDMA_PS_TCP) != 0) return 31;
    rdma_addrinfo stHints{};
    stHints.ai_flags = RAI_PASSIVE;
    stHints.ai_port_space = RDMA_PS_TCP;
    rdma_addrinfo* pAddr = nullptr;
    if (rdma_cm_get_addrinfo(&p, &stHints, &pAddr) != 0) return 32;
    if (rdma_bind_addr(pListen, pAddr->ai_src_addr) != 0 || rdma_listen(pListen, 4) != 0) return 33;
    rdma_freeaddrinfo(pAddr);
    if (SocketBarrier(&nSock, nullptr, nullptr) != 0) return 34;
    int nRequests = 0;
    for (;;)
    {
        pollfd astFd[2] = {{pCh->fd, POLLIN, 0}, {nSock, POLLIN, 0}};
        if (::poll(astFd, 2, -1) < 0) return 35;
        if (astFd[1].revents != 0) break;   // the client ended
        rdma_cm_event* pEv = nullptr;
        if (rdma_get_cm_event(pCh, &pEv) != 0) return 36;
        rdma_cm_id* pId = pEv->event == RDMA_CM_EVENT_CONNECT_REQUEST ? pEv->id : nullptr;
        if (pId != nullptr)
        {
            ++nRequests;
            std::this_thread::sleep_for(std::chrono::milliseconds(nDelayMs));
            rdma_reject(pId, nullptr, 0);
        }
        rdma_ack_cm_event(pEv);
        if (pId != nullptr) rdma_destroy_id(pId);
    }
    const int nFlags = ::fcntl(pCh->fd, F_GETFL);
    if (nFlags < 0 || ::fcntl(pCh->fd, F_SETFL, nFlags | O_NONBLOCK) != 0) return 37;
    for (rdma_cm_event* pEv = nullptr; rdma_get_cm_event(pCh, &pEv) == 0;)
    {
        rdma_cm_id* pId = pEv->event == RDMA_CM_EVENT_CONNECT_REQUEST ? pEv->id : nullptr;
        if (pId != nullptr) ++nRequests;
        rdma_ack_cm_event(pEv);
        if (pId != nullptr) rdma_destroy_id(pId);
    }
    WriteText(nExtra, std::to_string(nRequests));
    rdma_destroy_id(pListen);
    rdma_destroy_event_channel(pCh);
    return 0;
}

// A peer that answers, but only ever with a refusal: the client's tries end with the bound that
// started at the first refusal, in words that name them, not after all its tries.
TEST_F(RdmaCmAnswerBoundTest, PeerThatKeepsRefusingEndsTheClientAtTheBound)
{
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return RefusingPeer(nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return BoundSide(CLIENT, nSock, nExtra, 1); });
    EXPECT_EQ(st.stServer.nStatus, 0) << st.stServer.sErr;
    EXPECT_EQ(st.stClient.nStatus, 4) << st.stClient.sErr;
    // It was refused more than once, and gave up before its tenth try.
    const int nRequests = std::atoi(st.stServer.sExtra.c_str());
    EXPECT_LT(nRequests, 10) << st.stClient.sErr;
    std::smatch oMatch;
    const std::regex oCause(" The peer refused the test's connection ([0-9]+) times and did not connect its queue pairs "
                            "within " + std::to_string(kAnswerBoundS) +
                            " s of its first answer \\(QKTOOLS_RDMA_PEER_TIMEOUT\\)\n");
    ASSERT_TRUE(std::regex_search(st.stClient.sErr, oMatch, oCause)) << st.stClient.sErr;
    EXPECT_GE(std::stoi(oMatch[1].str()), 2) << st.stClient.sErr;
    EXPECT_EQ(st.stClient.sErr.find("tried 10 times"), std::string::npos) << st.stClient.sErr;
}

// The client's second try is held before its last request until the bound that began at the first
// try's refusal has run out; the peer's refusal of that try's first request is then heard past the
// bound. That ends the client: no further try, whose requests the peer would see, and the line
// counts the two refusals heard.
TEST_F(RdmaCmAnswerBoundTest, RefusalHeardPastTheBoundEndsTheTries)
{
    std::filesystem::create_directories(Registry());
    // Two requests a try: the fourth call is the second try's last.
    std::ofstream(Registry() + "/faults") << "hold rdma_connect 4\n";
    bool bHeld = false;
    // Run by the parent between the fork and the wait: a thread of its own could be copied into a
    // side holding the allocator's lock.
    const auto fnHolder = [&] {
        const std::string strHeld = Registry() + "/held-rdma_connect";
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::access(strHeld.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < tGiveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bHeld = ::access(strHeld.c_str(), F_OK) == 0;
        // The bound began before the hold: once it has run out from the hold on, it has from its start.
        if (bHeld) std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerBoundS * 1000 + 200));
        std::ofstream(Registry() + "/release-rdma_connect");
    };
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return RefusingPeer(nSock, nExtra, 0); },
                                     [&](int nSock, int nExtra) { return BoundSide(CLIENT, nSock, nExtra, 2); }, fnHolder);
    ASSERT_TRUE(bHeld) << st.stClient.sErr;
    EXPECT_EQ(st.stServer.nStatus, 0) << st.stServer.sErr;
    EXPECT_EQ(st.stClient.nStatus, 4) << st.stClient.sErr;
    EXPECT_EQ(st.stServer.sExtra, "4") << st.stClient.sErr;
    EXPECT_NE(st.stClient.sErr.find(" The peer refused the test's connection 2 times and did not connect its queue pairs "
                                    "within " + std::to_string(kAnswerBoundS) +
                                    " s of its first answer (QKTOOLS_RDMA_PEER_TIMEOUT)\n"),
              std::string::npos)
        << st.stClient.sErr;
}

// A client of another run, whose side channel's request reaches this server's test listener, then
// the server's own peer silent: the server refuses the stranger, which is no answer of its peer.
// Its end says that its peer never answered, not that it answered and then failed to connect.
int StrangerThenSilence(int nSock, int nExtra)
{
    if (rdma_interfaces_init(1) != 0) return 30;
    if (SocketBarrier(&nSock, nullptr, nullptr) != 0) return 31;
    test_params p = EngineParams(CLIENT, RC, WRITE);
    char acHost[] = "127.0.0.1";
    p.server_host = acHost;
    rdma_event_channel* pCh = rdma_create_event_channel();
    rdma_cm_id* pId = nullptr;
    if (pCh == nullptr || rdma_create_id(pCh, &pId, nullptr, RDMA_PS_TCP) != 0) return 32;
    rdma_addrinfo stHints{};
    stHints.ai_port_space = RDMA_PS_TCP;
    rdma_addrinfo* pAddr = nullptr;
    if (rdma_cm_get_addrinfo(&p, &stHints, &pAddr) != 0) return 33;
    const auto Next = [&](rdma_cm_event_type eWanted) {
        rdma_cm_event* pEv = nullptr;
        if (rdma_get_cm_event(pCh, &pEv) != 0) return false;
        const bool bOk = pEv->event == eWanted;
        WriteText(nExtra, std::string(rdma_event_str(pEv->event)) + ' ');
        rdma_ack_cm_event(pEv);
        return bOk;
    };
    rdma_conn_param stParam{};
    stParam.private_data = RDMA_CM_OOB_TAG;
    stParam.private_data_len = sizeof(RDMA_CM_OOB_TAG);
    if (rdma_resolve_addr(pId, pAddr->ai_src_addr, pAddr->ai_dst_addr, 2000) != 0 ||
        !Next(RDMA_CM_EVENT_ADDR_RESOLVED) || rdma_resolve_route(pId, 2000) != 0 || !Next(RDMA_CM_EVENT_ROUTE_RESOLVED) ||
        rdma_connect(pId, &stParam) != 0 || !Next(RDMA_CM_EVENT_REJECTED))
        return 34;
    rdma_freeaddrinfo(pAddr);
    // Silent from here until the server has gone.
    char c = 0;
    while (::read(nSock, &c, 1) > 0) {}
    rdma_destroy_id(pId);
    rdma_destroy_event_channel(pCh);
    return 0;
}

TEST_F(RdmaCmAnswerBoundTest, RequestThisSideRefusedIsNoAnswerOfItsPeer)
{
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return BoundSide(SERVER, nSock, nExtra, 1); },
                                     [&](int nSock, int nExtra) { return StrangerThenSilence(nSock, nExtra); });
    EXPECT_EQ(st.stClient.nStatus, 0) << st.stClient.sErr;
    ASSERT_EQ(st.stClient.sExtra, "RDMA_CM_EVENT_ADDR_RESOLVED RDMA_CM_EVENT_ROUTE_RESOLVED RDMA_CM_EVENT_REJECTED ")
        << st.stClient.sErr;
    EXPECT_EQ(st.stServer.nStatus, 4) << st.stServer.sErr;
    EXPECT_NE(st.stServer.sErr.find(" The peer did not answer on the side channel within " +
                                    std::to_string(kAnswerBoundS) + " s (QKTOOLS_RDMA_PEER_TIMEOUT)\n"),
              std::string::npos)
        << st.stServer.sErr;
    EXPECT_EQ(st.stServer.sErr.find("first answer"), std::string::npos) << st.stServer.sErr;
}

// A release of one of the software device's holds: its call, and when, in tenths of the bound after
// the first hold of the schedule was reached.
struct T_RELEASE
{
    const char* pcOp;
    int nTenths;
};

struct T_SCHEDULE_CASE
{
    const char* pcName;
    int nNodes;
    int nConnections;   // made one after the other by the same two processes
    const char* pcFaults;
    std::vector<T_RELEASE> vReleases;
    const char* pcReleasedAtClientEnd;   // a hold that the client's end lets go, or null
    int nServerStatus;                   // or -1: whatever a server held past its client's end ends with
    int nClientStatus;
    const char* pcClientSays;            // in the client's standard error, or null
};

void PrintTo(const T_SCHEDULE_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaCmAnswerScheduleTest : public RdmaCmAnswerBoundTest, public ::testing::WithParamInterface<T_SCHEDULE_CASE>
{
};

// The side's connections, one after the other. A later one starts once the bound of the one before
// has run out on this side's clock: what is left of that bound is then nothing.
int ScheduledSide(const T_SCHEDULE_CASE& c, int nRole, int nSock, int nExtra, const std::string& strRegistry)
{
    ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", std::to_string(kAnswerBoundS).c_str(), 1);
    const T_CM_CASE tc{"Rc", RC, WRITE, 0, nullptr};
    int nRet = 0;
    auto tEnded = std::chrono::steady_clock::now();
    for (int i = 0; i < c.nConnections && nRet == 0; ++i)
    {
        if (i > 0) std::this_thread::sleep_until(tEnded + std::chrono::milliseconds(kAnswerBoundS * 1000 + 200));
        nRet = Side(tc, nRole, nSock, nExtra, c.nNodes);
        if (nRet != 0) nRet += 10 * i;
        tEnded = std::chrono::steady_clock::now();
    }
    if (nRole == CLIENT && c.pcReleasedAtClientEnd != nullptr)
        std::ofstream(strRegistry + "/release-" + c.pcReleasedAtClientEnd);
    return nRet;
}

TEST_P(RdmaCmAnswerScheduleTest, BoundCountsFromTheFirstAnswerOfEachConnection)
{
    const T_SCHEDULE_CASE& c = GetParam();
    std::filesystem::create_directories(Registry());
    std::ofstream(Registry() + "/faults") << c.pcFaults;
    size_t nReleased = 0;
    // Run by the parent between the fork and the wait (no thread a fork could copy mid-allocation).
    const auto fnHolder = [&] {
        std::chrono::steady_clock::time_point tFirst{};
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const T_RELEASE& stRelease : c.vReleases)
        {
            const std::string strHeld = Registry() + "/held-" + stRelease.pcOp;
            while (::access(strHeld.c_str(), F_OK) != 0)
            {
                if (std::chrono::steady_clock::now() >= tGiveUp) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (nReleased == 0) tFirst = std::chrono::steady_clock::now();
            // The peer's silence is the stimulus: it lasts this long, whatever the host's load.
            std::this_thread::sleep_until(tFirst + std::chrono::milliseconds(kAnswerBoundS * 100 * stRelease.nTenths));
            std::ofstream(Registry() + "/release-" + stRelease.pcOp);
            ++nReleased;
        }
    };
    const T_PAIR_RESULT st =
        RunPair([&](int nSock, int nExtra) { return ScheduledSide(c, SERVER, nSock, nExtra, Registry()); },
                [&](int nSock, int nExtra) { return ScheduledSide(c, CLIENT, nSock, nExtra, Registry()); }, fnHolder);
    if (c.nServerStatus >= 0)
    {
        EXPECT_EQ(st.stServer.nStatus, c.nServerStatus) << st.stServer.sErr;
    }
    EXPECT_EQ(st.stClient.nStatus, c.nClientStatus) << st.stClient.sErr;
    if (c.pcClientSays != nullptr)
    {
        EXPECT_NE(st.stClient.sErr.find(c.pcClientSays), std::string::npos) << st.stClient.sErr;
    }
    // Every hold of the schedule was reached: the silence the sides waited through was there.
    EXPECT_EQ(nReleased, c.vReleases.size()) << st.stServer.sErr << st.stClient.sErr;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaCmAnswerScheduleTest,
    ::testing::Values(
        // The server makes its buffers on the first request (held there, six tenths of the bound);
        // the client's second request comes thirteen tenths after: within one bound of the server's
        // answer, not of the request it answered.
        T_SCHEDULE_CASE{"ServerSlowToMakeItsBuffers", 2, 1, "hold rdma_accept 1\nhold rdma_connect 2\n",
                        {{"rdma_accept", 6}, {"rdma_connect", 13}}, nullptr, 0, 0, nullptr},
        // The server accepts the first queue pair, then nothing: the client ends at the bound from
        // that acceptance, in the words of a peer that answered and refused nothing.
        T_SCHEDULE_CASE{"PeerSilentAfterItsFirstAcceptance", 2, 1, "hold rdma_accept 2\n", {}, "rdma_accept", -1, 4,
                        " The peer did not connect the test's queue pairs within 6 s of its first answer "
                        "(QKTOOLS_RDMA_PEER_TIMEOUT)\n"},
        // Each side connects twice; in the second connection each waits three tenths of the bound
        // for its peer (the client's request held, then the server's acceptance): the bound of the
        // first connection, long run out, is none of the second's.
        T_SCHEDULE_CASE{"SecondConnectionOfTheSameProcesses", 1, 2, "hold rdma_connect 2\nhold rdma_accept 2\n",
                        {{"rdma_connect", 3}, {"rdma_accept", 6}}, nullptr, 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<T_SCHEDULE_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
