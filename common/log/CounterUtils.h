#pragma once

#include <cstdint>
#include <vector>

namespace qktools {

/// Share of a ring of size slots from position from forward to position to:
/// ((to - from + size) mod size) / size; 0 for a size of 0.
float RingUsageRatio(uint32_t from, uint32_t to, uint32_t size);

/// Sets every element that is -1 (a sample that could not be read) to 0.
void ZeroInvalidEntries(std::vector<int>& v);

} // namespace qktools
