// qkprofiler: lists cards and dies and runs the live monitors.

#include "SimPort.h"
#include "profiler_program.h"

int main(int argc, char* argv[])
{
    qktools::sim::InstallSimPortIfSet();   // QKTOOLS_SIM: the cards are a simulated host's
    return ProfilerMain(argc, argv, ShippedProgram());
}
