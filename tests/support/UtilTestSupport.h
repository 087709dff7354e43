#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log/LogManager.h"

namespace qktest {

/// Residence tests count the pages the product touches. ThreadSanitizer's allocator clears every
/// calloc block and maps shadow beside each page touched, so there they would measure the tool.
#if defined(__SANITIZE_THREAD__)
#define QK_SKIP_RESIDENCE_TEST() GTEST_SKIP() << "residence is the thread checker's own under its build"
#else
#define QK_SKIP_RESIDENCE_TEST() static_cast<void>(0)
#endif

/// Sets the log threshold for a scope and puts the previous one back.
class CLogLevelGuard
{
public:
    explicit CLogLevelGuard(int nLevel) : m_nSaved(qktools::CLogManager::GetInstance()->GetConfig()->GetLevel())
    {
        qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(nLevel);
    }
    ~CLogLevelGuard() { qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(m_nSaved); }
    CLogLevelGuard(const CLogLevelGuard&) = delete;
    CLogLevelGuard& operator=(const CLogLevelGuard&) = delete;

private:
    int m_nSaved;
};

/// Everything fnBody writes to standard output.
template <class F>
std::string CaptureStdout(F&& fnBody)
{
    testing::internal::CaptureStdout();
    fnBody();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

/// Everything fnBody writes to standard error, also from the processes it forks.
template <class F>
std::string CaptureStderr(F&& fnBody)
{
    testing::internal::CaptureStderr();
    fnBody();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

/// Points descriptor 0 at another descriptor for the guard's lifetime, so terminal queries
/// give the same answer whether or not the tests were started from a terminal.
class CStdinRedirect
{
public:
    explicit CStdinRedirect(int nFd) : m_nSaved(::dup(STDIN_FILENO)) { ::dup2(nFd, STDIN_FILENO); }
    ~CStdinRedirect()
    {
        ::dup2(m_nSaved, STDIN_FILENO);
        ::close(m_nSaved);
    }
    CStdinRedirect(const CStdinRedirect&) = delete;
    CStdinRedirect& operator=(const CStdinRedirect&) = delete;

private:
    int m_nSaved;
};

/// Standard input read from /dev/null: no terminal.
class CNoTerminal
{
public:
    CNoTerminal() : m_nFd(::open("/dev/null", O_RDONLY)), m_oRedirect(m_nFd) {}
    ~CNoTerminal() { ::close(m_nFd); }

private:
    int m_nFd;
    CStdinRedirect m_oRedirect;
};

} // namespace qktest
