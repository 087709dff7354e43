#pragma once

// Firmware event records: a 12-byte head (time, level, cause, source, component) and a payload whose
// layout depends on the component, as the die firmware reports them and as the driver hands a die's
// recent ones over in the error-information buffer (pcie fetch flag 28).

#include <cstddef>
#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// Components of the head's top nibble.
enum EEventComponent : uint32_t
{
    QK_EVENT_CORE = 0,
    QK_EVENT_AI = 1,
    QK_EVENT_VIDEO = 2,
    QK_EVENT_GFX = 3,
    QK_EVENT_PVT = 4,
    QK_EVENT_DDR = 5,
    QK_EVENT_PCIE = 6,
    QK_EVENT_DMA = 7,
    QK_EVENT_MMU = 8,
    QK_EVENT_MPU = 9,
    QK_EVENT_OTHERS = 10,
};

/// The bytes of an event the decoders read: the head and the payload up to record byte 150.
inline constexpr uint32_t QK_EVENT_DECODED_SIZE = 151;

struct __attribute__((packed)) T_EVENT_RECORD
{
    uint32_t nHead0;         // @0 not interpreted; travels with the head
    uint32_t nTime;          // @4 seconds since 1970-01-01 00:00 UTC
    uint32_t nFlags;         // @8 bits 8-11 level, 12-19 cause, 20-27 source, 28-31 component
    uint8_t payload[139];    // @12 component-specific
};
QK_RECORD_SIZE(T_EVENT_RECORD, QK_EVENT_DECODED_SIZE);
QK_FIELD_AT(T_EVENT_RECORD, nTime, 4);
QK_FIELD_AT(T_EVENT_RECORD, nFlags, 8);
QK_FIELD_AT(T_EVENT_RECORD, payload, 12);

constexpr uint32_t EventLevel(uint32_t nFlags) noexcept { return (nFlags >> 8) & 0x0F; }
constexpr uint32_t EventCause(uint32_t nFlags) noexcept { return (nFlags >> 12) & 0xFF; }
constexpr uint32_t EventSource(uint32_t nFlags) noexcept { return (nFlags >> 20) & 0xFF; }
constexpr uint32_t EventComponent(uint32_t nFlags) noexcept { return nFlags >> 28; }
/// Bit 9: the event is fatal.
constexpr bool EventFatal(uint32_t nFlags) noexcept { return (nFlags >> 9) & 1; }
constexpr uint32_t MakeEventFlags(uint32_t nComponent, uint32_t nSource, uint32_t nCause, uint32_t nLevel,
                                  uint32_t nLow = 0) noexcept
{
    return (nComponent & 0xF) << 28 | (nSource & 0xFF) << 20 | (nCause & 0xFF) << 12 | (nLevel & 0xF) << 8 |
           (nLow & 0xFF);
}
static_assert(EventCause(MakeEventFlags(2, 0x5A, 0xC3, 3)) == 0xC3);
static_assert(EventSource(MakeEventFlags(2, 0x5A, 0xC3, 3)) == 0x5A);
static_assert(EventComponent(MakeEventFlags(0xB, 0, 0, 0)) == 11);

// Payload views, each read from the record's start so that its offsets are the record's.

/// u32 words at 12, 16, ..., 32: CORE pc/ps, VIDEO event/status, PVT reason/percent, DDR, DMA.
struct __attribute__((packed)) T_EVENT_WORDS
{
    uint8_t head[12];    // @0
    uint32_t word[6];    // @12
};
QK_RECORD_SIZE(T_EVENT_WORDS, 36);

/// Bytes at 12-15 and a u64 at 16: GFX, PCIE, MPU, and the VIDEO reset event's core.
struct __attribute__((packed)) T_EVENT_BYTES
{
    uint8_t head[12];    // @0
    uint8_t byte[4];     // @12
    uint64_t value;      // @16
};
QK_RECORD_SIZE(T_EVENT_BYTES, 24);

struct __attribute__((packed)) T_EVENT_MMU
{
    uint8_t head[12];        // @0
    uint32_t streamid;       // @12
    uint32_t substreamid;    // @16
    uint64_t va;             // @20
    uint64_t pa;             // @28
};
QK_RECORD_SIZE(T_EVENT_MMU, 36);

/// The link-ECC report of a KX100 DDR event of cause 0.
struct __attribute__((packed)) T_EVENT_LINK_ECC
{
    uint8_t head[12];            // @0
    uint8_t reserved0[56];       // @12
    uint8_t mc;                  // @68
    uint32_t syndrome;           // @69
    uint32_t rank0_byte[4];      // @73
    uint32_t rank1_byte[4];      // @89
    uint8_t reserved1[32];       // @105
    uint8_t write_mc;            // @137
    uint8_t rank;                // @138
    uint8_t fatal_err_flag;      // @139
    uint8_t dq_or_dmi_flag;      // @140
    uint8_t err_byte_lane;       // @141
    uint8_t dmi_syndrome;        // @142
    uint32_t nonfatal_err_cnt;   // @143
    uint32_t data_syndrome;      // @147
};
QK_RECORD_SIZE(T_EVENT_LINK_ECC, QK_EVENT_DECODED_SIZE);
QK_FIELD_AT(T_EVENT_LINK_ECC, mc, 68);
QK_FIELD_AT(T_EVENT_LINK_ECC, syndrome, 69);
QK_FIELD_AT(T_EVENT_LINK_ECC, rank1_byte, 89);
QK_FIELD_AT(T_EVENT_LINK_ECC, write_mc, 137);
QK_FIELD_AT(T_EVENT_LINK_ECC, nonfatal_err_cnt, 143);
QK_FIELD_AT(T_EVENT_LINK_ECC, data_syndrome, 147);

/// Error-information buffer of pcie fetch flag 28: a count byte and room for 128 records.
inline constexpr uint32_t QK_ERR_INFO_RECORD_SIZE = 524300;   // 12-byte head, 524,288 payload bytes
inline constexpr uint32_t QK_ERR_INFO_RECORDS = 128;

struct __attribute__((packed)) T_ERR_INFO_RECORD
{
    T_EVENT_RECORD event;                                          // @0
    uint8_t rest[QK_ERR_INFO_RECORD_SIZE - QK_EVENT_DECODED_SIZE];   // @151
};
QK_RECORD_SIZE(T_ERR_INFO_RECORD, QK_ERR_INFO_RECORD_SIZE);

struct __attribute__((packed)) T_ERR_INFO_BUF
{
    uint8_t reserved0[6];                           // @0
    uint8_t count;                                  // @6 records that follow
    uint8_t reserved1[13];                          // @7
    T_ERR_INFO_RECORD record[QK_ERR_INFO_RECORDS];  // @20
};
QK_RECORD_SIZE(T_ERR_INFO_BUF, 67110420);
QK_FIELD_AT(T_ERR_INFO_BUF, count, 6);
QK_FIELD_AT(T_ERR_INFO_BUF, record, 20);

} // namespace qktools
