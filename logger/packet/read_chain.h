#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "tools_logger_cores.h"

/// What a die's poll and the chunk tasks it hands on share, by core of the die. The poll reads
/// ahead of the card's read position while chunks wait to be filed; the card's position follows
/// the filed chunks. Tasks of one core run in their order, on the core's one worker.
class CReadChain
{
public:
    /// A chunk of the core was handed on.
    void Queued(uint32_t nCore) noexcept;
    /// The core's chunk ended: bGivenBack when its read position is back on the card.
    void Done(uint32_t nCore, bool bGivenBack) noexcept;
    /// Chunks of the core are queued and not yet done.
    bool Pending(uint32_t nCore) const noexcept;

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

private:
    std::array<std::atomic<uint32_t>, LOG_MAX_CORE_NUM> m_anPending{};
    std::array<std::atomic<bool>, LOG_MAX_CORE_NUM> m_abPassed{};
    std::array<std::atomic<uint32_t>, LOG_MAX_CORE_NUM> m_anPassedAt{};
    std::array<std::atomic<uint32_t>, LOG_MAX_CORE_NUM> m_anGiveBackSeq{};
};
