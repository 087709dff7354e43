/*
 * Checks the conversion of nanoseconds since the Unix epoch to calendar text at UTC+8, the line
 * printed from it, and the text of thread ids and time stamps. Fixed instants are compared
 * exactly, while values read from the running clock are checked by their shape or against the
 * count the call returned.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "log/TimeText.h"

using namespace qktools;

struct T_TIME_CASE
{
    const char* pcName;
    int64_t nNs;
    const char* pcExpect;
};

// No field is padded, the fraction included: ".7" means 7 ns, not 0.7 s. The offset can change the
// date: 2208960000 s is 16:00 UTC on 31 December 2039 and prints as midnight of 1 January 2040.
const T_TIME_CASE kaTimes[] = {
    {"Epoch", 0, "1970/1/1 8:0:0.0"},
    {"NoPadding", 1700000000123456789, "2023/11/15 6:13:20.123456789"},
    {"LeapDaySevenNs", 1709179205000000007, "2024/2/29 12:0:5.7"},
    {"OffsetCrossesYear", 1703952000000000000, "2023/12/31 0:0:0.0"},
    {"CenturyLeapDay", 951782400000000000, "2000/2/29 8:0:0.0"},
    {"After2038", 2208960000000000000, "2040/1/1 0:0:0.0"},   // beyond 32-bit seconds
};

class CNsToTimeStringTest : public ::testing::TestWithParam<T_TIME_CASE>
{
};

TEST_P(CNsToTimeStringTest, CalendarAtPlusEight)
{
    EXPECT_EQ(NsToTimeString(GetParam().nNs), GetParam().pcExpect);
}

INSTANTIATE_TEST_SUITE_P(Instants, CNsToTimeStringTest, ::testing::ValuesIn(kaTimes),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(TimeText, PrintTimeNsGivenAndNow)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrintTimeNs("t", 1700000000123456789ULL), 1700000000123456789ULL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "t: ( 1700000000123456789 ns) : 2023/11/15 6:13:20.123456789\n");

    testing::internal::CaptureStdout();
    // Zero asks for the current time. The expected line is built from the returned count, since a
    // second clock reading would differ.
    const uint64_t nUsed = PrintTimeNs("now", 0);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_GT(nUsed, 1700000000000000000ULL);
    EXPECT_EQ(strOut, "now: ( " + std::to_string(nUsed) + " ns) : " + NsToTimeString(static_cast<int64_t>(nUsed)) +
                          "\n");
}

TEST(TimeText, ThreadIds)
{
    // A default-constructed id stands for no thread: it has a text but no number, so the numeric
    // form throws.
    EXPECT_EQ(ThreadIdString(std::thread::id()), "thread::id of a non-executing thread");
    EXPECT_THROW(ThreadIdNumber(std::thread::id()), std::invalid_argument);
    EXPECT_EQ(ThreadIdNumber(std::this_thread::get_id()), static_cast<uint64_t>(::pthread_self()));
}

TEST(TimeText, StampShapes)
{
    EXPECT_TRUE(std::regex_match(UtcTimeStamp(), std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)"))) << UtcTimeStamp();
    EXPECT_TRUE(std::regex_match(LocalTimeMs(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << LocalTimeMs();
}
