// The single-process lock of the timeline command: an fcntl write lock on a file under /dev/shm
// that holds the holder's process id, kept until Deinit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "log/LogManager.h"
#include "log/Owners.h"
#include "profiler_app.h"
#include "profiler_exit.h"

using namespace qktools;

void ProfilerApp::LockSingleProcess()
{
    // /dev/shm is world-writable: a name planted there by another user must not make us follow a
    // link, open a device or a pipe, or hand out a file that others may rewrite.
    CUniqueFd oFd(::open(m_tProgram.strLockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat tStat{};
    if (!oFd.IsOpen() || ::fstat(oFd.Get(), &tStat) != 0 || !S_ISREG(tStat.st_mode))
    {
        LOG_LINE(INFO, " Open Single process lock file fail, skip lock");
        m_nLockFd = -1;
        return;
    }
    struct flock tLock{};
    tLock.l_type = F_WRLCK;
    tLock.l_whence = SEEK_SET;
    tLock.l_start = 0;
    tLock.l_len = 0;
    if (::fcntl(oFd.Get(), F_SETLK, &tLock) != 0)
    {
        const int nErr = errno;
        oFd.Reset();
        if (nErr == EAGAIN || nErr == EACCES)
        {
            std::puts("Only one process can run in this condition!");
            std::printf("please stop the already running %s and retry!\n", "qkprofiler");
            m_nLockFd = -2;
            EndProfiler(PROFILER_STATUS_FATAL);
        }
        m_nLockFd = -1;   // no locking on this file system: go on without
        return;
    }
    if (::ftruncate(oFd.Get(), 0) != 0)
        LOG_LINE(INFO, " trucate Single process lock file fail, continue");
    const std::string strPid = std::to_string(::getpid());
    if (::pwrite(oFd.Get(), strPid.data(), strPid.size(), 0) != static_cast<ssize_t>(strPid.size()))
    {
        LOG_LINE(INFO, " Write Single process lock file fail, skip");
        m_nLockFd = -1;
        return;
    }
    m_nLockFd = oFd.Release();
}

int ProfilerApp::CloseLockFile()
{
    // Descriptor 0 is a descriptor too when standard input was closed; -2 (a lock conflict) is none.
    CUniqueFd oLock(m_nLockFd >= 0 ? m_nLockFd : -1);
    m_nLockFd = -1;
    return 0;
}
