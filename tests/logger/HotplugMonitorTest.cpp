#include <gtest/gtest.h>

#include <cstdlib>

#include "AppTestFixture.h"
#include "SimDevInfo.h"
#include "SimHostEdit.h"
#include "hotplug_monitor.h"
#include "logger_signal.h"

using qkloggertest::CKX100HostApp;
using qkloggertest::CLoopRunner;
using qkloggertest::CMixedHostApp;
using qktools::sim::T_SIM_HOST_DESC;

namespace {

/// In a death-test child (the stop request cannot be taken back). @return 0 as expected.
int WatchSeesAPlug(CLoggerApp& oApp, qktools::sim::CSimHost& oHost)
{
    T_LOGGER_PARAM tParam{};
    if (install_signal_handlers() != 0)   // the wake-up of WaitStopRequest
        return 1;
    if (oApp.Init(&tParam) != 0 || oApp.InitPcieInfo() != 0 || !oApp.IsRunning())
        return 1;   // the model holds the reference count; the run is "running"
    if (start_hotplug_monitor(nullptr) != 0 || start_hotplug_monitor(nullptr) != -1)
        return 2;
    uint32_t nDevId = 0;
    if (qktools::sim::PlugCard(oHost, T_SIM_HOST_DESC::Preset("kx100", 1)->vCards.at(0), &nDevId) != 0)
        return 3;
    if (!WaitStopRequest(-1))
        return 4;
    stop_hotplug_monitor();
    // The run is told to stop; its owner de-initialises it, never the watch.
    return oApp.IsRunning() ? 5 : !oApp.IsInit() ? 6 : 0;
}

} // namespace

// A KX100-family host: the application's own loop would ignore this change.
TEST_F(CKX100HostApp, HotplugMonitorStopsTheRunAfterACardChange)
{
    EXPECT_EXIT(std::_Exit(WatchSeesAPlug(*m_pApp, Sim())), ::testing::ExitedWithCode(0), "");
}

TEST_F(CKX100HostApp, HotplugMonitorWithoutAChangeRequestsNothing)
{
    T_LOGGER_PARAM tParam{};
    ASSERT_EQ(m_pApp->Init(&tParam), 0);
    ASSERT_EQ(start_hotplug_monitor(nullptr), 0);
    EXPECT_EQ(start_hotplug_monitor(nullptr), -1) << "one watch at a time";
    stop_hotplug_monitor();
    stop_hotplug_monitor();
    EXPECT_EQ(start_hotplug_monitor(nullptr), 0) << "a stopped watch can start again";
    EXPECT_TRUE(m_pApp->IsInit());
    EXPECT_EQ(m_pApp->DeInit(), 0);
    EXPECT_EQ(start_hotplug_monitor(nullptr), 0) << "DeInit has ended the watch";
    stop_hotplug_monitor();
    EXPECT_FALSE(IsStopRequested());
}

namespace {

/// In a death-test child: a started run whose loop and watch both test for the change; one of
/// them ends the run, and the teardown that follows stops the watch.
int WatchBesideTheLoop(CLoggerApp& oApp, qktools::sim::CSimHost& oHost)
{
    T_LOGGER_PARAM tParam{};
    if (install_signal_handlers() != 0 || oApp.Init(&tParam) != 0 || oApp.SetFileType(1) != 0 || oApp.Start() != 0)
        return 1;
    if (start_hotplug_monitor(nullptr) != 0)
        return 2;
    int nLoop = -1;
    {
        CLoopRunner oLoop(oApp);
        uint32_t nDevId = 0;
        if (qktools::sim::PlugCard(oHost, T_SIM_HOST_DESC::Preset("kw100", 1)->vCards.at(0), &nDevId) != 0)
            return 3;
        nLoop = oLoop.Result();   // 10010 when the loop saw the change, 0 when the watch did
    }
    if (nLoop != LOGGER_CARD_CHANGED && !(nLoop == 0 && IsStopRequested()))
        return 4;
    if (oApp.DeInit() != 0 || start_hotplug_monitor(nullptr) != 0)
        return 5;   // the teardown has ended the watch
    stop_hotplug_monitor();
    return 0;
}

} // namespace

// The first die is of the KW100 family: the loop ends on a change by itself too.
TEST_F(CMixedHostApp, HotplugMonitorBesideTheLoop)
{
    EXPECT_EXIT(std::_Exit(WatchBesideTheLoop(*m_pApp, Sim())), ::testing::ExitedWithCode(0), "");
}
