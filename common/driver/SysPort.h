#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace qktools {

/// The one seam between the library and a card's driver. Each call behaves as its C-library namesake
/// (-1 and errno on failure). While the environment variable QKTOOLS_SIM names a simulated host
/// directory, the driver's nodes (paths under /dev/) are those of that host, and every descriptor it
/// handed out keeps going to it until closed; everything else goes to the C library.
class CSysPort
{
public:
    static int Stat(const char* pcPath, struct stat* pstStat);
    static int Open(const char* pcPath, int nFlags);
    static int Close(int nFd);
    static int Ioctl(int nFd, unsigned long nRequest, void* pvArg);
    static ssize_t Read(int nFd, void* pvBuf, size_t nLen);
    static ssize_t Write(int nFd, const void* pvData, size_t nLen);
    static void* Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset);
    static int Munmap(void* pvAddr, size_t nLen);

    /// The simulated host directory in force, or null for the real driver. Read at every Stat and
    /// Open, so a process (a test) may switch hosts between calls.
    static const char* SimHostDir() noexcept;
};

/// Entry points of the simulated host, defined in sim/. The path calls get the host directory in
/// force; the descriptor calls are routed by SimOwns.
namespace simport {
int Stat(const char* pcHostDir, const char* pcPath, struct stat* pstStat);
int Open(const char* pcHostDir, const char* pcPath, int nFlags);
bool Owns(int nFd) noexcept;
int Close(int nFd);
int Ioctl(int nFd, unsigned long nRequest, void* pvArg);
ssize_t Read(int nFd, void* pvBuf, size_t nLen);
ssize_t Write(int nFd, const void* pvData, size_t nLen);
void* Mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset);
} // namespace simport

} // namespace qktools
