/*
 * Checks the video load of virtual functions, worked out from two reads of the card, and the
 * picture data taken from one. A read is a 12-byte head followed by 628-byte records, in which a
 * run header names the function and process and its channel records follow. The calculation pairs
 * old and new channels, adds their figures up per process and per function, and fills one result
 * block for each function present in both reads. Hand-built buffers cover the pairing rules and
 * the debug texts; simulated loads cover layout, clamping and malformed input.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UtilTestSupport.h"
#include "VideoTestSupport.h"
#include "telemetry/VfVideoUtil.h"

using namespace qktools;
using namespace qktest;

namespace {

// Unwritten blocks read as zero, which the tests use to tell a skipped function from a filled one.
std::unique_ptr<T_VF_VIDEO_UTIL_SET> NewSet()
{
    return std::make_unique<T_VF_VIDEO_UTIL_SET>();   // zeroed, exactly its size: ASAN sees any overrun
}

int Cal(const std::vector<uint8_t>& vOld, const std::vector<uint8_t>& vNew, T_VF_VIDEO_UTIL_SET* p,
        bool bDebug = false, uint64_t nEnc = kEncMhz, uint64_t nRef = kRefMhz, uint64_t nDec = kDecMhz)
{
    // The 8 is the highest function asked for, one past the last result block, so these calls also
    // run into the cap at 7.
    return CalVfVideoUtil(vOld, vNew, p, nEnc, nRef, nDec, 8, 0, bDebug);
}

class CVfVideoTest : public CVideoSimFixture
{
};

/// A VF video read of one run (VF 1, pid 7) holding the records.
std::vector<uint8_t> VfBuffer(const std::vector<T_REC>& vRecs)
{
    // Two records more than there are channels: the run header in front and an all-zero record
    // behind. Two channels thus take 12 + 4 x 628 = 2524 bytes.
    std::vector<uint8_t> v(QK_VF_PERF_HEAD + (vRecs.size() + 2) * QK_FILTER_SIZE);
    const qktools_vf_perf_info_t stHead{0, 1, 0x2};
    std::memcpy(v.data(), &stHead, sizeof stHead);
    qktools_filter stRun{};
    stRun.header.marker_a = stRun.header.marker_b = QK_FILTER_PROCESS_MARKER;
    stRun.header.pid = 7;
    stRun.header.vf_index = 1;
    // The length counts the channel records without the header itself, so the next run starts one
    // record plus data_len after this header.
    stRun.header.data_len = static_cast<uint32_t>(vRecs.size() * QK_FILTER_SIZE);
    std::memcpy(v.data() + QK_VF_PERF_HEAD, &stRun, sizeof stRun);
    for (size_t k = 0; k < vRecs.size(); ++k)
    {
        const qktools_filter st = ChannelRecord(vRecs[k]);
        std::memcpy(v.data() + QK_VF_PERF_HEAD + (k + 1) * QK_FILTER_SIZE, &st, sizeof st);
    }
    return v;
}

struct T_MATCH_CASE
{
    const char* pcName;
    std::vector<T_REC> vOld, vNew;
    // Entries follow the order of the old records. An old record without a legal partner leaves no
    // entry, so this list may be shorter than vOld.
    std::vector<std::pair<uint32_t, double>> vChannels;   // (channel, figure) of the process, in order
};

// Equal clocks: a channel's figure is its cycle delta over its MCU count delta, in percent.
const T_MATCH_CASE kastMatch[] = {
    {"TheLastLegalPartnerStands",
     {{0, kDec, 10, 0, 0}},
     {{0, kDec, 11, 50, 100}, {0, kDec, 12, 30, 100}, {0, kDec, 5, 90, 100}},
     {{0, 30.0}}},
    {"EncoderStampsCompareSigned", {{0, kEnc, 0xFFFFFFFF, 0, 0}}, {{0, kEnc, 0, 40, 100}}, {{0, 40.0}}},
    {"DecoderStampsCompareUnsigned", {{0, kDec, 0x7FFFFFFF, 0, 0}}, {{0, kDec, 0x80000000, 40, 100}}, {{0, 40.0}}},
    {"EncoderStampBelowIsIllegal", {{0, kEnc, 5, 0, 0}}, {{0, kEnc, 4, 40, 100}}, {}},
    {"EveryOldRecordFindsItsOwnPartner",
     {{0, kDec, 5, 0, 0}, {0, kDec, 20, 0, 0}, {1, kEnc, 3, 0, 0}},
     {{0, kDec, 10, 40, 100}, {1, kEnc, 3, 25, 100}, {0, kDec, 15, 60, 100}},
     {{0, 60.0}, {1, 25.0}}},
    {"KindsOfOneChannelIdAreApart",
     {{2, kEnc, 1, 0, 0}, {2, kDec, 1, 0, 0}},
     {{2, kDec, 1, 10, 100}, {2, kEnc, 1, 20, 100}},
     {{2, 20.0}, {2, 10.0}}},
    {"AnotherDieIsNoPartner", {{0, kEnc, 1, 0, 0}}, {{0, kEnc, 1, 50, 100, 1}}, {}},
};

// In the first case the old stamp is 10: stamp 11 pairs at 50 %, stamp 12 replaces it at 30 %, and
// stamp 5 lies before the old one and is passed over, so 30 stands.
class CVfMatchTest : public ::testing::TestWithParam<T_MATCH_CASE>
{
};

} // namespace

// The stamp cases turn on signedness: an encoder's 0xFFFFFFFF reads as -1 and lies before 0,
// whereas a decoder's 0x80000000 must stay above 0x7FFFFFFF. Equal stamps are legal, as channel 1
// with stamp 3 on both sides shows.
TEST_P(CVfMatchTest, ChannelFiguresOfHandBuiltReads)
{
    const T_MATCH_CASE& c = GetParam();
    auto p = NewSet();
    ASSERT_EQ(CalVfVideoUtil(VfBuffer(c.vOld), VfBuffer(c.vNew), p.get(), 1, 1, 1, 8, 0, false), 0);
    const T_VF_VIDEO_UTIL& t = p->vf[1];
    // A process none of whose channels found a partner is not listed at all.
    ASSERT_EQ(uint32_t{t.process_count}, c.vChannels.empty() ? 0u : 1u);
    if (c.vChannels.empty())
        return;
    const T_PROCESS_UTIL& tProc = t.process[0];
    ASSERT_EQ(size_t{tProc.chnCount}, c.vChannels.size());
    for (size_t k = 0; k < c.vChannels.size(); ++k)
    {
        const T_CHANNEL_UTIL& tChn = tProc.chn[k];
        EXPECT_EQ(uint32_t{tChn.chnid}, c.vChannels[k].first) << k;
        // A channel has one kind and its other figure is zero, so the sum is the figure whichever
        // kind it is.
        EXPECT_NEAR(tChn.encUtil + tChn.decUtil, c.vChannels[k].second, 1e-9) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CVfMatchTest, ::testing::ValuesIn(kastMatch),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

TEST_F(CVfVideoTest, KnownLoadsGiveTheirFiguresPerChannelProcessAndVfInTheProfilerLayout)
{
    SetLoad(R"([
        {"vf": 1, "pid": 100, "channels": [{"chn": 0, "type": "enc", "load": 30},
                                           {"chn": 1, "type": "dec", "load": 45}]},
        {"vf": 1, "pid": 101, "channels": [{"chn": 2, "type": "enc", "load": 20}]},
        {"vf": 3, "pid": 300, "channels": [{"chn": 5, "type": "dec", "load": 70},
                                           {"chn": 6, "type": "dec", "load": 50}]},
        {"vf": 0, "pid": 7, "channels": [{"chn": 9, "type": "enc", "load": 90}]}])");
    const auto [vOld, vNew] = ReadTwice();
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    const CBlockReader r(p.get());
    EXPECT_EQ(r.U32(4), 7u);   // functions 1..7 are present in both reads, each gets its block
    EXPECT_EQ(r.U32(CVfSetAt::Slot(0) + 0), 0u) << "the PF's block is never written";

    // A block starts with a word that is 1 once it is filled, then the function number, the
    // encoder and decoder sums as doubles at 8 and 16, and the process count at 24.
    EXPECT_EQ(r.U32(CVfSetAt::Slot(1) + 0), 1u);
    EXPECT_EQ(r.U32(CVfSetAt::Slot(1) + 4), 1u);
    // The encoders of both processes add up, 30 + 20, with no scaling by a quarter.
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(1) + 8), 50.0, 1e-3);
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(1) + 16), 45.0, 1e-3);
    ASSERT_EQ(r.U32(CVfSetAt::Slot(1) + 24), 2u);
    // A process entry has its pid first, its sums at 32 and 40 and its channel count at 48.
    EXPECT_EQ(r.I64(CVfSetAt::Process(1, 0)), 100);
    EXPECT_NEAR(r.F64(CVfSetAt::Process(1, 0) + 32), 30.0, 1e-3);
    EXPECT_NEAR(r.F64(CVfSetAt::Process(1, 0) + 40), 45.0, 1e-3);
    ASSERT_EQ(r.U32(CVfSetAt::Process(1, 0) + 48), 2u);
    // A channel entry holds the id, then the kind, 0 for an encoder and 1 for a decoder, then the
    // encoder figure at 8 and the decoder figure at 16.
    EXPECT_EQ(r.U32(CVfSetAt::Channel(1, 0, 0)), 0u);
    EXPECT_EQ(r.U32(CVfSetAt::Channel(1, 0, 0) + 4), 0u);
    EXPECT_NEAR(r.F64(CVfSetAt::Channel(1, 0, 0) + 8), 30.0, 1e-3);
    EXPECT_EQ(r.U32(CVfSetAt::Channel(1, 0, 1)), 1u);
    EXPECT_EQ(r.U32(CVfSetAt::Channel(1, 0, 1) + 4), 1u);
    EXPECT_NEAR(r.F64(CVfSetAt::Channel(1, 0, 1) + 16), 45.0, 1e-3);
    EXPECT_EQ(r.I64(CVfSetAt::Process(1, 1)), 101);
    EXPECT_EQ(r.U32(CVfSetAt::Process(1, 1) + 48), 1u);
    EXPECT_EQ(r.U32(CVfSetAt::Channel(1, 1, 0)), 2u);
    EXPECT_NEAR(r.F64(CVfSetAt::Channel(1, 1, 0) + 8), 20.0, 1e-3);

    // Two decoders of one process at 70 % and 50 %: the sums are clamped, process and VF.
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(3) + 16), 100.0, 1e-9);
    EXPECT_NEAR(r.F64(CVfSetAt::Process(3, 0) + 40), 100.0, 1e-9);
    // The channels keep their 70 and 50; the cap applies to the sums alone.
    EXPECT_NEAR(r.F64(CVfSetAt::Channel(3, 0, 0) + 16), 70.0, 1e-3);
    EXPECT_NEAR(r.F64(CVfSetAt::Channel(3, 0, 1) + 16), 50.0, 1e-3);

    // A function without video work gets an empty block.
    EXPECT_EQ(r.U32(CVfSetAt::Slot(2) + 4), 2u);
    EXPECT_EQ(r.U32(CVfSetAt::Slot(2) + 24), 0u);
    EXPECT_EQ(r.F64(CVfSetAt::Slot(2) + 8), 0.0);
}

TEST_F(CVfVideoTest, CountersWrappingBetweenTheReadsGiveTheModularDelta)
{
    // Clocks of 1 kHz make the deltas small enough for one lost count to show: 50 cycles over 100
    // reference counts, both counters crossing 2^32 between the reads.
    SetCard("video_enc_hz", 1000);
    SetCard("video_ref_hz", 1000);
    SetCard("video_dec_hz", 1000);
    SetLoad(R"([{"vf": 2, "pid": 9, "channels": [
        {"chn": 0, "type": "enc", "load": 50, "cycle_base": 4294967276, "mcu_base": 4294967246}]}])");
    // At clock 0 the counters stand at their bases, 20 short of 2^32 for the cycles and 50 short
    // for the reference counts.
    SetClock(0);
    const auto vOld = ReadVf();
    SetClock(kGap);
    const auto vNew = ReadVf();
    qktools_filter stOld;
    qktools_filter stNew;
    std::memcpy(&stOld, vOld.data() + 12 + 628, sizeof stOld);
    std::memcpy(&stNew, vNew.data() + 12 + 628, sizeof stNew);
    EXPECT_EQ(stOld.channel.enc.dwTotalCycle, 4294967276u);
    EXPECT_EQ(stNew.channel.enc.dwTotalCycle, 30u);   // wrapped
    EXPECT_EQ(stNew.channel.enc.dwMcuCCount, 50u);    // wrapped
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get(), false, 1000, 1000, 1000), 0);
    const CBlockReader r(p.get());
    // 30 - 4294967276 is 50 modulo 2^32 and 50 - 4294967246 is 100, hence 50 %. A difference taken
    // in a wider type without that reduction would come out negative or huge.
    EXPECT_DOUBLE_EQ(r.F64(CVfSetAt::Channel(2, 0, 0) + 8), 50.0);
    EXPECT_DOUBLE_EQ(r.F64(CVfSetAt::Slot(2) + 8), 50.0);
}

TEST_F(CVfVideoTest, ReadsHundredMillisecondsApartOnTheRunningClock)
{
    SetLoad(R"([{"vf": 4, "pid": 40, "channels": [{"chn": 1, "type": "enc", "load": 35},
                                                   {"chn": 2, "type": "dec", "load": 65}]}])");
    const auto vOld = ReadVf();
    // The clock is not set in this test, so the counters advance with real time; without the pause
    // there would be next to nothing to divide.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto vNew = ReadVf();
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    const CBlockReader r(p.get());
    // The figures are ratios of counters running at known rates: the interval does not enter them.
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(4) + 8), 35.0, 1e-3);
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(4) + 16), 65.0, 1e-3);
}

TEST_F(CVfVideoTest, DefaultFirmwareLoadGivesEveryVfFiguresThatMove)
{
    auto p = NewSet();
    const auto [vOld, vNew] = ReadTwice();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    // Both pairs use the same gap, so a changed figure comes from the load itself having moved in
    // the second between them.
    SetClock(kT0 + 1'000'000'000ULL);
    const auto vLater = ReadVf();
    SetClock(kT0 + 1'000'000'000ULL + kGap);
    const auto vLater2 = ReadVf();
    auto pLater = NewSet();
    ASSERT_EQ(Cal(vLater, vLater2, pLater.get()), 0);
    const CBlockReader r(p.get());
    const CBlockReader rLater(pLater.get());
    for (size_t k = 1; k <= 7; ++k)
    {
        EXPECT_GT(r.F64(CVfSetAt::Slot(k) + 8), 0.0) << k;
        EXPECT_GT(r.F64(CVfSetAt::Slot(k) + 16), 0.0) << k;
        EXPECT_NE(r.F64(CVfSetAt::Slot(k) + 8), rLater.F64(CVfSetAt::Slot(k) + 8)) << k;
    }
}

TEST_F(CVfVideoTest, CountsAboveTheBlocksAreClampedAndTheirFiguresStillCount)
{
    // 600 processes at 0.1 % and one process of 200 channels at 0.2 %: the block lists 512
    // processes and 128 channels; the sums include what could not be listed.
    SetLoad(R"([
        {"vf": 1, "pid": 1000, "copies": 600, "channels": [{"chn": 0, "type": "enc", "load": 0.1}]},
        {"vf": 2, "pid": 50, "channels": [{"chn": 0, "type": "dec", "load": 0.2, "copies": 200}]}])");
    const auto [vOld, vNew] = ReadTwice();
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    const CBlockReader r(p.get());
    EXPECT_EQ(r.U32(CVfSetAt::Slot(1) + 24), 512u);
    // Copies of a process get consecutive pids, so the 512th one listed is 1000 + 511.
    EXPECT_EQ(r.I64(CVfSetAt::Process(1, 511)), 1511);
    // 600 x 0.1 = 60, whereas the 512 listed processes alone would give 51.2.
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(1) + 8), 60.0, 1e-2);
    EXPECT_EQ(r.U32(CVfSetAt::Slot(2) + 24), 1u);
    EXPECT_EQ(r.U32(CVfSetAt::Process(2, 0) + 48), 128u);
    EXPECT_EQ(r.U32(CVfSetAt::Channel(2, 0, 127)), 127u);
    EXPECT_NEAR(r.F64(CVfSetAt::Process(2, 0) + 40), 40.0, 1e-2);
    EXPECT_EQ(r.U32(CVfSetAt::Slot(3) + 4), 3u) << "the next block is untouched by the overflow";
}

// A card has at most seven VFs (the simulated host refuses more, as the function records hold no
// more); a caller that asks up to function 9 gets blocks up to 7 only, none past the set's end.
TEST_F(CVfVideoTest, FunctionsAboveSevenHaveNoBlock)
{
    SetLoad(R"([{"vf": 7, "pid": 7, "channels": [{"chn": 0, "type": "enc", "load": 10}]}])");
    // The map 0x1FF asks for functions 0 to 8, and the buffer has room for nine blocks behind the
    // 12-byte head.
    const auto [vOld, vNew] = ReadTwice(0x1FF, 9 * QK_VF_VIDEO_PERF_SIZE + 12);
    auto p = NewSet();
    ASSERT_EQ(CalVfVideoUtil(vOld, vNew, p.get(), kEncMhz, kRefMhz, kDecMhz, 9, 0, false), 0);
    const CBlockReader r(p.get());
    EXPECT_EQ(r.U32(4), 7u);
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(7) + 8), 10.0, 1e-3);
}

TEST_F(CVfVideoTest, RunsClaimingMoreThanTheBufferAreCutAtItsEnd)
{
    SetLoad(R"([{"vf": 1, "pid": 1, "channels": [{"chn": 0, "type": "enc", "load": 25}]},
                {"vf": 1, "pid": 2, "data_len": 4294967280,
                 "channels": [{"chn": 1, "type": "enc", "load": 15}, {"chn": 2, "type": "enc", "load": 15}]}])");
    // Buffers that end inside the second run's second channel record: nothing past them is read.
    const size_t nCut = 12 + 628 * 4 + 100;
    const auto [vOldFull, vNewFull] = ReadTwice();
    // The cut at 2624 bytes leaves both headers and channels 0 and 1 whole, plus 100 bytes of
    // channel 2. The claimed length is 2^32 - 16, so adding it to an offset in 32 bits would wrap
    // to a position before the end; the walk has to be limited by the bytes that are there.
    const std::vector<uint8_t> vOld(vOldFull.begin(), vOldFull.begin() + nCut);
    const std::vector<uint8_t> vNew(vNewFull.begin(), vNewFull.begin() + nCut);
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    const CBlockReader r(p.get());
    ASSERT_EQ(r.U32(CVfSetAt::Slot(1) + 24), 2u);
    EXPECT_EQ(r.U32(CVfSetAt::Process(1, 1) + 48), 1u);   // the whole record of the run only
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(1) + 8), 40.0, 1e-3);
}

// A function's records beyond the room of its block are cut at the caller's buffer: not a byte is
// written past it, the last record cut where the room ends.
TEST_F(CVfVideoTest, ReplyStaysWithinTheBufferItWasGiven)
{
    std::string strChannels;
    for (int i = 0; i < 1700; ++i)   // 1701 records: more than one block holds
        strChannels += (i ? ", " : "") + std::string(R"({"chn": )") + std::to_string(i % 64) + R"(, "type": "enc"})";
    SetLoad(R"([{"vf": 1, "pid": 1, "channels": [)" + strChannels + "]}]");
    constexpr size_t kGuard = 4096;
    // The guard lies behind the size passed to the read. It is filled with 0xA5, so a different
    // byte written there lowers the count below 4096.
    std::vector<uint8_t> v(QK_VF_VIDEO_PERF_SIZE + kGuard, 0xA5);
    qktools::qktools_vf_perf_info_t stReq{0, 1, 0x2};
    ASSERT_EQ(qktools::qktools_vf_perf_read(static_cast<int>(DieIndex()), &stReq, v.data(), QK_VF_VIDEO_PERF_SIZE), 0);
    EXPECT_NE(v[QK_VF_VIDEO_PERF_SIZE - 1], 0xA5) << "the buffer is filled to its end";
    EXPECT_EQ(std::count(v.begin() + QK_VF_VIDEO_PERF_SIZE, v.end(), uint8_t{0xA5}), static_cast<std::ptrdiff_t>(kGuard))
        << "written past the buffer";
}

TEST_F(CVfVideoTest, MisalignedRunLengthSwallowsAPartialRecordOnlyForItsOwnFunction)
{
    // 2 records + 5 bytes: function 1 visits three records (the next header among them), the others
    // skip two and find that header.
    SetLoad(R"([{"vf": 1, "pid": 1, "data_len": 1261,
                 "channels": [{"chn": 0, "type": "enc", "load": 10}, {"chn": 1, "type": "enc", "load": 10}]},
                {"vf": 2, "pid": 2, "channels": [{"chn": 0, "type": "dec", "load": 33}]}])");
    const auto [vOld, vNew] = ReadTwice();
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    const CBlockReader r(p.get());
    // The swallowed header yields no channel figure, so function 1 stays at 10 + 10 while function
    // 2 still gets its 33.
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(1) + 8), 20.0, 1e-3);
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(2) + 16), 33.0, 1e-3);
}

TEST_F(CVfVideoTest, StampGoingBackSkipsThePairAndZeroRecordsAreNoChannels)
{
    SetLoad(R"([{"vf": 1, "pid": 1, "channels": [{"chn": 0, "type": "dec", "load": 40, "stamp_base": 1000},
                                                  {"chn": 1, "type": "enc", "load": 20}, {"zero": true}]}])");
    SetClock(kT0);
    const auto vOld = ReadVf();
    // The new load differs only in the decoder's stamp base, which drops from 1000 to 0, so the
    // new stamp lies before the old one and the pair is refused.
    SetLoad(R"([{"vf": 1, "pid": 1, "channels": [{"chn": 0, "type": "dec", "load": 40, "stamp_base": 0},
                                                  {"chn": 1, "type": "enc", "load": 20}, {"zero": true}]}])");
    SetClock(kT0 + kGap);
    const auto vNew = ReadVf();
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    const CBlockReader r(p.get());
    ASSERT_EQ(r.U32(CVfSetAt::Process(1, 0) + 48), 1u);
    // Channel 1 takes entry 0: a skipped pair leaves no gap in the list.
    EXPECT_EQ(r.U32(CVfSetAt::Channel(1, 0, 0)), 1u);
    EXPECT_EQ(r.F64(CVfSetAt::Slot(1) + 16), 0.0);
    EXPECT_NEAR(r.F64(CVfSetAt::Slot(1) + 8), 20.0, 1e-3);
}

struct T_DEBUG_CASE
{
    const char* pcName;
    bool bDebug;
    // Expected encoder sum of two channels at 60 %: capped at 100 or, in debug mode, the full 120.
    double dProcess;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class CVfDebugTest : public CVfVideoTest, public ::testing::WithParamInterface<T_DEBUG_CASE>
{
};

TEST_P(CVfDebugTest, DebugModeLeavesSumsUnclamped)
{
    SetLoad(R"([{"vf": 5, "pid": 5, "channels": [{"chn": 0, "type": "enc", "load": 60},
                                                  {"chn": 1, "type": "enc", "load": 60}]}])");
    const auto [vOld, vNew] = ReadTwice();
    auto p = NewSet();
    ::testing::internal::CaptureStdout();
    // The return value is checked after the capture has ended, since a failing ASSERT leaves the
    // test at once and standard output would stay redirected.
    const int nRet = Cal(vOld, vNew, p.get(), GetParam().bDebug);
    const std::string strOut = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(nRet, 0);
    EXPECT_EQ(strOut.empty(), !GetParam().bDebug);
    EXPECT_NEAR(CBlockReader(p.get()).F64(CVfSetAt::Process(5, 0) + 32), GetParam().dProcess, 1e-3);
}

const T_DEBUG_CASE kastDebug[] = {{"Clamped", false, 100.0}, {"Unclamped", true, 120.0}};
INSTANTIATE_TEST_SUITE_P(Modes, CVfDebugTest, ::testing::ValuesIn(kastDebug),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CVfVideoTest, FunctionInOneReadOnlyIsSkipped)
{
    SetLoad(R"([{"vf": 1, "pid": 1, "channels": [{"chn": 0, "type": "enc", "load": 10}]},
                {"vf": 3, "pid": 3, "channels": [{"chn": 0, "type": "enc", "load": 10}]}])");
    SetClock(kT0);
    const auto vOld = ReadVf(0xF7);   // function 3 not asked
    SetClock(kT0 + kGap);
    const auto vNew = ReadVf(0xFF);
    auto p = NewSet();
    ASSERT_EQ(Cal(vOld, vNew, p.get()), 0);
    const CBlockReader r(p.get());
    // Functions 1 to 7 less function 3, whose counters have no old values to subtract from.
    EXPECT_EQ(r.U32(4), 6u);
    EXPECT_EQ(r.U32(CVfSetAt::Slot(3)), 0u);
}

TEST_F(CVfVideoTest, RefusedInputsLeaveTheResultUntouched)
{
    SetLoad(R"([{"vf": 1, "pid": 1, "channels": [{"chn": 0, "type": "enc", "load": 10}]}])");
    const auto [vOld, vNew] = ReadTwice();
    auto p = NewSet();
    // An empty read, a missing result, a first record cut to 600 of its 628 bytes and a header
    // with a damaged marker are refused in turn. They share one result set, so the single check of
    // its count further down covers them together.
    EXPECT_EQ(CalVfVideoUtil({}, vNew, p.get(), 1, 1, 1, 8, 0, false), -1);
    EXPECT_EQ(CalVfVideoUtil(vOld, vNew, nullptr, 1, 1, 1, 8, 0, false), -1);
    const std::vector<uint8_t> vShort(vOld.begin(), vOld.begin() + 12 + 600);
    EXPECT_EQ(CalVfVideoUtil(vShort, vNew, p.get(), 1, 1, 1, 8, 0, false), -1);
    std::vector<uint8_t> vBroken = vOld;
    vBroken[12 + 16] ^= 1;   // the first header's second marker word
    EXPECT_EQ(CalVfVideoUtil(vBroken, vNew, p.get(), 1, 1, 1, 8, 0, false), -1);
    EXPECT_EQ(CBlockReader(p.get()).U32(4), 0u);
    EXPECT_EQ(GetVfProcessWeights(vBroken, p.get(), 8, false), -1);
}

TEST_F(CVfVideoTest, ProcessWeightsCarryPictureSizesAndKinds)
{
    SetLoad(R"([{"vf": 2, "pid": 22, "channels": [
        {"chn": 0, "type": "enc", "width": 1280, "height": 720, "aux": 5, "stat_a": 11, "stat_b": 12},
        {"chn": 1, "type": "dec", "width": 3840, "height": 2160, "aux": 6, "fps": 25}]}])");
    SetClock(kT0);
    // Picture sizes and kinds are plain values in the records, so one read is enough where load
    // needs two.
    const auto v = ReadVf();
    auto p = NewSet();
    ASSERT_EQ(GetVfProcessWeights(v, p.get(), 8, false), 0);
    const CBlockReader r(p.get());
    EXPECT_EQ(r.U32(20), 1u);
    EXPECT_EQ(r.U32(4), 7u);
    const T_PROCESS_UTIL& st = p->vf[2].process[0];
    EXPECT_EQ(int64_t{st.pid}, 22);
    // The value is 3 for a process that has both an encoder and a decoder.
    EXPECT_EQ(uint32_t{st.task_type}, 3u);
    // Despite the names, Hight holds the picture's height and Weight its width.
    EXPECT_EQ(uint32_t{st.nEncHight}, 720u);
    EXPECT_EQ(uint32_t{st.nEncWeight}, 1280u);
    EXPECT_EQ(uint32_t{st.nDecHight}, 2160u);
    EXPECT_EQ(uint32_t{st.nDecWeight}, 3840u);
    EXPECT_EQ(uint32_t{st.aux}, 6u);   // of the last channel
    ASSERT_EQ(uint32_t{st.chnCount}, 2u);
    EXPECT_EQ(uint32_t{st.chn[0].encStatA}, 11u);
    EXPECT_EQ(uint32_t{st.chn[0].encStatB}, 12u);
    EXPECT_EQ(uint32_t{st.chn[1].eModuleType}, 1u);
    EXPECT_EQ(uint32_t{st.chn[1].decFrameRate}, 25u);
}

} // namespace

namespace {

/// What a computation over the reads says: on standard output in debug mode, through the process
/// logger otherwise.
std::string DebugText(const std::vector<T_REC>& vOld, const std::vector<T_REC>& vNew, bool bDebug)
{
    // With debug on, the logger is switched off so that the capture holds the direct prints alone;
    // with debug off, it is raised to DEBUG and its lines are what is compared.
    const qktest::CLogLevelGuard oLevel(bDebug ? LOG_OFF : DEBUG);
    auto p = NewSet();
    const std::string strOut = qktest::CaptureStdout(
        [&] { EXPECT_EQ(CalVfVideoUtil(VfBuffer(vOld), VfBuffer(vNew), p.get(), 1, 1, 1, 8, 0, bDebug), 0); });
    // Through the logger, its own lines (the dumps with their source places left out).
    std::istringstream oIn(strOut);
    std::string strKept;
    for (std::string str; std::getline(oIn, str);)
        if (bDebug || str.rfind("[DEBUG:]", 0) == 0 || str.rfind("[ERROR:]", 0) == 0)
            strKept += str + "\n";
    return strKept;
}

// The text is compared character by character, so odd spellings, blank lines and trailing spaces
// are part of it, and an editor that trims line ends breaks the test. The dumped words are
// hexadecimal: in the new decoder record 6 is the stamp, c8 the count 200 and 28 the cycles 40; in
// the new encoder record 4 is the stamp, 12c the count 300 and 50 the cycles 80.
const char* const kstrDebugOut = R"(dev id: 0, die id: 0, vfidx: 1

new dec data: 

[00000000] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000020] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000040] 00000000 00000000 00000000 00000000 00000006 00000000 00000000 000000c8 
[00000060] 00000028 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000080] 00000000 


old dec data: 

[00000000] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000020] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000040] 00000000 00000000 00000000 00000000 00000005 00000000 00000000 00000064 
[00000060] 0000000a 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000080] 00000000 

Dec cal:  Old Device id 0,Old die id 0,Old channel id 0 , old total cycle10,  old mcuCount 100,new total cycle40,  new mcuCount 200, enc util is 30.000000
channal dec: 30.000000.
dev id: 0, die id: 0, vfidx: 1

new enc data: 

[00000000] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000020] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000004 
[00000040] 00000000 00000000 00000000 00000000 00000000 0000012c 00000050 00000000 
[00000060] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 


old enc data: 

[00000000] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 
[00000020] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000003 
[00000040] 00000000 00000000 00000000 00000000 00000000 000000c8 00000014 00000000 
[00000060] 00000000 00000000 00000000 00000000 00000000 00000000 00000000 

Enc cal:  Old Device id 0,Old die id 0,Old channel id 1 , old total cycle20,  old mcuCount 200, enc util is 60.000000
channal enc: 60.000000.
Ilegal data,skip to calculate dec.
Ilegal data,skip to calculate enc.
)";

// The 2512 is the run's data length, four channels of 628 bytes. The figures are ratios of deltas:
// (40 - 10) / (200 - 100) = 30 % and (80 - 20) / (300 - 200) = 60 %. The process line gives the
// running sums after each pair, and the header with pid 0 is the zero record that VfBuffer leaves
// behind the run.
const char* const kstrLogged = R"([DEBUG:] functions above 7 have no result block; 8 asked
[DEBUG:]  filter header pid = 7, ns=0, level=0
[DEBUG:] Current vf_index in old memory 1, loop vf index 1 ,data_lenth : 2512
[DEBUG:]  filter header pid = 0, ns=0, level=0
[DEBUG:] old cycle parse end, total info count: 4.
[DEBUG:] Current vf_index in new memory 1, loop vf index 1 ,data_lenth : 2512
[DEBUG:] new cycle parse end, total info count: 4.
[DEBUG:] cycle element count: 4.
[DEBUG:] Diff cal total cycle: 30, mcu count 100
[DEBUG:] Dec cal:  Old Device id 0,Old die id 0,Old channel id 0 , old total cycle10,  old mcuCount 100,new total cycle40,  new mcuCount 200, enc util is 30.000000
[DEBUG:] channal dec: 30.000000.
[DEBUG:] DEC FRAME RATE DEBUG: 0
[DEBUG:] process dec: 30.000000, process enc: 0.000000.
[DEBUG:] Diff cal total cycle: 60, mcu count 100
[DEBUG:] new dwTotalCycle: 80,old dwTotalCycle: 20,new dwMcuCCount: 300,old dwMcuCCount: 200.
[DEBUG:] Enc cal:  Old Device id 0,Old die id 0,Old channel id 1 , old total cycle20,  old mcuCount 200, enc util is 60.000000
[DEBUG:] channal enc: 60.000000.
[DEBUG:] process dec: 30.000000, process enc: 60.000000.
[ERROR:] Ilegal data,skip to calculate dec.
[ERROR:] Ilegal data,skip to calculate enc.
[DEBUG:] vf idx: 1, fn dec: 30.000000, fn enc: 60.000000.
)";

} // namespace

// Those who read the figures' debug texts know them as they are: each kind of channel says its own.
TEST(CVfVideoDebugText, EachKindSaysItsOwnLines)
{
    // Channels 0 and 1 have stamps that rise by one and give a figure each; channels 2 and 3 fall
    // from 9 to 8 and reach the lines for refused pairs. Each outcome thus occurs once per kind.
    const std::vector<T_REC> vOld = {{0, kDec, 5, 10, 100}, {1, kEnc, 3, 20, 200}, {2, kDec, 9, 0, 0}, {3, kEnc, 9, 0, 0}};
    const std::vector<T_REC> vNew = {{0, kDec, 6, 40, 200}, {1, kEnc, 4, 80, 300}, {2, kDec, 8, 5, 5}, {3, kEnc, 8, 5, 5}};
    EXPECT_EQ(DebugText(vOld, vNew, true), kstrDebugOut);
    EXPECT_EQ(DebugText(vOld, vNew, false), kstrLogged);
}
