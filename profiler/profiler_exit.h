#pragma once

#include <cstdio>
#include <exception>

/// Exit statuses of qkprofiler.
constexpr int PROFILER_STATUS_OK = 0;
constexpr int PROFILER_STATUS_CMDLINE = 1;
constexpr int PROFILER_STATUS_OUTPUT = 1;         // a write to standard output, or of the last JSON file, failed
constexpr int PROFILER_STATUS_UNMEASURED = 1;     // a figure whose counters could not be read
constexpr int PROFILER_STATUS_STOP_UNBOUND = 1;   // a stop (no signal) whose collectors did not end in time
constexpr int PROFILER_STATUS_WORKER_DONE = 99;   // a supervised worker that finished
constexpr int PROFILER_STATUS_FATAL = 100;        // every fatal check and every refusal

/// The end of the worker with a status. A fatal check throws it and the worker's entry returns its
/// status from the process; it is no std::exception, so the operations' own handlers, which catch
/// std::exception, let it pass, and nothing below the entry ends the process by itself.
struct ProfilerExit
{
    int nStatus;
};

[[noreturn]] inline void EndProfiler(int nStatus)
{
    throw ProfilerExit{nStatus};
}

/// Runs an operation and turns a standard exception into the operation's failure: its message,
/// the exception's text and ")" on standard error, and -1.
template <class F>
int ProfilerGuard(const char* pcFailText, F&& fnBody)
{
    try
    {
        return fnBody();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s%s)\n", pcFailText, e.what());
    }
    return -1;
}
