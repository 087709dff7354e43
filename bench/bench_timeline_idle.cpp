// What the VDSP and CMCU timeline collectors cost while their firmware writes nothing, per die, and
// whether the CMCU producer keeps up with a fast writer while the machine is oversubscribed.
//
//   bench_timeline_idle [SECONDS [BYTES_PER_S [LOAD]]]     (defaults 3, 10000000 and none)
//
// Idle: one CMCU and four VDSP producers per die, served together as a run serves them, with one and
// with two dies, and the whole collectors (producers and consumers, as a run starts them), from the
// process's CPU time. Busy: a child process writes die 0's CMCU ring
// at BYTES_PER_S in 1 ms steps, record by record as the firmware does; the die's producers run as in
// a timeline run, in a process of their own, so that records lost end that process as they end a run.
// The longest gap between two passes of a VDSP producer shows whether the CMCU producer leaves them
// the die's channel. LOAD adds 2 x nproc busy loops for the busy part: "same" in this program's
// session (the scheduler's group the producers are in), "own" each in a session of its own (load from
// other users). Program: `qkprofiler_test timeline` on hosts of 1 and 16 four-die cards whose firmware
// writes nothing, its steady share of one core split into the simulated driver's answers (what a
// card's kernel driver would spend, as bench_fmon counts it) and the program's own. Each figure is
// printed beside its goal. A timed tool, not a test; figures mean something only in an optimised build.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CmcuTimeLine.h"
#include "ProgramSample.h"
#include "RingBuffer.h"
#include "SimChannel.h"
#include "SimHost.h"
#include "SimPort.h"
#include "SimTraceFirmware.h"
#include "TraceRingProducer.h"
#include "VdspTimeLine.h"
#include "device/SMI.h"
#include "log/LogManager.h"
#include "profiler_app.h"

using namespace qktools;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kCmcuCore = 28;
double g_dIdleProducersMost = 0;   // the idle producers' largest share of a core per die, in percent
constexpr uint32_t kVdspCores[] = {24, 25, 26, 27};

double ThreadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds()
{
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    auto Sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return Sec(r.ru_utime) + Sec(r.ru_stime);
}

std::shared_ptr<T_DIE_INFO> DieRecord(const sim::T_SIM_DIE& st)
{
    auto pDie = std::make_shared<T_DIE_INFO>();
    pDie->dieindex = st.nDieIndex;
    pDie->pSmi = std::make_shared<CSMI>();
    pDie->pSmi->Init();
    pDie->pSmi->SetDevInfo(st.nDevId, st.nDieId, st.nDieIndex);
    return pDie;
}

/// One producer on its own thread, as a collector runs it, with what its passes cost and how far apart they came.
struct T_PRODUCER_RUN
{
    uint32_t nCore = 0;
    RingBuffer oRing;
    std::unique_ptr<CTraceRingProducer> pProducer;
    std::thread oThread;
    double dCpu = 0;           // seconds of the thread's CPU
    double dLongestGap = 0;    // seconds between the starts of two passes
    double dLongestPass = 0;   // seconds in one pass
    uint64_t nPasses = 0;
    uint64_t nBytes = 0;       // copied into the ring
};

void StartProducer(T_PRODUCER_RUN& t, std::shared_ptr<T_DIE_INFO> pDie, uint32_t nCore, uint64_t nCapacity)
{
    t.nCore = nCore;
    t.oRing.Init(nCapacity);
    t.pProducer = std::make_unique<CTraceRingProducer>(nCore == kCmcuCore ? kCmcuProducer : kVdspProducer,
                                                       std::move(pDie), 0, nCore, t.oRing, std::function<void()>{});
    t.pProducer->Anchor();
    t.oThread = std::thread([&t] {
        const double dCpu0 = ThreadCpuSeconds();
        Clock::time_point tLast{};
        for (;;)
        {
            const auto tNow = Clock::now();
            if (t.nPasses++ > 1)
                t.dLongestGap = std::max(t.dLongestGap, std::chrono::duration<double>(tNow - tLast).count());
            tLast = tNow;
            if (!t.pProducer->Pass())
                break;
            t.dLongestPass = std::max(t.dLongestPass, std::chrono::duration<double>(Clock::now() - tNow).count());
            // What a consumer takes away; the bytes themselves do not matter here.
            static thread_local std::vector<uint8_t> v(1 << 20);
            while (const uint64_t n = t.oRing.Read(v.data(), std::min<uint64_t>(t.oRing.Size(), v.size())))
                t.nBytes += n;
        }
        t.dCpu = ThreadCpuSeconds() - dCpu0;
    });
}

void Sleep(double dSeconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
}

/// The idle producers of the first nDies dies for dSeconds, each die's five served together as a
/// timeline run serves them: the process's CPU per die, in percent of a core.
void IdleProducers(const std::vector<std::shared_ptr<T_DIE_INFO>>& vDies, size_t nDies, double dSeconds)
{
    std::vector<std::unique_ptr<RingBuffer>> vRings;
    std::vector<std::unique_ptr<CTraceRingProducer>> vProducers;
    for (size_t d = 0; d < nDies; ++d)
        for (const uint32_t nCore : {kCmcuCore, 24u, 25u, 26u, 27u})
        {
            vRings.push_back(std::make_unique<RingBuffer>());
            vRings.back()->Init(1 << 20);
            vProducers.push_back(std::make_unique<CTraceRingProducer>(nCore == kCmcuCore ? kCmcuProducer : kVdspProducer,
                                                                      vDies[d], 0, nCore, *vRings.back(), nullptr));
            vProducers.back()->Anchor();
        }
    ProfilerApp::GetInstance()->SetRunFlag();
    std::vector<std::thread> vThreads;
    for (auto& p : vProducers)
        vThreads.emplace_back([&p] { p->Run(); });
    Sleep(0.5);   // started, and the pauses grown
    const double dCpu0 = ProcessCpuSeconds();
    Sleep(dSeconds);
    ProfilerApp::GetInstance()->ClearRunFlag();
    die_trace_passes::WakeAll();
    for (auto& t : vThreads)
        t.join();
    const double dAll = (ProcessCpuSeconds() - dCpu0) * 100.0 / dSeconds / double(nDies);
    g_dIdleProducersMost = std::max(g_dIdleProducersMost, dAll);
    std::printf("%-28s %5zu %14.2f\n", "producers", nDies, dAll);
}

/// The whole collectors of the first nDies dies (each core's context run: anchor, trace on, producer
/// and consumer threads until the run flag clears, trace off) for dSeconds: the process's CPU per die.
void IdleCollectors(const std::vector<std::shared_ptr<T_DIE_INFO>>& vDies, size_t nDies, double dSeconds)
{
    T_TIMELINE_SINK tSink;
    tSink.fnEmit = [](rapidjson::Document&) { return 0; };
    tSink.fnCoreTime = [](T_CORE_TIME_DATA& t, int32_t) { t = T_CORE_TIME_DATA{}; return 0; };
    std::vector<std::unique_ptr<VDSPTimeLine>> vVdsp;
    std::vector<std::unique_ptr<CMCUTimeLine>> vCmcu;
    for (size_t d = 0; d < nDies; ++d)
    {
        vCmcu.push_back(std::make_unique<CMCUTimeLine>(vDies[d], int32_t(d), nullptr, 1 << 20, tSink));
        for (const uint32_t nCore : kVdspCores)
            vVdsp.push_back(std::make_unique<VDSPTimeLine>(vDies[d], int32_t(d), nullptr, int32_t(nCore), 1 << 20, tSink));
    }
    ProfilerApp::GetInstance()->SetRunFlag();
    const double dCpu0 = ProcessCpuSeconds();
    std::vector<std::thread> vThreads;
    for (auto& p : vCmcu)
        vThreads.emplace_back([&p] { p->Run(); });
    for (auto& p : vVdsp)
        vThreads.emplace_back([&p] { p->Run(); });
    Sleep(dSeconds);
    ProfilerApp::GetInstance()->ClearRunFlag();
    die_trace_passes::WakeAll();
    for (auto& t : vThreads)
        t.join();
    const double dCpu = ProcessCpuSeconds() - dCpu0;
    std::printf("%-28s %5zu %14.2f\n", "collectors (with consumers)", nDies, dCpu * 100.0 / dSeconds / double(nDies));
}

/// Writes die 0's CMCU ring at dRate bytes per second in 1 ms steps until killed. A firmware does not
/// make up for time it was not running: a step writes at most 2 ms worth, so that a writer starved on
/// a loaded machine does not lap its ring in one go.
[[noreturn]] void WriterChild(const std::string& strDir, uint32_t nSeq, double dRate, int nGo)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto pHost = sim::CSimHost::Attach(strDir);
    char c = 0;
    if (::read(nGo, &c, 1) != 1)   // the producers have taken their positions
        std::_Exit(1);
    const uint32_t nMostPerStep = std::max<uint32_t>(1, uint32_t(dRate * 0.002 / QK_CMCU_RECORD_SIZE));
    double dOwed = 0;
    for (auto tLast = Clock::now();;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto tNow = Clock::now();
        dOwed += dRate * std::chrono::duration<double>(tNow - tLast).count() / QK_CMCU_RECORD_SIZE;
        tLast = tNow;
        const uint32_t nRecords = std::min(nMostPerStep, uint32_t(dOwed));
        dOwed = std::min(dOwed - nRecords, double(nMostPerStep));
        if (nRecords != 0 && sim::AppendCoreTrace(*pHost, nSeq, kCmcuCore, nRecords) < 0)
            std::_Exit(1);
    }
}

/// Die 0's producers while a child writes its CMCU ring at dRate: what the CMCU producer copied and
/// cost, and the longest gaps between passes of the die's producers.
void BusyCmcu(const std::string& strDir, sim::CSimHost& oHost, const std::shared_ptr<T_DIE_INFO>& pDie, uint32_t nSeq,
              double dRate, double dSeconds)
{
    sim::SetTraceEnabled(oHost, nSeq, kCmcuCore, true);
    std::vector<std::unique_ptr<T_PRODUCER_RUN>> v;
    for (size_t k = 0; k < 5; ++k)
        v.push_back(std::make_unique<T_PRODUCER_RUN>());
    // The writer is made before any thread of this process runs, and writes once the producers run.
    int anGo[2];
    if (::pipe(anGo) != 0)
        return;
    const pid_t nChild = ::fork();
    if (nChild == 0)
        WriterChild(strDir, nSeq, dRate, anGo[0]);
    ProfilerApp::GetInstance()->SetRunFlag();
    size_t i = 0;
    for (const uint32_t nCore : {kCmcuCore, 24u, 25u, 26u, 27u})
        StartProducer(*v[i++], pDie, nCore, 64 << 20);
    Sleep(0.1);
    if (::write(anGo[1], "g", 1) != 1)
        std::fputs("writer not started\n", stderr);
    Sleep(dSeconds);
    ProfilerApp::GetInstance()->ClearRunFlag();
    for (auto& p : v)
        p->oThread.join();
    ::kill(nChild, SIGKILL);
    int nStatus = 0;
    ::waitpid(nChild, &nStatus, 0);
    ::close(anGo[0]);
    ::close(anGo[1]);
    sim::SetTraceEnabled(oHost, nSeq, kCmcuCore, false);
    const T_PRODUCER_RUN& c = *v[0];
    double dVdspGap = 0;
    for (size_t k = 1; k < v.size(); ++k)
        dVdspGap = std::max(dVdspGap, v[k]->dLongestGap);
    std::printf("writer %.1f MB/s: cmcu producer copied %.2f MB/s, %.1f%% of a core, %llu passes, longest pass "
                "%.1f ms, longest gap %.1f ms; vdsp producers' longest gap %.1f ms\n",
                dRate / 1e6, double(c.nBytes) / dSeconds / 1e6, c.dCpu * 100.0 / dSeconds,
                static_cast<unsigned long long>(c.nPasses), c.dLongestPass * 1e3, c.dLongestGap * 1e3, dVdspGap * 1e3);
}

/// 2 x nproc busy loops, each in this session or in one of its own; ended by KillLoad.
std::vector<pid_t> StartLoad(const std::string& strLoad)
{
    std::vector<pid_t> v;
    if (strLoad == "none")
        return v;
    const long nLoops = 2 * std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < nLoops; ++i)
    {
        const pid_t n = ::fork();
        if (n == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (strLoad == "own")
                ::setsid();
            volatile uint64_t k = 0;
            for (;;)
                k = k + 1;
        }
        if (n > 0)
            v.push_back(n);
    }
    return v;
}

void KillLoad(const std::vector<pid_t>& v)
{
    for (const pid_t n : v)
        ::kill(n, SIGKILL);
    for (const pid_t n : v)
        ::waitpid(n, nullptr, 0);
}

/// The busy part in a child process: records the producer could not keep end it as they end a run.
void BusyCmcuRun(const std::string& strDir, sim::CSimHost& oHost, const std::shared_ptr<T_DIE_INFO>& pDie,
                 uint32_t nSeq, double dRate, double dSeconds, const std::string& strLoad)
{
    std::fflush(stdout);
    const pid_t nChild = ::fork();
    if (nChild == 0)
    {
        BusyCmcu(strDir, oHost, pDie, nSeq, dRate, dSeconds);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int nStatus = 0;
    ::waitpid(nChild, &nStatus, 0);
    const bool bEnded = !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0;
    std::printf("writer %.1f MB/s, load %s: %s; goal: no run end under a 10 MB/s writer with the cores twice "
                "oversubscribed: %s\n",
                dRate / 1e6, strLoad.c_str(),
                bEnded ? ("the run ended (status " + std::to_string(WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus)) + ")").c_str()
                       : "no run end",
                bEnded ? "NOT met" : (dRate >= 10e6 && strLoad != "none" ? "met" : "not measured (needs rate >= 10 MB/s and LOAD)"));
}

#ifdef QK_PROFILER_TEST
long Threads(pid_t nPid)
{
    std::ifstream oStatus("/proc/" + std::to_string(nPid) + "/status");
    std::string strKey;
    long n = -1;
    while (oStatus >> strKey)
        if (strKey == "Threads:" && oStatus >> n)
            break;
    return n;
}

/// `qkprofiler_test timeline` on a fresh host of nCards four-die KW100 cards whose firmware writes
/// nothing: after a warm-up (every collector started), its share of one core over dSeconds, the
/// simulated driver's answers apart. The goal is for the whole process.
void IdleProgram(const std::string& strTmp, uint32_t nCards, double dSeconds, double dGoalPercent)
{
    const std::string strHost = strTmp + "/host" + std::to_string(nCards);
    auto stDesc = *sim::T_SIM_HOST_DESC::Preset("kw100", nCards);
    for (auto& stCard : stDesc.vCards)
        stCard.nDies = 4;
    std::string strError;
    if (sim::CSimHost::Create(strHost, stDesc, strError) != 0)
    {
        std::fprintf(stderr, "cannot create %s: %s\n", strHost.c_str(), strError.c_str());
        return;
    }
    const qkbench::CHostRun oRun({QK_PROFILER_TEST, "timeline"}, strHost, /*bKeepStderr=*/true,
                                 {"QKSIM_DRIVER_TIME=1", "QKPROFILER_TEST_LOCK=" + strTmp + "/lock",
                                  "QKPROFILER_TEST_RESULT=" + strTmp + "/result"});
    auto pHost = sim::CSimHost::Attach(strHost);
    clockid_t nClock{};
    if (!pHost || ::clock_getcpuclockid(oRun.Pid(), &nClock) != 0)
    {
        std::fprintf(stderr, "cannot follow the program's CPU time\n");
        return;
    }
    auto Sample = [&] {
        timespec ts{};
        ::clock_gettime(nClock, &ts);
        return std::make_pair(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9, double(pHost->DriverTime()) / 1e9);
    };
    // Start-up: the device model, then every collector's start handshake, one at a time; over once
    // the number of threads has stayed the same for a second.
    Sleep(3.0);
    for (long nThreads = -1;;)
    {
        const long n = Threads(oRun.Pid());
        if (n == nThreads || n <= 0)
            break;
        nThreads = n;
        Sleep(1.0);
    }
    const auto tFrom = Clock::now();
    const auto [dCpuFrom, dDriverFrom] = Sample();
    Sleep(dSeconds);
    const auto [dCpuTo, dDriverTo] = Sample();
    const double dWall = std::chrono::duration<double>(Clock::now() - tFrom).count();
    ::kill(oRun.Pid(), SIGINT);
    int nStatus = 0;
    rusage tUsage{};
    oRun.Finish(nStatus, tUsage);
    const double dAll = 100.0 * (dCpuTo - dCpuFrom) / dWall, dDriver = 100.0 * (dDriverTo - dDriverFrom) / dWall;
    std::printf("%-28s %5u %14.2f %14.2f %14.2f   goal: whole process under %.0f %%: %s (status %d)\n",
                ("timeline, " + std::to_string(nCards) + " card(s)").c_str(), nCards * 4, dAll, dDriver,
                std::max(0.0, dAll - dDriver), dGoalPercent, dAll < dGoalPercent ? "met" : "NOT met",
                WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus));   // 130: stopped by the SIGINT
    pHost.reset();
    sim::CSimHost::Forget(strHost);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    const double dSeconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const double dRate = argc > 2 ? std::atof(argv[2]) : 10e6;
    const std::string strLoad = argc > 3 ? argv[3] : "none";
    if (dSeconds <= 0 || dRate <= 0 || (strLoad != "none" && strLoad != "same" && strLoad != "own"))
    {
        std::fputs("usage: bench_timeline_idle [SECONDS [BYTES_PER_S [none|same|own]]]\n", stderr);
        return 2;
    }
    const char* pcTmp = std::getenv("TMPDIR");
    std::string strDir = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qksim-bench-XXXXXX";
    if (!::mkdtemp(strDir.data()))
        return 1;
    std::string strError;
    if (sim::CSimHost::Create(strDir, *sim::T_SIM_HOST_DESC::Preset("kw100", 1), strError) != 0)
        return 1;
    ::setenv("QKTOOLS_SIM", strDir.c_str(), 1);
    sim::InstallSimPort();
    CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
    auto pHost = sim::CSimHost::Attach(strDir);
    std::vector<std::shared_ptr<T_DIE_INFO>> vDies;
    for (const sim::T_SIM_DIE& st : pHost->Config()->Dies())
        vDies.push_back(DieRecord(st));
    const uint32_t nSeq0 = pHost->Config()->Dies().at(0).nSeq;

    std::printf("idle, %.1f s, percent of one core per die:\n", dSeconds);
    std::printf("%-28s %5s %14s\n", "", "dies", "all");
    for (const size_t nDies : {size_t(1), size_t(2)})
        IdleProducers(vDies, nDies, dSeconds);
    for (const size_t nDies : {size_t(1), size_t(2)})
        IdleCollectors(vDies, nDies, dSeconds);
    std::printf("goal: the producers under 2%% of a core per die while idle: %s\n", g_dIdleProducersMost < 2.0 ? "met" : "NOT met");
#ifdef QK_PROFILER_TEST
    std::printf("idle program, %.1f s after its start-up, percent of one core in all:\n", std::max(dSeconds, 5.0));
    std::printf("%-28s %5s %14s %14s %14s\n", "", "dies", "process", "sim. driver", "program");
    IdleProgram(strDir, 1, std::max(dSeconds, 5.0), 3.0);
    IdleProgram(strDir, 16, std::max(dSeconds, 5.0), 25.0);
#endif
    const std::vector<pid_t> vLoad = StartLoad(strLoad);
    BusyCmcuRun(strDir, *pHost, vDies[0], nSeq0, dRate, dSeconds, strLoad);
    KillLoad(vLoad);

    vDies.clear();
    pHost.reset();
    sim::CSimHost::Forget(strDir);
    std::filesystem::remove_all(strDir);
    return 0;
}
