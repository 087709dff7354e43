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

TEST(TelemetryUtil, JitterStaysInItsRange)
{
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
