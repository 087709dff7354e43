#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimMcuLog.h"
#include "SimMcuLogRun.h"
#include "SimTestFixture.h"
#include "driver/CardMemory.h"
#include "driver/CategoryRequests.h"
#include "driver/TraceRecord.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t U32At(const uint8_t* pb)
{
    uint32_t n;
    std::memcpy(&n, pb, 4);
    return n;
}

/// Walks a stream that starts on a page boundary as the decoder does; fails on anything that is
/// neither a whole record inside its page nor a block-end tag followed by zeros to the page end.
std::set<int> CheckStream(const Bytes& v)
{
    std::set<int> setTypes;
    size_t nAt = 0;
    while (nAt < v.size())
    {
        const size_t nPageEnd = (nAt / LOG_RING_PAGE_SIZE + 1) * LOG_RING_PAGE_SIZE;
        if (U32At(&v[nAt]) == LOG_BLOCKEND_NOLOG_TAG)
        {
            for (size_t i = nAt + 4; i < nPageEnd && i < v.size(); ++i)
                EXPECT_EQ(v[i], 0) << "pad byte at " << i;
            nAt = nPageEnd;
            continue;
        }
        T_LOG_MESSAGE st;
        std::memcpy(&st, &v[nAt], sizeof st);
        EXPECT_EQ(st.ucMark, LOG_MESSAGE_MARK) << "at " << nAt;
        const int nBody = LogMessageBodyLen(st);
        EXPECT_GT(nBody, 0);
        const size_t nEnd = nAt + static_cast<size_t>(LogMessageStride(nBody));
        EXPECT_LE(nEnd, nPageEnd) << "record crosses a page end at " << nAt;
        setTypes.insert(LogMessageType(st));
        if (LogMessageType(st) == LOG_MSG_POINT)
        {
            EXPECT_EQ(nBody, 8);
        }
        if (::testing::Test::HasFailure())
            break;
        nAt = nEnd;
    }
    return setTypes;
}

class CMcuLogTest : public CSimFixture
{
protected:
    T_SIM_CORE_RING Ring(uint32_t nCore, uint32_t nSeq = 0)
    {
        T_SIM_CORE_RING st{};
        EXPECT_EQ(CoreRing(Sim(), nSeq, nCore, st), 0);
        return st;
    }
    Bytes Journal(uint32_t nCore, uint32_t* pnStart = nullptr)
    {
        Bytes v;
        EXPECT_EQ(ReadCoreJournal(Sim(), 0, nCore, v, pnStart), 0);
        return v;
    }
    /// The last nLen bytes the core wrote, as the ring holds them.
    Bytes RingTail(uint32_t nCore, uint32_t nLen)
    {
        const T_SIM_CORE_RING st = Ring(nCore);
        Bytes vRing(st.nRingSize);
        EXPECT_EQ(qktools_read_mem(st.nRingAddr, vRing.data(), static_cast<int>(st.nRingSize), DieIndex()), 0);
        Bytes v(nLen);
        for (uint32_t i = 0; i < nLen; ++i)
            v[i] = vRing[(st.nWrite - nLen + i) % st.nRingSize];
        return v;
    }
};

} // namespace

TEST_F(CMcuLogTest, RecordsOfEveryTypeNeverCrossAPage)
{
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 5, 64 * 1024), 64 * 1024);
    const Bytes v = Journal(5);
    ASSERT_EQ(v.size(), 64u * 1024);
    const std::set<int> setTypes = CheckStream(v);
    EXPECT_EQ(setTypes, (std::set<int>{LOG_MSG_STRING, LOG_MSG_MEMORY, LOG_MSG_TRACE_ID, LOG_MSG_POINT}));
}

struct T_WRAP_CASE
{
    const char* pcName;
    bool bRing512K;
    uint32_t nStart;
    uint32_t nBytes;
};

class CRingWrapTest : public CMcuLogTest, public ::testing::WithParamInterface<T_WRAP_CASE>
{
};

TEST_P(CRingWrapTest, RingHoldsTheJournalsTailAndPositionsWrap)
{
    const T_WRAP_CASE& tc = GetParam();
    constexpr uint32_t kCore = 16;
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, tc.bRing512K, tc.nStart), 0);
    T_SIM_APPEND stHow;
    stHow.bOutrun = true;
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, tc.nBytes, stHow), tc.nBytes);
    const T_SIM_CORE_RING st = Ring(kCore);
    EXPECT_EQ(st.nRingSize, tc.bRing512K ? QK_LOG_RING_512K : QK_LOG_RING_1M);
    EXPECT_EQ(st.nRingAddr, LogRingFamily(Die(0).eFamily).nRingAddr + kCore * 0x100000ULL);
    EXPECT_EQ(st.nWrite, tc.nStart + tc.nBytes);   // modulo 2^32
    EXPECT_EQ(st.nRead, tc.nStart);
    uint32_t nJournalStart = 0;
    const Bytes vJournal = Journal(kCore, &nJournalStart);
    EXPECT_EQ(nJournalStart, tc.nStart);
    ASSERT_EQ(vJournal.size(), tc.nBytes);
    const uint32_t nTail = std::min(tc.nBytes, st.nRingSize);
    EXPECT_EQ(RingTail(kCore, nTail), Bytes(vJournal.end() - nTail, vJournal.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, CRingWrapTest,
    ::testing::Values(T_WRAP_CASE{"Plain", false, 0, 0x3000}, T_WRAP_CASE{"OverRingEnd", false, 0xFE000, 0x4000},
                      T_WRAP_CASE{"Over2To32", false, 0xFFFFE000, 0x5000},
                      T_WRAP_CASE{"Ring512Over2To32", true, 0xFFFFF000, 0x3000},
                      T_WRAP_CASE{"Ring512Lapped", true, 0x7F000, 0x180000}),
    [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A firmware that waits for the host stops where the entry it may be writing past its position
// would still miss the unread bytes: the host cannot tell that entry from one that overwrote them.
TEST_F(CMcuLogTest, FirmwareStopsShortOfAFullRingUnlessItOutruns)
{
    ASSERT_EQ(ResetCoreRing(Sim(), 0, 2, false, 0x1000), 0);
    const int64_t nWritten = AppendCoreLog(Sim(), 0, 2, 0x300000);
    const T_SIM_CORE_RING st = Ring(2);
    EXPECT_EQ(st.nWrite - st.nRead, static_cast<uint64_t>(nWritten));
    EXPECT_LE(nWritten + WriteInFlight(st.nWrite), 0x100000) << "an entry's room stays free";
    EXPECT_GT(nWritten + 2 * QK_LOG_ENTRY_MAX, 0x100000) << "and little more: the next unit did not fit";
    EXPECT_EQ(AppendCoreLog(Sim(), 0, 2, 0x1000), 0);
    EXPECT_EQ(Ring(2).nWrite, st.nWrite);
    T_SIM_APPEND stHow;
    stHow.bOutrun = true;
    const int64_t nOver = AppendCoreLog(Sim(), 0, 2, 0x2000, stHow);
    EXPECT_GE(nOver, 0x2000);
    EXPECT_EQ(Ring(2).nWrite - Ring(2).nRead, static_cast<uint64_t>(nWritten + nOver));
    EXPECT_GT(Ring(2).nWrite - Ring(2).nRead, 0x100000u);
}

// An MCU caught between an entry and the position that announces it: the entry's first bytes are
// in the ring, the position and the journal are where the previous entry left them, and the next
// append writes the entry whole.
TEST_F(CMcuLogTest, EntryCaughtInFlightIsInTheRingAheadOfItsPosition)
{
    constexpr uint32_t kCore = 3;
    constexpr uint32_t kCaught = 12;
    ASSERT_GE(AppendCoreLog(Sim(), 0, kCore, 0x100), 0x100);
    const T_SIM_CORE_RING stBefore = Ring(kCore);
    const Bytes vBefore = Journal(kCore);
    const auto RingAtPosition = [&] {
        Bytes v(kCaught + 4);
        EXPECT_EQ(qktools_read_mem(stBefore.nRingAddr + stBefore.nWrite % stBefore.nRingSize, v.data(),
                                   static_cast<int>(v.size()), DieIndex()),
                  0);
        return v;
    };
    EXPECT_EQ(RingAtPosition(), Bytes(kCaught + 4, 0)) << "a fresh ring";
    T_SIM_APPEND stCaught;
    stCaught.nEntryInFlight = kCaught;
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, 0, stCaught), 0);
    EXPECT_EQ(Ring(kCore).nWrite, stBefore.nWrite);
    EXPECT_EQ(Journal(kCore), vBefore);
    const Bytes vCaught = RingAtPosition();

    ASSERT_GT(AppendCoreLog(Sim(), 0, kCore, 1), static_cast<int64_t>(kCaught + 4));
    const Bytes vAfter = Journal(kCore);
    ASSERT_GT(vAfter.size(), vBefore.size() + kCaught);
    Bytes vExpect(vAfter.begin() + static_cast<std::ptrdiff_t>(vBefore.size()),
                  vAfter.begin() + static_cast<std::ptrdiff_t>(vBefore.size() + kCaught));
    vExpect.resize(kCaught + 4, 0);   // the rest of the entry not written yet
    EXPECT_EQ(vCaught, vExpect);
}

TEST_F(CMcuLogTest, StatusBlockThroughTheDriverShowsPositionsAndRingSize)
{
    ASSERT_EQ(ResetCoreRing(Sim(), 0, 4, true, 0xFFFFFFF0), 0);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 4, 0x20), 0x20);   // 16 bytes to the page end, then a record
    const T_LOG_RING_FAMILY stFamily = LogRingFamily(Die(0).eFamily);
    Bytes v(QK_LOG_STATUS_LENGTH);
    ASSERT_GE(qktools_get_log_status(v.data(), DieIndex()), 0);
    const uint8_t* pbEntry = v.data() + 16 * 4;
    const uint32_t nWrite = U32At(pbEntry + 8);
    EXPECT_EQ(U32At(pbEntry + 12), 0xFFFFFFF0u);
    EXPECT_GE(nWrite - 0xFFFFFFF0u, 0x20u);
    EXPECT_EQ(v[16 * stFamily.nCores + 4] & 0x02, 0x02);
    EXPECT_EQ(v[16 * stFamily.nCores + 5] & 0x02, 0);
}

TEST_F(CMcuLogTest, RunAppendsToEverySelectedCoreAndJournalIsItsCommand)
{
    T_SIM_RUN stRun;
    stRun.stCores.vCores = {0, 7};
    stRun.nBytes = 0x2000;
    ASSERT_EQ(RunMcuLogs(Sim(), stRun, nullptr), 0);
    EXPECT_EQ(Journal(0).size(), 0x2000u);
    EXPECT_EQ(Journal(7).size(), 0x2000u);
    EXPECT_TRUE(Journal(1).empty());

    const qktest::CChildResult stTool = qktest::RunQksim({"journal", Dir(), "--die", "0", "--core", "7"});
    ASSERT_EQ(stTool.nStatus, 0);
    EXPECT_EQ(Bytes(stTool.strOut.begin(), stTool.strOut.end()), Journal(7));
}

// A core given in hexadecimal is that core, never the one its first digit names.
TEST_F(CMcuLogTest, ToolRunTakesHexadecimalCoresWhole)
{
    const qktest::CChildResult stTool =
        qktest::RunQksim({"run", Dir(), "--die", "0", "--cores", "0x10", "--bytes", "64"});
    ASSERT_EQ(stTool.nStatus, 0);
    EXPECT_GE(Journal(16).size(), 64u);
    EXPECT_TRUE(Journal(0).empty());
}

TEST(McuLogCoreList, ParsesRangesAndRefusesJunk)
{
    EXPECT_EQ(ParseCoreList("0,2,5-7"), (std::vector<uint32_t>{0, 2, 5, 6, 7}));
    EXPECT_FALSE(ParseCoreList("3-1"));
    EXPECT_FALSE(ParseCoreList("x"));
    // Whole values only: a number is never taken by its first digits.
    EXPECT_EQ(ParseCoreList("0x10"), (std::vector<uint32_t>{16}));
    EXPECT_EQ(ParseCoreList("010,0x1-0x3"), (std::vector<uint32_t>{8, 1, 2, 3}));
    for (const char* pc : {"", "1,", ",1", "1,,2", "1e3", "2.9", "1abc", "5-7abc", "+3", " 5", "5 ", "24.5", "-1", "1-",
                           "-", "0x", "08", "64", "0-64", "3-1", "18446744073709551616"})
        EXPECT_FALSE(ParseCoreList(pc)) << pc;
}

namespace {

struct T_RUN_STOP_CASE
{
    const char* pcName;
    int nSignal;
};

class CToolRunStop : public CMcuLogTest, public ::testing::WithParamInterface<T_RUN_STOP_CASE>
{
};

} // namespace

// Every plain stop (a hang-up, a terminal's quit, not just interrupt and kill's default) ends a running
// firmware with status 0 and its core's journal whole, its last record included.
TEST_P(CToolRunStop, PlainStopEndsTheRunWithItsJournalWhole)
{
    qktest::CChildProcess oTool(
        std::vector<std::string>{qktest::QksimPath(), "run", Dir(), "--die", "0", "--cores", "3", "--rate", "200000"});
    ASSERT_TRUE(oTool.Started());
    ASSERT_TRUE(qktest::Eventually([&] { return !Journal(3).empty(); }));   // in its loop: the signals are taken
    oTool.Signal(GetParam().nSignal);
    EXPECT_EQ(oTool.Wait(), 0) << "ended by signal " << oTool.TermSignal();
    const Bytes v = Journal(3);
    ASSERT_FALSE(v.empty());
    CheckStream(v);
}

INSTANTIATE_TEST_SUITE_P(Signals, CToolRunStop,
                         ::testing::Values(T_RUN_STOP_CASE{"Hangup", SIGHUP}, T_RUN_STOP_CASE{"Quit", SIGQUIT}),
                         [](const ::testing::TestParamInfo<T_RUN_STOP_CASE>& i) { return std::string(i.param.pcName); });
