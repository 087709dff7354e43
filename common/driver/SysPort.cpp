/*
 * Forwards the library's driver calls to the C library and keeps the process-wide pointer that
 * selects the port. CSysPort's static calls load that pointer afresh through Port(), so a newly
 * installed port also receives calls on descriptors opened by the previous one.
 */
#include "driver/SysPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace qktools {

namespace {
std::atomic<CKernelPort*> g_pPort{nullptr};
} // namespace

int CLibcPort::Stat(const char* pcPath, struct stat* pstStat)
{
    return ::stat(pcPath, pstStat);
}

int CLibcPort::Open(const char* pcPath, int nFlags)
{
    // No mode argument is passed on, so nFlags must not contain O_CREAT.
    return ::open(pcPath, nFlags | O_CLOEXEC);
}

int CLibcPort::Close(int nFd)
{
    return ::close(nFd);
}

int CLibcPort::Ioctl(int nFd, unsigned long nRequest, void* pvArg)
{
    return ::ioctl(nFd, nRequest, pvArg);
}

ssize_t CLibcPort::Read(int nFd, void* pvBuf, size_t nLen)
{
    return ::read(nFd, pvBuf, nLen);
}

ssize_t CLibcPort::Write(int nFd, const void* pvData, size_t nLen)
{
    return ::write(nFd, pvData, nLen);
}

void* CLibcPort::Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset)
{
    return ::mmap(pvAddr, nLen, nProt, nFlags, nFd, nOffset);
}

int CLibcPort::Munmap(void* pvAddr, size_t nLen)
{
    return ::munmap(pvAddr, nLen);
}

int CLibcPort::ListDevNodes(std::vector<std::string>& vNames)
{
    // Cleared before the scan, so a failure returns an empty list.
    vNames.clear();
    dirent** ppList = nullptr;
    const int n = ::scandir("/dev", &ppList, nullptr, ::versionsort);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; ++i)
    {
        vNames.emplace_back(ppList[i]->d_name);
        std::free(ppList[i]);
    }
    std::free(ppList);
    return 0;
}

void CSysPort::Install(CKernelPort* pPort) noexcept
{
    // Pairs with the acquire load in Port(): a thread that sees the pointer also sees the port
    // fully built.
    g_pPort.store(pPort, std::memory_order_release);
}

CKernelPort& CSysPort::Port() noexcept
{
    CKernelPort* p = g_pPort.load(std::memory_order_acquire);
    return p ? *p : CLibrary();
}

CLibcPort& CSysPort::CLibrary() noexcept
{
    // Built on first use, so static initialisers elsewhere may call it.
    static CLibcPort s_oPort;
    return s_oPort;
}

} // namespace qktools
