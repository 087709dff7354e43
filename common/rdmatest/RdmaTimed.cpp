#include "rdmatest/RdmaTimed.h"

#include "program/StopSignals.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

rdma_timed_shared g_rdma_timed;
test_params* duration_params = nullptr;

namespace
{
std::string g_sProcStat = "/proc/stat";

// Read by the handler: set before the alarm is armed, never changed while it may fire.
std::atomic<int> g_nSampleSeconds{0};
std::atomic<int> g_nMarginSeconds{0};
std::atomic<int> g_nUnknownState{0};
// The loop's view of the state, to carry out each transition once.
int g_nSeenState = START_STATE;

uint64_t MonotonicNs()
{
    timespec st{};
    clock_gettime(CLOCK_MONOTONIC, &st);
    return static_cast<uint64_t>(st.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.tv_nsec);
}

// No SA_RESTART: a loop blocked in a completion-channel read wakes to see the new state. Only the
// timer's own alarm moves the run on; one another process sends is a stop, never a short run.
void InstallAlarm(void (*pfn)(int))
{
    qktools::InstallTimerSignal(pfn);
}

void Stamp(int nState)
{
    g_rdma_timed.stamp_ns[nState].store(MonotonicNs(), std::memory_order_relaxed);
}
}  // namespace

void set_proc_stat_path(const char* path)
{
    g_sProcStat = path != nullptr ? path : "/proc/stat";
}

int read_cpu_sample(const char* path, int64_t* user, int64_t* idle)
{
    FILE* pf = fopen(path, "re");
    if (pf == nullptr) return 1;
    char acLine[100] = {};
    const bool bRead = fgets(acLine, sizeof(acLine), pf) != nullptr;
    fclose(pf);
    if (!bRead) return 1;
    // Runs of white space count as one separator.
    std::string sFields[5];
    int nField = 0;
    bool bInBlank = false;
    for (const char* pc = acLine; *pc != '\0' && *pc != '\n' && nField < 5; ++pc)
    {
        if (*pc == ' ' || *pc == '\t')
        {
            if (!bInBlank) ++nField;
            bInBlank = true;
            continue;
        }
        bInBlank = false;
        if (nField < 5) sFields[nField] += *pc;
    }
    if (nField < 4 || sFields[1].empty() || sFields[4].empty()) return 1;
    *user = strtoll(sFields[1].c_str(), nullptr, 10);
    *idle = strtoll(sFields[4].c_str(), nullptr, 10);
    return 0;
}

void start_duration_timer(test_params* p)
{
    duration_params = p;
    p->iters = 0;
    p->state = START_STATE;
    g_rdma_timed.state.store(START_STATE);
    for (auto& n : g_rdma_timed.stamp_ns) n.store(0);
    g_rdma_timed.sample_start_cycles.store(0);
    g_rdma_timed.sample_end_cycles.store(0);
    g_nSeenState = START_STATE;
    g_nSampleSeconds.store(p->duration - 2 * (p->margin > 0 ? p->margin : 0));
    g_nMarginSeconds.store(p->margin);
    Stamp(START_STATE);
    InstallAlarm(duration_alarm_handler);
    if (p->margin > 0) alarm(static_cast<unsigned>(p->margin));
    else duration_alarm_handler(SIGALRM);
}

void duration_alarm_handler(int)
{
    const int nSaved = errno;
    switch (g_rdma_timed.state.load())
    {
    case START_STATE:
    {
        g_rdma_timed.sample_start_cycles.store(rdma_cycles_now());
        Stamp(SAMPLE_STATE);
        g_rdma_timed.state.store(SAMPLE_STATE);
        const int nSample = g_nSampleSeconds.load();
        alarm(static_cast<unsigned>(nSample > 0 ? nSample : 0));
        break;
    }
    case SAMPLE_STATE:
        g_rdma_timed.sample_end_cycles.store(rdma_cycles_now());
        Stamp(STOP_STATE);
        g_rdma_timed.state.store(STOP_STATE);
        if (g_nMarginSeconds.load() > 0)
        {
            alarm(static_cast<unsigned>(g_nMarginSeconds.load()));
            break;
        }
        [[fallthrough]];
    case STOP_STATE:
        Stamp(END_STATE);
        g_rdma_timed.state.store(END_STATE);
        break;
    default:
        g_nUnknownState.store(1);
        break;
    }
    errno = nSaved;
}

int duration_poll(test_params* p)
{
    const int nState = g_rdma_timed.state.load();
    if (g_nUnknownState.exchange(0) != 0) fputs("unknown state\n", stderr);
    if (nState == g_nSeenState) return nState;
    if (g_nSeenState < SAMPLE_STATE && nState >= SAMPLE_STATE)
    {
        read_cpu_sample(g_sProcStat.c_str(), &p->cpu_user_start, &p->cpu_idle_start);
        p->post_stamps[0] = g_rdma_timed.sample_start_cycles.load();
    }
    if (g_nSeenState < STOP_STATE && nState >= STOP_STATE)
    {
        p->completion_stamps[0] = g_rdma_timed.sample_end_cycles.load();
        read_cpu_sample(g_sProcStat.c_str(), &p->cpu_user_end, &p->cpu_idle_end);
    }
    g_nSeenState = nState;
    p->state = nState;
    return nState;
}

namespace
{
// The watchdog looks once a second: a receiver whose sender stopped ends one bound after the last
// message it got, not up to a whole period later (an alarm that still saw that message).
constexpr unsigned kWatchdogTick = 1;
constexpr int kReceiveWaitDefaultS = 60;          // QKTOOLS_RDMA_RECEIVE_TIMEOUT's default
std::atomic<unsigned> g_nWatchdogSeconds{kReceiveWaitDefaultS};   // the bound
// The loop's own: the verdict's text is said once, by the loop, never by the handler.
bool g_bVerdictSaid = false;

void ArmWatchdog(uint64_t required_count, int event_mode, unsigned nSeconds, int nFirstMessage)
{
    // Progress is judged on this loop's receives: a count left by the loop before (the previous
    // size of an all-sizes run) would pass for progress, or for a run already complete.
    g_rdma_timed.received_count.store(0);
    g_rdma_timed.received_seen.store(0);
    g_rdma_timed.required_count.store(required_count);
    g_rdma_timed.event_mode.store(event_mode);
    g_rdma_timed.stop_requested.store(0);
    g_rdma_timed.first_message_s.store(nFirstMessage);
    g_bVerdictSaid = false;
    g_nWatchdogSeconds.store(nSeconds);
    g_rdma_timed.progress_ns.store(MonotonicNs());
    InstallAlarm(event_watchdog_handler);
    alarm(std::min(kWatchdogTick, nSeconds));
}
}  // namespace

unsigned event_watchdog_seconds()
{
    static std::atomic<bool> s_bSaid{false};
    return static_cast<unsigned>(rdma_setting_seconds("QKTOOLS_RDMA_RECEIVE_TIMEOUT", kReceiveWaitDefaultS, &s_bSaid));
}

void arm_event_watchdog(uint64_t required_count, int event_mode)
{
    ArmWatchdog(required_count, event_mode, event_watchdog_seconds(), 0);
}

void arm_first_message_watchdog(const test_params* p)
{
    const int64_t nSeconds = static_cast<int64_t>(p->duration > 0 ? p->duration : 0) + (oob_peer_wait_ms() + 999) / 1000;
    const int n = static_cast<int>(std::min<int64_t>(nSeconds, INT32_MAX));
    // One message is all it waits for: the run's timer takes the alarm over when it comes.
    ArmWatchdog(1, p->event_driven, static_cast<unsigned>(n), n);
}

void disarm_event_watchdog()
{
    alarm(0);
    g_rdma_timed.received_seen.store(0);
    // A verdict belongs to the loop that heard it, not to the next wait of another loop.
    g_rdma_timed.stop_requested.store(0);
    g_rdma_timed.first_message_s.store(0);
    g_bVerdictSaid = false;
}

void event_watchdog_handler(int)
{
    const int nSaved = errno;
    const uint64_t r = g_rdma_timed.received_count.load();
    const uint64_t s = g_rdma_timed.received_seen.load();
    const uint64_t nNow = MonotonicNs();   // clock_gettime: safe in a handler
    if (s < r)
    {
        g_rdma_timed.received_seen.store(r);
        g_rdma_timed.progress_ns.store(nNow);
        alarm(kWatchdogTick);
    }
    else if (r == s && r < g_rdma_timed.required_count.load())
    {
        // The handler only gives the verdict; its one word is all the loop reads. The quiet time is
        // the clock's: alarms a loaded host delivers late would otherwise stretch the bound.
        const uint64_t nBoundNs = static_cast<uint64_t>(g_nWatchdogSeconds.load()) * 1000000000ULL;
        if (nNow - g_rdma_timed.progress_ns.load() >= nBoundNs) g_rdma_timed.stop_requested.store(1);
        else alarm(kWatchdogTick);
    }
    errno = nSaved;
}

int watchdog_poll()
{
    if (g_rdma_timed.stop_requested.load() == 0) return 0;
    if (g_bVerdictSaid) return 1;
    g_bVerdictSaid = true;
    if (const int nFirst = g_rdma_timed.first_message_s.load(); nFirst > 0)
    {
        // The run's own failure path says the rest: no report can come of a run that never began.
        fprintf(stderr, " No message arrived within %d s (the run's duration plus QKTOOLS_RDMA_PEER_TIMEOUT)\n", nFirst);
        return 1;
    }
    fprintf(stderr, " Did not get Message for 120 Seconds, exiting..\n Total Received=%llu, Total Iters Required=%llu\n",
            static_cast<unsigned long long>(g_rdma_timed.received_count.load()),
            static_cast<unsigned long long>(g_rdma_timed.required_count.load()));
    // The line above is the one users' scripts know; its 120 is not the bound that ended the wait.
    fprintf(stderr, " No message arrived for %u s (QKTOOLS_RDMA_RECEIVE_TIMEOUT, %d s by default)\n",
            g_nWatchdogSeconds.load(), kReceiveWaitDefaultS);
    if (g_rdma_timed.event_mode.load())
    {
        fputs(" Due to this issue, Rurazuri cannot produce a report when in event mode.\n", stderr);
        rdma_exit(1);
    }
    return 1;
}

// The endless loops count into g_rdma_timed.iters; the report takes its own snapshot.
void report_once()
{
    test_params* p = duration_params;
    if (p == nullptr) return;
    p->iters = g_rdma_timed.iters.load(std::memory_order_relaxed);
    p->previous_iters = g_rdma_timed.previous_iters.load(std::memory_order_relaxed);
    // An interval in which nothing completed is said as a failure, not shown as a rate of 0; the
    // run goes on, as only a signal ends it.
    bw_results stRep{};
    report_bw_measurement(p, &stRep);
    fflush(stdout);   // an endless run's lines must show while it runs, also through a pipe
    p->previous_iters = p->iters;
    g_rdma_timed.previous_iters.store(p->iters, std::memory_order_relaxed);
    p->post_stamps[0] = rdma_cycles_now();
}

void* report_thread(void* seconds)
{
    const int nSeconds = *static_cast<int*>(seconds);
    for (;;)
    {
        sleep(static_cast<unsigned>(nSeconds));
        report_once();
    }
    return nullptr;
}
