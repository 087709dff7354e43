#pragma once

// What the die firmware writes into the timeline trace rings (VDSP cores 24-27, CMCU core 28) and what
// the driver hands over in its PCIe bulk trace blocks. The profiler's collectors and the simulated
// firmware take the layouts from here only. Ring geometry and addresses are in ChannelRecords.h.

#include <cstdint>

#include "driver/ChannelRecords.h"
#include "driver/RecordAssert.h"

namespace qktools {

/// Head shared by VDSP and CMCU trace records.
struct __attribute__((packed)) T_TRACE_RECORD_HEAD
{
    uint8_t reserved0;   // @0
    uint8_t type;        // @1
    uint16_t reserved1;  // @2
    uint32_t cycle1;     // @4  device cycle count of the record
    uint32_t cycle2;     // @8  second cycle count; 0 = none
    uint32_t sn;         // @12 one more than the previous record's
    uint32_t pid;        // @16
    uint32_t stamp;      // @20 device time: seconds << 16 | milliseconds
};
QK_RECORD_SIZE(T_TRACE_RECORD_HEAD, 24);
QK_FIELD_AT(T_TRACE_RECORD_HEAD, sn, 12);
QK_FIELD_AT(T_TRACE_RECORD_HEAD, stamp, 20);

/// VDSP record types.
enum E_VDSP_RECORD_TYPE : uint8_t
{
    VDSP_HOST2VDSP = 4,
    VDSP_VDSP2HOST = 5,
    VDSP_OP_START = 6,
    VDSP_OP_END = 7,
    VDSP_VDSP2CMCU = 8,
    VDSP_CMCU2VDSP = 9,
};

/// One VDSP trace record. Offsets 32-43 mean different fields by type (see the comments).
struct __attribute__((packed)) T_VDSP_RECORD
{
    T_TRACE_RECORD_HEAD head;   // @0
    uint32_t data_id;           // @24
    uint32_t stream_id;         // @28
    uint32_t word32;            // @32 context_id (5, 7, 8, 9); msg_ringbuf_index (4)
    uint32_t word36;            // @36 msg_ringbuf_index (5, 8, 9); op_id (7)
    uint32_t word40;            // @40 loop_count (7); loop_index u16 then total_msg_index u16 (8, 9)
    uint8_t reserved[36];       // @44
};
QK_RECORD_SIZE(T_VDSP_RECORD, 80);
QK_FIELD_AT(T_VDSP_RECORD, data_id, 24);
QK_FIELD_AT(T_VDSP_RECORD, word40, 40);

/// CMCU record types; the pong kinds are the ping kinds with bit 7 set.
enum E_CMCU_RECORD_TYPE : uint8_t
{
    CMCU_MODEL_PING_BEGIN = 0x70,
    CMCU_MODEL_PING_END = 0x71,
    CMCU_LAYER_PING_BEGIN = 0x72,
    CMCU_LAYER_PING_END = 0x73,
    CMCU_PING_WAIT = 0x77,
    CMCU_MODEL_PONG_BEGIN = 0xF0,
    CMCU_MODEL_PONG_END = 0xF1,
    CMCU_LAYER_PONG_BEGIN = 0xF2,
    CMCU_LAYER_PONG_END = 0xF3,
    CMCU_PONG_WAIT = 0xF7,
};

inline constexpr uint32_t QK_CMCU_MODEL_NAME_STR_SIZE = 164;
inline constexpr uint32_t QK_CMCU_OPCODE_BYTES = 188;
inline constexpr uint8_t QK_CMCU_OP_POLL = 30;          // followed by 8 operand bytes
inline constexpr uint32_t QK_CMCU_POLL_OPERANDS = 8;

/// CMCU model record (0x70, 0x71, 0xF0, 0xF1).
struct __attribute__((packed)) T_CMCU_MODEL_RECORD
{
    T_TRACE_RECORD_HEAD head;                          // @0
    uint32_t model_name;                               // @24 a number
    uint32_t model_id[4];                              // @28
    uint32_t layer_count;                              // @44
    uint16_t batch_size;                               // @48
    uint16_t req_int_src;                              // @50 1 host, 2 + n VDSP n
    uint16_t vdsp_total_msg_index;                     // @52
    uint16_t reserved;                                 // @54
    char model_name_str[QK_CMCU_MODEL_NAME_STR_SIZE];  // @56 NUL-terminated unless full
};
QK_RECORD_SIZE(T_CMCU_MODEL_RECORD, 220);
QK_FIELD_AT(T_CMCU_MODEL_RECORD, layer_count, 44);
QK_FIELD_AT(T_CMCU_MODEL_RECORD, model_name_str, 56);

/// CMCU layer record (0x72, 0x73, 0xF2, 0xF3).
struct __attribute__((packed)) T_CMCU_LAYER_RECORD
{
    T_TRACE_RECORD_HEAD head;   // @0
    uint32_t model_name;        // @24
    uint32_t model_id[4];       // @28
    uint32_t real_layer_id;     // @44
    uint32_t pipeline_id;       // @48
    uint8_t group_id;           // @52
    uint8_t group_flag;         // @53
    uint8_t batch_id;           // @54
    uint8_t reserved[165];      // @55
};
QK_RECORD_SIZE(T_CMCU_LAYER_RECORD, 220);
QK_FIELD_AT(T_CMCU_LAYER_RECORD, real_layer_id, 44);
QK_FIELD_AT(T_CMCU_LAYER_RECORD, batch_id, 54);

/// The view of a wait record (0x77, 0xF7) and of every record between a layer's begin and end.
struct __attribute__((packed)) T_CMCU_WAIT_RECORD
{
    T_TRACE_RECORD_HEAD head;                 // @0
    uint8_t reserved[5];                      // @24
    uint16_t wait_cycles;                     // @29 not aligned
    uint8_t opcode_count;                     // @31 opcode bytes in use; the firmware may claim more than fit
    uint8_t opcodes[QK_CMCU_OPCODE_BYTES];    // @32
};
QK_RECORD_SIZE(T_CMCU_WAIT_RECORD, 220);
QK_FIELD_AT(T_CMCU_WAIT_RECORD, wait_cycles, 29);
QK_FIELD_AT(T_CMCU_WAIT_RECORD, opcodes, 32);

/// PCIe message trace record (bulk read 7).
struct __attribute__((packed)) T_PCIE_MSG_RECORD
{
    uint32_t reserved0;        // @0
    int32_t pid;               // @4
    uint32_t reserved1;        // @8
    uint32_t dev_id;           // @12
    uint32_t die_id;           // @16
    uint32_t die_index;        // @20
    uint64_t host_send_ns;     // @24
    uint64_t fw_recv_ns;       // @32
    uint32_t core_mask;        // @40 bit 0 CMCU, bits 8-11 VDSP0-3
    uint32_t msg_cmd;          // @44
    uint8_t reserved2[16];     // @48
};
QK_RECORD_SIZE(T_PCIE_MSG_RECORD, 64);
QK_FIELD_AT(T_PCIE_MSG_RECORD, die_index, 20);
QK_FIELD_AT(T_PCIE_MSG_RECORD, msg_cmd, 44);

/// PCIe DMA trace record (bulk read 6).
struct __attribute__((packed)) T_PCIE_DMA_RECORD
{
    uint32_t reserved0;        // @0
    int32_t pid;               // @4
    uint32_t reserved1;        // @8
    uint32_t dev_id;           // @12
    uint32_t die_id;           // @16
    uint32_t die_index;        // @20
    uint64_t req_ns;           // @24 driver received the request
    uint64_t trigger_ns;       // @32 host triggered the DMA
    uint32_t start_tick;       // @40 device tick, core 23's clock
    uint32_t finish_tick;      // @44
    uint64_t done_ns;          // @48 driver told the host it was done
    uint64_t axi_addr;         // @56
    uint32_t direction;        // @64 0 host to device, else device to host
    uint32_t data_size;        // @68 bytes
    uint8_t reserved2[16];     // @72
};
QK_RECORD_SIZE(T_PCIE_DMA_RECORD, 88);
QK_FIELD_AT(T_PCIE_DMA_RECORD, start_tick, 40);
QK_FIELD_AT(T_PCIE_DMA_RECORD, done_ns, 48);
QK_FIELD_AT(T_PCIE_DMA_RECORD, data_size, 68);

inline constexpr uint32_t QK_PCIE_APP_JSON_SIZE = 256;

/// PCIe application trace record (bulk read 9).
struct __attribute__((packed)) T_PCIE_APP_RECORD
{
    uint32_t reserved0;                       // @0
    uint64_t pid;                             // @4
    uint32_t tid;                             // @12
    uint64_t ns;                              // @16 the process's namespace
    uint32_t level;                           // @24
    uint64_t begin_ns;                        // @28
    uint32_t sn;                              // @36
    uint32_t die_index;                       // @40
    uint32_t file_node_id;                    // @44
    uint8_t reserved1[32];                    // @48
    uint32_t subtype;                         // @80
    uint32_t json_str_len;                    // @84
    char json_str[QK_PCIE_APP_JSON_SIZE];     // @88 NUL-terminated within the field, unless full
};
QK_RECORD_SIZE(T_PCIE_APP_RECORD, 344);
QK_FIELD_AT(T_PCIE_APP_RECORD, begin_ns, 28);
QK_FIELD_AT(T_PCIE_APP_RECORD, die_index, 40);
QK_FIELD_AT(T_PCIE_APP_RECORD, json_str, 88);

static_assert(sizeof(T_VDSP_RECORD) == QK_VDSP_RECORD_SIZE && sizeof(T_CMCU_MODEL_RECORD) == QK_CMCU_RECORD_SIZE);
static_assert(sizeof(T_PCIE_MSG_RECORD) == QK_PCIE_MSG_RECORD_SIZE && sizeof(T_PCIE_DMA_RECORD) == QK_PCIE_DMA_RECORD_SIZE &&
              sizeof(T_PCIE_APP_RECORD) == QK_PCIE_APP_RECORD_SIZE);
static_assert(offsetof(T_TRACE_RECORD_HEAD, sn) == QK_TRACE_RECORD_SN_AT);

} // namespace qktools
