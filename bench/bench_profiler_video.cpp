// Peak resident memory of the video and vGPU views of qkprofiler on four KX100 cards with 7 busy
// VFs each at a heavy load (16 processes of 100 channels on every VF), and of video 4 on a KW100
// card whose two dies stream 512 channels. The monitor reserves a 64 MiB and a 16 MiB buffer and
// the VF utilisation a 29 MiB result block, but touches only what holds data. The goal: every
// command under 48 MiB resident. Usage: bench_profiler_video [RUNS]   (default 3 runs of each)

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

namespace {

constexpr uint32_t kCards = 4;
constexpr int kProcessesPerVf = 16;
constexpr long kGoalBytes = 48L << 20;

/// Every VF of a card: 16 processes of 50 encoder and 50 decoder channels.
std::string HeavyLoad()
{
    std::string str = "[";
    for (int v = 1; v <= 7; ++v)
        for (int p = 0; p < kProcessesPerVf; ++p)
        {
            char ac[256];
            std::snprintf(ac, sizeof ac,
                          R"(%s{"vf":%d,"pid":%d,"channels":[{"chn":0,"type":"enc","load":5,"copies":50},)"
                          R"({"chn":50,"type":"dec","load":3,"copies":50}]})",
                          str.size() > 1 ? "," : "", v, v * 100 + p);
            str.append(ac);
        }
    return str + "]";
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qktools::sim;
    const int nRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string strProgram = QK_PROFILER;
    std::string strRoot = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
    if (!::mkdtemp(strRoot.data()))
        return 1;
    std::string strError;
    const std::string strKw = strRoot + "/kw100", strKx = strRoot + "/kx100";
    auto tKx = *T_SIM_HOST_DESC::Preset("kx100", kCards);
    for (auto& tCard : tKx.vCards)
        tCard.nVfs = 7;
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
        const std::string strLoad = HeavyLoad();
        for (uint32_t c = 0; c < kCards; ++c)
        {
            SetCardNumber(*pKx, c, "vf_enable", 0xFE);
            SetCardJson(*pKx, c, "video_load", strLoad);
        }
    }
    std::printf("qkprofiler %s, %d runs of each, median wall time, peak resident memory\n", strProgram.c_str(), nRuns);
    std::printf("kx100: %u cards x 7 VFs x %d processes x 100 channels\n\n", kCards, kProcessesPerVf);
    std::printf("%-8s %-20s %10s %10s %12s\n", "host", "command", "ms", "MiB", "goal");
    const struct
    {
        const char* pcHost;
        std::vector<std::string> vArgs;
    } astRuns[] = {
        {"kw100", {"video", "4"}},         {"kx100", {"video", "4"}},          {"kx100", {"vgpu", "video", "0"}},
        {"kx100", {"vgpu", "video", "4"}}, {"kx100", {"vgpu", "video", "5"}}, {"kx100", {"vgpu", "video", "list"}},
    };
    bool bGoals = true;
    for (const auto& r : astRuns)
    {
        std::vector<std::string> vArgv{strProgram};
        vArgv.insert(vArgv.end(), r.vArgs.begin(), r.vArgs.end());
        std::string strCommand;
        for (const std::string& str : r.vArgs)
            strCommand += (strCommand.empty() ? "" : " ") + str;
        const T_SAMPLE t = Median(vArgv, std::string(r.pcHost) == "kw100" ? strKw : strKx, nRuns);
        const bool bMet = t.nMaxRssKiB * 1024L < kGoalBytes;
        bGoals = bGoals && bMet;
        std::printf("%-8s %-20s %10.2f %10.1f %12s\n", r.pcHost, strCommand.c_str(), t.fMs, t.nMaxRssKiB / 1024.0,
                    bMet ? "< 48 MiB" : "NOT < 48 MiB");
    }
    std::printf("\ngoal (every command under 48 MiB resident): %s\n", bGoals ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(strRoot, ec);
    return 0;
}
