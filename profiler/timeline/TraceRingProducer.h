#pragma once

// The producer half of the VDSP and CMCU collectors: copies what a traced core's firmware added to its
// ring in card memory, pass after pass, into the collector's RingBuffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "RingBuffer.h"
#include "profiler_records.h"

/// What tells the VDSP producer from the CMCU producer.
struct T_TRACE_PRODUCER_KIND
{
    bool bCmcu;               // CMCU: " [# loop]" prefixes, no pause, no position dump
    uint32_t nRecordSize;     // 80 or 220
    uint32_t nRingEnd;        // 524240 or 524260
    int nRingFullExit;        // -12 VDSP, -2 CMCU
};
extern const T_TRACE_PRODUCER_KIND kVdspProducer;
extern const T_TRACE_PRODUCER_KIND kCmcuProducer;

/// The most bytes one chunk read may carry, and the most the writer may move between two passes.
constexpr uint32_t TRACE_MAX_SPAN = 0x80000;

/// Where this pass copies up to: the newest record (just below fw_wp) is left for a later pass, since
/// the firmware may still be writing it.
constexpr uint32_t TraceCopyEnd(uint32_t nLastRp, uint32_t nFwWp, uint32_t nRecordSize, uint32_t nRingEnd) noexcept
{
    if (nLastRp == nFwWp)
        return nFwWp;
    return nFwWp >= nRecordSize ? nFwWp - nRecordSize : nRingEnd - nRecordSize;
}

class CTraceRingProducer
{
public:
    CTraceRingProducer(const T_TRACE_PRODUCER_KIND& tKind, std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex,
                       uint32_t nCore, RingBuffer& oRing, std::function<void()> fnStarted);

    /// The thread body: passes until the run flag reads 0 at the top of one.
    void Run();
    /// One pass; false once the run flag read 0.
    bool Pass();

    /// Device reads that failed and were retried in a later pass; nothing was lost by them.
    uint64_t FailedReads() const noexcept { return m_nFailedReads; }

private:
    bool CopyChunk(uint32_t nFrom, uint32_t nLen, int nCase, uint32_t nThisWp, uint64_t nFwRp, uint64_t nFwWp);
    void SkipPass(const char* pcWhat);

    const T_TRACE_PRODUCER_KIND& m_tKind;
    std::shared_ptr<T_DIE_INFO> m_pDie;
    int32_t m_nIndex;
    uint32_t m_nCore;
    RingBuffer& m_oRing;
    std::function<void()> m_fnStarted;
    std::vector<uint8_t> m_vRead;
    std::vector<uint8_t> m_vPositions;

    uint64_t m_nLoop = 0;
    uint32_t m_nLastRp = 0;
    uint32_t m_nSavedRp = 0;          // the writer's wrap count when last looked at (for the reports)
    uint32_t m_nReadLap = 0;          // the writer's wrap count that m_nLastRp belongs to
    uint32_t m_nCheckSnLastTail = 0;
    uint64_t m_nFailedReads = 0;
    bool m_bReadFailing = false;
};
