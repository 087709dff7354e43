// Writes posted to a responder that is stopped (its process halted, as a peer that reads nothing):
// every post returns although the writes far exceed what the device can hold in flight, and once
// the responder runs again the completions come in posting order, as a card gives them: the
// successes, then the one request that failed, then the flushed rest, the QP in error. The bytes
// of every completed write, and only those, are in the responder's memory. On an unreliable
// connection nothing fails: a refused write is dropped, and no completion comes ahead of its bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

constexpr uint64_t kRegion = 4ULL << 20;   // one write
constexpr int kWrites = 4;                  // together twice what the device keeps in flight

struct T_ORDER_CASE
{
    const char* pcName;
    int nBadKey;              // the write posted with a remote key nobody registered, or -1
    const char* pcStatuses;   // the client's completions in the order they came, then its QP state
    const char* pcLanded;     // per region of the server's memory: L the client's bytes, N untouched
    int nConn = RC;
    bool bKnownKey = false;   // the bad key is the server's own, registered without remote write
};

std::ostream& operator<<(std::ostream& os, const T_ORDER_CASE& st) { return os << st.pcName; }

class RdmaPostOrderTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_ORDER_CASE>
{
};

uint8_t Pattern(uint64_t n) { return static_cast<uint8_t>((n * 7 + n / 4099 + 1) | 1); }

test_params Params(int nRole, int nConn)
{
    test_params p = EngineParams(nRole, nConn, WRITE);
    p.size = 2 * kRegion;   // a buffer of kWrites regions on each side
    return p;
}

int Server(const T_ORDER_CASE& tc, int nSock, int nExtra)
{
    ::alarm(120);   // a post that blocks while this side is stopped never lets the test end
    test_params p = Params(SERVER, tc.nConn);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    auto* pbMem = static_cast<uint8_t*>(c.bufs[0]);
    memset(pbMem, 0, kWrites * kRegion);
    ibv_mr* pNoWrite = ibv_reg_mr(c.pd, pbMem, kWrites * kRegion, IBV_ACCESS_LOCAL_WRITE);
    if (pNoWrite == nullptr) return 21;
    const int anSays[2] = {::getpid(), static_cast<int>(pNoWrite->rkey)};
    if (!WriteAll(nSock, anSays, sizeof(anSays))) return 22;
    ::raise(SIGSTOP);   // the client continues this process once it has posted
    char cDone = 0;
    if (!ReadAll(nSock, &cDone, 1)) return 23;
    // The last write first: it is the one whose completion could come ahead of its bytes.
    std::string strLanded(kWrites, ' ');
    for (int i = kWrites - 1; i >= 0; --i)
    {
        bool bAll = true, bNone = true;
        for (uint64_t k = 0; k < kRegion; ++k)
        {
            const uint64_t n = i * kRegion + k;
            bAll &= pbMem[n] == Pattern(n);
            bNone &= pbMem[n] == 0;
        }
        strLanded[i] = bAll ? 'L' : bNone ? 'N' : '?';
    }
    WriteText(nExtra, strLanded);
    if (ibv_dereg_mr(pNoWrite) != 0) return 25;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 24;
}

// A client stuck in a post must still let the stopped server run on, or neither side would end.
volatile sig_atomic_t g_nServer = 0;
extern "C" void OnClientAlarm(int)
{
    if (g_nServer > 0) ::kill(g_nServer, SIGCONT);
    ::_exit(98);
}

int Client(const T_ORDER_CASE& tc, int nSock, int nExtra)
{
    ::signal(SIGALRM, OnClientAlarm);
    ::alarm(120);
    test_params p = Params(CLIENT, tc.nConn);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    int anSays[2] = {};
    if (!ReadAll(nSock, anSays, sizeof(anSays))) return 22;
    const int nServer = anSays[0];
    g_nServer = nServer;
    while (StateOf(nServer) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto* pbMem = static_cast<uint8_t*>(c.bufs[0]);
    for (uint64_t n = 0; n < kWrites * kRegion; ++n) pbMem[n] = Pattern(n);
    for (int i = 0; i < kWrites; ++i)
    {
        const ibv_sge stSge{reinterpret_cast<uintptr_t>(pbMem + i * kRegion), static_cast<uint32_t>(kRegion), c.mrs[0]->lkey};
        const uint32_t nBad = tc.bKnownKey ? static_cast<uint32_t>(anSays[1]) : vPeer[0].rkey + 0x10000;
        const uint32_t nRkey = i == tc.nBadKey ? nBad : vPeer[0].rkey;
        if (PostWrite(c, vPeer[0], stSge, static_cast<uint64_t>(i), IBV_SEND_SIGNALED, i * kRegion, nRkey) != 0) return 30 + i;
    }
    ::kill(nServer, SIGCONT);
    const std::vector<ibv_wc> v = PollN(c.send_cq, kWrites);
    WriteText(nExtra, CompletionsThenState(c, v));
    if (!WriteAll(nSock, "D", 1)) return 26;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 27;
}

TEST_P(RdmaPostOrderTest, PostsReturnAndCompleteInOrder)
{
    const T_ORDER_CASE tc = GetParam();
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return Server(tc, nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return Client(tc, nSock, nExtra); });
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr;
    EXPECT_EQ(st.stClient.sExtra, tc.pcStatuses);
    EXPECT_EQ(st.stServer.sExtra, tc.pcLanded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaPostOrderTest,
    ::testing::Values(T_ORDER_CASE{"AllLand", -1, "0:0 1:0 2:0 3:0 qp 3", "LLLL"},
                      // IBV_WC_REM_ACCESS_ERR (10) after the success before it, IBV_WC_WR_FLUSH_ERR (5)
                      // for the rest; IBV_QPS_ERR (6).
                      T_ORDER_CASE{"SecondRefused", 1, "0:0 1:10 2:5 3:5 qp 6", "LNNN"},
                      T_ORDER_CASE{"LastRefused", 3, "0:0 1:0 2:0 3:10 qp 6", "LLLN"},
                      // A key the server registered, but not for remote writes.
                      T_ORDER_CASE{"KeyWithoutRemoteWriteRefused", 1, "0:0 1:10 2:5 3:5 qp 6", "LNNN", RC, true},
                      T_ORDER_CASE{"UnreliableAllLand", -1, "0:0 1:0 2:0 3:0 qp 3", "LLLL", UC},
                      T_ORDER_CASE{"UnreliableDropsTheRefused", 1, "0:0 1:0 2:0 3:0 qp 3", "LNLL", UC},
                      T_ORDER_CASE{"UnreliableDropsTheUnwritable", 1, "0:0 1:0 2:0 3:0 qp 3", "LNLL", UC, true}),
    [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

}  // namespace
