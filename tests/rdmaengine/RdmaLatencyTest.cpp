// The latency loops between two engine processes on the software RDMA device: ping-pong through
// memory, through receive completions and with sends, the one-sided loop and burst latency with
// its responder. A lost message would leave a loop spinning: each side has an alarm.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaOob.h"

namespace {

using namespace qktest;

using loop_fn = int (*)(test_context*, test_params*);

struct T_LAT_CASE
{
    const char* pcName;
    int nConn;
    int nVerb;
    loop_fn fnServer;   // nullptr: the server only holds its resources until the client is done
    loop_fn fnClient;
    int nBurst = 0;
    int nEventDriven = 0;
    const char* pcClientEnd = "0 300";   // the client loop's result and the posts it stamped
    int nTxDepth = 64;                     // burst rows
};

std::ostream& operator<<(std::ostream& os, const T_LAT_CASE& st) { return os << st.pcName; }

class RdmaLatencyTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_LAT_CASE>
{
};

// Past 255, where the ping-pong bytes wrap.
constexpr uint64_t kIters = 300;

int Side(const T_LAT_CASE& tc, int nRole, int nSock, int nExtra)
{
    ::alarm(kSideBoundSeconds);
    // Burst latency is measured under load: the kind whose client keeps the slot addresses and stamps
    // completions, both sides posting.
    test_params p = EngineParams(nRole, tc.nConn, tc.nVerb, tc.nBurst > 0 ? KIND_LAT_UNDER_LOAD : KIND_LAT);
    p.duplex = tc.nBurst > 0;
    p.iters = kIters;
    p.event_driven = tc.nEventDriven;
    if (tc.nBurst > 0)
    {
        p.burst_size = tc.nBurst;
        p.reply_every = 1;
        p.tx_depth = tc.nTxDepth;
        p.rx_depth = 64;
    }
    test_context c;
    if (const int n = OpenAndCreate(c, p); n != 0) return n;
    std::vector<qp_dest> vLocal(static_cast<size_t>(p.qp_count));
    if (set_local_dest(&c, &p, vLocal.data()) != 0) return 19;
    std::vector<qp_dest> vPeer;
    if (const int n = ConnectToPeer(c, p, nSock, vLocal, vPeer); n != 0) return n;
    if ((tc.nVerb == SEND || tc.nVerb == WRITE_IMM) && post_initial_recvs(&c, &p) != 0) return 22;
    set_send_wrs(&c, &p, vPeer.data());
    // An arm sees only later completions: arm before the peer may send.
    if (p.event_driven && (ibv_req_notify_cq(c.send_cq, 0) != 0 || (c.recv_cq && ibv_req_notify_cq(c.recv_cq, 0) != 0)))
        return 24;
    // Both sides ready before either posts: a send must find the peer's receives posted.
    char cReady = 'R';
    if (!WriteAll(nSock, &cReady, 1) || !ReadAll(nSock, &cReady, 1)) return 23;
    const loop_fn fn = nRole == SERVER ? tc.fnServer : tc.fnClient;
    const int nLoop = fn != nullptr ? fn(&c, &p) : 0;
    int nStamped = 0;
    if (fn != nullptr)
        for (uint64_t i = 0; i < kIters; ++i) nStamped += p.post_stamps[i] != 0 ? 1 : 0;
    WriteText(nExtra, std::to_string(nLoop) + " " + std::to_string(nStamped));
    if (!WriteAll(nSock, &cReady, 1) || !ReadAll(nSock, &cReady, 1)) return 25;
    return destroy_test_resources(&c, &p) == 0 ? 0 : 26;
}

TEST_P(RdmaLatencyTest, BothSidesCompleteEveryIteration)
{
    const T_LAT_CASE tc = GetParam();
    const T_PAIR_RESULT st = RunPair([&](int nSock, int nExtra) { return Side(tc, SERVER, nSock, nExtra); },
                                     [&](int nSock, int nExtra) { return Side(tc, CLIENT, nSock, nExtra); });
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr << "\nclient " << st.stClient.nStatus
                                      << ": " << st.stClient.sOut << st.stClient.sErr;
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    EXPECT_EQ(st.stClient.sExtra, tc.pcClientEnd) << st.stClient.sErr;
    if (tc.fnServer != nullptr && tc.nBurst == 0)
    {
        EXPECT_EQ(st.stServer.sExtra, "0 300") << st.stServer.sErr;
    }
    if (std::string(tc.pcClientEnd) != "0 300")
    {
        EXPECT_NE(st.stClient.sErr.find(" Completion with error at client\n"), std::string::npos) << st.stClient.sErr;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, RdmaLatencyTest,
    ::testing::Values(T_LAT_CASE{"RcWrite", RC, WRITE, lat_loop_write, lat_loop_write},
                      T_LAT_CASE{"UcWrite", UC, WRITE, lat_loop_write, lat_loop_write},
                      T_LAT_CASE{"RcWriteImm", RC, WRITE_IMM, lat_loop_write_imm, lat_loop_write_imm},
                      T_LAT_CASE{"RcSend", RC, SEND, lat_loop_send, lat_loop_send},
                      T_LAT_CASE{"UdSend", UD, SEND, lat_loop_send, lat_loop_send},
                      // The software device offers no reads: the error completion ends the loop.
                      T_LAT_CASE{"RcReadFailsOnItsErrorCompletion", RC, READ, nullptr, lat_loop_one_sided, 0, 0, "1 1"},
                      // Sleeping on completion events: each wake must find the completion that raised it.
                      T_LAT_CASE{"RcSendEvents", RC, SEND, lat_loop_send, lat_loop_send, 0, 1},
                      T_LAT_CASE{"UdSendEvents", UD, SEND, lat_loop_send, lat_loop_send, 0, 1},
                      T_LAT_CASE{"RcReadEventsFailsOnItsErrorCompletion", RC, READ, nullptr, lat_loop_one_sided, 0, 1, "1 1"},
                      T_LAT_CASE{"RcSendBurst", RC, SEND, lat_loop_burst_server, lat_loop_burst, 4},
                      // Bursts smaller than the responder's 16-completion poll.
                      T_LAT_CASE{"RcSendBurstOfOne", RC, SEND, lat_loop_burst_server, lat_loop_burst, 1},
                      // The responder's replies wait for room in its send queue: a dropped one
                      // would leave the sender waiting for it.
                      T_LAT_CASE{"RcSendBurstThroughOneDeepSendQueue", RC, SEND, lat_loop_burst_server, lat_loop_burst, 4,
                                 0, "0 300", 1}),
    [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

}  // namespace
