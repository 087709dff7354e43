#pragma once

// Owners of what the system hands out: a descriptor, a mapping, a FILE*, a DIR*, memory from malloc,
// a loaded library.
// Each releases what it holds on every path and is move-only; a failed open or mmap is held as
// "nothing" and never released. Descriptors and mappings are released by a policy: the C library's
// here, the kernel port's for the driver's nodes (driver/SysPort.h).

#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qktools {

/// The C library's calls behind the owners.
struct CLibcCalls
{
    static void Close(int nFd) noexcept { ::close(nFd); }
    static void* Mmap(size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset) noexcept
    {
        return ::mmap(nullptr, nLen, nProt, nFlags, nFd, nOffset);
    }
    static void Munmap(void* pv, size_t nLen) noexcept { ::munmap(pv, nLen); }
};

/// One descriptor; a negative value is held as no descriptor and never closed. No conversion to
/// int: the descriptor is lent with Get() and given away with Release().
template <class TCalls>
class CBasicFd
{
public:
    explicit CBasicFd(int nFd = -1) noexcept : m_nFd(nFd) {}
    CBasicFd(CBasicFd&& oOther) noexcept : m_nFd(oOther.Release()) {}
    CBasicFd& operator=(CBasicFd&& oOther) noexcept
    {
        if (this != &oOther)
            Reset(oOther.Release());
        return *this;
    }
    CBasicFd(const CBasicFd&) = delete;
    CBasicFd& operator=(const CBasicFd&) = delete;
    ~CBasicFd() { Reset(); }

    int Get() const noexcept { return m_nFd; }
    bool IsOpen() const noexcept { return m_nFd >= 0; }
    int Release() noexcept { return std::exchange(m_nFd, -1); }
    void Reset(int nFd = -1) noexcept
    {
        if (m_nFd >= 0)
        {
            const int nSaved = errno;   // a close on a cleanup path must not change what the caller reports
            TCalls::Close(m_nFd);
            errno = nSaved;
        }
        m_nFd = nFd;
    }

private:
    int m_nFd;
};

/// One shared or private mapping of a whole length; a failed mmap is "not mapped" here and nowhere else.
template <class TCalls>
class CBasicMapping
{
public:
    CBasicMapping() noexcept = default;
    CBasicMapping(CBasicMapping&& oOther) noexcept
        : m_pv(std::exchange(oOther.m_pv, nullptr)), m_nLen(std::exchange(oOther.m_nLen, 0))
    {
    }
    CBasicMapping& operator=(CBasicMapping&& oOther) noexcept
    {
        if (this != &oOther)
        {
            Reset();
            m_pv = std::exchange(oOther.m_pv, nullptr);
            m_nLen = std::exchange(oOther.m_nLen, 0);
        }
        return *this;
    }
    CBasicMapping(const CBasicMapping&) = delete;
    CBasicMapping& operator=(const CBasicMapping&) = delete;
    ~CBasicMapping() { Reset(); }

    /// Maps nLen bytes of nFd from nOffset. Not mapped on failure, with errno as mmap left it.
    static CBasicMapping Map(int nFd, size_t nLen, int nProt, int nFlags = MAP_SHARED, off_t nOffset = 0) noexcept
    {
        CBasicMapping o;
        void* pv = TCalls::Mmap(nLen, nProt, nFlags, nFd, nOffset);
        if (pv != MAP_FAILED)
        {
            o.m_pv = pv;
            o.m_nLen = nLen;
        }
        return o;
    }

    /// Takes over nLen bytes at pv that Map made and Release gave away (for C interfaces that hand a
    /// mapping to its owner as a bare pointer).
    static CBasicMapping Adopt(void* pv, size_t nLen) noexcept
    {
        CBasicMapping o;
        o.m_pv = pv;
        o.m_nLen = pv ? nLen : 0;
        return o;
    }
    /// Gives the mapping away: the caller unmaps it (or hands it back through Adopt).
    void* Release() noexcept
    {
        m_nLen = 0;
        return std::exchange(m_pv, nullptr);
    }

    void* Get() const noexcept { return m_pv; }
    uint8_t* Bytes() const noexcept { return static_cast<uint8_t*>(m_pv); }
    size_t Size() const noexcept { return m_nLen; }
    bool IsMapped() const noexcept { return m_pv != nullptr; }
    void Reset() noexcept
    {
        if (m_pv)
        {
            const int nSaved = errno;
            TCalls::Munmap(m_pv, m_nLen);
            errno = nSaved;
        }
        m_pv = nullptr;
        m_nLen = 0;
    }

private:
    void* m_pv = nullptr;
    size_t m_nLen = 0;
};

using CUniqueFd = CBasicFd<CLibcCalls>;
using CMapping = CBasicMapping<CLibcCalls>;

// One-off C handles: a deleter type each, no function pointer.
struct CFileCloser
{
    void operator()(std::FILE* p) const noexcept { std::fclose(p); }
};
using FilePtr = std::unique_ptr<std::FILE, CFileCloser>;

struct CDirCloser
{
    void operator()(DIR* p) const noexcept { ::closedir(p); }
};
using DirPtr = std::unique_ptr<DIR, CDirCloser>;

struct CFreeDeleter
{
    void operator()(void* p) const noexcept { std::free(p); }
};
/// Memory from malloc, calloc or a C library call that hands out such memory.
template <class T>
using MallocPtr = std::unique_ptr<T, CFreeDeleter>;

struct CDlCloser
{
    void operator()(void* pv) const noexcept { ::dlclose(pv); }
};
/// A handle from dlopen.
using DlHandle = std::unique_ptr<void, CDlCloser>;

/// Closes a FILE* the caller writes through and reports what fclose says: a write that only the
/// final flush could fail is not lost in a destructor. @return 0, or -errno.
inline int CloseFile(FilePtr& pFile) noexcept
{
    if (!pFile)
        return 0;
    return std::fclose(pFile.release()) == 0 ? 0 : -errno;
}

} // namespace qktools
