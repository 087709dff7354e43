#pragma once

// The accelerator runtime library's face as the device-tools library relies on it: the file names,
// the entry points it resolves and the records they exchange. The simulator's stand-in libraries
// build from the same declarations.

#include <cstddef>
#include <cstdint>

#include "driver/RecordAssert.h"
#include "driver/TelemetryRecords.h"

namespace qktools {

inline constexpr const char* QK_QKCCRT_LIB_NAME = "xxx_libqkccrt.so";
inline constexpr const char* QK_VIDEO_DRIVER_LIB_NAME = "xxx_vcodec_drv_video.so";

/// The runtime's DDR zones, by zone index: the order of the driver's zone pairs and of the library's.
enum EQkccZone : uint32_t
{
    QKCC_ZONE_STREAM = 0,
    QKCC_ZONE_MODEL = 1,
    QKCC_ZONE_VDSP_OPERATOR = 2,
    QKCC_ZONE_SHARE = 3,
    QKCC_ZONE_ODSP_OPERATOR = 4,
    QKCC_ZONE_NUM = 5,
};

struct __attribute__((packed)) T_DDR_ZONE_USAGE
{
    uint64_t total;   // @0
    uint64_t free;    // @8
    uint64_t used;    // @16
};
QK_RECORD_SIZE(T_DDR_ZONE_USAGE, 24);

/// A runtime device's DDR split; the library's qkccrt_get_ddr_size fills the same layout.
struct __attribute__((packed)) T_DDR_USAGE
{
    uint64_t ddr_total_size;            // @0   physical DDR
    uint64_t total;                     // @8   sum of the zone totals
    uint64_t free;                      // @16
    uint64_t used;                      // @24
    T_DDR_ZONE_USAGE model;             // @32  zone 1
    T_DDR_ZONE_USAGE vdsp_operator;     // @56  zone 2
    T_DDR_ZONE_USAGE stream;            // @80  zone 0
    T_DDR_ZONE_USAGE odsp_operator;     // @104 zone 4
    T_DDR_ZONE_USAGE share;             // @128 zone 3
};
QK_RECORD_SIZE(T_DDR_USAGE, 152);
QK_FIELD_AT(T_DDR_USAGE, model, 32);
QK_FIELD_AT(T_DDR_USAGE, vdsp_operator, 56);
QK_FIELD_AT(T_DDR_USAGE, stream, 80);
QK_FIELD_AT(T_DDR_USAGE, odsp_operator, 104);
QK_FIELD_AT(T_DDR_USAGE, share, 128);

/// Five {total, free} pairs in zone index order.
struct __attribute__((packed)) qkccrt_ddr_usage_t
{
    T_RUNTIME_ZONE zone[QKCC_ZONE_NUM];   // @0, pair z at 16 z
};
QK_RECORD_SIZE(qkccrt_ddr_usage_t, 80);

struct __attribute__((packed)) qkccrt_proc_ddr_t
{
    uint32_t host_pid;          // @0  in the host's pid namespace
    uint32_t contain_pid;       // @4  inside its container
    char container_id[16];      // @8  NUL-terminated when shorter
    uint64_t mem;               // @24 DDR bytes in use
};
QK_RECORD_SIZE(qkccrt_proc_ddr_t, 32);
QK_FIELD_AT(qkccrt_proc_ddr_t, mem, 24);

/// List head the library fills; its entries are the library's until qkccrt_destroy_all_proc_ddr.
struct __attribute__((packed)) qkccrt_all_proc_ddr_t
{
    uint32_t pro_num;     // @0
    uint32_t reserved;    // @4
    uint64_t proc_ddrs;   // @8 address of pro_num qkccrt_proc_ddr_t
};
QK_RECORD_SIZE(qkccrt_all_proc_ddr_t, 16);
QK_FIELD_AT(qkccrt_all_proc_ddr_t, proc_ddrs, 8);

inline constexpr size_t QKCC_MODEL_MD5_LEN = 33;
inline constexpr size_t QKCC_MODEL_NAME_LEN = 295;

struct __attribute__((packed)) qkccrt_model_node_t
{
    char md5[QKCC_MODEL_MD5_LEN];     // @0
    char name[QKCC_MODEL_NAME_LEN];   // @33
    uint64_t total;                   // @328
    uint64_t active;                  // @336
};
QK_RECORD_SIZE(qkccrt_model_node_t, 344);
QK_FIELD_AT(qkccrt_model_node_t, name, 33);
QK_FIELD_AT(qkccrt_model_node_t, total, 328);
QK_FIELD_AT(qkccrt_model_node_t, active, 336);

/// List head the library fills; its nodes are the library's until qkccrt_destroy_all_model_node.
struct __attribute__((packed)) qkccrt_all_model_node_t
{
    uint32_t reserved;     // @0
    uint32_t node_num;     // @4
    uint64_t nodes;        // @8 address of node_num qkccrt_model_node_t
};
QK_RECORD_SIZE(qkccrt_all_model_node_t, 16);
QK_FIELD_AT(qkccrt_all_model_node_t, nodes, 8);

/// The entry points, as the library calls them (C linkage in the runtime library); the destroy
/// calls' results are not read.
using PFN_QKCCRT_INIT = int (*)(uint32_t nDevice);
using PFN_QKCCRT_DEINIT = int (*)(uint32_t nDevice);
using PFN_QKCCRT_GET_PROCESS_NUM = int (*)(uint32_t nDevice, uint32_t* pnCount);
using PFN_QKCCRT_GET_PROCESS_IDS = int (*)(uint32_t nDevice, uint32_t* pnCount, uint32_t* pnIds);
using PFN_QKCCRT_GET_DDR_OF_PROCESS = int (*)(uint32_t nDevice, uint32_t nPid, uint64_t* pnBytes);
using PFN_QKCCRT_DESTROY_ALL_PROC_DDR = int (*)(qkccrt_all_proc_ddr_t* ptHead);
using PFN_QKCCRT_GET_ALL_PROC_DDR = int (*)(uint32_t nDevice, int nSelect, qkccrt_all_proc_ddr_t* ptHead);
using PFN_QKCCRT_GET_DDR_USAGE = int (*)(uint32_t nDevice, qkccrt_ddr_usage_t* ptUsage);
using PFN_QKCCRT_GET_DDR_SIZE = int (*)(uint32_t nDevice, T_DDR_USAGE* ptUsage, uint64_t* pnReserved);
using PFN_GET_VERSION = const char* (*)();
using PFN_QKCCRT_GET_ALL_MODEL_NODE = int (*)(uint32_t nDevice, qkccrt_all_model_node_t* ptHead);
using PFN_QKCCRT_DESTROY_ALL_MODEL_NODE = int (*)(qkccrt_all_model_node_t* ptHead);

} // namespace qktools
