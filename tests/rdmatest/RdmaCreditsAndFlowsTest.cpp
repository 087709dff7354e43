// Receive-credit flow control in the bandwidth loops, and the flow-rule insertion-rate loop, over
// the fake device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "FakeLoopDevice.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaTimed.h"

namespace {

using qkfake::CFakeDevice;
using qkfake::CLoopRun;

struct T_RECEIVER_CREDIT_CASE
{
    const char* pcName;
    int nTxDepth;
};

void PrintTo(const T_RECEIVER_CREDIT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaReceiverCreditTest : public testing::TestWithParam<T_RECEIVER_CREDIT_CASE> {};

// rx_depth 30 gives a credit every 10 receives (counted within rx_depth); a small tx_depth makes
// the receiver wait for its own credit writes before posting the next.
TEST_P(RdmaReceiverCreditTest, ReturnsItsReceiveCountEveryCreditCountAndDrainsAtTheEnd)
{
    CLoopRun r(2, 100, 1, 1);
    r.p.role = SERVER;
    r.p.verb = SEND;
    r.p.rx_depth = 30;
    r.p.tx_depth = GetParam().nTxDepth;
    r.c.recv_posted = 30;
    r.EnableCredits();
    r.RecordCredits();
    r.QueueReceives(200);
    ASSERT_EQ(run_iter_bw_server(&r.c, &r.p), 0);
    const std::vector<uint32_t> vEvery10{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    EXPECT_EQ(r.mCreditsSent[0], vEvery10);
    EXPECT_EQ(r.mCreditsSent[1], vEvery10);
    EXPECT_LE(r.oDev.nMaxOutstanding, r.p.tx_depth);
    EXPECT_TRUE(r.oDev.dSend.empty()) << "credit writes left undrained";
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaReceiverCreditTest,
                         testing::Values(T_RECEIVER_CREDIT_CASE{"RoomyQueue", 128},
                                         T_RECEIVER_CREDIT_CASE{"TwoWritesAtMost", 2}),
                         [](const testing::TestParamInfo<T_RECEIVER_CREDIT_CASE>& i) {
                             return std::string(i.param.pcName);
                         });

struct T_CREDIT_ERROR_CASE
{
    const char* pcName;
    int nTxDepth;
    const char* pcMessage;
};

void PrintTo(const T_CREDIT_ERROR_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaCreditErrorTest : public testing::TestWithParam<T_CREDIT_ERROR_CASE> {};

// A failed credit write is found either while waiting for room or in the final drain.
TEST_P(RdmaCreditErrorTest, FailedCreditWriteFailsTheRun)
{
    CLoopRun r(1, 30, 1, 1);
    r.p.role = SERVER;
    r.p.verb = SEND;
    r.p.rx_depth = 30;
    r.p.tx_depth = GetParam().nTxDepth;
    r.EnableCredits();
    r.oDev.nErrorAt = 0;
    r.QueueReceives(30);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bw_server(&r.c, &r.p), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().pcMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaCreditErrorTest,
    testing::Values(T_CREDIT_ERROR_CASE{"FoundInTheDrain", 128, "Poll send CQ error status=10 qp 0\n"},
                    T_CREDIT_ERROR_CASE{"FoundWhileWaiting", 1, "Poll send CQ error status=10 qp 0 credit=20 scredit=1\n"}),
    [](const testing::TestParamInfo<T_CREDIT_ERROR_CASE>& i) { return std::string(i.param.pcName); });

// The sender keeps fewer than rx_depth messages beyond the receive count its peer last returned;
// the peer returns credits five at a time, one step per poll of the send CQ.
TEST(RdmaSenderCreditTest, NeverRunsAheadOfThePeersReceivesByRxDepth)
{
    CLoopRun r(1, 200, 1, 1);
    r.p.rx_depth = 16;
    r.EnableCredits();
    int64_t nMaxAhead = 0;
    r.oDev.fnOnPost = [&](CFakeDevice&, const ibv_send_wr&) {
        nMaxAhead = std::max(nMaxAhead, static_cast<int64_t>(r.vScnt[0] + 1) - static_cast<int64_t>(r.c.credit_area[0]));
    };
    r.oDev.fnOnSendPoll = [&](CFakeDevice&) {
        r.c.credit_area[0] = static_cast<uint32_t>(std::min<uint64_t>(r.vScnt[0], r.c.credit_area[0] + 5));
    };
    ASSERT_EQ(run_iter_bw(&r.c, &r.p), 0);
    EXPECT_EQ(r.oDev.nPosts, 200);
    EXPECT_EQ(nMaxAhead, 15);
}

// The duplex loop sends and receives on the same QPs: its send CQ carries data completions and
// credit writes alike.
CLoopRun& DuplexSend(CLoopRun& r)
{
    r.p.duplex = 1;
    r.p.verb = SEND;
    for (ibv_send_wr& wr : r.vSendWrs) wr.opcode = IBV_WR_SEND;
    // The peer has received whatever was sent when it is next heard from.
    r.oDev.fnOnSendPoll = [&r](CFakeDevice&) {
        if (r.c.credits_enabled) r.c.credit_area[0] = static_cast<uint32_t>(r.vScnt[0]);
    };
    // A stalled run fails instead of hanging the test.
    r.oDev.nPollLimit = 1000000;
    return r;
}

TEST(RdmaDuplexCreditTest, RdmaWriteCompletionWithoutCreditsIsFatal)
{
    CLoopRun r(1, 10, 1, 1);
    DuplexSend(r);
    ibv_wc wc{};
    wc.opcode = IBV_WC_RDMA_WRITE;
    r.oDev.dSend.push_back(wc);
    r.QueueReceives(10);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bi(&r.c, &r.p), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Polled RDMA_WRITE completion without recv credit request\n");
}

// With tx_depth 2 the third credit write waits for one of the first two to complete; the QP's data
// sends completed first, so the completions met while waiting are data completions and must count.
TEST(RdmaDuplexCreditTest, DataCompletionsMetWhileWaitingForCreditRoomStillCount)
{
    CLoopRun r(1, 60, 1, 1);
    r.p.rx_depth = 30;
    r.p.tx_depth = 2;
    r.EnableCredits();
    DuplexSend(r);
    r.RecordCredits();
    r.QueueReceives(60);
    ASSERT_EQ(run_iter_bi(&r.c, &r.p), 0);
    EXPECT_EQ(r.vScnt[0], 60u);
    EXPECT_EQ(r.vCcnt[0], 60u);
    EXPECT_EQ(r.mCreditsSent[0], (std::vector<uint32_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_TRUE(r.oDev.dSend.empty());
}

// The first credit write fails; the drain at the end then waits only for the two written after it.
TEST(RdmaDuplexCreditTest, FailedCreditWriteEndsTheRunWithoutWaitingForIt)
{
    CLoopRun r(1, 30, 1, 1);
    r.p.rx_depth = 30;
    r.EnableCredits();
    DuplexSend(r);
    r.oDev.nErrorAt = 29;   // 29 data sends fit before the peer is first heard from
    r.QueueReceives(30);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_iter_bi(&r.c, &r.p), 1);
    const std::string s = testing::internal::GetCapturedStderr();
    EXPECT_NE(s.find(" Completion with error at client\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("clean credit"), std::string::npos) << s;
    EXPECT_TRUE(r.oDev.dSend.empty());
}

// ---- flow-rule insertion rate ----

CLoopRun& FlowRun(CLoopRun& r)
{
    r.p.conn_type = RawEth;
    r.p.server_port = 65000;
    r.p.client_port = 65000;
    r.p.local_port = 65000;
    r.p.remote_port = 65000;
    return r;
}

TEST(RdmaFlowRateTest, IterationRunAttachesEveryRuleOnceAndRemovesThemAll)
{
    CLoopRun r(2, 50, 1, 1);
    FlowRun(r);
    ASSERT_EQ(flow_rate_loop(&r.c, &r.p), 0);
    EXPECT_EQ(r.p.flows, 100);
    EXPECT_EQ(r.oDev.nFlowsCreated, 100);
    EXPECT_EQ(r.oDev.nFlowDestroys, 100);
    EXPECT_TRUE(r.oDev.setFlows.empty());
    for (size_t k = 0; k < 100; ++k)
    {
        ASSERT_NE(r.vPost[k], 0u) << k;
        ASSERT_GE(r.vComp[k], r.vPost[k]) << k;
    }
}

struct T_FLOW_FAULT_CASE
{
    const char* pcName;
    int nCreateFailAt;
    int nDestroyFailAt;
    int nResult;
    int nDestroys;   // removals tried: every rule that was created
    const char* pcMessage;
};

void PrintTo(const T_FLOW_FAULT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaFlowFaultTest : public testing::TestWithParam<T_FLOW_FAULT_CASE> {};

TEST_P(RdmaFlowFaultTest, FailuresAreReportedAndNoCreatedRuleIsLeft)
{
    const T_FLOW_FAULT_CASE& t = GetParam();
    CLoopRun r(2, 50, 1, 1);
    FlowRun(r);
    r.oDev.nFlowCreateFailAt = t.nCreateFailAt;
    r.oDev.nFlowDestroyFailAt = t.nDestroyFailAt;
    testing::internal::CaptureStderr();
    EXPECT_EQ(flow_rate_loop(&r.c, &r.p), t.nResult);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), t.pcMessage);
    EXPECT_EQ(r.oDev.nFlowDestroys, t.nDestroys);
    EXPECT_TRUE(r.oDev.setFlows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaFlowFaultTest,
    testing::Values(
        // Fails on the second QP's 11th rule: the 60 made before it are still removed.
        T_FLOW_FAULT_CASE{"CreationFails", 60, -1, 1, 60, "error: Invalid argument\nCouldn't attach QP\n"},
        T_FLOW_FAULT_CASE{"RemovalFails", -1, 7, 0, 100, "error: Device or resource busy\nCouldn't destroy flow\n"}),
    [](const testing::TestParamInfo<T_FLOW_FAULT_CASE>& i) { return std::string(i.param.pcName); });

// A timed run repeats its passes over the same rules until the end; every handle of every pass is
// removed. Each pass's last creation pauses a tenth of the second: a few passes fit in the run on
// any machine, never so many that their handles fill the memory.
TEST(RdmaFlowRateTest, TimedRunKeepsTheRulesOfEveryPassForRemoval)
{
    CLoopRun r(2, 0, 1, 1);
    FlowRun(r);
    r.p.test_type = BY_DURATION;
    r.p.duration = 1;
    r.p.margin = 0;
    constexpr int nPerPass = 2 * (131072 - 65000 - 65000);
    auto* pfnCreate = r.oDev.stVctx.ibv_create_flow;
    static decltype(pfnCreate) s_pfnCreate = nullptr;
    static int s_nCreated = 0;
    s_pfnCreate = pfnCreate;
    s_nCreated = 0;
    r.oDev.stVctx.ibv_create_flow = [](ibv_qp* qp, ibv_flow_attr* a) {
        if (++s_nCreated % nPerPass == 0)
            usleep(100000);
        return s_pfnCreate(qp, a);
    };
    ASSERT_EQ(flow_rate_loop(&r.c, &r.p), 0);
    EXPECT_GT(r.oDev.nFlowsCreated, nPerPass) << "the run ended within its first pass";
    EXPECT_EQ(r.oDev.nFlowDestroys, r.oDev.nFlowsCreated);
    EXPECT_TRUE(r.oDev.setFlows.empty());
    EXPECT_GT(r.p.iters, 0u);
    EXPECT_LE(r.p.iters, static_cast<uint64_t>(r.oDev.nFlowsCreated));
}

}  // namespace
