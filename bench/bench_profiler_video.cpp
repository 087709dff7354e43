// Peak resident memory and wall time of the video and vGPU views of qkprofiler on KX100 cards with 7
// busy VFs each at a heavy load (16 processes of 100 channels on every VF), four cards and sixteen,
// the debug forms (every record dumped, every channel a row) included, and of video 4 on a KW100 card
// whose two dies stream 512 channels. The monitor reserves a 64 MiB
// and a 16 MiB buffer and the VF utilisation a 29 MiB result block, but touches only what holds
// data. The goals: every command ends with status 0 under 48 MiB resident, and video 4 takes at most
// 1.5 times the time of vgpu video 4 on the same host. A last table runs the views on sixteen two-die
// KX100 cards (358,400 channels), where what a pass keeps beside one die's read would show most, with
// the driver's channel reads each run makes: how many, per die, and the first ones in order.
// Usage: bench_profiler_video [RUNS [QKPROFILER]]   (default 3 runs of each, this build's program)

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BusyVideoLoad.h"
#include "ProgramSample.h"
#include "SimHost.h"
#include "SimHostEdit.h"
#include "SimState.h"
#include "driver/RequestCodes.h"
#include "driver/TransRecords.h"

using qkbench::Median;
using qkbench::T_SAMPLE;

namespace {

constexpr uint32_t kCards = 4;
constexpr uint32_t kFullCards = 16;
constexpr int kProcessesPerVf = 16;
constexpr long kGoalBytes = 48L << 20;
constexpr double kGoalTimeRatio = 1.5;

/// A KX100 host of nCards cards of nDies dies, every VF enabled and each die running the heavy load.
bool CreateKx100(const std::string& strHost, uint32_t nCards, std::string& strError, uint32_t nDies = 1)
{
    using namespace qktools::sim;
    auto tKx = *T_SIM_HOST_DESC::Preset("kx100", nCards);
    for (auto& tCard : tKx.vCards)
    {
        tCard.nVfs = 7;
        tCard.nDies = nDies;
    }
    if (CSimHost::Create(strHost, tKx, strError) != 0)
        return false;
    auto pKx = CSimHost::Attach(strHost);
    const std::string strLoad = qktest::BusyVfVideoLoad(kProcessesPerVf);
    for (uint32_t c = 0; c < nCards; ++c)
    {
        SetCardNumber(*pKx, c, "vf_enable", 0xFE);
        SetCardJson(*pKx, c, "video_load", strLoad);
    }
    return true;
}

/// The driver's reads of channel records one run made: a die's share memory (the PF views) or its
/// VF video data (the VF views).
struct T_READS
{
    uint64_t nRequests = 0;                 // every driver request of the run
    std::map<uint32_t, int> mapPerDie;      // die sequence number: reads
    std::vector<uint32_t> vFirst;           // the dies of the first reads, in order
};

T_READS ChannelReads(const std::vector<std::string>& vArgv, const std::string& strHost)
{
    using namespace qktools::sim;
    auto pHost = CSimHost::Attach(strHost);
    const uint64_t nFrom = pHost->JournalSeq();
    (void)qkbench::RunOnce(vArgv, strHost);
    T_READS t;
    t.nRequests = pHost->JournalSeq() - nFrom;
    for (const T_SIM_JOURNAL& st : pHost->JournalSince(nFrom))
    {
        uint32_t nFlag = 0;
        std::memcpy(&nFlag, st.abArg + offsetof(qktools::T_SMI_IOCTL_TRANS_DATA, flag), sizeof nFlag);
        if (st.nCode != qktools::QK_IOC_SHAREMEM_72 &&
            !(st.nCode == qktools::QK_IOC_PCIE_FETCH && nFlag == qktools::PCIE_CMD_FLAG_VF_VIDEO_PERF))
            continue;
        const uint32_t nSeq = st.nDieIndex >> 24;   // a die word's sequence number
        ++t.mapPerDie[nSeq];
        if (t.vFirst.size() < 6)
            t.vFirst.push_back(nSeq);
    }
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qktools::sim;
    const int nRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string strProgram = argc > 2 ? argv[2] : QK_PROFILER;
    std::string strRoot = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
    if (!::mkdtemp(strRoot.data()))
        return 1;
    std::string strError;
    const std::string strKw = strRoot + "/kw100", strKx = strRoot + "/kx100", strFull = strRoot + "/kx100x16";
    const std::string strTwoDie = strRoot + "/kx100x16d2";
    if (CSimHost::Create(strKw, *T_SIM_HOST_DESC::Preset("kw100", 1), strError) != 0 ||
        !CreateKx100(strKx, kCards, strError) || !CreateKx100(strFull, kFullCards, strError) ||
        !CreateKx100(strTwoDie, kFullCards, strError, 2))
    {
        std::fprintf(stderr, "%s\n", strError.c_str());
        return 1;
    }
    {
        auto pKw = CSimHost::Attach(strKw);
        SetCardJson(*pKw, 0, "video_load",
                    R"([{"vf":0,"pid":1,"copies":8,"channels":[{"chn":0,"type":"enc","load":40,"copies":32},)"
                    R"({"chn":32,"type":"dec","load":30,"copies":32}]}])");
    }
    std::printf("qkprofiler %s, %d runs of each, median wall time, peak resident memory\n", strProgram.c_str(), nRuns);
    std::printf("kx100: %u cards, kx100x16: %u cards; each card 7 VFs x %d processes x 100 channels\n\n", kCards,
                kFullCards, kProcessesPerVf);
    std::printf("%-9s %-28s %10s %10s %14s\n", "host", "command", "ms", "MiB", "goal");
    const struct
    {
        const char* pcHost;
        std::vector<std::string> vArgs;
    } astRuns[] = {
        {"kw100", {"video", "4"}},         {"kx100", {"video", "4"}},          {"kx100", {"vgpu", "video", "0"}},
        {"kx100", {"vgpu", "video", "4"}}, {"kx100", {"vgpu", "video", "5"}}, {"kx100", {"vgpu", "video", "list"}},
        {"kx100", {"video", "4", "--debug"}},    {"kx100", {"vgpu", "video", "4", "--debug"}},
        {"kx100x16", {"video", "4"}},            {"kx100x16", {"vgpu", "video", "4"}},
        {"kx100x16", {"vgpu", "video", "5"}},    {"kx100x16", {"video", "4", "--debug"}},
        {"kx100x16", {"vgpu", "video", "4", "--debug"}},
    };
    const std::map<std::string, std::string> mapHosts{{"kw100", strKw}, {"kx100", strKx}, {"kx100x16", strFull}};
    bool bGoals = true;
    std::map<std::string, std::map<std::string, double>> mapMs;   // host, command: ms
    for (const auto& r : astRuns)
    {
        std::vector<std::string> vArgv{strProgram};
        vArgv.insert(vArgv.end(), r.vArgs.begin(), r.vArgs.end());
        std::string strCommand;
        for (const std::string& str : r.vArgs)
        {
            if (!strCommand.empty())
                strCommand += ' ';
            strCommand += str;
        }
        const T_SAMPLE t = Median(vArgv, mapHosts.at(r.pcHost), nRuns);
        const bool bMet = !t.bFailed && t.nMaxRssKiB * 1024L < kGoalBytes;
        bGoals = bGoals && bMet;
        mapMs[r.pcHost][strCommand] = t.fMs;
        std::printf("%-9s %-28s %10.2f %10.1f %14s\n", r.pcHost, strCommand.c_str(), t.fMs, t.nMaxRssKiB / 1024.0,
                    t.bFailed ? "FAILED" : bMet ? "< 48 MiB" : "NOT < 48 MiB");
    }
    std::printf("\n");
    for (const char* pcHost : {"kx100", "kx100x16"})
    {
        const double fRatio = mapMs[pcHost]["video 4"] / mapMs[pcHost]["vgpu video 4"];
        const bool bMet = fRatio <= kGoalTimeRatio;
        bGoals = bGoals && bMet;
        std::printf("%-9s video 4 / vgpu video 4 time: %.2f (goal <= %.1f: %s)\n", pcHost, fRatio, kGoalTimeRatio,
                    bMet ? "met" : "NOT met");
    }
    std::printf("\nkx100x16d2: %u two-die cards, each die 7 VFs x %d processes x 100 channels\n", kFullCards,
                kProcessesPerVf);
    std::printf("%-20s %10s %10s %14s %9s %9s  %-24s\n", "command", "ms", "MiB", "goal", "requests", "reads/die",
                "first channel reads (die)");
    for (const std::vector<std::string>& vArgs : std::vector<std::vector<std::string>>{
             {"video", "4"}, {"vgpu", "video", "4"}, {"vgpu", "video", "5"}})
    {
        std::vector<std::string> vArgv{strProgram};
        vArgv.insert(vArgv.end(), vArgs.begin(), vArgs.end());
        std::string strCommand, strFirst, strPerDie;
        for (const std::string& str : vArgs)
        {
            if (!strCommand.empty())
                strCommand += ' ';
            strCommand += str;
        }
        const T_SAMPLE t = Median(vArgv, strTwoDie, nRuns);
        const T_READS tReads = ChannelReads(vArgv, strTwoDie);
        for (const uint32_t n : tReads.vFirst)
        {
            if (!strFirst.empty())
                strFirst += ' ';
            strFirst += std::to_string(n);
        }
        int nLeast = 0, nMost = 0;
        for (const auto& [nDie, nReads] : tReads.mapPerDie)
        {
            nLeast = nLeast == 0 ? nReads : std::min(nLeast, nReads);
            nMost = std::max(nMost, nReads);
        }
        strPerDie = nLeast == nMost ? std::to_string(nMost) : std::to_string(nLeast) + "-" + std::to_string(nMost);
        const bool bMet = !t.bFailed && t.nMaxRssKiB * 1024L < kGoalBytes;
        bGoals = bGoals && bMet;
        std::printf("%-20s %10.2f %10.1f %14s %9llu %9s  %-24s\n", strCommand.c_str(), t.fMs, t.nMaxRssKiB / 1024.0,
                    t.bFailed ? "FAILED" : bMet ? "< 48 MiB" : "NOT < 48 MiB",
                    static_cast<unsigned long long>(tReads.nRequests), strPerDie.c_str(), strFirst.c_str());
    }
    std::printf("\ngoals (every command succeeds under 48 MiB resident; video 4 within %.1fx vgpu video 4): %s\n",
                kGoalTimeRatio, bGoals ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(strRoot, ec);
    return 0;
}
