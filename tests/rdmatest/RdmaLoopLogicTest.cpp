// Bookkeeping of the measurement loops that needs no device: signalled posts, completion credit,
// slot walk and the software rate limiter.
#include <gtest/gtest.h>

#include <vector>

#include "rdmatest/RdmaLoopLogic.h"
#include "rdmatest/RdmaParams.h"

namespace {

struct T_SIGNAL_CASE
{
    uint64_t nIters;
    int nCqMod;
    bool bRemainder;
    uint64_t nSignalled;          // completions the run gets
    std::vector<uint64_t> vLast;  // the last signalled posts, newest last
};

void PrintTo(const T_SIGNAL_CASE& c, std::ostream* pOs) { *pOs << c.nIters << " iterations, cq_mod " << c.nCqMod; }

class RdmaSignalTest : public testing::TestWithParam<T_SIGNAL_CASE> {};

// Walks an iteration run's posts as the sender does and credits each completion.
TEST_P(RdmaSignalTest, EveryCqModthPostIsSignalledAndTheCreditsSumToTheIterations)
{
    const T_SIGNAL_CASE& c = GetParam();
    bool bSignalled = true;   // the prepared request
    std::vector<uint64_t> vSignalled;
    uint64_t nCcnt = 0;
    for (uint64_t nScnt = 0; nScnt < c.nIters;)
    {
        if (rdma_unsignal_before_post(nScnt, c.nCqMod, c.nIters, false)) bSignalled = false;
        if (bSignalled)
        {
            vSignalled.push_back(nScnt);
            nCcnt += rdma_completion_credit(nCcnt, c.nCqMod, c.nIters, c.bRemainder);
        }
        ++nScnt;
        if (rdma_signal_after_post(nScnt, c.nCqMod, c.nIters, false)) bSignalled = true;
    }
    EXPECT_EQ(vSignalled.size(), c.nSignalled);
    ASSERT_GE(vSignalled.size(), c.vLast.size());
    EXPECT_EQ(std::vector<uint64_t>(vSignalled.end() - static_cast<long>(c.vLast.size()), vSignalled.end()), c.vLast);
    // The last post is always signalled, so the run's end is seen.
    EXPECT_EQ(vSignalled.back(), c.nIters - 1);
    if (c.bRemainder)
    {
        EXPECT_EQ(nCcnt, c.nIters);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaSignalTest,
                         testing::Values(T_SIGNAL_CASE{1000, 100, false, 10, {899, 999}},
                                         T_SIGNAL_CASE{1000, 100, true, 10, {999}},
                                         T_SIGNAL_CASE{1050, 100, true, 11, {999, 1049}},
                                         T_SIGNAL_CASE{5, 1, false, 5, {0, 1, 2, 3, 4}},
                                         T_SIGNAL_CASE{1, 100, true, 1, {0}},
                                         T_SIGNAL_CASE{3, 2, true, 2, {1, 2}}),
                         [](const testing::TestParamInfo<T_SIGNAL_CASE>& i) {
                             return "iters" + std::to_string(i.param.nIters) + "_cqmod" +
                                    std::to_string(i.param.nCqMod) + (i.param.bRemainder ? "_remainder" : "");
                         });

TEST(RdmaSignalTest, TimedRunSignalsEveryCqModthPostWithoutAnEnd)
{
    bool bSignalled = true;
    int nSignalled = 0;
    for (uint64_t nScnt = 0; nScnt < 1000;)
    {
        if (rdma_unsignal_before_post(nScnt, 64, 0, true)) bSignalled = false;
        nSignalled += bSignalled ? 1 : 0;
        ++nScnt;
        if (rdma_signal_after_post(nScnt, 64, 0, true)) bSignalled = true;
    }
    EXPECT_EQ(nSignalled, 1000 / 64);
}

TEST(RdmaSlotWalkTest, StepsByWholeCacheLinesAndReturnsAfterAStride)
{
    EXPECT_EQ(rdma_slot_step(1, 64), 64u);
    EXPECT_EQ(rdma_slot_step(64, 64), 64u);
    EXPECT_EQ(rdma_slot_step(65, 64), 128u);
    EXPECT_EQ(rdma_slot_step(0, 64), 64u);
    EXPECT_TRUE(rdma_slot_walks(4096, 2048));
    EXPECT_FALSE(rdma_slot_walks(4096, 2049));
    // 4096-byte stride, 1000-byte messages: four slots of 1024 bytes, then back to the start.
    const uint64_t nBase = 0x10000, nStep = rdma_slot_step(1000, 64);
    std::vector<uint64_t> vAddr;
    uint64_t nAddr = nBase;
    for (uint64_t nCount = 1; nCount <= 9; ++nCount)
    {
        vAddr.push_back(nAddr);
        nAddr = rdma_slot_next(nAddr, nBase, nCount, 4096, nStep);
    }
    EXPECT_EQ(vAddr, (std::vector<uint64_t>{0x10000, 0x10400, 0x10800, 0x10C00, 0x10000, 0x10400, 0x10800, 0x10C00,
                                            0x10000}));
}

TEST(RdmaRateLimiterTest, PacketsPerSecondByUnits)
{
    bool bKnown = false;
    EXPECT_EQ(rdma_rate_pps(100, 65536, UNITS_MBPS, &bKnown), 1600u);
    EXPECT_TRUE(bKnown);
    EXPECT_EQ(rdma_rate_pps(8, 1000, UNITS_GBPS, &bKnown), 1000000u);
    EXPECT_EQ(rdma_rate_pps(12345.9, 1, UNITS_PPS, &bKnown), 12345u);
    EXPECT_EQ(rdma_rate_pps(1, 1, 7, &bKnown), 0u);
    EXPECT_FALSE(bKnown);
    // Below one packet a second the gap would be infinite.
    EXPECT_EQ(rdma_rate_pps(1, 8u << 20, UNITS_MBPS, &bKnown), 0u);
    EXPECT_TRUE(bKnown);
}

TEST(RdmaRateLimiterTest, InitRefusesUnknownUnitsAndAnEndlessGap)
{
    rdma_rate_limiter st;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rdma_rate_limiter_init(&st, 1, 64, 9, 4, 1000), -1);
    EXPECT_EQ(rdma_rate_limiter_init(&st, 1, 8u << 20, UNITS_MBPS, 4, 1000), -1);
    EXPECT_EQ(rdma_rate_limiter_init(&st, 1000, 64, UNITS_PPS, 4, 0), 0);   // no clock: warned, no gap
    EXPECT_EQ(st.gap_cycles, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              " Failed: Unknown rate limit units\n"
              " Failed: rate limit is below one message a second\n"
              "Failed: couldn't acquire cpu frequency for rate limiter.\n");
}

TEST(RdmaRateLimiterTest, BurstsOpenOncePerGapAndCloseAtTheirSize)
{
    rdma_rate_limiter st;
    // 1000 packets a second in bursts of 4 on a 1000 MHz clock: one burst every 4 ms = 4e6 cycles.
    ASSERT_EQ(rdma_rate_limiter_init(&st, 1000, 64, UNITS_PPS, 4, 1000.7), 0);
    EXPECT_EQ(st.gap_cycles, 4000000u);
    uint64_t nNow = 100;
    ASSERT_TRUE(st.begin(nNow));
    int nPosted = 0;
    while (st.open)
    {
        st.count(1);
        ++nPosted;
    }
    EXPECT_EQ(nPosted, 4);
    EXPECT_FALSE(st.begin(nNow + 3999999));   // the QP is skipped until the deadline
    EXPECT_TRUE(st.begin(nNow + 4000000));
    st.count(8);                               // a list longer than the burst closes it at once
    EXPECT_FALSE(st.open);
}

// The cycle counter wraps between two bursts: the gap is still measured by the ticks that passed.
TEST(RdmaRateLimiterTest, GapIsMeasuredAcrossAWrapOfTheCounter)
{
    rdma_rate_limiter st;
    ASSERT_EQ(rdma_rate_limiter_init(&st, 1000, 64, UNITS_PPS, 1, 1000), 0);   // a burst every 1e6 cycles
    const uint64_t nNow = UINT64_MAX - 10;
    ASSERT_TRUE(st.begin(nNow));
    st.count(1);
    EXPECT_FALSE(st.begin(nNow + 5)) << "opened 5 ticks after the last burst";
    EXPECT_FALSE(st.begin(nNow + 999999));   // past the wrap, one tick short of the gap
    EXPECT_TRUE(st.begin(nNow + 1000000));
}

}  // namespace
