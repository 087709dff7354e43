#pragma once

// fmon's block of one die: its title and the rows of utilisations and message counts over the last
// 1 s and 5 s, from the two windows' results.

#include <cstdio>

#include "PerfmMonitor.h"
#include "profiler_records.h"

/// Which of a die's two windows held a sample: the figures of one that held none are measured over
/// nothing and print as "N/A".
struct T_MEASURED
{
    bool b1, b5;
};

/// A KW100-family die: its VDSPs and the ODSPs its die record marks present.
void PrintKw100Die(FILE* pOut, const T_DEV_INFO& tDev, const T_DIE_INFO& tDie, const T_PERFM_RESULT& r0,
                   const T_PERFM_RESULT& r1, T_MEASURED tM);
/// A KX100-family device, from the results of its first function.
void PrintKx100Device(FILE* pOut, const T_DEV_INFO& tDev, const T_PERFM_RESULT& r0, const T_PERFM_RESULT& r1,
                      T_MEASURED tM);
