#pragma once

// What the stand-in runtime and video libraries share: the simulated host named by QKTOOLS_SIM,
// read afresh at every call as the real runtime would ask its driver, and the host's record of
// what the libraries were asked ("standin-libs.log" in the host directory, one line a call).

#include <optional>
#include <string>

#include "SimRuntime.h"

namespace qktools::sim::standin {

inline constexpr const char* QK_STANDIN_JOURNAL = "standin-libs.log";

/// The host's runtime description; nullopt when QKTOOLS_SIM names no readable host.
std::optional<T_SIM_RUNTIME> ReadRuntime();
/// Appends one line to the host's journal; nothing when there is no host.
void Journal(const std::string& strLine);

} // namespace qktools::sim::standin
