#pragma once

// Utilisation from two snapshots of free-running 32-bit counters: the codec utilisation of one video
// channel, and die-level utilisation over the two AI-utilisation block layouts.

#include <cstddef>
#include <cstdint>

#include "driver/CsrmRecords.h"
#include "log/CounterUtils.h"

namespace qktools {

/// Codec utilisation of a channel in percent from two samples of its cycle counter T and its MCU
/// reference counter M: (dT / fCodec) / (dM / fRef) x 100, dM taken as 1 when the reference did not
/// move. The clocks are in one unit; only their ratio matters. Not clamped: a zero codec clock gives
/// infinity when dT > 0 and NaN when dT = 0, which callers neither record nor sum.
double CodecUtilPercent(uint32_t nTotalNew, uint32_t nTotalOld, uint32_t nMcuNew, uint32_t nMcuOld,
                        uint64_t nCodecClk, uint64_t nRefClk);

/// 1 when all nSize bytes are zero (also for none), else 0.
int IsAllZero(const void* pvData, size_t nSize);

/// Die utilisation from two 256-byte snapshots, as fractions 0..1. Clocks in Hz; any of the three
/// being 0 leaves every output as it was. adVemcuUtil[0] holds the clamped mean of the four encoders
/// unless the chip kind is 2 or 3. @return 0.
int CalCsrmUtil(uint32_t nVclk, uint32_t nDclk, uint32_t nEclk, double& dAiUtil, double (&adVdmcuUtil)[2],
                double (&adVemcuUtil)[4], const T_CSRM_V1& stOld, const T_CSRM_V1& stNew, uint32_t nChipKind);

/// The same from two 512-byte snapshots: decoder and encoder figures are means over the MCUs, the
/// DSP figure the mean over the four VDSPs and the ODSPs of nOdspMask. The DSP clocks cancel in the
/// ratio and are not needed for it. @return 0.
int CalCsrmUtil2(uint32_t nVclk, uint32_t nDclk, uint32_t nEclk, uint32_t nVdspClk, double& dAiUtil,
                 double& dVdmcuUtil, const T_CSRM_V2& stOld, const T_CSRM_V2& stNew, double& dVemcuUtil,
                 double& dDspUtil, uint32_t nOdspMask, uint32_t nOdspClk);

} // namespace qktools
