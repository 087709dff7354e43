#pragma once
// Timed runs: the SIGALRM state machine, CPU usage samples, the receive watchdog and the report
// thread of endless runs.
#include <atomic>
#include <cstdint>

struct test_params;

enum { START_STATE = 0, SAMPLE_STATE = 1, STOP_STATE = 2, END_STATE = 3 };

// Words shared between the handlers (or the report thread) and the loops. The handlers only
// advance the state and stamp the time; the loops do the rest at the transition.
struct rdma_timed_shared
{
    std::atomic<int> state{START_STATE};
    std::atomic<uint64_t> sample_start_cycles{0};   // stamped by the handler at START -> SAMPLE
    std::atomic<uint64_t> sample_end_cycles{0};     // at SAMPLE -> STOP
    std::atomic<uint64_t> stamp_ns[4]{};            // CLOCK_MONOTONIC at each state's entry
    // Endless runs: the loop counts its completions here and the report thread reads them
    // (test_params.iters belongs to the report's snapshot). Timed and iteration runs count in
    // test_params.iters on the loop's own thread.
    std::atomic<uint64_t> iters{0};
    std::atomic<uint64_t> previous_iters{0};
    // 64-bit: iterations times queue pairs pass 2^31 on a long run.
    std::atomic<uint64_t> received_count{0};
    std::atomic<uint64_t> received_seen{0};
    std::atomic<uint64_t> required_count{0};
    // CLOCK_MONOTONIC ns of the last look that saw progress (or of the arming): the bound is
    // measured from it, not counted in alarms that a loaded host delivers late.
    std::atomic<uint64_t> progress_ns{0};
    std::atomic<int> event_mode{0};
    std::atomic<int> stop_requested{0};
    // Seconds a timed receiver waits for its first message; 0 while an iteration run's watchdog
    // is armed. Tells watchdog_poll which verdict it says.
    std::atomic<int> first_message_s{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "signal handlers may touch only lock-free words");

extern rdma_timed_shared g_rdma_timed;
extern test_params* duration_params;

// Starts a timed run on the parameters: state START, iters 0, handler installed; with a margin
// of 0 or less sampling starts at once (the handler is called directly).
void start_duration_timer(test_params* user_param);
void duration_alarm_handler(int sig);
void event_watchdog_handler(int sig);
// Called by the loops on every pass: carries out at the loop what the handler only signalled
// (the /proc/stat samples, the stamps into the parameters, the next alarm). Returns the state.
int duration_poll(test_params* user_param);
// Called by a receiving loop after an empty poll: once the watchdog gave its verdict, says it (once)
// and ends the process in event mode; returns 1 when the loop should stop.
int watchdog_poll();
// An iteration receiver gives up after QKTOOLS_RDMA_RECEIVE_TIMEOUT seconds (60 without it)
// without a message.
unsigned event_watchdog_seconds();
void arm_event_watchdog(uint64_t required_count, int event_mode);
// A timed receiver's timer starts with its first message: until then nothing else would end its
// wait. Its duration plus the side channel's bound passes without one, and the run fails.
void arm_first_message_watchdog(const test_params* user_param);
void disarm_event_watchdog();

// /proc/stat's aggregate user and idle times; 0 when read, 1 when nothing could be taken.
int read_cpu_sample(const char* path, int64_t* user, int64_t* idle);
void set_proc_stat_path(const char* path);

void* report_thread(void* seconds);
void report_once();
