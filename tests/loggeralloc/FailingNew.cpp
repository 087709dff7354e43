/*
 * Replaces the global operator new and delete so that a test can make one chosen allocation fail.
 * The new forms all go through Allocate, which asks Chosen whether the request matches the armed
 * choice and otherwise takes memory from the C heap; AllocateOrThrow turns a null into
 * std::bad_alloc. A test arms the choice with FailNextAllocation, runs the code, then calls
 * TakeAllocationFailed to learn whether it was hit and to disarm it.
 */
#include "FailingNew.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qktest {

namespace {

// Guards the plain size and name below: they are written before its release store and read after
// an acquire load sees it true.
std::atomic<bool> g_bArmed{false};
std::atomic<bool> g_bFailed{false};
size_t g_nSize = 0;
char g_acThread[16] = {};   // a thread name's room, its NUL included

/// Whether this allocation is the chosen one; then the choice is spent.
bool Chosen(size_t nSize) noexcept
{
    if (!g_bArmed.load(std::memory_order_acquire) || (g_nSize != 0 && nSize != g_nSize))
        return false;
    if (g_acThread[0] != '\0')
    {
        char acName[16] = {};
        if (::prctl(PR_GET_NAME, acName) != 0 || std::strncmp(acName, g_acThread, sizeof(acName)) != 0)
            return false;
    }
    // Two threads can both match up to here; the exchange lets just one of them fail.
    if (!g_bArmed.exchange(false))
        return false;
    g_bFailed.store(true);
    return true;
}

void* Allocate(size_t nSize, size_t nAlign) noexcept
{
    if (Chosen(nSize))
        return nullptr;
    // malloc(0) may return null, which the callers would take for a failure.
    if (nSize == 0)
        nSize = 1;
    // The forms without an alignment pass 0 and end here.
    if (nAlign <= alignof(std::max_align_t))
        return std::malloc(nSize);
    void* pv = nullptr;
    return ::posix_memalign(&pv, nAlign, nSize) == 0 ? pv : nullptr;
}

void* AllocateOrThrow(size_t nSize, size_t nAlign)
{
    if (void* pv = Allocate(nSize, nAlign))
        return pv;
    throw std::bad_alloc();
}

} // namespace

void FailNextAllocation(size_t nSize, const char* pcThread)
{
    g_nSize = nSize;
    std::memset(g_acThread, 0, sizeof(g_acThread));
    // Copies at most 15 characters, so the zeroed last byte still ends the name.
    if (pcThread != nullptr)
        std::strncpy(g_acThread, pcThread, sizeof(g_acThread) - 1);
    g_bFailed.store(false);
    g_bArmed.store(true, std::memory_order_release);
}

bool TakeAllocationFailed()
{
    g_bArmed.store(false);
    return g_bFailed.exchange(false);
}

} // namespace qktest

using qktest::Allocate;
using qktest::AllocateOrThrow;

void* operator new(size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return AllocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return AllocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, static_cast<size_t>(a)); }

// Memory from malloc and from posix_memalign both goes back through free, so size and alignment
// can be ignored.
void operator delete(void* pv) noexcept { std::free(pv); }
void operator delete[](void* pv) noexcept { std::free(pv); }
void operator delete(void* pv, size_t) noexcept { std::free(pv); }
void operator delete[](void* pv, size_t) noexcept { std::free(pv); }
void operator delete(void* pv, const std::nothrow_t&) noexcept { std::free(pv); }
void operator delete[](void* pv, const std::nothrow_t&) noexcept { std::free(pv); }
void operator delete(void* pv, std::align_val_t) noexcept { std::free(pv); }
void operator delete[](void* pv, std::align_val_t) noexcept { std::free(pv); }
void operator delete(void* pv, size_t, std::align_val_t) noexcept { std::free(pv); }
void operator delete[](void* pv, size_t, std::align_val_t) noexcept { std::free(pv); }
void operator delete(void* pv, std::align_val_t, const std::nothrow_t&) noexcept { std::free(pv); }
void operator delete[](void* pv, std::align_val_t, const std::nothrow_t&) noexcept { std::free(pv); }
