#pragma once

#include "driver/DevInfoLayout.h"

namespace qktools {

/// Second layout into one current slot (the whole 51,200 bytes are written). Always 0.
/// Dies past the fourth are never read or written, whatever die_num says.
int qktools_trans_devinfo(qktools_dev_info_t* ptDst, const qktools_v15_dev_info_t* ptSrc);
/// Converts nCount records; 0, or the first non-zero result of qktools_trans_devinfo.
int qktools_trans_devinfo_all(qktools_dev_info_t* ptDst, const qktools_v15_dev_info_t* ptSrc, int nCount);

/// INFO dumps of a record, a die block and a node entry.
void qktools_dump_dev_info(const qktools_dev_info_t* ptInfo);
void qktools_dump_die_info(const qktools_die_info_t* ptDie);
void qktools_dump_node_base_info(const node_base_info* ptNode);

/// die_num bounded by the four die blocks every layout holds.
inline uint32_t BoundedDieNum(uint32_t nDieNum) noexcept { return nDieNum < QK_MAX_DIE ? nDieNum : QK_MAX_DIE; }

/// Older layouts carry no SR-IOV count: asks the driver for the one of sriov_number.dev_id
/// (a failed request leaves 0).
void FillSriovNumber(qktools_dev_info_t& tRec);

/// Sets the six link fields of a converted die to "unknown".
void MarkDieLinksUnknown(qktools_die_info_t& tDie);

} // namespace qktools
