/*
 * Pins the byte layout of an event record: the record is filled through its fields and then read
 * back as raw bytes, so a moved field or a reordered nibble fails here.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

#include "driver/EventRecords.h"

using namespace qktools;

namespace {

uint32_t U32At(const uint8_t* pb, size_t nAt)
{
    return static_cast<uint32_t>(pb[nAt]) | static_cast<uint32_t>(pb[nAt + 1]) << 8 |
           static_cast<uint32_t>(pb[nAt + 2]) << 16 | static_cast<uint32_t>(pb[nAt + 3]) << 24;
}

TEST(EventRecordBytes, FieldNibblesSitWhereTheFirmwarePutsThem)
{
    T_EVENT_RECORD st{};
    st.nTime = 0x11223344;
    // The flags word becomes 0xA5BC7399, stored low byte first as 99 73 BC A5, so cause and source
    // each straddle two bytes.
    st.nFlags = MakeEventFlags(0xA, 0x5B, 0xC7, 0x3, 0x99);
    const auto ab = std::bit_cast<std::array<uint8_t, sizeof st>>(st);
    EXPECT_EQ(U32At(ab.data(), 4), 0x11223344u);
    EXPECT_EQ(ab[8], 0x99);
    EXPECT_EQ(ab[9] & 0x0F, 0x3);                                   // level
    EXPECT_EQ(((ab[10] & 0x0F) << 4) | (ab[9] >> 4), 0xC7);          // cause
    EXPECT_EQ(((ab[11] & 0x0F) << 4) | (ab[10] >> 4), 0x5B);         // source
    EXPECT_EQ(ab[11] >> 4, 0xA);                                     // component
    EXPECT_TRUE(EventFatal(st.nFlags));
    EXPECT_FALSE(EventFatal(MakeEventFlags(0, 0, 0, 1)));
}

} // namespace
