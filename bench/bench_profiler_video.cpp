// Peak resident memory of qkprofiler video 4 on a KW100 card whose two dies stream 512 channels,
// and of vgpu video 5 on a KX100 card with 7 busy VFs: the monitor reserves a 64 MiB and a 16 MiB
// buffer and the VF utilisation a 29 MiB result block, but touches only what holds data. The goal:
// under 64 MB each. Usage: bench_profiler_video [RUNS]   (default 5 runs of each)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProgramSample.h"
#include "SimHost.h"
#include "SimHostEdit.h"

using qkbench::Median;
using qkbench::T_SAMPLE;

int main(int argc, char** argv)
{
    using namespace qktools::sim;
    const int nRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string strProgram = QK_PROFILER;
    std::string strRoot = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
    if (!::mkdtemp(strRoot.data()))
        return 1;
    std::string strError;
    const std::string strKw = strRoot + "/kw100", strKx = strRoot + "/kx100";
    auto tKx = *T_SIM_HOST_DESC::Preset("kx100", 1);
    tKx.vCards[0].nVfs = 7;
    if (CSimHost::Create(strKw, *T_SIM_HOST_DESC::Preset("kw100", 1), strError) != 0 ||
        CSimHost::Create(strKx, tKx, strError) != 0)
    {
        std::fprintf(stderr, "%s\n", strError.c_str());
        return 1;
    }
    {
        auto pKw = CSimHost::Attach(strKw);
        SetCardJson(*pKw, 0, "video_load",
                    R"([{"vf":0,"pid":1,"copies":8,"channels":[{"chn":0,"type":"enc","load":40,"copies":32},)"
                    R"({"chn":32,"type":"dec","load":30,"copies":32}]}])");
        auto pKx = CSimHost::Attach(strKx);
        SetCardNumber(*pKx, 0, "vf_enable", 0xFE);
        std::string strLoad = "[";
        for (int v = 1; v <= 7; ++v)
        {
            char ac[256];
            std::snprintf(ac, sizeof ac,
                          R"(%s{"vf":%d,"pid":%d,"channels":[{"chn":0,"type":"enc","load":50,"copies":16},)"
                          R"({"chn":16,"type":"dec","load":25,"copies":16}]})",
                          v > 1 ? "," : "", v, v * 10);
            strLoad.append(ac);
        }
        SetCardJson(*pKx, 0, "video_load", strLoad + "]");
    }
    std::printf("qkprofiler %s, %d runs of each, median wall time, peak resident memory\n\n", strProgram.c_str(), nRuns);
    std::printf("%-8s %-20s %10s %10s\n", "host", "command", "ms", "MiB");
    const T_SAMPLE tVideo = Median({strProgram, "video", "4"}, strKw, nRuns);
    const T_SAMPLE tVgpu = Median({strProgram, "vgpu", "video", "5"}, strKx, nRuns);
    std::printf("%-8s %-20s %10.2f %10.1f\n", "kw100", "video 4", tVideo.fMs, tVideo.nMaxRssKiB / 1024.0);
    std::printf("%-8s %-20s %10.2f %10.1f\n", "kx100", "vgpu video 5", tVgpu.fMs, tVgpu.nMaxRssKiB / 1024.0);
    const bool bGoals = tVideo.nMaxRssKiB * 1024L < 64000000L && tVgpu.nMaxRssKiB * 1024L < 64000000L;
    std::printf("\ngoal (each under 64 MB resident): %s\n", bGoals ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(strRoot, ec);
    return 0;
}
