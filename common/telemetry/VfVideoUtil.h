#pragma once

// Per-VF video utilisation from the driver's VF video performance read (info type 1): a 12-byte head
// with the VF bitmap, then runs of a process header (its PCI function in vf_index) and the channel
// records of that process.

#include <cstdint>
#include <span>

#include "telemetry/VideoUtilRecords.h"

namespace qktools {

/// Encode and decode utilisation per channel, process and VF between two reads into a result set
/// the caller zeroed (only added to). Buffers are taken with their real sizes: no record past either
/// end is read, whatever a run header claims. VF indices 1 to min(nHighestVf, 7) are computed (the
/// set has blocks for functions 0 to 7; block 0, the PF, is never written). A process beyond a
/// block's 512 records or a channel beyond a process's 128 entries is not listed, but its figure
/// still counts in the sums above it; each such loss is said at ERROR. The clocks are in one unit.
/// @return 0 when the buffers were walked (also when no VF matched); -1 for a missing buffer or
/// result, a buffer too short for its head, or an old buffer whose first record is no valid header.
int CalVfVideoUtil(std::span<const uint8_t> abOld, std::span<const uint8_t> abNew, T_VF_VIDEO_UTIL_SET* pstResult,
                   uint64_t nEncClk, uint64_t nRefClk, uint64_t nDecClk, int nHighestVf, uint64_t nReserved,
                   bool bDebug);

/// Each process's channel list and picture sizes from one read, without figures; sets the weights
/// flag for every block it writes. Same bounds and results as CalVfVideoUtil.
int GetVfProcessWeights(std::span<const uint8_t> abBuf, T_VF_VIDEO_UTIL_SET* pstResult, int nHighestVf,
                        bool bDebug);

} // namespace qktools
