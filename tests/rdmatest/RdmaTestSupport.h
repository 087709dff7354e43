#pragma once
// Runs a piece of the RDMA engine in a child process: the engine's refusals end the process, and
// its loader and option scanner keep process-wide state that a test must not leave behind.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "rdmatest/RdmaExit.h"

namespace qktest {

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

// fnBody gets a descriptor for extra output and returns the child's exit status. The engine's
// process end is routed to _exit, so the child leaves no trace of the parent's test program.
inline T_CHILD_RESULT RunInChild(const std::function<int(int)>& fnBody)
{
    T_CHILD_RESULT st;
    const int nOut = ::memfd_create("rdma-out", 0);
    const int nErr = ::memfd_create("rdma-err", 0);
    const int nExtra = ::memfd_create("rdma-extra", 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        ::dup2(nOut, STDOUT_FILENO);
        ::dup2(nErr, STDERR_FILENO);
        rdma_set_exit_function([](int nStatus) { ::_exit(nStatus); });
        const int nRet = fnBody(nExtra);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(nRet);
    }
    int nWait = 0;
    if (nPid > 0 && ::waitpid(nPid, &nWait, 0) == nPid)
        st.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -WTERMSIG(nWait);
    st.sOut = ReadAll(nOut);
    st.sErr = ReadAll(nErr);
    st.sExtra = ReadAll(nExtra);
    ::close(nOut);
    ::close(nErr);
    ::close(nExtra);
    return st;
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
