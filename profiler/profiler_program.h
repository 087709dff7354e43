#pragma once

#include <string>

/// What one build of the program offers. The shipped program registers the four commands and the
/// declared options only; the test-only program also registers the commands and options the
/// shipped table leaves out and may move the lock file and the result directory, so that tests
/// can run side by side.
struct T_PROFILER_PROGRAM
{
    bool bHiddenOptions = false;    // --loglevel --udp --msgq --port --timeout --json --onefile --script
    bool bHiddenCommands = false;   // bw, timeline, query/enable/disable timeline
    std::string strLockPath = "/dev/shm/qkprofiler.pid";
    std::string strResultRoot = "./result/";
    bool bPcieTraceFlags = false;   // test-only: core flags 29-31 (PCIe DMA, message, app traces) of every selected die
};

/// The program as shipped.
inline T_PROFILER_PROGRAM ShippedProgram() { return {}; }

/// The process: options, the worker in this process or under the --hotplug supervisor, and the
/// exit status (0, 1, 99 for a supervised worker, 100, 255).
int ProfilerMain(int argc, char* argv[], const T_PROFILER_PROGRAM& tProgram);
