#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "log/Owners.h"

/// The in-process byte ring between one producer thread (copying trace data out of the card) and
/// one consumer thread (cutting it into records). Neither side blocks the other: each holds only
/// its own mutex, and the used count is the one shared word. A consumer with nothing to take sleeps
/// until the producer stores or ends (WaitFor), rather than polling.
class RingBuffer
{
public:
    /// What every collector reserves per ring, so that bursts are absorbed without the producer
    /// ever waiting for its consumer.
    static constexpr uint64_t TIMELINE_CAPACITY = 524288000;

    RingBuffer() = default;
    ~RingBuffer() { Release(); }
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    /// Maps the storage (pages are touched only when written). Called once, before either
    /// side runs. 0, or -1 when the storage cannot be had (the ring then takes nothing).
    int Init(uint64_t nCapacity);
    /// Frees the storage; called after both sides have ended.
    void Release();

    uint64_t Size() const noexcept { return m_nUsed.load(std::memory_order_acquire); }
    uint64_t Capacity() const noexcept { return m_nCapacity; }

    /// The producer's call: stores as much of nLen as fits (a partial write when the ring is nearly
    /// full) and returns the bytes stored; 0 for a full ring or nLen 0.
    uint64_t Write(const void* pvSrc, uint64_t nLen);
    /// The consumer's call: all nLen bytes or nothing (0 while fewer are stored); never returns
    /// part of a record that is still arriving.
    uint64_t Read(void* pvDst, uint64_t nLen);

    /// The producer's last call: nothing more will be written. A consumer that saw it and then finds
    /// no whole record has everything the producer copied.
    void EndWriting() noexcept;
    bool WritingEnded() const noexcept { return m_bWritingEnded.load(std::memory_order_acquire); }
    /// The consumer's wait: returns once nLen bytes are stored or writing has ended (or spuriously).
    void WaitFor(uint64_t nLen);

private:
    uint64_t m_nRead = 0;    // next byte to read; changed under m_mtxRead only
    uint64_t m_nWrite = 0;   // next byte to write; changed under m_mtxWrite only
    // Only the writer increases it and only the reader decreases it; the release of each change
    // publishes the bytes copied before it to the other side.
    std::atomic<uint64_t> m_nUsed{0};
    std::atomic<bool> m_bWritingEnded{false};   // its release publishes the producer's last write
    uint64_t m_nCapacity = 0;
    qktools::CMapping m_oStorage;   // mapped, not allocated: see Init
    std::mutex m_mtxRead;
    std::mutex m_mtxWrite;
    // The consumer's sleep. The producer looks at m_nWaiting after publishing its bytes, the consumer
    // at the used count after announcing itself (both sequentially consistent): one of them sees the
    // other, so a store never goes unnoticed, and a producer whose consumer is busy takes no lock.
    std::mutex m_mtxWait;
    std::condition_variable m_cvWait;
    std::atomic<uint32_t> m_nWaiting{0};
    void WakeReader() noexcept;
};
