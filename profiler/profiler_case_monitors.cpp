// The entries of the command monitors (fmon's are in fmon_table.cpp): video, vgpu and the timeline
// collector with its enable, disable and query commands.

#include <cstdio>

#include "TimeLineMonitor.h"
#include "TimelineExit.h"
#include "VgpuMonitor.h"
#include "VideoMonitor.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

int ProfilerCase::MonitorUnavailable()
{
    std::printf("[ERROR]: Command [%s] is not available in this build.\n\n", m_tCmd.strFullCmd.c_str());
    return PROFILER_MONITOR_UNAVAILABLE;
}

int ProfilerCase::StartVideo()
{
    // A monitor without its buffers shows nothing: the run fails instead of printing empty passes.
    return ProfilerGuard("[ERROR]:Start video monitor fail(", [&] { return VideoMonitor::GetInstance()->Init(0); });
}

int ProfilerCase::StartVgpu()
{
    return ProfilerGuard("[ERROR]:start query monitor fail(", [&] {
        return m_tCmd.nSubIndex == 1 ? VgpuMonitor::GetInstance()->Init(1) : 0;
    });
}

int ProfilerCase::StartTimeline()
{
    const int nRet = ProfilerGuard("[ERROR]:start timeline monitor fail(", [&] {
        LockProcess();   // a second running instance ends the process here
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        if (pApp->GetOptionFlag(OPT_JSON))
            CreateLogPath("timeline");
        TimeLineMonitor* pMonitor = TimeLineMonitor::GetInstance();
        // A collector that ends the run for lost data ends it with the events taken so far written.
        SetFatalExitWork([] { ProfilerCase::GetInstance()->WriteJsonFile(); });
        pMonitor->Init();
        // A failed start has ended the run (said, its status set): no pass and no script follow, and
        // the stop joins the collectors that did start, as at any end of a run.
        if (pMonitor->Start() != 0)
            return 0;
        if (pApp->GetOptionFlag(OPT_SCRIPT))
            RunScript();
        return 0;
    });
    return nRet;
}

int ProfilerCase::UpdateVideo()
{
    return ProfilerGuard("[ERROR]: video monitor fail(", [&] {
        VideoMonitor::GetInstance()->Update();
        return 0;
    });
}

int ProfilerCase::UpdateVgpu()
{
    return ProfilerGuard("[ERROR]: video monitor fail(", [&] { return VgpuMonitor::GetInstance()->Update(); });
}

int ProfilerCase::UpdateTimeline()
{
    return ProfilerGuard("[ERROR]:get timeline monitor fail(", [&] { return TimeLineMonitor::GetInstance()->Update(); });
}

int ProfilerCase::Query()
{
    return ProfilerGuard("[ERROR]:start query monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? TimeLineMonitor::GetInstance()->QueryTimeline() : 0; });
}

int ProfilerCase::Enable()
{
    return ProfilerGuard("[ERROR]:start enable monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? TimeLineMonitor::GetInstance()->EnableTimeline() : 0; });
}

int ProfilerCase::Disable()
{
    return ProfilerGuard("[ERROR]:start disable monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? TimeLineMonitor::GetInstance()->DisableTimeline() : 0; });
}

int ProfilerCase::DdrMonitor()
{
    return ProfilerGuard("[ERROR]:get ddr monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? PrintDdrBandwidth() : 0; });
}
