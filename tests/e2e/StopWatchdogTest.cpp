// The one bound of every stop (program/StopSignals.h's watchdog): a stop whose program has a thread
// held in a driver call that has no bound of its own (a view's own call on the main thread, fmon's
// start) ends at the bound, says what holds it and ends with the stop's status. Each test holds the
// call with the simulator's delay rule and waits the real bound: they are few.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
        std::vector<std::string> vArgv{kstrQkprofiler};
        vArgv.insert(vArgv.end(), vArgs.begin(), vArgs.end());
        return HoldAndStop(nCode, nAfter, HostRun(vArgv, HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()})),
                           nSignal, false);
    }

    /// The same for any program; bGroup sends the signal to its process group, as a terminal does.
    T_HELD_RUN HoldAndStop(uint32_t nCode, uint32_t nAfter, const T_CHILD_RUN& tSpec, int nSignal, bool bGroup)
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
        auto pRun = std::make_unique<CChildProcess>(tSpec);
        EXPECT_TRUE(Eventually([&] { return pHost->FaultFired(nHold) != 0 || pRun->Ended(); }));
        EXPECT_FALSE(pRun->Ended()) << pRun->Output() << pRun->Error();
        const auto tStop = std::chrono::steady_clock::now();
        if (bGroup)
            pRun->SignalGroup(nSignal);
        else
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

// A --hotplug worker held in its own driver call: the worker's watchdog (its own, started again after
// the fork) ends it at the bound, the call named, and the supervisor, stopped by the same SIGTERM,
// ends with 0 once its worker has ended.
TEST_F(CStopWatchdogRun, HotplugWorkerHeldInItsOwnDriverCallEndsAtTheBound)
{
    Create({"--preset", "kx100", "--dies", "2"});
    const T_HELD_RUN tRun = HoldAndStop(
        qktools::QK_IOC_SHAREMEM_72, 3,
        HostRun({kstrQkprofiler, "--hotplug", "--loop", "0,1000", "video", "4"},
                HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()})),
        SIGTERM, true);
    ASSERT_FALSE(tRun.bKilled) << "the stop waited for the worker's driver call";
    EXPECT_LT(tRun.tTaken, kBoundAndMargin);
    EXPECT_GT(tRun.tTaken, kBoundLow) << tRun.strErr;
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    EXPECT_NE(tRun.strErr.find("[ERROR]: the run had not ended 30 s after it stopped (the main thread: its driver "
                               "request SHAREMEM 0xC048A163 has not returned)"),
              std::string::npos)
        << tRun.strErr;
}

// qklogger held in its first driver call (on its main thread, before any poll or writer runs):
// SIGTERM ends it at the bound, the call named, with a plain stop's status, 0 (its data is filed
// as it goes).
TEST_F(CStopWatchdogRun, CollectorHeldInItsFirstDriverCallEndsAtTheBound)
{
    Create({"--preset", "kw100", "--dies", "1"});
    std::ofstream(m_oDir.Dir() + "/qklog.json") << "{\"log_base_path\": \"" << m_oDir.Dir() << "/logs\"}";
    const T_HELD_RUN tRun =
        HoldAndStop(0, 0, HostRun({QkloggerPath()}, HostEnv(Host(), {"QKLOG_CFG_NAME=" + m_oDir.Dir() + "/qklog.json"})),
                    SIGTERM, false);
    ASSERT_FALSE(tRun.bKilled) << "the stop waited for the driver call";
    EXPECT_LT(tRun.tTaken, kBoundAndMargin);
    EXPECT_GT(tRun.tTaken, kBoundLow) << tRun.strErr;
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strOut << tRun.strErr;
    EXPECT_NE((tRun.strOut + tRun.strErr).find("[ERROR] the run had not ended 30 s after it stopped (the main thread: "
                                               "its driver request "),
              std::string::npos)
        << tRun.strOut << tRun.strErr;
}

// A stop signal to a --hotplug supervisor alone lets its worker go on: the supervisor's watchdog waits
// while it waits for that worker (which has a watchdog of its own), so the pair outlives the bound,
// and ends when the worker is stopped too.
TEST_F(CStopWatchdog, SupervisorStoppedAloneOutlivesTheBoundWhileItsWorkerRuns)
{
    Create({"--preset", "kw100"});
    auto pRun = Start({"--hotplug", "--loop", "0,1000", "list"});
    std::string strPassEnd(104, '=');   // the end of a pass's table
    strPassEnd += "\n\n";               // appended in place: GCC 12 -O2 flags a temporary's + here
    const auto Passes = [&] {
        const std::string strOut = pRun->Output();
        size_t n = 0;
        for (size_t nAt = strOut.find(strPassEnd); nAt != std::string::npos; nAt = strOut.find(strPassEnd, nAt + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return Passes() >= 1 || pRun->Ended(); })) << pRun->Output();
    ASSERT_FALSE(pRun->Ended()) << pRun->Output() << pRun->Error();
    pRun->Signal(SIGTERM);
    const auto tStop = std::chrono::steady_clock::now();
    // The worker's passes, at least a second apart, go on well past the supervisor's bound.
    const size_t nAtStop = Passes();
    EXPECT_TRUE(Eventually([&] { return Passes() >= nAtStop + 40 || pRun->Ended(); }, std::chrono::minutes(3)));
    ASSERT_FALSE(pRun->Ended()) << "the supervisor ended "
                                << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tStop).count()
                                << " s after its stop: " << pRun->Error();
    pRun->SignalGroup(SIGTERM);
    pRun->Wait(std::chrono::seconds(60));
    EXPECT_EQ(pRun->ShellStatus(), 0) << pRun->Error();
    EXPECT_EQ(pRun->Error().find("the run had not ended"), std::string::npos) << pRun->Error();
}
