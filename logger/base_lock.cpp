#include "base_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "log/FileUtil.h"
#include "log/TextUtil.h"
#include "log/Owners.h"

namespace {

qktools::CUniqueFd g_oHeld;          // the lock file this process holds (inherited by a forked worker)
qktools::CUniqueFd g_oKeeperRead;    // supervisor's end of the channel
qktools::CUniqueFd g_oKeeperWrite;   // the worker's end, inherited

bool SameFile(int nFdA, int nFdB)
{
    struct stat stA = {};
    struct stat stB = {};
    return ::fstat(nFdA, &stA) == 0 && ::fstat(nFdB, &stB) == 0 && stA.st_dev == stB.st_dev
           && stA.st_ino == stB.st_ino;
}

/// Whether process nPid has the file (nDev, nIno) open.
bool HasOpen(const std::string& strPid, dev_t nDev, ino_t nIno)
{
    const std::string strFds = "/proc/" + strPid + "/fd";
    const qktools::DirPtr pDir(::opendir(strFds.c_str()));
    if (!pDir)
        return false;
    while (const dirent* pEnt = ::readdir(pDir.get()))
    {
        struct stat st = {};
        if (::fstatat(::dirfd(pDir.get()), pEnt->d_name, &st, 0) == 0 && st.st_dev == nDev && st.st_ino == nIno)
            return true;
    }
    return false;
}

/// Whether nPid, or a child of it (a worker holds the lock until it hands it up), has the lock
/// file open: an id read from the file alone may be a run that ended long ago.
bool HoldsLockFile(const std::string& strPid, int nFd)
{
    struct stat st = {};
    if (::fstat(nFd, &st) != 0)
        return false;
    if (HasOpen(strPid, st.st_dev, st.st_ino))
        return true;
    std::ifstream oChildren("/proc/" + strPid + "/task/" + strPid + "/children");
    std::string strChild;
    while (oChildren >> strChild)
        if (HasOpen(strChild, st.st_dev, st.st_ino))
            return true;
    return false;
}

/// The holder writes its id right after it takes the lock: a reader that comes between waits a
/// little. @return the id of a process seen holding the lock file; empty when it is not known.
std::string HolderPid(int nFd)
{
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;)
    {
        char acText[32] = {};
        const ssize_t n = ::pread(nFd, acText, sizeof acText - 1, 0);
        std::string str(acText, n > 0 ? static_cast<size_t>(n) : 0);
        while (!str.empty() && (str.back() == '\n' || str.back() == ' '))
            str.pop_back();
        const bool bDigits = !str.empty() && str.size() < 12 && str.find_first_not_of("0123456789") == std::string::npos;
        if (bDigits && HoldsLockFile(str, nFd))
            return str;
        if (std::chrono::steady_clock::now() >= tGiveUp)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// Opens the lock file below nBaseFd: made 0600 when missing; refused when it is a link, not a
/// regular file, has another name, or belongs to another user. @return a descriptor, or -1 with strWhy.
int OpenLockFile(int nBaseFd, std::string& strWhy)
{
    // One name only: a second name could be another base's lock, or a file the lock's writes would change.
    qktools::CUniqueFd oFd(qktools::OpenFileBeneath(nBaseFd, LOG_BASE_LOCK_NAME, O_RDWR | O_CREAT, 0600, true, strWhy));
    if (!oFd.IsOpen())
        return -1;
    struct stat st = {};
    if (::fstat(oFd.Get(), &st) != 0)
    {
        strWhy = std::strerror(errno);
        return -1;
    }
    if (st.st_uid != ::geteuid())
        strWhy = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & 077) != 0 && ::fchmod(oFd.Get(), 0600) != 0)
        strWhy = std::string("others may open it, and its mode cannot be changed (") + std::strerror(errno) + ")";
    if (!strWhy.empty())
        return -1;
    return oFd.Release();
}

/// One byte with room for one descriptor: the message by which a worker hands its lock up.
struct T_FD_MESSAGE
{
    char cByte = 'L';
    iovec tIov{};
    alignas(cmsghdr) char acCtl[CMSG_SPACE(sizeof(int))] = {};
    msghdr tMsg{};

    T_FD_MESSAGE()
    {
        tIov = {&cByte, 1};
        tMsg.msg_iov = &tIov;
        tMsg.msg_iovlen = 1;
        tMsg.msg_control = acCtl;
        tMsg.msg_controllen = sizeof acCtl;
    }
    T_FD_MESSAGE(const T_FD_MESSAGE&) = delete;
    T_FD_MESSAGE& operator=(const T_FD_MESSAGE&) = delete;
};

void SendToKeeper(int nFd)
{
    if (!g_oKeeperWrite.IsOpen())
        return;
    T_FD_MESSAGE tOut;
    cmsghdr* pCmsg = CMSG_FIRSTHDR(&tOut.tMsg);
    pCmsg->cmsg_level = SOL_SOCKET;
    pCmsg->cmsg_type = SCM_RIGHTS;
    pCmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(pCmsg), &nFd, sizeof(int));
    // The lock stays with this worker if it cannot be handed up; a restart then takes it again.
    (void)::sendmsg(g_oKeeperWrite.Get(), &tOut.tMsg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int Refuse(const char* pcBase, const char* pcWhy)
{
    std::fprintf(stderr, "[ERROR] log base [%s] cannot be locked: %s\n", pcBase, pcWhy);
    return -1;
}

} // namespace

int LockLogBase(int nBaseFd, const char* pcShown)
{
    const std::string strBase = qktools::ShownBytes(pcShown ? pcShown : "");
    const char* pcBase = strBase.c_str();
    if (nBaseFd < 0)
        return Refuse(pcBase, "no base");
    std::string strWhy;
    qktools::CUniqueFd oLock(OpenLockFile(nBaseFd, strWhy));
    if (!oLock.IsOpen())
        return Refuse(pcBase, (std::string(LOG_BASE_LOCK_NAME) + ": " + strWhy).c_str());
    if (g_oHeld.IsOpen() && SameFile(g_oHeld.Get(), oLock.Get()))
        return 0;   // this process's own lock, or its supervisor's
    if (::flock(oLock.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK)
            return Refuse(pcBase, std::strerror(errno));
        const std::string strPid = HolderPid(oLock.Get());
        if (strPid.empty())
            std::fprintf(stderr, "[ERROR] log base [%s] is in use: its lock is held by a process not known\n", pcBase);
        else
            std::fprintf(stderr, "[ERROR] log base [%s] is in use by qklogger (pid %s)\n", pcBase, strPid.c_str());
        return -1;
    }
    // The supervisor keeps the lock across its workers' lives: it is the one to name.
    const std::string strPid = std::to_string(g_oKeeperWrite.IsOpen() ? ::getppid() : ::getpid()) + "\n";
    if (::ftruncate(oLock.Get(), 0) != 0 || ::pwrite(oLock.Get(), strPid.data(), strPid.size(), 0) < 0)
    {
        // Only the id is missing; the lock itself holds.
    }
    SendToKeeper(oLock.Get());
    g_oHeld = std::move(oLock);
    return 0;
}

int StartBaseLockKeeper()
{
    int anFd[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, anFd) != 0)
        return -errno;
    g_oKeeperRead.Reset(anFd[0]);
    g_oKeeperWrite.Reset(anFd[1]);
    return 0;
}

void CollectBaseLock()
{
    if (!g_oKeeperRead.IsOpen())
        return;
    for (;;)
    {
        T_FD_MESSAGE tIn;
        msghdr& tMsg = tIn.tMsg;
        if (::recvmsg(g_oKeeperRead.Get(), &tMsg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        for (cmsghdr* pCmsg = CMSG_FIRSTHDR(&tMsg); pCmsg; pCmsg = CMSG_NXTHDR(&tMsg, pCmsg))
        {
            if (pCmsg->cmsg_level != SOL_SOCKET || pCmsg->cmsg_type != SCM_RIGHTS
                || pCmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                continue;
            int nFd = -1;
            std::memcpy(&nFd, CMSG_DATA(pCmsg), sizeof(int));
            g_oHeld.Reset(nFd);
        }
    }
}
