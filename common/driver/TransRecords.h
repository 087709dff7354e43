#pragma once

#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// One buffer the driver reads or writes: its size and its host address.
struct __attribute__((packed)) T_SMI_BUF
{
    uint32_t buf_size;   // @0
    uint64_t buf_addr;   // @4
};
QK_RECORD_SIZE(T_SMI_BUF, 12);

/// Transfer block of the pcie fetch, the smi fetch and the management channel's own requests.
struct __attribute__((packed)) T_SMI_IOCTL_TRANS_DATA
{
    uint32_t block_id;      // @0  caller's tag, passed through
    uint32_t dev_id;        // @4  refilled from die_index by the fetches
    uint32_t die_id;        // @8  refilled from die_index by the fetches
    uint32_t die_index;     // @12
    uint64_t address;       // @16 parameter, sub-command or register address; some queries answer in it
    uint32_t flag;          // @24 pcie fetch: PCIE_CMD_FLAG number
    T_SMI_BUF output_buf;   // @28 the buffer the driver writes
    T_SMI_BUF input_buf;    // @40 the buffer the driver reads
    int32_t errcode;        // @52 driver status of the query, negative for failure
};
QK_RECORD_SIZE(T_SMI_IOCTL_TRANS_DATA, 56);
QK_FIELD_AT(T_SMI_IOCTL_TRANS_DATA, address, 16);
QK_FIELD_AT(T_SMI_IOCTL_TRANS_DATA, flag, 24);
QK_FIELD_AT(T_SMI_IOCTL_TRANS_DATA, output_buf, 28);
QK_FIELD_AT(T_SMI_IOCTL_TRANS_DATA, input_buf, 40);
QK_FIELD_AT(T_SMI_IOCTL_TRANS_DATA, errcode, 52);

/// Head of every management message and reply.
struct __attribute__((packed)) T_SMI_CMD_REQ
{
    uint32_t unit;       // @0
    uint16_t data_len;   // @4 payload bytes behind the head; a multiple of 4 on the smi fetch
    uint8_t flag;        // @6 1 request, 3 good reply, 0x84 not supported
    uint8_t cmd;         // @7
    uint64_t address;    // @8
};
QK_RECORD_SIZE(T_SMI_CMD_REQ, 16);
QK_FIELD_AT(T_SMI_CMD_REQ, data_len, 4);
QK_FIELD_AT(T_SMI_CMD_REQ, flag, 6);
QK_FIELD_AT(T_SMI_CMD_REQ, cmd, 7);
QK_FIELD_AT(T_SMI_CMD_REQ, address, 8);

inline constexpr uint8_t QK_SMI_FLAG_REQUEST = 1;
inline constexpr uint8_t QK_SMI_FLAG_GOOD_REPLY = 3;
inline constexpr uint8_t QK_SMI_FLAG_NOT_SUPPORTED = 0x84;

/// Payload bytes one smi fetch block carries at most.
inline constexpr uint32_t QK_SMI_BLOCK_PAYLOAD = 1000;
/// Size of the in and out buffers of the block protocol.
inline constexpr uint32_t QK_SMI_BLOCK_BUF = 1040;

} // namespace qktools
