#pragma once

// The trace ids the simulated MCU firmware logs, with their format texts. One table feeds both the
// firmware dictionary that `qksim create` writes and the records the cores append, so the two
// cannot disagree on an id or on the packing of its arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qktools::sim {

struct T_SIM_TRACE_ID
{
    uint32_t nId;
    const char* pcText;   // printf-like format text; its conversions decide the argument bytes
    uint32_t nWeight;     // share of the trace-id records a core writes
    bool bInDict;         // false: logged but left out of the dictionary, as after a firmware update
};

std::span<const T_SIM_TRACE_ID> SimTraceIds() noexcept;

/// The row a record drawn from nHash logs, chosen by weight.
const T_SIM_TRACE_ID& PickTraceId(uint64_t nHash) noexcept;

/// Packs one value per conversion of pcText (drawn from nHash) as the firmware lays them out
/// behind the trace id: each argument starts on a multiple of 4 and the last is padded to one.
/// @return the bytes written, or -1 when they would not fit in nRoom.
int PackTraceArgs(const char* pcText, uint64_t nHash, uint8_t* pbOut, size_t nRoom);

/// The firmware dictionary of the host directory strDir.
std::string TraceDictPath(const std::string& strDir);

/// Writes the dictionary of the host directory strDir: one "<id> <length> <text>" line for every id
/// of the table that is in the dictionary, under a fresh name renamed into place (a link standing at
/// the name is replaced, never written through). @return 0, or -errno.
int WriteTraceDict(const std::string& strDir);

} // namespace qktools::sim
