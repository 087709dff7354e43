#include "driver/SysPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qktools {

namespace {
bool IsDriverPath(const char* pcPath) noexcept
{
    return pcPath && std::strncmp(pcPath, "/dev/", 5) == 0;
}
} // namespace

const char* CSysPort::SimHostDir() noexcept
{
    const char* pc = std::getenv("QKTOOLS_SIM");
    return (pc && *pc) ? pc : nullptr;
}

int CSysPort::Stat(const char* pcPath, struct stat* pstStat)
{
    if (const char* pcDir = SimHostDir(); pcDir && IsDriverPath(pcPath))
        return simport::Stat(pcDir, pcPath, pstStat);
    return ::stat(pcPath, pstStat);
}

int CSysPort::Open(const char* pcPath, int nFlags)
{
    if (const char* pcDir = SimHostDir(); pcDir && IsDriverPath(pcPath))
        return simport::Open(pcDir, pcPath, nFlags);
    return ::open(pcPath, nFlags | O_CLOEXEC);
}

int CSysPort::Close(int nFd)
{
    return simport::Owns(nFd) ? simport::Close(nFd) : ::close(nFd);
}

int CSysPort::Ioctl(int nFd, unsigned long nRequest, void* pvArg)
{
    return simport::Owns(nFd) ? simport::Ioctl(nFd, nRequest, pvArg) : ::ioctl(nFd, nRequest, pvArg);
}

ssize_t CSysPort::Read(int nFd, void* pvBuf, size_t nLen)
{
    return simport::Owns(nFd) ? simport::Read(nFd, pvBuf, nLen) : ::read(nFd, pvBuf, nLen);
}

ssize_t CSysPort::Write(int nFd, const void* pvData, size_t nLen)
{
    return simport::Owns(nFd) ? simport::Write(nFd, pvData, nLen) : ::write(nFd, pvData, nLen);
}

void* CSysPort::Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset)
{
    if (simport::Owns(nFd))
        return simport::Mmap(pvAddr, nLen, nProt, nFlags, nFd, nOffset);
    return ::mmap(pvAddr, nLen, nProt, nFlags, nFd, nOffset);
}

int CSysPort::Munmap(void* pvAddr, size_t nLen)
{
    return ::munmap(pvAddr, nLen);
}

int CSysPort::ListDevNodes(std::vector<std::string>& vNames)
{
    vNames.clear();
    if (const char* pcDir = SimHostDir())
        return simport::ListDevNodes(pcDir, vNames);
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

} // namespace qktools
