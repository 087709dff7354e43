// Requests to a responder whose process has gone: on a reliable connection nothing answers them,
// so the first fails as a card's retries run out and the rest are flushed, the QP in error; on an
// unreliable connection they are dropped and complete. The responder closes its device or is
// killed after a first write, before the next posts, or is killed while the next wait in its link.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

constexpr uint64_t kRegion = 4ULL << 20;   // one write: four of them are twice what a link holds

enum E_END { CLOSED_FIRST, KILLED_FIRST, KILLED_WHILE_POSTED };

struct T_GONE_CASE
{
    const char* pcName;
    int nConn;
    E_END eEnd;
    int nWrites;
    const char* pcStatuses;   // the client's completions in the order they came, then its QP state
};

std::ostream& operator<<(std::ostream& os, const T_GONE_CASE& st) { return os << st.pcName; }

class RdmaPeerGoneTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_GONE_CASE>
{
};

test_params Params(int nRole, int nConn)
{
    test_params p = EngineParams(nRole, nConn, WRITE);
    p.size = 2 * kRegion;   // a buffer of four regions on each side
    return p;
}

int Server(const T_GONE_CASE& tc, int nSock)
{
    ::alarm(kSideBoundSeconds);
    test_params p = Params(SERVER, tc.nConn);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    const int nPid = ::getpid();
    if (!WriteAll(nSock, &nPid, sizeof(nPid))) return 22;
    char cEnd = 0;
    if (!ReadAll(nSock, &cEnd, 1)) return 25;   // after the client's first write
    if (tc.eEnd == CLOSED_FIRST) return destroy_test_resources(&c, &p) == 0 ? 0 : 23;
    ::raise(tc.eEnd == KILLED_FIRST ? SIGKILL : SIGSTOP);   // the client kills a stopped one
    return 24;
}

// A client stuck in a post must still end the stopped server, or neither side would end.
volatile sig_atomic_t g_nServer = 0;
extern "C" void OnStuckClientAlarm(int)
{
    if (g_nServer > 0) ::kill(g_nServer, SIGKILL);
    ::_exit(98);
}

// Until process nPid is stopped ('T'), or has ended ('Z' until the test reaps it, then no state).
void WaitState(int nPid, char cState)
{
    for (char c = StateOf(nPid); c != cState && !(cState == 'Z' && c == '?'); c = StateOf(nPid))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Client(const T_GONE_CASE& tc, int nSock, int nExtra)
{
    ::signal(SIGALRM, OnStuckClientAlarm);
    ::alarm(kSideBoundSeconds);
    test_params p = Params(CLIENT, tc.nConn);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    int nServer = 0;
    if (!ReadAll(nSock, &nServer, sizeof(nServer))) return 22;
    g_nServer = nServer;
    // One write while the server is there: its key is known before it goes.
    auto* pbMem = static_cast<uint8_t*>(c.bufs[0]);
    const ibv_sge stFirst{reinterpret_cast<uintptr_t>(pbMem), 64, c.mrs[0]->lkey};
    if (PostWrite(c, vPeer[0], stFirst, 100, IBV_SEND_SIGNALED) != 0) return 23;
    const std::vector<ibv_wc> vFirst = PollN(c.send_cq, 1);
    if (vFirst.size() != 1 || vFirst[0].status != IBV_WC_SUCCESS) return 24;
    if (!WriteAll(nSock, "E", 1)) return 25;
    // Once the process has ended its device is gone.
    WaitState(nServer, tc.eEnd == KILLED_WHILE_POSTED ? 'T' : 'Z');
    for (int i = 0; i < tc.nWrites; ++i)
    {
        const ibv_sge stSge{reinterpret_cast<uintptr_t>(pbMem + i * kRegion), static_cast<uint32_t>(kRegion), c.mrs[0]->lkey};
        if (PostWrite(c, vPeer[0], stSge, static_cast<uint64_t>(i), IBV_SEND_SIGNALED, i * kRegion) != 0) return 30 + i;
    }
    if (tc.eEnd == KILLED_WHILE_POSTED)
    {
        ::kill(nServer, SIGKILL);
        WaitState(nServer, 'Z');
    }
    const std::vector<ibv_wc> v = PollN(c.send_cq, tc.nWrites);
    // One write more once they completed: what its post returns, then its completion.
    const int nLate = PostWrite(c, vPeer[0], stFirst, 9, IBV_SEND_SIGNALED);
    // A stream, not "literal" + std::string: GCC 12 at -O3 misreads that form as an overflow.
    std::ostringstream osLate;
    osLate << " then post " << nLate;
    if (nLate == 0)
        for (const ibv_wc& stWc : PollN(c.send_cq, 1)) osLate << ' ' << stWc.wr_id << ':' << stWc.status;
    WriteText(nExtra, CompletionsThenState(c, v) + osLate.str());
    return destroy_test_resources(&c, &p) == 0 ? 0 : 27;
}

TEST_P(RdmaPeerGoneTest, RequestsFailOrDropAsTheTransportSays)
{
    const T_GONE_CASE tc = GetParam();
    const T_PAIR_RESULT st = RunPair([&](int nSock, int) { return Server(tc, nSock); },
                                     [&](int nSock, int nExtra) { return Client(tc, nSock, nExtra); });
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    EXPECT_EQ(st.stServer.nStatus, tc.eEnd == CLOSED_FIRST ? 0 : -SIGKILL) << st.stServer.sOut << st.stServer.sErr;
    EXPECT_EQ(st.stClient.sExtra, tc.pcStatuses);
}

// IBV_WC_RETRY_EXC_ERR is 12, IBV_WC_WR_FLUSH_ERR 5; IBV_QPS_RTS 3, IBV_QPS_ERR 6. A QP in error
// takes a post and flushes it; an unreliable one drops it and completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaPeerGoneTest,
    ::testing::Values(T_GONE_CASE{"ClosedFirst", RC, CLOSED_FIRST, 1, "0:12 qp 6 then post 0 9:5"},
                      T_GONE_CASE{"KilledFirst", RC, KILLED_FIRST, 1, "0:12 qp 6 then post 0 9:5"},
                      T_GONE_CASE{"KilledWhilePosted", RC, KILLED_WHILE_POSTED, 4, "0:12 1:5 2:5 3:5 qp 6 then post 0 9:5"},
                      T_GONE_CASE{"UnreliableClosedFirst", UC, CLOSED_FIRST, 1, "0:0 qp 3 then post 0 9:0"},
                      T_GONE_CASE{"UnreliableKilledFirst", UC, KILLED_FIRST, 1, "0:0 qp 3 then post 0 9:0"},
                      T_GONE_CASE{"UnreliableKilledWhilePosted", UC, KILLED_WHILE_POSTED, 4,
                                  "0:0 1:0 2:0 3:0 qp 3 then post 0 9:0"}),
    [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

}  // namespace
