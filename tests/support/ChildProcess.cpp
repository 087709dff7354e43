#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "log/Owners.h"

extern char** environ;

namespace qktest {

namespace {

std::vector<std::string> ChildEnvironment(const T_CHILD_RUN& stLaunch)
{
    std::vector<std::string> vEnv;
    if (stLaunch.ovEnv)
        vEnv = *stLaunch.ovEnv;
    else
        for (char** ppc = environ; ppc && *ppc; ++ppc)
            vEnv.emplace_back(*ppc);
    for (const auto& [strName, strValue] : stLaunch.vSetEnv)
    {
        const std::string strPrefix = strName + "=";
        std::erase_if(vEnv, [&strPrefix](const std::string& str) { return str.compare(0, strPrefix.size(), strPrefix) == 0; });
        vEnv.push_back(strPrefix + strValue);
    }
    return vEnv;
}

std::vector<char*> Pointers(std::vector<std::string>& vWords)
{
    std::vector<char*> v;
    for (std::string& str : vWords)
        v.push_back(str.data());
    v.push_back(nullptr);
    return v;
}

/// A fresh file for a child's output; empty when none could be made.
std::string NewOutputFile()
{
    const char* pcTmp = std::getenv("TMPDIR");
    std::string strTemplate = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qktest-out-XXXXXX";
    const qktools::CUniqueFd oFd(::mkstemp(strTemplate.data()));
    return oFd.IsOpen() ? strTemplate : std::string();
}

/// The usual start: posix_spawn, which does not copy the test's address space (a fork of a large
/// sanitizer process costs far more than the program it runs). @return the pid, or -1.
pid_t Spawn(const T_CHILD_RUN& stLaunch, const std::string& strExec, const std::vector<char*>& vArgv,
            const std::vector<char*>& vEnv, int nNull, int nOut, int nErr)
{
    posix_spawn_file_actions_t stActions;
    posix_spawnattr_t stAttr;
    if (::posix_spawn_file_actions_init(&stActions) != 0)
        return -1;
    if (::posix_spawnattr_init(&stAttr) != 0)
    {
        ::posix_spawn_file_actions_destroy(&stActions);
        return -1;
    }
    sigset_t stNone;
    ::sigemptyset(&stNone);
    // Whatever the test does with SIGPIPE, and whatever a shell's background left ignored (SIGINT
    // and SIGQUIT), the program starts with the defaults.
    sigset_t stDefault;
    ::sigfillset(&stDefault);
    ::sigdelset(&stDefault, SIGKILL);
    ::sigdelset(&stDefault, SIGSTOP);
    bool bOk = ::posix_spawn_file_actions_adddup2(&stActions, nNull, STDIN_FILENO) == 0
               && (nOut < 0 ? ::posix_spawn_file_actions_addclose(&stActions, STDOUT_FILENO) == 0
                            : ::posix_spawn_file_actions_adddup2(&stActions, nOut, STDOUT_FILENO) == 0)
               && (nErr < 0 || ::posix_spawn_file_actions_adddup2(&stActions, nErr, STDERR_FILENO) == 0)
               && (stLaunch.strDir.empty() || ::posix_spawn_file_actions_addchdir_np(&stActions, stLaunch.strDir.c_str()) == 0)
               && ::posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
               && ::posix_spawnattr_setpgroup(&stAttr, 0) == 0 && ::posix_spawnattr_setsigmask(&stAttr, &stNone) == 0
               && ::posix_spawnattr_setsigdefault(&stAttr, &stDefault) == 0;
    pid_t nPid = -1;
    if (bOk && ::posix_spawn(&nPid, strExec.c_str(), &stActions, &stAttr, vArgv.data(), vEnv.data()) != 0)
        nPid = -1;
    ::posix_spawnattr_destroy(&stAttr);
    ::posix_spawn_file_actions_destroy(&stActions);
    return nPid;
}

/// A start as another user or with SIGPIPE ignored, which posix_spawn cannot do. Everything the
/// child uses is made before the fork: between fork and exec it only makes system calls.
/// @return the pid, or -1.
pid_t ForkAs(const T_CHILD_RUN& stLaunch, const std::string& strExec, const std::vector<char*>& vArgv,
             const std::vector<char*>& vEnv, int nNull, int nOut, int nErr)
{
    const char* pcDir = stLaunch.strDir.empty() ? nullptr : stLaunch.strDir.c_str();
    const uid_t nUid = stLaunch.nUid;
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        ::setpgid(0, 0);
        ::dup2(nNull, STDIN_FILENO);
        if (nOut < 0)
            ::close(STDOUT_FILENO);
        else
            ::dup2(nOut, STDOUT_FILENO);
        if (nErr >= 0)
            ::dup2(nErr, STDERR_FILENO);
        // A program started from a shell's background inherits SIGINT and SIGQUIT ignored, and keeps
        // them so: every run here starts with the defaults, however the tests were started.
        for (int nSignal = 1; nSignal < NSIG; ++nSignal)
            if (nSignal != SIGKILL && nSignal != SIGSTOP)
                ::signal(nSignal, SIG_DFL);
        ::signal(SIGPIPE, stLaunch.bIgnoreSigpipe ? SIG_IGN : SIG_DFL);
        if ((pcDir && ::chdir(pcDir) != 0) || (nUid != 0 && (::setgid(nUid) != 0 || ::setuid(nUid) != 0)))
            ::_exit(126);
        ::execve(strExec.c_str(), vArgv.data(), vEnv.data());
        ::_exit(127);
    }
    if (nPid > 0)
        ::setpgid(nPid, nPid);   // from this side too: a kill of the group cannot come before the child's own call
    return nPid;
}

} // namespace

namespace {

T_CHILD_RUN SpecOf(std::vector<std::string> vArgv)
{
    T_CHILD_RUN stLaunch;
    stLaunch.vArgv = std::move(vArgv);
    return stLaunch;
}

} // namespace

CChildProcess::CChildProcess(std::vector<std::string> vArgv) : CChildProcess(SpecOf(std::move(vArgv)))
{
}

CChildProcess::CChildProcess(T_CHILD_RUN stLaunch)
{
    if (stLaunch.vArgv.empty())
        return;
    const std::string& strProgram = stLaunch.strProgram.empty() ? stLaunch.vArgv[0] : stLaunch.strProgram;
    const std::string strExec = strProgram.find('/') == std::string::npos ? FindProgram(strProgram) : strProgram;
    qktools::CUniqueFd oOut;
    switch (stLaunch.eStdout)
    {
    case EStdout::File:
        m_strOutFile = stLaunch.strOutFile;
        if (m_strOutFile.empty())
        {
            m_strOutFile = NewOutputFile();
            m_bOwnOutFile = !m_strOutFile.empty();
        }
        oOut.Reset(::open(m_strOutFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (stLaunch.bAppend ? O_APPEND : O_TRUNC),
                          0644));
        break;
    case EStdout::Full:
        oOut.Reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        break;
    case EStdout::Closed:
        break;
    case EStdout::BrokenPipe:
        if (int anPipe[2]; ::pipe2(anPipe, O_CLOEXEC) == 0)
        {
            ::close(anPipe[0]);   // no reader from the start
            oOut.Reset(anPipe[1]);
        }
        break;
    }
    const qktools::CUniqueFd oNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if ((stLaunch.eStdout != EStdout::Closed && !oOut.IsOpen()) || !oNull.IsOpen())
        return;
    qktools::CUniqueFd oErr;
    if (stLaunch.eStderr == EStderr::Apart)
    {
        m_strErrFile = NewOutputFile();
        if (m_strErrFile.empty())
            return;
        oErr.Reset(::open(m_strErrFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!oErr.IsOpen())
            return;
    }
    const int nErr = stLaunch.eStderr == EStderr::Joined ? oOut.Get() : oErr.Get();
    std::vector<std::string> vArgv = stLaunch.vArgv;
    std::vector<std::string> vEnv = ChildEnvironment(stLaunch);
    const std::vector<char*> vArgvPtr = Pointers(vArgv);
    const std::vector<char*> vEnvPtr = Pointers(vEnv);
    if (strExec.empty())
    {
        m_nStatus = 127;   // as a shell says of a command it cannot find
        return;
    }
    // The child inherits the write end, which the kernel closes at its exec only after the program's
    // name is in place. posix_spawn alone returns as soon as the new image is mapped, when /proc may
    // still show the test's name.
    int anExec[2];
    if (::pipe2(anExec, O_CLOEXEC) != 0)
        return;
    const qktools::CUniqueFd oExecRead(anExec[0]);
    qktools::CUniqueFd oExecWrite(anExec[1]);
    if (stLaunch.nUid != 0 || stLaunch.bIgnoreSigpipe)
        m_nPid = ForkAs(stLaunch, strExec, vArgvPtr, vEnvPtr, oNull.Get(), oOut.Get(), nErr);
    else
        m_nPid = Spawn(stLaunch, strExec, vArgvPtr, vEnvPtr, oNull.Get(), oOut.Get(), nErr);
    oExecWrite.Reset();
    if (m_nPid <= 0)
    {
        m_nStatus = 127;
        return;
    }
    char c = 0;
    while (::read(oExecRead.Get(), &c, 1) < 0 && errno == EINTR)
    {
    }
}

CChildProcess::~CChildProcess()
{
    if (Started() && !m_bReaped)
        KillGroupAndReap();
    if (m_bOwnOutFile)
        ::unlink(m_strOutFile.c_str());
    if (!m_strErrFile.empty())
        ::unlink(m_strErrFile.c_str());
}

void CChildProcess::Signal(int nSignal) const
{
    if (Started() && !m_bReaped)
        ::kill(m_nPid, nSignal);
}

void CChildProcess::SignalGroup(int nSignal) const
{
    if (Started() && !m_bReaped)
        ::kill(-m_nPid, nSignal);
}

int CChildProcess::Wait(std::chrono::milliseconds tLimit)
{
    if (!Started() || m_bReaped)
        return m_nStatus;
    int nWait = 0;
    bool bLost = false;   // not our child any more: its status is unknown
    const auto tEnd = std::chrono::steady_clock::now() + tLimit;
    // Woken by the end itself where the kernel offers a descriptor for the process; polled otherwise.
    if (const qktools::CUniqueFd oPidFd(static_cast<int>(::syscall(SYS_pidfd_open, m_nPid, 0))); oPidFd.IsOpen())
    {
        pollfd stPoll{oPidFd.Get(), POLLIN, 0};
        for (auto tNow = std::chrono::steady_clock::now(); tNow < tEnd; tNow = std::chrono::steady_clock::now())
        {
            const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count() + 1;
            if (::poll(&stPoll, 1, static_cast<int>(std::min<long long>(nMs, 1000))) > 0)
                break;
        }
    }
    const bool bEnded = Eventually(
        [&] {
            pid_t nRet;
            rusage stUsage{};
            while ((nRet = ::wait4(m_nPid, &nWait, WNOHANG, &stUsage)) < 0 && errno == EINTR)
            {
            }
            if (nRet == m_nPid)
                m_nPeakRssKiB = stUsage.ru_maxrss;
            bLost = nRet < 0;
            return nRet == m_nPid || bLost;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(std::max(tEnd - std::chrono::steady_clock::now(),
                                                                       std::chrono::steady_clock::duration::zero())));
    if (!bEnded)
    {
        KillGroupAndReap();
        m_bKilled = true;
        return m_nStatus;
    }
    m_bReaped = true;
    m_nStatus = !bLost && WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    m_nSignal = !bLost && WIFSIGNALED(nWait) ? WTERMSIG(nWait) : 0;
    return m_nStatus;
}

void CChildProcess::KillGroupAndReap()
{
    ::kill(-m_nPid, SIGKILL);
    while (::waitpid(m_nPid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    m_bReaped = true;
    m_nStatus = -1;
}

bool CChildProcess::GroupGone(std::chrono::milliseconds tLimit) const
{
    return !Started() || Eventually([this] { return ::kill(-m_nPid, 0) != 0 && errno == ESRCH; }, tLimit);
}

namespace {

std::string ReadOutputFile(const std::string& strPath)
{
    // In blocks: a character at a time is slow in an instrumented build, and outputs run to megabytes.
    std::string strOut;
    if (strPath.empty())
        return strOut;
    const qktools::FilePtr pFile(std::fopen(strPath.c_str(), "rb"));
    if (!pFile)
        return strOut;
    char ac[65536];
    for (size_t n; (n = std::fread(ac, 1, sizeof ac, pFile.get())) > 0;)
        strOut.append(ac, n);
    return strOut;
}

} // namespace

std::string CChildProcess::Output() const
{
    return ReadOutputFile(m_strOutFile);
}

std::string CChildProcess::Error() const
{
    return ReadOutputFile(m_strErrFile);
}

CChildResult RunProgram(const T_CHILD_RUN& stLaunch, std::chrono::milliseconds tLimit)
{
    CChildProcess oChild(stLaunch);
    CChildResult stResult;
    stResult.nStatus = oChild.Wait(tLimit);
    stResult.nSignal = oChild.TermSignal();
    stResult.nPeakRssKiB = oChild.PeakRssKiB();
    stResult.strOut = oChild.Output();
    stResult.strErr = oChild.Error();
    return stResult;
}

CChildResult RunProgram(std::vector<std::string> vArgv, std::vector<std::pair<std::string, std::string>> vSetEnv,
                        std::chrono::milliseconds tLimit)
{
    T_CHILD_RUN stLaunch = SpecOf(std::move(vArgv));
    stLaunch.vSetEnv = std::move(vSetEnv);
    return RunProgram(stLaunch, tLimit);
}

std::string FindProgram(const std::string& strName)
{
    const char* pcPath = std::getenv("PATH");
    std::string strPath = pcPath && *pcPath ? pcPath : "/usr/bin:/bin";
    size_t nAt = 0;
    while (nAt <= strPath.size())
    {
        const size_t nEnd = std::min(strPath.find(':', nAt), strPath.size());
        const std::string strDir = nEnd > nAt ? strPath.substr(nAt, nEnd - nAt) : ".";
        const std::string strFile = strDir + "/" + strName;
        struct stat st{};
        if (::stat(strFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(strFile.c_str(), X_OK) == 0)
            return strFile;
        nAt = nEnd + 1;
    }
    return {};
}

std::string QkloggerPath()
{
    return QK_BINARY_DIR "/logger/qklogger";
}

std::string QksimPath()
{
    return QK_BINARY_DIR "/sim/qksim";
}

CChildResult RunQksim(const std::vector<std::string>& vArgs)
{
    T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {QksimPath()};
    stLaunch.vArgv.insert(stLaunch.vArgv.end(), vArgs.begin(), vArgs.end());
    stLaunch.eStderr = EStderr::Test;
    return RunProgram(stLaunch);
}

} // namespace qktest
