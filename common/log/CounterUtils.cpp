#include "log/CounterUtils.h"

#include <algorithm>

namespace qktools {

float RingUsageRatio(uint32_t from, uint32_t to, uint32_t size)
{
    if (size == 0)
        return 0.0f;
    // In 64 bits, so that a ring above 2^31 slots cannot wrap the sum.
    const uint64_t nUsed = (uint64_t{to} + size - from % size) % size;
    return static_cast<float>(nUsed) / static_cast<float>(size);
}

void ZeroInvalidEntries(std::vector<int>& v)
{
    std::replace(v.begin(), v.end(), -1, 0);
}

} // namespace qktools
