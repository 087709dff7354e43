#pragma once

// Records and card addresses of the management channel's own requests: per-core trace access (0xA152),
// core time sync (0xA127), monitor register writes (0xA151) and its 64 KiB counter read, and the
// DDR-test block (0xA215). Library and simulator share them.

#include <cstdint>
#include <iterator>

#include "driver/LogRing.h"
#include "driver/RecordAssert.h"

namespace qktools {

/// Operation codes of the per-core access, carried in the transfer block's flag.
enum CoreAccessType : uint32_t
{
    TRACE_OFF = 0,
    TRACE_ON = 1,
    READ_RPWP = 2,
    WRITE_RPWP = 3,
    READ_DATA = 4,
    READ_CTRL = 5,
    READ_PCIE_DMA = 6,
    READ_PCIE_MSG = 7,
    WRITE_MEM = 8,
    READ_PCIE_APP = 9,
};

/// The operation's name ("TRACE_ON", "READ_RPWP" ...); "access N" beyond the table.
constexpr const char* CoreAccessName(uint32_t nType) noexcept
{
    constexpr const char* kapcNames[] = {"TRACE_OFF", "TRACE_ON",      "READ_RPWP", "WRITE_RPWP",    "READ_DATA",
                                         "READ_CTRL", "READ_PCIE_DMA", "READ_PCIE_MSG", "WRITE_MEM", "READ_PCIE_APP"};
    return nType < std::size(kapcNames) ? kapcNames[nType] : "of another type";
}

inline constexpr uint32_t QK_TRACE_CORES = QK_LOG_MAX_CORES;   // core indexes 0-28
inline constexpr uint32_t QK_TRACE_ALL_CORES = 29;    // the trace switch of the PCIe (DMA and message) traces
inline constexpr uint64_t QK_TRACE_CTRL_ADDR = 0x8CF4200;   // one byte per core, bit 0 = trace on
inline constexpr uint32_t QK_TRACE_CTRL_SIZE = 32;
inline constexpr uint64_t QK_TRACE_RPWP_ADDR = 0x8CF4220;   // T_TRACE_RPWP per core, core 0 first
inline constexpr uint32_t QK_TRACE_RPWP_SIZE = 464;
inline constexpr uint32_t QK_TRACE_RPWP_WRITE_SIZE = 8;

/// Ring window of a traced core (VDSP 24-27, CMCU 28); 0 for a core without one.
constexpr uint64_t CoreWindowBase(uint32_t nCoreIndex) noexcept
{
    switch (nCoreIndex)
    {
    case 24: return 0x813C80000ULL;
    case 25: return 0x813D80000ULL;
    case 26: return 0x813E80000ULL;
    case 27: return 0x813F80000ULL;
    case 28: return 0x812480000ULL;
    default: return 0;
    }
}

/// Ring geometry the firmware writes in a core window: whole records up to the ring end.
inline constexpr uint32_t QK_VDSP_RECORD_SIZE = 80;
inline constexpr uint32_t QK_VDSP_RING_END = 524240;
inline constexpr uint32_t QK_CMCU_RECORD_SIZE = 220;
inline constexpr uint32_t QK_CMCU_RING_END = 524260;
inline constexpr uint32_t QK_TRACE_RECORD_SN_AT = 12;   // u32 sequence number in every record

/// One core's ring positions: the writer's wrap count and byte offset.
struct __attribute__((packed)) T_TRACE_RPWP
{
    uint64_t fw_rp;   // @0
    uint64_t fw_wp;   // @8
};
QK_RECORD_SIZE(T_TRACE_RPWP, 16);
static_assert(QK_TRACE_RPWP_SIZE == QK_TRACE_CORES * sizeof(T_TRACE_RPWP));

/// Bulk trace block of reads 6, 7 and 9: a head, then whole records.
struct __attribute__((packed)) T_PCIE_TRACE_HEAD
{
    uint32_t reserved;   // @0
    uint32_t length;     // @4 record bytes behind the head
};
QK_RECORD_SIZE(T_PCIE_TRACE_HEAD, 8);
inline constexpr uint32_t QK_PCIE_DMA_RECORD_SIZE = 88;
inline constexpr uint32_t QK_PCIE_MSG_RECORD_SIZE = 64;
inline constexpr uint32_t QK_PCIE_APP_RECORD_SIZE = 344;

/// Per-core clock table of the core time sync (flag 2): 29 core entries, then 29 host sync times.
struct __attribute__((packed)) T_CORE_TIME_ENTRY
{
    uint32_t tick;         // @0  100 ns units at the sync moment
    uint32_t sync_cycle;   // @4
    uint32_t clock;        // @8  Hz; 0 when the firmware does not know it
    uint32_t sync_stamp;   // @12 seconds << 16 | milliseconds
};
QK_RECORD_SIZE(T_CORE_TIME_ENTRY, 16);

struct __attribute__((packed)) T_CORE_TIME_DATA
{
    T_CORE_TIME_ENTRY core[QK_TRACE_CORES];   // @0
    uint64_t host_sync_ns[QK_TRACE_CORES];    // @464
};
QK_RECORD_SIZE(T_CORE_TIME_DATA, 696);
QK_FIELD_AT(T_CORE_TIME_DATA, host_sync_ns, 464);
inline constexpr uint32_t QK_CORE_TIME_FLAG = 2;

/// Register write of the monitor sequences (0xA151), the transfer block's input buffer.
struct __attribute__((packed)) T_MC_ADDR_VAL
{
    uint64_t nAddr;   // @0  register address
    uint32_t nLen;    // @8  bytes to write
    uint64_t pcBuf;   // @12 address of the bytes
};
QK_RECORD_SIZE(T_MC_ADDR_VAL, 20);
QK_FIELD_AT(T_MC_ADDR_VAL, pcBuf, 12);

/// Monitor register blocks by selector type: 0 and 1 perf monitors, 2 memory-controller monitors.
inline constexpr uint64_t QK_PERFMON_EN_AT = 0;
inline constexpr uint64_t QK_PERFMON_DATA_SEL_AT = 4;
inline constexpr uint64_t QK_PERFMON_TIMER_AT = 8;
inline constexpr uint64_t QK_MC_CTRL_AT = 20;   // type 2: the one control word
inline constexpr uint32_t QK_MC_MONITORS = 4;
constexpr uint64_t McMonitorBase(uint32_t nMonitor) noexcept { return 0x380058ULL + nMonitor * 0x100000ULL; }

/// Counter read on the channel's descriptor (category 2): 64 KiB, the memory-controller monitors'
/// entries from byte 280, monitor 0 first.
inline constexpr uint32_t QK_MC_READ_SIZE = 65536;
inline constexpr uint32_t QK_MC_ENTRIES_AT = 280;
struct __attribute__((packed)) T_MC_MONITOR_ENTRY
{
    uint8_t reserved0[8];   // @0
    uint32_t counter;       // @8
    uint8_t reserved1[8];   // @12
    uint32_t control;       // @20
};
QK_RECORD_SIZE(T_MC_MONITOR_ENTRY, 24);
QK_FIELD_AT(T_MC_MONITOR_ENTRY, counter, 8);
QK_FIELD_AT(T_MC_MONITOR_ENTRY, control, 20);

/// Register request of 0xA182 / 0xA183 (after category 3).
struct __attribute__((packed)) T_REGISTER_CMD
{
    uint32_t word;       // @0
    uint64_t buf_addr;   // @4
};
QK_RECORD_SIZE(T_REGISTER_CMD, 12);

/// DDR-test block, both input and output of 0xA215; travels as both buffers of a transfer block.
inline constexpr uint32_t QK_DDR_TEST_STEP_BUFFER = 1;
inline constexpr uint32_t QK_DDR_TEST_STEP_START = 3;
inline constexpr uint32_t QK_DDR_TEST_STEP_P2P = 4;
inline constexpr uint32_t QK_DDR_TEST_STEP_D2D = 5;
inline constexpr uint32_t QK_DDR_TEST_STEP_D2D_ADDR = 6;
inline constexpr uint64_t QK_DDR_TEST_SRC_ADDR = 0x900000000ULL;
inline constexpr uint64_t QK_DDR_TEST_D2D_DST_ADDR = 0x900400000ULL;
inline constexpr uint64_t QK_DDR_TEST_P2P_ADDR = 0x814000000ULL;

struct __attribute__((packed)) T_DDR_TEST_BLOCK
{
    uint8_t reserved0[8];     // @0
    uint32_t step;            // @8
    uint8_t reserved1[16];    // @12
    uint32_t test_word;       // @28
    uint32_t suc_cnt;         // @32 written by the driver
    uint32_t fail_cnt;        // @36 written by the driver
    uint8_t reserved2[260];   // @40
    uint32_t src_die_index;   // @300
    uint32_t length;          // @304
    int32_t dma_buf_fd;       // @308 written in step 1, passed back in step 3
    uint64_t src_addr;        // @312
    uint8_t reserved3[16];    // @320
    uint32_t mode;            // @336
    uint32_t dst_die_index;   // @340
    uint32_t dst_length;      // @344
    uint8_t reserved4[4];     // @348
    uint64_t dst_addr;        // @352
    uint8_t reserved5[152];   // @360
};
QK_RECORD_SIZE(T_DDR_TEST_BLOCK, 512);
QK_FIELD_AT(T_DDR_TEST_BLOCK, step, 8);
QK_FIELD_AT(T_DDR_TEST_BLOCK, test_word, 28);
QK_FIELD_AT(T_DDR_TEST_BLOCK, suc_cnt, 32);
QK_FIELD_AT(T_DDR_TEST_BLOCK, fail_cnt, 36);
QK_FIELD_AT(T_DDR_TEST_BLOCK, src_die_index, 300);
QK_FIELD_AT(T_DDR_TEST_BLOCK, dma_buf_fd, 308);
QK_FIELD_AT(T_DDR_TEST_BLOCK, src_addr, 312);
QK_FIELD_AT(T_DDR_TEST_BLOCK, mode, 336);
QK_FIELD_AT(T_DDR_TEST_BLOCK, dst_die_index, 340);
QK_FIELD_AT(T_DDR_TEST_BLOCK, dst_length, 344);
QK_FIELD_AT(T_DDR_TEST_BLOCK, dst_addr, 352);

/// Caller's record of the D2D step with its own addresses.
struct __attribute__((packed)) T_DDR_D2D_PARAM
{
    uint64_t dst_addr;        // @0
    uint8_t reserved0[8];     // @8
    uint32_t dst_die_index;   // @16
    uint8_t reserved1[4];     // @20
    uint64_t src_addr;        // @24
    uint8_t reserved2[8];     // @32
    uint32_t src_die_index;   // @40
    uint8_t reserved3[8];     // @44
    uint32_t length;          // @52
    uint8_t reserved4[4];     // @56
    uint32_t test_word;       // @60
};
QK_RECORD_SIZE(T_DDR_D2D_PARAM, 64);
QK_FIELD_AT(T_DDR_D2D_PARAM, dst_die_index, 16);
QK_FIELD_AT(T_DDR_D2D_PARAM, src_addr, 24);
QK_FIELD_AT(T_DDR_D2D_PARAM, src_die_index, 40);
QK_FIELD_AT(T_DDR_D2D_PARAM, length, 52);
QK_FIELD_AT(T_DDR_D2D_PARAM, test_word, 60);

/// NUMA topology text of fetch flag 25: NUL-terminated within this size.
inline constexpr uint32_t QK_NUMA_TEXT_SIZE = 10240;

} // namespace qktools
