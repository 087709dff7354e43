// qkprofiler: lists cards and dies and runs the live monitors.

#include "SimPort.h"
#include "program/StopSignals.h"
#include "profiler_program.h"

// The stop signals are taken from the program's first static initialiser on, before the others run.
QKTOOLS_STOP_SIGNALS_AT_LOAD;

int main(int argc, char* argv[])
{
    (void)qktools::InstallStopSignals();   // first: a signal from here on is a stop, before any card is reached
    qktools::sim::InstallSimPortIfSet();   // QKTOOLS_SIM: the cards are a simulated host's
    return ProfilerMain(argc, argv, ShippedProgram());
}
