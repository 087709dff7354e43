// qklogger's collection path against a simulated mixed host (qksim create --preset mixed: 75 cores,
// three polled dies), every measurement on both transfer paths (capability word 0: dma-buf; 3:
// driver copy):
//   raw      one thread per die: qktools_dma_read of whole rings plus AesEncrypt, nothing else;
//   e2e      the real qklogger draining the rings into .bin files while a feeder keeps them full;
//   steady   the real qklogger while the MCUs log 1 MB/s in all: its share of one core, and of that
//            the simulated driver's answers (which a card's kernel driver would spend) and the rest,
//            the program's own;
//   banner   start to banner of the real qklogger on a four-card host (mixed preset, two sets).
// A timed program, not a test. The host lives in /dev/shm when there is one (TMPDIR otherwise), so
// that page writeback of a disk file does not stand in for the collector's cost.
//
// qklogger runs with 4 workers (thread_num 4). A core's read position goes back to the card only
// once its chunk is filed, so the positions count what was filed; the files rotate at 16 MiB with one
// backup, which bounds the log tree to 75 x 32 MiB (2.4 GiB, plus a chunk a file) however fast the
// collector is. Every goal is printed with its verdict, "met" or "NOT met".
//
// usage: bench_collector [SECONDS]   (each measurement's length, default 5)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SimDevInfo.h"
#include "SimHostEdit.h"
#include "SimHost.h"
#include "SimMcuLog.h"
#include "SimPort.h"
#include "driver/CardMemory.h"
#include "driver/DriverProperty.h"
#include "log/Aes.h"
#include "log/LogManager.h"
#include "log/Owners.h"

using namespace qktools::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kaucKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr double kMB = 1e6;
constexpr uint64_t kaCapability[2] = {0, 3};   // dma-buf, driver copy
constexpr const char* kapcPath[2] = {"dma-buf", "driver copy"};
constexpr int kBannerStarts = 5;
constexpr int kLogfileSize = 16 << 20;   // with one backup: what the log tree keeps of a core

std::string ExeDir()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

/// The process and its descendants (qklogger runs a supervisor and a worker).
std::vector<pid_t> ProcessTree(pid_t nPid)
{
    std::vector<pid_t> v{nPid};
    for (size_t i = 0; i < v.size(); ++i)
    {
        std::error_code ec;
        for (const auto& oTask : std::filesystem::directory_iterator("/proc/" + std::to_string(v[i]) + "/task", ec))
        {
            std::ifstream oIn(oTask.path() / "children");
            for (pid_t n; oIn >> n;)
                v.push_back(n);
        }
    }
    return v;
}

/// user + system CPU seconds of a process so far.
double CpuSeconds(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/stat");
    std::string str;
    std::getline(oIn, str);
    const size_t nAt = str.rfind(')');
    if (nAt == std::string::npos)
        return 0;
    std::vector<std::string> v;
    size_t nPos = nAt + 2;
    while (nPos < str.size())
    {
        const size_t nEnd = str.find(' ', nPos);
        v.push_back(str.substr(nPos, nEnd - nPos));
        if (nEnd == std::string::npos)
            break;
        nPos = nEnd + 1;
    }
    if (v.size() < 13)
        return 0;
    return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double TreeCpu(pid_t nPid)
{
    double d = 0;
    for (const pid_t n : ProcessTree(nPid))
        d += CpuSeconds(n);
    return d;
}

struct T_BENCH
{
    std::string strDir;
    std::shared_ptr<CSimHost> pHost;
    std::vector<std::pair<uint32_t, uint32_t>> vCores;   // die sequence, core
};

/// A host of a preset in strDir/host, the collector's configuration beside it.
bool MakeHost(T_BENCH& st, const std::string& strPreset, uint32_t nCards)
{
    std::string strError;
    if (CSimHost::Create(st.strDir + "/host", *T_SIM_HOST_DESC::Preset(strPreset, nCards), strError) != 0)
    {
        std::fprintf(stderr, "bench_collector: %s\n", strError.c_str());
        return false;
    }
    st.pHost = CSimHost::Attach(st.strDir + "/host");
    st.vCores.clear();
    for (const T_SIM_DIE& stDie : st.pHost->Config()->Dies())
        for (uint32_t i = 0; i < CoreCount(stDie); ++i)
            st.vCores.emplace_back(stDie.nSeq, i);
    std::ofstream(st.strDir + "/qklog.json") << "{\"log_base_path\": \"" << st.strDir << "/logs\", \"each_logfile_size\": "
                                             << kLogfileSize << ", \"logfile_bak_cnt\": 1, \"thread_num\": 4}\n";
    return true;
}

void DropHost(T_BENCH& st)
{
    st.pHost.reset();
    CSimHost::Forget(st.strDir + "/host");
    std::error_code ec;
    std::filesystem::remove_all(st.strDir + "/host", ec);
    std::filesystem::remove_all(st.strDir + "/logs", ec);
}

uint64_t ReadTotal(T_BENCH& st)
{
    uint64_t n = 0;
    for (const auto& [nSeq, nCore] : st.vCores)
    {
        T_SIM_CORE_RING stRing{};
        CoreRing(*st.pHost, nSeq, nCore, stRing);
        n += stRing.nRead;   // sums of positions: only differences are used
    }
    return n;
}

/// One thread per die, as the collector polls: whole rings read and enciphered, nothing else.
double RawPath(T_BENCH& st, double dSeconds)
{
    std::map<uint32_t, std::vector<uint32_t>> mapDies;
    for (const auto& [nSeq, nCore] : st.vCores)
        mapDies[nSeq].push_back(nCore);
    std::atomic<uint64_t> nBytes{0};
    std::atomic<bool> bFailed{false};
    const auto tStart = Clock::now();
    std::vector<std::thread> vThreads;
    for (const auto& [nSeq, vDieCores] : mapDies)
    {
        vThreads.emplace_back([&, nSeq = nSeq, vDieCores = vDieCores] {
            std::vector<uint8_t> vBuf(qktools::QK_LOG_RING_1M);
            std::vector<uint8_t> vCipher(qktools::QK_LOG_RING_1M);
            const uint32_t nDieIndex = st.pHost->Config()->Dies().at(nSeq).nDieIndex;
            while (!bFailed && std::chrono::duration<double>(Clock::now() - tStart).count() < dSeconds)
            {
                for (const uint32_t nCore : vDieCores)
                {
                    T_SIM_CORE_RING stRing{};
                    CoreRing(*st.pHost, nSeq, nCore, stRing);
                    if (qktools::qktools_dma_read(stRing.nRingAddr, vBuf.data(), static_cast<int>(vBuf.size()), nDieIndex) != 0
                        || qktools::AesEncrypt(kaucKey, 16, vBuf.data(), vCipher.data(), static_cast<int>(vBuf.size())) != 0)
                    {
                        bFailed = true;
                        return;
                    }
                    nBytes += vBuf.size();
                }
            }
        });
    }
    for (std::thread& o : vThreads)
        o.join();
    if (bFailed)
        return 0;
    return static_cast<double>(nBytes) / kMB / std::chrono::duration<double>(Clock::now() - tStart).count();
}

/// qklogger against the bench's host; with nStdout >= 0 its standard output goes there.
pid_t StartCollector(const T_BENCH& st, int nStdout = -1)
{
    std::fflush(stdout);   // the child must not print this process's pending output again
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        ::setenv("QKTOOLS_SIM", (st.strDir + "/host").c_str(), 1);
        ::setenv("QKLOG_CFG_NAME", (st.strDir + "/qklog.json").c_str(), 1);
        ::setenv("QKSIM_DRIVER_TIME", "1", 1);   // the simulated driver's share apart from the program's
        if (nStdout >= 0)
            ::dup2(nStdout, STDOUT_FILENO);
        else if (!std::freopen("/dev/null", "w", stdout))
            ::_exit(126);
        const std::string strExe = ExeDir() + "/../logger/qklogger";
        ::execl(strExe.c_str(), "qklogger", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return nPid;
}

void StopCollector(pid_t nPid)
{
    ::kill(nPid, SIGTERM);
    int nWait = 0;
    ::waitpid(nPid, &nWait, 0);
}

struct T_MEASURE
{
    double dFiledMBps = 0;     // filed into the .bin files: the card's read positions given back
    double dCpu = 0;           // CPU seconds of qklogger's processes
    double dDriver = 0;        // of which the simulated driver's answers (a card's kernel driver would spend them)
    double dWall = 0;
};

/// Runs fnFeed every tStep (without pause for 0) while the collector runs; measures a window
/// after a warm-up.
template <class F>
T_MEASURE Measure(T_BENCH& st, double dSeconds, std::chrono::milliseconds tStep, F&& fnFeed)
{
    const pid_t nPid = StartCollector(st);
    std::atomic<bool> bStop{false};
    std::thread oFeeder([&] {
        auto tLast = Clock::now();
        while (!bStop)
        {
            if (tStep.count() > 0)
                std::this_thread::sleep_for(tStep);
            const auto tNow = Clock::now();
            fnFeed(std::chrono::duration<double>(tNow - tLast).count());
            tLast = tNow;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));   // start-up and the first passes
    const uint64_t nRead0 = ReadTotal(st);
    const double dCpu0 = TreeCpu(nPid);
    const uint64_t nDriver0 = st.pHost->DriverTime();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    const uint64_t nRead1 = ReadTotal(st);
    const double dCpu1 = TreeCpu(nPid);
    const uint64_t nDriver1 = st.pHost->DriverTime();
    T_MEASURE stOut;
    stOut.dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    bStop = true;
    oFeeder.join();
    StopCollector(nPid);
    stOut.dCpu = dCpu1 - dCpu0;
    stOut.dDriver = static_cast<double>(nDriver1 - nDriver0) / 1e9;
    stOut.dFiledMBps = static_cast<double>(nRead1 - nRead0) / kMB / stOut.dWall;
    std::error_code ec;
    std::filesystem::remove_all(st.strDir + "/logs", ec);
    return stOut;
}

/// Milliseconds from the start of qklogger to the banner's title line on its standard output;
/// negative when it never came within 10 s.
double StartToBanner(const T_BENCH& st)
{
    int anPipe[2];
    if (::pipe2(anPipe, O_CLOEXEC) != 0)
        return -1;
    qktools::CUniqueFd oRead(anPipe[0]);
    qktools::CUniqueFd oWrite(anPipe[1]);
    const auto t0 = Clock::now();
    const pid_t nPid = StartCollector(st, oWrite.Get());
    oWrite.Reset();
    std::string strOut;
    double dMs = -1;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 10)
    {
        pollfd stPoll{oRead.Get(), POLLIN, 0};
        if (::poll(&stPoll, 1, 100) <= 0)
            continue;
        char ac[4096];
        const ssize_t n = ::read(oRead.Get(), ac, sizeof ac);
        if (n <= 0)
            break;
        strOut.append(ac, static_cast<size_t>(n));
        if (strOut.find("Translate DDR memory to file") != std::string::npos)
        {
            dMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
    }
    oRead.Reset();   // a collector still writing its banner is not left blocked on a full pipe
    StopCollector(nPid);
    std::error_code ec;
    std::filesystem::remove_all(st.strDir + "/logs", ec);
    return dMs;
}

/// Rings full of records once; then read as if new, so that only the collector is measured.
void FillRings(T_BENCH& st, const T_SIM_APPEND& stNoJournal)
{
    for (const auto& [nSeq, nCore] : st.vCores)
    {
        AppendCoreLog(*st.pHost, nSeq, nCore, qktools::QK_LOG_RING_1M, stNoJournal);
        T_SIM_CORE_RING stRing{};
        CoreRing(*st.pHost, nSeq, nCore, stRing);
        SetCorePositions(*st.pHost, nSeq, nCore, stRing.nWrite, stRing.nWrite);
    }
}

struct T_PATH_FIGURES
{
    double dRaw = 0;
    T_MEASURE stE2e;
    T_MEASURE stSteady;
};

T_PATH_FIGURES MeasurePath(T_BENCH& st, uint64_t nCapability, double dSeconds, const T_SIM_APPEND& stNoJournal)
{
    T_PATH_FIGURES stOut;
    // This process has no device model: the transfers take the word from the copy it would load.
    qktools::CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = nCapability;
    SetHostValue(*st.pHost, "capability", std::to_string(nCapability));
    FillRings(st, stNoJournal);
    stOut.dRaw = RawPath(st, dSeconds);

    // The rings are kept full all the time, as by MCUs that never stop logging.
    stOut.stE2e = Measure(st, dSeconds, std::chrono::milliseconds(0), [&](double) {
        for (const auto& [nSeq, nCore] : st.vCores)
            AdvanceCoreWrite(*st.pHost, nSeq, nCore, qktools::QK_LOG_RING_1M);
    });

    // 1 MB/s over all cores, written as records at the firmware's pace.
    FillRings(st, stNoJournal);
    const double dPerCore = 1e6 / static_cast<double>(st.vCores.size());
    std::vector<double> vOwed(st.vCores.size(), 0);
    stOut.stSteady = Measure(st, dSeconds * 2, std::chrono::milliseconds(10), [&](double dElapsed) {
        for (size_t i = 0; i < st.vCores.size(); ++i)
        {
            vOwed[i] += dPerCore * dElapsed;
            if (vOwed[i] < 1024)
                continue;
            const int64_t n = AppendCoreLog(*st.pHost, st.vCores[i].first, st.vCores[i].second,
                                            static_cast<uint64_t>(vOwed[i]), stNoJournal);
            if (n > 0)
                vOwed[i] -= static_cast<double>(n);
        }
    });
    return stOut;
}

double RawShare(const T_PATH_FIGURES& st)
{
    return st.dRaw > 0 ? 100 * st.stE2e.dFiledMBps / st.dRaw : 0.0;
}

double OwnShare(const T_PATH_FIGURES& st)
{
    return 100 * std::max(0.0, st.stSteady.dCpu - st.stSteady.dDriver) / st.stSteady.dWall;
}

double CpuPer100MB(const T_MEASURE& st)
{
    return st.dFiledMBps > 0 ? st.dCpu / (st.dFiledMBps * st.dWall / 100.0) : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    const double dSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::LOG_OFF);
    const char* pcTmp = std::getenv("TMPDIR");
    std::string strBase = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : (pcTmp && *pcTmp ? pcTmp : "/tmp");
    std::string strTemplate = strBase + "/qk-bench-XXXXXX";
    if (!::mkdtemp(strTemplate.data()))
        return 1;
    T_BENCH st;
    st.strDir = strTemplate;
    if (!MakeHost(st, "mixed", 1))
        return 1;
    ::setenv("QKTOOLS_SIM", (st.strDir + "/host").c_str(), 1);
    InstallSimPort();
    T_SIM_APPEND stNoJournal;
    stNoJournal.bJournal = false;
    std::printf("mixed host: %zu dies, %zu cores busy, %u CPUs, %.0f s per measurement, in %s\n",
                st.pHost->Config()->Dies().size(), st.vCores.size(), std::thread::hardware_concurrency(), dSeconds,
                strBase.c_str());

    T_PATH_FIGURES astPath[2];
    for (int i = 0; i < 2; ++i)
        astPath[i] = MeasurePath(st, kaCapability[i], dSeconds, stNoJournal);
    DropHost(st);

    std::printf("%-52s %12s %12s\n", "", kapcPath[0], kapcPath[1]);
    auto Row = [&](const char* pcName, const char* pcFormat, auto fnValue) {
        std::printf("%-52s", pcName);
        for (const T_PATH_FIGURES& stPath : astPath)
            std::printf(pcFormat, fnValue(stPath));
        std::printf("\n");
    };
    Row("raw read path (dma_read + AesEncrypt, MB/s)", " %12.1f", [](const T_PATH_FIGURES& s) { return s.dRaw; });
    Row("qklogger end to end, rings filed into .bin files (MB/s)", " %12.1f",
        [](const T_PATH_FIGURES& s) { return s.stE2e.dFiledMBps; });
    Row("  share of raw (%)", " %12.0f", [](const T_PATH_FIGURES& s) { return RawShare(s); });
    Row("qklogger CPU per 100 MB logged (s)", " %12.2f", [](const T_PATH_FIGURES& s) { return CpuPer100MB(s.stE2e); });
    Row("steady logs: rate filed (MB/s)", " %12.2f", [](const T_PATH_FIGURES& s) { return s.stSteady.dFiledMBps; });
    Row("steady logs: qklogger's share of one core (%)", " %12.2f",
        [](const T_PATH_FIGURES& s) { return 100 * s.stSteady.dCpu / s.stSteady.dWall; });
    Row("  of which the simulated driver's (%)", " %12.2f",
        [](const T_PATH_FIGURES& s) { return 100 * s.stSteady.dDriver / s.stSteady.dWall; });
    Row("  of which the program's own (%)", " %12.2f", [](const T_PATH_FIGURES& s) { return OwnShare(s); });
    std::printf("log tree kept: at most %d MiB a core (%d MiB files, one backup)\n", 2 * (kLogfileSize >> 20),
                kLogfileSize >> 20);

    if (!MakeHost(st, "mixed", 2))
        return 1;
    std::vector<double> vMs;
    for (int i = 0; i < kBannerStarts; ++i)
        vMs.push_back(StartToBanner(st));
    DropHost(st);
    std::sort(vMs.begin(), vMs.end());
    std::printf("start to banner, four-card host, %d starts (ms):", kBannerStarts);
    for (const double d : vMs)
        std::printf(" %.0f", d);
    const double dBanner = vMs[vMs.size() / 2];
    std::printf("  (median %.0f)\n", dBanner);

    // The goals, each with its verdict.
    auto Goal = [](const std::string& strGoal, const std::string& strFigure, bool bMet) {
        std::printf("goal: %-58s %-22s %s\n", strGoal.c_str(), strFigure.c_str(), bMet ? "met" : "NOT met");
    };
    char acFigure[64];
    for (int i = 0; i < 2; ++i)
    {
        const T_PATH_FIGURES& stPath = astPath[i];
        std::snprintf(acFigure, sizeof acFigure, "%.0f MB/s", stPath.stE2e.dFiledMBps);
        Goal(std::string("end to end >= 1000 MB/s (") + kapcPath[i] + ")", acFigure, stPath.stE2e.dFiledMBps >= 1000);
        std::snprintf(acFigure, sizeof acFigure, "%.0f %%", RawShare(stPath));
        Goal(std::string("end to end >= 50 % of the raw read path (") + kapcPath[i] + ")", acFigure, RawShare(stPath) >= 50);
        std::snprintf(acFigure, sizeof acFigure, "%.2f %%", OwnShare(stPath));
        Goal(std::string("at 1 MB/s, the program's own share < 1 % of a core (") + kapcPath[i] + ")", acFigure,
             OwnShare(stPath) < 1);
    }
    std::snprintf(acFigure, sizeof acFigure, "%.0f ms", dBanner);
    Goal("start to banner < 100 ms (median)", acFigure, dBanner >= 0 && dBanner < 100);

    std::error_code ec;
    std::filesystem::remove_all(st.strDir, ec);
    return 0;
}
