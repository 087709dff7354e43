// The compact row store of the video views: every value comes back as it was put, whatever its size
// and sign, also across the store's chunks; a kept figure prints as the figure itself did.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "VideoPass.h"

// Writes records into a row store and reads them back by position. Begin gives a record's
// position, Put appends values to it, and a reader opened at that position returns them in the
// order put. The tests read exactly as many values as they wrote, in the same order, first with
// plain integers over many records, then with one double between two integers.
TEST(VideoRowStore, ValuesComeBackAcrossChunks)
{
    // 63 and -64 are the ends of the signed 7-bit range, 64 and -65 the first values beyond it.
    const std::vector<int64_t> vValues{0,
                                       1,
                                       -1,
                                       63,
                                       -64,
                                       64,
                                       -65,
                                       std::numeric_limits<int32_t>::max(),
                                       std::numeric_limits<int32_t>::min(),
                                       static_cast<int64_t>(std::numeric_limits<uint32_t>::max()),
                                       std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min()};
    constexpr int knRecords = 100000;
    CVideoRowStore oStore;
    std::vector<uint64_t> vAt;
    // Enough records of the largest values to fill several 1 MiB chunks.
    for (int k = 0; k < knRecords; ++k)
    {
        vAt.push_back(oStore.Begin());
        // The record's number goes first: the values after it are the same in every record, so
        // only this one reveals a read at a wrong position.
        oStore.Put(k);
        for (const int64_t n : vValues)
            oStore.Put(n);
    }
    // Without enough data to cross chunk borders, the read loop would prove nothing about them.
    ASSERT_GT(vAt.back(), uint64_t{2} << 20);
    for (int k = 0; k < knRecords; ++k)
    {
        CVideoRowStore::CReader r = oStore.Read(vAt[static_cast<size_t>(k)]);
        ASSERT_EQ(r.Next(), k);
        for (const int64_t n : vValues)
            ASSERT_EQ(r.Next(), n) << "record " << k;
    }
}

namespace {

struct T_FIGURE_CASE
{
    const char* pcName;
    double d;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const T_FIGURE_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

std::string Shown(double d)
{
    // snprintf cuts the text to 63 characters, so 1e300, with 301 digits before the point, is
    // compared by its leading digits.
    char ac[64];
    std::snprintf(ac, sizeof ac, "%10.2f", d);
    return ac;
}

class CShownFigure : public ::testing::TestWithParam<T_FIGURE_CASE>
{
};

} // namespace

TEST_P(CShownFigure, PrintsAsTheFigureDid)
{
    const double d = GetParam().d;
    CVideoRowStore oStore;
    const uint64_t nAt = oStore.Begin();
    oStore.Put(7);   // a channel id before it, as the views keep it
    PutShownFigure(oStore, d);
    oStore.Put(-1);  // and whatever follows
    CVideoRowStore::CReader r = oStore.Read(nAt);
    ASSERT_EQ(r.Next(), 7);
    // Compared as text because NaN never equals itself, and only two decimals must survive: 2.675
    // is stored just below the tie and prints 2.67.
    EXPECT_EQ(Shown(NextShownFigure(r)), Shown(d));
    // Holds only if reading the figure consumed exactly what PutShownFigure wrote.
    EXPECT_EQ(r.Next(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    VideoRowStore, CShownFigure,
    ::testing::Values(T_FIGURE_CASE{"Zero", 0.0}, T_FIGURE_CASE{"Whole", 5.0}, T_FIGURE_CASE{"Full", 100.0},
                      T_FIGURE_CASE{"Thirds", 100.0 / 3}, T_FIGURE_CASE{"TieBelowInBinary", 2.675},
                      T_FIGURE_CASE{"TieAboveInBinary", 0.125}, T_FIGURE_CASE{"JustUnderAHundredth", 0.0049999},
                      T_FIGURE_CASE{"NegativeZero", -0.0}, T_FIGURE_CASE{"SmallNegative", -0.001},
                      T_FIGURE_CASE{"Negative", -12.345}, T_FIGURE_CASE{"Large", 123456789012.345},
                      T_FIGURE_CASE{"Huge", 1e300}, T_FIGURE_CASE{"Infinite", INFINITY},
                      T_FIGURE_CASE{"NegativeInfinite", -INFINITY}, T_FIGURE_CASE{"NotANumber", NAN},
                      T_FIGURE_CASE{"Tiny", 1e-300}),
    [](const ::testing::TestParamInfo<T_FIGURE_CASE>& tInfo) { return std::string(tInfo.param.pcName); });
