#pragma once

// Device cycle counts of one traced core to host nanoseconds, record after record.

#include <cstdint>

#include "TimelineTimedRecords.h"
#include "driver/ChannelRecords.h"

class StampConverter
{
public:
    StampConverter() = default;
    StampConverter(int32_t nIndex, uint32_t nDieIndex, int32_t nCoreIndex) noexcept
        : m_nIndex(nIndex), m_nDieIndex(nDieIndex), m_nCoreIndex(nCoreIndex)
    {
    }

    /// Fills time1_ns and time2_ns of the record from its head (cycle1, cycle2, stamp) and the core's
    /// entries of the die's table. The first record converted anchors the clock on its stamp; every
    /// later record is the previous one's time plus the cycles between them.
    void Convert(T_CMCU_TIMED_RECORD& tRecord, const qktools::T_CORE_TIME_DATA& tTable) noexcept;
    void Convert(T_VDSP_TIMED_RECORD& tRecord, const qktools::T_CORE_TIME_DATA& tTable) noexcept;

    int32_t Index() const noexcept { return m_nIndex; }
    uint32_t DieIndex() const noexcept { return m_nDieIndex; }
    int32_t CoreIndex() const noexcept { return m_nCoreIndex; }
    uint64_t BaseNs() const noexcept { return m_nBaseNs; }

private:
    void ConvertHead(const qktools::T_TRACE_RECORD_HEAD& tHead, const qktools::T_CORE_TIME_DATA& tTable,
                     uint64_t& nTime1, uint64_t& nTime2) noexcept;

    int32_t m_nIndex = 0;
    uint32_t m_nDieIndex = 0;
    int32_t m_nCoreIndex = 0;
    uint64_t m_nBaseNs = 0;
    bool m_bAnchored = false;     // a flag of its own: a zero table anchors at 0 ns
    uint32_t m_nPrevCycle = 0;
};

/// Nanoseconds from the sync stamp to the record's stamp (seconds << 16 | milliseconds). The 16-bit
/// seconds are a modular count: a record's seconds below the sync's mean one wrap, 65536 s.
int64_t StampOffsetNs(uint32_t nRecordStamp, uint32_t nSyncStamp) noexcept;
