#pragma once

#include <cstdint>

namespace qktools {

/// The common form of the telemetry getters: one zeroed transfer block with the die's ids, the flag,
/// the address field and the record(s) as input and/or output buffer, sent by the pcie fetch.
/// @return the pcie fetch's result unchanged.
int TelemetryFetch(int nDieIndex, uint32_t nFlag, uint64_t nAddress, const void* pvIn, uint32_t nInSize, void* pvOut,
                   uint32_t nOutSize);

/// The DEBUG line of a getter whose fetch failed: "<pcFunc> failed. ret = .. die_index=0x..".
void TelemetryFailLine(const char* pcFunc, int nRet, int nDieIndex);

} // namespace qktools
