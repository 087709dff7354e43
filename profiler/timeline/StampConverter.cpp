/*
 * Turns the raw cycle counts in a trace record's head into host nanoseconds. Both Convert
 * overloads pass a copy of the head to ConvertHead, which keeps the running base time and the last
 * cycle1 in the converter. Records of one core must therefore arrive in trace order, through the
 * same converter.
 */
#include "StampConverter.h"

#include <cstring>

using namespace qktools;

namespace {

/// Cycles to nanoseconds at nClock Hz; 0 when the clock is unknown.
uint64_t CyclesToNs(uint32_t nCycles, uint32_t nClock) noexcept
{
    // Widened before multiplying: the largest 32-bit count times 10^9 is about 4.3e18, which still
    // fits 64 bits.
    return nClock == 0 ? 0 : static_cast<uint64_t>(nCycles) * 1000000000ULL / nClock;
}

} // namespace

int64_t StampOffsetNs(uint32_t nRecordStamp, uint32_t nSyncStamp) noexcept
{
    // Sync second 65535 and record second 2 give 3, not a negative number. The millisecond part
    // stays signed: 10.900 s to 11.100 s is 1000 - 800 = 200 ms.
    const uint32_t nSeconds = static_cast<uint16_t>((nRecordStamp >> 16) - (nSyncStamp >> 16));
    const int64_t nMs = static_cast<int64_t>(nRecordStamp & 0xFFFF) - static_cast<int64_t>(nSyncStamp & 0xFFFF);
    return (static_cast<int64_t>(nSeconds) * 1000000 + nMs * 1000) * 1000;
}

void StampConverter::ConvertHead(const T_TRACE_RECORD_HEAD& tHead, const T_CORE_TIME_DATA& tTable, uint64_t& nTime1,
                                 uint64_t& nTime2) noexcept
{
    const uint32_t nCore = m_nCoreIndex >= 0 && static_cast<uint32_t>(m_nCoreIndex) < QK_TRACE_CORES
                               ? static_cast<uint32_t>(m_nCoreIndex)
                               : 0;
    const T_CORE_TIME_ENTRY tEntry = tTable.core[nCore];
    const uint64_t nHostSync = tTable.host_sync_ns[nCore];
    const bool bFirst = !m_bAnchored;
    if (bFirst)
    {
        m_nBaseNs = nHostSync + static_cast<uint64_t>(StampOffsetNs(tHead.stamp, tEntry.sync_stamp));
        m_nPrevCycle = tEntry.sync_cycle;
        m_bAnchored = true;
    }
    // Must run before the base moves to this record. The 32-bit difference survives one counter
    // wrap: 0xFFFFFFF0 to 0x10 is 32 cycles.
    nTime2 = m_nBaseNs + (tHead.cycle2 != 0 ? CyclesToNs(tHead.cycle2 - m_nPrevCycle, tEntry.clock) : 0);
    nTime1 = m_nBaseNs + (bFirst ? 0 : CyclesToNs(tHead.cycle1 - m_nPrevCycle, tEntry.clock));
    m_nBaseNs = nTime1;
    m_nPrevCycle = tHead.cycle1;
}

void StampConverter::Convert(T_CMCU_TIMED_RECORD& tRecord, const T_CORE_TIME_DATA& tTable) noexcept
{
    T_TRACE_RECORD_HEAD tHead;
    std::memcpy(&tHead, tRecord.abRecord, sizeof tHead);
    uint64_t nTime1 = 0, nTime2 = 0;
    ConvertHead(tHead, tTable, nTime1, nTime2);
    tRecord.time1_ns = nTime1;
    tRecord.time2_ns = nTime2;
}

void StampConverter::Convert(T_VDSP_TIMED_RECORD& tRecord, const T_CORE_TIME_DATA& tTable) noexcept
{
    const T_TRACE_RECORD_HEAD tHead = tRecord.tRecord.head;
    uint64_t nTime1 = 0, nTime2 = 0;
    ConvertHead(tHead, tTable, nTime1, nTime2);
    tRecord.time1_ns = nTime1;
    tRecord.time2_ns = nTime2;
}
