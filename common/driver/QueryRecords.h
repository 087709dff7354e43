#pragma once

#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// Device count area, QK_IOC_DEVICE_NUMBER: the driver writes the count into the first word.
struct __attribute__((packed)) T_DEVICE_COUNT
{
    uint32_t count;         // @0
    uint32_t reserved[3];   // @4
};
QK_RECORD_SIZE(T_DEVICE_COUNT, 16);

/// Capability record, QK_IOC_DEVICE_CAPABILITY; the driver answers in bytes 8 and 9.
struct __attribute__((packed)) T_DEVICE_CAPABILITY
{
    uint32_t dev_id;       // @0
    uint32_t die_index;    // @4
    uint8_t cap_type;      // @8
    uint8_t cap_value;     // @9
    uint8_t reserved[6];   // @10
};
QK_RECORD_SIZE(T_DEVICE_CAPABILITY, 16);
QK_FIELD_AT(T_DEVICE_CAPABILITY, cap_type, 8);
QK_FIELD_AT(T_DEVICE_CAPABILITY, cap_value, 9);

/// bmcu-xspi version record, QK_IOC_BMCU_XSPI_VERSION.
struct __attribute__((packed)) T_BMCU_XSPI_VERSION
{
    uint32_t buf_size;      // @0
    uint32_t die_index;     // @4
    char bmcu_active[32];   // @8
    char bmcu_backup[32];   // @40
    uint32_t die_num;       // @72
    char xpi_ver1[32];      // @76
    char xpi_ver2[32];      // @108
};
QK_RECORD_SIZE(T_BMCU_XSPI_VERSION, 140);
QK_FIELD_AT(T_BMCU_XSPI_VERSION, bmcu_active, 8);
QK_FIELD_AT(T_BMCU_XSPI_VERSION, bmcu_backup, 40);
QK_FIELD_AT(T_BMCU_XSPI_VERSION, die_num, 72);
QK_FIELD_AT(T_BMCU_XSPI_VERSION, xpi_ver1, 76);
QK_FIELD_AT(T_BMCU_XSPI_VERSION, xpi_ver2, 108);

/// Head of a firmware image block, QK_IOC_UPDATE_BMCU/XSPI; buf_size image bytes follow it.
struct __attribute__((packed)) T_FW_IMAGE_HEAD
{
    uint32_t die_index;   // @0
    uint32_t buf_size;    // @4
};
QK_RECORD_SIZE(T_FW_IMAGE_HEAD, 8);

/// Upgrade status, QK_IOC_UPGRADE_STATUS.
struct __attribute__((packed)) T_UPGRADE_STATUS
{
    uint32_t die_index;   // @0
    uint32_t kind;        // @4 0 or 1
    int32_t status;       // @8 written by the driver
};
QK_RECORD_SIZE(T_UPGRADE_STATUS, 12);
QK_FIELD_AT(T_UPGRADE_STATUS, status, 8);

/// SR-IOV record, QK_IOC_SRIOV_NUMBER.
struct __attribute__((packed)) T_SRIOV_NUMBER
{
    uint32_t dev_id;      // @0
    uint32_t sriov_num;   // @4 written by the driver
};
QK_RECORD_SIZE(T_SRIOV_NUMBER, 8);

/// Head of a typed die buffer as callers hand it to qktools_send_die_buffer; length bytes follow.
struct __attribute__((packed)) T_DIE_BUFFER_HEAD
{
    uint32_t die_index;   // @0
    uint32_t length;      // @4
};
QK_RECORD_SIZE(T_DIE_BUFFER_HEAD, 8);

/// Image types of qktools_update_bmcu_xspi.
inline constexpr int QK_IMAGE_BMCU = 0;
inline constexpr int QK_IMAGE_XSPI = 1;

} // namespace qktools
