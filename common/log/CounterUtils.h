#pragma once

#include <cstdint>
#include <vector>

namespace qktools {

/// Share of a ring of size slots from position from forward to position to:
/// ((to - from + size) mod size) / size; 0 for a size of 0.
float RingUsageRatio(uint32_t from, uint32_t to, uint32_t size);

/// Increment of a free-running counter between two reads: the plain modular difference in the
/// counter's width, so a wrap counts its true distance.
constexpr uint32_t CounterDelta(uint32_t nNew, uint32_t nOld) noexcept
{
    return nNew - nOld;
}
static_assert(CounterDelta(5, 0xFFFFFFF0) == 21);
static_assert(CounterDelta(0x10, 0xFFFFFFF0) == 0x20);
static_assert(CounterDelta(7, 7) == 0);
static_assert(CounterDelta(0, 1) == 0xFFFFFFFF);

/// Sets every element that is -1 (a sample that could not be read) to 0.
void ZeroInvalidEntries(std::vector<int>& v);

} // namespace qktools
