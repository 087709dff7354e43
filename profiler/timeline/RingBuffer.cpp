#include "RingBuffer.h"

#include <sys/mman.h>

#include <cstring>
#include <system_error>

int RingBuffer::Init(uint64_t nCapacity)
{
    m_nRead = 0;
    m_nWrite = 0;
    m_nUsed.store(0, std::memory_order_relaxed);
    m_bWritingEnded.store(false, std::memory_order_relaxed);
    m_oStorage.Reset();
    m_nCapacity = 0;
    if (nCapacity == 0)
        return -1;
    // Mapped from the kernel, not taken from the heap: untouched pages cost nothing, and a checking
    // allocator would fill and poison all of it when it is made and freed.
    m_oStorage = qktools::CMapping::Map(-1, nCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
    if (!m_oStorage.IsMapped())
        return -1;
    // The producer writes fresh storage as fast as the firmware fills its ring: with a page fault
    // per 4 KiB the copy cost the producer a good part of its share of a loaded machine. Huge pages,
    // where the system grants them, fault 512 times less often.
    ::madvise(m_oStorage.Get(), nCapacity, MADV_HUGEPAGE);
    m_nCapacity = nCapacity;
    return 0;
}

void RingBuffer::Release()
{
    m_oStorage.Reset();
    m_nCapacity = 0;
    m_nRead = 0;
    m_nWrite = 0;
    m_nUsed.store(0, std::memory_order_relaxed);
    m_bWritingEnded.store(false, std::memory_order_relaxed);
}

uint64_t RingBuffer::Write(const void* pvSrc, uint64_t nLen)
{
    if (nLen == 0 || !pvSrc)
        return 0;
    std::lock_guard<std::mutex> lk(m_mtxWrite);
    const uint64_t nFree = m_nCapacity - m_nUsed.load(std::memory_order_acquire);
    if (nFree == 0)
        return 0;
    if (nFree < nLen)
        nLen = nFree;
    const auto* pcSrc = static_cast<const uint8_t*>(pvSrc);
    const uint64_t nTail = m_nCapacity - m_nWrite;
    if (nTail < nLen)
    {
        std::memcpy(m_oStorage.Bytes() + m_nWrite, pcSrc, nTail);
        std::memcpy(m_oStorage.Bytes(), pcSrc + nTail, nLen - nTail);
        m_nWrite = nLen - nTail;
    }
    else
    {
        std::memcpy(m_oStorage.Bytes() + m_nWrite, pcSrc, nLen);
        m_nWrite += nLen;
        if (m_nWrite == m_nCapacity)
            m_nWrite = 0;
    }
    m_nUsed.fetch_add(nLen, std::memory_order_seq_cst);
    WakeReader();
    return nLen;
}

void RingBuffer::EndWriting() noexcept
{
    m_bWritingEnded.store(true, std::memory_order_seq_cst);
    WakeReader();
}

void RingBuffer::WakeReader() noexcept
{
    if (m_nWaiting.load(std::memory_order_seq_cst) == 0)
        return;
    try
    {
        // Under the lock: a consumer between its check and its sleep cannot miss the notification.
        std::lock_guard<std::mutex> lk(m_mtxWait);
        m_cvWait.notify_all();
    }
    catch (const std::system_error&)
    {
        // Not reached with a valid mutex; the consumer would still wake at its next store.
    }
}

void RingBuffer::WaitFor(uint64_t nLen)
{
    std::unique_lock<std::mutex> lk(m_mtxWait);
    m_nWaiting.fetch_add(1, std::memory_order_seq_cst);
    m_cvWait.wait(lk, [&] {
        return m_nUsed.load(std::memory_order_seq_cst) >= nLen || m_bWritingEnded.load(std::memory_order_seq_cst);
    });
    m_nWaiting.fetch_sub(1, std::memory_order_seq_cst);
}

uint64_t RingBuffer::Read(void* pvDst, uint64_t nLen)
{
    if (nLen == 0 || !pvDst)
        return 0;
    if (m_nUsed.load(std::memory_order_acquire) < nLen)
        return 0;
    std::lock_guard<std::mutex> lk(m_mtxRead);
    const uint64_t nUsed = m_nUsed.load(std::memory_order_acquire);
    if (nUsed == 0)
        return 0;
    if (nUsed < nLen)   // only with a second reader
        nLen = nUsed;
    auto* pcDst = static_cast<uint8_t*>(pvDst);
    const uint64_t nTail = m_nCapacity - m_nRead;
    if (nTail < nLen)
    {
        std::memcpy(pcDst, m_oStorage.Bytes() + m_nRead, nTail);
        std::memcpy(pcDst + nTail, m_oStorage.Bytes(), nLen - nTail);
        m_nRead = nLen - nTail;
    }
    else
    {
        std::memcpy(pcDst, m_oStorage.Bytes() + m_nRead, nLen);
        m_nRead += nLen;
        if (m_nRead == m_nCapacity)
            m_nRead = 0;
    }
    m_nUsed.fetch_sub(nLen, std::memory_order_acq_rel);
    return nLen;
}
