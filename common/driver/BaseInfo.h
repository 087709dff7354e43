#pragma once

#include <cstdint>

#include "driver/DevInfoLayout.h"

namespace qktools {

// Results of the base-information and device-information readers.
constexpr int QKTOOLS_ERR_V2_MAGIC = -995;        // all-device reply with a wrong magic
constexpr int QKTOOLS_ERR_V15_VERSION = -996;     // second-layout driver below the threshold
constexpr int QKTOOLS_ERR_DRIVER_TOO_NEW = -997;  // driver newer than these tools
constexpr int QKTOOLS_ERR_MAGIC = -998;
constexpr int QKTOOLS_ERR_VERSION = -999;

/// Version numbers printed as the minimum in the version messages.
constexpr uint32_t QK_NEED_VER_MAJOR = 3;
constexpr uint32_t QK_NEED_VER_MIDDLE = 6;
constexpr uint32_t QK_NEED_VER_MINOR = 2;

/// Asks the driver for its base information (0xA213) into the caller's 256-byte block.
/// @return the request's result (0) when accepted; -2 when the node cannot be opened; -1 when
/// the request fails; -998 for a wrong magic; -999 for a version not accepted. The block
/// holds the driver's answer whenever the request succeeded.
int qktools_get_base_info(qktools_base_info_t* ptBaseInfo);

/// The acceptance test of a received block: 0, QKTOOLS_ERR_MAGIC or QKTOOLS_ERR_VERSION.
int VetBaseInfo(const qktools_base_info_t& tBaseInfo);

/// 0 when the driver matches the tools; -1 when it is older than they need (a WARN line);
/// QKTOOLS_ERR_DRIVER_TOO_NEW when it is newer, after "[System error] Please update tools
/// version" on standard output. The caller decides what to do; the process goes on.
int qktools_check_driver_version(uint32_t nMajor, uint32_t nMiddle, uint32_t nMinor);

} // namespace qktools
