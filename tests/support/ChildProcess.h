#pragma once

// The one way tests start programs: an argument vector, never a shell, standard output and error
// collected, and a bounded wait that kills what does not end. The bound only keeps a broken build
// from hanging the suite; no test depends on how fast a program ends.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qktest {

using namespace std::chrono_literals;

/// Where a child's standard error goes.
enum class EStderr
{
    Joined,   // into the output, in the order written
    Apart,    // into a file of its own (CChildProcess::Error, CChildResult::strErr)
    Test,     // the test's own standard error
};

/// What a child's standard output is.
enum class EStdout
{
    File,         // a file (T_CHILD_RUN::strOutFile, or the runner's own)
    Full,         // /dev/full: every write fails with ENOSPC
    Closed,       // no descriptor 1 at all
    BrokenPipe,   // a pipe whose reader has gone: a write gets SIGPIPE, or EPIPE where it is ignored
};

/// How a child is started.
struct T_CHILD_RUN
{
    std::vector<std::string> vArgv;                             // the words, argv[0] first
    std::string strProgram;                                     // the file run; empty: vArgv[0] (PATH searched without a '/')
    std::optional<std::vector<std::string>> ovEnv;              // "NAME=value" words: the whole environment; unset: the test's
    std::vector<std::pair<std::string, std::string>> vSetEnv;   // set on top of either
    std::string strDir;                                         // working directory; empty: the test's
    std::string strOutFile;                                     // where output goes; empty: a file of the runner's own
    bool bAppend = false;                                       // add to strOutFile instead of emptying it
    EStderr eStderr = EStderr::Joined;                          // where standard error goes
    EStdout eStdout = EStdout::File;                            // what standard output is
    bool bIgnoreSigpipe = false;                                // start with SIGPIPE ignored (else its default)
    uid_t nUid = 0;                                             // run as this user and group (from root); 0: as the test
};

/// What a program left when it ended.
struct CChildResult
{
    int nStatus = -1;   // exit status; 127 when it could not be run; -1 when it ended by a signal or was killed
                        // at the bound (or its output could not be set up)
    int nSignal = 0;      // the signal that ended it, 0 when it exited or was killed at the bound
    long nPeakRssKiB = 0;   // its peak resident memory (wait4's ru_maxrss), 0 when not reaped by Wait
    std::string strOut;
    std::string strErr;   // only with EStderr::Apart

    /// The status as a shell gives it: 128 and the signal for a program a signal ended.
    int ShellStatus() const noexcept { return nSignal != 0 ? 128 + nSignal : nStatus; }
};

/// A program running in a process group of its own, standard input from /dev/null. The constructor
/// returns once the program has been executed (so /proc shows its name), or has failed to start.
/// Its group is killed if it still runs when the object ends.
class CChildProcess
{
public:
    explicit CChildProcess(T_CHILD_RUN stLaunch);
    /// The words, argv[0] first, with the test's environment.
    explicit CChildProcess(std::vector<std::string> vArgv);
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const noexcept { return m_nPid > 0; }
    pid_t Pid() const noexcept { return m_nPid; }
    /// Sends nSignal to the program itself (not its group).
    void Signal(int nSignal) const;
    /// As a terminal does: to every process of the group.
    void SignalGroup(int nSignal) const;
    /// Waits for the end, at most tLimit; then kills the group. @return as CChildResult::nStatus.
    int Wait(std::chrono::milliseconds tLimit = 60s);
    bool Ended() const noexcept { return m_bReaped; }
    /// Whether Wait had to kill it at its bound.
    bool KilledAtBound() const noexcept { return m_bKilled; }
    /// The signal that ended it (after Wait), 0 when it exited or was killed at the bound.
    int TermSignal() const noexcept { return m_nSignal; }
    /// The status as a shell gives it (after Wait): 128 and the signal for one a signal ended.
    int ShellStatus() const noexcept { return m_nSignal != 0 ? 128 + m_nSignal : m_nStatus; }
    /// Its peak resident memory in KiB (after Wait), as the kernel counted it for the program itself.
    long PeakRssKiB() const noexcept { return m_nPeakRssKiB; }
    /// True once no process of the group is left, its children included (at most tLimit).
    bool GroupGone(std::chrono::milliseconds tLimit = 10s) const;
    /// Everything written to the output so far.
    std::string Output() const;
    /// Everything written to standard error so far (EStderr::Apart only).
    std::string Error() const;

private:
    void KillGroupAndReap();

    std::string m_strOutFile;
    bool m_bOwnOutFile = false;
    std::string m_strErrFile;   // EStderr::Apart: always the runner's own
    pid_t m_nPid = -1;
    bool m_bReaped = false;
    bool m_bKilled = false;
    int m_nStatus = -1;
    int m_nSignal = 0;
    long m_nPeakRssKiB = 0;
};

/// Runs a program to its end (at most tLimit) and collects what it wrote.
CChildResult RunProgram(const T_CHILD_RUN& stLaunch, std::chrono::milliseconds tLimit = 60s);
/// The same with the test's environment and these variables set.
CChildResult RunProgram(std::vector<std::string> vArgv, std::vector<std::pair<std::string, std::string>> vSetEnv = {},
                        std::chrono::milliseconds tLimit = 60s);

/// The executable a command name finds on PATH; empty when there is none.
std::string FindProgram(const std::string& strName);

/// Waits until fnDone holds, at most tLimit; the bound only keeps a broken build from hanging.
template <class F>
bool Eventually(F&& fnDone, std::chrono::milliseconds tLimit = 60s)
{
    const auto tEnd = std::chrono::steady_clock::now() + tLimit;
    while (!fnDone())
    {
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// The programs of this build.
std::string QkloggerPath();
std::string QksimPath();
/// qksim with these words; its exit status and standard output (its standard error stays the test's).
CChildResult RunQksim(const std::vector<std::string>& vArgs);

} // namespace qktest
