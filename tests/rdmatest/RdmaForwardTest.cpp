// The forwarding loop against a scripted device: the verbs calls it makes are the context's
// operations, so a fake context delivers frames one at a time and completes every send.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "RdmaTestSupport.h"
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaRawEth.h"

namespace {

// Addresses that let the fakes tell an arrived frame from a returned one: FakePoll writes A then B
// at the frame's start, and FakePostSend looks for B then A.
const uint8_t g_abA[6] = {0x02, 0, 0, 0, 0, 0xa};
const uint8_t g_abB[6] = {0x02, 0, 0, 0, 0, 0xb};

// Counters that tie the fakes together: posted receives allow deliveries, and sends allow
// completions.
struct T_FAKE_DEVICE
{
    ibv_cq* pSendCq = nullptr;
    uint8_t* pbFrame = nullptr;   // the one slot every frame lands in
    uint64_t nRecvPosted = 0;
    uint64_t nDelivered = 0;
    uint64_t nSent = 0;
    uint64_t nSendsCompleted = 0;
    uint64_t nSwapped = 0;        // sends that saw the arrived frame's MACs swapped
};
T_FAKE_DEVICE g_st;

// Serves both queues. The send queue completes what has been sent and no more. The other queue
// delivers one frame per call, and only while a posted receive is unused, so a loop that posts too
// few receives waits until the alarm.
int FakePoll(ibv_cq* pCq, int nMax, ibv_wc* pWc)
{
    if (pCq == g_st.pSendCq)
    {
        int n = 0;
        for (; n < nMax && g_st.nSendsCompleted < g_st.nSent; ++n, ++g_st.nSendsCompleted) pWc[n] = ibv_wc{};
        return n;
    }
    if (g_st.nDelivered >= g_st.nRecvPosted) return 0;
    // A frame arrives: addressed to us (A) from the peer (B).
    memcpy(g_st.pbFrame, g_abA, 6);
    memcpy(g_st.pbFrame + 6, g_abB, 6);
    ++g_st.nDelivered;
    // A zeroed completion has the status IBV_WC_SUCCESS.
    pWc[0] = ibv_wc{};
    (void)nMax;
    return 1;
}

// Counts one receive per call and does not follow a chain of requests.
int FakePostRecv(ibv_qp*, ibv_recv_wr*, ibv_recv_wr**)
{
    ++g_st.nRecvPosted;
    return 0;
}

int FakePostSend(test_context* c, int, test_params*)
{
    // The address is taken from the send request, so a send that points away from the swapped
    // frame is not counted in nSwapped.
    const auto* pb = reinterpret_cast<const uint8_t*>(c->send_wrs[0].sg_list->addr);
    if (memcmp(pb, g_abB, 6) == 0 && memcmp(pb + 6, g_abA, 6) == 0) ++g_st.nSwapped;
    ++g_st.nSent;
    return 0;
}

struct T_FORWARD_CASE
{
    const char* pcName;
    uint64_t nIters;
    int nRxDepth;
};

class RdmaForwardTest : public testing::TestWithParam<T_FORWARD_CASE> {};

TEST_P(RdmaForwardTest, EveryFrameGoesBackSwapped)
{
    const T_FORWARD_CASE& tc = GetParam();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        alarm(30);   // a loop that waits for frames it never asked for ends the child, not the test
        std::vector<uint8_t> vBuf(256, 0);
        ibv_context stDev{};
        stDev.ops.poll_cq = FakePoll;
        stDev.ops.post_recv = FakePostRecv;
        ibv_cq stSendCq{};
        ibv_cq stRecvCq{};
        // The verbs calls find their operations through the queue's or queue pair's context, so
        // each of these objects must point at stDev.
        stSendCq.context = stRecvCq.context = &stDev;
        ibv_qp stQp{};
        stQp.context = &stDev;
        ibv_qp* apQp[1] = {&stQp};
        ibv_sge stSendSge{};
        stSendSge.addr = reinterpret_cast<uintptr_t>(vBuf.data());
        ibv_send_wr stSendWr{};
        stSendWr.sg_list = &stSendSge;
        stSendWr.send_flags = IBV_SEND_SIGNALED;
        ibv_sge stRecvSge{};
        ibv_recv_wr stRecvWr{};
        stRecvWr.sg_list = &stRecvSge;
        // Send and receive share one buffer: the frame is swapped and sent back where it landed.
        uint64_t nLocal = stSendSge.addr;
        uint64_t nRecvAddr = stSendSge.addr;
        test_context c{};
        c.qps = apQp;
        c.send_cq = &stSendCq;
        c.recv_cq = &stRecvCq;
        c.send_wrs = &stSendWr;
        c.recv_wrs = &stRecvWr;
        c.recv_sges = &stRecvSge;
        c.local_addrs = &nLocal;
        c.recv_addrs = &nRecvAddr;
        c.post_send = FakePostSend;
        c.msg_size = 64;
        c.slot_stride = 64;
        c.cache_line = 64;
        test_params p{};
        p.role = SERVER;
        p.conn_type = RawEth;
        p.qp_count = 1;
        p.iters = tc.nIters;
        p.tx_depth = 4;
        p.rx_depth = tc.nRxDepth;
        p.cq_mod = 1;
        p.post_list = 1;
        p.skip_peak = 1;
        // Cleared before the pointers are set, and both must be in place before the loop first
        // polls.
        g_st = T_FAKE_DEVICE{};
        g_st.pSendCq = &stSendCq;
        g_st.pbFrame = vBuf.data();
        const int nRet = run_forward_loop(&c, &p);
        // The counts were made in the child's memory, so they travel back to the parent as text.
        qktest::WriteText(nExtra, std::to_string(g_st.nRecvPosted) + " " + std::to_string(g_st.nSent) + " " +
                                      std::to_string(g_st.nSwapped));
        return nRet;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    const std::string sN = std::to_string(tc.nIters);
    // Receives, sends and swapped sends must each equal the iteration count exactly. For 10 frames
    // at depth 4, the 2 left after two full depths must be posted and no more; for 3 frames, the
    // depth must not raise the count to 4.
    EXPECT_EQ(st.sExtra, sN + " " + sN + " " + sN);
}

INSTANTIATE_TEST_SUITE_P(Cases, RdmaForwardTest,
                         testing::Values(T_FORWARD_CASE{"MultipleOfDepth", 8, 4}, T_FORWARD_CASE{"NotAMultiple", 10, 4},
                                         T_FORWARD_CASE{"FewerThanDepth", 3, 4}),
                         [](const testing::TestParamInfo<T_FORWARD_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
