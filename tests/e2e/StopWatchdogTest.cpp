// The one bound of every stop (program/StopSignals.h's watchdog): a stop whose program has a thread
// held in a driver call that has no bound of its own (a view's own call on the main thread, fmon's
// start) ends at the bound, says what holds it and ends with the stop's status. Each test holds the
// call with the simulator's delay rule and waits the real bound: they are few.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "driver/RequestCodes.h"

using namespace qktest;

namespace {

using CStopWatchdog = CProfilerHostTest;

/// The bound (30 s) and a margin for a loaded machine.
constexpr auto kBoundAndMargin = std::chrono::seconds(30 + 20);
/// The bound less what a clock may round away: a run that ends before it was not held.
constexpr auto kBoundLow = std::chrono::seconds(29);

struct T_HELD_RUN
{
    int nStatus = -1;
    std::chrono::steady_clock::duration tTaken{};
    std::string strOut, strErr;
    bool bKilled = false;
};

} // namespace

class CStopWatchdogRun : public CStopWatchdog
{
protected:
    /// Holds request nCode once (after nAfter of them) for good, starts vArgs, and sends nSignal once
    /// the hold is taken.
    T_HELD_RUN HoldAndStop(uint32_t nCode, uint32_t nAfter, const std::vector<std::string>& vArgs, int nSignal)
    {
        T_HELD_RUN tRun;
        auto pHost = qktools::sim::CSimHost::Attach(Host());
        EXPECT_NE(pHost, nullptr);
        if (!pHost)
            return tRun;
        qktools::sim::T_SIM_FAULT tHold;
        tHold.strKind = "delay";
        tHold.nCode = nCode;
        tHold.strWhen = "once";
        tHold.nAfter = nAfter;
        tHold.nValue = qktools::sim::QK_SIM_DELAY_MAX_US;
        const uint32_t nHold = pHost->AddFault(tHold);
        auto pRun = Start(vArgs);
        EXPECT_TRUE(Eventually([&] { return pHost->FaultFired(nHold) != 0 || pRun->Ended(); }));
        EXPECT_FALSE(pRun->Ended()) << pRun->Output() << pRun->Error();
        const auto tStop = std::chrono::steady_clock::now();
        pRun->Signal(nSignal);
        pRun->Wait(std::chrono::minutes(3));   // the bound (30 s) is far below this wait
        tRun.tTaken = std::chrono::steady_clock::now() - tStop;
        pHost->ClearFaults();
        tRun.bKilled = pRun->KilledAtBound();
        tRun.nStatus = pRun->ShellStatus();
        tRun.strOut = pRun->Output();
        tRun.strErr = pRun->Error();
        pHost.reset();
        qktools::sim::CSimHost::Forget(Host());
        return tRun;
    }
};

// A view whose own driver call on the main thread does not return: SIGTERM ends the run at the bound,
// the call named, with 1 (not all of the stop could be done), where it ran on for as long as the call.
TEST_F(CStopWatchdogRun, ViewHeldInItsOwnDriverCallEndsAtTheBound)
{
    Create({"--preset", "kx100", "--dies", "2"});
    const T_HELD_RUN tRun =
        HoldAndStop(qktools::QK_IOC_SHAREMEM_72, 3, {"--loop", "0,1000", "video", "4"}, SIGTERM);
    ASSERT_FALSE(tRun.bKilled) << "the stop waited for the driver call";
    EXPECT_LT(tRun.tTaken, kBoundAndMargin);
    EXPECT_GT(tRun.tTaken, kBoundLow) << tRun.strErr;
    EXPECT_EQ(tRun.nStatus, 1) << tRun.strErr;
    EXPECT_NE(tRun.strErr.find("[ERROR]: the run had not ended 30 s after it stopped (the main thread: its driver "
                               "request SHAREMEM 0xC048A163 has not returned); the process ends without waiting "
                               "longer\n"),
              std::string::npos)
        << tRun.strErr;
}

// fmon held while it starts (the die's first fetch, on the main thread, before any sampler runs):
// SIGUSR1 ends it at the bound, named, and then as the signal ends a process.
TEST_F(CStopWatchdogRun, FmonHeldWhileItStartsEndsAtTheBoundAsTheSignal)
{
    Create({"--preset", "kw100", "--dies", "1"});
    const T_HELD_RUN tRun = HoldAndStop(qktools::QK_IOC_SMI_FETCH, 0, {"fmon", "--loop", "0,500"}, SIGUSR1);
    ASSERT_FALSE(tRun.bKilled) << "the stop waited for the driver call";
    EXPECT_LT(tRun.tTaken, kBoundAndMargin);
    EXPECT_GT(tRun.tTaken, kBoundLow) << tRun.strErr;
    EXPECT_EQ(tRun.nStatus, 128 + SIGUSR1) << tRun.strErr;
    EXPECT_NE(tRun.strErr.find("(the main thread: its driver request SMI_FETCH 0xA116 has not returned)"),
              std::string::npos)
        << tRun.strErr;
}
