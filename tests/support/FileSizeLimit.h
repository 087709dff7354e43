#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace qktest {

// RLIMIT_FSIZE cuts a write short as a full disk does, with EFBIG for ENOSPC. SIGXFSZ, which
// would end the process, is ignored while the limit holds.
class CFileSizeLimit
{
public:
    explicit CFileSizeLimit(rlim_t nBytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_tSaved);
        m_pfnSaved = ::signal(SIGXFSZ, SIG_IGN);
        Set(nBytes);
    }
    ~CFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_tSaved);
        ::signal(SIGXFSZ, m_pfnSaved);
    }
    CFileSizeLimit(const CFileSizeLimit&) = delete;
    CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;
    void Set(rlim_t nBytes)
    {
        rlimit tLimit = m_tSaved;
        tLimit.rlim_cur = nBytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tLimit), 0);
    }
    void Lift() { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &m_tSaved), 0); }

private:
    rlimit m_tSaved{};
    sighandler_t m_pfnSaved = SIG_DFL;
};

} // namespace qktest
