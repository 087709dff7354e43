#pragma once

#include <cstdint>

#include "driver/QueryRecords.h"

namespace qktools {

/// Devices the driver sees; 0 without a node (failure shows only as a count of 0).
int qktools_get_device_number();
/// Capability type and value into bytes 8 and 9 of the record; plain.
int qktools_get_device_capability(T_DEVICE_CAPABILITY* pstCap);
/// bmcu-xspi version texts and die count; permissive.
int qktools_get_bmcu_xspi_version(T_BMCU_XSPI_VERSION* pstVersion);
/// sriov_num of the record's device; permissive.
int qktools_get_sriov_number(T_SRIOV_NUMBER* pstSriov);
/// Hands a firmware image (T_FW_IMAGE_HEAD, then buf_size bytes) to the driver: type 0 bmcu, 1 xspi,
/// any other -10. Plain: a refusal, EPERM included, is a failure the caller sees.
int qktools_update_bmcu_xspi(int nType, void* pvImageBlock);
/// Upgrade status of the record's die and kind, into its status word; plain.
int qktools_get_upgrade_status(T_UPGRADE_STATUS* pstStatus);
int qktools_get_upgrade_status2(T_UPGRADE_STATUS* pstStatus);
/// Sends a typed die buffer (T_DIE_BUFFER_HEAD, then length bytes) as request 0xA20B; plain.
/// nDieIndex is not used: the buffer's own die word goes to the driver.
int qktools_send_die_buffer(uint32_t nDieIndex, uint32_t nKind, void* pvBuffer);
/// Raw requests with the caller's block; permissive; -1 without a node.
int qktools_ddr_test(void* pvBlock);
int qktools_ioctl_a114_fd(int nFd, void* pvBlock);
int qktools_ioctl_a114(void* pvBlock);
int qktools_ioctl_a115_fd(int nFd, void* pvBlock);
int qktools_ioctl_a115(void* pvBlock);
int qktools_send_request(uint32_t nRequest, void* pvBlock);

} // namespace qktools
