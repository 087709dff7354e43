#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "log/Owners.h"

namespace qktools {

/// The kernel port: everything the library asks of a card's driver, on the driver's nodes
/// (/dev/qktools and the per-device control nodes). Each call behaves as its C-library namesake
/// (-1 and errno on failure). The library never asks which port is in force.
class CKernelPort
{
public:
    virtual ~CKernelPort() = default;

    virtual int Stat(const char* pcPath, struct stat* pstStat) = 0;
    virtual int Open(const char* pcPath, int nFlags) = 0;
    virtual int Close(int nFd) = 0;
    virtual int Ioctl(int nFd, unsigned long nRequest, void* pvArg) = 0;
    virtual ssize_t Read(int nFd, void* pvBuf, size_t nLen) = 0;
    virtual ssize_t Write(int nFd, const void* pvData, size_t nLen) = 0;
    virtual void* Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset) = 0;
    virtual int Munmap(void* pvAddr, size_t nLen) = 0;
    /// Names of the entries of /dev in version order (scandir with versionsort); 0 or -1 and errno.
    virtual int ListDevNodes(std::vector<std::string>& vNames) = 0;
};

/// The default port: the C library. Open adds O_CLOEXEC. Another port may derive from it and
/// pass on what it does not serve itself.
class CLibcPort : public CKernelPort
{
public:
    int Stat(const char* pcPath, struct stat* pstStat) override;
    int Open(const char* pcPath, int nFlags) override;
    int Close(int nFd) override;
    int Ioctl(int nFd, unsigned long nRequest, void* pvArg) override;
    ssize_t Read(int nFd, void* pvBuf, size_t nLen) override;
    ssize_t Write(int nFd, const void* pvData, size_t nLen) override;
    void* Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset) override;
    int Munmap(void* pvAddr, size_t nLen) override;
    int ListDevNodes(std::vector<std::string>& vNames) override;
};

/// The port in force, through which the library reaches the driver.
class CSysPort
{
public:
    static int Stat(const char* pcPath, struct stat* pstStat) { return Port().Stat(pcPath, pstStat); }
    static int Open(const char* pcPath, int nFlags) { return Port().Open(pcPath, nFlags); }
    static int Close(int nFd) { return Port().Close(nFd); }
    static int Ioctl(int nFd, unsigned long nRequest, void* pvArg) { return Port().Ioctl(nFd, nRequest, pvArg); }
    static ssize_t Read(int nFd, void* pvBuf, size_t nLen) { return Port().Read(nFd, pvBuf, nLen); }
    static ssize_t Write(int nFd, const void* pvData, size_t nLen) { return Port().Write(nFd, pvData, nLen); }
    static void* Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset)
    {
        return Port().Mmap(pvAddr, nLen, nProt, nFlags, nFd, nOffset);
    }
    static int Munmap(void* pvAddr, size_t nLen) { return Port().Munmap(pvAddr, nLen); }
    static int ListDevNodes(std::vector<std::string>& vNames) { return Port().ListDevNodes(vNames); }

    /// Puts pPort in force (it must outlive every use); null restores the C library. A program's
    /// main does this before anything asks the driver: descriptors stay with the port that opened them.
    static void Install(CKernelPort* pPort) noexcept;
    static CKernelPort& Port() noexcept;
    /// The C library's port, the one in force until another is installed.
    static CLibcPort& CLibrary() noexcept;
};

/// The port's calls behind the owners of descriptors and mappings the driver handed out: they go
/// back to the port in force, as they came.
struct CPortCalls
{
    static void Close(int nFd) noexcept { CSysPort::Close(nFd); }
    static void* Mmap(size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset) noexcept
    {
        return CSysPort::Mmap(nullptr, nLen, nProt, nFlags, nFd, nOffset);
    }
    static void Munmap(void* pv, size_t nLen) noexcept { CSysPort::Munmap(pv, nLen); }
};
using CPortFd = CBasicFd<CPortCalls>;
using CPortMapping = CBasicMapping<CPortCalls>;

} // namespace qktools
