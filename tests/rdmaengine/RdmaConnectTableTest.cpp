// The QP moves and posting choices, by table: the RTR/RTS attribute masks per transport and side,
// the dual-port map of four QPs, and the post routine chosen per transport x verb x inline with
// the extended work-request calls it makes on the software device (a QP connected to itself).
#include <gtest/gtest.h>

#include <sstream>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

// ---- masks ----
struct T_MASK_CASE
{
    // Also becomes the test's name suffix through the lambda at the end of the table, so it must
    // be unique and hold only characters GoogleTest accepts in a name.
    const char* pcName;
    int nConn;
    int nRole;
    int nDuplex;
    int nRate;
    int nRtr;
    int nRts;   // 0: the QP stays in RTR
};

// GoogleTest prints a parameter with this operator when a case fails; without it the struct would
// show as raw bytes.
std::ostream& operator<<(std::ostream& os, const T_MASK_CASE& st) { return os << st.pcName; }

class RdmaMaskTest : public ::testing::TestWithParam<T_MASK_CASE>
{
};

// The whole RTR mask expected of UC. RC and XRC build on it, while UD and raw Ethernet expect the
// state bit alone because they have no fixed peer to describe.
constexpr int kConnRtr = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN;
// Reliable transports add the receiver-not-ready timer and the limit on incoming reads and
// atomics, neither of which UC has.
constexpr int kRcRtr = kConnRtr | IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC;
// Timeout and retry attributes belong to acknowledged transports, so the UC and UD rows use
// kPlainRts instead.
constexpr int kRcRts = IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                       IBV_QP_MAX_QP_RD_ATOMIC;
constexpr int kPlainRts = IBV_QP_STATE | IBV_QP_SQ_PSN;

TEST_P(RdmaMaskTest, MatchesTheTransport)
{
    const T_MASK_CASE tc = GetParam();
    test_params p = EngineParams(tc.nRole, tc.nConn, WRITE);
    p.duplex = tc.nDuplex;
    p.rate_limit_type = tc.nRate;
    // Starting at -1 matters for the rows that expect 0: an output the call never wrote would fail
    // the comparison instead of passing by chance.
    int nRtr = -1, nRts = -1;
    rdma_connect_masks(&p, 0, &nRtr, &nRts);
    EXPECT_EQ(nRtr, tc.nRtr);
    EXPECT_EQ(nRts, tc.nRts);
}

// Neighbouring rows differ in one input to isolate its effect. RcServerStaysInRtr and
// RcDuplexServer differ only in nDuplex, and the RTS mask goes from 0 to kRcRts; RATE_PP adds just
// IBV_QP_RATE_LIMIT to the client's RTS mask and leaves RTR alone.
INSTANTIATE_TEST_SUITE_P(
    Transports, RdmaMaskTest,
    ::testing::Values(T_MASK_CASE{"RcClient", RC, CLIENT, 0, RATE_DISABLED, kRcRtr, kRcRts},
                      T_MASK_CASE{"RcServerStaysInRtr", RC, SERVER, 0, RATE_DISABLED, kRcRtr, 0},
                      T_MASK_CASE{"RcDuplexServer", RC, SERVER, 1, RATE_DISABLED, kRcRtr, kRcRts},
                      T_MASK_CASE{"RcPacedClient", RC, CLIENT, 0, RATE_PP, kRcRtr, kRcRts | IBV_QP_RATE_LIMIT},
                      T_MASK_CASE{"XrcClient", XRC, CLIENT, 0, RATE_DISABLED, kRcRtr, kRcRts},
                      T_MASK_CASE{"UcClient", UC, CLIENT, 0, RATE_DISABLED, kConnRtr, kPlainRts},
                      T_MASK_CASE{"UdClient", UD, CLIENT, 0, RATE_DISABLED, IBV_QP_STATE, kPlainRts},
                      T_MASK_CASE{"UdServerStaysInRtr", UD, SERVER, 0, RATE_DISABLED, IBV_QP_STATE, 0},
                      T_MASK_CASE{"RawEthClient", RawEth, CLIENT, 0, RATE_DISABLED, IBV_QP_STATE, IBV_QP_STATE},
                      T_MASK_CASE{"DcClient", DC, CLIENT, 0, RATE_DISABLED,
                                  IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU, kRcRts},
                      T_MASK_CASE{"DcTargetStaysInRtr", DC, SERVER, 0, RATE_DISABLED,
                                  IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER, 0}),
    [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

// ---- the dual-port map ----
class RdmaDualPortTest : public qktools::sim::CSimFixture
{
};

TEST_F(RdmaDualPortTest, FourQpsSplitOverThePorts)
{
    const T_CHILD_RESULT st = RunInChild([](int nExtra) {
        test_params p = EngineParams(CLIENT, RC, WRITE);
        p.qp_count = 4;
        p.dualport = 1;
        p.second_ib_port = 1;   // the software device has one port; the map is what matters
        // Must come before OpenAndCreate, since the map read below is expected to start from the
        // first port.
        rdma_reset_dualport_counter();
        test_context c;
        if (const int n = OpenAndCreate(c, p); n != 0) return n;
        std::string s;
        // Joins the entries with commas and no trailing one, so four QPs give a string such as
        // "0,0,1,1".
        for (int i = 0; i < p.qp_count; ++i) s += std::to_string(p.qp_port_map[i]) + (i + 1 < p.qp_count ? "," : "");
        WriteText(nExtra, s);
        // Teardown is part of the check: a failure there turns into status 8, after the map has
        // already been written.
        return destroy_test_resources(&c, &p) == 0 ? 0 : 8;
    });
    // Checked first, because a child that returned early wrote no map and its output explains why.
    ASSERT_EQ(st.nStatus, 0) << st.sOut << st.sErr;
    EXPECT_EQ(st.sExtra, "0,0,1,1");
}

// ---- the post routine and its calls ----
struct T_POST_CASE
{
    const char* pcName;
    int nConn;
    int nVerb;
    int nAtomic;
    bool bInline;
    int nRoutine;
    // Leaves out wr_start and wr_complete, which the test adds around every row.
    const char* pcCalls;   // the wr_* calls of one single-request batch
};

std::ostream& operator<<(std::ostream& os, const T_POST_CASE& st) { return os << st.pcName; }

// Takes WithParamInterface rather than TestWithParam because CSimFixture already supplies the test
// base class.
class RdmaPostRoutineTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_POST_CASE>
{
};

// Runs in the child process. It writes the routine number and the traced calls to nExtra and
// returns 0; 10, 11 and 12 mark a failed connect, a refused routine and missing trace hooks.
int PostOnce(const T_POST_CASE& tc, int nExtra)
{
    test_params p = EngineParams(CLIENT, tc.nConn, tc.nVerb);
    p.atomic_type = tc.nAtomic;
    // RDMA atomics work on exactly 64 bits, so the message has to be 8 bytes.
    if (tc.nVerb == ATOMIC) p.size = 8;
    // Raising the inline limit to the message size makes the message just fit, which is what
    // selects the inline routine.
    if (tc.bInline) p.inline_size = static_cast<int32_t>(p.size);
    test_context c;
    if (const int n = OpenAndCreate(c, p); n != 0) return n;
    // The QP's own destination is passed as both the local and the remote side, which connects it
    // to itself without a peer process.
    std::vector<qp_dest> vSelf = LocalDests(c, p);
    if (connect_qps(&c, vSelf.data(), &p, vSelf.data()) != 0) return 10;
    set_send_wrs(&c, &p, vSelf.data());
    const int nRoutine = post_send_routine_number(&p);
    if (select_post_send(&c.post_send, &p) != 0) return 11;
    auto pfnEnable = Hook<void (*)(int)>("qksim_rdma_trace_enable");
    auto pfnTake = Hook<size_t (*)(char*, size_t)>("qksim_rdma_trace_take");
    if (pfnEnable == nullptr || pfnTake == nullptr) return 12;
    // Switched on only now, after set-up, so the trace covers the single post that follows.
    pfnEnable(1);
    c.post_send(&c, 0, &p);
    // The buffer starts zeroed and is read back as a C string, so the text ends at the first zero
    // byte.
    std::vector<char> vTrace(1 << 14);
    pfnTake(vTrace.data(), vTrace.size());
    std::istringstream is(vTrace.data());
    std::string strCalls;
    // Keeps only lines that begin with "wr_" and joins them with single spaces, dropping any other
    // traced calls.
    for (std::string s; std::getline(is, s);)
        if (s.rfind("wr_", 0) == 0) strCalls += (strCalls.empty() ? "" : " ") + s;
    WriteText(nExtra, std::to_string(nRoutine) + " " + strCalls);
    return 0;
}

TEST_P(RdmaPostRoutineTest, ChoosesAndCalls)
{
    const T_POST_CASE tc = GetParam();
    const T_CHILD_RESULT st = RunInChild([&](int nExtra) { return PostOnce(tc, nExtra); });
    ASSERT_EQ(st.nStatus, 0) << st.sOut << st.sErr;
    // For RcSendSge the whole string is "3 wr_start wr_send wr_set_sge wr_complete", so a wrong
    // number, a wrong order or an extra wr_ call each fails.
    EXPECT_EQ(st.sExtra, std::to_string(tc.nRoutine) + " wr_start " + tc.pcCalls + " wr_complete");
}

// The number alone does not tell every case apart: RcWriteSge and RcWriteImmSge share routine 10
// and differ only in the verb call. UD rows also expect wr_set_ud_addr, as a datagram request
// carries its own destination.
INSTANTIATE_TEST_SUITE_P(
    Family, RdmaPostRoutineTest,
    ::testing::Values(
        T_POST_CASE{"RcSendInline", RC, SEND, FETCH_AND_ADD, true, 1, "wr_send wr_set_inline_data"},
        T_POST_CASE{"RcSendSge", RC, SEND, FETCH_AND_ADD, false, 3, "wr_send wr_set_sge"},
        T_POST_CASE{"RcRead", RC, READ, FETCH_AND_ADD, false, 5, "wr_rdma_read wr_set_sge"},
        T_POST_CASE{"RcFetchAdd", RC, ATOMIC, FETCH_AND_ADD, false, 6, "wr_atomic_fetch_add wr_set_sge"},
        T_POST_CASE{"RcWriteInline", RC, WRITE, FETCH_AND_ADD, true, 7, "wr_rdma_write wr_set_inline_data"},
        T_POST_CASE{"RcCmpSwap", RC, ATOMIC, CMP_AND_SWAP, false, 9, "wr_atomic_cmp_swp wr_set_sge"},
        T_POST_CASE{"RcWriteSge", RC, WRITE, FETCH_AND_ADD, false, 10, "wr_rdma_write wr_set_sge"},
        T_POST_CASE{"RcWriteImmSge", RC, WRITE_IMM, FETCH_AND_ADD, false, 10, "wr_rdma_write_imm wr_set_sge"},
        T_POST_CASE{"UcSendInline", UC, SEND, FETCH_AND_ADD, true, 2, "wr_send wr_set_inline_data"},
        T_POST_CASE{"UcSendSge", UC, SEND, FETCH_AND_ADD, false, 4, "wr_send wr_set_sge"},
        T_POST_CASE{"UcWriteInline", UC, WRITE, FETCH_AND_ADD, true, 8, "wr_rdma_write wr_set_inline_data"},
        T_POST_CASE{"UcWriteSge", UC, WRITE, FETCH_AND_ADD, false, 11, "wr_rdma_write wr_set_sge"},
        T_POST_CASE{"UdSendInline", UD, SEND, FETCH_AND_ADD, true, 14, "wr_send wr_set_ud_addr wr_set_inline_data"},
        T_POST_CASE{"UdSendSge", UD, SEND, FETCH_AND_ADD, false, 16, "wr_send wr_set_ud_addr wr_set_sge"}),
    [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

// A combination without a routine is refused with its message, and nothing is chosen.
TEST(RdmaPostRoutineRefusal, UdWriteHasNoRoutine)
{
    test_params p = EngineParams(CLIENT, UD, WRITE);
    // Starts null so the last check can show that the refusal left it untouched.
    post_send_fn pfn = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(select_post_send(&pfn, &p), 1);
    // Compares the entire captured text, including the space before the newline, so any additional
    // message fails too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "The post send properties are not supported on UD. \n");
    EXPECT_EQ(pfn, nullptr);
}

}  // namespace
