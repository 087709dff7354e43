// The connection manager's outbox: a message to a peer's channel is sent at once when its queue
// has room, else queued for a thread of the process that delivers it as the queue drains.

#include "SoftCm.h"
#include "SoftRdma.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace softcm
{
std::string RegistryDir()
{
    const char* pcSim = getenv("QKTOOLS_SIM");
    if (pcSim == nullptr || *pcSim == '\0') return std::string();
    const std::string strDir = std::string(pcSim) + "/rdma";
    ::mkdir(strDir.c_str(), 0700);
    ::mkdir((strDir + "/cm").c_str(), 0700);
    return strDir;
}

// Channel names live in the abstract namespace, scoped by the host directory's identity so that
// two simulated hosts never meet.
socklen_t ChannelAddr(uint32_t nPid, uint32_t nChan, sockaddr_un& stAddr)
{
    struct stat st{};
    ::stat(RegistryDir().c_str(), &st);
    const std::string strName = "qksim-rdmacm:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                                std::to_string(nPid) + ":" + std::to_string(nChan);
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    const size_t nLen = std::min(strName.size(), sizeof(stAddr.sun_path) - 1);
    memcpy(stAddr.sun_path + 1, strName.data(), nLen);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nLen);
}

namespace
{
// Messages that a peer's full queue could not take yet, per destination channel, in their order.
// A kernel's CM never makes its caller wait for a peer that does not read its events; here a
// datagram socket's queue holds a few messages only, so a thread of the process delivers what
// waits, as each queue drains, and ends once nothing waits. Its state is never destroyed: a
// thread may outlive main.
struct T_OUTBOX
{
    int nFd;   // connected to the destination: poll says when its queue has room
    std::deque<T_CM_MSG> dq;
};

// The process's outboxes, keyed by destination (pid, channel), and the one thread that delivers them.
struct T_OUTBOXES
{
    std::mutex mtx;
    std::map<std::pair<uint32_t, uint32_t>, T_OUTBOX> mapOut;
    bool bRunning = false;   // a thread delivers; it ends, detached, once nothing waits
    int nWake = -1;   // the running thread's eventfd: a new outbox to watch
};

bool SendNow(int nFd, const T_CM_MSG& st, const sockaddr* pAddr, socklen_t nLen)
{
    for (;;)
    {
        const ssize_t n = ::sendto(nFd, &st, sizeof(st), MSG_DONTWAIT | MSG_NOSIGNAL, pAddr, nLen);
        if (n == static_cast<ssize_t>(sizeof(st))) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n >= 0) errno = EIO;
        return false;
    }
}

// Delivers each outbox's messages as its destination's queue takes them, until none is left; a
// destination that is gone takes none, as a kernel drops what it sends to a CM that no longer
// exists.
void Deliver(T_OUTBOXES* pBoxes)
{
    std::vector<pollfd> vFds;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> oLock(pBoxes->mtx);
            for (auto it = pBoxes->mapOut.begin(); it != pBoxes->mapOut.end();)
            {
                T_OUTBOX& stBox = it->second;
                while (!stBox.dq.empty() && SendNow(stBox.nFd, stBox.dq.front(), nullptr, 0)) stBox.dq.pop_front();
                if (!stBox.dq.empty() && (errno == EAGAIN || errno == EWOULDBLOCK))
                {
                    ++it;
                    continue;
                }
                ::close(stBox.nFd);
                it = pBoxes->mapOut.erase(it);
            }
            if (pBoxes->mapOut.empty())
            {
                ::close(pBoxes->nWake);
                pBoxes->nWake = -1;
                pBoxes->bRunning = false;
                return;
            }
            vFds.assign(1, pollfd{pBoxes->nWake, POLLIN, 0});
            for (const auto& [stKey, stBox] : pBoxes->mapOut) vFds.push_back(pollfd{stBox.nFd, POLLOUT, 0});
        }
        if (::poll(vFds.data(), vFds.size(), -1) < 0 && errno != EINTR) ::usleep(1000);
        uint64_t n = 0;
        if (vFds[0].revents & POLLIN) (void)!::read(vFds[0].fd, &n, sizeof(n));
    }
}

// The process's outboxes. A forked child gets its own: its parent's thread is not in it.
T_OUTBOXES* Outboxes()
{
    static std::mutex s_mtx;
    static T_OUTBOXES* s_p = nullptr;
    static pid_t s_nPid = 0;
    std::lock_guard<std::mutex> oLock(s_mtx);
    if (s_p == nullptr || s_nPid != ::getpid())
    {
        s_p = new T_OUTBOXES{};
        s_nPid = ::getpid();
    }
    return s_p;
}

// A new outbox exists: the thread watches it, started when none runs. Under pBoxes->mtx.
bool WakeDelivery(T_OUTBOXES* pBoxes)
{
    const uint64_t nOne = 1;
    if (pBoxes->bRunning) return ::write(pBoxes->nWake, &nOne, sizeof(nOne)) == sizeof(nOne);
    pBoxes->nWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pBoxes->nWake < 0) return false;
    // Detached: it touches nothing of the process once it has said, under the lock, that it ended.
    try
    {
        std::thread(Deliver, pBoxes).detach();
    }
    catch (const std::system_error&)
    {
        ::close(pBoxes->nWake);
        pBoxes->nWake = -1;
        return false;
    }
    pBoxes->bRunning = true;
    return true;
}

// A message that found its peer's queue full is said once per kind in the registry's file
// cm-waited-KIND, so that a test can see its peer's channel was full. Under pBoxes->mtx.
void NoteWaited(const T_CM_MSG& st)
{
    static const char* const s_apcKind[] = {"local", "req", "rep", "rtu", "rej", "dreq"};
    if (st.nOp < MSG_LOCAL || st.nOp > MSG_DREQ) return;
    const std::string strDir = RegistryDir();
    if (strDir.empty()) return;
    const std::string strPath = strDir + "/cm-waited-" + s_apcKind[st.nOp - MSG_LOCAL];
    if (::access(strPath.c_str(), F_OK) == 0) return;
    if (FILE* pf = fopen(strPath.c_str(), "we")) fclose(pf);
}

}  // namespace

// Sends st to the channel stTo without ever waiting for its reader: false only when no such
// channel exists (or no message can be queued), as a peer's CM that is gone.
bool SendTo(int nFd, const T_PEER& stTo, const T_CM_MSG& st)
{
    sockaddr_un stAddr;
    const socklen_t nLen = ChannelAddr(stTo.nPid, stTo.nChan, stAddr);
    const auto* pAddr = reinterpret_cast<const sockaddr*>(&stAddr);
    T_OUTBOXES* pBoxes = Outboxes();
    std::lock_guard<std::mutex> oLock(pBoxes->mtx);
    const std::pair<uint32_t, uint32_t> stKey{stTo.nPid, stTo.nChan};
    if (const auto it = pBoxes->mapOut.find(stKey); it != pBoxes->mapOut.end())
    {
        it->second.dq.push_back(st);   // behind what waits already: the order is the peer's to see
        NoteWaited(st);
        return true;
    }
    if (SendNow(nFd, st, pAddr, nLen)) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int nOut = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nOut < 0) return false;
    if (::connect(nOut, pAddr, nLen) != 0)
    {
        const int nErr = errno;
        ::close(nOut);
        errno = nErr;
        return false;
    }
    pBoxes->mapOut.emplace(stKey, T_OUTBOX{nOut, std::deque<T_CM_MSG>{st}});
    if (WakeDelivery(pBoxes))
    {
        NoteWaited(st);
        return true;
    }
    pBoxes->mapOut.erase(stKey);
    ::close(nOut);
    return false;
}
}  // namespace softcm
