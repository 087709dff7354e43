/*
 * Checks the arithmetic that turns two counter snapshots into utilisation figures, using numbers
 * that can be worked out by hand. The snapshot builders scale their counters by a step, so going
 * from step 0 to step 1 yields the per-step counts as differences. The codec formula gives a
 * percentage, the two snapshot functions give fractions of 1. Clocks scale the count ratio and
 * cancel when they are equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "telemetry/CsrmUtil.h"

using namespace qktools;

namespace {

// One call of the codec formula: 100 * (total difference / MCU difference) * (nRefClk /
// nCodecClk). The first case gives 100 * 200 / 400 * 500 / 500 = 50.
struct T_CODEC_CASE
{
    const char* pcName;
    uint32_t nTotalNew, nTotalOld, nMcuNew, nMcuOld;
    uint64_t nCodecClk, nRefClk;
    double dExpect;   // NaN: not a number expected
};

// Differences are taken modulo 2^32: 5 - 0xFFFFFFF0 is 21, and 21 / 21 gives 100. A reference that
// stands still divides by 1. A zero codec clock makes the clock ratio infinite, and 0 times
// infinity is NaN.
const T_CODEC_CASE kastCodec[] = {
    {"EqualClocksGiveTheCountRatio", 300, 100, 1400, 1000, 500, 500, 50.0},
    {"ClockRatioScales", 300, 100, 1400, 1000, 400, 800, 100.0},
    {"ReferenceStillCountsAsOne", 1, 0, 77, 77, 100, 100, 100.0},
    {"WrappedCycleCounter", 5, 0xFFFFFFF0, 121, 100, 1, 1, 100.0},
    {"ZeroCodecClockIsInfinite", 10, 0, 10, 0, 0, 100, INFINITY},
    {"ZeroCodecClockWithoutWorkIsNoNumber", 0, 0, 10, 0, 0, 100, NAN},
};

class CCodecUtilTest : public ::testing::TestWithParam<T_CODEC_CASE>
{
};

TEST_P(CCodecUtilTest, Formula)
{
    const T_CODEC_CASE& st = GetParam();
    const double d = CodecUtilPercent(st.nTotalNew, st.nTotalOld, st.nMcuNew, st.nMcuOld, st.nCodecClk, st.nRefClk);
    // NaN is unequal even to itself, so it needs its own check; infinity passes the ordinary
    // comparison.
    if (std::isnan(st.dExpect))
        EXPECT_TRUE(std::isnan(d));
    else
        EXPECT_DOUBLE_EQ(d, st.dExpect);
}

// GoogleTest builds test names from pcName, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CCodecUtilTest, ::testing::ValuesIn(kastCodec),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(IsAllZero, OneNonZeroByteAnywhereCounts)
{
    std::vector<uint8_t> v(628);
    EXPECT_EQ(IsAllZero(v.data(), v.size()), 1);
    // First, middle and last byte, so a scan that misses either end is noticed.
    for (const size_t n : {size_t{0}, size_t{313}, size_t{627}})
    {
        v[n] = 0x80;
        EXPECT_EQ(IsAllZero(v.data(), v.size()), 0) << n;
        v[n] = 0;
    }
    EXPECT_EQ(IsAllZero(v.data(), 0), 1);
}

// Step 0 is the older snapshot, step 1 the newer. The second decoder goes from 0xFFFFFFF0 to 74
// busy and 84 total, which still differ by 90 and 100.
T_CSRM_V1 V1(uint32_t nStep)
{
    T_CSRM_V1 st{};
    st.ai_busy_cycle = 100 * nStep;
    st.ai_total_cycle = 400 * nStep;
    for (uint32_t k = 0; k < 4; ++k)
        st.vemcu_ai_cycle[k] = {(10 + 10 * k) * nStep, 100 * nStep};
    st.vdmcu[0] = {30 * nStep, 100 * nStep};
    st.vdmcu[1] = {0xFFFFFFF0u + 90 * nStep, 0xFFFFFFF0u + 100 * nStep};   // wraps between the snapshots
    return st;
}

TEST(CalCsrmUtil, FractionsFromTwoSnapshots)
{
    double dAi = 0;
    double adDec[2] = {};
    double adEnc[4] = {};
    // Equal MHz clocks: every figure is the plain count ratio.
    ASSERT_EQ(CalCsrmUtil(100000000, 100000000, 100000000, dAi, adDec, adEnc, V1(0), V1(1), 0), 0);
    EXPECT_DOUBLE_EQ(dAi, 0.25);
    EXPECT_DOUBLE_EQ(adDec[0], 0.3);
    EXPECT_DOUBLE_EQ(adDec[1], 0.9);
    EXPECT_DOUBLE_EQ(adEnc[0], 0.25 * (0.1 + 0.2 + 0.3 + 0.4));   // chip kind 0: the mean
    EXPECT_DOUBLE_EQ(adEnc[3], 0.4);
    // Chip kind 2 reports the first encoder's own 10 / 100 instead of the mean.
    ASSERT_EQ(CalCsrmUtil(100000000, 100000000, 100000000, dAi, adDec, adEnc, V1(0), V1(1), 2), 0);
    EXPECT_DOUBLE_EQ(adEnc[0], 0.1);
}

TEST(CalCsrmUtil, ZeroClockTouchesNothingAndStillReferencesKeepCallerValues)
{
    // Start values above 1 show both an unwanted write and a clamp.
    double dAi = 7;
    double adDec[2] = {5, 5};
    double adEnc[4] = {5, 5, 5, 5};
    EXPECT_EQ(CalCsrmUtil(1, 0, 1, dAi, adDec, adEnc, V1(0), V1(1), 0), 0);
    EXPECT_EQ(dAi, 7);
    EXPECT_EQ(adDec[0], 5);
    // The AI reference did not move: the caller's value stays, clamped to 1.
    EXPECT_EQ(CalCsrmUtil(1000000, 1000000, 1000000, dAi, adDec, adEnc, V1(1), V1(1), 0), 0);
    EXPECT_EQ(dAi, 1.0);
    EXPECT_EQ(adEnc[1], 5);
    // A decoder clock below 1 MHz counts 0 MHz: an infinite ratio, clamped.
    EXPECT_EQ(CalCsrmUtil(100000000, 999999, 100000000, dAi, adDec, adEnc, V1(0), V1(1), 0), 0);
    EXPECT_EQ(adDec[0], 1.0);
}

// Four VDSPs at 20 of 100 and eight ODSPs at 80 of 100; the last of each group has its busy count
// outside the array.
T_CSRM_V2 V2(uint32_t nStep)
{
    T_CSRM_V2 st{};
    st.ai_total_cycle = 1000 * nStep;
    st.ai_busy_cycle = 500 * nStep;
    for (int k = 0; k < 3; ++k)
        st.vdsp[k].busy = 20 * nStep;
    st.vdsp3_ai_cycle = 20 * nStep;
    for (int k = 0; k < 4; ++k)
        st.perf_ai_vdsp_cycle[k] = 100 * nStep;
    for (int k = 0; k < 7; ++k)
        st.odsp[k].busy = 80 * nStep;
    st.odsp7_ai_cycle = 80 * nStep;
    for (int k = 0; k < 8; ++k)
        st.perf_ai_odsp_cycle[k] = 100 * nStep;
    for (int k = 0; k < 3; ++k)
        st.vdmcu_ai_cycle[k] = {60 * nStep, 100 * nStep};
    for (int k = 0; k < 4; ++k)
        st.vemcu_ai_cycle[k] = {40 * nStep, 100 * nStep};
    return st;
}

struct T_DSP_CASE
{
    const char* pcName;
    uint32_t nMask;
    uint32_t nDspClk;
    double dDsp;
};

// Each set bit of nMask adds one ODSP to the mean, while the four VDSPs count under every mask:
// 0x81 gives (0.8 + 1.6) / 6 = 0.4.
const T_DSP_CASE kastDsp[] = {
    {"VdspsOnly", 0x00, 700000000, 0.2},
    {"AllOdsps", 0xFF, 700000000, (4 * 0.2 + 8 * 0.8) / 12},
    {"TwoOdsps", 0x81, 700000000, (4 * 0.2 + 2 * 0.8) / 6},
    {"DspClockBelowOneMhz", 0xFF, 0, (4 * 0.2 + 8 * 0.8) / 12},
};

class CCsrm2Test : public ::testing::TestWithParam<T_DSP_CASE>
{
};

TEST_P(CCsrm2Test, MeansOverTheUnits)
{
    double dAi = 0;
    double dDec = 0;
    double dEnc = 0;
    double dDsp = 0;
    const T_DSP_CASE& st = GetParam();
    // The DSP clock is passed twice with the same value, so the expected load stays the count
    // ratio at 700 MHz and at 0.
    ASSERT_EQ(CalCsrmUtil2(100000000, 100000000, 100000000, st.nDspClk, dAi, dDec, V2(0), V2(1), dEnc, dDsp, st.nMask,
                           st.nDspClk),
              0);
    EXPECT_DOUBLE_EQ(dAi, 0.5);
    EXPECT_DOUBLE_EQ(dDec, 0.6);
    EXPECT_DOUBLE_EQ(dEnc, 0.4);
    EXPECT_DOUBLE_EQ(dDsp, st.dDsp);
}

INSTANTIATE_TEST_SUITE_P(Masks, CCsrm2Test, ::testing::ValuesIn(kastDsp),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace
