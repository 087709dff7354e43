/*
 * Tests the reads that first select a category on the driver and then send their own request: log
 * status, shared memory and reset events. Each test loads the simulated die, makes the call, and
 * compares the returned data and the recorded requests. Faults replace the driver's answers to
 * show which failures are reported, which are passed over as success, and how false lengths and
 * counts are kept inside the caller's buffer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "SimTestFixture.h"
#include "driver/CardMemory.h"
#include "driver/CategoryRequests.h"
#include "driver/DriverNode.h"
#include "driver/LogRing.h"
#include "driver/RequestCodes.h"
#include "driver/TelemetryRecords.h"
#include "driver/TransRecords.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

class CCategoryTest : public CSimFixture
{
};

/// Hosts of either family: the log-status block is 304 bytes on the KX100 family, 496 on the KW100.
class CLogStatusTest : public CSimFixture, public ::testing::WithParamInterface<const char*>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset(GetParam(), 1); }
};

TEST_P(CLogStatusTest, ReturnsWhatWasWrittenIntoTheStatusBlock)
{
    const T_LOG_RING_FAMILY stFamily = LogRingFamily(Die(0).eFamily);
    std::vector<uint8_t> vBlock(stFamily.nStatusSize);
    std::iota(vBlock.begin(), vBlock.end(), 1);
    ASSERT_EQ(qktools_write_mem(stFamily.nStatusAddr, vBlock.data(), static_cast<int>(vBlock.size()), DieIndex()), 0);
    // The block was loaded through an ordinary memory write; only the requests of the status call
    // are to be counted below.
    Mark();
    std::vector<uint8_t> vBuf(QK_LOG_STATUS_LENGTH + 16, 0);
    ASSERT_EQ(qktools_get_log_status(vBuf.data(), DieIndex()), 0);
    EXPECT_TRUE(std::equal(vBlock.begin(), vBlock.end(), vBuf.begin()));
    // The request asks for 500 bytes on either family, but the driver fills only the block's own
    // size, 304 or 496, and the tail must stay zero.
    EXPECT_TRUE(
        std::all_of(vBuf.begin() + static_cast<long>(vBlock.size()), vBuf.end(), [](uint8_t b) { return b == 0; }));

    const auto vCat = Sent(QK_IOC_SET_CATEGORY);
    const auto vReq = Sent(QK_IOC_LOG_STATUS);
    ASSERT_EQ(vCat.size(), 1u);
    ASSERT_EQ(vReq.size(), 1u);
    const auto stCat = ArgOf<T_CATEGORY_CMD>(vCat[0]);
    EXPECT_EQ(stCat.mode, QK_CATEGORY_LOG_STATUS);
    // OR-ing the fields checks that all four are zero: the category request carries only the mode,
    // and the die travels in the status request that follows.
    EXPECT_EQ(stCat.flags | stCat.dev_id | stCat.die_id | stCat.die_index, 0u);
    const auto stReq = ArgOf<T_LOG_STATUS_CMD>(vReq[0]);
    EXPECT_EQ(stReq.die_index, DieIndex());
    EXPECT_EQ(stReq.length, 500u);
    EXPECT_EQ(stReq.flags, 0x80000000u);
    EXPECT_EQ(stReq.buf_addr, reinterpret_cast<uintptr_t>(vBuf.data()));
}

INSTANTIATE_TEST_SUITE_P(Families, CLogStatusTest, ::testing::Values("kx100", "kw100"),
                         [](const auto& oInfo) { return std::string(oInfo.param); });

// EPERM counts as success, so a return of 0 does not prove that the buffer was filled; the
// untouched 0x5A bytes show it.
TEST_F(CCategoryTest, LogStatusRefusedWithEpermLeavesBufferAndSucceeds)
{
    Fault("errno", QK_IOC_LOG_STATUS, EPERM);
    std::vector<uint8_t> vBuf(512, 0x5A);
    EXPECT_EQ(qktools_get_log_status(vBuf.data(), DieIndex()), 0);
    EXPECT_TRUE(std::all_of(vBuf.begin(), vBuf.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(CCategoryTest, LogStatusFailureIsNegatedErrno)
{
    Fault("errno", QK_IOC_LOG_STATUS, EIO);
    std::vector<uint8_t> vBuf(512);
    const std::string strOut = CaptureAt(DEBUG, [&] { EXPECT_EQ(qktools_get_log_status(vBuf.data(), 0x102), -5); });
    EXPECT_NE(strOut.find("can not get log status, die_index=0x102, ret=-5"),
              std::string::npos)
        << strOut;
}

struct T_SHM_CASE
{
    const char* pcName;
    bool bRefuse72;
};

class CShareMemoryTest : public CSimFixture, public ::testing::WithParamInterface<T_SHM_CASE>
{
};

TEST_P(CShareMemoryTest, ReadsLengthAndMovesDataToTheStart)
{
    // ENOTTY on the 72 form makes the library repeat the read with the 56 form. The result must be
    // the same, with the category still set only once.
    if (GetParam().bRefuse72)
        Fault("errno", QK_IOC_SHAREMEM_72, ENOTTY);
    std::vector<uint8_t> vData(1000);
    std::iota(vData.begin(), vData.end(), 0);
    ASSERT_EQ(Sim().SetShareMemory(Die(0).nSeq, vData.data(), static_cast<uint32_t>(vData.size())), 0);
    std::vector<uint8_t> vBuf(4096, 0xCC);
    EXPECT_EQ(qktools_read_device_sharedmem_once(vBuf.data(), static_cast<uint32_t>(vBuf.size()), DieIndex()), 1000);
    // The driver's answer begins with a four-byte length word. If it were left in place, the whole
    // pattern would be shifted by four and this comparison would fail.
    EXPECT_TRUE(std::equal(vData.begin(), vData.end(), vBuf.begin()));
    const auto vCat = Sent(QK_IOC_SET_CATEGORY);
    ASSERT_EQ(vCat.size(), 1u);
    EXPECT_EQ(ArgOf<T_CATEGORY_CMD>(vCat[0]).mode, QK_CATEGORY_SHARE_MEMORY);
    EXPECT_EQ(Sent(QK_IOC_SHAREMEM_56).size(), GetParam().bRefuse72 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, CShareMemoryTest,
                         ::testing::Values(T_SHM_CASE{"Form72", false}, T_SHM_CASE{"Form56", true}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// With no form left to try, the result is a plain -1, not the negated ENOTTY.
TEST_F(CCategoryTest, ShareMemoryBothFormsRefusedGivesMinusOne)
{
    Fault("errno", QK_IOC_SHAREMEM_72, ENOTTY);
    Fault("errno", QK_IOC_SHAREMEM_56, ENOTTY);
    std::vector<uint8_t> vBuf(64);
    EXPECT_EQ(qktools_read_device_sharedmem_once(vBuf.data(), 64, DieIndex()), -1);
}

// If the category cannot be set, the read is not attempted and the answer is 0, the same as for an
// empty shared memory.
TEST_F(CCategoryTest, ShareMemoryWithoutCategoryReadsNothing)
{
    Fault("errno", QK_IOC_SET_CATEGORY, EIO);
    std::vector<uint8_t> vBuf(64);
    EXPECT_EQ(qktools_read_device_sharedmem_once(vBuf.data(), 64, DieIndex()), 0);
    EXPECT_TRUE(Sent(QK_IOC_SHAREMEM_72).empty());
}

// With nothing to move, the zero length word stays in the first four bytes in place of the 0xCC
// filling.
TEST_F(CCategoryTest, ShareMemoryOfLengthZeroKeepsTheLengthWord)
{
    ASSERT_EQ(Sim().SetShareMemory(Die(0).nSeq, nullptr, 0), 0);
    std::vector<uint8_t> vBuf(64, 0xCC);
    EXPECT_EQ(qktools_read_device_sharedmem_once(vBuf.data(), 64, DieIndex()), 0);
    EXPECT_EQ(vBuf[0] | vBuf[1] | vBuf[2] | vBuf[3], 0);
}

TEST_F(CCategoryTest, ShareMemoryLengthPastTheBufferIsRefused)
{
    // A driver that reports more than the buffer holds must not make the library copy past it.
    T_SIM_FAULT st;
    st.strKind = "sharemem_length";
    st.nValue = 5000;
    Fault(st);
    std::vector<uint8_t> vData(40, 0x11);
    ASSERT_EQ(Sim().SetShareMemory(Die(0).nSeq, vData.data(), static_cast<uint32_t>(vData.size())), 0);
    // The call is told of 128 bytes; the 64 behind them are a guard that shows a copy running past
    // the stated size.
    std::vector<uint8_t> vBuf(128 + 64, 0xCC);
    EXPECT_EQ(qktools_read_device_sharedmem_once(vBuf.data(), 128, DieIndex()), -EOVERFLOW);
    EXPECT_TRUE(std::all_of(vBuf.begin() + 128, vBuf.end(), [](uint8_t b) { return b == 0xCC; }));
}

// A negative length is handed to the caller as the result and not treated as a size, where it
// would turn into a huge unsigned number.
TEST_F(CCategoryTest, ShareMemoryNegativeLengthIsPassedOn)
{
    T_SIM_FAULT st;
    st.strKind = "sharemem_length";
    st.nValue = -7;
    Fault(st);
    std::vector<uint8_t> vBuf(64);
    EXPECT_EQ(qktools_read_device_sharedmem_once(vBuf.data(), 64, DieIndex()), -7);
}

TEST_F(CCategoryTest, GetShareMemoryRules)
{
    const uint32_t anData[2] = {0xAABBCCDD, 0x01020304};
    ASSERT_EQ(Sim().SetShareMemory(Die(0).nSeq, anData, sizeof anData), 0);
    std::vector<uint8_t> vBuf(64);
    // The optional record holds the die index in its second word. Passing null instead gives the
    // same 8 bytes, two words of four.
    const uint32_t anRecord[2] = {0, DieIndex()};
    EXPECT_EQ(qktools_get_sharememory(DieIndex(), 0, vBuf.data(), 64, anRecord), 8);
    EXPECT_EQ(std::memcmp(vBuf.data(), anData, sizeof anData), 0);
    EXPECT_EQ(qktools_get_sharememory(DieIndex(), 0, vBuf.data(), 64, nullptr), 8);
    // From here on the arguments are refused: an unknown type, a null buffer and a zero size each
    // give -1 before a request is sent.
    Mark();
    EXPECT_EQ(qktools_get_sharememory(DieIndex(), 2, vBuf.data(), 64, nullptr), -1);
    EXPECT_EQ(qktools_get_sharememory(DieIndex(), 0, nullptr, 64, nullptr), -1);
    EXPECT_EQ(qktools_get_sharememory(DieIndex(), 0, vBuf.data(), 0, nullptr), -1);
    EXPECT_TRUE(Sent().empty());
}

// Type 1 takes a different route, a PCIe fetch marked by its flag, and returns 0 on success where
// type 0 returns the number of bytes.
TEST_F(CCategoryTest, GetShareMemoryVideoTypeReadsThePerVfData)
{
    std::vector<uint8_t> vBuf(8 * QK_VF_VIDEO_PERF_SIZE, 0xCC);
    EXPECT_EQ(qktools_get_sharememory(DieIndex(), 1, vBuf.data(), static_cast<uint32_t>(vBuf.size()), nullptr), 0);
    const auto v = Sent(QK_IOC_PCIE_FETCH);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(ArgOf<T_SMI_IOCTL_TRANS_DATA>(v[0]).flag, PCIE_CMD_FLAG_VF_VIDEO_PERF);
}

// The tag fills the payload, so a test can tell whether an entry was moved whole or only its code
// was.
T_RESET_EVENT Event(uint32_t nCode, uint8_t nTag)
{
    T_RESET_EVENT st{};
    std::memset(st.data, nTag, sizeof st.data);
    st.code = nCode;
    return st;
}

struct T_FILTER_CASE
{
    const char* pcName;
    std::vector<uint32_t> vCodes;
    int nFilter;
    std::vector<uint32_t> vKept;
};

// Filter 0 keeps everything and filter 1 keeps 0 and 1 of the codes tried. The edge row pins
// filter 2 from both sides: 47 stays and 48 goes, 61 goes and 62 stays, 70 stays and 71 goes; 11
// goes while 12 stays in the row above.
const T_FILTER_CASE kastFilters[] = {
    {"Type1", {0, 5, 1, 12}, 1, {0, 1}},
    {"Type2", {0, 5, 1, 12}, 2, {12}},
    {"Type0", {0, 5, 1, 12}, 0, {0, 5, 1, 12}},
    {"Type2Edges", {47, 62, 48, 61, 11, 71, 70}, 2, {47, 62, 70}},
    {"Empty", {}, 1, {}},
};

class CResetEventTest : public CSimFixture, public ::testing::WithParamInterface<T_FILTER_CASE>
{
};

TEST_P(CResetEventTest, FiltersInPlaceKeepingOrder)
{
    std::vector<T_RESET_EVENT> vEvents;
    for (size_t i = 0; i < GetParam().vCodes.size(); ++i)
        vEvents.push_back(Event(GetParam().vCodes[i], static_cast<uint8_t>(GetParam().vCodes[i])));
    ASSERT_EQ(Sim().SetResetEvents(Die(0).nSeq, vEvents), 0);
    T_RESET_EVENT_LIST stList{};
    EXPECT_EQ(qktools_get_reset_event(&stList, GetParam().nFilter), 0);
    ASSERT_EQ(stList.count, GetParam().vKept.size());
    for (size_t i = 0; i < GetParam().vKept.size(); ++i)
    {
        EXPECT_EQ(stList.entries[i].code, GetParam().vKept[i]);
        // Kept entries move forward over dropped ones, as 12 does from slot 3 to slot 0 under
        // filter 2. The last payload byte has to arrive with its code.
        EXPECT_EQ(stList.entries[i].data[15], static_cast<uint8_t>(GetParam().vKept[i]));   // passed through
    }
    ASSERT_EQ(Sent(QK_IOC_SET_CATEGORY).size(), 1u);
    EXPECT_EQ(ArgOf<T_CATEGORY_CMD>(Sent(QK_IOC_SET_CATEGORY)[0]).mode, QK_CATEGORY_RESET_EVENT);
}

INSTANTIATE_TEST_SUITE_P(Filters, CResetEventTest, ::testing::ValuesIn(kastFilters),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CCategoryTest, ResetEventCountBeyondTheListIsBounded)
{
    std::vector<T_RESET_EVENT> vEvents(QK_RESET_EVENT_MAX, Event(5, 1));
    // The only entry filter 1 keeps sits in the last slot, so a count of 1 proves that the scan
    // reaches the end of the list.
    vEvents.back() = Event(1, 2);
    ASSERT_EQ(Sim().SetResetEvents(Die(0).nSeq, vEvents), 0);
    T_SIM_FAULT st;
    st.strKind = "field";
    st.nCode = QK_IOC_RESET_EVENT;
    st.nOffset = 0;
    st.nValue = 100000;   // a count the list cannot hold
    Fault(st);
    struct
    {
        T_RESET_EVENT_LIST stList;
        uint8_t abGuard[64];
    } stBuf;
    // The guard lies directly behind the list; with a reported count of 100000, an unbounded pass
    // would run into it.
    std::memset(&stBuf, 0xCC, sizeof stBuf);
    EXPECT_EQ(qktools_get_reset_event(&stBuf.stList, 1), 0);
    EXPECT_EQ(stBuf.stList.count, 1u);
    EXPECT_EQ(stBuf.stList.entries[0].code, 1u);
    EXPECT_TRUE(std::all_of(std::begin(stBuf.abGuard), std::end(stBuf.abGuard), [](uint8_t b) { return b == 0xCC; }));
}

TEST_F(CCategoryTest, ResetEventRules)
{
    ASSERT_EQ(Sim().SetResetEvents(Die(0).nSeq, {Event(3, 3)}), 0);
    T_RESET_EVENT_LIST stList{};
    EXPECT_EQ(qktools_get_reset_event_raw(&stList), 0);
    EXPECT_EQ(stList.count, 1u);
    EXPECT_EQ(stList.entries[0].code, 3u);
    EXPECT_EQ(qktools_get_reset_event_fd(-1, &stList), -1);
    const int nFd = qktools_open();
    ASSERT_GE(nFd, 0);
    EXPECT_EQ(qktools_get_reset_event_fd(nFd, &stList), 0);
    Fault("errno", QK_IOC_RESET_EVENT_RAW, EPERM);
    // The same EPERM is an error for the caller who brings a descriptor, yet the raw call below,
    // which takes none, answers 0.
    EXPECT_EQ(qktools_get_reset_event_fd(nFd, &stList), -1);
    EXPECT_EQ(qktools_get_reset_event_raw(&stList), 0);
    qktools_close(nFd);
    Fault("errno", QK_IOC_RESET_EVENT, EPERM);
    EXPECT_EQ(qktools_get_reset_event(&stList, 0), 0);
}

TEST_F(CCategoryTest, SetCategoryRules)
{
    T_CATEGORY_CMD st{QK_CATEGORY_REGISTER, 2, 0, 0, DieIndex()};
    // A negative descriptor is answered with the negated errno; setting it beforehand makes the
    // expected value certain.
    errno = EBADF;
    EXPECT_EQ(qktools_set_category(-1, &st), -EBADF);
    const int nFd = qktools_open();
    ASSERT_GE(nFd, 0);
    EXPECT_EQ(qktools_set_category(nFd, &st), 0);
    // A refused category counts as set, in line with the EPERM rule of the reads above.
    Fault("errno", QK_IOC_SET_CATEGORY, EPERM);
    EXPECT_EQ(qktools_set_category(nFd, &st), 0);
    qktools_close(nFd);
}

} // namespace
