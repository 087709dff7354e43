#pragma once

// dma-bufs kept mapped between card-memory reads. Allocating, mapping, faulting in, unmapping
// (with a TLB flush on every CPU the process runs on) and closing a buffer for every read cost far
// more than the read itself; a die's poll thread reads many spans a second, so each die keeps its
// buffer and a read costs the DMA start and one copy.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "driver/SysPort.h"
#include "log/Singleton.h"

namespace qktools {

/// A dma-buf descriptor the driver handed out for a die and its mapping: released together.
class CDmaBuf
{
public:
    CDmaBuf() noexcept = default;
    CDmaBuf(CDmaBuf&& oOther) noexcept;
    CDmaBuf& operator=(CDmaBuf&& oOther) noexcept;
    CDmaBuf(const CDmaBuf&) = delete;
    CDmaBuf& operator=(const CDmaBuf&) = delete;
    ~CDmaBuf() { Reset(); }

    /// Takes ownership of a descriptor of nSize bytes allocated for nDieIndex; not yet mapped.
    void Adopt(int nFd, size_t nSize, uint32_t nDieIndex) noexcept;
    /// Maps the whole buffer shared, readable and writable. @return false when the mapping failed.
    bool Map() noexcept;
    /// Unmaps and closes.
    void Reset() noexcept;

    int Fd() const noexcept { return m_oFd.Get(); }
    uint8_t* Data() const noexcept { return m_oMap.Bytes(); }
    size_t Size() const noexcept { return m_nSize; }
    uint32_t DieIndex() const noexcept { return m_nDieIndex; }
    bool IsMapped() const noexcept { return m_oMap.IsMapped(); }

private:
    friend class CDmaBufCache;

    CPortFd m_oFd;
    CPortMapping m_oMap;   // after the descriptor: unmapped before it is closed
    size_t m_nSize = 0;
    uint32_t m_nDieIndex = 0;
    uint64_t m_nEpoch = 0;   // the cache's epoch when the buffer was asked for
};

/// The process's idle mapped dma-bufs, a few per die. A buffer is taken out for one transfer and
/// handed back after it, so concurrent readers of a die never share one. Everything is dropped
/// when the cards or the driver may have changed (the device model's start and end, a change of
/// cards seen), and a buffer the driver refuses is dropped by its user; a buffer asked for before
/// a drop is not kept when handed back.
class CDmaBufCache : public CSingleton<CDmaBufCache>
{
public:
    /// Buffers above this size are used for one transfer only.
    static constexpr size_t kMaxKeptSize = 4u << 20;
    /// Idle buffers kept per die: one per concurrent reader in the usual case of one.
    static constexpr size_t kKeptPerDie = 2;

    CDmaBufCache();
    ~CDmaBufCache() override = default;

    /// The smallest idle mapped buffer of the die holding at least nSize bytes, or an empty one
    /// for the caller to fill (Adopt, Map) and hand back.
    CDmaBuf Take(uint32_t nDieIndex, size_t nSize) noexcept;
    /// Keeps a mapped buffer for later transfers of its die, or releases it.
    void Give(CDmaBuf&& oBuf) noexcept;
    /// Releases every idle buffer; those in use are released when handed back.
    void DropAll() noexcept;
    /// Idle buffers kept now.
    size_t IdleCount();

private:
    static void LockForFork() noexcept;
    static void UnlockInParent() noexcept;
    static void UnlockInChild() noexcept;

    std::mutex m_mtx;
    std::vector<CDmaBuf> m_vIdle;
    uint64_t m_nEpoch = 1;
};

} // namespace qktools
