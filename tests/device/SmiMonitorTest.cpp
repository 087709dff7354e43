#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SimDieMemory.h"
#include "SmiTestSupport.h"
#include "driver/RequestCodes.h"

using namespace qktools;

namespace {

struct T_BASE_CASE
{
    const char* pcName;
    int nHWFlag;
    uint64_t nBase;
};

const T_BASE_CASE kaBaseCases[] = {
    {"Type0Index0", 0, 0xF002D0},           {"Type0Index5", 5, 0x10002D0},
    {"Type1Index7", 0x10007, 0xE00058},     {"Type1Index8", 0x10008, 0},
    {"Type2Index3", 0x20003, 0x680058},     {"Type2Index4", 0x20004, 0},
    {"Type3", 0x30000, 0},                  {"Negative", -1, 0},
};

class CPerfMonBaseTest : public ::testing::TestWithParam<T_BASE_CASE>
{
};

TEST_P(CPerfMonBaseTest, Table)
{
    CSMI o;
    o.Init();
    EXPECT_EQ(o.GetPerfMonBaseAddr(GetParam().nHWFlag), GetParam().nBase);
}

INSTANTIATE_TEST_SUITE_P(Selectors, CPerfMonBaseTest, ::testing::ValuesIn(kaBaseCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(McMonitorWord, SelectionAndDirectionBits)
{
    CSMI o;
    EXPECT_EQ(o.MakeMcMonitorWord(4, 1), (1u << 0) | (1u << 14) | (1u << 19));
    EXPECT_EQ(o.MakeMcMonitorWord(0, 0), 1u);
}

TEST(McMonitorCounts, WrappedCounterCountsFullDistance)
{
    CSMI o;
    ASSERT_EQ(o.Init(), 1);
    T_MC_MONITOR_ENTRY ast[QK_MC_MONITORS] = {};
    const uint32_t anFirst[QK_MC_MONITORS] = {0xFFFFFFF0, 0x10, 0, 7};
    const uint32_t anSecond[QK_MC_MONITORS] = {0x10, 0x30, 0, 7};
    const uint64_t anExpect[QK_MC_MONITORS] = {0x20, 0x20, 0, 0};
    for (uint32_t m = 0; m < QK_MC_MONITORS; ++m)
        ast[m].counter = anFirst[m];
    T_MC_BW_RESULT st{};
    ASSERT_EQ(o.CalcMcMonitorCounts(ast, 3, 1, &st), 0);
    for (uint32_t m = 0; m < QK_MC_MONITORS; ++m)
        ast[m].counter = anSecond[m];
    ASSERT_EQ(o.CalcMcMonitorCounts(ast, 3, 1, &st), 0);
    for (uint32_t m = 0; m < QK_MC_MONITORS; ++m)
    {
        const uint64_t n = st.counts[3][1][m];
        EXPECT_EQ(n, anExpect[m]) << "monitor " << m;
    }
    EXPECT_EQ(st.valid, 1);
    EXPECT_EQ(o.CalcMcMonitorCounts(nullptr, 0, 0, &st), 0);
    EXPECT_EQ(o.CalcMcMonitorCounts(ast, 5, 0, &st), -1);   // no snapshot slot for selection 5
}

class CSmiMonitorTest : public qktest::CSmiFixture
{
protected:
    uint32_t Register(uint64_t nAddr)
    {
        uint32_t n = 0;
        EXPECT_EQ(Sim().ReadCard(Die(0), nAddr, &n, sizeof n), 0);
        return n;
    }
};

TEST_F(CSmiMonitorTest, McMonitorCountsWhileEnabled)
{
    auto p = Channel();
    const T_PERFMON_SETTINGS st{p->MakeMcMonitorWord(2, 1), 0, 0};
    ASSERT_EQ(p->StartPerfMon(&st, 4, 0x20001, 1), 1);
    EXPECT_EQ(Sent(QK_IOC_MC_MONITOR).size(), 3u);
    uint32_t nControl = 0;
    const uint32_t nBefore = sim::McCounter(Sim(), Die(0), 1, &nControl);
    EXPECT_EQ(nControl, st.control);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint32_t nLater = sim::McCounter(Sim(), Die(0), 1);
    EXPECT_GT(nLater, nBefore);
    ASSERT_EQ(p->StopPerfMon(0x20001), 1);
    const uint32_t nStopped = sim::McCounter(Sim(), Die(0), 1, &nControl);
    EXPECT_EQ(nControl, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(sim::McCounter(Sim(), Die(0), 1), nStopped);
    EXPECT_EQ(sim::McCounter(Sim(), Die(0), 0), 0u);   // never enabled
}

TEST_F(CSmiMonitorTest, PerfMonRegisterSequences)
{
    auto p = Channel();
    const uint64_t nBase = p->GetPerfMonBaseAddr(0x10002);
    const T_PERFMON_SETTINGS st{0, 0x55, 0x1000};
    ASSERT_EQ(p->StartPerfMon(&st, 4, 0x10002, 0), 1);
    EXPECT_EQ(Sent(QK_IOC_MC_MONITOR).size(), 5u);   // the clear, then enable, timer, select, start
    EXPECT_EQ(Register(nBase + QK_PERFMON_EN_AT), 3u);
    EXPECT_EQ(Register(nBase + QK_PERFMON_DATA_SEL_AT), 0x55u);
    EXPECT_EQ(Register(nBase + QK_PERFMON_TIMER_AT), 0x1000u);
    Mark();
    ASSERT_EQ(p->StopPerfMon(0x10002), 1);
    EXPECT_EQ(Sent(QK_IOC_MC_MONITOR).size(), 3u);   // clear, flag off, the empty descriptor
    EXPECT_EQ(Register(nBase + QK_PERFMON_EN_AT), 0u);
    EXPECT_EQ(Register(nBase + QK_PERFMON_TIMER_AT), 0u);
}

TEST_F(CSmiMonitorTest, RefusedSequencesSendNothing)
{
    auto p = Channel();
    const T_PERFMON_SETTINGS st{1, 0, 0};
    EXPECT_EQ(p->StartPerfMon(nullptr, 4, 0x20000, 0), 0);
    EXPECT_EQ(p->StartPerfMon(&st, 0, 0x20000, 0), 0);
    EXPECT_EQ(p->StartPerfMon(&st, 4, 0x20004, 0), 0);
    EXPECT_EQ(p->ClearPerfMonFlag(0x10008, 1), 0);
    EXPECT_TRUE(Sent(QK_IOC_MC_MONITOR).empty());
}

TEST_F(CSmiMonitorTest, MeasuredBandwidthFollowsTheCounterRate)
{
    constexpr uint64_t kRate = 8000000;   // counts per second of each of the four monitors
    ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "mc_counter_rate", kRate), 0);
    auto p = Channel();
    T_DDR_BW_RESULT st{};
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_EQ(p->MeasureMcDDRBandwidth(&st), 0);
    const auto nWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // Both the counted time of every monitor and the run-to-run duration lie between the 100 ms pause
    // and the whole call, so the measurement lies within that ratio of the true rate however slowly
    // the call ran (2 ms allow for millisecond stamps and the short stops while reprogramming).
    const double dTrue = 40.0 * kRate * 16 / (1 << 20);
    const double dSlack = static_cast<double>(nWallMs + 2) / 98.0;
    EXPECT_GE(static_cast<double>(st.upstream), dTrue / dSlack - 1);
    EXPECT_LE(static_cast<double>(st.upstream), dTrue * dSlack);
    EXPECT_EQ(st.downstream, st.upstream);
}

TEST_F(CSmiMonitorTest, IdleControllersMeasureZero)
{
    ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "mc_counter_rate", 0), 0);
    auto p = Channel();
    T_DDR_BW_RESULT st{1, 1};
    ASSERT_EQ(p->MeasureMcDDRBandwidth(&st), 0);
    EXPECT_EQ(st.upstream, 0u);
    EXPECT_EQ(st.downstream, 0u);
}

// Only a whole counter read is a snapshot: a short one counts nothing for its selection and keeps
// the selection's last snapshot, however few bytes it lacks.
TEST_F(CSmiMonitorTest, ShortCounterReadIsNoSnapshot)
{
    auto p = Channel();
    ASSERT_EQ(p->GetMcDDRBandwidth(), 0);   // every selection has a snapshot, the read buffer the last one's counters
    const uint32_t anLength[] = {1, QK_MC_ENTRIES_AT + QK_MC_MONITORS * sizeof(T_MC_MONITOR_ENTRY) - 1,
                                 QK_MC_READ_SIZE - 1};
    for (const uint32_t nLength : anLength)
    {
        ASSERT_EQ(Sim().ClearFaults(), 0);
        sim::T_SIM_FAULT stRule;
        stRule.strKind = "read_length";
        stRule.strWhen = "once";   // the run's first read: selection 0, direction 0
        stRule.nValue = nLength;
        Fault(stRule);
        T_MC_BW_SNAPSHOT stBefore;
        std::memcpy(&stBefore, p->m_pMcBwSnap.get(), sizeof stBefore);
        ASSERT_EQ(p->GetMcDDRBandwidth(), 0);
        T_MC_BW_SNAPSHOT stAfter;
        std::memcpy(&stAfter, p->m_pMcBwSnap.get(), sizeof stAfter);
        T_MC_BW_RESULT stResult;
        std::memcpy(&stResult, p->m_pMcBwResult.get(), sizeof stResult);
        EXPECT_EQ(std::memcmp(stAfter.slot[0], stBefore.slot[0], sizeof stBefore.slot[0]), 0)
            << "a read of " << nLength << " bytes was taken for a snapshot";
        EXPECT_NE(std::memcmp(stAfter.slot[1], stBefore.slot[1], sizeof stBefore.slot[1]), 0) << "the run went on";
        for (uint32_t m = 0; m < QK_MC_MONITORS; ++m)
        {
            const uint64_t n = stResult.counts[0][0][m];
            EXPECT_EQ(n, 0u) << nLength << " bytes, monitor " << m;
        }
    }
}

// The measured run is the second: when it read no counters nothing was measured, whatever the first
// run read.
TEST_F(CSmiMonitorTest, MeasurementWithoutCounterReadsFails)
{
    struct T_CASE
    {
        const char* pcName;
        uint32_t nAfter;   // reads that pass before every read hands back nothing
    } const aCases[] = {{"NoReadOfTheSecondRun", QK_MC_SELECTIONS * QK_MC_DIRECTIONS}, {"NoReadAtAll", 0}};
    auto p = Channel();
    for (const T_CASE& c : aCases)
    {
        ASSERT_EQ(Sim().ClearFaults(), 0);
        sim::T_SIM_FAULT stRule;
        stRule.strKind = "read_length";
        stRule.nAfter = c.nAfter;
        stRule.nValue = 0;
        Fault(stRule);
        T_DDR_BW_RESULT st{7, 7};
        EXPECT_EQ(p->MeasureMcDDRBandwidth(&st), -1) << c.pcName;
        EXPECT_EQ(st.upstream, 7u) << c.pcName;
        EXPECT_EQ(st.downstream, 7u) << c.pcName;
    }
}

/// A port's count step large enough that a count times its scale passes 2^64.
constexpr uint64_t knLargeStep = 1ULL << 51;

class CKxBandwidthTest : public qktest::CSmiFixture
{
};

// The rates are exact for the large counts of a busy card: the KX100 detail scales each count of the
// driver's sample by 10^6 / interval.
TEST_F(CKxBandwidthTest, LargeCountsGiveExactRates)
{
    ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "ddr_count_step", knLargeStep), 0);
    constexpr uint64_t knTick = 4;   // the tick of the driver's next answer
    const uint64_t nBefore = knTick - 1;
    ASSERT_EQ(Sim().DieMemory(0)->Write(sim::QK_SIM_DRV_AT + sim::QK_SIM_DRV_TICK, &nBefore, sizeof nBefore), 0);
    auto p = Channel();
    T_DDR_BW_DETAIL st{};
    ASSERT_EQ(p->GetDDRBandwidthDetail(&st, 2000000), 0);   // counts of 2 s
    // Port n of controller m counted (tick × step + 16 m + n) × 3 up and × 2 down.
    EXPECT_EQ(st.mc[0][0].upstream, knTick * knLargeStep * 3 / 2);
    EXPECT_EQ(st.mc[7][3].downstream, knTick * knLargeStep + 7 * 16 + 3);
}

TEST_F(CKxBandwidthTest, ZeroIntervalRefusedBeforeFetching)
{
    auto p = Channel();
    ASSERT_EQ(BoardFamily(p->m_nBoardType), EBoardFamily::KX100);
    T_DDR_BW_DETAIL st{};
    EXPECT_EQ(p->GetDDRBandwidthDetail(&st, 0), -EINVAL);
    EXPECT_TRUE(Sent(QK_IOC_PCIE_FETCH).empty());
}

TEST_F(CKxBandwidthTest, OldInterfaceWhenTheMonitorFails)
{
    auto p = Channel();
    sim::T_SIM_FAULT stFault;
    stFault.strKind = "errcode";
    stFault.nValue = -95;
    stFault.onFlag = PCIE_CMD_FLAG_DDR_BANDWIDTH_MONITOR;
    Fault(stFault);
    std::vector<T_DDR_BW_RESULT> v;
    ASSERT_EQ(p->GetDDRBandwidth(2048, v, nullptr, 10000), 0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_GT(v[0].upstream, 0u);
    stFault.onFlag = PCIE_CMD_FLAG_DDR_BANDWIDTH;
    Fault(stFault);
    EXPECT_EQ(p->GetDDRBandwidth(2048, v, nullptr, 10000), -95);
    EXPECT_TRUE(v.empty());
}

class CKwBandwidthTest : public qktest::CKw100SmiFixture
{
};

TEST_F(CKwBandwidthTest, DetailFromTwoDriverSamples)
{
    auto p = Channel();
    ASSERT_EQ(BoardFamily(p->m_nBoardType), EBoardFamily::KW100);
    std::vector<T_DDR_BW_RESULT> v;
    T_DDR_BW_DETAIL st{};
    ASSERT_EQ(p->GetDDRBandwidth(2048, v, &st, 10000), 0);
    // The simulated driver's second sample lies 3000 counts up and 2000 down above the first, 10 ms on.
    EXPECT_EQ(st.mc[0][0].upstream, 3000u * 16000 / 10);
    EXPECT_EQ(st.mc[3][4].downstream, 2000u * 16000 / 10);
    EXPECT_EQ(st.mc[4][0].upstream, 0u);   // outside the family's controllers
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].upstream, (20u * 3000 * 16000 / 10) >> 20);
}

// The KW100 detail's differences of the card's 64-bit counts times 16 bytes per count are exact too.
TEST_F(CKwBandwidthTest, LargeCountersGiveExactRates)
{
    ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "ddr_count_step", knLargeStep), 0);
    auto p = Channel();
    T_DDR_BW_DETAIL st{};
    ASSERT_EQ(p->GetDDRBandwidthDetail(&st, 1000000), 0);   // samples 1000 ms apart
    // The second sample lies 3 steps up and 2 down above the first: 16 bytes a count, per second.
    EXPECT_EQ(st.mc[0][0].upstream, 3 * knLargeStep * 16);
    EXPECT_EQ(st.mc[3][4].downstream, 2 * knLargeStep * 16);
}

// Rates over driver samples less than 1 ms apart would be counts per nothing.
TEST_F(CKwBandwidthTest, IntervalBelowOneMillisecondFails)
{
    auto p = Channel();
    T_DDR_BW_DETAIL st{};
    st.mc[0][0].upstream = 99;
    EXPECT_EQ(p->GetDDRBandwidthDetail(&st, 500), -EINVAL);
    EXPECT_EQ(st.mc[0][0].upstream, 99u) << "the caller's buffer was written";
    EXPECT_EQ(st.mc[3][4].downstream, 0u);
}

// Neither the driver's samples nor the memory-controller monitors measured anything: no figure.
TEST_F(CKwBandwidthTest, NothingMeasuredGivesNoBandwidth)
{
    auto p = Channel();
    sim::T_SIM_FAULT stRule;
    stRule.strKind = "errcode";
    stRule.nValue = -95;
    stRule.onFlag = PCIE_CMD_FLAG_DDR_BANDWIDTH_MONITOR;
    Fault(stRule);
    stRule = sim::T_SIM_FAULT{};
    stRule.strKind = "read_length";
    stRule.nValue = 0;
    Fault(stRule);
    std::vector<T_DDR_BW_RESULT> v;
    EXPECT_EQ(p->GetDDRBandwidth(2048, v, nullptr, 10000), -1);
    EXPECT_TRUE(v.empty());
}

} // namespace
