#pragma once

// The oldest driver interface: 1,000-byte records through 0xA12D, card model and serial
// number read from die 0's flash inventory with a management message.

#include "driver/DevInfoLayout.h"

namespace qktools {

/// Records of the cards whose control node (major 321) is listed under /dev, in /dev order.
/// @return 0 on success (a failed inventory read leaves "N/A" texts); -1 (no work area, no node,
/// a die_num outside 1..4), -12 (more devices than nMax or than the work area holds, no request
/// buffer) or a failed request's result.
int qktools_v1_get_dev_info(qktools_v1_dev_info_t* ptRecords, int* pnCount, int nMax);

/// One oldest-layout record into a current slot (the whole 51,200 bytes are written). Always 0.
int qktools_trans_devinfo_fw(qktools_dev_info_t* ptDst, const qktools_v1_dev_info_t* ptSrc);
/// 0, or the first non-zero result of qktools_trans_devinfo_fw.
int qktools_trans_devinfo_fw_all(qktools_dev_info_t* ptDst, const qktools_v1_dev_info_t* ptSrc, int nCount);

} // namespace qktools
