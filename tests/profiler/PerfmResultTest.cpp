// fmon's result computation from hand-made windows, and the counter increments it is fed.

#include <gtest/gtest.h>

#include <vector>

#include "PerfmMonitor.h"

namespace {

constexpr uint32_t kKw100 = 0, kKx100 = 1;

/// The kw100 clock list with CCLK 1 GHz and VDSPCLK 900 MHz, the others at round values.
std::vector<uint64_t> Kw100Clocks()
{
    std::vector<uint64_t> v(PERFM_CLOCKS, 0);
    const uint64_t an[] = {1000000000, 835000000, 1000000000, 850000000, 650000000, 900000000,
                           800000000,  700000000, 1000000000, 100000000, 200000000, 500000000};
    std::copy(std::begin(an), std::end(an), v.begin());
    return v;
}

/// A 500 ms delta record of a kw100 die: AI busy/total, VDSP 0 busy/total, host to VDSP 0.
T_PERFM_SNAPSHOT Kw100Slot(uint32_t nAiBusy, uint32_t nAiTotal, uint32_t nDspBusy, uint32_t nDspTotal, uint32_t nTx)
{
    T_PERFM_SNAPSHOT t{};
    t.raw.w[28] = nAiBusy;
    t.raw.w[92] = nAiTotal;
    t.raw.w[64] = nDspBusy;
    t.raw.w[93] = nDspTotal;
    t.raw.w[0] = nTx;
    t.raw.w[63] = nTx;
    t.cclk = 1000000;
    t.vdspclk = 900000;
    t.odspclk = 835000;
    t.elapsed = 500;
    t.valid = 1;
    return t;
}

struct T_UTIL_CASE
{
    const char* pcName;
    uint32_t nBusy, nTotal;
    uint64_t nExpect;
};

class CPerfmUtil : public ::testing::TestWithParam<T_UTIL_CASE>
{
};

} // namespace

TEST_P(CPerfmUtil, AiAndDspShares)
{
    const T_UTIL_CASE& c = GetParam();
    const std::vector<T_PERFM_SNAPSHOT> v{Kw100Slot(c.nBusy, c.nTotal, c.nBusy, c.nTotal, 0),
                                          Kw100Slot(c.nBusy, c.nTotal, c.nBusy, c.nTotal, 0)};
    T_PERFM_RESULT r;
    ComputePerfmResult(v.data(), 2, Kw100Clocks().data(), kKw100, r);
    EXPECT_EQ(r.v[0], c.nExpect);
    EXPECT_EQ(r.v[19], c.nExpect);
}

const T_UTIL_CASE kaUtil[] = {
    {"ThreeEighths", 187500000, 500000000, 3750},
    {"BusyEqualToTotal", 500000000, 500000000, 10000},
    {"BusyAboveTotal", 900000000, 500000000, 10000},
    {"Idle", 0, 500000000, 0},
};
INSTANTIATE_TEST_SUITE_P(Perfm, CPerfmUtil, ::testing::ValuesIn(kaUtil),
                         [](const auto& o) { return std::string(o.param.pcName); });

TEST(PerfmResult, MessagesScaleToTheWindow)
{
    // 500 messages per 500 ms: 1,000 over the 1 s window, 5,000 over a full 5 s window.
    std::vector<T_PERFM_SNAPSHOT> v(10, Kw100Slot(0, 500000000, 0, 450000000, 500));
    T_PERFM_RESULT r1, r5;
    ComputePerfmResult(v.data(), 2, Kw100Clocks().data(), kKw100, r1);
    ComputePerfmResult(v.data(), 10, Kw100Clocks().data(), kKw100, r5);
    EXPECT_EQ(r1.v[9], 1000u);    // host->dsp0@host
    EXPECT_EQ(r1.v[18], 1000u);   // host->dsp0@dsp
    EXPECT_EQ(r5.v[9], 5000u);
}

TEST(PerfmResult, ZeroTotalsFallBackToClocksAndTime)
{
    // No total counters: the busy share against clock x elapsed time, the counts against the time.
    std::vector<T_PERFM_SNAPSHOT> v(2, Kw100Slot(250000000, 0, 225000000, 0, 400));
    T_PERFM_RESULT r;
    ComputePerfmResult(v.data(), 2, Kw100Clocks().data(), kKw100, r);
    EXPECT_EQ(r.v[0], 5000u);
    EXPECT_EQ(r.v[19], 5000u);
    EXPECT_EQ(r.v[9], 800u);
}

TEST(PerfmResult, ZeroClocksAndTotalsLeaveZeros)
{
    T_PERFM_SNAPSHOT t = Kw100Slot(250000000, 0, 225000000, 0, 400);
    t.cclk = t.vdspclk = t.odspclk = 0;
    const std::vector<T_PERFM_SNAPSHOT> v(2, t);
    const std::vector<uint64_t> vZero(PERFM_CLOCKS, 0);
    T_PERFM_RESULT r;
    ComputePerfmResult(v.data(), 2, vZero.data(), kKw100, r);
    for (uint64_t n : r.v)
        EXPECT_EQ(n, 0u);
}

TEST(PerfmResult, EmptyWindowAndUnknownFamilyGiveZeros)
{
    const std::vector<T_PERFM_SNAPSHOT> vEmpty(2);
    T_PERFM_RESULT r;
    ComputePerfmResult(vEmpty.data(), 2, Kw100Clocks().data(), kKw100, r);
    for (uint64_t n : r.v)
        EXPECT_EQ(n, 0u);
    const std::vector<T_PERFM_SNAPSHOT> v(2, Kw100Slot(1, 2, 1, 2, 3));
    ComputePerfmResult(v.data(), 2, Kw100Clocks().data(), 2, r);
    for (uint64_t n : r.v)
        EXPECT_EQ(n, 0u);
}

TEST(PerfmResult, Kx100UsesItsOwnWords)
{
    T_PERFM_SNAPSHOT t{};
    t.raw.w[28] = 100;   // AI busy
    t.raw.w[68] = 400;   // AI total
    t.raw.w[59] = 300;   // VDSP 1 busy
    t.raw.w[70] = 400;   // VDSP 1 total
    t.elapsed = 500;
    t.valid = 1;
    const std::vector<T_PERFM_SNAPSHOT> v(2, t);
    std::vector<uint64_t> vClk(PERFM_CLOCKS, 1000000000);
    T_PERFM_RESULT r;
    ComputePerfmResult(v.data(), 2, vClk.data(), kKx100, r);
    EXPECT_EQ(r.v[0], 2500u);
    EXPECT_EQ(r.v[23], 7500u);
}

TEST(PerfmResult, WrappedCounterCountsItsTrueDistance)
{
    T_PERFM_RAW_DATA tPrev{}, tNew{};
    tPrev.w[92] = 0xFFFFFF00;
    tNew.w[92] = 0x100;   // wrapped between the samples
    tPrev.w[28] = 5;
    tNew.w[28] = 3;       // went backwards: counts as a wrap
    PerfmDelta(tNew, tPrev, 28, 132);
    EXPECT_EQ(tNew.w[92], 0x200u);
    EXPECT_EQ(tNew.w[28], 0xFFFFFFFEu);
}
