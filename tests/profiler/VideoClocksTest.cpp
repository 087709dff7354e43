// The video clocks the utilisation views divide by: whole MHz of the card's clock list, each from its
// family's slot, a clock the card does not report at its default.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "VideoViews.h"

namespace {

struct T_CLOCK_CASE
{
    const char* pcName;
    qktools::T_VIDEO_CLOCK_SLOTS tSlots;
    std::vector<uint64_t> vHz;   // the clock list as the card reports it
    T_VIDEO_CLOCKS_MHZ tWant;
};

// Every slot of a list holds a clock of its own, so that a clock read from its neighbour shows.
std::vector<uint64_t> List(size_t n, std::initializer_list<std::pair<size_t, uint64_t>> l)
{
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (1000 + i * 7) * 1000000ULL;
    for (const auto& [nAt, nHz] : l)
        v[nAt] = nHz;
    return v;
}

const T_VIDEO_CLOCKS_MHZ kDefault{1000, 650, 850};

const T_CLOCK_CASE kaClocks[] = {
    {"Kw100", qktools::kKw100VideoClocks, List(12, {{2, 800000000}, {4, 500000000}, {3, 600000000}}), {800, 500, 600}},
    {"Kx100", qktools::kKx100VideoClocks, List(25, {{0, 800000000}, {4, 500000000}, {7, 600000000}}), {800, 500, 600}},
    {"PartMegahertzIsCut", qktools::kKx100VideoClocks, List(25, {{0, 1234999999}, {4, 1000001}, {7, 2000000000}}),
     {1234, 1, 2000}},
    {"UnreportedKeepsDefault", qktools::kKw100VideoClocks, List(12, {{2, 0}, {4, 999999}, {3, 600000000}}),
     {1000, 650, 600}},
    {"ShortListKeepsDefaults", qktools::kKx100VideoClocks, {800000000, 1, 2, 3, 500000000}, {800, 500, 850}},
};

void PrintTo(const T_CLOCK_CASE& t, std::ostream* pOut) { *pOut << t.pcName; }

class CVideoClocks : public ::testing::TestWithParam<T_CLOCK_CASE>
{
};

} // namespace

TEST_P(CVideoClocks, WholeMegahertzOfEachClocksOwnSlot)
{
    const T_CLOCK_CASE& c = GetParam();
    const T_VIDEO_CLOCKS_MHZ t = VideoClocksMhz(c.vHz, c.tSlots, kDefault);
    EXPECT_EQ(t.nVclk, c.tWant.nVclk);
    EXPECT_EQ(t.nDclk, c.tWant.nDclk);
    EXPECT_EQ(t.nEclk, c.tWant.nEclk);
}

INSTANTIATE_TEST_SUITE_P(Video, CVideoClocks, ::testing::ValuesIn(kaClocks),
                         [](const ::testing::TestParamInfo<T_CLOCK_CASE>& i) { return std::string(i.param.pcName); });
