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

/// How a child is started.
struct T_CHILD_SPEC
{
    std::vector<std::string> vArgv;                             // the words, argv[0] first
    std::string strProgram;                                     // the file run; empty: vArgv[0] (PATH searched without a '/')
    std::optional<std::vector<std::string>> ovEnv;              // "NAME=value" words: the whole environment; unset: the test's
    std::vector<std::pair<std::string, std::string>> vSetEnv;   // set on top of either
    std::string strDir;                                         // working directory; empty: the test's
    std::string strOutFile;                                     // where output goes; empty: a file of the runner's own
    bool bAppend = false;                                       // add to strOutFile instead of emptying it
    bool bKeepStderr = true;                                    // standard error joins the output; false: the test's own
    uid_t nUid = 0;                                             // run as this user and group (from root); 0: as the test
};

/// What a program left when it ended.
struct CChildResult
{
    int nStatus = -1;   // exit status; 127 when it could not be run; -1 when it ended by a signal or was killed
                        // at the bound (or its output could not be set up)
    std::string strOut;
};

/// A program running in a process group of its own, standard input from /dev/null. Its group is
/// killed if it still runs when the object ends.
class CChildProcess
{
public:
    explicit CChildProcess(T_CHILD_SPEC stSpec);
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const noexcept { return m_nPid > 0; }
    pid_t Pid() const noexcept { return m_nPid; }
    /// Sends nSignal to the program itself (not its group).
    void Signal(int nSignal) const;
    /// Waits for the end, at most tLimit; then kills the group. @return as CChildResult::nStatus.
    int Wait(std::chrono::seconds tLimit = 60s);
    bool Ended() const noexcept { return m_bReaped; }
    /// Whether Wait had to kill it at its bound.
    bool KilledAtBound() const noexcept { return m_bKilled; }
    /// True once no process of the group is left, its children included (at most tLimit).
    bool GroupGone(std::chrono::seconds tLimit = 10s) const;
    /// Everything written to the output so far.
    std::string Output() const;

private:
    void KillGroupAndReap();

    std::string m_strOutFile;
    bool m_bOwnOutFile = false;
    pid_t m_nPid = -1;
    bool m_bReaped = false;
    bool m_bKilled = false;
    int m_nStatus = -1;
};

/// Runs a program to its end (at most tLimit) and collects what it wrote.
CChildResult RunProgram(const T_CHILD_SPEC& stSpec, std::chrono::seconds tLimit = 60s);
/// The same with the test's environment and these variables set.
CChildResult RunProgram(std::vector<std::string> vArgv, std::vector<std::pair<std::string, std::string>> vSetEnv = {},
                        std::chrono::seconds tLimit = 60s);

/// The executable a command name finds on PATH; empty when there is none.
std::string FindProgram(const std::string& strName);

/// Waits until fnDone holds, at most tLimit; the bound only keeps a broken build from hanging.
template <class F>
bool Eventually(F&& fnDone, std::chrono::seconds tLimit = 60s)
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
