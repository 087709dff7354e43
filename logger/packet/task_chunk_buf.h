#pragma once

#include <cstddef>
#include <cstdint>

#define LOG_CHUNK_BUF_KEEP (16u << 20)   // free chunk room kept for reuse, in bytes, at most

/// Room for one chunk (head, read span and its padding). A busy collector makes a chunk per core
/// and pass, up to 1 MiB each: the room comes from a process-wide free list and goes back to it,
/// instead of being allocated, zeroed and freed every time. The list keeps rooms by power-of-two
/// size (so a small chunk never holds a large room) and at most LOG_CHUNK_BUF_KEEP bytes in all.
/// Move-only; the room is given back when the owner ends. Its bytes are not zeroed.
class CChunkBuf
{
public:
    CChunkBuf() noexcept = default;
    ~CChunkBuf() { Reset(); }
    CChunkBuf(CChunkBuf&& oOther) noexcept;
    CChunkBuf& operator=(CChunkBuf&& oOther) noexcept;
    CChunkBuf(const CChunkBuf&) = delete;
    CChunkBuf& operator=(const CChunkBuf&) = delete;

    /// Room for at least nBytes (1 to 16 + 1 MiB). @return empty for a size out of range or
    /// when no memory can be had.
    static CChunkBuf Take(size_t nBytes) noexcept;
    /// Bytes of free room the list holds now.
    static size_t KeptBytes() noexcept;
    /// Frees every room the list holds (the collector's threads have stopped).
    static void ReleaseKept() noexcept;

    uint8_t* Data() const noexcept { return m_pucData; }
    size_t Capacity() const noexcept { return m_nCapacity; }
    bool Empty() const noexcept { return m_pucData == nullptr; }
    /// Gives the room back; the owner is empty afterwards.
    void Reset() noexcept;

private:
    CChunkBuf(uint8_t* pucData, size_t nCapacity) noexcept : m_pucData(pucData), m_nCapacity(nCapacity) {}

    uint8_t* m_pucData = nullptr;
    size_t m_nCapacity = 0;
};
