// Test-only, preloaded into a program (LD_PRELOAD): one file call fails once, as on a file system
// that refuses a rename for a moment or reports only at close or flush that it lost written bytes
// (NFS, a quota). Each variable is "ERRNO:NTH:SUFFIX": the NTH call (from 1) on a path that ends with
// SUFFIX fails with ERRNO, the calls before and after it go through.
//   QKTEST_FAIL_RENAME   rename, renameat: the target path
//   QKTEST_FAIL_FCLOSE   fclose: the file is closed, then the call fails
//   QKTEST_FAIL_FFLUSH   fflush: the stream is flushed, then the call fails

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class CFailRule
{
public:
    explicit CFailRule(const char* pcVar)
    {
        const char* pc = std::getenv(pcVar);
        int nSuffixAt = 0;
        if (pc && std::sscanf(pc, "%d:%d:%n", &m_nErrno, &m_nNth, &nSuffixAt) == 2 && nSuffixAt > 0)
            m_strSuffix = pc + nSuffixAt;
        else
            m_nNth = 0;
    }

    /// Whether this call on strPath is the one that fails.
    bool Fails(const std::string& strPath)
    {
        if (m_nNth <= 0 || m_strSuffix.empty() || !strPath.ends_with(m_strSuffix))
            return false;
        return ++m_nSeen == m_nNth;
    }
    int Errno() const noexcept { return m_nErrno; }

private:
    int m_nErrno = EIO;
    int m_nNth = 0;
    std::string m_strSuffix;
    std::atomic<int> m_nSeen{0};
};

CFailRule& RenameRule()
{
    static CFailRule s_oRule("QKTEST_FAIL_RENAME");
    return s_oRule;
}

CFailRule& CloseRule()
{
    static CFailRule s_oRule("QKTEST_FAIL_FCLOSE");
    return s_oRule;
}

CFailRule& FlushRule()
{
    static CFailRule s_oRule("QKTEST_FAIL_FFLUSH");
    return s_oRule;
}

std::string StreamPath(std::FILE* pFile)
{
    const int nFd = pFile ? ::fileno(pFile) : -1;
    if (nFd < 0)
        return {};
    char acLink[64];
    std::snprintf(acLink, sizeof acLink, "/proc/self/fd/%d", nFd);
    char acPath[4096];
    const ssize_t n = ::readlink(acLink, acPath, sizeof acPath - 1);
    return n > 0 ? std::string(acPath, static_cast<size_t>(n)) : std::string();
}

template <class Fn>
Fn Next(const char* pcName)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, pcName));
}

} // namespace

extern "C" int rename(const char* pcFrom, const char* pcTo)
{
    static const auto s_fnNext = Next<int (*)(const char*, const char*)>("rename");
    if (pcTo && RenameRule().Fails(pcTo))
    {
        errno = RenameRule().Errno();
        return -1;
    }
    return s_fnNext ? s_fnNext(pcFrom, pcTo) : (errno = ENOSYS, -1);
}

extern "C" int renameat(int nFromDir, const char* pcFrom, int nToDir, const char* pcTo)
{
    static const auto s_fnNext = Next<int (*)(int, const char*, int, const char*)>("renameat");
    if (pcTo && RenameRule().Fails(pcTo))
    {
        errno = RenameRule().Errno();
        return -1;
    }
    return s_fnNext ? s_fnNext(nFromDir, pcFrom, nToDir, pcTo) : (errno = ENOSYS, -1);
}

extern "C" int fclose(std::FILE* pFile)
{
    static const auto s_fnNext = Next<int (*)(std::FILE*)>("fclose");
    if (!s_fnNext)
        return EOF;
    const bool bFail = CloseRule().Fails(StreamPath(pFile));
    const int nRet = s_fnNext(pFile);
    if (!bFail || nRet != 0)
        return nRet;
    errno = CloseRule().Errno();
    return EOF;
}

extern "C" int fflush(std::FILE* pFile)
{
    static const auto s_fnNext = Next<int (*)(std::FILE*)>("fflush");
    if (!s_fnNext)
        return EOF;
    const bool bFail = pFile && FlushRule().Fails(StreamPath(pFile));
    const int nRet = s_fnNext(pFile);
    if (!bFail || nRet != 0)
        return nRet;
    errno = FlushRule().Errno();
    return EOF;
}
