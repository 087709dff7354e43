#pragma once

// The video firmware's 628-byte share-memory record: a run header naming a process (or thread), then
// the channel records that belong to it. The same records, grouped by PCI function, make up the
// per-VF video performance read. One record, two views over the same bytes.

#include <cstddef>
#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

inline constexpr uint32_t QK_FILTER_SIZE = 628;
inline constexpr uint32_t QK_FILTER_PROCESS_MARKER = 0x55AA55AA;
inline constexpr uint32_t QK_FILTER_THREAD_MARKER = 0x55AA55AB;
inline constexpr uint32_t QK_FILTER_NAME_SIZE = 480;   // the container name runs to the record's end

/// Channel kinds of eModuleType.
inline constexpr uint32_t QK_VIDEO_ENCODER = 0;
inline constexpr uint32_t QK_VIDEO_DECODER = 1;

struct __attribute__((packed)) T_FILTER_HEADER
{
    uint8_t reserved0[12];                      // @0
    uint32_t marker_a;                          // @12 process or thread marker (a channel's dieid)
    uint32_t marker_b;                          // @16 the same value (a channel's devid)
    uint8_t reserved1[24];                      // @20
    int32_t pid;                                // @44
    uint32_t tid;                               // @48 thread records
    uint64_t ns;                                // @52 pid namespace
    uint32_t level;                             // @60 namespace level
    uint8_t reserved2[12];                      // @64
    uint32_t vf_index;                          // @76 PCI function: 0 the PF, 1..7 VFs 0..6
    uint8_t reserved3[56];                      // @80
    uint32_t data_len;                          // @136 bytes of channel records behind the header
    uint8_t reserved4[8];                       // @140
    char container_name[QK_FILTER_NAME_SIZE];   // @148 NUL-terminated when it ends inside the record
};
QK_RECORD_SIZE(T_FILTER_HEADER, 628);
QK_FIELD_AT(T_FILTER_HEADER, marker_a, 12);
QK_FIELD_AT(T_FILTER_HEADER, marker_b, 16);
QK_FIELD_AT(T_FILTER_HEADER, pid, 44);
QK_FIELD_AT(T_FILTER_HEADER, tid, 48);
QK_FIELD_AT(T_FILTER_HEADER, ns, 52);
QK_FIELD_AT(T_FILTER_HEADER, level, 60);
QK_FIELD_AT(T_FILTER_HEADER, vf_index, 76);
QK_FIELD_AT(T_FILTER_HEADER, data_len, 136);
QK_FIELD_AT(T_FILTER_HEADER, container_name, 148);

/// Decoder block of a channel record (132 bytes from record byte 40); offsets are the record's.
struct __attribute__((packed)) T_FILTER_DEC
{
    uint8_t reserved0[40];    // @40
    uint32_t decAux;          // @80
    uint32_t decFrameRate;    // @84
    uint8_t reserved1[24];    // @88
    uint32_t decBasicWidth;   // @112
    uint32_t decBasicHeight;  // @116
    uint32_t decStamp;        // @120 progress word, never decreasing between valid samples
    uint8_t reserved2[8];     // @124
    uint32_t dwMcuCCount;     // @132 MCU reference counter
    uint32_t dwTotalCycle;    // @136 decoder cycle counter
    uint8_t reserved3[32];    // @140
};
QK_RECORD_SIZE(T_FILTER_DEC, 132);

/// Encoder block of a channel record (124 bytes from record byte 172); offsets are the record's.
struct __attribute__((packed)) T_FILTER_ENC
{
    uint8_t reserved0[40];   // @172
    uint32_t encStatA;       // @212
    uint8_t reserved1[16];   // @216
    int32_t encStamp;        // @232 progress word, compared signed
    uint8_t reserved2[8];    // @236
    uint32_t encStatB;       // @244
    uint8_t reserved3[8];    // @248
    uint32_t dwMcuCCount;    // @256 MCU reference counter
    uint32_t dwTotalCycle;   // @260 encoder cycle counter
    uint8_t reserved4[32];   // @264
};
QK_RECORD_SIZE(T_FILTER_ENC, 124);

struct __attribute__((packed)) T_FILTER_CHANNEL
{
    uint8_t reserved0[8];         // @0
    uint32_t chnid;               // @8
    uint32_t dieid;               // @12
    uint32_t devid;               // @16
    uint32_t reserved1;           // @20
    uint32_t chnFlag;             // @24
    uint32_t coreid;              // @28
    uint32_t reserved2;           // @32
    uint32_t eModuleType;         // @36 0 encoder, 1 decoder, other values neither
    T_FILTER_DEC dec;             // @40
    T_FILTER_ENC enc;             // @172
    uint8_t reserved3[40];        // @296
    uint32_t encBasicWidth;       // @336
    uint32_t encBasicHeight;      // @340
    uint8_t reserved4[16];        // @344
    uint32_t encAux;              // @360
    uint32_t reserved5;           // @364
    uint32_t encBasicFrameRate;   // @368
    uint8_t reserved6[256];       // @372
};
QK_RECORD_SIZE(T_FILTER_CHANNEL, 628);
QK_FIELD_AT(T_FILTER_CHANNEL, chnid, 8);
QK_FIELD_AT(T_FILTER_CHANNEL, dieid, 12);
QK_FIELD_AT(T_FILTER_CHANNEL, devid, 16);
QK_FIELD_AT(T_FILTER_CHANNEL, chnFlag, 24);
QK_FIELD_AT(T_FILTER_CHANNEL, coreid, 28);
QK_FIELD_AT(T_FILTER_CHANNEL, eModuleType, 36);
QK_FIELD_AT(T_FILTER_CHANNEL, dec, 40);
QK_FIELD_AT(T_FILTER_CHANNEL, enc, 172);
QK_FIELD_AT(T_FILTER_CHANNEL, encBasicWidth, 336);
QK_FIELD_AT(T_FILTER_CHANNEL, encBasicHeight, 340);
QK_FIELD_AT(T_FILTER_CHANNEL, encAux, 360);
QK_FIELD_AT(T_FILTER_CHANNEL, encBasicFrameRate, 368);
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, decAux) == 80);
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, decFrameRate) == 84);
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, decBasicWidth) == 112);
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, decStamp) == 120);
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, dwMcuCCount) == 132);
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, dwTotalCycle) == 136);
static_assert(offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, encStatA) == 212);
static_assert(offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, encStamp) == 232);
static_assert(offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, encStatB) == 244);
static_assert(offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, dwMcuCCount) == 256);
static_assert(offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, dwTotalCycle) == 260);

/// One share-memory record: a header or a channel, told apart only by position in its run.
union __attribute__((packed)) qktools_filter
{
    T_FILTER_HEADER header;
    T_FILTER_CHANNEL channel;
    uint8_t raw[QK_FILTER_SIZE];
};
QK_RECORD_SIZE(qktools_filter, 628);

/// A header's marker pair: both words the process marker or both the thread marker.
constexpr bool FilterMarkersValid(uint32_t nA, uint32_t nB) noexcept
{
    return nA == nB && (nA == QK_FILTER_PROCESS_MARKER || nA == QK_FILTER_THREAD_MARKER);
}

/// The same 628 bytes under the profiler's name.
using T_VIDEO_SHM_ENTRY = qktools_filter;

/// Signed 32-bit fields of a channel record that the profiler's tables print, by record offset. The
/// library's names above cover some of the same bytes (decAux is DecType, decStamp DecInputCnt, ...).
namespace video_at {
inline constexpr uint32_t DecType = 80, FrameRate = 84, DecWidth = 112, DecHeight = 116, DecInputCnt = 120,
                          DecOutputCnt = 124, ErrCntBus = 140, ErrCntStream = 144, ErrCntTimeout = 148;
inline constexpr uint32_t EncFR = 212, EncBR = 216, EncAvgBR = 220, EncIDR = 224, EncUserIDR = 228, EncInFrame = 232,
                          EncOutFrame = 236, EncAvgCost = 244, EncMaxCost = 248, EncFwVersion = 252;
inline constexpr uint32_t Width = 336, Height = 340, EncType = 360, TargetBR = 364, TargetFR = 368, Profile = 376,
                          Level = 380;
inline constexpr uint32_t RcMode = 500, IMaxQP = 504, IMinQP = 508, PBMaxQP = 512, PBMinQP = 516, InitQp = 532,
                          BRWindow = 548, MaxBR = 552, RcTargetBR = 556, StatTime = 560;
// The sub-blocks of the record as the debug dump names them: {start, length}.
inline constexpr uint32_t ChannelInfo = 0, DecodeInfo = 40, EncodeInfo = 172, BasicInfo = 296, RCInfo = 460;
inline constexpr uint32_t HeaderDumpLen = 276;
} // namespace video_at
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, decAux) == video_at::DecType);
static_assert(offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, decStamp) == video_at::DecInputCnt);
static_assert(offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, encStamp) == video_at::EncInFrame);
static_assert(offsetof(T_FILTER_CHANNEL, encBasicFrameRate) == video_at::TargetFR);

/// A parsed channel: its record followed by the values of the run header it belongs to.
struct __attribute__((packed)) T_VIDEO_CHANNEL_ENTRY
{
    T_VIDEO_SHM_ENTRY entry;   // @0
    uint32_t level;            // @628
    uint32_t vpid;             // @632
    uint64_t ns;               // @636
    uint32_t fn;               // @644 PCI function: 0 the PF, 1..7 VFs 0..6
};
QK_RECORD_SIZE(T_VIDEO_CHANNEL_ENTRY, 648);
QK_FIELD_AT(T_VIDEO_CHANNEL_ENTRY, level, 628);
QK_FIELD_AT(T_VIDEO_CHANNEL_ENTRY, ns, 636);
QK_FIELD_AT(T_VIDEO_CHANNEL_ENTRY, fn, 644);

/// The legacy run layout: headers of 628 bytes (process marker) or 452 (thread marker), 92-byte
/// channel records, each parsed into 112 bytes (record, level, vpid, ns, a zero word).
inline constexpr uint32_t QK_VIDEO_V1_THREAD_HEADER = 452;
inline constexpr uint32_t QK_VIDEO_V1_RECORD = 92;
struct __attribute__((packed)) T_VIDEO_V1_ENTRY
{
    uint8_t record[QK_VIDEO_V1_RECORD];   // @0
    uint32_t level;                       // @92
    uint32_t vpid;                        // @96
    uint64_t ns;                          // @100
    uint32_t reserved;                    // @108
};
QK_RECORD_SIZE(T_VIDEO_V1_ENTRY, 112);

} // namespace qktools
