#pragma once

// The MCU log rings in card DDR and the die's log status block in CSRAM, as the driver and the MCU
// firmware lay them out. The collector, the dump, the simulated firmware and the benchmarks take
// every address, size and position rule from here, so neither side can drift from the other.

#include <cstddef>
#include <cstdint>

#include "driver/DevInfoLayout.h"
#include "driver/MemoryRecords.h"
#include "driver/RecordAssert.h"
#include "driver/TraceRecord.h"

namespace qktools {

inline constexpr uint32_t QK_LOG_KW100_CORES = 29;   // MCU cores of a die: a ring and a status entry each
inline constexpr uint32_t QK_LOG_KX100_CORES = 17;
inline constexpr uint32_t QK_LOG_MAX_CORES = QK_LOG_KW100_CORES;
inline constexpr uint32_t QK_LOG_RING_STRIDE = 0x100000;   // core i's ring starts i MiB after core 0's, whatever its size
inline constexpr uint32_t QK_LOG_RING_1M = 0x100000;
inline constexpr uint32_t QK_LOG_RING_512K = 0x80000;
inline constexpr uint8_t QK_LOG_CTRL_RING_512K = 0x02;   // control byte bit: the ring is 512 KiB; no other bit is read
inline constexpr uint32_t QK_LOG_CTRL_BYTES = 32;        // behind the entries; core i's is byte i

/// One core's entry of the die's log status block.
struct __attribute__((packed)) T_DDR_ADDR
{
    uint8_t reserved[8];       // @0
    uint32_t write_ddr_addr;   // @8   the firmware's write position: free-running byte count
    uint32_t read_ddr_addr;    // @12  the host's read position; the collector writes it back
};
QK_RECORD_SIZE(T_DDR_ADDR, 16);
QK_FIELD_AT(T_DDR_ADDR, write_ddr_addr, 8);
QK_FIELD_AT(T_DDR_ADDR, read_ddr_addr, 12);

/// Where one family's rings and status block lie.
struct T_LOG_RING_FAMILY
{
    uint32_t nCores;
    uint32_t nStatusSize;   // the entries, then the control bytes
    uint64_t nStatusAddr;   // CSRAM address of the status block
    uint64_t nRingAddr;     // DDR address of core 0's ring
};

/// The geometry of a family; a board type of neither family is laid out as the KW100 family.
constexpr T_LOG_RING_FAMILY LogRingFamily(EBoardFamily eFamily) noexcept
{
    constexpr auto StatusSize = [](uint32_t nCores) {
        return static_cast<uint32_t>(sizeof(T_DDR_ADDR)) * nCores + QK_LOG_CTRL_BYTES;
    };
    if (eFamily == EBoardFamily::KX100)
        return {QK_LOG_KX100_CORES, StatusSize(QK_LOG_KX100_CORES), 0x8E1400, 0x1032000000ULL};
    return {QK_LOG_KW100_CORES, StatusSize(QK_LOG_KW100_CORES), 0x8CF30A0, 0x812300000ULL};
}
static_assert(LogRingFamily(EBoardFamily::KX100).nStatusSize == 304);
static_assert(LogRingFamily(EBoardFamily::KW100).nStatusSize == 496);
// The status request announces QK_LOG_STATUS_LENGTH bytes whatever the family: every block fits.
static_assert(LogRingFamily(EBoardFamily::KW100).nStatusSize <= QK_LOG_STATUS_LENGTH);
static_assert(QK_LOG_MAX_CORES <= QK_LOG_CTRL_BYTES);

/// The ring size a core's control byte gives.
constexpr uint32_t LogRingSize(uint8_t ucCtrl) noexcept
{
    return (ucCtrl & QK_LOG_CTRL_RING_512K) != 0 ? QK_LOG_RING_512K : QK_LOG_RING_1M;
}

/// DDR address of core nCore's ring.
constexpr uint64_t LogRingAddr(const T_LOG_RING_FAMILY& tFamily, uint32_t nCore) noexcept
{
    return tFamily.nRingAddr + static_cast<uint64_t>(QK_LOG_RING_STRIDE) * nCore;
}

/// CSRAM address of core nCore's status entry; its read position lies at read_ddr_addr's offset.
constexpr uint64_t LogEntryAddr(const T_LOG_RING_FAMILY& tFamily, uint32_t nCore) noexcept
{
    return tFamily.nStatusAddr + sizeof(T_DDR_ADDR) * nCore;
}

/// Offset of core nCore's control byte within the status block.
constexpr uint32_t LogCtrlAt(const T_LOG_RING_FAMILY& tFamily, uint32_t nCore) noexcept
{
    return tFamily.nStatusSize - QK_LOG_CTRL_BYTES + nCore;
}
static_assert(LogRingAddr(LogRingFamily(EBoardFamily::KW100), 1) == 0x812400000ULL);
static_assert(LogCtrlAt(LogRingFamily(EBoardFamily::KX100), 0) == 272 && LogCtrlAt(LogRingFamily(EBoardFamily::KW100), 0) == 464);

/// What to read of a ring for one status-block reading. Positions are free-running and modular.
struct T_RING_READ
{
    uint32_t nReadPos;   // where the read begins (behind the write position after an overrun)
    uint32_t nLen;       // bytes to read, 0 for none
    uint32_t nLostLen;   // bytes overwritten before they could be read
};

/// The unread bytes between two positions, modulo 2^32.
constexpr uint32_t RingUnread(uint32_t nWrite, uint32_t nRead) noexcept
{
    return nWrite - nRead;
}
static_assert(RingUnread(0x10, 0xFFFFFFF0) == 0x20);

/// The read rule: a firmware that lapped the reader has overwritten the oldest bytes, so the read
/// resumes 1 KiB to 5 KiB ahead of the write position, where the firmware is not writing yet; a full
/// ring (exactly nRingSize unread) is read whole; a write position behind the read position by less
/// than 2^31 reads from the read offset round to the write offset.
/// The page boundary 1 KiB to 5 KiB ahead of a position the firmware has reached.
constexpr uint32_t PageAhead(uint32_t nPos) noexcept
{
    uint32_t nPage = (nPos + 0xFFF) & ~0xFFFu;
    if (nPage - nPos <= 1023)
        nPage += 0x1000;
    return nPage;
}

constexpr T_RING_READ PlanRingRead(uint32_t nWrite, uint32_t nRead, uint32_t nRingSize) noexcept
{
    const uint32_t nUnread = RingUnread(nWrite, nRead);
    if (nUnread == 0)
        return {nRead, 0, 0};
    if (static_cast<int32_t>(nUnread) > static_cast<int32_t>(nRingSize))
    {
        const uint32_t nResume = PageAhead(nWrite);
        return {nResume, nRingSize - (nResume - nWrite), nUnread + (nResume - nWrite) - nRingSize};
    }
    if (nUnread == nRingSize)
        return {nRead, nRingSize, 0};
    return {nRead, (nWrite % nRingSize - nRead % nRingSize + nRingSize) % nRingSize, 0};
}
// The worked cases of the rule: a plain span, a span over the ring end, two overruns, a full ring.
static_assert(PlanRingRead(0x1000, 0, 0x100000).nLen == 0x1000);
static_assert(PlanRingRead(0x101000, 0xFF000, 0x100000).nLen == 0x2000);
static_assert(PlanRingRead(0x180F00, 0, 0x100000).nReadPos == 0x182000 && PlanRingRead(0x180F00, 0, 0x100000).nLostLen == 0x82000
              && PlanRingRead(0x180F00, 0, 0x100000).nLen == 0xFEF00);
static_assert(PlanRingRead(0x180800, 0, 0x100000).nReadPos == 0x181000 && PlanRingRead(0x180800, 0, 0x100000).nLostLen == 0x81000);
static_assert(PlanRingRead(0x100000, 0, 0x100000).nLen == 0x100000);
static_assert(PlanRingRead(0x00000F00, 0xFFFFFF00, 0x80000).nLen == 0x1000);   // over 2^32
static_assert(PlanRingRead(0x1000, 0x2000, 0x100000).nLen == 0xFF000);           // behind the read position

/// How far past its published write position a firmware's write may already have reached: an MCU
/// writes one entry (a record, or the block end that fills its page), then moves the position. An
/// entry never crosses a 4 KiB page, and none is longer than a record of the largest body.
inline constexpr uint32_t QK_LOG_ENTRY_MAX = static_cast<uint32_t>(LogMessageStride(LOG_MESSAGE_MAX_BODY));
constexpr uint32_t WriteInFlight(uint32_t nWrite) noexcept
{
    const uint32_t nPageLeft = LOG_RING_PAGE_SIZE - nWrite % LOG_RING_PAGE_SIZE;
    return nPageLeft < QK_LOG_ENTRY_MAX ? nPageLeft : QK_LOG_ENTRY_MAX;
}
static_assert(QK_LOG_ENTRY_MAX == 1032 && WriteInFlight(0x1000) == 1032 && WriteInFlight(0x1F00) == 0x100);

/// The firmware writes on while a span planned at write position nWrite is copied: once its write
/// position reads nWriteNow, the slots it reached past the span's free room, and those the entry it
/// may be writing reaches, may hold newer bytes than the span's front. The bytes of the front to
/// drop, up to the page boundary 1 KiB to 5 KiB past the last slot reached (as a planned resume), at
/// most the whole span. A write position that went back (a restarted firmware) drops nothing.
constexpr uint32_t OverwrittenFront(const T_RING_READ& tPlan, uint32_t nWrite, uint32_t nWriteNow, uint32_t nRingSize) noexcept
{
    const uint32_t nMoved = nWriteNow - nWrite;
    if (tPlan.nLen == 0 || static_cast<int32_t>(nMoved) < 0)
        return 0;
    const uint64_t nReach = static_cast<uint64_t>(nMoved) + WriteInFlight(nWriteNow);
    const uint32_t nFree = nRingSize - tPlan.nLen;
    if (nReach <= nFree)
        return 0;
    if (nReach - nFree >= tPlan.nLen)
        return tPlan.nLen;
    const uint32_t nDrop = PageAhead(tPlan.nReadPos + static_cast<uint32_t>(nReach - nFree)) - tPlan.nReadPos;
    return nDrop < tPlan.nLen ? nDrop : tPlan.nLen;
}
// A span with room behind it, one whose front was reached, a full ring that the next entry reaches,
// an overrun's span (whose resume lies past the entry in flight), a lapped span, a restart; an entry
// in flight reaching the front of a span that published writes did not, and one its page end stops.
static_assert(OverwrittenFront(PlanRingRead(0x3000, 0x1000, 0x100000), 0x3000, 0x100000, 0x100000) == 0);
static_assert(OverwrittenFront(PlanRingRead(0x3000, 0x1000, 0x100000), 0x3000, 0x101100, 0x100000) == 0x1000);
static_assert(OverwrittenFront(PlanRingRead(0x3000, 0x1000, 0x100000), 0x3000, 0x101D00, 0x100000) == 0x2000);
static_assert(OverwrittenFront(PlanRingRead(0x100000, 0, 0x100000), 0x100000, 0x100000, 0x100000) == 0x1000);
static_assert(OverwrittenFront(PlanRingRead(0x100000, 0, 0x100000), 0x100000, 0x100010, 0x100000) == 0x1000);
static_assert(OverwrittenFront(PlanRingRead(0x180C00, 0, 0x100000), 0x180C00, 0x180C00, 0x100000) == 0);
static_assert(OverwrittenFront(PlanRingRead(0x180F00, 0, 0x100000), 0x180F00, 0x181800, 0x100000) == 0);
static_assert(OverwrittenFront(PlanRingRead(0x180F00, 0, 0x100000), 0x180F00, 0x183000, 0x100000) == 0x2000);
static_assert(OverwrittenFront(PlanRingRead(0x3000, 0x1000, 0x100000), 0x3000, 0x300000, 0x100000) == 0x2000);
static_assert(OverwrittenFront(PlanRingRead(0x3000, 0x1000, 0x100000), 0x3000, 0x10, 0x100000) == 0);
static_assert(OverwrittenFront(PlanRingRead(0x101400, 0x1800, 0x100000), 0x101400, 0x101400, 0x100000) == 0x800);
static_assert(OverwrittenFront(PlanRingRead(0x100E00, 0x1000, 0x100000), 0x100E00, 0x100E00, 0x100000) == 0);

} // namespace qktools
