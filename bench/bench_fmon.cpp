// qkprofiler fmon on a simulated host of 16 KW100-family cards of four dies each for 20 s (by
// default): the share of one core the process uses, split into the program's own share and the
// simulated driver's (the thread CPU time of the driver's answers, which on a machine with cards the
// kernel's driver would spend), over the whole run and in the steady state after the first 5 s; and
// the peak resident memory. Goals: the program's own steady share under 1 % of one core, the whole
// process under 32 MB resident.
// Usage: bench_fmon [SECONDS]

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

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
    const qkbench::CHostRun oRun({QK_PROFILER, "fmon"}, strHost, /*bKeepStderr=*/true, {"QKSIM_DRIVER_TIME=1"});
    const auto pHost = qktools::sim::CSimHost::Attach(strHost);
    clockid_t nClock{};
    if (!pHost || ::clock_getcpuclockid(oRun.Pid(), &nClock) != 0)
    {
        std::fprintf(stderr, "cannot follow the program's CPU time\n");
        return 1;
    }
    // CPU seconds of the whole process and of the driver's answers to it, now.
    auto Sample = [&] {
        timespec ts{};
        ::clock_gettime(nClock, &ts);
        return std::make_pair(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9,
                              static_cast<double>(pHost->DriverTime()) / 1e9);
    };
    const int nWarm = std::min(5, nSeconds - 1);   // start-up: the model is built, every die first read
    std::this_thread::sleep_for(std::chrono::seconds(nWarm));
    const auto tFrom = std::chrono::steady_clock::now();
    const auto [fCpuFrom, fDriverFrom] = Sample();
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds - nWarm));
    const auto [fCpuTo, fDriverTo] = Sample();
    const double fSteady = std::chrono::duration<double>(std::chrono::steady_clock::now() - tFrom).count();
    ::kill(oRun.Pid(), SIGINT);
    int nStatus = 0;
    rusage tUsage{};
    const double fWall = oRun.Finish(nStatus, tUsage);
    const double fCpu = static_cast<double>(tUsage.ru_utime.tv_sec + tUsage.ru_stime.tv_sec) +
                        static_cast<double>(tUsage.ru_utime.tv_usec + tUsage.ru_stime.tv_usec) / 1e6;
    const double fDriver = static_cast<double>(pHost->DriverTime()) / 1e9;
    auto Share = [](double fCpuSeconds, double fWallSeconds) { return 100.0 * fCpuSeconds / fWallSeconds; };
    const double fSteadyCpu = fCpuTo - fCpuFrom;
    const double fSteadyDriver = fDriverTo - fDriverFrom;
    const double fSteadyProgram = std::max(0.0, fSteadyCpu - fSteadyDriver);
    std::printf("fmon, 16 cards x 4 dies, %.1f s, status %d; %% of one core:\n", fWall,
                WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus));   // 130: stopped by the SIGINT
    std::printf("%-28s %10s %18s %12s\n", "", "process", "simulated driver", "program");
    std::printf("%-28s %9.2f%% %17.2f%% %11.2f%%\n", "whole run (start included)", Share(fCpu, fWall),
                Share(fDriver, fWall), Share(std::max(0.0, fCpu - fDriver), fWall));
    std::printf("%-28s %9.2f%% %17.2f%% %11.2f%%   goal: program under 1 %%: %s\n", "steady (after the first 5 s)",
                Share(fSteadyCpu, fSteady), Share(fSteadyDriver, fSteady), Share(fSteadyProgram, fSteady),
                Share(fSteadyProgram, fSteady) < 1.0 ? "met" : "NOT met");
    std::printf("peak RSS %.1f MB   goal: under 32 MB: %s\n", static_cast<double>(tUsage.ru_maxrss) / 1024.0,
                tUsage.ru_maxrss < 32 * 1024 ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(acDir, ec);
    return 0;
}
