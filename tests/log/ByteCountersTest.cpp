/*
 * Checks the used share of a ring between two positions and the in-place replacement of -1 entries
 * by 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "log/CounterUtils.h"

using namespace qktools;

namespace {

struct T_RING_CASE
{
    const char* pcName;
    uint32_t nFrom, nTo, nSize;
    float fRatio;
};

TEST(ByteCounters, RingUsageRatio)
{
    // Wrapped runs from 6 over the end to 2, 8 - 6 + 2 = 4 of 8. Equal positions count as empty,
    // not full, and size 0 gives 0 instead of a division.
    const T_RING_CASE astCase[] = {
        {"Forward", 2, 6, 8, 0.5f},
        {"Wrapped", 6, 2, 8, 0.5f},
        {"Empty", 3, 3, 8, 0.0f},
        {"AlmostFull", 4, 3, 8, 0.875f},
        {"SizeZero", 1, 2, 0, 0.0f},
        {"HugeRingNoWrap", 0x10000000, 0xE0000000, 0xF0000000, 0xD0000000 / static_cast<float>(0xF0000000)},
    };
    for (const T_RING_CASE& st : astCase)
        EXPECT_FLOAT_EQ(RingUsageRatio(st.nFrom, st.nTo, st.nSize), st.fRatio) << st.pcName;
}

TEST(ByteCounters, ZeroInvalidEntriesOnlyReplacesMinusOne)
{
    // -2 must stay: the match is on -1 exactly, not on negative values.
    std::vector<int> an = {-1, 0, 5, -2, -1, 7};
    ZeroInvalidEntries(an);
    EXPECT_EQ(an, (std::vector<int>{0, 0, 5, -2, 0, 7}));
}

} // namespace
