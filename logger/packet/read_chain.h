#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "tools_logger_cores.h"

/// What a die's poll and the chunk tasks it hands on share, by core of the die. The poll reads
/// ahead of the card's read position while chunks wait to be filed; the card's position follows
/// the filed chunks. Tasks of one core run in their order, on the core's one worker.
class CReadChain
{
public:
    /// fnFreed is called (from a worker) when a chunk given back frees a ring the poll waits for.
    explicit CReadChain(std::function<void()> fnFreed = {});

    /// A chunk of the core was handed on.
    void Queued(uint32_t nCore) noexcept;
    /// The core's chunk ended: bGivenBack when its read position is back on the card.
    void Done(uint32_t nCore, bool bGivenBack) noexcept;
    /// Chunks of the core are queued and not yet done.
    bool Pending(uint32_t nCore) const noexcept;

    /// The poll found the core's ring held by its own unfiled chunks: the next chunk of the core
    /// given back calls fnFreed.
    void WaitFreed(uint32_t nCore) noexcept;

    /// A chunk whose read position did not go back (the card refused it, or the chunk ended
    /// unfiled and was said lost): the card keeps nPos, the chunk's start, which the core's next
    /// chunks then find there instead of their own start, and pass over.
    void Passed(uint32_t nCore, uint32_t nPos) noexcept;
    /// The card's read word nCardRead lets a chunk starting at nStart go back: it is that start,
    /// or the start of an earlier chunk whose position did not go back.
    bool CardHolds(uint32_t nCore, uint32_t nStart, uint32_t nCardRead) const noexcept;

    /// Around a task's read-position write and its check: a status block read meanwhile may show
    /// a position the task is about to mend, so the poll reads that core on its next pass.
    void BeginGiveBack(uint32_t nCore) noexcept;
    void EndGiveBack(uint32_t nCore) noexcept;
    /// Odd while a position goes back; read before and after the status block.
    uint32_t GiveBackSeq(uint32_t nCore) const noexcept;
    /// Chunks of the die given back so far: the poll's test for one given back during its pass.
    uint64_t FreedCount() const noexcept { return m_nFreed.load(); }

private:
    std::array<std::atomic<uint32_t>, LOG_MAX_CORE_NUM> m_anPending{};
    std::array<std::atomic<bool>, LOG_MAX_CORE_NUM> m_abWaiting{};
    std::array<std::atomic<bool>, LOG_MAX_CORE_NUM> m_abPassed{};
    std::array<std::atomic<uint32_t>, LOG_MAX_CORE_NUM> m_anPassedAt{};
    std::array<std::atomic<uint32_t>, LOG_MAX_CORE_NUM> m_anGiveBackSeq{};
    std::atomic<uint64_t> m_nFreed{0};
    std::function<void()> m_fnFreed;
};
