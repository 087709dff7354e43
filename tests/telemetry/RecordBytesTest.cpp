#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

#include "driver/EventRecords.h"
#include "driver/VideoShareRecords.h"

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

TEST(FilterRecordBytes, HeaderAndChannelViewsShareTheBytes)
{
    qktools_filter st{};
    st.header.marker_a = QK_FILTER_PROCESS_MARKER;
    st.header.marker_b = QK_FILTER_PROCESS_MARKER;
    st.header.pid = -2;
    st.header.ns = 0x0102030405060708ULL;
    st.header.vf_index = 7;
    st.header.data_len = 1256;
    EXPECT_EQ(U32At(st.raw, 12), 0x55AA55AAu);
    EXPECT_EQ(uint32_t{st.channel.dieid}, 0x55AA55AAu);   // markers sit where a channel has its ids
    EXPECT_EQ(uint32_t{st.channel.devid}, 0x55AA55AAu);
    EXPECT_EQ(U32At(st.raw, 44), 0xFFFFFFFEu);
    EXPECT_EQ(st.raw[52], 0x08);
    EXPECT_EQ(st.raw[59], 0x01);
    EXPECT_EQ(U32At(st.raw, 76), 7u);
    EXPECT_EQ(U32At(st.raw, 136), 1256u);

    qktools_filter stC{};
    stC.channel.dec.decStamp = 0xD1;
    stC.channel.dec.dwMcuCCount = 0xD2;
    stC.channel.dec.dwTotalCycle = 0xD3;
    stC.channel.enc.encStamp = -5;
    stC.channel.enc.dwMcuCCount = 0xE2;
    stC.channel.enc.dwTotalCycle = 0xE3;
    stC.channel.encAux = 0xE4;
    EXPECT_EQ(U32At(stC.raw, 120), 0xD1u);
    EXPECT_EQ(U32At(stC.raw, 132), 0xD2u);
    EXPECT_EQ(U32At(stC.raw, 136), 0xD3u);
    EXPECT_EQ(U32At(stC.raw, 232), 0xFFFFFFFBu);
    EXPECT_EQ(U32At(stC.raw, 256), 0xE2u);
    EXPECT_EQ(U32At(stC.raw, 260), 0xE3u);
    EXPECT_EQ(U32At(stC.raw, 360), 0xE4u);
    EXPECT_EQ(uint32_t{stC.header.data_len}, 0xD3u) << "a channel record read as a header";
}

} // namespace
