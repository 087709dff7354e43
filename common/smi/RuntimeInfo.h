#pragma once

// How a card's DDR is split among the accelerator runtime's zones, the DDR the runtime reserves and
// its version text: asked of the driver (runtime-info request through one die), else of the runtime
// library unless the hot-plug flag is 1. Keys: the runtime device number (the top byte of a
// die_index) and the die_index the driver is asked through.
//
// The queries return 0 whatever the driver or the library answered: callers read the outputs.
// Each query holds the runtime-info lock from its fetch until it has read the answer, so queries
// of several threads follow one another instead of refilling each other's arrays.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "driver/QkccrtRecords.h"
#include "driver/TelemetryRecords.h"

namespace qktools {

inline constexpr uint32_t QK_RUNTIME_INFO_HEAD_MAX = 20164;     // whole 52-byte heads in 1 MiB
inline constexpr uint32_t QK_RUNTIME_ZONE_USAGE_MAX = 11397;    // whole 92-byte entries in 1 MiB
inline constexpr uint32_t QK_RUNTIME_PROCESS_INFO_MAX = 163840; // whole 64-byte entries in 10 MiB

/// The runtime device number a die_index carries (bits 24-31).
constexpr unsigned RuntimeDeviceOf(uint32_t nDieIndex) noexcept { return nDieIndex >> 24; }

/// Refills the process-wide arrays and request through the die; qktools_get_runtime_info's result
/// (0 success, anything else failure).
int GetRuntimeInfoViaPcie(int nDieIndex);

/// Zone triples of device nDev from the driver (the last of its dies wins), its zones' totals and
/// frees added to usage.total and usage.free. The record stays as it was when the driver fails.
int GetDdrUsageViaPcie(unsigned nDev, T_DDR_USAGE* ptUsage, int nDieIndex);
/// Adds zone nZone's total and free over device nDev's dies (driver only); a zone outside 0..4 adds nothing.
int GetDdrZoneUsageViaPcie(unsigned nDev, uint64_t* pnTotal, uint64_t* pnFree, int nZone, int nDieIndex);
/// Physical DDR size and the reserved DDR (physical size less zones 1-4); the library fills the
/// whole record when the driver cannot answer.
int GetDdrUsage(unsigned nDev, T_DDR_USAGE* ptUsage, uint64_t* pnReserved, int nDieIndex);
/// Adds the totals and frees of zones 1-4 of device nDev.
int GetDdrTotalFree(unsigned nDev, uint64_t* pnTotal, uint64_t* pnFree, int nDieIndex);
/// "AIVersion: " and the first non-empty version text of the driver's heads (empty without heads);
/// the library's text as it is on the fallback, after which the library is unloaded.
int GetAiVersion(std::string& strText, int nDieIndex);

/// Held across a fetch and the reading of its answer; recursive.
std::recursive_mutex& RuntimeInfoLock();
/// The last fetch's request and filled entries (counts within the capacities); call under the lock.
T_RUNTIME_INFO_REQ RuntimeInfoRequest();
std::vector<T_RUNTIME_INFO_HEAD> RuntimeInfoHeads();
std::vector<T_RUNTIME_ZONE_USAGE> RuntimeZoneUsages();
std::vector<T_RUNTIME_PROCESS_INFO> RuntimeProcessInfos();

/// Zone z's {total, free} of a driver zone entry (z in 0..4).
T_RUNTIME_ZONE ZonePair(const T_RUNTIME_ZONE_USAGE& stEntry, unsigned nZone);

} // namespace qktools
