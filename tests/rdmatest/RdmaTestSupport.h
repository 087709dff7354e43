#pragma once
// Runs a piece of the RDMA engine in a child process: the engine's refusals end the process, and
// its loader and option scanner keep process-wide state that a test must not leave behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "SimLoopback.h"
#include "rdmatest/RdmaExit.h"

namespace qktest {

using qktools::sim::FreePort;

// A socket listening on 127.0.0.1:nPort (backlog 1), or -1.
inline int ListenOn(int nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nOn = 1;
    ::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_port = htons(static_cast<uint16_t>(nPort));
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&st), sizeof(st)) == 0 && ::listen(nFd, 1) == 0) return nFd;
    ::close(nFd);
    return -1;
}

struct T_CHILD_RESULT
{
    int nStatus = -1;      // exit status, or -signal
    std::string sOut;      // standard output
    std::string sErr;      // standard error
    std::string sExtra;    // what the body wrote to its extra descriptor
};

inline std::string ReadAll(int nFd)
{
    std::string s;
    char ac[4096];
    off_t nOff = 0;
    for (ssize_t n; (n = ::pread(nFd, ac, sizeof(ac), nOff)) > 0; nOff += n) s.append(ac, static_cast<size_t>(n));
    return s;
}

// A child still running: its pid and the descriptors that collect its output.
struct T_CHILD
{
    pid_t nPid = -1;
    int nOut = -1;
    int nErr = -1;
    int nExtra = -1;
};

// fnBody gets a descriptor for extra output and returns the child's exit status. The engine's
// process end is routed to _exit, so the child leaves no trace of the parent's test program.
inline T_CHILD StartInChild(const std::function<int(int)>& fnBody)
{
    T_CHILD st;
    st.nOut = ::memfd_create("rdma-out", 0);
    st.nErr = ::memfd_create("rdma-err", 0);
    st.nExtra = ::memfd_create("rdma-extra", 0);
    std::fflush(stdout);
    std::fflush(stderr);
    st.nPid = ::fork();
    if (st.nPid == 0)
    {
        ::dup2(st.nOut, STDOUT_FILENO);
        ::dup2(st.nErr, STDERR_FILENO);
        rdma_set_exit_function([](int nStatus) { ::_exit(nStatus); });
        const int nRet = fnBody(st.nExtra);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(nRet);
    }
    return st;
}

inline T_CHILD_RESULT WaitChild(T_CHILD& stChild)
{
    T_CHILD_RESULT st;
    int nWait = 0;
    if (stChild.nPid > 0 && ::waitpid(stChild.nPid, &nWait, 0) == stChild.nPid)
        st.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -WTERMSIG(nWait);
    st.sOut = ReadAll(stChild.nOut);
    st.sErr = ReadAll(stChild.nErr);
    st.sExtra = ReadAll(stChild.nExtra);
    ::close(stChild.nOut);
    ::close(stChild.nErr);
    ::close(stChild.nExtra);
    stChild = {};
    return st;
}

// The same, for a child that may hang: after the bound it is killed (status -SIGKILL).
inline T_CHILD_RESULT WaitChildWithin(T_CHILD& stChild, std::chrono::seconds tLimit)
{
    const auto tEnd = std::chrono::steady_clock::now() + tLimit;
    for (;;)
    {
        siginfo_t st{};
        if (stChild.nPid <= 0 || ::waitid(P_PID, static_cast<id_t>(stChild.nPid), &st, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            st.si_pid != 0)
            break;
        if (std::chrono::steady_clock::now() >= tEnd)
        {
            ::kill(stChild.nPid, SIGKILL);
            break;
        }
        ::usleep(10000);
    }
    return WaitChild(stChild);
}

inline T_CHILD_RESULT RunInChild(const std::function<int(int)>& fnBody)
{
    T_CHILD stChild = StartInChild(fnBody);
    return WaitChild(stChild);
}

inline bool WriteAll(int nFd, const void* pv, size_t n)
{
    const char* pc = static_cast<const char*>(pv);
    while (n > 0)
    {
        const ssize_t k = ::write(nFd, pc, n);
        if (k <= 0) return false;
        pc += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline bool ReadAll(int nFd, void* pv, size_t n)
{
    char* pc = static_cast<char*>(pv);
    while (n > 0)
    {
        const ssize_t k = ::read(nFd, pc, n);
        if (k <= 0) return false;
        pc += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Entries of a directory such as /proc/self/fd: what a process holds, to compare before and after.
inline int DirEntries(const char* pcDir)
{
    int n = 0;
    if (DIR* pDir = ::opendir(pcDir))
    {
        while (::readdir(pDir) != nullptr) ++n;
        ::closedir(pDir);
    }
    return n;
}

inline void WriteText(int nFd, const std::string& s)
{
    for (size_t nDone = 0; nDone < s.size();)
    {
        const ssize_t n = ::write(nFd, s.data() + nDone, s.size() - nDone);
        if (n <= 0) return;
        nDone += static_cast<size_t>(n);
    }
}

}  // namespace qktest
