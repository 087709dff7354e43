// The stand-in verbs library: one device with one InfiniBand port on the simulated host. Memory
// regions are recorded in the host's registry (rdma/mr/<key>: pid, address, length, access), so a
// sender checks the remote key before it sends. A post only queues the request: the context's send
// thread gathers it straight into a shared-memory link to the receiving context, whose progress
// thread writes it into its own registered memory, makes the receive completions and answers
// through the same link; the requester's completions follow the answers in posting order.
#include "SoftRdma.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#define QK_EXPORT extern "C" __attribute__((visibility("default")))

// The header routes these names through inline wrappers; this library defines the real ones.
#undef ibv_query_port
#undef ibv_reg_mr
#undef ibv_get_device_list
#undef ibv_free_device_list

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* pcFile, int nLine);
extern "C" void AnnotateIgnoreReadsEnd(const char* pcFile, int nLine);
#endif

namespace qksoftrdma
{
namespace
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

constexpr uint32_t kMagic = 0x514b5244;   // "QKRD"
constexpr uint32_t kMaxInline = 512;
constexpr uint32_t kQpIndexBits = 12;
constexpr uint32_t kQpIndexMask = (1u << kQpIndexBits) - 1;

// OP_NAK stands for a request that no responder answered: its requester's retries run out.
// OP_PAD fills a link's ring up to its end; OP_ATTACH hands a link to the receiving context and
// OP_DOORBELL wakes a context that sleeps, both as datagrams on its socket.
enum : uint8_t { OP_SEND = 1, OP_SEND_IMM = 2, OP_WRITE = 3, OP_WRITE_IMM = 4, OP_ACK = 5, OP_NAK = 6, OP_PAD = 7,
                 OP_ATTACH = 8, OP_DOORBELL = 9 };
enum : uint8_t { FLAG_FIRST = 1, FLAG_LAST = 2 };

struct alignas(64) T_PKT
{
    uint32_t nMagic;
    uint8_t nOp;
    uint8_t nFlags;
    uint16_t nPad;
    uint32_t nDstQpn;
    uint32_t nSrcQpn;
    uint32_t nRkey;
    uint32_t nImm;   // network order, as posted
    uint32_t nQkey;
    uint32_t nTotal;
    uint64_t nAddr;
    uint64_t nOffset;
    uint32_t nLen;
    uint32_t nSeq;   // an RC request's number on its QP; acknowledged once it has landed
    uint32_t nSrqn;  // XRC: the responder's shared receive queue that takes the request
};
static_assert(sizeof(T_PKT) == 64, "a request header is one cache line");

std::string g_strRegistry;
std::once_flag g_onceRegistry;

void MakeDir(const std::string& s) { ::mkdir(s.c_str(), 0700); }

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

// ---- links between contexts ----
// One link per requesting and responding context pair, in memory both processes map: a ring of
// request fragments (header and data, written once by the requester's send thread, read once by
// the responder) and a ring of answers back. Each ring has one writer and one reader; a reader
// about to sleep raises its flag, and a writer that finds it raised rings the reader's doorbell.
// A writer that finds its ring full raises its own flag in turn, and the reader that makes room
// wakes it: no side waits on a timer for the other's progress.
constexpr size_t kRecordAlign = sizeof(T_PKT);
constexpr size_t kDataRing = 8 * 1024 * 1024;
constexpr size_t kFragment = 256 * 1024;   // a fraction of the ring, so that both sides can work at once
constexpr uint32_t kAnswers = 16384;
// With requests outstanding a sleeping side asks this often whether their responder still exists,
// as a card's retry timer would; answers and room never wait for it.
constexpr int kRetryMs = 50;

struct T_ANSWER
{
    uint32_t nDstQpn;
    uint32_t nSeq;
    uint32_t nOp;
    uint32_t nPad;
};

struct T_LINK_HEAD
{
    alignas(64) std::atomic<uint64_t> nDataWrite;
    alignas(64) std::atomic<uint64_t> nDataRead;
    std::atomic<uint32_t> nSpaceWait;   // the requester waits for room: futex word nSpaceGen
    std::atomic<uint32_t> nSpaceGen;
    alignas(64) std::atomic<uint32_t> nDataSleep;
    alignas(64) std::atomic<uint64_t> nAnsWrite;
    alignas(64) std::atomic<uint64_t> nAnsRead;
    std::atomic<uint32_t> nAnsRoomWait;   // the responder waits for room for its answers: doorbell it
    alignas(64) std::atomic<uint32_t> nAnsSleep;
    std::atomic<uint32_t> nClosed;      // the responder is gone: what it has not answered never will be
    std::atomic<uint32_t> nReqClosed;   // the requester is gone: its answers are dropped
    std::atomic<uint32_t> nAttached;    // the responder has taken the link: futex word
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "link words are shared between processes");
static_assert(sizeof(T_LINK_HEAD) <= 4096);
constexpr size_t kDataAt = 4096;
constexpr size_t kAnswersAt = kDataAt + kDataRing;
constexpr size_t kLinkBytes = kAnswersAt + kAnswers * sizeof(T_ANSWER);

struct T_LINK
{
    char* pcMap = nullptr;
    T_LINK_HEAD* pHead = nullptr;
    uint32_t nPeer = 0;                 // the other context's id
    sockaddr_un stPeer{};               // its socket, for doorbells
    socklen_t nPeerLen = 0;
    std::atomic<bool> bDead{false};     // requester side: the responder's socket is gone
    // The requester's mover's own copies: its write index, and the read index as last seen, so
    // that a request that fits touches no line the responder writes.
    uint64_t nWritten = 0;
    uint64_t nReadSeen = 0;
    char* Data() const { return pcMap + kDataAt; }
    T_ANSWER* Answers() const { return reinterpret_cast<T_ANSWER*>(pcMap + kAnswersAt); }
    bool Gone() const { return bDead.load() || pHead->nClosed.load() != 0; }
};

constexpr size_t RecordBytes(uint64_t nLen) { return (sizeof(T_PKT) + nLen + kRecordAlign - 1) / kRecordAlign * kRecordAlign; }

// A card's driver pins a region's pages when it is registered, so that no transfer waits for one to
// be brought in: the pages of regions and links are made present and writable at once (a page
// fault costs far more than a copy, and a shared page first mapped for reading faults again on
// its first write). A region that cannot be written is made present for reading; one that cannot
// even be read (or a host without these requests) is left as it is.
enum E_PINNED { PINNED_NONE, PINNED_READ, PINNED_WRITE };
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

// A lock that the caller's threads and the device's hold for a few instructions at a time: one
// that finds it taken tries again briefly before it sleeps, since a sleep and wake-up cost more
// than the wait, and on a busy machine the tries end with the time slice anyway.
class CShortLock
{
public:
    void lock()
    {
        for (int i = 0; i < 100; ++i)
        {
            if (m_mtx.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        m_mtx.lock();
    }
    bool try_lock() { return m_mtx.try_lock(); }
    void unlock() { m_mtx.unlock(); }

private:
    std::mutex m_mtx;
};

// ---- faults and the call trace ----
struct T_FAULT
{
    std::string strOp;   // a verbs call, or "wc_error"
    int nNth;
    int nValue;          // errno, or the completion status
    int nSeen;
};
std::mutex g_mtxFaults;
std::vector<T_FAULT> g_vFaults;
bool g_bFaultsLoaded = false;
std::atomic<bool> g_bAnyFaults{false};   // posts look at the rules only when there are some

void ParseFaults(const char* pcText)
{
    g_vFaults.clear();
    const char* pc = pcText;
    while (pc && *pc)
    {
        const char* pcEnd = strchr(pc, '\n');
        const std::string strLine(pc, pcEnd ? static_cast<size_t>(pcEnd - pc) : strlen(pc));
        char acWord[32] = {}, acOp[64] = {};
        int nNth = 1, nValue = 0;
        if (sscanf(strLine.c_str(), "%31s %63s %d %d", acWord, acOp, &nNth, &nValue) >= 2)
        {
            if (strcmp(acWord, "fail") == 0)
                g_vFaults.push_back({acOp, nNth, nValue != 0 ? nValue : ENOMEM, 0});
            else if (strcmp(acWord, "wc_error") == 0)
                g_vFaults.push_back({"wc_error", atoi(acOp), nNth, 0});
            else if (strcmp(acWord, "delay") == 0 && strcmp(acOp, "answers") == 0)
                g_vFaults.push_back({"delay answers", 0, nNth, 0});
        }
        pc = pcEnd ? pcEnd + 1 : nullptr;
    }
    g_bFaultsLoaded = true;
    g_bAnyFaults = !g_vFaults.empty();
}

void LoadFaultFile()
{
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    if (g_bFaultsLoaded || g_strRegistry.empty()) return;
    g_bFaultsLoaded = true;
    FILE* pf = fopen((g_strRegistry + "/faults").c_str(), "re");
    if (!pf) return;
    std::string strText;
    char ac[256];
    while (fgets(ac, sizeof(ac), pf)) strText += ac;
    fclose(pf);
    ParseFaults(strText.c_str());
}

// 0, or the errno with which this call of op must fail.
int FaultHit(const char* pcOp)
{
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    for (T_FAULT& st : g_vFaults)
        if (st.strOp == pcOp && ++st.nSeen == st.nNth) return st.nValue;
    return 0;
}

// "delay answers MS": every write of a responder's answers waits MS first, which holds open the
// window between a request landing and its acknowledgement.
int AnswerDelayMs()
{
    if (!g_bAnyFaults.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    for (const T_FAULT& st : g_vFaults)
        if (st.strOp == "delay answers") return st.nValue;
    return 0;
}

std::mutex g_mtxTrace;
std::atomic<bool> g_bTrace{false};   // read without the lock by every call, set by a test
std::string g_strTrace;

void Trace(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* pcFormat, ...)
{
    if (!g_bTrace.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> oLock(g_mtxTrace);
    if (!g_bTrace) return;
    char ac[256];
    va_list ap;
    va_start(ap, pcFormat);
    vsnprintf(ac, sizeof(ac), pcFormat, ap);
    va_end(ap);
    g_strTrace += ac;
    g_strTrace += '\n';
}

// Creation and release of the device's objects, so that a test can see what a failing step left.
void TraceObject(char cSign, const char* pcKind, const void* pv)
{
    Trace("%c%s %p", cSign, pcKind, pv);
}

// ---- objects ----
struct CContextImpl;

struct T_SOFT_CONTEXT
{
    verbs_context vctx;   // ibv_context is its last member
    CContextImpl* pImpl;
};

struct T_SOFT_MR
{
    ibv_mr mr;
    int nAccess;
    void* pvMap;          // dma-buf mapping, or null
    size_t nMapLen;
    uint64_t nIova;
};

struct T_RECV_WQE
{
    uint64_t nWrId;
    std::vector<ibv_sge> vSge;
};

struct T_SOFT_SRQ
{
    ibv_srq srq;
    std::deque<T_RECV_WQE>* pQueue;
    uint32_t nMaxWr;
    // An XRC queue: its receive completions go to its own completion queue, since the XRC receive
    // QPs that take requests for it have none.
    bool bXrc;
    ibv_cq* pCq;
    ibv_xrcd* pXrcd;
};

struct T_SOFT_CQ
{
    ibv_cq_ex cqx;
    std::deque<ibv_wc>* pQueue;
    std::atomic<size_t> nQueued;   // the queue's length, so that a poller finds it empty without the lock
    bool bArmed;
};

struct T_SOFT_AH
{
    ibv_ah ah;
    ibv_ah_attr stAttr;
};

struct T_SOFT_QP;
struct T_QP_STATE
{
    ibv_qp_attr stAttr{};        // what modify_qp set: dest QP, Q_Key, AV, PSNs
    ibv_qp_cap stCap{};
    ibv_xrcd* pXrcd = nullptr;   // an XRC receive QP's domain: the queues it may deliver to
    std::deque<T_RECV_WQE> dqRecv;
    std::deque<std::vector<char>> dqPending;   // packets waiting for a receive WQE
    bool bHaveCur = false;                     // a SEND spanning fragments
    T_RECV_WQE stCur;
    bool bCurFailed = false;
    bool bSqSigAll = false;
    // The movers' view: a request of this QP failed, so the rest are flushed unsent.
    std::atomic<bool> bSendFailed{false};
    std::atomic<bool> bLeaving{false};
    // The extended interface's batch in progress.
    std::vector<ibv_send_wr> vBatch;
    std::vector<ibv_sge> vBatchSge;
    std::vector<std::vector<char>> vBatchInline;
    bool bBatchBroken = false;
};

struct T_SOFT_QP
{
    ibv_qp_ex ex;
    T_QP_STATE* pState;
};

T_SOFT_CONTEXT* Ctx(ibv_context* p)
{
    return reinterpret_cast<T_SOFT_CONTEXT*>(reinterpret_cast<char*>(p) - offsetof(verbs_context, context));
}
T_SOFT_QP* Qp(ibv_qp* p) { return reinterpret_cast<T_SOFT_QP*>(p); }
T_SOFT_CQ* Cq(ibv_cq* p) { return reinterpret_cast<T_SOFT_CQ*>(p); }

struct T_REMOTE_MR
{
    uint64_t nAddr;
    uint64_t nLength;
    int nAccess;
};

// A request of a connected QP posted and not yet completed: completions leave in posting order, each
// once its answer came (or it failed before it left), as a card's requester gives them.
enum : uint8_t { PEND_WAIT = 0, PEND_DONE = 1, PEND_FAILED = 2 };
struct T_PENDING
{
    uint32_t nSeq;
    uint32_t nDstCtx;
    ibv_wc stWc;
    bool bSignal;
    uint8_t nState;
};

struct T_PENDING_QP
{
    T_SOFT_QP* pQp = nullptr;
    std::deque<T_PENDING> dq;
};

// A posted send request, copied: the caller may reuse its list and inline data once post returns.
constexpr int kMaxSge = 16;
struct T_SEND_WQE
{
    T_SOFT_QP* pQp;
    ibv_send_wr stWr;             // sg_list and next unused
    ibv_sge aSge[kMaxSge];
    std::vector<char> vInline;
    uint32_t nDstQpn;
    uint32_t nSeq;
    int nFault;                   // a completion status the host's fault rules chose, or 0
    bool bSignal;
};

struct T_MOVER_CACHE
{
    bool bLocal = false;
    uint64_t nLocalGen = 0;
    T_SOFT_MR stLocal{};
    bool bRemote = false;
    uint32_t nRemoteKey = 0;
    T_REMOTE_MR stRemote{};
};

// A receive completion held for its answer, and the XRC shared receive queue it came through (0
// for any other QP).
struct T_RECV_DONE
{
    ibv_wc stWc;
    uint32_t nSrqn;
};

struct CContextImpl
{
    CShortLock mtx;
    // Requester bookkeeping: sequence numbers and the requests awaiting completion, per QP.
    CShortLock mtxAck;
    std::unordered_map<uint32_t, T_PENDING_QP> mapPending;
    std::unordered_map<uint32_t, uint32_t> mapSeq;
    std::vector<T_PKT> vAcks;   // answers made under the context lock, sent by the progress thread
    // Receive completions of answered requests: visible only once their answers are written, as a
    // card acknowledges a request whatever its host does after seeing the completion.
    std::vector<T_RECV_DONE> vRecvWc;
    uint32_t nCtxId = 0;
    uint32_t nNextQp = 1;
    int nSock = -1;             // attachments and doorbells from other contexts
    int nWake = -1;
    std::atomic<bool> bStop{false};
    std::thread oThread;
    std::unordered_map<uint32_t, T_SOFT_QP*> mapQps;
    std::unordered_map<uint32_t, T_SOFT_SRQ*> mapXrcSrqs;   // by number, for the XRC requests that name one
    std::unordered_map<uint32_t, T_SOFT_MR*> mapMrs;
    std::unordered_map<uint32_t, T_REMOTE_MR> mapRemote;   // remote keys read from the registry
    std::atomic<uint64_t> nMrGen{0};                        // deregistrations so far
    T_MOVER_CACHE stMover;                                  // the mover's own (whoever holds pBusy)
    std::atomic<uint64_t> nSends{0};   // posted send requests, for the error-completion switch
    // The send queue and its thread. One mover at a time (the send thread, or a poster moving a
    // small request itself) holds pBusy, the QP whose request it moves. nQueued is dqSend's size and
    // nWaiters counts the threads waiting for pBusy to change (both changed under mtxSend), so that
    // a mover that lets go takes the lock only when someone waits.
    std::mutex mtxSend;
    std::condition_variable cvSend;
    std::condition_variable cvIdle;
    std::deque<T_SEND_WQE> dqSend;
    std::atomic<T_SOFT_QP*> pBusy{nullptr};
    std::atomic<uint32_t> nQueued{0};
    std::atomic<uint32_t> nWaiters{0};
    std::thread oSendThread;
    std::unordered_map<uint32_t, T_LINK*> mapOut;   // the send thread's links, by responder
    // Links, as the progress thread reads them: the requester's (their answers) and the responders'.
    CShortLock mtxLinks;
    std::vector<T_LINK*> vOut;
    std::atomic<uint32_t> nOutGen{0};
    // Polls of an empty completion queue and arms, counted: while callers poll and none arms, the
    // pollers read the answers and the progress thread need not be woken for them.
    std::atomic<uint64_t> nPolls{0};
    std::atomic<uint64_t> nArms{0};
    // The progress thread sleeps without a bound (nothing outstanding when it looked): a request
    // sent meanwhile wakes it, so that it asks after that request's responder in time.
    std::atomic<uint32_t> nUnboundedSleep{0};
    std::unordered_map<uint32_t, T_LINK*> mapIn;   // progress thread only
};

ibv_device g_stDevice;

void InitRegistry()
{
    std::call_once(g_onceRegistry, [] {
        const char* pcSim = getenv("QKTOOLS_SIM");
        if (pcSim == nullptr || *pcSim == '\0') return;
        g_strRegistry = std::string(pcSim) + "/rdma";
        MakeDir(g_strRegistry);
        MakeDir(g_strRegistry + "/mr");
        memset(&g_stDevice, 0, sizeof(g_stDevice));
        g_stDevice.node_type = IBV_NODE_CA;
        g_stDevice.transport_type = IBV_TRANSPORT_IB;
        snprintf(g_stDevice.name, sizeof(g_stDevice.name), "%s", kDeviceName);
        // A test may name the device otherwise (real names reach 63 characters).
        if (FILE* pf = fopen((g_strRegistry + "/device-name").c_str(), "re"))
        {
            char ac[sizeof(g_stDevice.name)] = {};
            if (fgets(ac, sizeof(ac), pf) != nullptr)
            {
                ac[strcspn(ac, "\n")] = '\0';
                if (ac[0] != '\0') snprintf(g_stDevice.name, sizeof(g_stDevice.name), "%s", ac);
            }
            fclose(pf);
        }
        snprintf(g_stDevice.dev_name, sizeof(g_stDevice.dev_name), "uverbs0");
        snprintf(g_stDevice.dev_path, sizeof(g_stDevice.dev_path), "%s", g_strRegistry.c_str());
        snprintf(g_stDevice.ibdev_path, sizeof(g_stDevice.ibdev_path), "%s", g_strRegistry.c_str());
    });
}

// ---- completions ----
// The channel's pipe: its read end is the channel's descriptor, the write end follows the record.
void RaiseEvent(ibv_comp_channel* pCh, ibv_cq* pCq)
{
    int nWrite = -1;
    memcpy(&nWrite, pCh + 1, sizeof(int));
    ssize_t n;
    do n = ::write(nWrite, &pCq, sizeof(pCq));
    while (n < 0 && errno == EINTR);
}

void PushWc(ibv_cq* pCq, const ibv_wc& stWc)
{
    if (pCq == nullptr) return;
    T_SOFT_CQ* p = Cq(pCq);
    bool bNotify = false;
    pthread_mutex_lock(&p->cqx.mutex);
    p->pQueue->push_back(stWc);
    p->nQueued.store(p->pQueue->size(), std::memory_order_release);
    if (p->bArmed && p->cqx.channel != nullptr)
    {
        p->bArmed = false;
        bNotify = true;
    }
    pthread_mutex_unlock(&p->cqx.mutex);
    if (bNotify) RaiseEvent(p->cqx.channel, pCq);
}

size_t ConsumeAnswers(CContextImpl& oCtx, T_LINK& oLink);

int PollCq(ibv_cq* pCq, int nEntries, ibv_wc* pWc)
{
    T_SOFT_CQ* p = Cq(pCq);
    if (p->nQueued.load(std::memory_order_acquire) == 0)
    {
        // A polling caller reads the answers that came itself, as a card's completions need no
        // thread of the host to wake: the requester's completions follow without a hand-over.
        CContextImpl& oCtx = *Ctx(pCq->context)->pImpl;
        oCtx.nPolls.store(oCtx.nPolls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        size_t nAnswers = 0;
        {
            std::lock_guard oLock(oCtx.mtxLinks);
            for (T_LINK* pLink : oCtx.vOut) nAnswers += ConsumeAnswers(oCtx, *pLink);
        }
        if (nAnswers == 0 || p->nQueued.load(std::memory_order_acquire) == 0) return 0;
    }
    int n = 0;
    pthread_mutex_lock(&p->cqx.mutex);
    while (n < nEntries && !p->pQueue->empty())
    {
        pWc[n++] = p->pQueue->front();
        p->pQueue->pop_front();
    }
    p->nQueued.store(p->pQueue->size(), std::memory_order_relaxed);
    pthread_mutex_unlock(&p->cqx.mutex);
    return n;
}

// As on a real device the arm is one-shot and looks ahead only: completions already queued raise
// no event, so a consumer re-arms and then drains the queue.
void WakeProgress(CContextImpl& oCtx);

// A caller that arms will sleep rather than poll: the progress thread reads the answers again.
int ReqNotifyCq(ibv_cq* pCq, int)
{
    T_SOFT_CQ* p = Cq(pCq);
    pthread_mutex_lock(&p->cqx.mutex);
    p->bArmed = true;
    pthread_mutex_unlock(&p->cqx.mutex);
    CContextImpl& oCtx = *Ctx(pCq->context)->pImpl;
    oCtx.nArms.fetch_add(1);
    WakeProgress(oCtx);
    return 0;
}

// ---- memory ----
// The host address of [addr, addr+len) of a local key's region: a dma-buf region is reached
// through its mapping, any other one at the address itself.
char* RegionPointer(const T_SOFT_MR& st, uint64_t nAddr, uint64_t nLen, int nNeed)
{
    const uint64_t nBase = st.nIova;
    if (nAddr < nBase || nLen > st.mr.length || nAddr - nBase > st.mr.length - nLen) return nullptr;
    if (nNeed != 0 && (st.nAccess & nNeed) != nNeed) return nullptr;
    if (st.pvMap) return static_cast<char*>(st.pvMap) + (nAddr - nBase);
    return reinterpret_cast<char*>(nAddr);
}

char* LocalPointer(CContextImpl& oCtx, uint32_t nKey, uint64_t nAddr, uint64_t nLen, int nNeed)
{
    auto it = oCtx.mapMrs.find(nKey);
    return it == oCtx.mapMrs.end() ? nullptr : RegionPointer(*it->second, nAddr, nLen, nNeed);
}

// The mover's copies of the last local region and remote key it used, so that a stream of requests
// takes no lock for them. Keys are never reused; a deregistration moves nMrGen and so ends the local
// copy (remote keys stay known once read, as without the copy).
const T_SOFT_MR* MoverRegion(CContextImpl& oCtx, uint32_t nKey)
{
    T_MOVER_CACHE& st = oCtx.stMover;
    const uint64_t nGen = oCtx.nMrGen.load(std::memory_order_acquire);
    if (st.bLocal && st.nLocalGen == nGen && st.stLocal.mr.lkey == nKey) return &st.stLocal;
    std::lock_guard oLock(oCtx.mtx);
    auto it = oCtx.mapMrs.find(nKey);
    if (it == oCtx.mapMrs.end()) return nullptr;
    st.stLocal = *it->second;
    st.nLocalGen = oCtx.nMrGen.load(std::memory_order_relaxed);
    st.bLocal = true;
    return &st.stLocal;
}

bool RegistryWrite(uint32_t nKey, const T_SOFT_MR& st)
{
    if (g_strRegistry.empty()) return true;
    const std::string strPath = g_strRegistry + "/mr/" + std::to_string(nKey);
    FILE* pf = fopen(strPath.c_str(), "we");
    if (!pf) return false;
    fprintf(pf, "%d %llu %llu %d %s\n", static_cast<int>(::getpid()), static_cast<unsigned long long>(st.nIova),
            static_cast<unsigned long long>(st.mr.length), st.nAccess, st.pvMap ? "dmabuf" : "host");
    return fclose(pf) == 0;
}

bool RemoteKey(CContextImpl& oCtx, uint32_t nKey, T_REMOTE_MR& stOut)
{
    T_MOVER_CACHE& stCache = oCtx.stMover;
    if (stCache.bRemote && stCache.nRemoteKey == nKey)
    {
        stOut = stCache.stRemote;
        return true;
    }
    auto fnKeep = [&] {
        stCache.nRemoteKey = nKey;
        stCache.stRemote = stOut;
        stCache.bRemote = true;
    };
    {
        std::lock_guard oLock(oCtx.mtx);
        auto it = oCtx.mapRemote.find(nKey);
        if (it != oCtx.mapRemote.end())
        {
            stOut = it->second;
            fnKeep();
            return true;
        }
    }
    FILE* pf = fopen((g_strRegistry + "/mr/" + std::to_string(nKey)).c_str(), "re");
    if (!pf) return false;
    int nPid = 0;
    unsigned long long nAddr = 0, nLen = 0;
    int nAccess = 0;
    const int nRead = fscanf(pf, "%d %llu %llu %d", &nPid, &nAddr, &nLen, &nAccess);
    fclose(pf);
    if (nRead != 4) return false;
    stOut = {nAddr, nLen, nAccess};
    fnKeep();
    std::lock_guard oLock(oCtx.mtx);
    oCtx.mapRemote[nKey] = stOut;
    return true;
}

// ---- the responder ----
// The QP state is read by the device's threads while the caller moves it, so it is accessed whole.
ibv_qp_state LoadState(ibv_qp& q) { return std::atomic_ref<ibv_qp_state>(q.state).load(); }
void StoreState(ibv_qp& q, ibv_qp_state e) { std::atomic_ref<ibv_qp_state>(q.state).store(e); }

// XRC is as reliable as RC: a request that is not answered fails.
bool Reliable(const ibv_qp& q)
{
    return q.qp_type == IBV_QPT_RC || q.qp_type == IBV_QPT_XRC_SEND || q.qp_type == IBV_QPT_XRC_RECV;
}

// Connected transports: the responder answers each request it took, and the requester completes
// its requests in posting order once answered. An unreliable connection's requests never fail
// for want of an answer; they complete once the responder took them (landed or dropped), so a
// completion the sender sees is never ahead of the bytes.
bool Answered(const ibv_qp& q) { return Reliable(q) || q.qp_type == IBV_QPT_UC; }

// The shared receive queue that takes a request for pQp: its own, or for an XRC receive QP the one
// the request names, in the QP's domain; null when there is none.
T_SOFT_SRQ* RecvSrq(CContextImpl& oCtx, T_SOFT_QP* pQp, uint32_t nSrqn)
{
    if (pQp->ex.qp_base.qp_type != IBV_QPT_XRC_RECV) return reinterpret_cast<T_SOFT_SRQ*>(pQp->ex.qp_base.srq);
    auto it = oCtx.mapXrcSrqs.find(nSrqn);
    return it != oCtx.mapXrcSrqs.end() && it->second->pXrcd == pQp->pState->pXrcd ? it->second : nullptr;
}

ibv_cq* RecvCq(CContextImpl& oCtx, T_SOFT_QP* pQp, uint32_t nSrqn)
{
    if (pQp->ex.qp_base.qp_type != IBV_QPT_XRC_RECV) return pQp->ex.qp_base.recv_cq;
    T_SOFT_SRQ* p = RecvSrq(oCtx, pQp, nSrqn);
    return p ? p->pCq : nullptr;
}

bool TakeRecvWqe(CContextImpl& oCtx, T_SOFT_QP* pQp, uint32_t nSrqn, T_RECV_WQE& stOut)
{
    if (pQp->ex.qp_base.srq != nullptr || pQp->ex.qp_base.qp_type == IBV_QPT_XRC_RECV)
    {
        T_SOFT_SRQ* p = RecvSrq(oCtx, pQp, nSrqn);
        if (p == nullptr) return false;
        pthread_mutex_lock(&p->srq.mutex);
        const bool bHave = !p->pQueue->empty();
        if (bHave)
        {
            stOut = std::move(p->pQueue->front());
            p->pQueue->pop_front();
        }
        pthread_mutex_unlock(&p->srq.mutex);
        return bHave;
    }
    if (pQp->pState->dqRecv.empty()) return false;
    stOut = std::move(pQp->pState->dqRecv.front());
    pQp->pState->dqRecv.pop_front();
    return true;
}

bool Scatter(CContextImpl& oCtx, const T_RECV_WQE& st, uint64_t nOffset, const char* pcData, uint64_t nLen)
{
    for (const ibv_sge& stSge : st.vSge)
    {
        if (nLen == 0) return true;
        if (nOffset >= stSge.length)
        {
            nOffset -= stSge.length;
            continue;
        }
        const uint64_t nPart = std::min<uint64_t>(nLen, stSge.length - nOffset);
        char* pc = LocalPointer(oCtx, stSge.lkey, stSge.addr + nOffset, nPart, 0);
        if (pc == nullptr) return false;
        DmaCopy(pc, pcData, nPart);
        pcData += nPart;
        nLen -= nPart;
        nOffset = 0;
    }
    return nLen == 0;
}

bool DeliverData(CContextImpl& oCtx, T_SOFT_QP* pQp, const T_PKT& stPkt, const char* pcData);

// Queues the answer (OP_ACK or OP_NAK) to the request whose last packet stPkt is, for FlushAcks.
void QueueAnswer(CContextImpl& oCtx, const T_PKT& stPkt, uint8_t nOp)
{
    T_PKT stAnswer{};
    stAnswer.nMagic = kMagic;
    stAnswer.nOp = nOp;
    stAnswer.nDstQpn = stPkt.nSrcQpn;
    stAnswer.nSeq = stPkt.nSeq;
    oCtx.vAcks.push_back(stAnswer);
}

// One packet for a QP of this context, with the context lock held. False when it must wait for
// a receive request.
bool Deliver(CContextImpl& oCtx, T_SOFT_QP* pQp, const T_PKT& stPkt, const char* pcData)
{
    const ibv_qp& stQp = pQp->ex.qp_base;
    if (stQp.qp_type == IBV_QPT_XRC_RECV && RecvSrq(oCtx, pQp, stPkt.nSrqn) == nullptr)
    {
        // No receive queue of that number in the QP's domain takes it: refused, never held.
        if (stPkt.nFlags & FLAG_LAST) QueueAnswer(oCtx, stPkt, OP_NAK);
        return true;
    }
    if (Answered(stQp) && (stPkt.nFlags & FLAG_LAST))
    {
        // Acknowledged when this call returns true (landed or dropped), not while it waits. A QP
        // that cannot respond (in error after a disconnect, or not yet ready) never acknowledges.
        const ibv_qp_state eState = LoadState(pQp->ex.qp_base);
        QueueAnswer(oCtx, stPkt, eState == IBV_QPS_RTR || eState == IBV_QPS_RTS ? OP_ACK : OP_NAK);
    }
    const bool bLanded = DeliverData(oCtx, pQp, stPkt, pcData);
    if (!bLanded && Answered(stQp) && (stPkt.nFlags & FLAG_LAST)) oCtx.vAcks.pop_back();
    return bLanded;
}

bool DeliverData(CContextImpl& oCtx, T_SOFT_QP* pQp, const T_PKT& stPkt, const char* pcData)
{
    T_QP_STATE& stQs = *pQp->pState;
    const ibv_qp& stQp = pQp->ex.qp_base;
    const ibv_qp_state eState = LoadState(pQp->ex.qp_base);
    if (eState != IBV_QPS_RTR && eState != IBV_QPS_RTS) return true;   // dropped
    if (stQp.qp_type == IBV_QPT_UD && stPkt.nQkey != stQs.stAttr.qkey) return true;
    const bool bWrite = stPkt.nOp == OP_WRITE || stPkt.nOp == OP_WRITE_IMM;
    if (bWrite && stPkt.nLen > 0)
    {
        char* pc = LocalPointer(oCtx, stPkt.nRkey, stPkt.nAddr + stPkt.nOffset, stPkt.nLen, IBV_ACCESS_REMOTE_WRITE);
        if (pc == nullptr) return true;   // the sender saw the key in the registry; a stale key drops
        DmaCopy(pc, pcData, stPkt.nLen);
    }
    if (stPkt.nOp == OP_WRITE) return true;
    if (stPkt.nOp == OP_WRITE_IMM && !(stPkt.nFlags & FLAG_LAST)) return true;
    if (!stQs.bHaveCur || (stPkt.nFlags & FLAG_FIRST))
    {
        if (!TakeRecvWqe(oCtx, pQp, stPkt.nSrqn, stQs.stCur)) return false;
        stQs.bHaveCur = true;
        stQs.bCurFailed = false;
    }
    const uint64_t nGrh = stQp.qp_type == IBV_QPT_UD ? 40 : 0;
    if (!bWrite)
    {
        if ((stPkt.nFlags & FLAG_FIRST) && nGrh)
        {
            char acGrh[40] = {};
            stQs.bCurFailed |= !Scatter(oCtx, stQs.stCur, 0, acGrh, sizeof(acGrh));
        }
        stQs.bCurFailed |= !Scatter(oCtx, stQs.stCur, nGrh + stPkt.nOffset, pcData, stPkt.nLen);
    }
    if (!(stPkt.nFlags & FLAG_LAST)) return true;
    ibv_wc stWc{};
    stWc.wr_id = stQs.stCur.nWrId;
    stWc.status = stQs.bCurFailed ? IBV_WC_LOC_LEN_ERR : IBV_WC_SUCCESS;
    stWc.opcode = bWrite ? IBV_WC_RECV_RDMA_WITH_IMM : IBV_WC_RECV;
    stWc.byte_len = static_cast<uint32_t>(bWrite ? stPkt.nTotal : stPkt.nTotal + nGrh);
    stWc.qp_num = stQp.qp_num;
    stWc.src_qp = stPkt.nSrcQpn;
    stWc.slid = static_cast<uint16_t>(kLid);
    if (stPkt.nOp == OP_WRITE_IMM || stPkt.nOp == OP_SEND_IMM)
    {
        stWc.imm_data = stPkt.nImm;
        stWc.wc_flags |= IBV_WC_WITH_IMM;
    }
    stQs.bHaveCur = false;
    const uint32_t nSrqn = stQp.qp_type == IBV_QPT_XRC_RECV ? stPkt.nSrqn : 0;
    if (Answered(stQp)) oCtx.vRecvWc.push_back({stWc, nSrqn});
    else PushWc(RecvCq(oCtx, pQp, nSrqn), stWc);
    return true;
}

// Packets held for want of a receive request, in arrival order; context lock held.
void DrainPending(CContextImpl& oCtx, T_SOFT_QP* pQp)
{
    auto& dq = pQp->pState->dqPending;
    while (!dq.empty())
    {
        const std::vector<char>& v = dq.front();
        T_PKT st;
        memcpy(&st, v.data(), sizeof(st));
        if (!Deliver(oCtx, pQp, st, v.data() + sizeof(st))) return;
        dq.pop_front();
    }
}

void WakeProgress(CContextImpl& oCtx)
{
    const uint64_t n = 1;
    if (::write(oCtx.nWake, &n, sizeof(n)) != static_cast<ssize_t>(sizeof(n))) {}
}

// Answers made by a caller's thread (a receive request that let held packets land) leave through
// the progress thread, the answer rings' one writer.
void FlushAcks(CContextImpl& oCtx)
{
    bool bAny = false;
    {
        std::lock_guard oLock(oCtx.mtx);
        bAny = !oCtx.vAcks.empty();
    }
    if (bAny) WakeProgress(oCtx);
}

// ---- requester completions (the acknowledgement lock held) ----
// Completes the requests at the front of the QP's queue that are decided. A failed one completes
// with its error and moves the QP to error; every later one is flushed.
void Advance(CContextImpl& oCtx, uint32_t nQpn)
{
    auto it = oCtx.mapPending.find(nQpn);
    if (it == oCtx.mapPending.end()) return;
    T_PENDING_QP& stQ = it->second;
    ibv_cq* pCq = stQ.pQp->ex.qp_base.send_cq;
    while (!stQ.dq.empty() && stQ.dq.front().nState != PEND_WAIT)
    {
        const T_PENDING st = stQ.dq.front();
        stQ.dq.pop_front();
        if (st.nState == PEND_DONE)
        {
            if (st.bSignal) PushWc(pCq, st.stWc);
            continue;
        }
        if (st.bSignal || st.stWc.status != IBV_WC_WR_FLUSH_ERR) PushWc(pCq, st.stWc);
        StoreState(stQ.pQp->ex.qp_base, IBV_QPS_ERR);
        for (const T_PENDING& stP : stQ.dq)
        {
            if (!stP.bSignal) continue;
            ibv_wc stWc = stP.stWc;
            stWc.status = IBV_WC_WR_FLUSH_ERR;
            PushWc(pCq, stWc);
        }
        stQ.dq.clear();
    }
}

void MarkFailed(T_PENDING& st, ibv_wc_status e)
{
    if (st.nState != PEND_WAIT) return;
    st.nState = PEND_FAILED;
    st.stWc.status = e;
}

// An answer from the responder: an acknowledgement covers every request up to its number, a
// refusal fails its own request (the requester's retries would run out) after the earlier ones.
void ApplyAnswer(CContextImpl& oCtx, const T_ANSWER& stAns)
{
    auto it = oCtx.mapPending.find(stAns.nDstQpn);
    if (it == oCtx.mapPending.end()) return;
    const bool bReliable = Reliable(it->second.pQp->ex.qp_base);
    const uint32_t nLastGood = stAns.nOp == OP_ACK || !bReliable ? stAns.nSeq : stAns.nSeq - 1;
    for (T_PENDING& st : it->second.dq)
    {
        if (static_cast<int32_t>(nLastGood - st.nSeq) < 0)
        {
            if (stAns.nOp == OP_NAK && st.nSeq == stAns.nSeq) MarkFailed(st, IBV_WC_RETRY_EXC_ERR);
            break;
        }
        if (st.nState == PEND_WAIT) st.nState = PEND_DONE;
    }
    Advance(oCtx, stAns.nDstQpn);
}

// The responder context nPeer is gone: the first request still waiting for it is never answered.
size_t FailGone(CContextImpl& oCtx, uint32_t nPeer)
{
    std::lock_guard oLock(oCtx.mtxAck);
    size_t n = 0;
    for (auto& [nQpn, stQ] : oCtx.mapPending)
    {
        for (T_PENDING& st : stQ.dq)
        {
            if (st.nState != PEND_WAIT) continue;
            if (st.nDstCtx == nPeer)
            {
                if (Reliable(stQ.pQp->ex.qp_base)) MarkFailed(st, IBV_WC_RETRY_EXC_ERR);
                else st.nState = PEND_DONE;   // an unreliable connection drops it
                ++n;
            }
            break;
        }
        if (n) Advance(oCtx, nQpn);
    }
    return n;
}

// ---- the progress thread: responder of every inbound link, reader of every outbound link's answers ----
// One request fragment, as a card's responder takes a packet; context lock held.
void TakeFragment(CContextImpl& oCtx, const T_PKT& st, const char* pcData)
{
    auto it = oCtx.mapQps.find(st.nDstQpn);
    if (it == oCtx.mapQps.end())
    {
        // A destroyed QP answers nothing; only a requester's QP waits for answers.
        if (st.nFlags & FLAG_LAST) QueueAnswer(oCtx, st, OP_NAK);
        return;
    }
    T_SOFT_QP* pQp = it->second;
    if (pQp->pState->dqPending.empty() && Deliver(oCtx, pQp, st, pcData)) return;
    // Held for a receive request: out of the ring, which other QPs share.
    std::vector<char> v(sizeof(T_PKT) + st.nLen);
    memcpy(v.data(), &st, sizeof(st));
    if (st.nLen) memcpy(v.data() + sizeof(T_PKT), pcData, st.nLen);
    pQp->pState->dqPending.push_back(std::move(v));
}

size_t ConsumeData(CContextImpl& oCtx, T_LINK& oLink)
{
    T_LINK_HEAD& h = *oLink.pHead;
    uint64_t nRead = h.nDataRead.load(std::memory_order_relaxed);
    const uint64_t nWrite = h.nDataWrite.load(std::memory_order_acquire);
    if (nRead == nWrite) return 0;
    // A burst of records is taken under one hold of the context lock and its room given back at
    // once, as a card's responder takes packets; a burst ends early at two fragments' bytes, so
    // that the lock is held briefly and the requester can write on meanwhile.
    size_t n = 0;
    const uint64_t nFrom = nRead;
    {
        std::lock_guard oLock(oCtx.mtx);
        for (; nRead != nWrite && n < 64 && nRead - nFrom < 2 * kFragment; ++n)
        {
            const size_t nAt = nRead % kDataRing;
            T_PKT st;
            memcpy(&st, oLink.Data() + nAt, sizeof(st));
            if (st.nOp == OP_PAD) nRead += kDataRing - nAt;
            else if (st.nMagic != kMagic || st.nLen > kDataRing - nAt - sizeof(T_PKT) || nWrite - nRead < RecordBytes(st.nLen))
                nRead = nWrite;   // not a record a requester writes: what is there cannot be trusted
            else
            {
                TakeFragment(oCtx, st, oLink.Data() + nAt + sizeof(T_PKT));
                nRead += RecordBytes(st.nLen);
            }
        }
    }
    h.nDataRead.store(nRead);
    if (h.nSpaceWait.load() != 0 && h.nSpaceWait.exchange(0) != 0) WakeRoom(h);
    return n;
}

// Answers waiting to be written, in order: the progress thread's own.
struct T_BACKLOG
{
    std::vector<T_PKT> v;
    size_t nAt = 0;
    std::vector<T_RECV_DONE> vRecvWc;   // held until the answers before them are written
    bool Empty() const { return nAt == v.size(); }
};

// The receive completions whose answers are out; a QP (or XRC receive queue) destroyed meanwhile
// has none.
void ReleaseRecvWc(CContextImpl& oCtx, std::vector<T_RECV_DONE>& vWc)
{
    if (vWc.empty()) return;
    std::lock_guard oLock(oCtx.mtx);
    for (const T_RECV_DONE& st : vWc)
        if (auto it = oCtx.mapQps.find(st.stWc.qp_num); it != oCtx.mapQps.end())
            PushWc(RecvCq(oCtx, it->second, st.nSrqn), st.stWc);
    vWc.clear();
}

int AnswerDelayMs();

// Writes the answers made so far into their links; those a full ring refuses wait in the backlog,
// in order, and no new request is taken meanwhile. An acknowledgement covers every request before
// it, so one that the next answer to the same QP repeats is not written, as a card acknowledges
// a burst once.
size_t WriteAnswers(CContextImpl& oCtx, T_BACKLOG& stBacklog)
{
    std::vector<T_PKT>& vBacklog = stBacklog.v;
    {
        std::lock_guard oLock(oCtx.mtx);
        if (stBacklog.Empty())
        {
            vBacklog.clear();
            stBacklog.nAt = 0;
        }
        vBacklog.insert(vBacklog.end(), oCtx.vAcks.begin(), oCtx.vAcks.end());
        oCtx.vAcks.clear();
        stBacklog.vRecvWc.insert(stBacklog.vRecvWc.end(), oCtx.vRecvWc.begin(), oCtx.vRecvWc.end());
        oCtx.vRecvWc.clear();
    }
    if (!stBacklog.Empty())
        if (const int nMs = AnswerDelayMs(); nMs > 0)
        {
            Trace("answers delayed %d ms", nMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
        }
    size_t n = 0;
    T_LINK* apRing[8];
    size_t nRing = 0;
    for (; !stBacklog.Empty(); ++stBacklog.nAt)
    {
        const T_PKT& st = vBacklog[stBacklog.nAt];
        if (st.nOp == OP_ACK && stBacklog.nAt + 1 < vBacklog.size())
        {
            const T_PKT& stNext = vBacklog[stBacklog.nAt + 1];
            if (stNext.nOp == OP_ACK && stNext.nDstQpn == st.nDstQpn) continue;
        }
        auto it = oCtx.mapIn.find(st.nDstQpn >> kQpIndexBits);
        if (it == oCtx.mapIn.end() || it->second->pHead->nReqClosed.load() != 0) continue;   // its requester is gone
        T_LINK& l = *it->second;
        T_LINK_HEAD& h = *l.pHead;
        const uint64_t nWrite = h.nAnsWrite.load(std::memory_order_relaxed);
        if (nWrite - h.nAnsRead.load() >= kAnswers)
        {
            // Whoever reads the answers makes room and rings back; a requester whose callers
            // stopped polling is rung to read them.
            if (h.nAnsRoomWait.exchange(1) == 0) Doorbell(oCtx.nSock, l);
            if (nWrite - h.nAnsRead.load() >= kAnswers) break;
        }
        l.Answers()[nWrite % kAnswers] = {st.nDstQpn, st.nSeq, st.nOp, 0};
        h.nAnsWrite.store(nWrite + 1);
        if (std::find(apRing, apRing + nRing, &l) == apRing + nRing)
        {
            if (nRing == std::size(apRing))
            {
                for (T_LINK* p : apRing)
                    if (p->pHead->nAnsSleep.exchange(0) != 0) Doorbell(oCtx.nSock, *p);
                nRing = 0;
            }
            apRing[nRing++] = &l;
        }
        ++n;
    }
    for (size_t i = 0; i < nRing; ++i)
        if (apRing[i]->pHead->nAnsSleep.load() != 0 && apRing[i]->pHead->nAnsSleep.exchange(0) != 0)
            Doorbell(oCtx.nSock, *apRing[i]);
    if (stBacklog.Empty()) ReleaseRecvWc(oCtx, stBacklog.vRecvWc);
    return n;
}

// Read by the progress thread and by a caller polling an empty completion queue, whichever comes
// first: the acknowledgement lock makes them take turns.
size_t ConsumeAnswers(CContextImpl& oCtx, T_LINK& oLink)
{
    T_LINK_HEAD& h = *oLink.pHead;
    if (h.nAnsRead.load() == h.nAnsWrite.load()) return 0;
    size_t n = 0;
    {
        std::lock_guard oLock(oCtx.mtxAck);
        uint64_t nRead = h.nAnsRead.load();
        const uint64_t nWrite = h.nAnsWrite.load(std::memory_order_acquire);
        n = static_cast<size_t>(nWrite - nRead);
        for (; nRead != nWrite; ++nRead) ApplyAnswer(oCtx, oLink.Answers()[nRead % kAnswers]);
        h.nAnsRead.store(nRead);
    }
    if (n == 0) return 0;
    if (h.nAnsRoomWait.load() != 0 && h.nAnsRoomWait.exchange(0) != 0 && !Doorbell(oCtx.nSock, oLink)) oLink.bDead = true;
    return n;
}

// A device thread woken on the processor of the peer thread that rang it leaves that processor:
// the two would otherwise take turns on it, as a card's engine never does with the host's
// processors. (A scheduler may wake a thread on its waker's processor, and on hosts where each
// processor is a cache domain of its own nothing moves either of them for milliseconds.) The
// thread's own set of processors is kept.
void MoveOff(int nCpu)
{
    cpu_set_t stAll;
    if (::sched_getaffinity(0, sizeof(stAll), &stAll) != 0 || !CPU_ISSET(nCpu, &stAll) || CPU_COUNT(&stAll) < 2) return;
    cpu_set_t stOthers = stAll;
    CPU_CLR(nCpu, &stOthers);
    if (::sched_setaffinity(0, sizeof(stOthers), &stOthers) == 0) ::sched_setaffinity(0, sizeof(stAll), &stAll);
    Trace("moved off processor %d", nCpu);
}

// Attachments of new inbound links and doorbells; the sockets carry nothing else.
size_t ReadControl(CContextImpl& oCtx)
{
    size_t n = 0;
    int nRungFrom = -1;
    for (;;)
    {
        T_PKT st{};
        iovec stIov{&st, sizeof(st)};
        alignas(cmsghdr) char acCtl[CMSG_SPACE(sizeof(int))];
        msghdr stMsg{};
        stMsg.msg_iov = &stIov;
        stMsg.msg_iovlen = 1;
        stMsg.msg_control = acCtl;
        stMsg.msg_controllen = sizeof(acCtl);
        const ssize_t nGot = ::recvmsg(oCtx.nSock, &stMsg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (nGot < 0)
        {
            if (errno == EINTR) continue;
            break;
        }
        ++n;
        if (nGot == static_cast<ssize_t>(sizeof(st)) && st.nMagic == kMagic && st.nTotal != 0) nRungFrom = st.nTotal - 1;
        int nFd = -1;
        for (cmsghdr* p = CMSG_FIRSTHDR(&stMsg); p != nullptr; p = CMSG_NXTHDR(&stMsg, p))
            if (p->cmsg_level == SOL_SOCKET && p->cmsg_type == SCM_RIGHTS && p->cmsg_len == CMSG_LEN(sizeof(int)))
                memcpy(&nFd, CMSG_DATA(p), sizeof(int));
        if (nGot == static_cast<ssize_t>(sizeof(st)) && st.nMagic == kMagic && st.nOp == OP_ATTACH && nFd >= 0)
        {
            void* pv = ::mmap(nullptr, kLinkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, nFd, 0);
            if (pv != MAP_FAILED)
            {
                TouchLink(static_cast<char*>(pv), false);
                auto* pHead = static_cast<T_LINK_HEAD*>(pv);
                pHead->nAttached.store(1);
                Futex(&pHead->nAttached, FUTEX_WAKE, INT32_MAX, nullptr);
                auto* pLink = new T_LINK;
                pLink->pcMap = static_cast<char*>(pv);
                pLink->pHead = reinterpret_cast<T_LINK_HEAD*>(pv);
                pLink->nPeer = st.nSrcQpn;
                pLink->nPeerLen = AbstractAddr(SocketName(st.nSrcQpn), pLink->stPeer);
                T_LINK*& pSlot = oCtx.mapIn[st.nSrcQpn];
                if (pSlot) UnmapLink(pSlot);
                pSlot = pLink;
            }
        }
        if (nFd >= 0) ::close(nFd);
    }
    uint64_t nWoken = 0;
    if (::read(oCtx.nWake, &nWoken, sizeof(nWoken)) == static_cast<ssize_t>(sizeof(nWoken))) ++n;
    if (nRungFrom >= 0 && nRungFrom == ::sched_getcpu()) MoveOff(nRungFrom);
    return n;
}

// Sleeps until a doorbell, an attachment or a wake-up; true when one of them came. Every ring read
// raises its flag first and is looked at once more, so that a writer either sees the flag or its
// record is seen here. While answers wait for room the request rings are not read, so they do not
// count; while callers poll, the answer rings are theirs (a full one still rings, and an arm wakes
// this thread). With requests outstanding the sleep is bounded, and an expired one asks whether
// their responders still exist, as a card's retry timer would.
bool SleepProgress(CContextImpl& oCtx, const std::vector<T_LINK*>& vOut, bool bBacklog, bool bPolled)
{
    if (!bBacklog)
        for (auto& [nPeer, pLink] : oCtx.mapIn) pLink->pHead->nDataSleep.store(1);
    if (!bPolled)
        for (T_LINK* pLink : vOut) pLink->pHead->nAnsSleep.store(1);
    bool bReady = false;
    if (!bBacklog)
        for (auto& [nPeer, pLink] : oCtx.mapIn)
            bReady |= pLink->pHead->nDataRead.load() != pLink->pHead->nDataWrite.load();
    if (!bPolled)
        for (T_LINK* pLink : vOut) bReady |= pLink->pHead->nAnsRead.load() != pLink->pHead->nAnsWrite.load();
    oCtx.nUnboundedSleep.store(1);   // before looking: a request made after the look sees it
    bool bOutstanding = false;
    {
        std::lock_guard oLock(oCtx.mtxAck);
        for (auto& [nQpn, stQ] : oCtx.mapPending) bOutstanding |= !stQ.dq.empty();
    }
    if (bOutstanding) oCtx.nUnboundedSleep.store(0);
    bool bSignalled = false;
    if (!bReady)
    {
        pollfd astFds[2] = {{oCtx.nSock, POLLIN, 0}, {oCtx.nWake, POLLIN, 0}};
        const int n = ::poll(astFds, 2, bOutstanding ? kRetryMs : -1);
        bSignalled = n != 0;
        if (n == 0 && bOutstanding)
            for (T_LINK* pLink : vOut)
                if (!pLink->Gone() && !Doorbell(oCtx.nSock, *pLink)) pLink->bDead = true;
    }
    oCtx.nUnboundedSleep.store(0);
    for (auto& [nPeer, pLink] : oCtx.mapIn) pLink->pHead->nDataSleep.store(0);
    for (T_LINK* pLink : vOut) pLink->pHead->nAnsSleep.store(0);
    return bSignalled;
}

// After taking requests, a moment before looking again (their answers are already written): a
// requester that streams writes its next records meanwhile, and its ring's write index stays in its
// own cache instead of moving to this thread's and back on every record (that took a third of a
// 4 KiB stream's time). A request that follows an answer comes later than that anyway.
void Breathe()
{
    for (int i = 0; i < 48; ++i)
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// A device thread takes short turns on a processor, as a card's engine answers at once: woken on
// a busy processor (often its ringer's), it runs at once instead of waiting milliseconds for the
// running thread's time slice to end. Only the slice changes (policy and nice stay); kernels without
// custom slices ignore it.
void ShortSlice()
{
    struct
    {
        uint32_t nSize, nPolicy;
        uint64_t nFlags;
        int32_t nNice;
        uint32_t nPriority;
        uint64_t nRuntime, nDeadline, nPeriod;
    } st{};
    if (::syscall(SYS_sched_getattr, 0, &st, sizeof(st), 0) != 0 || st.nPolicy != SCHED_OTHER) return;
    st.nSize = sizeof(st);
    st.nFlags = 0;
    st.nRuntime = 100 * 1000;   // ns, the shortest a kernel grants
    ::syscall(SYS_sched_setattr, 0, &st, 0);
}

void ProgressThread(CContextImpl* pCtx)
{
    ShortSlice();
    CContextImpl& oCtx = *pCtx;
    std::vector<T_LINK*> vOut;
    uint32_t nGen = ~0u;
    T_BACKLOG stBacklog;
    std::chrono::steady_clock::time_point tIdleFrom;
    uint32_t nIdle = 0;
    uint32_t nPass = 0;
    bool bControl = true;
    uint64_t nPollsSeen = 0, nArmsSeen = 0;
    while (!oCtx.bStop.load())
    {
        // The socket and the wake-up are read when the sleep found them signalled, and now and then
        // on busy links; a pass that only looks at the rings makes no system call.
        size_t nWork = 0;
        if (bControl || (++nPass & 1023) == 0) nWork = ReadControl(oCtx);
        bControl = false;
        if (const uint32_t n = oCtx.nOutGen.load(); n != nGen)
        {
            nGen = n;
            std::lock_guard oLock(oCtx.mtxLinks);
            vOut = oCtx.vOut;
        }
        nWork += WriteAnswers(oCtx, stBacklog);
        size_t nData = 0;
        if (stBacklog.Empty())
            for (auto& [nPeer, pLink] : oCtx.mapIn) nData += ConsumeData(oCtx, *pLink);
        nWork += nData + WriteAnswers(oCtx, stBacklog);
        for (T_LINK* pLink : vOut)
        {
            const bool bGone = pLink->Gone();   // before its last answers are read
            nWork += ConsumeAnswers(oCtx, *pLink);
            if (bGone) nWork += FailGone(oCtx, pLink->nPeer);
        }
        // A short look for more work before sleeping: a peer that posts again at once is served
        // without a wake-up, and on a busy machine the look ends with the thread's time slice.
        // The clock is read on every 16th idle pass only.
        if (nWork > 0)
        {
            nIdle = 0;
            if (nData > 0) Breathe();
            continue;
        }
        if (nIdle++ == 0) tIdleFrom = std::chrono::steady_clock::now();
        if ((nIdle & 15) != 0 || std::chrono::steady_clock::now() - tIdleFrom < std::chrono::microseconds(20)) continue;
        nIdle = 0;
        {
            const uint64_t nPolls = oCtx.nPolls.load(), nArms = oCtx.nArms.load();
            const bool bPolled = nPolls != nPollsSeen && nArms == nArmsSeen;
            nPollsSeen = nPolls;
            nArmsSeen = nArms;
            bControl = SleepProgress(oCtx, vOut, !stBacklog.Empty(), bPolled);
        }
    }
}

// ---- the requester ----
ibv_wc_opcode SendWcOpcode(ibv_wr_opcode e)
{
    switch (e)
    {
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_WRITE_WITH_IMM: return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ: return IBV_WC_RDMA_READ;
    case IBV_WR_ATOMIC_CMP_AND_SWP: return IBV_WC_COMP_SWAP;
    case IBV_WR_ATOMIC_FETCH_AND_ADD: return IBV_WC_FETCH_ADD;
    default: return IBV_WC_SEND;
    }
}

// The completion of a request decided at the requester: a connected one completes in its turn
// (an unreliable connection's success is a request it dropped); a datagram at once; a failure
// moves its QP to error.
void CompleteLocal(CContextImpl& oCtx, const T_SEND_WQE& st, ibv_wc_status e, uint32_t nLen)
{
    ibv_qp& q = st.pQp->ex.qp_base;
    if (Answered(q))
    {
        if (e == IBV_WC_SUCCESS && Reliable(q)) return;
        std::lock_guard oLock(oCtx.mtxAck);
        auto it = oCtx.mapPending.find(q.qp_num);
        if (it == oCtx.mapPending.end()) return;
        for (T_PENDING& stP : it->second.dq)
        {
            if (stP.nSeq != st.nSeq) continue;
            if (e != IBV_WC_SUCCESS) MarkFailed(stP, e);
            else if (stP.nState == PEND_WAIT) stP.nState = PEND_DONE;
        }
        Advance(oCtx, q.qp_num);
        return;
    }
    if (e == IBV_WC_SUCCESS || e == IBV_WC_WR_FLUSH_ERR)
        if (!st.bSignal) return;
    ibv_wc stWc{};
    stWc.wr_id = st.stWr.wr_id;
    stWc.status = e;
    stWc.opcode = SendWcOpcode(st.stWr.opcode);
    stWc.byte_len = nLen;
    stWc.qp_num = q.qp_num;
    PushWc(q.send_cq, stWc);
    if (e != IBV_WC_SUCCESS) StoreState(q, IBV_QPS_ERR);
}

// The send thread's link to responder context nPeer, made and handed over on first use. A link
// whose responder does not exist is kept, marked gone.
T_LINK* OutLink(CContextImpl& oCtx, uint32_t nPeer)
{
    if (auto it = oCtx.mapOut.find(nPeer); it != oCtx.mapOut.end()) return it->second;
    auto* pLink = new T_LINK;
    pLink->nPeer = nPeer;
    pLink->nPeerLen = AbstractAddr(SocketName(nPeer), pLink->stPeer);
    const int nFd = ::memfd_create("qksim-rdma-link", MFD_CLOEXEC);
    void* pv = MAP_FAILED;
    if (nFd >= 0 && ::ftruncate(nFd, static_cast<off_t>(kLinkBytes)) == 0)
        pv = ::mmap(nullptr, kLinkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, nFd, 0);
    if (pv == MAP_FAILED)
    {
        // No memory for a link: the responder is as unreachable as a missing one. A header of its
        // own keeps every reader of the link's words valid.
        pLink->pcMap = static_cast<char*>(::mmap(nullptr, kLinkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (pLink->pcMap == MAP_FAILED) std::abort();
        pLink->bDead = true;
    }
    else
    {
        TouchLink(static_cast<char*>(pv), true);
        pLink->pcMap = static_cast<char*>(pv);
    }
    pLink->pHead = new (pLink->pcMap) T_LINK_HEAD{};
    if (!pLink->bDead.load())
    {
        T_PKT st{};
        st.nMagic = kMagic;
        st.nOp = OP_ATTACH;
        st.nSrcQpn = oCtx.nCtxId;
        st.nTotal = RingingCpu();
        iovec stIov{&st, sizeof(st)};
        alignas(cmsghdr) char acCtl[CMSG_SPACE(sizeof(int))] = {};
        msghdr stMsg{};
        stMsg.msg_name = &pLink->stPeer;
        stMsg.msg_namelen = pLink->nPeerLen;
        stMsg.msg_iov = &stIov;
        stMsg.msg_iovlen = 1;
        stMsg.msg_control = acCtl;
        stMsg.msg_controllen = sizeof(acCtl);
        cmsghdr* pCmsg = CMSG_FIRSTHDR(&stMsg);
        pCmsg->cmsg_level = SOL_SOCKET;
        pCmsg->cmsg_type = SCM_RIGHTS;
        pCmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(pCmsg), &nFd, sizeof(int));
        ssize_t n;
        do n = ::sendmsg(oCtx.nSock, &stMsg, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) pLink->bDead = true;
    }
    if (nFd >= 0) ::close(nFd);
    oCtx.mapOut[nPeer] = pLink;
    {
        std::lock_guard oLock(oCtx.mtxLinks);
        oCtx.vOut.push_back(pLink);
    }
    oCtx.nOutGen.fetch_add(1);
    WakeProgress(oCtx);   // its answers must be read from now on
    return pLink;
}

// Waits until nBytes are free in the link's ring: false when the context stops, the QP goes, or
// the responder is gone. The responder that makes room wakes this wait, and so does whoever stops
// the context, removes the QP or closes the responding context; an expired wait only asks whether
// the responder's process still exists.
bool WaitRoom(CContextImpl& oCtx, T_LINK& oLink, T_SOFT_QP* pQp, size_t nBytes, bool bNoWait)
{
    T_LINK_HEAD& h = *oLink.pHead;
    const uint64_t nWrite = oLink.nWritten;
    auto fnRoom = [&] {
        if (kDataRing - (nWrite - oLink.nReadSeen) >= nBytes) return true;
        oLink.nReadSeen = h.nDataRead.load(std::memory_order_acquire);
        return kDataRing - (nWrite - oLink.nReadSeen) >= nBytes;
    };
    auto fnEnd = [&] { return oCtx.bStop.load() || pQp->pState->bLeaving.load() || oLink.Gone(); };
    for (int nSpin = 0;; ++nSpin)
    {
        if (fnRoom()) return true;
        if (bNoWait || fnEnd()) return false;
        if (nSpin < 16)
        {
            std::this_thread::yield();
            continue;
        }
        h.nSpaceWait.store(1);
        const uint32_t nGen = h.nSpaceGen.load();
        if (fnRoom() || fnEnd()) continue;
        if (h.nDataSleep.load() != 0 && h.nDataSleep.exchange(0) != 0 && !Doorbell(oCtx.nSock, oLink)) oLink.bDead = true;
        const timespec stWait{0, kRetryMs * 1000L * 1000L};
        if (Futex(&h.nSpaceGen, FUTEX_WAIT, nGen, &stWait) != 0 && errno == ETIMEDOUT && !Doorbell(oCtx.nSock, oLink))
            oLink.bDead = true;
    }
}

// The context's movers look again at their stop conditions.
void WakeRoomWaiters(CContextImpl& oCtx)
{
    std::lock_guard oLock(oCtx.mtxLinks);
    for (T_LINK* p : oCtx.vOut) WakeRoom(*p->pHead);
}

void Publish(CContextImpl& oCtx, T_LINK& oLink, size_t nBytes)
{
    T_LINK_HEAD& h = *oLink.pHead;
    oLink.nWritten += nBytes;
    h.nDataWrite.store(oLink.nWritten);
    if (h.nDataSleep.load() != 0 && h.nDataSleep.exchange(0) != 0 && !Doorbell(oCtx.nSock, oLink)) oLink.bDead = true;
}

// Room for one record of nBytes, contiguous in the ring (the rest of the ring is padded when it
// does not fit there), or null as WaitRoom.
char* Reserve(CContextImpl& oCtx, T_LINK& oLink, T_SOFT_QP* pQp, size_t nBytes, bool bNoWait)
{
    const size_t nAt = oLink.nWritten % kDataRing;
    if (kDataRing - nAt < nBytes)
    {
        if (!WaitRoom(oCtx, oLink, pQp, kDataRing - nAt + nBytes, bNoWait)) return nullptr;
        T_PKT stPad{};
        stPad.nMagic = kMagic;
        stPad.nOp = OP_PAD;
        memcpy(oLink.Data() + nAt, &stPad, sizeof(stPad));
        Publish(oCtx, oLink, kDataRing - nAt);
    }
    if (!WaitRoom(oCtx, oLink, pQp, nBytes, bNoWait)) return nullptr;
    return oLink.Data() + oLink.nWritten % kDataRing;
}

// A request that left for its responder and waits for its answer: a progress thread asleep without
// a bound wakes to bound its sleep, so that a responder that has gone meanwhile is noticed, as a
// card's retry timer starts when its request leaves.
void ArmRetry(CContextImpl& oCtx)
{
    if (oCtx.nUnboundedSleep.load() != 0 && oCtx.nUnboundedSleep.exchange(0) != 0) WakeProgress(oCtx);
}

// One send request, in the send thread: checks, then its fragments gathered straight from the
// registered memory into the link. True when it failed, so that the QP's later requests are flushed.
// With pbDeferred, a request that would have to wait for room is left untouched, *pbDeferred set.
bool Execute(CContextImpl& oCtx, const T_SEND_WQE& st, bool bFlush, bool* pbDeferred = nullptr)
{
    ibv_qp& q = st.pQp->ex.qp_base;
    const bool bRc = Reliable(q);
    auto fnEnd = [&](ibv_wc_status e, uint32_t nLen) {
        CompleteLocal(oCtx, st, e, nLen);
        return e != IBV_WC_SUCCESS;
    };
    if (st.nFault != 0) return fnEnd(static_cast<ibv_wc_status>(st.nFault), 0);
    if (bFlush || LoadState(q) == IBV_QPS_ERR) return fnEnd(IBV_WC_WR_FLUSH_ERR, 0);
    const char* apc[kMaxSge];
    uint32_t anLen[kMaxSge];
    int nSge = st.stWr.num_sge;
    uint64_t nTotal = 0;
    if (st.stWr.send_flags & IBV_SEND_INLINE)
    {
        nSge = 1;
        apc[0] = st.vInline.data();
        anLen[0] = static_cast<uint32_t>(st.vInline.size());
    }
    else
    {
        for (int i = 0; i < nSge; ++i)
        {
            const T_SOFT_MR* pMr = MoverRegion(oCtx, st.aSge[i].lkey);
            apc[i] = pMr ? RegionPointer(*pMr, st.aSge[i].addr, st.aSge[i].length, 0) : nullptr;
            anLen[i] = st.aSge[i].length;
            if (apc[i] == nullptr) nSge = -1;
        }
    }
    if (nSge < 0) return fnEnd(IBV_WC_LOC_PROT_ERR, 0);
    for (int i = 0; i < nSge; ++i) nTotal += anLen[i];
    T_PKT stPkt{};
    stPkt.nMagic = kMagic;
    stPkt.nSrcQpn = q.qp_num;
    stPkt.nTotal = static_cast<uint32_t>(nTotal);
    switch (st.stWr.opcode)
    {
    case IBV_WR_SEND: stPkt.nOp = OP_SEND; break;
    case IBV_WR_SEND_WITH_IMM: stPkt.nOp = OP_SEND_IMM; break;
    case IBV_WR_RDMA_WRITE: stPkt.nOp = OP_WRITE; break;
    case IBV_WR_RDMA_WRITE_WITH_IMM: stPkt.nOp = OP_WRITE_IMM; break;
    default: return fnEnd(IBV_WC_REM_INV_REQ_ERR, 0);   // reads and atomics: this device offers none
    }
    if (q.qp_type == IBV_QPT_UD)
    {
        if (stPkt.nOp != OP_SEND && stPkt.nOp != OP_SEND_IMM) return fnEnd(IBV_WC_REM_INV_REQ_ERR, 0);
        stPkt.nQkey = st.stWr.wr.ud.remote_qkey;
    }
    stPkt.nDstQpn = st.nDstQpn;
    if (q.qp_type == IBV_QPT_XRC_SEND) stPkt.nSrqn = st.stWr.qp_type.xrc.remote_srqn;
    const ibv_wc_status eLost = bRc ? IBV_WC_RETRY_EXC_ERR : IBV_WC_SUCCESS;   // unreliable transports drop
    if (stPkt.nOp == OP_WRITE || stPkt.nOp == OP_WRITE_IMM)
    {
        stPkt.nRkey = st.stWr.wr.rdma.rkey;
        stPkt.nAddr = st.stWr.wr.rdma.remote_addr;
        T_REMOTE_MR stMr;
        if (!RemoteKey(oCtx, stPkt.nRkey, stMr) || !(stMr.nAccess & IBV_ACCESS_REMOTE_WRITE) ||
            stPkt.nAddr < stMr.nAddr || nTotal > stMr.nLength || stPkt.nAddr - stMr.nAddr > stMr.nLength - nTotal)
            return fnEnd(bRc ? IBV_WC_REM_ACCESS_ERR : IBV_WC_SUCCESS, static_cast<uint32_t>(nTotal));
    }
    stPkt.nImm = st.stWr.imm_data;
    stPkt.nSeq = st.nSeq;
    T_LINK* pLink = OutLink(oCtx, st.nDstQpn >> kQpIndexBits);
    if (pLink->Gone()) return fnEnd(eLost, static_cast<uint32_t>(nTotal));
    uint64_t nOff = 0;
    int iSge = 0;
    uint64_t nSgeOff = 0;
    do
    {
        const uint64_t nLen = std::min<uint64_t>(kFragment, nTotal - nOff);
        stPkt.nFlags = static_cast<uint8_t>((nOff == 0 ? FLAG_FIRST : 0) | (nOff + nLen == nTotal ? FLAG_LAST : 0));
        stPkt.nOffset = nOff;
        stPkt.nLen = static_cast<uint32_t>(nLen);
        char* pc = Reserve(oCtx, *pLink, st.pQp, RecordBytes(nLen), pbDeferred != nullptr);
        if (pc == nullptr && pbDeferred != nullptr)
        {
            *pbDeferred = true;   // only single-fragment requests come this way: nothing was written
            return false;
        }
        if (pc == nullptr)
        {
            if (oCtx.bStop.load() || st.pQp->pState->bLeaving.load()) return false;   // nobody to complete to
            return fnEnd(eLost, static_cast<uint32_t>(nTotal));
        }
        memcpy(pc, &stPkt, sizeof(stPkt));
        for (uint64_t nDone = 0; nDone < nLen;)
        {
            const uint64_t nPart = std::min<uint64_t>(nLen - nDone, anLen[iSge] - nSgeOff);
            RingCopy(pc + sizeof(T_PKT) + nDone, apc[iSge] + nSgeOff, nPart);
            nDone += nPart;
            nSgeOff += nPart;
            if (nSgeOff == anLen[iSge])
            {
                ++iSge;
                nSgeOff = 0;
            }
        }
        Publish(oCtx, *pLink, RecordBytes(nLen));
        nOff += nLen;
    } while (nOff < nTotal);
    if (!Answered(q)) CompleteLocal(oCtx, st, IBV_WC_SUCCESS, static_cast<uint32_t>(nTotal));
    else ArmRetry(oCtx);
    return false;
}

// Takes the right to move requests for pQp: false when another mover holds it.
bool ClaimMover(CContextImpl& oCtx, T_SOFT_QP* pQp)
{
    T_SOFT_QP* pNone = nullptr;
    return oCtx.pBusy.compare_exchange_strong(pNone, pQp);
}

// Gives it back. Whoever waits for it went on record (nQueued, nWaiters) before it last looked at
// pBusy, so a mover that sees no record after letting go leaves nobody asleep.
void ReleaseMover(CContextImpl& oCtx)
{
    oCtx.pBusy.store(nullptr);
    if (oCtx.nQueued.load() == 0 && oCtx.nWaiters.load() == 0) return;
    {
        std::lock_guard<std::mutex> oLock(oCtx.mtxSend);
    }
    oCtx.cvSend.notify_one();
    oCtx.cvIdle.notify_all();
}

void SendThread(CContextImpl* pCtx)
{
    ShortSlice();
    CContextImpl& oCtx = *pCtx;
    std::unique_lock<std::mutex> oLock(oCtx.mtxSend);
    for (;;)
    {
        // One mover at a time: a poster may be moving a small request itself, and lets go with a
        // wake-up since requests are queued.
        oCtx.cvSend.wait(oLock, [&] { return oCtx.bStop.load() || (!oCtx.dqSend.empty() && oCtx.pBusy.load() == nullptr); });
        if (oCtx.bStop.load()) return;
        if (!ClaimMover(oCtx, oCtx.dqSend.front().pQp)) continue;
        const T_SEND_WQE st = std::move(oCtx.dqSend.front());
        oCtx.dqSend.pop_front();
        oCtx.nQueued.store(static_cast<uint32_t>(oCtx.dqSend.size()));
        const bool bFlush = st.pQp->pState->bSendFailed.load();
        oLock.unlock();
        if (Execute(oCtx, st, bFlush)) st.pQp->pState->bSendFailed = true;
        ReleaseMover(oCtx);
        oLock.lock();
    }
}

int FaultedStatus(CContextImpl& oCtx)
{
    const uint64_t n = oCtx.nSends.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!g_bAnyFaults.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    for (const T_FAULT& st : g_vFaults)
        if (st.strOp == "wc_error" && static_cast<uint64_t>(st.nNth) == n) return st.nValue;
    return 0;
}

// Queues the requests for the send thread and returns: as on a card, a post only hands them over.
int PostSendList(T_SOFT_QP* pQp, ibv_send_wr* pWr, ibv_send_wr** ppBad)
{
    CContextImpl& oCtx = *Ctx(pQp->ex.qp_base.context)->pImpl;
    ibv_qp& q = pQp->ex.qp_base;
    for (; pWr != nullptr; pWr = pWr->next)
    {
        if (LoadState(q) != IBV_QPS_RTS || pWr->num_sge < 0 || pWr->num_sge > kMaxSge)
        {
            if (ppBad) *ppBad = pWr;
            return EINVAL;
        }
        T_SEND_WQE st;
        st.pQp = pQp;
        st.stWr = *pWr;
        st.stWr.sg_list = nullptr;
        st.stWr.next = nullptr;
        uint32_t nLen = 0;
        for (int k = 0; k < pWr->num_sge; ++k)
        {
            st.aSge[k] = pWr->sg_list[k];
            nLen += pWr->sg_list[k].length;
            if (pWr->send_flags & IBV_SEND_INLINE)
            {
                const auto* pc = reinterpret_cast<const char*>(pWr->sg_list[k].addr);
                st.vInline.insert(st.vInline.end(), pc, pc + pWr->sg_list[k].length);
            }
        }
        st.nDstQpn = q.qp_type == IBV_QPT_UD ? pWr->wr.ud.remote_qpn : pQp->pState->stAttr.dest_qp_num;
        st.bSignal = (pWr->send_flags & IBV_SEND_SIGNALED) || pQp->pState->bSqSigAll;
        {
            std::lock_guard oLock(oCtx.mtxAck);
            st.nSeq = ++oCtx.mapSeq[q.qp_num];
            if (Answered(q))
            {
                ibv_wc stWc{};
                stWc.wr_id = pWr->wr_id;
                stWc.opcode = SendWcOpcode(pWr->opcode);
                stWc.qp_num = q.qp_num;
                stWc.byte_len = nLen;
                T_PENDING_QP& stQ = oCtx.mapPending[q.qp_num];
                stQ.pQp = pQp;
                stQ.dq.push_back({st.nSeq, st.nDstQpn >> kQpIndexBits, stWc, st.bSignal, PEND_WAIT});
            }
        }
        st.nFault = FaultedStatus(oCtx);
        // An idle queue and a request of one fragment that fits the link now: moved here, as a card
        // takes a small request straight from its doorbell write, without a hand-over. A request
        // queued before it (by this thread too) is queued or moving, so this one never overtakes it.
        if (nLen <= kFragment && oCtx.nQueued.load() == 0 && ClaimMover(oCtx, pQp))
        {
            bool bDeferred = false;
            if (Execute(oCtx, st, pQp->pState->bSendFailed.load(), &bDeferred)) pQp->pState->bSendFailed = true;
            ReleaseMover(oCtx);
            if (!bDeferred) continue;
        }
        {
            std::lock_guard<std::mutex> oLock(oCtx.mtxSend);
            oCtx.dqSend.push_back(std::move(st));
            oCtx.nQueued.store(static_cast<uint32_t>(oCtx.dqSend.size()));
        }
        oCtx.cvSend.notify_one();
    }
    return 0;
}

// Takes back the QP's queued requests; with bWait, also waits until the send thread lets go of it.
void PurgeSends(CContextImpl& oCtx, T_SOFT_QP* pQp, bool bWait)
{
    std::unique_lock<std::mutex> oLock(oCtx.mtxSend);
    auto& dq = oCtx.dqSend;
    dq.erase(std::remove_if(dq.begin(), dq.end(), [pQp](const T_SEND_WQE& st) { return st.pQp == pQp; }), dq.end());
    oCtx.nQueued.store(static_cast<uint32_t>(dq.size()));
    pQp->pState->bSendFailed = false;
    if (!bWait) return;
    oCtx.nWaiters.fetch_add(1);
    oCtx.cvIdle.wait(oLock, [&] { return oCtx.pBusy.load() != pQp; });
    oCtx.nWaiters.fetch_sub(1);
}

int PostSend(ibv_qp* pQp, ibv_send_wr* pWr, ibv_send_wr** ppBad) { return PostSendList(Qp(pQp), pWr, ppBad); }


int PostRecvLocked(ibv_qp* pIbQp, ibv_recv_wr* pWr, ibv_recv_wr** ppBad);
int PostRecv(ibv_qp* pIbQp, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    const int nRet = PostRecvLocked(pIbQp, pWr, ppBad);
    FlushAcks(*Ctx(pIbQp->context)->pImpl);
    return nRet;
}

int PostRecvLocked(ibv_qp* pIbQp, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    if (pIbQp->srq != nullptr || LoadState(*pIbQp) == IBV_QPS_RESET || LoadState(*pIbQp) == IBV_QPS_ERR)
    {
        if (ppBad) *ppBad = pWr;
        return EINVAL;
    }
    for (; pWr; pWr = pWr->next)
    {
        if (pQp->pState->dqRecv.size() >= std::max<uint32_t>(pQp->pState->stCap.max_recv_wr, 1))
        {
            if (ppBad) *ppBad = pWr;
            return ENOMEM;
        }
        pQp->pState->dqRecv.push_back({pWr->wr_id, std::vector<ibv_sge>(pWr->sg_list, pWr->sg_list + pWr->num_sge)});
    }
    DrainPending(oCtx, pQp);
    return 0;
}

int PostSrqRecvLocked(ibv_srq* pSrq, ibv_recv_wr* pWr, ibv_recv_wr** ppBad);
int PostSrqRecv(ibv_srq* pSrq, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    const int nRet = PostSrqRecvLocked(pSrq, pWr, ppBad);
    FlushAcks(*Ctx(pSrq->context)->pImpl);
    return nRet;
}

int PostSrqRecvLocked(ibv_srq* pSrq, ibv_recv_wr* pWr, ibv_recv_wr** ppBad)
{
    T_SOFT_SRQ* p = reinterpret_cast<T_SOFT_SRQ*>(pSrq);
    CContextImpl& oCtx = *Ctx(pSrq->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    pthread_mutex_lock(&p->srq.mutex);
    int nRet = 0;
    for (; pWr; pWr = pWr->next)
    {
        if (p->pQueue->size() >= p->nMaxWr)
        {
            if (ppBad) *ppBad = pWr;
            nRet = ENOMEM;
            break;
        }
        p->pQueue->push_back({pWr->wr_id, std::vector<ibv_sge>(pWr->sg_list, pWr->sg_list + pWr->num_sge)});
    }
    pthread_mutex_unlock(&p->srq.mutex);
    for (auto& [nQpn, pQp] : oCtx.mapQps)
        if (pQp->ex.qp_base.srq == pSrq || (p->bXrc && pQp->ex.qp_base.qp_type == IBV_QPT_XRC_RECV)) DrainPending(oCtx, pQp);
    return nRet;
}

// ---- the extended work-request interface: a batch of plain requests sent at completion ----
T_QP_STATE& Batch(ibv_qp_ex* px) { return *reinterpret_cast<T_SOFT_QP*>(px)->pState; }

ibv_send_wr& NewWr(ibv_qp_ex* px, ibv_wr_opcode e)
{
    T_QP_STATE& st = Batch(px);
    st.vBatch.emplace_back();
    ibv_send_wr& w = st.vBatch.back();
    memset(&w, 0, sizeof(w));
    w.wr_id = px->wr_id;
    w.send_flags = px->wr_flags;
    w.opcode = e;
    return w;
}

ibv_send_wr* LastWr(ibv_qp_ex* px)
{
    T_QP_STATE& st = Batch(px);
    if (st.vBatch.empty())
    {
        st.bBatchBroken = true;
        return nullptr;
    }
    return &st.vBatch.back();
}

void WrStart(ibv_qp_ex* px)
{
    Trace("wr_start");
    T_QP_STATE& st = Batch(px);
    st.vBatch.clear();
    st.vBatchSge.clear();
    st.vBatchInline.clear();
    st.bBatchBroken = false;
}

void WrSend(ibv_qp_ex* px) { Trace("wr_send"); NewWr(px, IBV_WR_SEND); }
void WrSendImm(ibv_qp_ex* px, __be32 nImm) { Trace("wr_send_imm"); NewWr(px, IBV_WR_SEND_WITH_IMM).imm_data = nImm; }
void WrWrite(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr)
{
    Trace("wr_rdma_write");
    ibv_send_wr& w = NewWr(px, IBV_WR_RDMA_WRITE);
    w.wr.rdma.rkey = nRkey;
    w.wr.rdma.remote_addr = nAddr;
}
void WrWriteImm(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr, __be32 nImm)
{
    Trace("wr_rdma_write_imm");
    ibv_send_wr& w = NewWr(px, IBV_WR_RDMA_WRITE_WITH_IMM);
    w.wr.rdma.rkey = nRkey;
    w.wr.rdma.remote_addr = nAddr;
    w.imm_data = nImm;
}
void WrRead(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr)
{
    Trace("wr_rdma_read");
    ibv_send_wr& w = NewWr(px, IBV_WR_RDMA_READ);
    w.wr.rdma.rkey = nRkey;
    w.wr.rdma.remote_addr = nAddr;
}
void WrCmpSwp(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr, uint64_t nCompare, uint64_t nSwap)
{
    Trace("wr_atomic_cmp_swp");
    ibv_send_wr& w = NewWr(px, IBV_WR_ATOMIC_CMP_AND_SWP);
    w.wr.atomic = {nAddr, nCompare, nSwap, nRkey};
}
void WrFetchAdd(ibv_qp_ex* px, uint32_t nRkey, uint64_t nAddr, uint64_t nAdd)
{
    Trace("wr_atomic_fetch_add");
    ibv_send_wr& w = NewWr(px, IBV_WR_ATOMIC_FETCH_AND_ADD);
    w.wr.atomic = {nAddr, nAdd, 0, nRkey};
}
void WrSetUdAddr(ibv_qp_ex* px, ibv_ah* pAh, uint32_t nQpn, uint32_t nQkey)
{
    Trace("wr_set_ud_addr");
    if (ibv_send_wr* w = LastWr(px)) w->wr.ud = {pAh, nQpn, nQkey};
}
void WrSetXrcSrqn(ibv_qp_ex* px, uint32_t nSrqn)
{
    Trace("wr_set_xrc_srqn");
    if (ibv_send_wr* w = LastWr(px)) w->qp_type.xrc.remote_srqn = nSrqn;
}
void WrSetInline(ibv_qp_ex* px, void* pv, size_t nLen)
{
    Trace("wr_set_inline_data");
    ibv_send_wr* w = LastWr(px);
    if (!w) return;
    T_QP_STATE& st = Batch(px);
    if (nLen > st.stCap.max_inline_data) st.bBatchBroken = true;
    st.vBatchInline.emplace_back(static_cast<char*>(pv), static_cast<char*>(pv) + nLen);
    st.vBatchSge.push_back({0, static_cast<uint32_t>(nLen), 0});
    w->send_flags |= IBV_SEND_INLINE;
    w->num_sge = 1;
}
void WrSetSge(ibv_qp_ex* px, uint32_t nLkey, uint64_t nAddr, uint32_t nLen)
{
    Trace("wr_set_sge");
    ibv_send_wr* w = LastWr(px);
    if (!w) return;
    Batch(px).vBatchSge.push_back({nAddr, nLen, nLkey});
    w->num_sge = 1;
}
int WrComplete(ibv_qp_ex* px)
{
    Trace("wr_complete");
    T_QP_STATE& st = Batch(px);
    if (st.bBatchBroken || st.vBatchSge.size() != st.vBatch.size()) return EINVAL;
    size_t nInline = 0;
    for (size_t i = 0; i < st.vBatch.size(); ++i)
    {
        ibv_send_wr& w = st.vBatch[i];
        if (w.send_flags & IBV_SEND_INLINE) st.vBatchSge[i].addr = reinterpret_cast<uintptr_t>(st.vBatchInline[nInline++].data());
        w.sg_list = &st.vBatchSge[i];
        w.next = i + 1 < st.vBatch.size() ? &st.vBatch[i + 1] : nullptr;
    }
    const int nRet = st.vBatch.empty() ? 0 : PostSendList(reinterpret_cast<T_SOFT_QP*>(px), st.vBatch.data(), nullptr);
    st.vBatch.clear();
    return nRet;
}
void WrAbort(ibv_qp_ex* px)
{
    Trace("wr_abort");
    Batch(px).vBatch.clear();
}

// A plain device object (protection or thread domain, XRC domain): created zeroed on its context
// unless the fault rules fail this operation, and traced both ways.
template <class T>
T* NewPlain(ibv_context* pCtx, const char* pcOp, const char* pcKind)
{
    if (const int nErr = FaultHit(pcOp))
    {
        errno = nErr;
        return nullptr;
    }
    T* p = static_cast<T*>(calloc(1, sizeof(T)));
    if (p) p->context = pCtx;
    TraceObject('+', pcKind, p);
    return p;
}
template <class T>
int FreePlain(T* p, const char* pcKind)
{
    TraceObject('-', pcKind, p);
    free(p);
    return 0;
}

// ---- contexts ----
int QueryPortEx(ibv_context*, uint8_t nPort, ibv_port_attr* p, size_t);
int QueryDeviceEx(ibv_context*, const ibv_query_device_ex_input*, ibv_device_attr_ex*, size_t) { return EOPNOTSUPP; }

ibv_qp* CreateQpEx(ibv_context* pCtx, ibv_qp_init_attr_ex* pAttr);
ibv_cq_ex* CreateCqEx(ibv_context* pCtx, ibv_cq_init_attr_ex* pAttr);
ibv_td* AllocTd(ibv_context* pCtx, ibv_td_init_attr*) { return NewPlain<ibv_td>(pCtx, "ibv_alloc_td", "td"); }
int DeallocTd(ibv_td* p) { return FreePlain(p, "td"); }
ibv_pd* AllocParentDomain(ibv_context* pCtx, ibv_parent_domain_init_attr* pAttr)
{
    // The fault rule counts the call before the attributes are judged, as for every operation.
    if (const int nErr = FaultHit("ibv_alloc_parent_domain")) { errno = nErr; return nullptr; }
    if (pAttr == nullptr || pAttr->pd == nullptr) { errno = EINVAL; return nullptr; }
    ibv_pd* p = static_cast<ibv_pd*>(calloc(1, sizeof(ibv_pd)));
    if (p) p->context = pCtx;
    TraceObject('+', "pd", p);
    return p;
}
ibv_xrcd* OpenXrcd(ibv_context* pCtx, ibv_xrcd_init_attr*) { return NewPlain<ibv_xrcd>(pCtx, "ibv_open_xrcd", "xrcd"); }
int CloseXrcd(ibv_xrcd* p) { return FreePlain(p, "xrcd"); }
ibv_srq* CreateSrqEx(ibv_context* pCtx, ibv_srq_init_attr_ex* pAttr);
int GetSrqNum(ibv_srq* p, uint32_t* pn) { *pn = p->handle; return 0; }

void StopContext(CContextImpl* p)
{
    {
        std::lock_guard<std::mutex> oLock(p->mtxSend);
        p->bStop = true;
    }
    p->cvSend.notify_all();
    WakeRoomWaiters(*p);
    WakeProgress(*p);
    if (p->oThread.joinable()) p->oThread.join();
    if (p->oSendThread.joinable()) p->oSendThread.join();
    // Requesters learn that nothing more will be answered, requests that no answer is read.
    for (auto& [nPeer, pLink] : p->mapIn)
    {
        pLink->pHead->nClosed.store(1);
        WakeRoom(*pLink->pHead);
        Doorbell(p->nSock, *pLink);
        UnmapLink(pLink);
    }
    for (auto& [nPeer, pLink] : p->mapOut)
    {
        pLink->pHead->nReqClosed.store(1);
        UnmapLink(pLink);
    }
    ::close(p->nSock);
    ::close(p->nWake);
}

ibv_context* OpenContext()
{
    InitRegistry();
    if (g_strRegistry.empty()) { errno = ENODEV; return nullptr; }
    LoadFaultFile();
    if (const int nErr = FaultHit("ibv_open_device")) { errno = nErr; return nullptr; }
    auto* pImpl = new CContextImpl;
    pImpl->nSock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    pImpl->nWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool bBound = false;
    for (int nTry = 0; nTry < 64 && !bBound; ++nTry)
    {
        pImpl->nCtxId = NextId() & ((1u << (24 - kQpIndexBits)) - 1);
        if (pImpl->nCtxId == 0) continue;
        sockaddr_un stAddr;
        const socklen_t nLen = AbstractAddr(SocketName(pImpl->nCtxId), stAddr);
        bBound = ::bind(pImpl->nSock, reinterpret_cast<sockaddr*>(&stAddr), nLen) == 0;
    }
    if (!bBound || pImpl->nWake < 0)
    {
        ::close(pImpl->nSock);
        if (pImpl->nWake >= 0) ::close(pImpl->nWake);
        delete pImpl;
        errno = EADDRINUSE;
        return nullptr;
    }
    auto* p = static_cast<T_SOFT_CONTEXT*>(calloc(1, sizeof(T_SOFT_CONTEXT)));
    p->pImpl = pImpl;
    verbs_context& v = p->vctx;
    v.sz = sizeof(verbs_context);
    v.query_port = QueryPortEx;
    v.query_device_ex = QueryDeviceEx;
    v.create_qp_ex = CreateQpEx;
    v.create_cq_ex = CreateCqEx;
    v.alloc_td = AllocTd;
    v.dealloc_td = DeallocTd;
    v.alloc_parent_domain = AllocParentDomain;
    v.open_xrcd = OpenXrcd;
    v.close_xrcd = CloseXrcd;
    v.create_srq_ex = CreateSrqEx;
    v.get_srq_num = GetSrqNum;
    ibv_context& c = v.context;
    c.device = &g_stDevice;
    c.ops.poll_cq = PollCq;
    c.ops.req_notify_cq = ReqNotifyCq;
    c.ops.post_send = PostSend;
    c.ops.post_recv = PostRecv;
    c.ops.post_srq_recv = PostSrqRecv;
    c.cmd_fd = -1;
    c.async_fd = -1;
    c.num_comp_vectors = 4;
    pthread_mutex_init(&c.mutex, nullptr);
    c.abi_compat = __VERBS_ABI_IS_EXTENDED;
    pImpl->oThread = std::thread(ProgressThread, pImpl);
    pImpl->oSendThread = std::thread(SendThread, pImpl);
    // Named, so that a profile or top tells the device's threads from the program's.
    pthread_setname_np(pImpl->oThread.native_handle(), "qkrdma-progress");
    pthread_setname_np(pImpl->oSendThread.native_handle(), "qkrdma-send");
    return &c;
}

std::mutex g_mtxCmContext;
ibv_context* g_pCmContext = nullptr;
}  // namespace

const char* RegistryDir()
{
    InitRegistry();
    return g_strRegistry.c_str();
}

namespace
{
// Every entry holds the port's one link-local GID; the host/device test addresses index 3.
constexpr int kGidCount = 4;

int QueryPortEx(ibv_context*, uint8_t nPort, ibv_port_attr* p, size_t)
{
    if (nPort != 1) return EINVAL;
    memset(p, 0, sizeof(*p));
    p->state = IBV_PORT_ACTIVE;
    p->max_mtu = IBV_MTU_4096;
    p->active_mtu = IBV_MTU_4096;
    p->gid_tbl_len = kGidCount;
    p->max_msg_sz = 1u << 31;
    p->pkey_tbl_len = 1;
    p->lid = static_cast<uint16_t>(kLid);
    p->sm_lid = static_cast<uint16_t>(kLid);
    p->lmc = 0;
    p->max_vl_num = 1;
    p->phys_state = 5;
    p->active_width = 2;
    p->active_speed = 32;
    p->link_layer = IBV_LINK_LAYER_INFINIBAND;
    return 0;
}

void FillQp(T_SOFT_QP* p, ibv_context* pCtx, ibv_pd* pPd, ibv_cq* pSend, ibv_cq* pRecv, ibv_srq* pSrq, ibv_qp_type eType,
            ibv_qp_cap& stCap, void* pvQpCtx, int nSqSigAll, ibv_xrcd* pXrcd)
{
    CContextImpl& oCtx = *Ctx(pCtx)->pImpl;
    ibv_qp& q = p->ex.qp_base;
    q.context = pCtx;
    q.qp_context = pvQpCtx;
    q.pd = pPd;
    q.send_cq = pSend;
    q.recv_cq = pRecv;
    q.srq = pSrq;
    q.state = IBV_QPS_RESET;
    q.qp_type = eType;
    pthread_mutex_init(&q.mutex, nullptr);
    pthread_cond_init(&q.cond, nullptr);
    stCap.max_inline_data = std::min(stCap.max_inline_data, kMaxInline);
    p->pState = new T_QP_STATE;
    p->pState->stCap = stCap;
    p->pState->bSqSigAll = nSqSigAll != 0;
    p->pState->pXrcd = pXrcd;
    ibv_qp_ex& x = p->ex;
    x.wr_start = WrStart;
    x.wr_complete = WrComplete;
    x.wr_abort = WrAbort;
    x.wr_send = WrSend;
    x.wr_send_imm = WrSendImm;
    x.wr_rdma_write = WrWrite;
    x.wr_rdma_write_imm = WrWriteImm;
    x.wr_rdma_read = WrRead;
    x.wr_atomic_cmp_swp = WrCmpSwp;
    x.wr_atomic_fetch_add = WrFetchAdd;
    x.wr_set_ud_addr = WrSetUdAddr;
    x.wr_set_xrc_srqn = WrSetXrcSrqn;
    x.wr_set_inline_data = WrSetInline;
    x.wr_set_sge = WrSetSge;
    std::lock_guard oLock(oCtx.mtx);
    q.qp_num = (oCtx.nCtxId << kQpIndexBits) | (oCtx.nNextQp++ & kQpIndexMask);
    q.handle = q.qp_num;
    oCtx.mapQps[q.qp_num] = p;
}

ibv_qp* CreateQpEx(ibv_context* pCtx, ibv_qp_init_attr_ex* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_qp_ex")) { errno = nErr; return nullptr; }
    switch (pAttr->qp_type)
    {
    case IBV_QPT_RC:
    case IBV_QPT_UC:
    case IBV_QPT_UD:
    case IBV_QPT_XRC_SEND:
    case IBV_QPT_XRC_RECV: break;
    default: errno = EOPNOTSUPP; return nullptr;
    }
    if (pAttr->cap.max_send_wr > 32768 || pAttr->cap.max_recv_wr > 32768) { errno = ENOMEM; return nullptr; }
    ibv_xrcd* pXrcd = (pAttr->comp_mask & IBV_QP_INIT_ATTR_XRCD) ? pAttr->xrcd : nullptr;
    if (pAttr->qp_type == IBV_QPT_XRC_RECV && pXrcd == nullptr) { errno = EINVAL; return nullptr; }
    auto* p = static_cast<T_SOFT_QP*>(calloc(1, sizeof(T_SOFT_QP)));
    ibv_pd* pPd = (pAttr->comp_mask & IBV_QP_INIT_ATTR_PD) ? pAttr->pd : nullptr;
    FillQp(p, pCtx, pPd, pAttr->send_cq, pAttr->recv_cq, pAttr->srq, pAttr->qp_type, pAttr->cap, pAttr->qp_context,
           pAttr->sq_sig_all, pXrcd);
    TraceObject('+', "qp", p);
    return &p->ex.qp_base;
}

ibv_cq_ex* CreateCqEx(ibv_context* pCtx, ibv_cq_init_attr_ex* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_cq_ex")) { errno = nErr; return nullptr; }
    if (pAttr->cqe == 0 || pAttr->cqe > 4 * 1024 * 1024) { errno = EINVAL; return nullptr; }
    auto* p = static_cast<T_SOFT_CQ*>(calloc(1, sizeof(T_SOFT_CQ)));
    p->cqx.context = pCtx;
    p->cqx.channel = pAttr->channel;
    p->cqx.cq_context = pAttr->cq_context;
    p->cqx.cqe = static_cast<int>(pAttr->cqe);
    // The device's thread and a polling caller each hold it briefly: a short spin before sleeping.
    pthread_mutexattr_t stMa;
    pthread_mutexattr_init(&stMa);
    pthread_mutexattr_settype(&stMa, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&p->cqx.mutex, &stMa);
    pthread_mutexattr_destroy(&stMa);
    pthread_cond_init(&p->cqx.cond, nullptr);
    p->pQueue = new std::deque<ibv_wc>;
    if (pAttr->channel) ++pAttr->channel->refcnt;
    TraceObject('+', "cq", p);
    return &p->cqx;
}

ibv_srq* CreateSrqEx(ibv_context* pCtx, ibv_srq_init_attr_ex* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_srq_ex")) { errno = nErr; return nullptr; }
    const bool bXrc = (pAttr->comp_mask & IBV_SRQ_INIT_ATTR_TYPE) && pAttr->srq_type == IBV_SRQT_XRC;
    if (bXrc && (!(pAttr->comp_mask & IBV_SRQ_INIT_ATTR_XRCD) || pAttr->xrcd == nullptr ||
                 !(pAttr->comp_mask & IBV_SRQ_INIT_ATTR_CQ) || pAttr->cq == nullptr))
    {
        errno = EINVAL;
        return nullptr;
    }
    auto* p = static_cast<T_SOFT_SRQ*>(calloc(1, sizeof(T_SOFT_SRQ)));
    p->srq.context = pCtx;
    p->srq.srq_context = pAttr->srq_context;
    p->srq.pd = pAttr->pd;
    p->srq.handle = NextId() & 0xFFFFFF;
    pthread_mutex_init(&p->srq.mutex, nullptr);
    pthread_cond_init(&p->srq.cond, nullptr);
    p->pQueue = new std::deque<T_RECV_WQE>;
    p->nMaxWr = std::max<uint32_t>(pAttr->attr.max_wr, 1);
    if (bXrc)
    {
        p->bXrc = true;
        p->pCq = pAttr->cq;
        p->pXrcd = pAttr->xrcd;
        CContextImpl& oCtx = *Ctx(pCtx)->pImpl;
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapXrcSrqs[p->srq.handle] = p;
    }
    TraceObject('+', "srq", p);
    return &p->srq;
}

ibv_mr* RegisterMr(ibv_pd* pPd, void* pvMap, size_t nMapLen, uint64_t nIova, size_t nLength, int nAccess)
{
    CContextImpl& oCtx = *Ctx(pPd->context)->pImpl;
    const void* pvPages = pvMap ? pvMap : reinterpret_cast<void*>(nIova);
    TouchPages(pvPages, nLength, PinPages(pvPages, nLength));
    auto* p = static_cast<T_SOFT_MR*>(calloc(1, sizeof(T_SOFT_MR)));
    p->mr.context = pPd->context;
    p->mr.pd = pPd;
    p->mr.addr = reinterpret_cast<void*>(nIova);
    p->mr.length = nLength;
    p->mr.lkey = p->mr.rkey = NextId();
    p->mr.handle = p->mr.lkey;
    p->nAccess = nAccess;
    p->pvMap = pvMap;
    p->nMapLen = nMapLen;
    p->nIova = nIova;
    if (!RegistryWrite(p->mr.lkey, *p))
    {
        const int nErr = errno;
        free(p);
        errno = nErr;
        return nullptr;
    }
    std::lock_guard oLock(oCtx.mtx);
    oCtx.mapMrs[p->mr.lkey] = p;
    TraceObject('+', "mr", p);
    return &p->mr;
}
}  // namespace
}  // namespace qksoftrdma

using namespace qksoftrdma;

// ---- the exported verbs ----
QK_EXPORT ibv_device** ibv_get_device_list(int* pnNum)
{
    InitRegistry();
    LoadFaultFile();
    const int n = g_strRegistry.empty() ? 0 : 1;
    if (pnNum) *pnNum = n;
    auto** pp = static_cast<ibv_device**>(calloc(2, sizeof(ibv_device*)));
    if (pp && n) pp[0] = &g_stDevice;
    return pp;
}

QK_EXPORT void ibv_free_device_list(ibv_device** pp) { free(pp); }
QK_EXPORT const char* ibv_get_device_name(ibv_device* p) { return p ? p->name : nullptr; }
QK_EXPORT ibv_context* ibv_open_device(ibv_device* p)
{
    if (p != &g_stDevice) { errno = ENODEV; return nullptr; }
    return OpenContext();
}

QK_EXPORT int ibv_close_device(ibv_context* pCtx)
{
    T_SOFT_CONTEXT* p = Ctx(pCtx);
    {
        // The connection manager's context lives as long as the process, as rdma-core's does,
        // whoever else closes it.
        std::lock_guard<std::mutex> oLock(g_mtxCmContext);
        if (pCtx == g_pCmContext) return 0;
    }
    StopContext(p->pImpl);
    delete p->pImpl;
    pthread_mutex_destroy(&pCtx->mutex);
    free(p);
    return 0;
}

QK_EXPORT int ibv_query_device(ibv_context* pCtx, ibv_device_attr* p)
{
    memset(p, 0, sizeof(*p));
    snprintf(p->fw_ver, sizeof(p->fw_ver), "1.0.0");
    p->node_guid = htobe64(0x0002c90300000001ULL);
    p->sys_image_guid = p->node_guid;
    p->max_mr_size = 1ULL << 40;
    p->page_size_cap = 4096;
    p->vendor_id = 0x0;
    p->vendor_part_id = 4119;   // a part that posts through the extended interface
    p->hw_ver = 1;
    p->max_qp = 4096;
    p->max_qp_wr = 32768;
    p->max_sge = 16;
    p->max_cq = 4096;
    p->max_cqe = 4 * 1024 * 1024;
    p->max_mr = 1 << 20;
    p->max_pd = 1 << 16;
    p->max_qp_rd_atom = 16;
    p->max_qp_init_rd_atom = 16;
    p->max_srq = 1024;
    p->max_srq_wr = 32768;
    p->max_srq_sge = 16;
    p->max_pkeys = 1;
    p->phys_port_cnt = 1;
    (void)pCtx;
    return 0;
}

QK_EXPORT int ibv_query_port(ibv_context* pCtx, uint8_t nPort, struct _compat_ibv_port_attr* p)
{
    // Callers hand a whole ibv_port_attr, as rdma-core's own wrapper does.
    return QueryPortEx(pCtx, nPort, reinterpret_cast<ibv_port_attr*>(p), sizeof(ibv_port_attr));
}

QK_EXPORT int ibv_query_gid(ibv_context*, uint8_t nPort, int nIndex, ibv_gid* pGid)
{
    if (nPort != 1 || nIndex < 0 || nIndex >= kGidCount) return -1;
    memset(pGid, 0, sizeof(*pGid));
    pGid->raw[0] = 0xfe;
    pGid->raw[1] = 0x80;
    pGid->raw[15] = static_cast<uint8_t>(kLid);
    return 0;
}

QK_EXPORT int _ibv_query_gid_ex(ibv_context* pCtx, uint32_t nPort, uint32_t nIndex, ibv_gid_entry* p, uint32_t, size_t)
{
    memset(p, 0, sizeof(*p));
    if (ibv_query_gid(pCtx, static_cast<uint8_t>(nPort), static_cast<int>(nIndex), &p->gid) != 0) return ENODATA;
    p->gid_index = nIndex;
    p->port_num = nPort;
    p->gid_type = IBV_GID_TYPE_IB;
    return 0;
}

QK_EXPORT ibv_pd* ibv_alloc_pd(ibv_context* pCtx) { return NewPlain<ibv_pd>(pCtx, "ibv_alloc_pd", "pd"); }

QK_EXPORT int ibv_dealloc_pd(ibv_pd* p) { return FreePlain(p, "pd"); }

QK_EXPORT ibv_mr* ibv_reg_mr_iova2(ibv_pd* pPd, void* pvAddr, size_t nLength, uint64_t nIova, unsigned int nAccess)
{
    if (const int nErr = FaultHit("ibv_reg_mr")) { errno = nErr; return nullptr; }
    if (nIova != reinterpret_cast<uintptr_t>(pvAddr)) { errno = EOPNOTSUPP; return nullptr; }
    return RegisterMr(pPd, nullptr, 0, nIova, nLength, static_cast<int>(nAccess));
}

QK_EXPORT ibv_mr* ibv_reg_mr(ibv_pd* pPd, void* pvAddr, size_t nLength, int nAccess)
{
    return ibv_reg_mr_iova2(pPd, pvAddr, nLength, reinterpret_cast<uintptr_t>(pvAddr), static_cast<unsigned>(nAccess));
}

QK_EXPORT ibv_mr* ibv_reg_dmabuf_mr(ibv_pd* pPd, uint64_t nOffset, size_t nLength, uint64_t nIova, int nFd, int nAccess)
{
    if (const int nErr = FaultHit("ibv_reg_dmabuf_mr")) { errno = nErr; return nullptr; }
    void* pv = ::mmap(nullptr, nLength, PROT_READ | PROT_WRITE, MAP_SHARED, nFd, static_cast<off_t>(nOffset));
    if (pv == MAP_FAILED) return nullptr;
    ibv_mr* p = RegisterMr(pPd, pv, nLength, nIova, nLength, nAccess);
    if (p == nullptr) ::munmap(pv, nLength);
    return p;
}

QK_EXPORT int ibv_dereg_mr(ibv_mr* pMr)
{
    auto* p = reinterpret_cast<T_SOFT_MR*>(pMr);
    CContextImpl& oCtx = *Ctx(pMr->context)->pImpl;
    {
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapMrs.erase(pMr->lkey);
        oCtx.nMrGen.fetch_add(1);
    }
    if (!g_strRegistry.empty()) ::unlink((g_strRegistry + "/mr/" + std::to_string(pMr->lkey)).c_str());
    if (p->pvMap) ::munmap(p->pvMap, p->nMapLen);
    TraceObject('-', "mr", p);
    free(p);
    return 0;
}

QK_EXPORT ibv_comp_channel* ibv_create_comp_channel(ibv_context* pCtx)
{
    if (const int nErr = FaultHit("ibv_create_comp_channel")) { errno = nErr; return nullptr; }
    int anFd[2];
    if (::pipe2(anFd, O_CLOEXEC) != 0) return nullptr;
    auto* p = static_cast<ibv_comp_channel*>(calloc(1, sizeof(ibv_comp_channel) + sizeof(int)));
    p->context = pCtx;
    p->fd = anFd[0];
    memcpy(p + 1, &anFd[1], sizeof(int));   // the write end follows the record
    TraceObject('+', "channel", p);
    return p;
}

QK_EXPORT int ibv_destroy_comp_channel(ibv_comp_channel* p)
{
    if (p->refcnt != 0) return EBUSY;
    int nWrite = -1;
    memcpy(&nWrite, p + 1, sizeof(int));
    ::close(p->fd);
    ::close(nWrite);
    TraceObject('-', "channel", p);
    free(p);
    return 0;
}

QK_EXPORT ibv_cq* ibv_create_cq(ibv_context* pCtx, int nCqe, void* pvCtx, ibv_comp_channel* pCh, int nVector)
{
    if (const int nErr = FaultHit("ibv_create_cq")) { errno = nErr; return nullptr; }
    ibv_cq_init_attr_ex st{};
    st.cqe = static_cast<uint32_t>(nCqe);
    st.cq_context = pvCtx;
    st.channel = pCh;
    st.comp_vector = static_cast<uint32_t>(nVector);
    ibv_cq_ex* p = CreateCqEx(pCtx, &st);
    return p ? ibv_cq_ex_to_cq(p) : nullptr;
}

QK_EXPORT int ibv_destroy_cq(ibv_cq* pCq)
{
    T_SOFT_CQ* p = Cq(pCq);
    if (p->cqx.channel) --p->cqx.channel->refcnt;
    delete p->pQueue;
    pthread_mutex_destroy(&p->cqx.mutex);
    pthread_cond_destroy(&p->cqx.cond);
    TraceObject('-', "cq", p);
    free(p);
    return 0;
}

QK_EXPORT int ibv_get_cq_event(ibv_comp_channel* pCh, ibv_cq** ppCq, void** ppvCtx)
{
    ibv_cq* pCq = nullptr;
    ssize_t n;
    do n = ::read(pCh->fd, &pCq, sizeof(pCq));
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(pCq))) return -1;
    *ppCq = pCq;
    *ppvCtx = pCq->cq_context;
    return 0;
}

QK_EXPORT void ibv_ack_cq_events(ibv_cq* pCq, unsigned int n) { pCq->comp_events_completed += n; }

QK_EXPORT ibv_srq* ibv_create_srq(ibv_pd* pPd, ibv_srq_init_attr* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_srq")) { errno = nErr; return nullptr; }
    ibv_srq_init_attr_ex st{};
    st.srq_context = pAttr->srq_context;
    st.attr = pAttr->attr;
    st.pd = pPd;
    return CreateSrqEx(pPd->context, &st);
}

QK_EXPORT int ibv_destroy_srq(ibv_srq* pSrq)
{
    auto* p = reinterpret_cast<T_SOFT_SRQ*>(pSrq);
    if (p->bXrc)
    {
        CContextImpl& oCtx = *Ctx(pSrq->context)->pImpl;
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapXrcSrqs.erase(pSrq->handle);
    }
    delete p->pQueue;
    pthread_mutex_destroy(&p->srq.mutex);
    pthread_cond_destroy(&p->srq.cond);
    TraceObject('-', "srq", p);
    free(p);
    return 0;
}

QK_EXPORT ibv_qp* ibv_create_qp(ibv_pd* pPd, ibv_qp_init_attr* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_qp")) { errno = nErr; return nullptr; }
    ibv_qp_init_attr_ex st{};
    st.qp_context = pAttr->qp_context;
    st.send_cq = pAttr->send_cq;
    st.recv_cq = pAttr->recv_cq;
    st.srq = pAttr->srq;
    st.cap = pAttr->cap;
    st.qp_type = pAttr->qp_type;
    st.sq_sig_all = pAttr->sq_sig_all;
    st.comp_mask = IBV_QP_INIT_ATTR_PD;
    st.pd = pPd;
    ibv_qp* p = CreateQpEx(pPd->context, &st);
    if (p) pAttr->cap = st.cap;
    return p;
}

QK_EXPORT ibv_qp_ex* ibv_qp_to_qp_ex(ibv_qp* p) { return &Qp(p)->ex; }

namespace qksoftrdma { namespace {
int ModifyQp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int nMask);

// A connected QP that may send from now on gets its link to the responder at once, as a card sets
// up its connection before the first request: the first requests do not wait for it.
void ConnectLink(T_SOFT_QP* pQp)
{
    ibv_qp& q = pQp->ex.qp_base;
    if ((q.qp_type != IBV_QPT_RC && q.qp_type != IBV_QPT_UC && q.qp_type != IBV_QPT_XRC_SEND) || LoadState(q) != IBV_QPS_RTS)
        return;
    CContextImpl& oCtx = *Ctx(q.context)->pImpl;
    uint32_t nPeer = 0;
    {
        std::lock_guard oLock(oCtx.mtx);
        nPeer = pQp->pState->stAttr.dest_qp_num >> kQpIndexBits;
    }
    if (nPeer == 0) return;   // no responder named yet
    // The links are the movers': made as one when none is moving. A mover may wait long for a
    // stopped responder, so a busy context leaves the link to the first request instead.
    if (oCtx.nQueued.load() != 0 || !ClaimMover(oCtx, pQp)) return;
    T_LINK* pLink = OutLink(oCtx, nPeer);
    // The responder makes the link's pages present when it takes it: waiting for that here keeps
    // the cost out of the first requests. One that has not taken it within a second does so later.
    for (int i = 0; i < 20 && pLink->pHead->nAttached.load() == 0 && !pLink->Gone() && !oCtx.bStop.load(); ++i)
    {
        const timespec stWait{0, 50L * 1000 * 1000};
        Futex(&pLink->pHead->nAttached, FUTEX_WAIT, 0, &stWait);
    }
    ReleaseMover(oCtx);
}
} }  // namespace qksoftrdma

QK_EXPORT int ibv_modify_qp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int nMask)
{
    if (const int nErr = FaultHit("ibv_modify_qp")) return nErr;
    const int nRet = ModifyQp(pIbQp, pAttr, nMask);
    if (nRet == 0 && (nMask & IBV_QP_STATE) && pAttr->qp_state == IBV_QPS_RTS) ConnectLink(Qp(pIbQp));
    if (nRet == 0 && (nMask & IBV_QP_STATE) && pAttr->qp_state == IBV_QPS_RESET)
    {
        // A reset QP forgets its queued and outstanding requests, as a card's does.
        CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
        PurgeSends(oCtx, Qp(pIbQp), false);
        std::lock_guard oLock(oCtx.mtxAck);
        oCtx.mapPending.erase(pIbQp->qp_num);
    }
    FlushAcks(*Ctx(pIbQp->context)->pImpl);
    return nRet;
}

namespace qksoftrdma { namespace {
int ModifyQp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int nMask)
{
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    T_QP_STATE& st = *pQp->pState;
    if (nMask & IBV_QP_STATE)
    {
        const ibv_qp_state eFrom = LoadState(*pIbQp), eTo = pAttr->qp_state;
        const bool bOk = eTo == IBV_QPS_RESET || eTo == IBV_QPS_ERR || (eFrom == IBV_QPS_RESET && eTo == IBV_QPS_INIT) ||
                         (eFrom == IBV_QPS_INIT && (eTo == IBV_QPS_INIT || eTo == IBV_QPS_RTR)) ||
                         (eFrom == IBV_QPS_RTR && eTo == IBV_QPS_RTS) || (eFrom == IBV_QPS_RTS && eTo == IBV_QPS_RTS);
        if (!bOk) return EINVAL;
        if (eTo == IBV_QPS_INIT && eFrom == IBV_QPS_RESET && !(nMask & IBV_QP_PORT)) return EINVAL;
        if (eTo == IBV_QPS_INIT && (nMask & IBV_QP_PORT) && pAttr->port_num != 1) return EINVAL;
        if (eTo == IBV_QPS_RTR && (pIbQp->qp_type == IBV_QPT_RC || pIbQp->qp_type == IBV_QPT_UC) &&
            !(nMask & IBV_QP_DEST_QPN))
            return EINVAL;
        StoreState(*pIbQp, eTo);
        st.stAttr.qp_state = eTo;
        if (eTo == IBV_QPS_RESET)
        {
            st.dqRecv.clear();
            st.dqPending.clear();
            st.bHaveCur = false;
        }
    }
    if (nMask & IBV_QP_QKEY) st.stAttr.qkey = pAttr->qkey;
    if (nMask & IBV_QP_PORT) st.stAttr.port_num = pAttr->port_num;
    if (nMask & IBV_QP_PKEY_INDEX) st.stAttr.pkey_index = pAttr->pkey_index;
    if (nMask & IBV_QP_ACCESS_FLAGS) st.stAttr.qp_access_flags = pAttr->qp_access_flags;
    if (nMask & IBV_QP_DEST_QPN) st.stAttr.dest_qp_num = pAttr->dest_qp_num;
    if (nMask & IBV_QP_RQ_PSN) st.stAttr.rq_psn = pAttr->rq_psn;
    if (nMask & IBV_QP_SQ_PSN) st.stAttr.sq_psn = pAttr->sq_psn;
    if (nMask & IBV_QP_PATH_MTU) st.stAttr.path_mtu = pAttr->path_mtu;
    if (nMask & IBV_QP_TIMEOUT) st.stAttr.timeout = pAttr->timeout;
    if (nMask & IBV_QP_RETRY_CNT) st.stAttr.retry_cnt = pAttr->retry_cnt;
    if (nMask & IBV_QP_RNR_RETRY) st.stAttr.rnr_retry = pAttr->rnr_retry;
    if (nMask & IBV_QP_MIN_RNR_TIMER) st.stAttr.min_rnr_timer = pAttr->min_rnr_timer;
    if (nMask & IBV_QP_MAX_QP_RD_ATOMIC) st.stAttr.max_rd_atomic = pAttr->max_rd_atomic;
    if (nMask & IBV_QP_MAX_DEST_RD_ATOMIC) st.stAttr.max_dest_rd_atomic = pAttr->max_dest_rd_atomic;
    if (nMask & IBV_QP_AV)
    {
        st.stAttr.ah_attr = pAttr->ah_attr;
        st.stAttr.ah_attr.static_rate = 0;   // no rate limiter: a requested rate is not granted
    }
    if (nMask & IBV_QP_RATE_LIMIT) st.stAttr.rate_limit = pAttr->rate_limit;
    if (LoadState(*pIbQp) == IBV_QPS_RTR || LoadState(*pIbQp) == IBV_QPS_RTS) DrainPending(oCtx, pQp);
    return 0;
}
} }  // namespace qksoftrdma

QK_EXPORT int ibv_query_qp(ibv_qp* pIbQp, ibv_qp_attr* pAttr, int, ibv_qp_init_attr* pInit)
{
    if (const int nErr = FaultHit("ibv_query_qp")) return nErr;
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    std::lock_guard oLock(oCtx.mtx);
    *pAttr = pQp->pState->stAttr;
    pAttr->qp_state = LoadState(*pIbQp);
    pAttr->cap = pQp->pState->stCap;
    if (pInit)
    {
        memset(pInit, 0, sizeof(*pInit));
        pInit->send_cq = pIbQp->send_cq;
        pInit->recv_cq = pIbQp->recv_cq;
        pInit->srq = pIbQp->srq;
        pInit->cap = pQp->pState->stCap;
        pInit->qp_type = pIbQp->qp_type;
        pInit->sq_sig_all = pQp->pState->bSqSigAll;
    }
    return 0;
}

QK_EXPORT int ibv_destroy_qp(ibv_qp* pIbQp)
{
    T_SOFT_QP* pQp = Qp(pIbQp);
    CContextImpl& oCtx = *Ctx(pIbQp->context)->pImpl;
    pQp->pState->bLeaving = true;   // a send waiting for room in a link gives up
    WakeRoomWaiters(oCtx);
    PurgeSends(oCtx, pQp, true);
    {
        std::lock_guard oLock(oCtx.mtx);
        oCtx.mapQps.erase(pIbQp->qp_num);
    }
    {
        std::lock_guard oLock(oCtx.mtxAck);
        oCtx.mapPending.erase(pIbQp->qp_num);
    }
    delete pQp->pState;
    pthread_mutex_destroy(&pIbQp->mutex);
    pthread_cond_destroy(&pIbQp->cond);
    TraceObject('-', "qp", pQp);
    free(pQp);
    return 0;
}

QK_EXPORT ibv_ah* ibv_create_ah(ibv_pd* pPd, ibv_ah_attr* pAttr)
{
    if (const int nErr = FaultHit("ibv_create_ah")) { errno = nErr; return nullptr; }
    if (pAttr->port_num != 1) { errno = EINVAL; return nullptr; }
    auto* p = static_cast<T_SOFT_AH*>(calloc(1, sizeof(T_SOFT_AH)));
    p->ah.context = pPd->context;
    p->ah.pd = pPd;
    p->stAttr = *pAttr;
    TraceObject('+', "ah", p);
    return &p->ah;
}

QK_EXPORT ibv_ah* ibv_create_ah_from_wc(ibv_pd* pPd, ibv_wc* pWc, ibv_grh*, uint8_t nPort)
{
    ibv_ah_attr st{};
    st.dlid = pWc->slid;
    st.sl = pWc->sl;
    st.port_num = nPort;
    return ibv_create_ah(pPd, &st);
}

QK_EXPORT int ibv_destroy_ah(ibv_ah* p)
{
    TraceObject('-', "ah", p);
    free(p);
    return 0;
}

// ---- test hooks ----
QK_EXPORT void qksim_rdma_trace_enable(int nEnable)
{
    std::lock_guard<std::mutex> oLock(g_mtxTrace);
    g_bTrace = nEnable != 0;
    g_strTrace.clear();
}

QK_EXPORT size_t qksim_rdma_trace_take(char* pcBuf, size_t nLen)
{
    std::lock_guard<std::mutex> oLock(g_mtxTrace);
    const size_t n = nLen ? std::min(nLen - 1, g_strTrace.size()) : 0;
    if (nLen)
    {
        memcpy(pcBuf, g_strTrace.data(), n);
        pcBuf[n] = '\0';
    }
    g_strTrace.clear();
    return n;
}

QK_EXPORT int qksim_rdma_set_faults(const char* pcText)
{
    InitRegistry();
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    ParseFaults(pcText);
    return static_cast<int>(g_vFaults.size());
}

QK_EXPORT int qksim_rdma_fault_hit(const char* pcOp)
{
    InitRegistry();
    LoadFaultFile();
    return FaultHit(pcOp);
}

QK_EXPORT ibv_context* qksim_rdma_cm_context()
{
    std::lock_guard<std::mutex> oLock(g_mtxCmContext);
    if (g_pCmContext == nullptr) g_pCmContext = OpenContext();
    return g_pCmContext;
}
