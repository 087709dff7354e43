#pragma once

// The producer half of the VDSP and CMCU collectors: copies what a traced core's firmware added to its
// ring in card memory, pass after pass, into the collector's RingBuffer.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RingBuffer.h"
#include "driver/ChannelRecords.h"
#include "profiler_records.h"

/// What tells the VDSP producer from the CMCU producer.
struct T_TRACE_PRODUCER_KIND
{
    bool bCmcu;               // CMCU: " [# loop]" prefixes, no pause while a backlog is left, no position dump
    uint32_t nRecordSize;     // 80 or 220
    uint32_t nRingEnd;        // 524240 or 524260
    int nRingFullExit;        // -12 VDSP, -2 CMCU
};
extern const T_TRACE_PRODUCER_KIND kVdspProducer;
extern const T_TRACE_PRODUCER_KIND kCmcuProducer;

/// The most bytes one chunk read may carry (the read buffer's size); a ring's whole span fits.
constexpr uint32_t TRACE_MAX_SPAN = 0x80000;

/// How far the writer, at nFwWp of its lap nFwLap, is ahead of the copy, at nLastRp of lap nReadLap:
/// bytes, laps counted (modulo 2^32), so that a whole lap is never taken for "nothing new". Negative
/// when the writer is behind.
constexpr int64_t TraceAhead(uint32_t nLastRp, uint32_t nReadLap, uint32_t nFwWp, uint32_t nFwLap,
                             uint32_t nRingEnd) noexcept
{
    return static_cast<int64_t>(static_cast<int32_t>(nFwLap - nReadLap)) * nRingEnd + static_cast<int64_t>(nFwWp) -
           static_cast<int64_t>(nLastRp);
}

/// Bytes a pass copies when the writer is nAhead bytes ahead: the newest record (just below fw_wp)
/// is left for a later pass, since the firmware may still be writing it.
constexpr uint32_t TraceCopyLength(int64_t nAhead, uint32_t nRecordSize) noexcept
{
    return nAhead > static_cast<int64_t>(nRecordSize) ? static_cast<uint32_t>(nAhead - nRecordSize) : 0;
}

/// The ring offset a pass copies up to from nLastRp (a copy up to the ring end ends at 0 of the next lap).
constexpr uint32_t TraceCopyEnd(uint32_t nLastRp, int64_t nAhead, uint32_t nRecordSize, uint32_t nRingEnd) noexcept
{
    const uint64_t nEnd = static_cast<uint64_t>(nLastRp) + TraceCopyLength(nAhead, nRecordSize);
    return static_cast<uint32_t>(nEnd >= nRingEnd ? nEnd - nRingEnd : nEnd);
}

/// The firmware's top rate of trace records per core, bytes a second.
constexpr uint64_t TRACE_TOP_RATE = 10000000;

/// What a producer waits after a pass. After a pass that copied, 1 ms: a pass after every record or
/// two cost a core, and a thread that never sleeps is the one a loaded machine takes the processor
/// from for longest, while 1 ms of the top rate is 2% of a ring. The CMCU producer goes on at once
/// instead while its ring still holds a backlog (nBacklog, bytes the writer was ahead when the pass
/// ended) of an eighth of the ring or more. Once passes find nothing, 1 ms, then twice as long after
/// each further empty pass, up to TRACE_IDLE_PAUSE_MOST: an idle die costs a few dozen wake-ups a
/// second instead of thousands, yet the first pass after a writer starts comes while its ring holds
/// at most a quarter of its span.
constexpr std::chrono::microseconds TRACE_PAUSE{1000};
/// A quarter of what the smaller ring holds at the top rate (13 ms of 52): the other three quarters
/// are for the pass's own time and a loaded machine's late wake-up, before a writer that starts
/// just after a pass could overwrite what was not read.
constexpr std::chrono::microseconds TRACE_IDLE_PAUSE_MOST{
    std::min<uint64_t>(qktools::QK_VDSP_RING_END, qktools::QK_CMCU_RING_END) * 1000000 / TRACE_TOP_RATE / 4};
constexpr std::chrono::microseconds TracePause(bool bCmcu, uint32_t nEmptyPasses, int64_t nBacklog,
                                               uint32_t nRingEnd) noexcept
{
    if (nEmptyPasses == 0)
        return bCmcu && nBacklog >= static_cast<int64_t>(nRingEnd / 8) ? std::chrono::microseconds{0} : TRACE_PAUSE;
    return nEmptyPasses > 5 ? TRACE_IDLE_PAUSE_MOST
                            : std::min(TRACE_IDLE_PAUSE_MOST, TRACE_PAUSE * (1 << (nEmptyPasses - 1)));
}

class CTraceRingProducer
{
public:
    CTraceRingProducer(const T_TRACE_PRODUCER_KIND& tKind, std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex,
                       uint32_t nCore, RingBuffer& oRing, std::function<void()> fnStarted);

    /// Takes the writer's position. Called before the core's trace is switched on, so that the
    /// records written from then on are all copied; false when the table could not be read (the
    /// first pass then takes the position).
    bool Anchor();
    /// The thread body: passes until the run flag reads 0 at the top of one; then, given fnTraceOff,
    /// the core's trace is switched off by it (false: it could not be) and a last pass copies what
    /// the firmware wrote up to then, the newest record too once the trace is off, so that a stop
    /// loses nothing. A failure ends it, said on standard error with where the copy stopped: the
    /// collector then ends without the core.
    void Run(const std::function<bool()>& fnTraceOff = nullptr);
    /// One pass, then its wait (LastPause); false once the run flag read 0.
    bool Pass();
    /// One pass without its wait. pbTable: the position table (QK_TRACE_RPWP_SIZE bytes) read for
    /// every producer of the die at the top of this pass; null to read it here.
    bool Step(const uint8_t* pbTable);
    /// The pass after the trace was switched off (bTraceOff; else it stays on and the newest record
    /// is left, as in any pass): a failed read is tried again a few times, then its loss is said.
    void LastPass(bool bTraceOff);

    /// Passes in a row whose reads failed, after which that is said on standard error (once a run):
    /// nothing is lost while the reads are retried, but nothing is collected either.
    static constexpr uint32_t REPEATED_FAILURES = 3;
    /// Device reads that failed and were retried in a later pass; nothing was lost by them.
    uint64_t FailedReads() const noexcept { return m_nFailedReads; }
    /// Whether the last pass found nothing new to copy.
    bool Idle() const noexcept { return m_nEmptyPasses != 0; }
    /// What the last pass waited at its end.
    std::chrono::microseconds LastPause() const noexcept { return m_tLastPause; }
    uint32_t Core() const noexcept { return m_nCore; }

private:
    /// The table's entry of this core; false (the pass skipped) when it cannot be read or is outside the ring.
    bool ReadPositions(qktools::T_TRACE_RPWP& tPos, const char* pcPrefix, bool bDump);
    /// The entry of this core in the table already in m_vPositions; false (the pass skipped) when it is outside the ring.
    bool TakePositions(qktools::T_TRACE_RPWP& tPos, const char* pcPrefix, bool bDump);
    /// Bytes the writer is ahead of what was copied, its laps counted; negative when it is behind.
    int64_t Ahead(const qktools::T_TRACE_RPWP& tPos) const noexcept;
    /// Bytes this pass copies when the writer is nAhead bytes ahead.
    uint32_t CopyLength(int64_t nAhead) const noexcept;
    /// Records the ring no longer holds were never copied: said, and the run ends with the lost-data
    /// status; this producer copies no more (FatalEnd says the rest).
    void Lost(int64_t nAhead, const qktools::T_TRACE_RPWP& tPos, const char* pcPrefix, bool bDuringRead);
    /// false when the RingBuffer took less than the chunk: the run ends, this producer copies no more.
    bool PassOn(uint32_t nBufAt, uint32_t nFrom, uint32_t nLen, int nCase, uint32_t nThisWp, const qktools::T_TRACE_RPWP& tPos);
    /// After a fatal cause of this producer's own, once its trace went off (bTraceOff): what the
    /// firmware wrote after the copy and was not said yet is said, exactly when the positions allow.
    void FatalEnd(bool bTraceOff);
    void SkipPass(const char* pcWhat);

    const T_TRACE_PRODUCER_KIND& m_tKind;
    std::shared_ptr<T_DIE_INFO> m_pDie;
    int32_t m_nIndex;
    uint32_t m_nCore;
    RingBuffer& m_oRing;
    std::function<void()> m_fnStarted;
    std::string m_strWhose;           // TracedCoreName, made up front: a failure may be no memory
    std::vector<uint8_t> m_vRead;
    std::vector<uint8_t> m_vPositions;

    uint64_t m_nLoop = 0;
    uint32_t m_nLastRp = 0;
    uint32_t m_nSavedRp = 0;          // the writer's wrap count when last looked at (for the reports)
    uint32_t m_nReadLap = 0;          // the writer's wrap count that m_nLastRp belongs to
    uint32_t m_nCheckSnLastTail = 0;
    uint64_t m_nFailedReads = 0;
    bool m_bReadFailing = false;
    bool m_bPassFailed = false;       // the last pass was skipped for a failed read
    uint32_t m_nFailedInRow = 0;      // passes in a row skipped for a failed read
    bool m_bFailingSaid = false;      // repeated failures were said on standard error, once a run
    bool m_bLastPass = false;         // the run has ended: one more pass, whatever the run flag
    bool m_bTraceOff = false;         // the firmware writes no more: its newest record is whole
    bool m_bAnchored = false;
    uint32_t m_nEmptyPasses = 0;      // passes in a row that found nothing new
    bool m_bHavePositions = false;    // m_tPositions was read at the end of the last pass, which did not wait
    bool m_bFatal = false;            // a fatal cause of its own ended the copy
    int64_t m_nFatalSaid = 0;         // bytes past the copy said lost at the cause; -1: positions not to be trusted
    uint64_t m_nPassStored = 0;       // bytes of the pass under way the RingBuffer took
    qktools::T_TRACE_RPWP m_tPositions{};
    std::chrono::microseconds m_tLastPause{0};
};

/// The producers of one die take their passes together, on one of their threads at a time (the
/// others sleep until their own producer has ended): one position table read and one wait serve
/// the die's five traced cores, and the wait is the shortest any of them asks for. Once the die's
/// rings have stayed empty for the longest pause, one thread for every such die reads their
/// tables at that pause and wakes a die whose writers moved. Run blocks in it until its producer
/// has ended.
namespace die_trace_passes {

/// Runs oProducer's passes with those of its die's other producers, and, once the run flag reads 0,
/// fnTraceOff (when given) and its last pass; rethrows what its passes threw.
void Serve(CTraceRingProducer& oProducer, const std::shared_ptr<T_DIE_INFO>& pDie,
           const std::function<bool()>& fnTraceOff);
/// Ends every die's wait at once, so that a stop does not sit out an idle pause.
void WakeAll() noexcept;
struct T_DIE_PASSES_STATS
{
    uint64_t nLongestWaits;   // pauses, over every die so far, that were the longest (TRACE_IDLE_PAUSE_MOST)
    uint64_t nLooks;          // looks of the watcher at a parked die that ended
    uint32_t nParked;         // dies parked now
    uint32_t nParkedCores;    // the producers those dies serve
};
T_DIE_PASSES_STATS Stats() noexcept;

} // namespace die_trace_passes
