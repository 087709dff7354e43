#pragma once

// Telemetry the driver and the die firmware answer through the pcie fetch: per-VF graphics and
// video performance (flags 30 and 31) and the die's error-information records (flag 28).
//
// host.json, per card: "error_info": [ record, ... ] where a record is
//   {"component": C, "source": S, "cause": X, "level": L, "age": seconds before now (or "time":
//    seconds since the epoch), "head0": u32, "words": [u32 from byte 12, ...] or "payload": "hex
//    bytes from byte 12"}; "error_info_count" sets the count byte whatever the records. Without
//   "error_info" the die reports a default set: every component, fatal and non-fatal levels,
//   several causes, ages a minute apart.
// "vf_gfx": [ {"vf": F, "load": percent, "fb_used": bytes, "fb_total": bytes}, ... ]; without it
//   the graphics load of each VF moves with the queries.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "SimRequest.h"
#include "driver/TransRecords.h"

namespace qktools::sim {

/// Flags 30 and 31: the 12-byte head (the bitmap cut to the card's functions), then the data of the
/// functions asked for, as far as the caller's buffer takes it.
int FlagVfPerfQuery(CSimRequest& oReq, T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie);

/// Flag 28: the count byte and the die's error records into the caller's buffer.
int FlagErrorInfoQuery(CSimRequest& oReq, T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie);

/// The die's share memory rendered from its card's "video_load" at the firmware clock, or from the
/// default work when bDefault, written to the caller's memory at nAddr as the driver answers: the
/// length word (onReported, or the length nLen of what follows), then at most nMax bytes of records,
/// record by record. False when neither applies (the stored share memory stands); nRet the copy's
/// result.
bool LiveShareMemory(const CSimConfig& oCfg, const T_SIM_DIE& stDie, bool bDefault, size_t nMax,
                     std::optional<int32_t> onReported, uint64_t nAddr, size_t& nLen, int& nRet);

} // namespace qktools::sim
