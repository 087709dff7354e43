/*
 * Checks small helpers behind the tool's output: the card name test, the timestamp line, the
 * percentage jitter and the joining of a name with two numbers. The jitter is computed a second
 * time here from the wall-clock second and compared exactly, so those tests must make sure that
 * both sides saw the same second.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "telemetry/TelemetryUtil.h"

using namespace qktools;

namespace {

TEST(TelemetryUtil, Qk1mInAnyCaseIsTheOnlyQk1m)
{
    EXPECT_FALSE(IsNotQK1MCard("QK1M"));
    EXPECT_FALSE(IsNotQK1MCard("qk1m"));
    // The whole name must match, so a trailing space already makes another card, and null counts
    // as not being a QK1M.
    EXPECT_TRUE(IsNotQK1MCard("QK1M "));
    EXPECT_TRUE(IsNotQK1MCard(""));
    EXPECT_TRUE(IsNotQK1MCard(nullptr));
}

TEST(TelemetryUtil, TimestampLine)
{
    ::testing::internal::CaptureStdout();
    PrintTimestamp();
    const std::string str = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(str, std::regex("Timestamp {25}: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\n")))
        << str;
}

/// The draw of the second t, written out: x(n+1) = 16807 x(n) mod (2^31 - 1), seeded with t.
double ExpectedJitter(uint32_t nValue, uint32_t nSpread, time_t t)
{
    constexpr uint64_t kMod = 2147483647;
    uint64_t x = static_cast<uint64_t>(t) % kMod;
    // Zero is a fixed point of this generator, so a seed that reduces to 0 starts from 1 instead.
    if (x == 0)
        x = 1;
    x = x * 16807 % kMod;
    const double dR1 = static_cast<double>(x) - 1.0;
    x = x * 16807 % kMod;
    const double dR2 = static_cast<double>(x) - 1.0;
    const double dRange = 2147483646.0;
    // Two draws give a fraction between 0 and 1, which is then halved. The result is compared
    // exactly, so the order of the floating-point operations matters.
    const double dX = (dR1 + dR2 * dRange) / (dRange * dRange) * 0.5;
    // A spread of 0 gives the value minus x, 10 cancels x, and 20 gives the value plus x.
    const double dR = nValue - dX + dX * (nSpread * 0.1);
    return dR < 0.0 ? 0.0 : (dR > 100.0 ? 100.0 : dR);
}

TEST(TelemetryUtil, JitterIsTheMinimalStandardDrawOfTheSecond)
{
    const struct
    {
        uint32_t nValue, nSpread;
    } astCases[] = {{50, 0}, {50, 3}, {1, 0}, {99, 20}};
    for (const auto& c : astCases)
    {
        // A second boundary between the clock reads would compare two draws: read again then.
        for (int nTry = 0; nTry < 100; ++nTry)
        {
            const time_t t = std::time(nullptr);
            const double d = JitterPercent(c.nValue, c.nSpread);
            if (std::time(nullptr) != t)
                continue;
            EXPECT_EQ(d, ExpectedJitter(c.nValue, c.nSpread, t)) << c.nValue << ", " << c.nSpread;
            break;
        }
    }
}

TEST(TelemetryUtil, JitterStaysInItsRange)
{
    // Zero stays zero, although the plain formula with spread 50 would add up to 2.
    EXPECT_EQ(JitterPercent(0, 50), 0.0);
    EXPECT_EQ(JitterPercent(100, 20), 100.0);   // 100 + x is clamped
    for (int i = 0; i < 3; ++i)
    {
        const time_t t = std::time(nullptr);
        const double d1 = JitterPercent(50, 0);
        const double d2 = JitterPercent(50, 0);
        EXPECT_GT(d1, 49.5);
        EXPECT_LE(d1, 50.0);
        if (std::time(nullptr) == t)
        {
            EXPECT_EQ(d1, d2) << "one second, one draw";
            break;
        }
    }
}

struct T_JOIN_CASE
{
    const char* pcName;
    const char* pcIn;
    size_t nSize;
    int nRet;
    const char* pcOut;
};

const T_JOIN_CASE kastJoin[] = {
    {"Composed", "GMCU", 16, 0, "GMCU12"},
    {"ExactFit", "GMCU", 7, 0, "GMCU12"},
    {"Cut", "GMCU", 6, -1, "GMCU1"},
    {"NullName", nullptr, 4, -1, "N/A"},
    {"NullNameCut", nullptr, 3, -1, "N/"},
};

class CJoinTest : public ::testing::TestWithParam<T_JOIN_CASE>
{
};

// GMCU12 needs seven bytes with its terminator: size 7 fits, size 6 leaves GMCU1 and returns -1. A
// null name writes N/A and returns -1 even when that fits.
TEST_P(CJoinTest, WritesIntoTheGivenSize)
{
    const T_JOIN_CASE& c = GetParam();
    char ac[32];
    std::memset(ac, 'Z', sizeof ac);
    EXPECT_EQ(JoinNameNumbers(c.pcIn, 1, 2, ac, c.nSize), c.nRet);
    EXPECT_STREQ(ac, c.pcOut);
    EXPECT_EQ(ac[c.nSize], 'Z') << "nothing past the given size";
}

INSTANTIATE_TEST_SUITE_P(Cases, CJoinTest, ::testing::ValuesIn(kastJoin),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(TelemetryUtil, JoinWithoutOutputIsRefused)
{
    EXPECT_EQ(JoinNameNumbers("GMCU", 1, 2, nullptr, 8), -1);
    char c = 'Z';
    EXPECT_EQ(JoinNameNumbers("GMCU", 1, 2, &c, 0), -1);
    EXPECT_EQ(c, 'Z');
}

} // namespace
