// The entries of the command monitors (fmon's are in fmon_table.cpp). The video and vgpu monitors
// and the timeline collector plug in here; until they are part of the build, their commands end with a
// message and the refusal status instead of running without them.

#include <cstdio>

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
    ProfilerGuard("[ERROR]:Start video monitor fail(", [&] { return VideoMonitor::GetInstance()->Init(0); });
    return 0;
}

int ProfilerCase::StartVgpu()
{
    ProfilerGuard("[ERROR]:start query monitor fail(", [&] {
        return m_tCmd.nSubIndex == 1 ? VgpuMonitor::GetInstance()->Init(1) : 0;
    });
    return 0;
}

int ProfilerCase::StartTimeline()
{
    const int nRet = ProfilerGuard("[ERROR]:start timeline monitor fail(", [&] {
        LockProcess();   // a second running instance ends the process here
        if (ProfilerApp::GetInstance()->GetOptionFlag(OPT_JSON))
            CreateLogPath("timeline");
        return MonitorUnavailable();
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
    return ProfilerGuard("[ERROR]:get timeline monitor fail(", [&] { return MonitorUnavailable(); });
}

int ProfilerCase::Query()
{
    return ProfilerGuard("[ERROR]:start query monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? MonitorUnavailable() : 0; });
}

int ProfilerCase::Enable()
{
    return ProfilerGuard("[ERROR]:start enable monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? MonitorUnavailable() : 0; });
}

int ProfilerCase::Disable()
{
    return ProfilerGuard("[ERROR]:start disable monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? MonitorUnavailable() : 0; });
}

int ProfilerCase::DdrMonitor()
{
    return ProfilerGuard("[ERROR]:get ddr monitor fail(",
                         [&] { return m_tCmd.nValueIndex == 0 ? PrintDdrBandwidth() : 0; });
}

// JSON result files and the script runner come with the timeline collector, the only command
// that takes their options; until then there is nothing to write or to run.
int ProfilerCase::WriteJsonRound(uint64_t)
{
    return 0;
}

int ProfilerCase::WriteJsonFile()
{
    return 0;
}

int ProfilerCase::CreateLogPath(const std::string&)
{
    return 0;
}

int ProfilerCase::RunScript()
{
    return 0;
}
