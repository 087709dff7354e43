// qkprofiler list on simulated hosts of 4 and 16 KW100 cards (two dies each), beside
// qkprofiler --version, the start-up floor of the process, in the same run: median wall time and
// peak resident memory of each. The goals: list within 2x the floor on 4 cards and 3x on 16, under
// 32 MiB resident; each row says its goal and whether it was met.
// Usage: bench_profiler_list [RUNS]   (default 30 runs of each)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProgramSample.h"
#include "SimHost.h"

using qkbench::Median;
using qkbench::T_SAMPLE;

int main(int argc, char** argv)
{
    const int nRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string strProgram = QK_PROFILER;
    std::string strRoot = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
    if (!::mkdtemp(strRoot.data()))
        return 1;
    std::printf("qkprofiler %s, %d runs of each, median wall time, peak resident memory\n\n", strProgram.c_str(), nRuns);
    std::printf("%-8s %-20s %10s %10s %12s   %s\n", "cards", "command", "ms", "MiB", "x --version", "goal");
    bool bGoals = true;
    for (const uint32_t nCards : {4u, 16u})
    {
        const std::string strHost = strRoot + "/host" + std::to_string(nCards);
        std::string strError;
        if (qktools::sim::CSimHost::Create(strHost, *qktools::sim::T_SIM_HOST_DESC::Preset("kw100", nCards), strError) != 0)
        {
            std::fprintf(stderr, "%s\n", strError.c_str());
            return 1;
        }
        const T_SAMPLE tFloor = Median({strProgram, "--version"}, strHost, nRuns);
        const T_SAMPLE tList = Median({strProgram, "list"}, strHost, nRuns);
        const double fRatio = tList.fMs / tFloor.fMs;
        const double fGoal = nCards <= 4 ? 2.0 : 3.0;
        const bool bMet = fRatio <= fGoal && tList.nMaxRssKiB < 32 * 1024;
        std::printf("%-8u %-20s %10.2f %10.1f %12s\n", nCards, "--version", tFloor.fMs, tFloor.nMaxRssKiB / 1024.0, "1.00");
        std::printf("%-8u %-20s %10.2f %10.1f %12.2f   <= %.0fx, < 32 MiB: %s\n", nCards, "list", tList.fMs,
                    tList.nMaxRssKiB / 1024.0, fRatio, fGoal, bMet ? "met" : "NOT met");
        bGoals = bGoals && bMet;
    }
    std::printf("\ngoals (list within 2x --version on 4 cards, 3x on 16, under 32 MiB): %s\n", bGoals ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(strRoot, ec);
    return 0;
}
