// Links between contexts and their doorbells: the shared rings, the pages behind them, and the
// socket datagrams that wake a sleeping side.
#include "SoftDevice.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/futex.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* pcFile, int nLine);
extern "C" void AnnotateIgnoreReadsEnd(const char* pcFile, int nLine);
#endif

namespace qksoftrdma
{
/// The device's own access to registered memory. A card moves these bytes outside the processor's
/// memory model, and programs order them with completions or by spinning on the last byte, which
/// ThreadSanitizer cannot see; so under it the copy is not tracked, as a card's DMA would not be.
void DmaCopy(void* pDst, const void* pSrc, size_t nLen)
{
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    memcpy(pDst, pSrc, nLen);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#else
    memcpy(pDst, pSrc, nLen);
#endif
}

// Into a link's ring, whose lines the other process's device read last: from 4 KiB on stored past
// the cache, so that no line is fetched back only to be overwritten. A smaller record is stored
// through the cache: the fence that the bypassing stores need costs it more than fetching its few
// lines (16-512 B messages moved 15-40 % more a second so).
constexpr size_t kStreamFrom = 4096;

void RingCopy(char* pDst, const char* pSrc, size_t nLen)
{
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    if (nLen < kStreamFrom)
    {
        memcpy(pDst, pSrc, nLen);
        return;
    }
    size_t i = std::min(nLen, (16 - reinterpret_cast<uintptr_t>(pDst) % 16) % 16);
    memcpy(pDst, pSrc, i);
    for (; i + 16 <= nLen; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(pDst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + i)));
    if (i < nLen) memcpy(pDst + i, pSrc + i, nLen - i);
    _mm_sfence();
#else
    DmaCopy(pDst, pSrc, nLen);
#endif
}

// A counter shared by every process of the host: QP context ids and memory keys never repeat.
uint32_t NextId()
{
    const std::string strPath = g_strRegistry + "/ids";
    const int nFd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (nFd < 0) return static_cast<uint32_t>(::getpid()) * 7919u;
    ::flock(nFd, LOCK_EX);
    uint32_t n = 0;
    if (::pread(nFd, &n, sizeof(n), 0) != static_cast<ssize_t>(sizeof(n))) n = 0x100;
    ++n;
    if (::pwrite(nFd, &n, sizeof(n), 0) != static_cast<ssize_t>(sizeof(n))) n ^= static_cast<uint32_t>(::getpid());
    ::flock(nFd, LOCK_UN);
    ::close(nFd);
    return n;
}

std::string SocketName(uint32_t nCtxId)
{
    struct stat st{};
    ::stat(g_strRegistry.c_str(), &st);
    return "qksim-rdma:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(nCtxId);
}

socklen_t AbstractAddr(const std::string& strName, sockaddr_un& stAddr)
{
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    const size_t nLen = std::min(strName.size(), sizeof(stAddr.sun_path) - 1);
    memcpy(stAddr.sun_path + 1, strName.data(), nLen);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nLen);
}

// A card's driver pins a region's pages when it is registered, so that no transfer waits for one to
// be brought in: the pages of regions and links are made present and writable at once (a page
// fault costs far more than a copy, and a shared page first mapped for reading faults again on
// its first write). A region that cannot be written is made present for reading; one that cannot
// even be read (or a host without these requests) is left as it is.
E_PINNED PinPages(const void* pv, size_t nLen)
{
    if (nLen == 0) return PINNED_NONE;
    const uintptr_t nPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t nFrom = reinterpret_cast<uintptr_t>(pv) & ~(nPage - 1);
    const uintptr_t nTo = (reinterpret_cast<uintptr_t>(pv) + nLen + nPage - 1) & ~(nPage - 1);
    if (::madvise(reinterpret_cast<void*>(nFrom), nTo - nFrom, MADV_POPULATE_WRITE) == 0) return PINNED_WRITE;
    if (::madvise(reinterpret_cast<void*>(nFrom), nTo - nFrom, MADV_POPULATE_READ) == 0) return PINNED_READ;
    return PINNED_NONE;
}

// Some hosts also make the first touch of each page in a process cost several microseconds even
// when the page is present: the device's threads touch a new region's pages before its first
// transfer does. A write touch adds nothing to a byte, atomically, so that the owner's own
// writes meanwhile are kept.
void TouchPages(const void* pv, size_t nLen, E_PINNED ePinned)
{
    if (nLen == 0 || ePinned == PINNED_NONE) return;
    bool bWrite = ePinned == PINNED_WRITE;
    const uintptr_t nPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t n = reinterpret_cast<uintptr_t>(pv);
    const uintptr_t nEnd = n + nLen;
    uint64_t nSum = 0;
    for (; n < nEnd; n = (n & ~(nPage - 1)) + nPage)
    {
#if defined(__SANITIZE_THREAD__)
        bWrite = false;   // the owner's writes would be reported as racing with it
#endif
        if (bWrite) __atomic_fetch_add(reinterpret_cast<unsigned char*>(n), 0, __ATOMIC_RELAXED);
        else nSum += *reinterpret_cast<const volatile unsigned char*>(n);
    }
    asm volatile("" : : "r"(nSum));
}

// Each side touches every page of a new link before its first use: the part it writes by writing
// (nothing has been written there yet) and the part it reads by reading. Some hosts make the first
// touch of each page in a process cost several microseconds even when the page is present, and a
// link's first walk through its ring would otherwise pay that on every page.
void TouchLink(char* pcMap, bool bRequester)
{
    const size_t nPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    char* const pcAnswers = pcMap + kAnswersAt;
    char* pcWrite = bRequester ? pcMap + kDataAt : pcAnswers;
    const size_t nWrite = bRequester ? kDataRing : kLinkBytes - kAnswersAt;
    const char* pcRead = bRequester ? pcAnswers : pcMap + kDataAt;
    const size_t nRead = bRequester ? kLinkBytes - kAnswersAt : kDataRing;
    if (PinPages(pcMap + kDataAt, kLinkBytes - kDataAt) == PINNED_NONE) return;
    for (size_t i = 0; i < nWrite; i += nPage) pcWrite[i] = 0;
    TouchPages(pcRead, nRead, PINNED_READ);
}

long Futex(std::atomic<uint32_t>* p, int nOp, uint32_t nVal, const timespec* pt)
{
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(p), nOp, nVal, pt, nullptr, 0);
}

// Ends every wait for room in the link: its reader made room, or the waiter has to look again
// whether it should give up.
void WakeRoom(T_LINK_HEAD& h)
{
    h.nSpaceWait.store(0);
    h.nSpaceGen.fetch_add(1);
    Futex(&h.nSpaceGen, FUTEX_WAKE, INT32_MAX, nullptr);
}

// A doorbell and an attachment say which processor rang (in nTotal, plus one; 0 when unknown), so
// that a thread they wake can tell whether it was woken on its ringer's processor: see MoveOff.
uint32_t RingingCpu()
{
    const int n = ::sched_getcpu();
    return n < 0 ? 0 : static_cast<uint32_t>(n) + 1;
}

// False when the peer's socket is gone (its context closed or its process ended).
bool Doorbell(int nSock, T_LINK& oLink)
{
    T_PKT stPkt{};
    stPkt.nMagic = kMagic;
    stPkt.nOp = OP_DOORBELL;
    stPkt.nTotal = RingingCpu();
    ssize_t n;
    do n = ::sendto(nSock, &stPkt, sizeof(stPkt), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&oLink.stPeer), oLink.nPeerLen);
    while (n < 0 && errno == EINTR);
    return n >= 0 || (errno != ECONNREFUSED && errno != ENOENT);
}

void UnmapLink(T_LINK* p)
{
    if (p->pcMap) ::munmap(p->pcMap, kLinkBytes);
    delete p;
}
}  // namespace qksoftrdma
