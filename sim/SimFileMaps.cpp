#include "SimFileMaps.h"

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
// never freed: writers (map, unmap) serialise on a mutex, the handler takes none.
struct T_MAP_SLOT
{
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
    // A fault is taken again on return and then ends the process; a SIGBUS that was sent is raised
    // again, to be delivered once the handler is left.
    struct sigaction stDefault = {};
    stDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &stDefault, nullptr);
    if (pInfo->si_code <= 0)
        ::raise(SIGBUS);
}

extern "C" void OnHostFileFault(int nSig, siginfo_t* pInfo, void* pvContext)
{
    const int nSaved = errno;
    const uintptr_t nAddr = reinterpret_cast<uintptr_t>(pInfo->si_addr);
    // Only a fault on an access past the end of a mapped file, not a SIGBUS sent by a process.
    if (pInfo->si_code == BUS_ADRERR)
    {
        for (T_MAP_CHUNK* pChunk = &g_oFirstChunk; pChunk; pChunk = pChunk->pNext.load(std::memory_order_acquire))
        {
            for (T_MAP_SLOT& stSlot : pChunk->aSlot)
            {
                const uintptr_t nBase = stSlot.nBase.load(std::memory_order_acquire);
                const size_t nLen = stSlot.nLen.load(std::memory_order_relaxed);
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
                errno = nSaved;
                return;
            }
        }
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
    {
        std::lock_guard lk(g_mtxTable);
        for (T_MAP_CHUNK* pChunk = &g_oFirstChunk; pChunk; pChunk = pChunk->pNext.load(std::memory_order_relaxed))
            for (T_MAP_SLOT& stSlot : pChunk->aSlot)
                if (stSlot.nBase.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(pv))
                    stSlot.nBase.store(0, std::memory_order_release);
    }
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
    pSlot->nLen.store(nLen, std::memory_order_relaxed);
    pSlot->pvOwner.store(pvOwner, std::memory_order_relaxed);
    pSlot->nCut.store(0, std::memory_order_relaxed);
    pSlot->nBase.store(reinterpret_cast<uintptr_t>(oMap.Get()), std::memory_order_release);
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
