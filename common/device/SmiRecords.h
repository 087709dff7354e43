#pragma once

// Records the management channel's operations keep or take from their callers (the driver's own
// records are in driver/ChannelRecords.h).

#include <cstdint>

#include "driver/ChannelRecords.h"

namespace qktools {

inline constexpr uint32_t QK_MC_SELECTIONS = 5;
inline constexpr uint32_t QK_MC_DIRECTIONS = 2;

/// Latest memory-controller bandwidth result (the channel's work buffer A).
struct __attribute__((packed)) T_MC_BW_RESULT
{
    uint64_t counts[QK_MC_SELECTIONS][QK_MC_DIRECTIONS][QK_MC_MONITORS];   // @0
    uint64_t sample_time;                                                // @320 ms since the epoch
    uint64_t duration;                                                   // @328 ms since the previous run
    uint8_t valid;                                                       // @336
};
QK_RECORD_SIZE(T_MC_BW_RESULT, 337);
QK_FIELD_AT(T_MC_BW_RESULT, sample_time, 320);
QK_FIELD_AT(T_MC_BW_RESULT, valid, 336);

/// Counter snapshots of every selection and direction, and the previous run's time (work buffer B).
struct __attribute__((packed)) T_MC_BW_SNAPSHOT
{
    T_MC_MONITOR_ENTRY slot[QK_MC_SELECTIONS * QK_MC_DIRECTIONS][QK_MC_MONITORS];   // @0
    uint64_t prev_sample_time;                                                    // @960
    uint8_t reserved[8];                                                          // @968
};
QK_RECORD_SIZE(T_MC_BW_SNAPSHOT, 976);
QK_FIELD_AT(T_MC_BW_SNAPSHOT, prev_sample_time, 960);

/// Bandwidth of one direction pair.
struct T_DDR_BW_RESULT
{
    uint64_t upstream;
    uint64_t downstream;
};

/// Caller's monitor settings of StartPerfMon.
struct T_PERFMON_SETTINGS
{
    uint32_t control;    // type 2: the memory-controller control word
    uint32_t data_sel;   // types 0 and 1
    uint32_t timer;      // types 0 and 1
};

/// DDR bandwidth detail: 16 controllers of 16 ports, bytes per second.
inline constexpr uint32_t QK_DDR_DETAIL_SIZE = 4096;
struct T_DDR_BW_DETAIL
{
    T_DDR_BW_RESULT mc[16][16];
};
static_assert(sizeof(T_DDR_BW_DETAIL) == QK_DDR_DETAIL_SIZE);

/// Diagnostic record of RunDiag.
struct __attribute__((packed)) T_DIAG_RECORD
{
    uint32_t reserved0;   // @0
    uint32_t die_index;   // @4
    uint32_t kind;        // @8 1 or 2
    uint8_t reserved1[16];
};
QK_RECORD_SIZE(T_DIAG_RECORD, 28);
QK_FIELD_AT(T_DIAG_RECORD, kind, 8);

/// vGPU information slots the management layer fills: the name field and the slot's own text. The
/// block has one slot per VF: every loop over its slots stops at QK_VGPU_BLOCK_SLOTS, whatever count
/// a caller passes.
inline constexpr uint64_t QK_VGPU_VF_SLOT = 2778612;
inline constexpr uint64_t QK_VGPU_VF_NAME_AT = 792;
inline constexpr uint32_t QK_VGPU_VF_NAME_SIZE = 128;
inline constexpr uint64_t QK_VGPU_VF_TEXT_AT = 1448;
inline constexpr uint64_t QK_VGPU_VF_ECC_AT = 1436;   // u32 ECC status
inline constexpr uint32_t QK_VGPU_BLOCK_SLOTS = 7;    // VF k lives in slot k - 1

} // namespace qktools
