/*
 * Fixes the byte layout of the telemetry records exchanged with the driver: runtime memory,
 * heartbeats, DDR and PCIe bandwidth, and graphics load. The structs are packed, so the @ offsets
 * are the contract, and inserting, resizing or reordering a field moves all that follow it. Small
 * records nest as fixed-size arrays inside larger ones, so a change to an inner record also
 * changes the size of its container and the checks stated after both. Many 64-bit fields sit off
 * an 8-byte boundary; read them through the struct or copy them out, and do not take a plain
 * uint64_t pointer to them.
 */
#pragma once

#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// The process that sends a request, as the driver sees it.
struct __attribute__((packed)) qktools_current_process_info_t
{
    uint32_t die_index;     // @0
    uint32_t pid;           // @4
    uint32_t vpid;          // @8
    uint32_t level;         // @12 0 in the host's pid namespace
    uint64_t ns;            // @16
    uint8_t reserved[16];   // @24
};
QK_RECORD_SIZE(qktools_current_process_info_t, 40);
QK_FIELD_AT(qktools_current_process_info_t, level, 12);
QK_FIELD_AT(qktools_current_process_info_t, ns, 16);

// Element of the array that T_RUNTIME_INFO_REQ::info_head points to; five words and the text give
// 20 + 32 = 52 bytes.
struct __attribute__((packed)) T_RUNTIME_INFO_HEAD
{
    uint32_t die_index;       // @0
    uint32_t die_id;          // @4
    uint32_t ai_version;      // @8
    uint32_t zone_cout;       // @12
    uint32_t process_count;   // @16
    // Bound any read or print to 32 characters, since a full field has no terminator.
    char version_str[32];     // @20 the runtime's version text; no NUL when it fills the field
};
QK_RECORD_SIZE(T_RUNTIME_INFO_HEAD, 52);
QK_FIELD_AT(T_RUNTIME_INFO_HEAD, version_str, 20);

struct __attribute__((packed)) T_RUNTIME_ZONE
{
    uint64_t total;   // @0
    uint64_t free;    // @8
};
QK_RECORD_SIZE(T_RUNTIME_ZONE, 16);

// Packing matters here: ddr_total_size follows a single 32-bit word at 4. With natural alignment
// it would move to 8 and the record would grow from 92 to 96 bytes.
struct __attribute__((packed)) T_RUNTIME_ZONE_USAGE
{
    uint32_t die_index;                          // @0
    uint64_t ddr_total_size;                     // @4
    T_RUNTIME_ZONE runtime_zone_stream;          // @12
    T_RUNTIME_ZONE runtime_zone_model;           // @28
    T_RUNTIME_ZONE runtime_zone_vdsp_operator;   // @44
    T_RUNTIME_ZONE runtime_zone_share;           // @60
    T_RUNTIME_ZONE runtime_zone_odsp_operator;   // @76
};
QK_RECORD_SIZE(T_RUNTIME_ZONE_USAGE, 92);
QK_FIELD_AT(T_RUNTIME_ZONE_USAGE, runtime_zone_stream, 12);
QK_FIELD_AT(T_RUNTIME_ZONE_USAGE, runtime_zone_odsp_operator, 76);

// The first 24 bytes match qktools_current_process_info_t field for field. The five zone figures
// that follow keep the zone order of T_RUNTIME_ZONE_USAGE, but hold one number each instead of a
// total and free pair.
struct __attribute__((packed)) T_RUNTIME_PROCESS_INFO
{
    uint32_t die_index;            // @0
    uint32_t pid;                  // @4
    uint32_t vpid;                 // @8
    uint32_t level;                // @12
    uint64_t ns;                   // @16
    uint64_t zone_stream;          // @24
    uint64_t zone_model;           // @32
    uint64_t zone_vdsp_operator;   // @40
    uint64_t zone_share;           // @48
    uint64_t zone_odsp_operator;   // @56
};
QK_RECORD_SIZE(T_RUNTIME_PROCESS_INFO, 64);
QK_FIELD_AT(T_RUNTIME_PROCESS_INFO, zone_stream, 24);
QK_FIELD_AT(T_RUNTIME_PROCESS_INFO, zone_odsp_operator, 56);

/// Request and reply of the runtime information: the caller's arrays, their capacities, the counts.
struct __attribute__((packed)) T_RUNTIME_INFO_REQ
{
    // Three groups of 16 bytes follow one pattern: capacity, count, array address. The sending
    // process then starts at 3 * 16 = 48.
    uint32_t info_head_max_num;                            // @0
    uint32_t info_head_num;                                // @4
    // The address travels as a 64-bit integer, which keeps the record at 88 bytes whatever the
    // pointer size of the build.
    uint64_t info_head;                                    // @8  T_RUNTIME_INFO_HEAD[]
    uint32_t zone_usage_max_num;                           // @16
    uint32_t zone_usage_num;                               // @20
    uint64_t zone_usage;                                   // @24 T_RUNTIME_ZONE_USAGE[]
    uint32_t process_info_max_num;                         // @32
    uint32_t process_info_num;                             // @36
    uint64_t process_info;                                 // @40 T_RUNTIME_PROCESS_INFO[]
    qktools_current_process_info_t current_process_info;   // @48
};
QK_RECORD_SIZE(T_RUNTIME_INFO_REQ, 88);
QK_FIELD_AT(T_RUNTIME_INFO_REQ, zone_usage, 24);
QK_FIELD_AT(T_RUNTIME_INFO_REQ, process_info, 40);
QK_FIELD_AT(T_RUNTIME_INFO_REQ, current_process_info, 48);

inline constexpr int QK_HEARTBEAT_SAMPLES = 100;
inline constexpr int QK_HEARTBEAT_CORES = 30;

/// Heartbeat counters, sample-major; sample 0 the latest, sample k taken 3 k seconds before it.
struct __attribute__((packed)) qktools_heartbeat_count_t
{
    uint32_t die_index;                                         // @0
    // Core c of sample s lies at byte 4 + (s * 30 + c) * 4, so sample 2, core 5 is at 264. The
    // last sample, 99, is 297 seconds older than sample 0.
    uint32_t count[QK_HEARTBEAT_SAMPLES][QK_HEARTBEAT_CORES];   // @4
};
QK_RECORD_SIZE(qktools_heartbeat_count_t, 12004);
QK_FIELD_AT(qktools_heartbeat_count_t, count, 4);

inline constexpr int QK_DDR_MC_NUM = 16;
inline constexpr int QK_DDR_PORT_NUM = 16;

struct __attribute__((packed)) T_DDR_BW_PAIR
{
    uint64_t upstream;     // @0 read from DDR
    uint64_t downstream;   // @8 written to DDR
};
QK_RECORD_SIZE(T_DDR_BW_PAIR, 16);

/// DDR bandwidth per memory controller, MB/s.
struct __attribute__((packed)) qktools_ddr_bandwidth_t
{
    // Indexed by controller with no die index in front: 16 pairs of 16 bytes make the 256.
    T_DDR_BW_PAIR mc[QK_DDR_MC_NUM];   // @0
};
QK_RECORD_SIZE(qktools_ddr_bandwidth_t, 256);

/// Two samples of every controller's ports.
struct __attribute__((packed)) qktools_ddr_bandwidth_monitor_t
{
    uint64_t sample_interval_us;                               // @0
    // Indexed by sample, then controller, then port. One sample takes 16 * 16 * 16 = 4096 bytes,
    // so the second begins at 8 + 4096 = 4104.
    T_DDR_BW_PAIR sample[2][QK_DDR_MC_NUM][QK_DDR_PORT_NUM];   // @8
};
QK_RECORD_SIZE(qktools_ddr_bandwidth_monitor_t, 8200);
QK_FIELD_AT(qktools_ddr_bandwidth_monitor_t, sample, 8);

// Each direction has its own ret in front of its count. Those 32-bit words put upstream_count at
// 4; natural alignment would stretch the record from 24 to 32 bytes.
struct __attribute__((packed)) T_PCIE_BW_LINK
{
    int32_t upstream_ret;        // @0
    uint64_t upstream_count;     // @4
    int32_t downstream_ret;      // @12
    uint64_t downstream_count;   // @16
};
QK_RECORD_SIZE(T_PCIE_BW_LINK, 24);
QK_FIELD_AT(T_PCIE_BW_LINK, downstream_count, 16);

/// PCIe bandwidth monitor: links host, prev, next.
struct __attribute__((packed)) qktools_pcie_bw_monitor_t
{
    uint8_t reserved[8];      // @0
    uint64_t timestamp_ns;    // @8
    // With 24 bytes per link, host is at 16, prev at 40 and next at 64.
    T_PCIE_BW_LINK link[3];   // @16
};
QK_RECORD_SIZE(qktools_pcie_bw_monitor_t, 88);
QK_FIELD_AT(qktools_pcie_bw_monitor_t, link, 16);

// Byte sizes of records that have no struct here; the two names ending in _AT are byte offsets
// into such a record.
inline constexpr uint32_t QK_CONFIG_ADDRESSES_SIZE = 16384;
inline constexpr uint32_t QK_VIDEO_COMMAND_SIZE = 18452;
inline constexpr uint32_t QK_VIDEO_COMMAND_SUBCMD_AT = 16;
inline constexpr uint32_t QK_DIAG_COMMAND_SUBCMD_AT = 8;
inline constexpr uint32_t QK_FLASH_BURN_CONDITION_SIZE = 440;
inline constexpr uint32_t QK_GUEST_OS_INFO_SIZE = 4145160;
// Equal to the size of qktools_gfx_memory_usage_t: 4 + 128 * 204 = 26116.
inline constexpr uint32_t QK_VF_GFX_MEM_USAGE_SIZE = 26116;

/// dma-buf command of the RDMA test engine: the driver writes a dma-buf over the card memory named.
struct __attribute__((packed)) T_RDMA_FD_CMD
{
    uint64_t size;           // @0
    uint64_t addr;           // @8
    int32_t dma_buf_fd;      // @16 -1 when sent
    uint32_t reserved0;      // @20
    uint8_t reserved1[64];   // @24
};
QK_RECORD_SIZE(T_RDMA_FD_CMD, 88);
QK_FIELD_AT(T_RDMA_FD_CMD, dma_buf_fd, 16);

// Array capacity shared by the request list and the graphics replies below; changing it resizes
// every one of them.
inline constexpr uint32_t QK_GFX_PF_MAX = 128;

/// Physical functions a graphics getter asks about.
struct __attribute__((packed)) T_GFX_PF_LIST
{
    uint32_t pf_num;                    // @0
    uint32_t pf_index[QK_GFX_PF_MAX];   // @4
    // Brings 4 + 128 * 4 = 516 up to the full 528 bytes.
    uint8_t reserved[12];               // @516
};
QK_RECORD_SIZE(T_GFX_PF_LIST, 528);

/// Sub-commands of PCIE_CMD_FLAG_GFX, carried in the address field.
enum : uint64_t
{
    // The enum's 64-bit base type matches the nAddress parameter of TelemetryFetch.
    QK_GFX_UTILIZATION = 2,
    QK_GFX_MEMORY_USAGE = 3,
    QK_GFX_PROCESS_UTILIZATION = 4,
    QK_GFX_PROCESS_MEMORY_USAGE = 5,
    QK_GFX_CORE_UTILIZATION = 6,
};

// The entry names its own function, so its place in the array need not equal pf_index.
struct __attribute__((packed)) T_GFX_UTIL_ENTRY
{
    uint32_t pf_index;      // @0
    uint32_t utilization;   // @4
};
QK_RECORD_SIZE(T_GFX_UTIL_ENTRY, 8);

struct __attribute__((packed)) qktools_gfx_utilization_t
{
    uint32_t pf_num;                         // @0
    T_GFX_UTIL_ENTRY entry[QK_GFX_PF_MAX];   // @4
};
QK_RECORD_SIZE(qktools_gfx_utilization_t, 1028);

inline constexpr int QK_GFX_MEM_COUNTERS = 25;

struct __attribute__((packed)) T_GFX_MEM_ENTRY
{
    uint32_t pf_index;                       // @0
    // The 25 counters take 200 bytes after the index, hence 204 per entry. In the whole reply
    // entry[1] starts at 208 and its counters at 212, which is not a multiple of 8.
    uint64_t counter[QK_GFX_MEM_COUNTERS];   // @4 MemoryTotal first, in the order of QK_GFX_MEM_COUNTER_NAMES
};
QK_RECORD_SIZE(T_GFX_MEM_ENTRY, 204);

struct __attribute__((packed)) qktools_gfx_memory_usage_t
{
    uint32_t pf_num;                        // @0
    T_GFX_MEM_ENTRY entry[QK_GFX_PF_MAX];   // @4
};
QK_RECORD_SIZE(qktools_gfx_memory_usage_t, 26116);

inline constexpr int QK_GFX_PROC_SLOTS = 64;
inline constexpr int QK_GFX_PROC_MEM_SLOTS = 1024;
// The odd length pushes later fields off alignment: phoneid starts at 20 + 93 = 113 and the field
// after it at 206.
inline constexpr int QK_GFX_NAME_LEN = 93;

struct __attribute__((packed)) T_GFX_PROC_UTIL_SLOT
{
    uint32_t pid;                    // @0
    uint32_t vpid;                   // @4
    uint64_t ns;                     // @8
    uint32_t level;                  // @16
    char name[QK_GFX_NAME_LEN];      // @20
    char phoneid[QK_GFX_NAME_LEN];   // @113
    uint32_t util;                   // @206
    uint8_t reserved[32];            // @210
};
QK_RECORD_SIZE(T_GFX_PROC_UTIL_SLOT, 242);
QK_FIELD_AT(T_GFX_PROC_UTIL_SLOT, phoneid, 113);
QK_FIELD_AT(T_GFX_PROC_UTIL_SLOT, util, 206);

// A 12-byte head and 64 slots of 242 bytes give 15500. The slot array is always present in full,
// so the next entry's position does not depend on proc_num.
struct __attribute__((packed)) T_GFX_PROC_UTIL_ENTRY
{
    uint32_t version;                               // @0
    uint32_t pf_index;                              // @4
    uint32_t proc_num;                              // @8
    T_GFX_PROC_UTIL_SLOT proc[QK_GFX_PROC_SLOTS];   // @12
};
QK_RECORD_SIZE(T_GFX_PROC_UTIL_ENTRY, 15500);

// Nearly 2 MB (4 + 128 * 15500), so better kept on the heap than in a local variable.
struct __attribute__((packed)) qktools_gfx_process_utilization_t
{
    uint32_t pf_num;                              // @0
    T_GFX_PROC_UTIL_ENTRY entry[QK_GFX_PF_MAX];   // @4
};
QK_RECORD_SIZE(qktools_gfx_process_utilization_t, 1984004);

// Same as T_GFX_PROC_UTIL_SLOT up to 206. There the figure is 64 bits wide instead of 32, which
// moves reserved to 214 and the size to 246, so the two slot types are not interchangeable.
struct __attribute__((packed)) T_GFX_PROC_MEM_SLOT
{
    uint32_t pid;                    // @0
    uint32_t vpid;                   // @4
    uint64_t ns;                     // @8
    uint32_t level;                  // @16
    char name[QK_GFX_NAME_LEN];      // @20
    char phoneid[QK_GFX_NAME_LEN];   // @113
    uint64_t proc_memory;            // @206
    uint8_t reserved[32];            // @214
};
QK_RECORD_SIZE(T_GFX_PROC_MEM_SLOT, 246);
QK_FIELD_AT(T_GFX_PROC_MEM_SLOT, proc_memory, 206);

// memory_total sits before proc_num, which is therefore at 16 and not at 8 as in
// T_GFX_PROC_UTIL_ENTRY. The size is 20 + 1024 * 246 = 251924.
struct __attribute__((packed)) T_GFX_PROC_MEM_ENTRY
{
    uint32_t version;                                  // @0
    uint32_t pf_index;                                 // @4
    uint64_t memory_total;                             // @8
    uint32_t proc_num;                                 // @16
    T_GFX_PROC_MEM_SLOT proc[QK_GFX_PROC_MEM_SLOTS];   // @20
};
QK_RECORD_SIZE(T_GFX_PROC_MEM_ENTRY, 251924);

// About 32 MB (4 + 128 * 251924), more than the usual 8 MB main-thread stack on Linux: allocate it
// on the heap.
struct __attribute__((packed)) qktools_gfx_process_memory_usage_t
{
    uint32_t pf_num;                             // @0
    T_GFX_PROC_MEM_ENTRY entry[QK_GFX_PF_MAX];   // @4
};
QK_RECORD_SIZE(qktools_gfx_process_memory_usage_t, 32246276);

// Eight 32-bit words and 96 reserved bytes fill 128, so slot n of an entry starts at n * 128.
struct __attribute__((packed)) T_GFX_CORE_SLOT
{
    uint32_t reserved0;          // @0
    uint32_t pf_index;           // @4
    uint32_t reserved1;          // @8
    uint32_t utilization;        // @12
    uint32_t utilization_tdm;    // @16
    uint32_t utilization_geom;   // @20
    uint32_t utilization_3d;     // @24
    uint32_t utilization_cdm;    // @28
    uint8_t reserved2[96];       // @32
};
QK_RECORD_SIZE(T_GFX_CORE_SLOT, 128);
QK_FIELD_AT(T_GFX_CORE_SLOT, utilization, 12);
QK_FIELD_AT(T_GFX_CORE_SLOT, utilization_cdm, 28);

inline constexpr int QK_GFX_CORE_SLOTS = 8;

struct __attribute__((packed)) T_GFX_CORE_ENTRY
{
    T_GFX_CORE_SLOT core[QK_GFX_CORE_SLOTS];   // @0
};
QK_RECORD_SIZE(T_GFX_CORE_ENTRY, 1024);

struct __attribute__((packed)) qktools_gfx_core_utilization_t
{
    uint32_t reserved;                       // @0
    // Second word here, while the other graphics replies begin with pf_num; code shared between
    // them cannot read the count at offset 0.
    uint32_t pf_num;                         // @4
    T_GFX_CORE_ENTRY entry[QK_GFX_PF_MAX];   // @8
};
QK_RECORD_SIZE(qktools_gfx_core_utilization_t, 131080);
QK_FIELD_AT(qktools_gfx_core_utilization_t, entry, 8);

/// Request of the per-VF performance read.
struct __attribute__((packed)) qktools_vf_perf_info_t
{
    uint32_t version;     // @0 0
    uint32_t info_type;   // @4 0 graphics, 1 video, 2 graphics memory
    // A single 32-bit word, so one request can mark at most 32 functions.
    uint32_t vf_bitmap;   // @8
};
QK_RECORD_SIZE(qktools_vf_perf_info_t, 12);

inline constexpr uint32_t QK_VF_PERF_HEAD = 12;
inline constexpr uint32_t QK_VF_GFX_PERF_ENTRY = 128;
// 1 MiB less 1024 bytes; since it applies per VF, a buffer for several grows quickly, for example
// 4190208 bytes for four.
inline constexpr uint32_t QK_VF_VIDEO_PERF_SIZE = 1047552;   // 0xFFC00 per VF

} // namespace qktools
