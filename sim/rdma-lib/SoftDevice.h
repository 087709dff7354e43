#pragma once
// The software RDMA device's own objects and the calls its parts make of each other: the wire
// records and links between contexts, the verbs objects behind the library's handles, and each
// part's entry points (links, faults, completions and memory, responder, requester, contexts).
#include "SoftRdma.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <ctime>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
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

namespace qksoftrdma
{
constexpr uint32_t kMagic = 0x514b5244;   // "QKRD"
constexpr uint32_t kMaxInline = 512;
constexpr uint32_t kQpIndexBits = 12;
constexpr uint32_t kQpIndexMask = (1u << kQpIndexBits) - 1;
// The queue pairs a context holds at once, as the device advertises it: every index of a number
// is one of them, so that no two live pairs ever share a number.
constexpr uint32_t kMaxQp = 1u << kQpIndexBits;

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

// The host's registry directory (under QKTOOLS_SIM), once InitRegistry has run.
extern std::string g_strRegistry;

void DmaCopy(void* pDst, const void* pSrc, size_t nLen);
void RingCopy(char* pDst, const char* pSrc, size_t nLen);
uint32_t NextId();
std::string SocketName(uint32_t nCtxId);
socklen_t AbstractAddr(const std::string& strName, sockaddr_un& stAddr);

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

enum E_PINNED { PINNED_NONE, PINNED_READ, PINNED_WRITE };
E_PINNED PinPages(const void* pv, size_t nLen);
void TouchPages(const void* pv, size_t nLen, E_PINNED ePinned);
void TouchLink(char* pcMap, bool bRequester);
long Futex(std::atomic<uint32_t>* p, int nOp, uint32_t nVal, const timespec* pt);
void WakeRoom(T_LINK_HEAD& h);
uint32_t RingingCpu();
bool Doorbell(int nSock, T_LINK& oLink);
void UnmapLink(T_LINK* p);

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

// Faults armed by the host's rules, and the call trace.
void LoadFaultFile();
int FaultHit(const char* pcOp);
void HoldPoint(const char* pcOp);
// Whether any rule is armed: a hot path tests it before it calls into the rules.
extern std::atomic<bool> g_bAnyFaults;
void NoteWait(const char* pcWhat);
int AnswerDelayMs();
void Trace(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));
void TraceObject(char cSign, const char* pcKind, const void* pv);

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

inline T_SOFT_CONTEXT* Ctx(ibv_context* p)
{
    return reinterpret_cast<T_SOFT_CONTEXT*>(reinterpret_cast<char*>(p) - offsetof(verbs_context, context));
}
inline T_SOFT_QP* Qp(ibv_qp* p) { return reinterpret_cast<T_SOFT_QP*>(p); }
inline T_SOFT_CQ* Cq(ibv_cq* p) { return reinterpret_cast<T_SOFT_CQ*>(p); }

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
    // Set while the progress thread writes answers and then shows the receive completions they
    // acknowledge: a poll of an empty queue meanwhile waits for the pass, so that no caller that
    // could have learnt of an acknowledgement (a peer that then left) finds its completion missing.
    std::atomic<int> nAnswering{0};
    // The progress thread sleeps without a bound (nothing outstanding when it looked): a request
    // sent meanwhile wakes it, so that it asks after that request's responder in time.
    std::atomic<uint32_t> nUnboundedSleep{0};
    std::unordered_map<uint32_t, T_LINK*> mapIn;   // progress thread only
};

extern ibv_device g_stDevice;
void InitRegistry();

// Completions and memory.
void PushWc(ibv_cq* pCq, const ibv_wc& stWc);
int PollCq(ibv_cq* pCq, int nEntries, ibv_wc* pWc);
int ReqNotifyCq(ibv_cq* pCq, int);
char* RegionPointer(const T_SOFT_MR& st, uint64_t nAddr, uint64_t nLen, int nNeed);
char* LocalPointer(CContextImpl& oCtx, uint32_t nKey, uint64_t nAddr, uint64_t nLen, int nNeed);
const T_SOFT_MR* MoverRegion(CContextImpl& oCtx, uint32_t nKey);
bool RegistryWrite(uint32_t nKey, const T_SOFT_MR& st);
bool RemoteKey(CContextImpl& oCtx, uint32_t nKey, T_REMOTE_MR& stOut);

// The QP state is read by the device's threads while the caller moves it, so it is accessed whole.
inline ibv_qp_state LoadState(ibv_qp& q) { return std::atomic_ref<ibv_qp_state>(q.state).load(); }
inline void StoreState(ibv_qp& q, ibv_qp_state e) { std::atomic_ref<ibv_qp_state>(q.state).store(e); }

// XRC is as reliable as RC: a request that is not answered fails.
inline bool Reliable(const ibv_qp& q)
{
    return q.qp_type == IBV_QPT_RC || q.qp_type == IBV_QPT_XRC_SEND || q.qp_type == IBV_QPT_XRC_RECV;
}

// Connected transports: the responder answers each request it took, and the requester completes
// its requests in posting order once answered. An unreliable connection's requests never fail
// for want of an answer; they complete once the responder took them (landed or dropped), so a
// completion the sender sees is never ahead of the bytes.
inline bool Answered(const ibv_qp& q) { return Reliable(q) || q.qp_type == IBV_QPT_UC; }

// The responder and the progress thread.
ibv_cq* RecvCq(CContextImpl& oCtx, T_SOFT_QP* pQp, uint32_t nSrqn);
void DrainPending(CContextImpl& oCtx, T_SOFT_QP* pQp);
void WakeProgress(CContextImpl& oCtx);
void FlushAcks(CContextImpl& oCtx);
size_t ConsumeAnswers(CContextImpl& oCtx, T_LINK& oLink);
void ProgressThread(CContextImpl* pCtx);

// How the device's threads are scheduled.
void MoveOff(int nCpu);
void ShortSlice();

// What the device chose for the process, said on closing when QKSIM_RDMA_CHOICES names a file.
void NoteSlice(bool bGranted);
void NoteMove();
void NoteThreadCpu(bool bProgress);
void NoteRegion(const void* pv, size_t nLen, E_PINNED ePinned);
void ReportChoices();

// The requester: its completions, its mover and the posts.
void MarkFailed(T_PENDING& st, ibv_wc_status e);
void Advance(CContextImpl& oCtx, uint32_t nQpn);
void ApplyAnswer(CContextImpl& oCtx, const T_ANSWER& stAns);
size_t FailGone(CContextImpl& oCtx, uint32_t nPeer);
T_LINK* OutLink(CContextImpl& oCtx, uint32_t nPeer);
void WakeRoomWaiters(CContextImpl& oCtx);
bool ClaimMover(CContextImpl& oCtx, T_SOFT_QP* pQp);
void ReleaseMover(CContextImpl& oCtx);
void SendThread(CContextImpl* pCtx);
int FaultedStatus(CContextImpl& oCtx);
int PostSendList(T_SOFT_QP* pQp, ibv_send_wr* pWr, ibv_send_wr** ppBad);
void PurgeSends(CContextImpl& oCtx, T_SOFT_QP* pQp, bool bWait);
int PostSend(ibv_qp* pQp, ibv_send_wr* pWr, ibv_send_wr** ppBad);
int PostRecv(ibv_qp* pIbQp, ibv_recv_wr* pWr, ibv_recv_wr** ppBad);
int PostSrqRecv(ibv_srq* pSrq, ibv_recv_wr* pWr, ibv_recv_wr** ppBad);

// The extended work-request interface of a new QP.
void SetWrOps(ibv_qp_ex& x);

// Contexts and the objects made through them.
ibv_context* OpenContext();
int QueryPortEx(ibv_context*, uint8_t nPort, ibv_port_attr* p, size_t);
ibv_qp* CreateQpEx(ibv_context* pCtx, ibv_qp_init_attr_ex* pAttr);
ibv_cq_ex* CreateCqEx(ibv_context* pCtx, ibv_cq_init_attr_ex* pAttr);
ibv_srq* CreateSrqEx(ibv_context* pCtx, ibv_srq_init_attr_ex* pAttr);
ibv_mr* RegisterMr(ibv_pd* pPd, void* pvMap, size_t nMapLen, uint64_t nIova, size_t nLength, int nAccess);
void StopContext(CContextImpl* p);
// Every entry holds the port's one link-local GID; the host/device test addresses index 3.
inline constexpr int kGidCount = 4;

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
}  // namespace qksoftrdma
