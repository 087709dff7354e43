// Loading a dictionary of the largest size accepted, per kind of content: wall time and the peak
// memory of a child that does nothing else. Run it from an optimised build; it is never a test.
// Goals: the worst case loads within 2 s, and no file of the size accepted peaks at 512 MiB or more.

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "db/db_dict_info.h"
#include "log/Log4CxxManager.h"
#include "log/LogManager.h"

namespace {

constexpr double kdPeakGoalMiB = 512.0;
constexpr double kdTimeGoalS = 2.0;   // for the worst case (one-character records), so for every kind

/// Lines of fnLine(n), n = 0, 1, ..., until the file is as large as a dictionary may be.
template <class F>
void WriteDict(const std::string& strPath, F fnLine)
{
    std::ofstream oOut(strPath, std::ios::trunc);
    std::string strBuf;
    long nSize = 0;
    for (long n = 0;; ++n)
    {
        const std::string strLine = fnLine(n);
        if (nSize + static_cast<long>(strLine.size()) > DICT_FILE_MAX)
            break;
        nSize += static_cast<long>(strLine.size());
        strBuf += strLine;
        if (strBuf.size() > (1U << 20))
        {
            oOut << strBuf;
            strBuf.clear();
        }
    }
    oOut << strBuf;
}

/// Seconds a child takes to write nBytes of memory it has never touched. A virtual machine may
/// charge far more for that than a bare one, and a load can go no faster; its figures are read
/// against this one.
double TouchAlone(size_t nBytes)
{
    const auto tStart = std::chrono::steady_clock::now();
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        void* const p = ::mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED)
            std::memset(p, 1, nBytes);
        std::_Exit(p == MAP_FAILED ? 1 : 0);
    }
    int nStatus = 0;
    ::waitpid(nPid, &nStatus, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

void Measure(const char* pcName, const std::string& strPath)
{
    std::fflush(stdout);   // else the child writes the parent's pending lines again
    const auto tStart = std::chrono::steady_clock::now();
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        // As in qklogger: the loader's messages are silent.
        qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger()->SetLevel(qktools::LOG_OFF);
        CDictInfoOper oDict;
        oDict.Init();
        const bool bLoaded = oDict.ParseDict(strPath.c_str());
        std::printf("%-28s records %9zu%s", pcName, oDict.Size(), bLoaded ? "" : " (refused)");
        std::fflush(stdout);
        std::_Exit(0);
    }
    int nStatus = 0;
    rusage tUse{};
    ::wait4(nPid, &nStatus, 0, &tUse);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    const double dCpu = static_cast<double>(tUse.ru_utime.tv_sec + tUse.ru_stime.tv_sec)
                        + static_cast<double>(tUse.ru_utime.tv_usec + tUse.ru_stime.tv_usec) / 1e6;
    const double dPeakMiB = static_cast<double>(tUse.ru_maxrss) / 1024.0;
    std::printf("  %6.2f s (goal within %.0f s: %s) (%6.2f s of processor)  peak %7.1f MiB (goal under %.0f MiB: %s)", dSeconds,
                kdTimeGoalS, dSeconds <= kdTimeGoalS ? "met" : "NOT met", dCpu, dPeakMiB, kdPeakGoalMiB,
                dPeakMiB < kdPeakGoalMiB ? "met" : "NOT met");
    std::printf("  (writing as much fresh memory alone: %.2f s)\n",
                TouchAlone(static_cast<size_t>(tUse.ru_maxrss) * 1024));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string strPath = "/tmp/bench_dict_load." + std::to_string(::getpid()) + ".txt";
    const struct
    {
        const char* pcName;
        std::string (*pfnLine)(long);
    } aKinds[] = {
        {"one-character records", [](long n) { return std::to_string(n) + " 1 a\n"; }},
        // Every line after the first is a later definition, rejected: memory follows the records kept.
        {"one id repeated", [](long) { return std::string("1 1 a\n"); }},
        {"ten ids cycled", [](long n) { return std::to_string(n % 10) + " 1 a\n"; }},
        {"records with conversions",
         [](long n) {
             const std::string strText = "core %d state %x at %llu: %s done, %c%f";
             return std::to_string(n) + " " + std::to_string(strText.size()) + " " + strText + "\n";
         }},
        {"%d only, 1,024 characters", [](long n) {
             std::string strText;
             while (strText.size() < 1024)
                 strText += "%d";
             return std::to_string(n) + " 1024 " + strText + "\n";
         }},
        {"empty lines", [](long) { return std::string("\n"); }},
        {"rejected short lines", [](long) { return std::string("x\n"); }},
    };
    for (const auto& tKind : aKinds)
    {
        if (argc > 1 && std::string(tKind.pcName).rfind(argv[1], 0) != 0)
            continue;
        WriteDict(strPath, tKind.pfnLine);
        Measure(tKind.pcName, strPath);
    }
    std::remove(strPath.c_str());
    return 0;
}
