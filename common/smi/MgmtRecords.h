#pragma once

// Records and result codes of the management layer: the process request of one message, the link-ECC
// scan record, and the codes the message layer and the management API return.

#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// One management message as the front ends hand it to CSMI::DoProcessCmd, which reads and updates it.
struct __attribute__((packed)) T_SMI_PROCESS_REQ
{
    uint32_t cmd;          // @0  its low byte is the head's cmd
    uint32_t unit;         // @4
    uint64_t addr;         // @8  the head's address
    uint32_t len;          // @16 payload size announced and reply capacity: both buffers hold len + 16
    uint32_t flag;         // @20 low byte: the head's flag; whole word: the transfer block's flag
    uint32_t data_len;     // @24 payload bytes copied from buf, at most len
    const void* buf;       // @28 may be null
    int32_t nRet;          // @36 the outcome
    uint32_t out_len;      // @40 capacity of outbuf; the delivered length after a firmware reply
    void* outbuf;          // @44 may be null on the firmware path
};
QK_RECORD_SIZE(T_SMI_PROCESS_REQ, 52);
QK_FIELD_AT(T_SMI_PROCESS_REQ, len, 16);
QK_FIELD_AT(T_SMI_PROCESS_REQ, data_len, 24);
QK_FIELD_AT(T_SMI_PROCESS_REQ, buf, 28);
QK_FIELD_AT(T_SMI_PROCESS_REQ, nRet, 36);
QK_FIELD_AT(T_SMI_PROCESS_REQ, out_len, 40);
QK_FIELD_AT(T_SMI_PROCESS_REQ, outbuf, 44);

// Results of the message layer besides 0, the transports' negative codes and the driver's errcode.
inline constexpr int QK_SMI_REFUSED_BASE = 0x1000;        // -(base + reply flag): refused by the firmware
inline constexpr int QK_SMI_NOT_SUPPORTED = -4228;        // refused with flag 0x84
inline constexpr int QK_SMI_ERR_FUNCTION = -10001;        // only PF 0 without active VFs may send it
inline constexpr int QK_SMI_ERR_CARD_STATUS = -10002;     // the card status forbids management messages
inline constexpr int QK_CARD_STATUS_DEBUG = 7;            // that status
static_assert(QK_SMI_NOT_SUPPORTED == -(QK_SMI_REFUSED_BASE + 0x84));

// Results of the management API by die index.
inline constexpr int QK_API_OK = 0;
inline constexpr int QK_API_BAD_PARAM = -2;   // also: no die of that index
inline constexpr int QK_API_NULL = -3;
inline constexpr int QK_API_FAILED = -6;

/// What the link-ECC scan finds, by rank, list position and step. The caller passes it zeroed.
struct T_LINK_ECC_INFO
{
    uint32_t mode;                         // 0 no rank information, 1 single rank, 2 dual rank
    uint32_t list_index;                   // 0 all eight controllers, 1 the list of four (also: none)
    uint32_t controller_count;             // 8, 4, or 0 when no list was selected
    uint32_t steps;                        // always 4
    uint32_t step_values[2][8][4];
    uint32_t step_values2[2][8][4];
    uint32_t error_counts[2][8][2];        // [0] MR43 bits 0-5, [1] MR43 bits 16-21
    uint32_t overflow_flags[2][8][2];      // [0] MR43 bit 7, [1] MR43 bit 23
};
static_assert(sizeof(T_LINK_ECC_INFO) == 784);

/// The file the link-ECC scan appends to, in the current directory.
inline constexpr const char* QK_LINK_ECC_FILE = "save_ecc_link_error_msg.txt";

} // namespace qktools
