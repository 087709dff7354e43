#pragma once

// One way for these tests to run a program: an argument vector (no shell), exactly the given
// environment, standard input closed, standard output and error each in a file (readable while the
// program runs), its own process group, and a bounded wait.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qktest {

/// Waits until fnDone holds; the limit only keeps a broken build from hanging the suite.
template <class F>
bool Eventually(F&& fnDone, std::chrono::milliseconds tLimit = std::chrono::seconds(60))
{
    const auto tEnd = std::chrono::steady_clock::now() + tLimit;
    while (!fnDone())
    {
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class CProgramRun
{
public:
    CProgramRun(const std::vector<std::string>& vecArgv, const std::vector<std::string>& vecEnv)
    {
        const char* pcTmp = std::getenv("TMPDIR");
        std::string strTemplate = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qkrun-XXXXXX";
        if (!::mkdtemp(strTemplate.data()))
            return;
        m_strDir = strTemplate;
        // Everything the child uses is made before the fork: it only makes system calls.
        std::vector<char*> vecArg, vecEnvp;
        for (const std::string& str : vecArgv)
            vecArg.push_back(const_cast<char*>(str.c_str()));
        vecArg.push_back(nullptr);
        for (const std::string& str : vecEnv)
            vecEnvp.push_back(const_cast<char*>(str.c_str()));
        vecEnvp.push_back(nullptr);
        const std::string strOut = m_strDir + "/out", strErr = m_strDir + "/err";
        m_nPid = ::fork();
        if (m_nPid != 0)
            return;
        ::setpgid(0, 0);
        const int nOut = ::open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nErr = ::open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(nOut, STDOUT_FILENO);
        ::dup2(nErr, STDERR_FILENO);
        ::close(STDIN_FILENO);
        ::execve(vecArg[0], vecArg.data(), vecEnvp.data());
        ::_exit(127);
    }
    ~CProgramRun()
    {
        if (m_nPid > 0 && !m_bReaped)
        {
            ::kill(-m_nPid, SIGKILL);   // workers of a supervisor included
            ::waitpid(m_nPid, nullptr, 0);
        }
        if (!m_strDir.empty())
        {
            std::remove((m_strDir + "/out").c_str());
            std::remove((m_strDir + "/err").c_str());
            ::rmdir(m_strDir.c_str());
        }
    }
    CProgramRun(const CProgramRun&) = delete;
    CProgramRun& operator=(const CProgramRun&) = delete;

    pid_t Pid() const { return m_nPid; }
    void Signal(int nSignal) const { ::kill(m_nPid, nSignal); }
    /// As a terminal does: to every process of the run's group.
    void SignalGroup(int nSignal) const { ::kill(-m_nPid, nSignal); }

    /// The exit status; -1 when the program ended by a signal or did not end within tLimit.
    int Wait(std::chrono::milliseconds tLimit = std::chrono::seconds(60))
    {
        if (m_bReaped)
            return m_nStatus;
        int nWait = 0;
        const bool bEnded = Eventually([&] { return ::waitpid(m_nPid, &nWait, WNOHANG) == m_nPid; }, tLimit);
        if (!bEnded)
        {
            ::kill(-m_nPid, SIGKILL);
            ::waitpid(m_nPid, &nWait, 0);
        }
        m_bReaped = true;
        m_nStatus = bEnded && WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
        return m_nStatus;
    }

    /// True when no process of the run's group is left.
    bool GroupGone() const
    {
        return Eventually([&] { return ::kill(-m_nPid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(10));
    }

    std::string Out() const { return ReadFile(m_strDir + "/out"); }
    std::string Err() const { return ReadFile(m_strDir + "/err"); }

private:
    static std::string ReadFile(const std::string& strPath)
    {
        std::ifstream oIn(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(oIn), std::istreambuf_iterator<char>());
    }

    std::string m_strDir;
    pid_t m_nPid = -1;
    bool m_bReaped = false;
    int m_nStatus = -1;
};

struct T_PROGRAM_RESULT
{
    int nStatus;
    std::string strOut;
    std::string strErr;
};

/// Runs a program to its end (killed after tLimit: status -1).
inline T_PROGRAM_RESULT RunProgram(const std::vector<std::string>& vecArgv, const std::vector<std::string>& vecEnv,
                                   std::chrono::milliseconds tLimit = std::chrono::seconds(60))
{
    CProgramRun oRun(vecArgv, vecEnv);
    const int nStatus = oRun.Wait(tLimit);
    return {nStatus, oRun.Out(), oRun.Err()};
}

} // namespace qktest
