/*
 * Checks how encoder and decoder load is worked out from two reads of a die's share memory, and
 * how the runs within one read are listed. A test describes the load as JSON, reads the simulated
 * memory at two clock settings and hands both copies to the calculation, which pairs channel
 * records and turns counter deltas into percentages. Hand-built records exercise the pairing
 * alone. The memory is a sequence of 628-byte records, a run header followed by its channels, and
 * process runs and thread runs go through different functions.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "VideoTestSupport.h"
#include "driver/CategoryRequests.h"
#include "telemetry/ShmVideoUtil.h"

using namespace qktools;
using namespace qktest;

namespace {

constexpr uint32_t kShmBuf = 4u << 20;

class CShmVideoTest : public CVideoSimFixture
{
protected:
    /// The die's share memory as the driver's read leaves it: exactly the reported bytes.
    std::vector<uint8_t> ReadShm(uint32_t nSeq = 0)
    {
        std::vector<uint8_t> v(kShmBuf);
        const int n = qktools_read_device_sharedmem_once(v.data(), kShmBuf, DieIndex(nSeq));
        // A failed read gives an empty vector. This cannot be an ASSERT, because gtest's fatal
        // checks return without a value.
        EXPECT_GE(n, 0);
        v.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // Spare capacity behind the data would hide an overrun from a memory checker, so the
        // allocation is trimmed to the reply.
        v.shrink_to_fit();
        return v;
    }
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> ReadShmTwice()
    {
        // The counters follow the simulated clock, so setting it before each read fixes the
        // interval at kGap and makes the deltas repeatable. The old copy must be taken first.
        SetClock(kT0);
        auto vOld = ReadShm();
        SetClock(kT0 + kGap);
        auto vNew = ReadShm();
        return {std::move(vOld), std::move(vNew)};
    }
    uint32_t DevId() { return Die(0).nDevId; }
    uint32_t DieId() { return Die(0).nDieId; }
};

struct T_PAIR_CASE
{
    const char* pcName;
    std::vector<T_REC> vOld, vNew;
    // Expected sums after scaling: 80 cycles over 100 counts is 80 %, a quarter of which is 20; a
    // decoder at 60 % gives a third, also 20.
    double dEnc, dDec;   // the process's figures
    // Channels found in both copies; an unpaired record adds neither to this nor to the figures.
    uint32_t nMatched;
};

// Equal clocks: a channel's share is its cycle delta over its MCU count delta, in percent; a
// process's encoder sum counts a quarter, its decoder sum a third.
const T_PAIR_CASE kastPairs[] = {
    {"EachChannelWithItsOwn", {{0, kEnc, 0, 0}, {1, kDec, 0, 0}}, {{1, kDec, 0, 60, 100}, {0, kEnc, 0, 80, 100}},
     20.0, 20.0, 2},
    {"KindsOfOneChannelIdAreApart", {{4, kEnc, 0, 0}, {4, kDec, 0, 0}}, {{4, kDec, 0, 30, 100}, {4, kEnc, 0, 40, 100}},
     10.0, 10.0, 2},
    {"NoOldRecordNoShare", {{0, kEnc, 0, 0}}, {{0, kEnc, 0, 40, 100}, {9, kEnc, 0, 40, 100}}, 10.0, 0.0, 1},
    {"AnotherDieIsLeftOut", {{0, kEnc, 0, 0}, {0, kEnc, 0, 0, 0, 1}}, {{0, kEnc, 0, 40, 100, 1}}, 0.0, 0.0, 0},
    {"CountersWrap", {{0, kDec, 0, 0xFFFFFFF0, 0xFFFFFFF0}}, {{0, kDec, 0, 10, 36}}, 0.0, 50.0 / 3, 1},
};

class CShmPairTest : public ::testing::TestWithParam<T_PAIR_CASE>
{
};

} // namespace

// CountersWrap depends on unsigned 32-bit subtraction: from 0xFFFFFFF0 to 10 is 26 cycles and to
// 36 is 52 counts, so 50 % and, after the third, 16.67.
TEST_P(CShmPairTest, ProcessFiguresOfHandBuiltCopies)
{
    const T_PAIR_CASE& c = GetParam();
    std::vector<qktools_filter> vOld, vNew;
    for (const T_REC& t : c.vOld)
        vOld.push_back(ChannelRecord(t));
    for (const T_REC& t : c.vNew)
        vNew.push_back(ChannelRecord(t));
    // With 512 entries of 7380 bytes the result takes about 3.8 MB, a lot for a stack frame, hence
    // the heap. make_unique also zeroes it.
    auto p = std::make_unique<T_DIE_VIDEO_UTIL>();
    // The clocks are passed as 1, 1, 1, which leaves the bare ratio of the deltas.
    ASSERT_EQ(CalProcessVideoUtil(vOld, vNew, 7, 0, 0, 0, 0, 1, 1, 1, *p, false), 0);
    const T_PROCESS_UTIL& t = p->process[0];
    EXPECT_NEAR(double{t.encUtil}, c.dEnc, 1e-9);
    EXPECT_NEAR(double{t.decUtil}, c.dDec, 1e-9);
    EXPECT_EQ(uint32_t{t.chnCount}, c.nMatched);
    EXPECT_EQ(int64_t{t.pid}, 7);
    EXPECT_NEAR(double{p->encTotal}, c.dEnc, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, CShmPairTest, ::testing::ValuesIn(kastPairs),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

TEST_F(CShmVideoTest, ProcessFiguresScaleEncodersByAQuarterAndDecodersByAThird)
{
    SetLoad(R"([
        {"pid": 10, "channels": [{"chn": 0, "type": "enc", "load": 50, "copies": 8}]},
        {"pid": 11, "channels": [{"chn": 20, "type": "dec", "load": 30, "copies": 3}]},
        {"pid": 12, "channels": [{"chn": 30, "type": "enc", "load": 40}, {"chn": 31, "type": "dec", "load": 60}]}])");
    const auto [vOld, vNew] = ReadShmTwice();
    // Three run headers plus 8, 3 and 2 channels make 16 records, 10048 bytes; each copy of a
    // channel has a record of its own.
    ASSERT_EQ(vOld.size(), 628u * (3 + 8 + 3 + 2));
    auto p = std::make_unique<T_DIE_VIDEO_UTIL>();
    ASSERT_EQ(CalDieProcessVideoUtil(vOld, vNew, kEncMhz, kRefMhz, kDecMhz, DevId(), DieId(), *p, false), 0);
    ASSERT_EQ(uint32_t{p->process_count}, 3u);
    EXPECT_EQ(uint32_t{p->dev_id}, DevId());
    EXPECT_EQ(uint32_t{p->busy}, 1u);
    EXPECT_EQ(int64_t{p->process[0].pid}, 10);
    // Eight encoders at 50 % sum to 400, a quarter of which is 100. The three decoders of the next
    // process sum to 90, a third of which is 30.
    EXPECT_DOUBLE_EQ(double{p->process[0].encUtil}, 100.0);
    EXPECT_EQ(uint32_t{p->process[0].chnCount}, 8u);   // matched channels; no entries are stored
    EXPECT_NEAR(double{p->process[1].decUtil}, 30.0, 1e-3);
    EXPECT_NEAR(double{p->process[2].encUtil}, 10.0, 1e-3);
    EXPECT_NEAR(double{p->process[2].decUtil}, 20.0, 1e-3);
    // 100 + 0 + 10 from the three processes: the die's total may pass 100.
    EXPECT_NEAR(double{p->encTotal}, 110.0, 1e-3);
    EXPECT_NEAR(double{p->decTotal}, 50.0, 1e-3);
}

TEST_F(CShmVideoTest, ThreadsAreNotScaledAndCarryABoundedContainerName)
{
    const std::string strLong(600, 'c');   // fills the record's field with no terminator
    SetLoad(R"([{"thread": true, "pid": 5, "tid": 55, "container": ")" + strLong + R"(",
                 "channels": [{"chn": 0, "type": "enc", "load": 60}, {"chn": 1, "type": "enc", "load": 60}]},
                {"thread": true, "pid": 6, "tid": 66, "container": "box",
                 "channels": [{"chn": 2, "type": "dec", "load": 25}]}])");
    const auto [vOld, vNew] = ReadShmTwice();
    EXPECT_TRUE(GetShmProcessList(vOld, DevId(), DieId()).empty()) << "thread runs are no processes";
    auto p = std::make_unique<T_DIE_VIDEO_UTIL>();
    ASSERT_EQ(CalDieThreadVideoUtil(vOld, vNew, kEncMhz, kRefMhz, kDecMhz, DevId(), DieId(), *p, false), 0);
    ASSERT_EQ(uint32_t{p->process_count}, 2u);
    // Two encoders at 60 % make 120 without scaling, and the thread's sum is capped at 100.
    EXPECT_DOUBLE_EQ(double{p->process[0].encUtil}, 100.0);
    EXPECT_EQ(int64_t{p->process[0].tid}, 55);
    const CBlockReader r(p.get());
    // Raw offsets: entries start at byte 56 and are 7380 bytes apart, with the name 60 bytes in.
    // The 600 characters are cut to 127 so that the last of the 128 bytes can terminate them.
    EXPECT_EQ(r.Text(56 + 60, 128), std::string(127, 'c'));
    EXPECT_EQ(r.Text(56 + 7380 + 60, 128), "box");
    EXPECT_NEAR(double{p->process[1].decUtil}, 25.0, 1e-3);
}

TEST_F(CShmVideoTest, ListsTakeEachPidOnceButChannelsFromEveryRun)
{
    SetLoad(R"([{"pid": 7, "channels": [{"chn": 0, "type": "enc", "load": 10}]},
                {"pid": 8, "channels": [{"chn": 1, "type": "enc", "load": 10}]},
                {"pid": 7, "channels": [{"chn": 2, "type": "enc", "load": 10}, {"chn": 3, "type": "dec", "load": 10}]}])");
    SetClock(kT0);
    const auto v = ReadShm();
    const auto vList = GetShmProcessList(v, DevId(), DieId());
    // Pid 7 owns the first and the third run, so it is listed once, at its first place, while its
    // channels are gathered from both: 1 + 2.
    ASSERT_EQ(vList.size(), 2u);
    EXPECT_EQ(vList[0].pid, 7);
    EXPECT_EQ(vList[1].pid, 8);
    EXPECT_EQ(GetShmProcessChannels(v, 7, 0, 0).size(), 3u);
    EXPECT_TRUE(GetShmProcessList(v, DevId() + 1, DieId()).empty());
    std::string strName;
    EXPECT_TRUE(GetShmThreadChannels(v, 7, 0, 0, strName).empty()) << "a process-marked buffer has no threads";
}

TEST_F(CShmVideoTest, MalformedBuffersAreCutAtTheirEnd)
{
    SetLoad(R"([{"pid": 1, "channels": [{"chn": 0, "type": "enc", "load": 20}]},
                {"pid": 2, "data_len": 4294967295, "channels": [{"chn": 1, "type": "dec", "load": 30}]}])");
    const auto [vOldFull, vNewFull] = ReadShmTwice();
    // A length that is no multiple of the record: the partial record is no record.
    for (const size_t nLen : {628u * 4 - 1, 628u * 3 + 7, 628u * 2, 628u + 1, 627u, 1u})
    {
        // The full reply is four records, 2512 bytes, and the cuts leave three, three, two, one,
        // none and none of them whole. Each vector is built at its cut length, so reading on would
        // leave its allocation.
        const std::vector<uint8_t> vOld(vOldFull.begin(), vOldFull.begin() + static_cast<long>(nLen));
        const std::vector<uint8_t> vNew(vNewFull.begin(), vNewFull.begin() + static_cast<long>(nLen));
        auto p = std::make_unique<T_DIE_VIDEO_UTIL>();
        EXPECT_EQ(CalDieProcessVideoUtil(vOld, vNew, kEncMhz, kRefMhz, kDecMhz, DevId(), DieId(), *p, false), 0);
        EXPECT_LE(uint32_t{p->process_count}, 2u) << nLen;
        std::string strName;
        // The results are ignored; these calls are here to walk the cut buffer.
        GetShmThreadChannels(vOld, 1, 0, 0, strName);
        GetShmThreadList(vOld, DevId(), DieId());
    }
    auto p = std::make_unique<T_DIE_VIDEO_UTIL>();
    EXPECT_EQ(CalDieProcessVideoUtil({}, {}, 1, 1, 1, DevId(), DieId(), *p, false), 0);
    EXPECT_EQ(uint32_t{p->process_count}, 0u);
    EXPECT_EQ(uint32_t{p->busy}, 0u);
}

TEST_F(CShmVideoTest, ProcessesBeyondTheResultAreLeftOut)
{
    SetLoad(R"([{"pid": 100, "copies": 520, "channels": [{"chn": 0, "type": "enc", "load": 4}]}])");
    const auto [vOld, vNew] = ReadShmTwice();
    auto p = std::make_unique<T_DIE_VIDEO_UTIL>();
    ASSERT_EQ(CalDieProcessVideoUtil(vOld, vNew, kEncMhz, kRefMhz, kDecMhz, DevId(), DieId(), *p, false), 0);
    // Pids 100 to 619 compete for 512 places. The first ones in memory order are kept, so the last
    // entry is 611.
    EXPECT_EQ(uint32_t{p->process_count}, QK_UTIL_MAX_PROCESSES);
    EXPECT_EQ(int64_t{p->process[QK_UTIL_MAX_PROCESSES - 1].pid}, 100 + 511);
}

TEST_F(CShmVideoTest, IdleProcessesLeaveTheDieNotBusy)
{
    SetLoad(R"([{"pid": 3, "channels": [{"chn": 0, "type": "enc", "load": 0}, {"chn": 1, "type": 7, "load": 50}]}])");
    const auto [vOld, vNew] = ReadShmTwice();
    auto p = std::make_unique<T_DIE_VIDEO_UTIL>();
    ASSERT_EQ(CalDieProcessVideoUtil(vOld, vNew, kEncMhz, kRefMhz, kDecMhz, DevId(), DieId(), *p, false), 0);
    // An idle process is still listed, and the 50 % of the type 7 channel does not make the die
    // busy.
    EXPECT_EQ(uint32_t{p->process_count}, 1u);
    EXPECT_EQ(uint32_t{p->busy}, 0u);
    EXPECT_EQ(uint32_t{p->process[0].chnCount}, 1u) << "a channel of neither kind is not counted";
}

/// One KW100 card: two dies, each with its own share memory.
class CShmTwoDieTest : public CShmVideoTest
{
protected:
    qktools::sim::T_SIM_HOST_DESC Desc() const override { return *qktools::sim::T_SIM_HOST_DESC::Preset("kw100", 1); }
};

/// The channel ids of pid's records in a die's share memory, in order.
std::vector<uint32_t> ChannelIds(const std::vector<uint8_t>& v, int32_t nPid)
{
    std::vector<uint32_t> vIds;
    for (const qktools_filter& r : GetShmProcessChannels(v, nPid, 0, 0))
        vIds.push_back(uint32_t{r.channel.chnid});
    return vIds;
}

// A die's share memory holds that die's channels: a channel naming a die is written into that die's
// memory alone, one naming none into every die's, and a process appears where it has channels.
TEST_F(CShmTwoDieTest, ChannelNamingADieIsInThatDiesMemoryOnly)
{
    const uint32_t nDie0 = Die(0).nDieId, nDie1 = Die(1).nDieId;
    ASSERT_NE(nDie0, nDie1);
    SetLoad(R"([{"pid": 1, "channels": [{"chn": 1, "dieid": )" + std::to_string(nDie0) +
            R"(}, {"chn": 2, "dieid": )" + std::to_string(nDie1) + R"(}, {"chn": 3}]},
                {"pid": 2, "channels": [{"chn": 4, "dieid": )" + std::to_string(nDie1) + "}]}]");
    const struct
    {
        uint32_t nSeq;
        std::vector<int32_t> vPids;
        std::vector<uint32_t> vPid1, vPid2;
        size_t nRecords;   // the reply's length counts the die's own records only
    } aDies[] = {{0, {1}, {1, 3}, {}, 3}, {1, {1, 2}, {2, 3}, {4}, 5}};
    // Channel 3 names no die and so is in both memories. Die 0 holds one header with channels 1
    // and 3, three records; die 1 holds two headers with channels 2, 3 and 4, five records. Pid 2
    // has no header on die 0.
    for (const auto& d : aDies)
    {
        SCOPED_TRACE(d.nSeq);
        const std::vector<uint8_t> v = ReadShm(d.nSeq);
        EXPECT_EQ(v.size(), d.nRecords * QK_FILTER_SIZE);
        std::vector<int32_t> vPids;
        for (const auto& t : GetShmProcessList(v, Die(d.nSeq).nDevId, Die(d.nSeq).nDieId))
            vPids.push_back(t.pid);
        EXPECT_EQ(vPids, d.vPids);
        EXPECT_EQ(ChannelIds(v, 1), d.vPid1);
        EXPECT_EQ(ChannelIds(v, 2), d.vPid2);
        // Every record of the die's memory names the die.
        for (int32_t nPid : {1, 2})
            for (const qktools_filter& r : GetShmProcessChannels(v, nPid, 0, 0))
                EXPECT_EQ(uint32_t{r.channel.dieid}, Die(d.nSeq).nDieId) << uint32_t{r.channel.chnid};
    }
}

// A read into less room than the die's records fills that room and not a byte past it.
TEST_F(CShmTwoDieTest, ReadStaysWithinTheRoomItWasGiven)
{
    SetLoad(R"([{"pid": 1, "channels": [{"chn": 1}, {"chn": 2}, {"chn": 3}]}])");
    ASSERT_EQ(ReadShm(0).size(), 4 * QK_FILTER_SIZE);
    const uint32_t nRoom = 2 * QK_FILTER_SIZE + 100;   // ends inside the second channel
    constexpr size_t kGuard = 4096;
    std::vector<uint8_t> v(nRoom + kGuard, 0xA5);
    const int n = qktools_read_device_sharedmem_once(v.data(), nRoom, DieIndex(0));
    ASSERT_GT(n, 0);
    // The room is 1256 + 100 = 1356 bytes and 1352 come back, so the last record is cut short
    // rather than dropped.
    EXPECT_EQ(static_cast<uint32_t>(n), nRoom - 4) << "the room less the length word, filled";
    EXPECT_EQ(std::count(v.begin() + nRoom, v.end(), uint8_t{0xA5}), static_cast<std::ptrdiff_t>(kGuard))
        << "written past the room";
}

} // namespace
