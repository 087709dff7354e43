#pragma once

// What the benchmarks that start qkprofiler share: a run against a simulated host with its output
// thrown away, measured by wall time and the child's own resource use, and the median of several.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace qkbench {

/// A program started with QKTOOLS_SIM=strHost (and vecEnv's NAME=VALUE entries) as its whole
/// environment, standard output (and, unless bKeepStderr, standard error) thrown away. Everything the
/// child uses is made before the fork. Finish waits for it.
class CHostRun
{
public:
    CHostRun(const std::vector<std::string>& vecArgv, const std::string& strHost, bool bKeepStderr = false,
             const std::vector<std::string>& vecEnv = {})
        : m_strLast(vecArgv.back())
    {
        std::vector<char*> vecArg;
        for (const std::string& str : vecArgv)
            vecArg.push_back(const_cast<char*>(str.c_str()));
        vecArg.push_back(nullptr);
        const std::string strEnv = "QKTOOLS_SIM=" + strHost;
        std::vector<char*> apcEnv{const_cast<char*>(strEnv.c_str())};
        for (const std::string& str : vecEnv)
            apcEnv.push_back(const_cast<char*>(str.c_str()));
        apcEnv.push_back(nullptr);
        m_tStart = std::chrono::steady_clock::now();
        m_nPid = ::fork();
        if (m_nPid == 0)
        {
            const int nNull = ::open("/dev/null", O_WRONLY);
            ::dup2(nNull, STDOUT_FILENO);
            if (!bKeepStderr)
                ::dup2(nNull, STDERR_FILENO);
            ::execve(vecArg[0], vecArg.data(), apcEnv.data());
            ::_exit(127);
        }
    }
    CHostRun(const CHostRun&) = delete;
    CHostRun& operator=(const CHostRun&) = delete;

    pid_t Pid() const { return m_nPid; }

    /// Waits for the end. @return wall seconds since the start; nStatus and tUsage as wait4 gives them.
    double Finish(int& nStatus, rusage& tUsage) const
    {
        nStatus = 0;
        tUsage = rusage{};
        ::wait4(m_nPid, &nStatus, 0, &tUsage);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
    }

    const std::string& Last() const { return m_strLast; }

private:
    std::string m_strLast;
    std::chrono::steady_clock::time_point m_tStart;
    pid_t m_nPid = -1;
};

struct T_SAMPLE
{
    double fMs;
    long nMaxRssKiB;
    bool bFailed = false;   // a run ended otherwise than with status 0
};

/// One run to its end; a failure is said on standard error.
inline T_SAMPLE RunOnce(const std::vector<std::string>& vecArgv, const std::string& strHost)
{
    const CHostRun oRun(vecArgv, strHost);
    int nStatus = 0;
    rusage tUsage{};
    const double fMs = oRun.Finish(nStatus, tUsage) * 1000.0;
    const bool bFailed = !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0;
    if (bFailed)
        std::fprintf(stderr, "%s ended with status %d\n", oRun.Last().c_str(), nStatus);
    return {fMs, tUsage.ru_maxrss, bFailed};
}

/// The median wall time of nRuns runs after one warm-up, and the largest peak resident memory.
inline T_SAMPLE Median(const std::vector<std::string>& vecArgv, const std::string& strHost, int nRuns)
{
    std::vector<double> vecMs;
    long nMaxRss = 0;
    bool bFailed = RunOnce(vecArgv, strHost).bFailed;   // warm the page cache and the host's files
    for (int i = 0; i < nRuns; ++i)
    {
        const T_SAMPLE t = RunOnce(vecArgv, strHost);
        vecMs.push_back(t.fMs);
        nMaxRss = std::max(nMaxRss, t.nMaxRssKiB);
        bFailed = bFailed || t.bFailed;
    }
    std::sort(vecMs.begin(), vecMs.end());
    return {vecMs[vecMs.size() / 2], nMaxRss, bFailed};
}

} // namespace qkbench
