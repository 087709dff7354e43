// The simulator's software RDMA device beside memcpy, in one run: the write bandwidth engine's
// all-sizes run (server and client in two processes on a simulated host) and memcpy at the same
// sizes, with the device's goals beside its figures. Both are measured kRuns times, taking turns, and
// judged by their medians: one engine run of a small size lasts a few milliseconds, and one late
// wake-up on a busy host halves it, as one memcpy pass varies by half.
//   bench_rdma_device [ITERATIONS [BYTES]]   (default 5000, the engine's own; every size, or BYTES alone)
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimHost.h"
#include "SimLoopback.h"
#include "SimPort.h"
#include "log/LogManager.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaWriteBw.h"

using namespace qktools;

namespace {

// One side of the engine's run in a child process; its standard output goes to strOut.
pid_t StartSide(std::vector<std::string> vArgs, const std::string& strOut)
{
    std::fflush(stdout);
    const pid_t nPid = ::fork();
    if (nPid != 0) return nPid;
    if (!std::freopen(strOut.c_str(), "w", stdout)) ::_exit(2);
    rdma_set_exit_function([](int nStatus) { ::_exit(nStatus); });
    std::vector<char*> v;
    for (std::string& s : vArgs) v.push_back(s.data());
    v.push_back(nullptr);
    const int nRet = write_bw_test_main(static_cast<int>(vArgs.size()), v.data());
    std::fflush(stdout);
    ::_exit(nRet);
}

// Average MiB/s by message size, from the engine's result lines.
std::map<uint64_t, double> Results(const std::string& strPath)
{
    std::map<uint64_t, double> m;
    std::ifstream oIn(strPath);
    for (std::string s; std::getline(oIn, s);)
    {
        std::istringstream oLine(s);
        uint64_t nSize = 0, nIters = 0;
        double dPeak = 0, dAvg = 0;
        if (oLine >> nSize >> nIters >> dPeak >> dAvg) m[nSize] = dAvg;
    }
    return m;
}

constexpr int kRuns = 3;

// memcpy's MiB/s at nSize, one figure per pass of about 128 MiB. The buffers stay what a message of
// that size touches and start on a page, as the engine's do: between heap buffers whose distance is
// just over a multiple of 4 KiB, memcpy runs up to a third slower, so heap addresses would decide it.
void MemcpyPasses(uint64_t nSize, int nPasses, std::vector<double>& vOut)
{
    const size_t nAlloc = (nSize + 4095) / 4096 * 4096;
    std::unique_ptr<char, decltype(&std::free)> pSrc(static_cast<char*>(std::aligned_alloc(4096, nAlloc)), &std::free);
    std::unique_ptr<char, decltype(&std::free)> pDst(static_cast<char*>(std::aligned_alloc(4096, nAlloc)), &std::free);
    if (!pSrc || !pDst) return;
    std::memset(pSrc.get(), 1, nSize);
    std::memset(pDst.get(), 0, nSize);
    char* const pcSrc = pSrc.get();
    char* const pcDst = pDst.get();
    const uint64_t nRounds = std::max<uint64_t>(8, (128ULL << 20) / nSize);
    for (int nPass = 0; nPass < nPasses; ++nPass)
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < nRounds; ++i)
        {
            pcSrc[i % nSize] = static_cast<char>(i);
            std::memcpy(pcDst, pcSrc, nSize);
            asm volatile("" : : "r"(pcDst) : "memory");
        }
        const double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        vOut.push_back(static_cast<double>(nRounds * nSize) / (1 << 20) / dSec);
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The processors this process may use; tAllowed keeps the set, to go back to.
std::vector<int> AllowedCpus(cpu_set_t& tAllowed)
{
    std::vector<int> vCpus;
    if (::sched_getaffinity(0, sizeof tAllowed, &tAllowed) != 0) return vCpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &tAllowed)) vCpus.push_back(i);
    return vCpus;
}

// The calling thread on processor nCpu alone.
bool Pin(int nCpu)
{
    cpu_set_t t;
    CPU_ZERO(&t);
    CPU_SET(nCpu, &t);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof t, &t) == 0;
}

// The device hands every message from one processor to another, so its speed follows how fast a
// cache line crosses between the processors its threads land on. A virtual machine's host may place
// its processors on cores that share a cache or on cores that do not, and move them within seconds,
// while the machine is shown one cache: so the round trips are said before each run and after the
// last, measured between two threads pinned to each pair of the processors this process may use.
void PrintProcessorRoundTrips(const std::string& strWhen)
{
    cpu_set_t tAllowed;
    const std::vector<int> vCpus = AllowedCpus(tAllowed);
    if (vCpus.empty()) return;
    // Each pair is timed for a few milliseconds at most, so that a busy machine, where a trip can wait
    // for a time slice, does not hold the bench for minutes.
    constexpr int kTrips = 20000;
    constexpr auto kWarmUp = std::chrono::milliseconds(2);
    constexpr auto kTimed = std::chrono::milliseconds(10);
    std::vector<double> vNs;
    for (const int nA : vCpus)
        for (const int nB : vCpus)
        {
            if (nA >= nB) continue;
            alignas(64) std::atomic<int> nLine{0};   // odd: a trip out, even: its answer, -1: the end
            std::atomic<bool> bPinned{true};
            std::thread oPeer([&] {
                bPinned = Pin(nB);
                for (int nSeen = 0;;)
                {
                    const int n = nLine.load(std::memory_order_acquire);
                    if (n < 0) break;
                    if (n % 2 == 1 && n != nSeen) nLine.store((nSeen = n) + 1, std::memory_order_release);
                }
            });
            const bool bHere = Pin(nA);
            // The first trips also wake an idle processor, which takes its host a while: they are not
            // timed.
            int nTrip = 0;
            const auto Trips = [&](int nMost, std::chrono::nanoseconds tMost) {
                const auto t0 = std::chrono::steady_clock::now();
                auto t = t0;
                int n = 0;
                while (n < nMost && t - t0 < tMost)
                {
                    for (int i = 0; i < 64; ++i, ++n, ++nTrip)
                    {
                        nLine.store(2 * nTrip + 1, std::memory_order_release);
                        while (nLine.load(std::memory_order_acquire) != 2 * nTrip + 2) {}
                    }
                    t = std::chrono::steady_clock::now();
                }
                return std::chrono::duration<double, std::nano>(t - t0).count() / n;
            };
            Trips(kTrips, kWarmUp);
            const double dNs = Trips(kTrips, kTimed);
            nLine.store(-1, std::memory_order_release);
            oPeer.join();
            if (bHere && bPinned) vNs.push_back(dNs);
        }
    cpu_set_t tBack = tAllowed;
    ::pthread_setaffinity_np(::pthread_self(), sizeof tBack, &tBack);
    if (vNs.empty()) return;
    std::sort(vNs.begin(), vNs.end());
    const double dMedian = vNs[vNs.size() / 2];
    const auto nNear = std::count_if(vNs.begin(), vNs.end(), [dMedian](double d) { return 2 * d <= dMedian; });
    std::printf("%s: a cache line's round trip %.0f-%.0f ns between processors (median %.0f); %lld of %zu pairs at "
                "half the median or less\n",
                strWhen.c_str(), vNs.front(), vNs.back(), dMedian, static_cast<long long>(nNear), vNs.size());
}

// What bounds the device's large messages on such a machine: each of its copies reads a buffer last
// written on another processor, where memcpy's copy within one thread reads its own cache. For each
// pair of processors, as for the round trips, one thread writes a 1 MiB buffer and the other copies
// it out, turn by turn, for a few milliseconds; the copy's rate is said beside memcpy's within one.
void PrintTwoProcessorCopy(const std::string& strWhen)
{
    constexpr size_t kBytes = 1 << 20;
    cpu_set_t tAllowed;
    const std::vector<int> vCpus = AllowedCpus(tAllowed);
    if (vCpus.empty()) return;
    std::unique_ptr<char, decltype(&std::free)> pSrc(static_cast<char*>(std::aligned_alloc(4096, kBytes)), &std::free);
    std::unique_ptr<char, decltype(&std::free)> pDst(static_cast<char*>(std::aligned_alloc(4096, kBytes)), &std::free);
    if (!pSrc || !pDst) return;
    std::memset(pDst.get(), 0, kBytes);
    constexpr auto kTimed = std::chrono::milliseconds(20);
    std::vector<double> vMiBs;
    for (const int nA : vCpus)
        for (const int nB : vCpus)
        {
            if (nA == nB) continue;
            // odd: the writer filled the buffer for that turn, even: the copier took it, -1: the end
            alignas(64) std::atomic<int> nTurn{0};
            std::atomic<bool> bPinned{true};
            std::thread oWriter([&] {
                bPinned = Pin(nA);
                for (int nSeen = 0;;)
                {
                    const int n = nTurn.load(std::memory_order_acquire);
                    if (n < 0) break;
                    if (n % 2 == 1 || n == nSeen) continue;
                    std::memset(pSrc.get(), n & 0x7f, kBytes);
                    nTurn.store((nSeen = n + 1), std::memory_order_release);
                }
            });
            const bool bHere = Pin(nB);
            double dCopySec = 0;
            int nCopies = 0;
            const auto t0 = std::chrono::steady_clock::now();
            for (int nAt = 0; std::chrono::steady_clock::now() - t0 < kTimed; nAt += 2)
            {
                nTurn.store(nAt + 2, std::memory_order_release);   // the writer's turn
                while (nTurn.load(std::memory_order_acquire) != nAt + 3) {}
                const auto tCopy = std::chrono::steady_clock::now();
                std::memcpy(pDst.get(), pSrc.get(), kBytes);
                asm volatile("" : : "r"(pDst.get()) : "memory");
                if (nAt > 0) dCopySec += std::chrono::duration<double>(std::chrono::steady_clock::now() - tCopy).count();
                nCopies += nAt > 0 ? 1 : 0;   // the first copy also wakes the processor
            }
            nTurn.store(-1, std::memory_order_release);
            oWriter.join();
            if (bHere && bPinned && dCopySec > 0) vMiBs.push_back(static_cast<double>(nCopies) * kBytes / (1 << 20) / dCopySec);
        }
    cpu_set_t tBack = tAllowed;
    ::pthread_setaffinity_np(::pthread_self(), sizeof tBack, &tBack);
    if (vMiBs.empty()) return;
    std::vector<double> vOne;
    MemcpyPasses(kBytes, 3, vOne);
    std::sort(vMiBs.begin(), vMiBs.end());
    const double dMedian = vMiBs[vMiBs.size() / 2];
    const double dOne = Median(vOne);
    std::printf("%s: a 1 MiB buffer written on one processor and copied on another %.0f-%.0f MiB/s (median %.0f, "
                "%.0f %% of memcpy's %.0f within one)\n",
                strWhen.c_str(), vMiBs.front(), vMiBs.back(), dMedian, dOne > 0 ? 100 * dMedian / dOne : 0, dOne);
}

// What the software device chose once for each side's process in this run (threads' processors,
// time slices, the buffer's place and pages): a size at half speed for a whole run shows beside it.
void PrintChoices(int nRun, const std::string& strPath, pid_t nServer, pid_t nClient)
{
    std::ifstream oIn(strPath);
    for (std::string s; std::getline(oIn, s);)
    {
        const pid_t nPid = static_cast<pid_t>(std::atol(s.c_str() + 4));
        const char* pcSide = nPid == nServer ? "server" : nPid == nClient ? "client" : "other";
        std::printf("run %d %s device: %s\n", nRun + 1, pcSide, s.substr(s.find(':') + 2).c_str());
    }
}

// One engine run on the simulated host in strDir: the client's MiB/s by size, empty when it failed.
std::map<uint64_t, double> EngineRun(int nRun, const std::string& strDir, const std::string& strIters,
                                     const char* pcBytes)
{
    const std::string strChoices = strDir + "/choices";
    std::remove(strChoices.c_str());
    ::setenv("QKSIM_RDMA_CHOICES", strChoices.c_str(), 1);
    const int nPort = sim::FreePort();
    std::vector<std::string> vArgs = {"bench", "-d", "qkrdma0", "-F", "-n", strIters, "-p", std::to_string(nPort)};
    if (pcBytes)
        vArgs.insert(vArgs.end(), {"-s", pcBytes});
    else
        vArgs.push_back("-a");
    const pid_t nServer = StartSide(vArgs, strDir + "/server.out");
    sim::WaitListening(nPort, std::chrono::seconds(60));
    std::vector<std::string> vClient = vArgs;
    vClient.push_back("127.0.0.1");
    const pid_t nClient = StartSide(vClient, strDir + "/client.out");
    int nClientStatus = 0, nServerStatus = 0;
    ::waitpid(nClient, &nClientStatus, 0);
    ::waitpid(nServer, &nServerStatus, 0);
    PrintChoices(nRun, strChoices, nServer, nClient);
    if (nClientStatus != 0 || nServerStatus != 0)
    {
        std::fprintf(stderr, "the engine's run failed (client %d, server %d)\n", nClientStatus, nServerStatus);
        return {};
    }
    return Results(strDir + "/client.out");
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strIters = argc > 1 ? argv[1] : "5000";
    const char* pcTmp = std::getenv("TMPDIR");
    std::string strDir = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qksim-bench-XXXXXX";
    if (!::mkdtemp(strDir.data())) return 1;
    std::string strError;
    if (sim::CSimHost::Create(strDir, *sim::T_SIM_HOST_DESC::Preset("kx100", 1), strError) != 0)
    {
        std::fprintf(stderr, "cannot create a simulated host: %s\n", strError.c_str());
        return 1;
    }
    ::setenv("QKTOOLS_SIM", strDir.c_str(), 1);
    sim::InstallSimPort();
    CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);

    const char* pcBytes = argc > 2 ? argv[2] : nullptr;
    const size_t nSizes = pcBytes ? 1 : 23;
    std::map<uint64_t, std::vector<double>> mDevice, mCopy;
    bool bFailed = false;
    for (int nRun = 0; nRun < kRuns && !bFailed; ++nRun)
    {
        PrintProcessorRoundTrips("before run " + std::to_string(nRun + 1));
        PrintTwoProcessorCopy("before run " + std::to_string(nRun + 1));
        const std::map<uint64_t, double> m = EngineRun(nRun, strDir, strIters, pcBytes);
        bFailed = m.size() != nSizes;
        if (bFailed && !m.empty()) std::fprintf(stderr, "the engine's run gave %zu sizes, not %zu\n", m.size(), nSizes);
        for (const auto& [nSize, d] : m)
        {
            mDevice[nSize].push_back(d);
            MemcpyPasses(nSize, 3, mCopy[nSize]);
        }
    }
    PrintProcessorRoundTrips("after the runs");
    PrintTwoProcessorCopy("after the runs");
    sim::CSimHost::Forget(strDir);
    std::error_code ec;
    std::filesystem::remove_all(strDir, ec);
    if (bFailed) return 1;

    std::printf("software RDMA device (RC write, 1 QP, %s iterations) beside memcpy: medians of %d runs\n",
                strIters.c_str(), kRuns);
    std::printf("%10s %14s %21s %14s %9s   %s\n", "bytes", "device MiB/s", "(runs: lowest-highest)", "memcpy MiB/s",
                "share", "goal");
    bool bMet = true;
    double dPrev = 0;
    for (const auto& [nSize, vDev] : mDevice)
    {
        const double dDev = Median(vDev);
        const double dCopy = Median(mCopy[nSize]);
        const double dShare = dCopy > 0 ? 100.0 * dDev / dCopy : 0;
        std::string strGoal;
        bool bOk = true;
        if (nSize >= (1 << 20))
        {
            strGoal = ">= 50 %";
            bOk = dShare >= 50;
        }
        else if (nSize == 4096)
        {
            strGoal = ">= 10 %";
            bOk = dShare >= 10;
        }
        // A result measured over nothing is a failure. Beside the size before it (half as large), a
        // size is out of line when it moves less than half as many bytes a second, or when that
        // smaller size took over twice as long per message: either runs 2x slower than it should.
        const bool bInLine = dDev > 0 && (dPrev == 0 || (2 * dDev >= dPrev && dDev <= 4 * dPrev));
        if (!bInLine) strGoal += std::string(strGoal.empty() ? "" : ", ") + "within 2x of the size before: NOT met";
        else if (!strGoal.empty()) strGoal += bOk ? ": met" : ": NOT met";
        bMet &= bOk && bInLine;
        const auto [itLow, itHigh] = std::minmax_element(vDev.begin(), vDev.end());
        char acRange[48];
        std::snprintf(acRange, sizeof(acRange), "%.1f-%.1f", *itLow, *itHigh);
        std::printf("%10llu %14.1f %21s %14.1f %8.2f%%   %s\n", static_cast<unsigned long long>(nSize), dDev,
                    acRange, dCopy, dShare, strGoal.c_str());
        dPrev = dDev;
    }
    std::printf("goals %s\n", bMet ? "met" : "NOT met");
    return 0;
}
