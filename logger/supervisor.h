#pragma once

#include <sys/types.h>

#include <functional>

#define LOGGER_STATUS_NO_RESTART 99   // a worker's way of saying: do not start me again
#define LOGGER_STATUS_NO_OUTPUT 98    // a worker whose standard output failed: the supervisor ends with 1
#define LOGGER_STATUS_CARDS_CHANGED 3 // a direct run ended by a change of cards it cannot follow

/// What the supervisor runs and asks.
struct T_SUPERVISOR_OPS
{
    std::function<int()> fnWorker;         // runs in each forked child; its result is the child's exit status
    std::function<bool()> fnCardChanged;   // the card-change test
    std::function<pid_t()> fnFork;         // fork; empty: ::fork
    int nPauseMs = 500;                    // between a worker's end and the next fork
};

/// Forks a worker, waits for it, pauses and forks the next, until a worker ends with 99, a fork
/// fails or a stop is requested (logger_signal.h). The card-change reference is taken before the
/// first fork, so only a change while a worker ran is reported. A stop request is passed on to
/// the running worker as SIGTERM and the supervisor waits for its end. Each child gets SIGKILL
/// when the supervisor dies.
/// Output that can never be delivered is final as well: a worker whose standard output failed ends
/// the supervisor with 1, one killed by SIGPIPE with 141 (as the worker alone would have ended).
/// @return the supervisor's exit status: 0 after a worker's 99 or a stop; 1 when a fork fails.
int RunSupervisor(const T_SUPERVISOR_OPS& tOps);
