// The options record as the parser fills it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "profiler_app.h"
#include "profiler_options.h"

namespace {

// The words are taken by value because the parser is given writable char pointers into them. The
// parser's own output is captured and dropped, so callers judge by the result and the record
// alone.
T_PROFILER_OPTIONS Parse(std::vector<std::string> vecWords, int* pnResult = nullptr, bool bHidden = false)
{
    // The program name must go in before the pointers are collected: inserting can move the
    // strings and would leave earlier pointers dangling.
    vecWords.insert(vecWords.begin(), "qkprofiler");
    std::vector<char*> vecArgv;
    for (std::string& str : vecWords)
        vecArgv.push_back(str.data());
    T_PROFILER_OPTIONS tOptions;
    ::testing::internal::CaptureStdout();
    const int nResult = ParseCommandLine(tOptions, static_cast<int>(vecArgv.size()), vecArgv.data(), bHidden);
    ::testing::internal::GetCapturedStdout();
    if (pnResult)
        *pnResult = nResult;
    return tOptions;
}

} // namespace

TEST(ProfilerOptions, CommandAndArgumentsFillThePositionalSlots)
{
    const T_PROFILER_OPTIONS t = Parse({"list", "a", "b"});
    EXPECT_EQ(t.strCommand, "list");
    EXPECT_EQ(t.vecArgs, (std::vector<std::string>{"a", "b"}));
    // Positional words set their given flags just as named options do, while an option absent from
    // the line stays at 0.
    EXPECT_EQ(t.bGiven[OPT_COMMAND], 1);
    EXPECT_EQ(t.bGiven[OPT_POSITIONAL], 1);
    EXPECT_EQ(t.bGiven[OPT_LOOP], 0);
}

TEST(ProfilerOptions, OptionNamesOfEveryIdButLoglevel)
{
    const T_PROFILER_OPTIONS t = Parse({"list"});
    EXPECT_EQ(t.mapOptName.size(), 20u);
    EXPECT_EQ(t.mapOptName.count(OPT_LOGLEVEL), 0u);
    // at() throws for a missing id, so an absent name fails the test rather than comparing against
    // an empty string.
    EXPECT_EQ(t.mapOptName.at(OPT_PFNID), "--pfnid");
    EXPECT_EQ(t.mapOptName.at(OPT_UI), "--ui");
    EXPECT_EQ(t.mapOptName.at(OPT_HOTPLUG), "--hotplug");
}

// These defaults stand in only for options left out. Giving the option replaces the list instead
// of adding to it, as the value cases below show: "-d 2 --deviceid 3" yields {2, 3} without the
// default 0.
TEST(ProfilerOptions, DefaultsOfOptionsNotGiven)
{
    const T_PROFILER_OPTIONS t = Parse({"list"});
    EXPECT_EQ(t.vecDevId, (std::vector<uint8_t>{0}));
    EXPECT_EQ(t.vecLoop, (std::vector<uint64_t>{0, 1000}));
    EXPECT_EQ(t.nVideo, 0u);
    EXPECT_EQ(t.nLogLevel, 4);
}

namespace {

// Both lists are stated in every case, so each one also checks that the option not under test
// keeps its default.
struct T_VALUE_CASE
{
    const char* pcName;
    std::vector<std::string> vecWords;
    std::vector<uint8_t> vecDevId;
    std::vector<uint64_t> vecLoop;
};

void PrintTo(const T_VALUE_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// "--loop 5" yields {5} and not {5, 1000}: the default interval is not merged in, so code reading
// vecLoop must check its size. 0xff is 255, the largest value a uint8_t id can hold, and the last
// case is the largest uint64_t.
const T_VALUE_CASE kaValues[] = {
    {"CommaList", {"-d", "0,1", "list"}, {0, 1}, {0, 1000}},
    {"RepeatedOptionAppends", {"-d", "2", "--deviceid", "3", "list"}, {2, 3}, {0, 1000}},
    {"Hexadecimal", {"-d", "0xff", "list"}, {255}, {0, 1000}},
    {"LoopCountOnly", {"--loop", "5", "list"}, {0}, {5}},
    {"LoopCountAndInterval", {"--loop", "0,500", "list"}, {0}, {0, 500}},
    {"LoopThreeValuesKept", {"--loop", "1,2,3", "list"}, {0}, {1, 2, 3}},   // refused later, by Init
    {"LoopLargest", {"--loop", "18446744073709551615", "list"}, {0}, {18446744073709551615ull}},
};

class CProfilerValues : public ::testing::TestWithParam<T_VALUE_CASE>
{
};

} // namespace

TEST_P(CProfilerValues, ParsedLists)
{
    // Starts at -1 so that the 0 below must have been written by Parse.
    int nResult = -1;
    const T_PROFILER_OPTIONS t = Parse(GetParam().vecWords, &nResult);
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(t.vecDevId, GetParam().vecDevId);
    EXPECT_EQ(t.vecLoop, GetParam().vecLoop);
}
INSTANTIATE_TEST_SUITE_P(ProfilerOptions, CProfilerValues, ::testing::ValuesIn(kaValues),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(ProfilerOptions, HiddenOptionsOnlyWhenDeclared)
{
    int nResult = 0;
    // bHidden is left false here, so the same --port that is accepted further down makes the whole
    // line fail.
    Parse({"--port", "7", "list"}, &nResult);
    EXPECT_EQ(nResult, -1);
    // "-7" has to be taken as the value of --port although it starts with a dash, and "0x10" is
    // read as hexadecimal, giving 16.
    const T_PROFILER_OPTIONS t =
        Parse({"--port", "-7", "--timeout", "0x10", "--script", "s.sh", "--json", "list"}, &nResult, true);
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(t.nPort, -7);
    EXPECT_EQ(t.nTimeout, 16);
    EXPECT_EQ(t.strScript, "s.sh");
    EXPECT_EQ(t.bGiven[OPT_JSON], 1);
    EXPECT_EQ(t.bGiven[OPT_SCRIPT], 1);
    EXPECT_EQ(t.bGiven[OPT_UI], 0);
    // A port past 32 bits is taken as given: the channel refuses it as a port out of range, not the
    // parser as no number.
    const T_PROFILER_OPTIONS tWide = Parse({"--port", "99999999999", "list"}, &nResult, true);
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(tWide.nPort, 99999999999);
    // The whole word must be a number: the digits alone would pass, and the trailing x makes the
    // parser refuse it.
    Parse({"--port", "99999999999x", "list"}, &nResult, true);
    EXPECT_EQ(nResult, -1);
}

// The pause between passes: as long as asked, and a wait too long for the clock never ends early
// (an overflowed deadline would lie in the past and skip the pause).
TEST(ProfilerLoop, PauseDeadlineSaturates)
{
    using Clock = std::chrono::steady_clock;
    // One reading of the clock serves all the checks, so the sums can be compared exactly.
    const Clock::time_point tNow = Clock::now();
    EXPECT_EQ(LoopDeadline(tNow, 0), tNow);
    EXPECT_EQ(LoopDeadline(tNow, 1500), tNow + std::chrono::milliseconds(1500));
    // With a clock that counts nanoseconds in a signed 64-bit number, 9223372036855 ms is the
    // first whole millisecond count that no longer fits: it needs 9223372036855000000 ns and the
    // limit is 9223372036854775807. The other two are the largest signed and unsigned counts; the
    // last would turn into -1 if it were simply cast to signed.
    for (const uint64_t nMs : {uint64_t{9223372036855}, uint64_t{9223372036854775807}, ~uint64_t{0}})
    {
        SCOPED_TRACE(nMs);
        EXPECT_EQ(LoopDeadline(tNow, nMs), Clock::time_point::max());
    }
    // The cast rounds down to whole milliseconds, and one more is taken off, so this wait still
    // fits in front of the clock's maximum. Its deadline has to lie ahead of tNow, not wrapped
    // into the past.
    const auto nRoomMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - tNow).count();
    EXPECT_GT(LoopDeadline(tNow, static_cast<uint64_t>(nRoomMs) - 1), tNow);
}

namespace {

struct T_STATUS_CASE
{
    const char* pcName;
    std::vector<int> vSet;   // statuses set, in this order
    int nEnd;
};

// The first two cases reach FATAL from both sides: a later, milder status does not lower it, and a
// later FATAL raises an earlier OUTPUT. The order between OUTPUT and UNMEASURED is not settled by
// these cases.
const T_STATUS_CASE kaStatus[] = {
    {"RefusalThenUnmeasured", {PROFILER_STATUS_FATAL, PROFILER_STATUS_UNMEASURED}, PROFILER_STATUS_FATAL},
    {"OutputFailureThenRefusal", {PROFILER_STATUS_OUTPUT, PROFILER_STATUS_FATAL}, PROFILER_STATUS_FATAL},
    {"UnmeasuredThenOk", {PROFILER_STATUS_UNMEASURED, PROFILER_STATUS_OK}, PROFILER_STATUS_UNMEASURED},
    {"OnlyOk", {PROFILER_STATUS_OK}, PROFILER_STATUS_OK},
};

class CExitStatus : public ::testing::TestWithParam<T_STATUS_CASE>
{
protected:
    // The application is one object for the whole process, so a status left behind would carry
    // over into whatever test runs next.
    void TearDown() override { ProfilerApp::GetInstance()->ResetExitStatus(); }
};

} // namespace

// Whatever order the threads that set it come in, the run ends with its most severe status.
TEST_P(CExitStatus, KeepsTheMostSevere)
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    // Since a set status can only rise, one left by an earlier test would hide a milder expected
    // result, such as the OK of the last case.
    pApp->ResetExitStatus();
    for (const int nStatus : GetParam().vSet)
        pApp->SetExitStatus(nStatus);
    EXPECT_EQ(pApp->ExitStatus(), GetParam().nEnd);
}

INSTANTIATE_TEST_SUITE_P(ProfilerApp, CExitStatus, ::testing::ValuesIn(kaStatus),
                         [](const auto& o) { return std::string(o.param.pcName); });
