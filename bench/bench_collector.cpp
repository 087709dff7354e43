// qklogger's collection path against a simulated host, every core busy:
//   raw      qktools_dma_read of whole rings plus AesEncrypt, nothing else, in this process;
//   e2e      the real qklogger draining the rings into .bin files while a feeder keeps them full;
//   steady   the real qklogger while the MCUs log 1 MB/s in all: its share of one core.
// A timed program, not a test. The host lives in /dev/shm when there is one (TMPDIR otherwise), so
// that page writeback of a disk file does not stand in for the collector's cost.
//
// qklogger runs with 4 workers (thread_num 4) and files too large to rotate during a run.
//
// usage: bench_collector [SECONDS]   (each measurement's length, default 5)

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
#include <string>
#include <thread>
#include <vector>

#include "SimHost.h"
#include "SimMcuLog.h"
#include "SimPort.h"
#include "driver/CardMemory.h"
#include "log/Aes.h"
#include "log/LogManager.h"

using namespace qktools::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kaucKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr double kMB = 1e6;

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

/// Bytes in the .bin files of the log tree (files are large enough never to rotate here).
double LoggedBytes(const std::string& strLogs)
{
    double d = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(strLogs, ec); it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec))
            d += static_cast<double>(it->file_size(ec));
    return d;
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
    std::vector<std::pair<uint32_t, uint32_t>> vCores;
};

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

double RawPath(T_BENCH& st, double dSeconds)
{
    std::vector<uint8_t> vBuf(QK_SIM_RING_1M);
    std::vector<uint8_t> vCipher(QK_SIM_RING_1M);
    const uint32_t nDieIndex = st.pHost->Config()->Dies().at(0).nDieIndex;
    uint64_t nBytes = 0;
    const auto tStart = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - tStart).count() < dSeconds)
    {
        for (const auto& [nSeq, nCore] : st.vCores)
        {
            T_SIM_CORE_RING stRing{};
            CoreRing(*st.pHost, nSeq, nCore, stRing);
            if (qktools::qktools_dma_read(stRing.nRingAddr, vBuf.data(), static_cast<int>(vBuf.size()), nDieIndex) != 0
                || qktools::AesEncrypt(kaucKey, 16, vBuf.data(), vCipher.data(), static_cast<int>(vBuf.size())) != 0)
                return 0;
            nBytes += vBuf.size();
        }
    }
    return static_cast<double>(nBytes) / kMB / std::chrono::duration<double>(Clock::now() - tStart).count();
}

pid_t StartCollector(const T_BENCH& st)
{
    std::fflush(stdout);   // the child must not print this process's pending output again
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        ::setenv("QKTOOLS_SIM", (st.strDir + "/host").c_str(), 1);
        ::setenv("QKLOG_CFG_NAME", (st.strDir + "/qklog.json").c_str(), 1);
        if (!std::freopen("/dev/null", "w", stdout))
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
    double dReadMBps = 0;      // taken from the rings by the poll
    double dWrittenMBps = 0;   // written into the .bin files
    double dCpu = 0;           // CPU seconds of qklogger's processes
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
    const double dLogged0 = LoggedBytes(st.strDir + "/logs");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    const uint64_t nRead1 = ReadTotal(st);
    const double dCpu1 = TreeCpu(nPid);
    const double dLogged1 = LoggedBytes(st.strDir + "/logs");
    T_MEASURE stOut;
    stOut.dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    bStop = true;
    oFeeder.join();
    StopCollector(nPid);
    stOut.dCpu = dCpu1 - dCpu0;
    stOut.dReadMBps = static_cast<double>(nRead1 - nRead0) / kMB / stOut.dWall;
    stOut.dWrittenMBps = (dLogged1 - dLogged0) / kMB / stOut.dWall;
    std::error_code ec;
    std::filesystem::remove_all(st.strDir + "/logs", ec);
    return stOut;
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
    std::string strError;
    if (CSimHost::Create(st.strDir + "/host", *T_SIM_HOST_DESC::Preset("kx100", 1), strError) != 0)
    {
        std::fprintf(stderr, "bench_collector: %s\n", strError.c_str());
        return 1;
    }
    ::setenv("QKTOOLS_SIM", (st.strDir + "/host").c_str(), 1);
    InstallSimPort();
    st.pHost = CSimHost::Attach(st.strDir + "/host");
    for (const T_SIM_DIE& stDie : st.pHost->Config()->Dies())
        for (uint32_t i = 0; i < CoreCount(stDie); ++i)
            st.vCores.emplace_back(stDie.nSeq, i);
    std::ofstream(st.strDir + "/qklog.json") << "{\"log_base_path\": \"" << st.strDir
                                             << "/logs\", \"each_logfile_size\": 209715200, \"logfile_bak_cnt\": 1, \"thread_num\": 4}\n";
    // Rings full of records once; then read as if new, so that only the collector is measured.
    T_SIM_APPEND stNoJournal;
    stNoJournal.bJournal = false;
    for (const auto& [nSeq, nCore] : st.vCores)
    {
        AppendCoreLog(*st.pHost, nSeq, nCore, QK_SIM_RING_1M, stNoJournal);
        T_SIM_CORE_RING stRing{};
        CoreRing(*st.pHost, nSeq, nCore, stRing);
        SetCorePositions(*st.pHost, nSeq, nCore, stRing.nWrite, stRing.nWrite);
    }

    std::printf("host: %zu cores busy, %.0f s per measurement, in %s\n", st.vCores.size(), dSeconds, strBase.c_str());
    const double dRaw = RawPath(st, dSeconds);
    std::printf("raw read path (dma_read + AesEncrypt, 1 MiB spans): %8.1f MB/s\n", dRaw);

    // The rings are kept full all the time, as by MCUs that never stop logging.
    const T_MEASURE stE2e = Measure(st, dSeconds, std::chrono::milliseconds(0), [&](double) {
        for (const auto& [nSeq, nCore] : st.vCores)
            AdvanceCoreWrite(*st.pHost, nSeq, nCore, QK_SIM_RING_1M);
    });
    std::printf("qklogger end to end (rings to .bin files):          %8.1f MB/s  (%.0f%% of raw; goal >= 50%%)\n",
                stE2e.dWrittenMBps, dRaw > 0 ? 100 * stE2e.dWrittenMBps / dRaw : 0.0);
    std::printf("  read from the rings by the poll:                   %8.1f MB/s  (%.1f MB/s more than written: dropped "
                "from full worker queues, or still queued)\n",
                stE2e.dReadMBps, std::max(0.0, stE2e.dReadMBps - stE2e.dWrittenMBps));
    std::printf("qklogger CPU per 100 MB logged:                      %8.2f s\n",
                stE2e.dWrittenMBps > 0 ? stE2e.dCpu / (stE2e.dWrittenMBps * stE2e.dWall / 100.0) : 0.0);

    // 1 MB/s over all cores, written as records at the firmware's pace.
    const double dPerCore = 1e6 / static_cast<double>(st.vCores.size());
    std::vector<double> vOwed(st.vCores.size(), 0);
    const T_MEASURE stSteady = Measure(st, dSeconds * 2, std::chrono::milliseconds(10), [&](double dElapsed) {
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
    std::printf("qklogger at a steady %.2f MB/s of logs: %.2f%% of one core (goal < 2%%)\n", stSteady.dReadMBps,
                100 * stSteady.dCpu / stSteady.dWall);

    st.pHost.reset();
    CSimHost::Forget(st.strDir + "/host");
    std::error_code ec;
    std::filesystem::remove_all(st.strDir, ec);
    return 0;
}
