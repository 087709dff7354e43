#include "SimFileMaps.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

namespace qktools::sim {

namespace {

// The table is read by the signal handler, so it is made of lock-free atomics in chunks that are
// never freed: writers (map, unmap) serialise on a mutex, the handler takes none. A slot is a
// seqlock: its writer makes nSeq odd while it changes the slot, and the handler maps only a base
// and a length it read whole, never one mapping's base with another's length.
struct T_MAP_SLOT
{
    std::atomic<uint32_t> nSeq{0};
    std::atomic<uintptr_t> nBase{0};   // 0: free
    std::atomic<size_t> nLen{0};
    std::atomic<const void*> pvOwner{nullptr};
    std::atomic<uint32_t> nCut{0};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
              std::atomic<const void*>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

struct T_MAP_CHUNK
{
    T_MAP_SLOT aSlot[256];
    std::atomic<T_MAP_CHUNK*> pNext{nullptr};
};

T_MAP_CHUNK g_oFirstChunk;
std::mutex g_mtxTable;
std::atomic<uint64_t> g_nCuts{0};
std::atomic<uint32_t> g_nInHandler{0};   // handlers between their first look at the table and their return
std::atomic<T_HOST_FILE_HOOKS*> g_pHooks{nullptr};
uintptr_t g_nPageMask = 0;
struct sigaction g_stPrevious;
std::once_flag g_onceHandler;

/// Hands a SIGBUS that is not ours to what was there before: its handler, or the default action,
/// which ends the process as if this handler had never been there.
void Chain(int nSig, siginfo_t* pInfo, void* pvContext) noexcept
{
    if (g_stPrevious.sa_flags & SA_SIGINFO)
    {
        g_stPrevious.sa_sigaction(nSig, pInfo, pvContext);
        return;
    }
    if (g_stPrevious.sa_handler != SIG_DFL && g_stPrevious.sa_handler != SIG_IGN)
    {
        g_stPrevious.sa_handler(nSig);
        return;
    }
    // The signal is sent again to this thread, to be delivered as the handler is left: a SIGBUS that
    // was sent, and a fault with its own address and cause. A fault merely taken again on return would
    // meet its range as it is by then, which an unmap waiting for this handler may have given back,
    // and another mapping taken: a SIGSEGV, or an access that goes through.
    struct sigaction stDefault = {};
    stDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &stDefault, nullptr);
    if (pInfo->si_code <= 0)
        ::raise(SIGBUS);
    else
        (void)::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGBUS, pInfo);
    if (T_HOST_FILE_HOOKS* pHooks = g_pHooks.load(std::memory_order_acquire); pHooks && pHooks->pfnPassedOn)
        pHooks->pfnPassedOn();
}

/// Writers, under g_mtxTable: the slot's readers see either all of a change or none of it.
void BeginChange(T_MAP_SLOT& stSlot) noexcept
{
    stSlot.nSeq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}
void EndChange(T_MAP_SLOT& stSlot) noexcept
{
    stSlot.nSeq.fetch_add(1, std::memory_order_release);
}

/// The slot's base and length as one writer left them. A writer is another thread (the faulting one
/// touches no host file while it changes the table), a few stores from its end: waited for.
void ReadWhole(const T_MAP_SLOT& stSlot, uintptr_t& nBase, size_t& nLen) noexcept
{
    T_HOST_FILE_HOOKS* pHooks = g_pHooks.load(std::memory_order_acquire);
    for (;;)
    {
        const uint32_t nSeq = stSlot.nSeq.load(std::memory_order_acquire);
        if (nSeq & 1)
        {
            if (pHooks && pHooks->pfnWaitsForChange)
                pHooks->pfnWaitsForChange();
            ::sched_yield();
            continue;
        }
        nBase = stSlot.nBase.load(std::memory_order_relaxed);
        if (pHooks && pHooks->pfnBetweenReads && nBase != 0)
            pHooks->pfnBetweenReads(nBase);
        nLen = stSlot.nLen.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (stSlot.nSeq.load(std::memory_order_relaxed) == nSeq)
            return;
    }
}

extern "C" void OnHostFileFault(int nSig, siginfo_t* pInfo, void* pvContext)
{
    const int nSaved = errno;
    const uintptr_t nAddr = reinterpret_cast<uintptr_t>(pInfo->si_addr);
    // Only a fault on an access past the end of a mapped file, not a SIGBUS sent by a process.
    if (pInfo->si_code == BUS_ADRERR)
    {
        // Counted before the table is read: an unmap that frees a slot this handler may have read
        // gives the range back only once the handler has returned.
        g_nInHandler.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (T_MAP_CHUNK* pChunk = &g_oFirstChunk; pChunk; pChunk = pChunk->pNext.load(std::memory_order_acquire))
        {
            for (T_MAP_SLOT& stSlot : pChunk->aSlot)
            {
                uintptr_t nBase = 0;
                size_t nLen = 0;
                ReadWhole(stSlot, nBase, nLen);
                if (nBase == 0 || nAddr < nBase || nAddr - nBase >= nLen)
                    continue;
                // The file ends before the faulting page, so every page after it is past its end
                // too. The system call itself, not the C library's mmap, which a sanitizer wraps.
                const uintptr_t nFrom = nAddr & g_nPageMask;
                const long nMapped = ::syscall(SYS_mmap, nFrom, nBase + nLen - nFrom, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
                if (nMapped != static_cast<long>(nFrom))
                    break;   // the process cannot go on with this mapping
                stSlot.nCut.store(1, std::memory_order_release);
                g_nCuts.fetch_add(1, std::memory_order_acq_rel);
                g_nInHandler.fetch_sub(1, std::memory_order_release);
                errno = nSaved;
                return;
            }
        }
        g_nInHandler.fetch_sub(1, std::memory_order_release);
    }
    errno = nSaved;
    Chain(nSig, pInfo, pvContext);
}

void InstallHandler() noexcept
{
    g_nPageMask = ~(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
    struct sigaction st = {};
    st.sa_sigaction = OnHostFileFault;
    st.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigemptyset(&st.sa_mask);
    ::sigaction(SIGBUS, &st, &g_stPrevious);
}

/// A free slot, in a new chunk when every one is taken; null without memory. Under g_mtxTable.
T_MAP_SLOT* FreeSlot() noexcept
{
    T_MAP_CHUNK* pChunk = &g_oFirstChunk;
    for (;;)
    {
        for (T_MAP_SLOT& stSlot : pChunk->aSlot)
            if (stSlot.nBase.load(std::memory_order_relaxed) == 0)
                return &stSlot;
        T_MAP_CHUNK* pNext = pChunk->pNext.load(std::memory_order_relaxed);
        if (!pNext)
        {
            pNext = new (std::nothrow) T_MAP_CHUNK;
            if (!pNext)
                return nullptr;
            pChunk->pNext.store(pNext, std::memory_order_release);
        }
        pChunk = pNext;
    }
}

} // namespace

void CSimFileCalls::Munmap(void* pv, size_t nLen) noexcept
{
    T_HOST_FILE_HOOKS* pHooks = g_pHooks.load(std::memory_order_acquire);
    {
        std::lock_guard lk(g_mtxTable);
        for (T_MAP_CHUNK* pChunk = &g_oFirstChunk; pChunk; pChunk = pChunk->pNext.load(std::memory_order_relaxed))
            for (T_MAP_SLOT& stSlot : pChunk->aSlot)
                if (stSlot.nBase.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(pv))
                {
                    BeginChange(stSlot);
                    if (pHooks && pHooks->pfnMidChange)
                        pHooks->pfnMidChange(reinterpret_cast<uintptr_t>(pv));
                    stSlot.nBase.store(0, std::memory_order_relaxed);
                    EndChange(stSlot);
                }
    }
    if (pHooks && pHooks->pfnSlotFreed)
        pHooks->pfnSlotFreed(reinterpret_cast<uintptr_t>(pv));
    // A handler that read the slot before it was freed may still map zero pages over the range: the
    // range stays this mapping's until then, so that they never land on a mapping made after it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (g_nInHandler.load(std::memory_order_acquire) != 0)
        ::sched_yield();
    ::munmap(pv, nLen);
}

CSimFileMapping MapHostFile(int nFd, size_t nLen, off_t nOffset, const void* pvOwner) noexcept
{
    std::call_once(g_onceHandler, InstallHandler);
    CSimFileMapping oMap = CSimFileMapping::Map(nFd, nLen, PROT_READ | PROT_WRITE, MAP_SHARED, nOffset);
    if (!oMap.IsMapped())
        return oMap;
    std::lock_guard lk(g_mtxTable);
    T_MAP_SLOT* pSlot = FreeSlot();
    if (!pSlot)
    {
        // Unguarded, a cut of the file would end the process: better no mapping.
        oMap.Reset();
        errno = ENOMEM;
        return oMap;
    }
    BeginChange(*pSlot);
    pSlot->nLen.store(nLen, std::memory_order_relaxed);
    pSlot->pvOwner.store(pvOwner, std::memory_order_relaxed);
    pSlot->nCut.store(0, std::memory_order_relaxed);
    pSlot->nBase.store(reinterpret_cast<uintptr_t>(oMap.Get()), std::memory_order_release);
    EndChange(*pSlot);
    return oMap;
}

uint64_t FileCutCount() noexcept
{
    return g_nCuts.load(std::memory_order_acquire);
}

void NoteFileCut() noexcept
{
    g_nCuts.fetch_add(1, std::memory_order_acq_rel);
}

void SetHostFileHooks(T_HOST_FILE_HOOKS* pHooks) noexcept
{
    g_pHooks.store(pHooks, std::memory_order_release);
}

bool OwnerCut(const void* pvOwner) noexcept
{
    for (T_MAP_CHUNK* pChunk = &g_oFirstChunk; pChunk; pChunk = pChunk->pNext.load(std::memory_order_acquire))
        for (const T_MAP_SLOT& stSlot : pChunk->aSlot)
            if (stSlot.nBase.load(std::memory_order_acquire) != 0 &&
                stSlot.pvOwner.load(std::memory_order_relaxed) == pvOwner &&
                stSlot.nCut.load(std::memory_order_acquire) != 0)
                return true;
    return false;
}

} // namespace qktools::sim
