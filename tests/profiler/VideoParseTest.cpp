// The video record parser: runs of a header and its channels into sorted channel entries, over
// buffers of exactly the size given, so that AddressSanitizer sees any read past them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "VideoMonitor.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

struct T_RUN
{
    uint32_t nMarker;
    uint32_t nFn;
    std::vector<int32_t> vecChannels;   // chnid of each channel record
    int64_t nDataLen = -1;              // -1: the channels' bytes
};

std::vector<uint8_t> Records(const std::vector<T_RUN>& vecRuns)
{
    std::vector<uint8_t> v;
    for (const T_RUN& r : vecRuns)
    {
        qktools_filter h{};
        h.header.marker_a = r.nMarker;
        h.header.marker_b = r.nMarker;
        h.header.pid = 77;
        h.header.level = 1;
        h.header.ns = 0x1122334455ULL;
        h.header.vf_index = r.nFn;
        h.header.data_len = r.nDataLen >= 0 ? static_cast<uint32_t>(r.nDataLen)
                                            : static_cast<uint32_t>(r.vecChannels.size() * QK_FILTER_SIZE);
        v.insert(v.end(), h.raw, h.raw + QK_FILTER_SIZE);
        for (int32_t nChn : r.vecChannels)
        {
            qktools_filter c{};
            c.channel.chnid = static_cast<uint32_t>(nChn);
            c.channel.chnFlag = 1;
            v.insert(v.end(), c.raw, c.raw + QK_FILTER_SIZE);
        }
    }
    return v;
}

struct T_PARSE_CASE
{
    const char* pcName;
    std::vector<T_RUN> vecRuns;
    int nCut;                                                  // bytes dropped from the end of the data
    int nCount;
    std::vector<std::pair<uint32_t, int32_t>> vecOrder;        // (fn, chnid) of the parsed entries
    int nVersion;
};

constexpr uint32_t P = QK_FILTER_PROCESS_MARKER;
constexpr uint32_t T = QK_FILTER_THREAD_MARKER;

const T_PARSE_CASE kaCases[] = {
    {"FirstHeaderEmpty", {{P, 0, {}}}, 0, 0, {}, 2},
    {"NoMarker", {{0x12345678, 0, {1}}}, 0, 0, {}, 0},
    {"MixedMarkersAreNoHeader", {{P, 0, {1}}, {0, 0, {}}}, 0, 1, {{0, 1}}, 2},
    {"LengthKeepsTwoOfThree", {{P, 0, {5, 6, 7}, 1256}}, 0, 2, {{0, 5}, {0, 6}}, 2},
    {"ThreadMarkerLikeProcess", {{T, 2, {4}}}, 0, 1, {{2, 4}}, 2},
    {"SortedByFunctionThenChannel", {{P, 0, {3, 1}}, {T, 1, {0}}}, 0, 3, {{0, 1}, {0, 3}, {1, 0}}, 2},
    {"PartialLastRecordUnread", {{P, 0, {1, 2}}}, 100, 1, {{0, 1}}, 2},
    {"RunLengthNoMultipleIsCut", {{P, 0, {1, 2}, 1000}}, 0, 1, {{0, 1}}, 2},
};

class CVideoParse : public ::testing::TestWithParam<T_PARSE_CASE>
{
};

} // namespace

TEST_P(CVideoParse, EntriesInOrder)
{
    const T_PARSE_CASE& c = GetParam();
    const std::vector<uint8_t> vecData = Records(c.vecRuns);
    const size_t nLen = vecData.size() - static_cast<size_t>(c.nCut);
    // The parsed entries are written back in place: the buffer has room for them, and no more.
    const size_t nCap = std::max(nLen, static_cast<size_t>(c.nCount) * sizeof(T_VIDEO_CHANNEL_ENTRY));
    auto p = std::make_unique<uint8_t[]>(nCap);
    std::memcpy(p.get(), vecData.data(), nLen);
    int nVersion = -7;
    const int nCount = ParseVideoData(p.get(), static_cast<int>(nLen), 0, &nVersion, nCap);
    ASSERT_EQ(nCount, c.nCount);
    EXPECT_EQ(nVersion, c.nVersion);
    for (int k = 0; k < nCount; ++k)
    {
        T_VIDEO_CHANNEL_ENTRY t;
        std::memcpy(&t, p.get() + k * sizeof t, sizeof t);
        EXPECT_EQ(t.fn, c.vecOrder[static_cast<size_t>(k)].first) << k;
        EXPECT_EQ(VideoField(&t, 8), c.vecOrder[static_cast<size_t>(k)].second) << k;
        EXPECT_EQ(t.vpid, 77u);
        EXPECT_EQ(t.level, 1u);
        EXPECT_EQ(t.ns, 0x1122334455ULL);
    }
}
INSTANTIATE_TEST_SUITE_P(Profiler, CVideoParse, ::testing::ValuesIn(kaCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(VideoParse, EmptyDataIsNoData)
{
    uint8_t b = 0;
    int nVersion = -7;
    EXPECT_EQ(ParseVideoData(&b, 0, 0, &nVersion), 0);
    EXPECT_EQ(ParseVideoData(nullptr, 628, 0, &nVersion), 0);
    EXPECT_EQ(nVersion, -7);
    // Less than one record: nothing to read, not even a header.
    EXPECT_EQ(ParseVideoData(&b, 1, 0, &nVersion), 0);
    EXPECT_EQ(nVersion, 0);
}

TEST(VideoParse, EntriesBeyondTheBufferEndTheProcess)
{
    // 40 channels fill 41 records of the buffer, but their 648-byte entries do not fit it.
    const std::vector<uint8_t> vecData = Records({{P, 0, std::vector<int32_t>(40, 1)}});
    auto p = std::make_unique<uint8_t[]>(vecData.size());
    std::memcpy(p.get(), vecData.data(), vecData.size());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int nStatus = 0;
    try
    {
        ParseVideoDataV2(p.get(), static_cast<int>(vecData.size()), nullptr, vecData.size());
    }
    catch (const ProfilerExit& e)
    {
        nStatus = e.nStatus;
    }
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nStatus, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "data size exceed max length(usize=648, count=40, maxLen=67108864)\n");
    // The cause, with the buffer that was too small.
    EXPECT_EQ(strErr, "[ERROR]: 40 video channel entries of 648 bytes do not fit the " +
                          std::to_string(vecData.size()) + "-byte video data buffer\n");
}

TEST(VideoParse, LegacyRunsStayInsideTheData)
{
    // A header claiming more 92-byte records than the data holds, then a tail shorter than a record.
    std::vector<uint8_t> v = Records({{P, 0, {}, 92 * 50}});
    v.resize(v.size() + 92 * 2 + 40, 0x01);
    auto p = std::make_unique<uint8_t[]>(v.size());
    std::memcpy(p.get(), v.data(), v.size());
    EXPECT_EQ(ParseVideoDataV1(p.get(), static_cast<int>(v.size()), v.size()), 2);
}
