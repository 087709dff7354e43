// Peak resident memory of qkprofiler video 4 on a KW100 card whose two dies stream 512 channels,
// and of vgpu video 5 on a KX100 card with 7 busy VFs: the monitor reserves a 64 MiB and a 16 MiB
// buffer and the VF utilisation a 29 MiB result block, but touches only what holds data. The goal:
// under 64 MB each. Usage: bench_profiler_video [RUNS]   (default 5 runs of each)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SimHost.h"
#include "SimHostEdit.h"

namespace {

struct T_SAMPLE
{
    double fMs;
    long nMaxRssKiB;
};

/// One run of the program with its standard output and error thrown away.
T_SAMPLE RunOnce(const std::vector<std::string>& vecArgv, const std::string& strHost)
{
    std::vector<char*> vecArg;
    for (const std::string& str : vecArgv)
        vecArg.push_back(const_cast<char*>(str.c_str()));
    vecArg.push_back(nullptr);
    const std::string strEnv = "QKTOOLS_SIM=" + strHost;
    char* apcEnv[] = {const_cast<char*>(strEnv.c_str()), nullptr};
    const auto tStart = std::chrono::steady_clock::now();
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        const int nNull = ::open("/dev/null", O_WRONLY);
        ::dup2(nNull, STDOUT_FILENO);
        ::dup2(nNull, STDERR_FILENO);
        ::execve(vecArg[0], vecArg.data(), apcEnv);
        ::_exit(127);
    }
    int nStatus = 0;
    struct rusage tUsage{};
    ::wait4(nPid, &nStatus, 0, &tUsage);
    const double fMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart).count();
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
        std::fprintf(stderr, "%s ended with status %d\n", vecArgv.back().c_str(), nStatus);
    return {fMs, tUsage.ru_maxrss};
}

T_SAMPLE Median(const std::vector<std::string>& vecArgv, const std::string& strHost, int nRuns)
{
    std::vector<double> vecMs;
    long nMaxRss = 0;
    RunOnce(vecArgv, strHost);   // warm the page cache and the host's files
    for (int i = 0; i < nRuns; ++i)
    {
        const T_SAMPLE t = RunOnce(vecArgv, strHost);
        vecMs.push_back(t.fMs);
        nMaxRss = std::max(nMaxRss, t.nMaxRssKiB);
    }
    std::sort(vecMs.begin(), vecMs.end());
    return {vecMs[vecMs.size() / 2], nMaxRss};
}

} // namespace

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
