// fmon's windows across a change of cards: a die that stays goes on from its own samples, and the
// first pass after the change overwrites the window's oldest sample, as any other pass does.

#include <gtest/gtest.h>

#include <cstdint>

#include "PerfmMonitor.h"
#include "ProfilerTestSupport.h"
#include "SimHostEdit.h"
#include "SimPerfCounters.h"

namespace qktest {
namespace {

class CPerfmCardChange : public CProfilerFixture
{
protected:
    T_PROFILER_HOST Host() const override { return {"kw100", 1, 1}; }

    void TearDown() override
    {
        PerfmMonitor::GetInstance()->Deinit();
        CProfilerFixture::TearDown();
    }

    /// One sampler pass with the firmware's clock at nSecond s: with the run flag cleared the sampler
    /// returns after its die.
    void PassAt(uint64_t nSecond)
    {
        ASSERT_EQ(qktools::sim::SetCardNumber(Sim(), 0, "fw_clock_ns", nSecond * 1000000000ULL), 0);
        PerfmMonitor::GetInstance()->SampleLoop(-1);
    }

    /// The die's AI utilisation over its 1 s window, in hundredths of a percent.
    static uint64_t AiUtilOfOneSecond()
    {
        T_PERFM_RESULT t{};
        EXPECT_EQ(PerfmMonitor::GetInstance()->CalcResult(&t, 0, 0, 0), 0);
        return t.v[0];
    }
};

TEST_F(CPerfmCardChange, FirstPassAfterTheChangeReplacesTheOldestSample)
{
    // The AI cores' load in the firmware's seconds 0-1, 1-2, 2-3: 20 %, 60 %, 60 %.
    ASSERT_EQ(qktools::sim::SetPerfSettings(Sim(), 0, -1, R"({"ai_load":[200000,600000,600000,600000],"step_ms":1000})"),
              0);
    ASSERT_EQ(Init({"fmon"}), -1);
    App().ClearRunFlag();
    PerfmMonitor& oMon = *PerfmMonitor::GetInstance();
    ASSERT_EQ(oMon.Init(), 0);
    PassAt(0);   // the first sample, no increase yet
    PassAt(1);
    PassAt(2);
    ASSERT_EQ(AiUtilOfOneSecond(), 4000u) << "the 1 s window holds seconds 0-1 and 1-2";

    // A change of cards that leaves this card: its history goes on.
    ASSERT_EQ(oMon.Deinit(true), 0);
    ASSERT_EQ(oMon.Init(), 0);
    PassAt(3);
    // Seconds 1-2 and 2-3. A first pass that took the last pass's number would have replaced seconds 1-2
    // and kept 0-1 (40 %): one sample of every window lost at each change, an old one kept in its place.
    EXPECT_EQ(AiUtilOfOneSecond(), 6000u);
}

} // namespace
} // namespace qktest
