// qkprofiler fmon on a simulated host of 16 KW100-family cards of four dies each for 20 s (by
// default): CPU seconds (user + system) the process used, its share of one core, and its peak
// resident memory. Goals: under 1 % of one core and under 32 MB resident.
// Usage: bench_fmon [SECONDS]

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ProgramSample.h"
#include "SimHost.h"

int main(int argc, char** argv)
{
    const int nSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char acDir[] = "/tmp/bench_fmon_XXXXXX";
    if (!::mkdtemp(acDir))
        return 1;
    const std::string strHost = std::string(acDir) + "/host";
    auto stDesc = *qktools::sim::T_SIM_HOST_DESC::Preset("kw100", 16);
    for (auto& stCard : stDesc.vCards)
        stCard.nDies = 4;
    std::string strError;
    if (qktools::sim::CSimHost::Create(strHost, stDesc, strError) != 0)
    {
        std::fprintf(stderr, "cannot create %s: %s\n", strHost.c_str(), strError.c_str());
        return 1;
    }
    const qkbench::CHostRun oRun({QK_PROFILER, "fmon"}, strHost, /*bKeepStderr=*/true);
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    ::kill(oRun.Pid(), SIGINT);
    int nStatus = 0;
    rusage tUsage{};
    const double fWall = oRun.Finish(nStatus, tUsage);
    const double fCpu = static_cast<double>(tUsage.ru_utime.tv_sec + tUsage.ru_stime.tv_sec) +
                        static_cast<double>(tUsage.ru_utime.tv_usec + tUsage.ru_stime.tv_usec) / 1e6;
    std::printf("fmon, 16 cards x 4 dies, %.1f s: CPU %.3f s (%.2f %% of one core), peak RSS %.1f MB, status %d\n",
                fWall, fCpu, 100.0 * fCpu / fWall, static_cast<double>(tUsage.ru_maxrss) / 1024.0,
                WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1);
    std::error_code ec;
    std::filesystem::remove_all(acDir, ec);
    return 0;
}
