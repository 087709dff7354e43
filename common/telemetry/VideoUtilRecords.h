#pragma once

// Result records of the video utilisation routines. The per-VF set is read byte for byte by the
// profiler's VF views, so every offset it reads is pinned here.

#include <cstddef>
#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

inline constexpr uint32_t QK_UTIL_MAX_CHANNELS = 128;   // channel entries of one process record
inline constexpr uint32_t QK_UTIL_MAX_PROCESSES = 512;  // process records of one VF block or die result
inline constexpr uint32_t QK_UTIL_VF_SLOTS = 8;         // PCI functions 0 (the PF) to 7
inline constexpr uint32_t QK_UTIL_NAME_SIZE = 128;

struct __attribute__((packed)) T_CHANNEL_UTIL
{
    uint32_t chnid;          // @0
    uint32_t eModuleType;    // @4 0 encoder, 1 decoder
    double encUtil;          // @8 percent
    double decUtil;          // @16 percent
    uint32_t decFrameRate;   // @24
    uint32_t encStatA;       // @28
    uint32_t encStatB;       // @32
    uint32_t aux;            // @36 encAux or decAux
    uint32_t nEncHight;      // @40
    uint32_t nEncWeight;     // @44
    uint32_t nDecHight;      // @48
    uint32_t nDecWeight;     // @52
};
QK_RECORD_SIZE(T_CHANNEL_UTIL, 56);
QK_FIELD_AT(T_CHANNEL_UTIL, eModuleType, 4);
QK_FIELD_AT(T_CHANNEL_UTIL, encUtil, 8);
QK_FIELD_AT(T_CHANNEL_UTIL, decUtil, 16);
QK_FIELD_AT(T_CHANNEL_UTIL, decFrameRate, 24);
QK_FIELD_AT(T_CHANNEL_UTIL, nDecWeight, 52);

struct __attribute__((packed)) T_PROCESS_UTIL
{
    int64_t pid;                                   // @0
    int64_t tid;                                   // @8 thread results
    uint64_t ns;                                   // @16
    uint64_t level;                                // @24
    double encUtil;                                // @32 percent
    double decUtil;                                // @40 percent
    uint32_t chnCount;                             // @48 entries in chn[], or matched channels of a die result
    uint8_t reserved[8];                           // @52
    char container_name[QK_UTIL_NAME_SIZE];        // @60 always NUL-terminated
    uint32_t aux;                                  // @188 process_util: of the last channel
    uint32_t nEncHight;                            // @192 of the last encoder channel
    uint32_t nEncWeight;                           // @196
    uint32_t nDecHight;                            // @200 of the last decoder channel
    uint32_t nDecWeight;                           // @204
    uint32_t task_type;                            // @208 bit 0 encoder channels, bit 1 decoder channels
    T_CHANNEL_UTIL chn[QK_UTIL_MAX_CHANNELS];      // @212
};
QK_RECORD_SIZE(T_PROCESS_UTIL, 7380);
QK_FIELD_AT(T_PROCESS_UTIL, encUtil, 32);
QK_FIELD_AT(T_PROCESS_UTIL, decUtil, 40);
QK_FIELD_AT(T_PROCESS_UTIL, chnCount, 48);
QK_FIELD_AT(T_PROCESS_UTIL, container_name, 60);
QK_FIELD_AT(T_PROCESS_UTIL, aux, 188);
QK_FIELD_AT(T_PROCESS_UTIL, task_type, 208);
QK_FIELD_AT(T_PROCESS_UTIL, chn, 212);

/// Result of one die's share-memory computation; room for QK_UTIL_MAX_PROCESSES processes.
struct __attribute__((packed)) T_DIE_VIDEO_UTIL
{
    uint8_t reserved0[8];                            // @0
    uint32_t die_id;                                 // @8
    uint32_t dev_id;                                 // @12
    uint8_t reserved1[16];                           // @16
    double encTotal;                                 // @32
    double decTotal;                                 // @40
    uint32_t process_count;                          // @48
    uint32_t busy;                                   // @52 1 when either total is above 0
    T_PROCESS_UTIL process[QK_UTIL_MAX_PROCESSES];   // @56
};
QK_RECORD_SIZE(T_DIE_VIDEO_UTIL, 56 + 7380 * 512);
QK_FIELD_AT(T_DIE_VIDEO_UTIL, die_id, 8);
QK_FIELD_AT(T_DIE_VIDEO_UTIL, encTotal, 32);
QK_FIELD_AT(T_DIE_VIDEO_UTIL, process_count, 48);
QK_FIELD_AT(T_DIE_VIDEO_UTIL, process, 56);

struct __attribute__((packed)) T_VF_VIDEO_UTIL
{
    uint32_t valid;                                  // @0 1
    uint32_t vf_index;                               // @4
    double encUtil;                                  // @8 percent
    double decUtil;                                  // @16 percent
    uint32_t process_count;                          // @24
    uint32_t reserved;                               // @28
    T_PROCESS_UTIL process[QK_UTIL_MAX_PROCESSES];   // @32
};
QK_RECORD_SIZE(T_VF_VIDEO_UTIL, 3778592);
QK_FIELD_AT(T_VF_VIDEO_UTIL, vf_index, 4);
QK_FIELD_AT(T_VF_VIDEO_UTIL, encUtil, 8);
QK_FIELD_AT(T_VF_VIDEO_UTIL, decUtil, 16);
QK_FIELD_AT(T_VF_VIDEO_UTIL, process_count, 24);
QK_FIELD_AT(T_VF_VIDEO_UTIL, process, 32);

/// The per-VF result set; the caller zeroes it, the routines only add to it. Block 0 (the PF) is
/// never written.
struct __attribute__((packed)) T_VF_VIDEO_UTIL_SET
{
    uint32_t reserved0;                        // @0
    uint32_t vf_count;                         // @4 one per VF block written
    uint8_t reserved1[12];                     // @8
    uint32_t weights_flag;                     // @20 set by GetVfProcessWeights
    T_VF_VIDEO_UTIL vf[QK_UTIL_VF_SLOTS];      // @24
};
QK_RECORD_SIZE(T_VF_VIDEO_UTIL_SET, 30228760);
QK_FIELD_AT(T_VF_VIDEO_UTIL_SET, vf_count, 4);
QK_FIELD_AT(T_VF_VIDEO_UTIL_SET, weights_flag, 20);
QK_FIELD_AT(T_VF_VIDEO_UTIL_SET, vf, 24);

// Offsets the profiler reads the set at, from the set's start.
static_assert(offsetof(T_VF_VIDEO_UTIL_SET, vf) + sizeof(T_VF_VIDEO_UTIL) == 24 + 3778592, "slot stride");
static_assert(offsetof(T_VF_VIDEO_UTIL, process) + sizeof(T_PROCESS_UTIL) == 32 + 7380, "process stride");
static_assert(offsetof(T_PROCESS_UTIL, chn) + sizeof(T_CHANNEL_UTIL) == 212 + 56, "channel stride");

} // namespace qktools
