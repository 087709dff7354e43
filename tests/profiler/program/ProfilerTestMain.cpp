// qkprofiler_test: the shipped program's library with the commands and options the shipped table
// leaves out registered (bw, timeline, query/enable/disable timeline; --loglevel, --json, ...), so
// that their paths run end to end against a simulated host. Built with the tests, never installed.
//
// QKPROFILER_TEST_LOCK and QKPROFILER_TEST_RESULT move the single-process lock file and the result
// directory, so that tests can run side by side. QKPROFILER_TEST_EVENTS names a JSON array of
// timeline events that a canned collector emits once when the timeline starts.
// QKPROFILER_TEST_PCIE_TRACE=1 sets the core flags of the PCIe traces (29-31) that no command line
// sets, so that the PCIe collector runs. QKPROFILER_TEST_SIGNAL_AT=init or main: the program sends
// itself SIGTERM from one of its static initialisers (one of the program's usual priority), or first
// thing in main: the start-up's window for a stop. QKPROFILER_TEST_FAULT_AT=main: the program runs an
// illegal instruction once its handlers are in place, a fault the kernel raises for the program itself.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CannedTimelineCollector.h"
#include "SimPort.h"
#include "program/StopSignals.h"
#include "profiler_program.h"

// The stop signals are taken from the program's first static initialiser on, before the others run.
QKTOOLS_STOP_SIGNALS_AT_LOAD;

namespace {

void SignalSelfAt(const char* pcWhere)
{
    if (const char* pc = std::getenv("QKPROFILER_TEST_SIGNAL_AT"); pc && std::string(pc) == pcWhere)
        (void)::kill(::getpid(), SIGTERM);
}

struct CSignalAtInit
{
    CSignalAtInit() { SignalSelfAt("init"); }
} g_oSignalAtInit;

void FaultAt(const char* pcWhere)
{
    if (const char* pc = std::getenv("QKPROFILER_TEST_FAULT_AT"); pc && std::string(pc) == pcWhere)
        __builtin_trap();
}

} // namespace

int main(int argc, char* argv[])
{
    SignalSelfAt("main");
    (void)qktools::InstallStopSignals();   // first: a signal from here on is a stop, before any card is reached
    FaultAt("main");
    qktools::sim::InstallSimPortIfSet();
    T_PROFILER_PROGRAM tProgram;
    tProgram.bHiddenOptions = true;
    tProgram.bHiddenCommands = true;
    if (const char* pc = std::getenv("QKPROFILER_TEST_LOCK"); pc && *pc)
        tProgram.strLockPath = pc;
    if (const char* pc = std::getenv("QKPROFILER_TEST_RESULT"); pc && *pc)
        tProgram.strResultRoot = pc;
    if (const char* pc = std::getenv("QKPROFILER_TEST_PCIE_TRACE"); pc && std::string(pc) == "1")
        tProgram.bPcieTraceFlags = true;
    if (const char* pc = std::getenv("QKPROFILER_TEST_EVENTS"); pc && *pc)
        AddCannedTimelineCollector(pc);
    return ProfilerMain(argc, argv, tProgram);
}
