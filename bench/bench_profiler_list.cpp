// qkprofiler list on simulated hosts of 4 and 16 KW100 cards (two dies each), beside
// qkprofiler --version, the start-up floor of the process, in the same run: median wall time and
// peak resident memory of each. The goals: list within 3x the floor, under 32 MB resident.
// Usage: bench_profiler_list [RUNS]   (default 30 runs of each)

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
    const int nRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string strProgram = QK_PROFILER;
    std::string strRoot = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
    if (!::mkdtemp(strRoot.data()))
        return 1;
    std::printf("qkprofiler %s, %d runs of each, median wall time, peak resident memory\n\n", strProgram.c_str(), nRuns);
    std::printf("%-8s %-20s %10s %10s %12s\n", "cards", "command", "ms", "MiB", "x --version");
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
        std::printf("%-8u %-20s %10.2f %10.1f %12s\n", nCards, "--version", tFloor.fMs, tFloor.nMaxRssKiB / 1024.0, "1.00");
        std::printf("%-8u %-20s %10.2f %10.1f %12.2f\n", nCards, "list", tList.fMs, tList.nMaxRssKiB / 1024.0, fRatio);
        bGoals = bGoals && fRatio <= 3.0 && tList.nMaxRssKiB < 32 * 1024;
    }
    std::printf("\ngoals (list within 3x --version, under 32 MiB): %s\n", bGoals ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(strRoot, ec);
    return 0;
}
