/*
 * Checks AccessCoreMemory and CoreTimestampSync from both ends: the request block the host sends,
 * and the effect on the simulated firmware. A table of cases runs one call each and compares the
 * recorded block, or the refusal, with the expected values. The trace tests then let the simulator
 * write records while the channel switches tracing and reads control bytes, positions and ring
 * data back. Tracing has to be on for a core before the simulator will append to its ring, so the
 * order of calls matters there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SmiTestSupport.h"
#include "driver/RequestCodes.h"

using namespace qktools;

namespace {

// One AccessCoreMemory call with the block it must send or the refusal it must give. nResult is 1
// for a sent request and 0 for a refused one.
struct T_ACCESS_CASE
{
    const char* pcName;
    uint32_t nType;
    uint32_t nLen;
    uint32_t nCore;
    uint64_t nAddr;
    int nResult;
    uint64_t nSentAddr;       // block address when sent
    uint32_t nOutSize;        // output_buf size when sent
    uint32_t nInSize;         // input_buf size when sent
    const char* pcMessage;    // ERROR line of a refusal, or null
};

// Marks a refused case. Zero could not serve, because the bulk reads really send address 0.
constexpr uint64_t kNotSent = ~0ULL;

// Rows come in pairs around a limit, such as 463 and 464 bytes for the position table. That table
// holds 16 bytes per core, so WRITE_RPWP for core 2 goes to 0x8CF4220 + 2 * 16. The data windows
// of cores 24 to 27 lie 0x100000 apart: core 27 at offset 0x100 gives 0x813C80000 + 3 * 0x100000 +
// 0x100 = 0x813F80100, while core 28 has a window elsewhere. ReadDataAddressFirst breaks both
// alignment rules to fix which one is reported.
const T_ACCESS_CASE kaAccessCases[] = {
    {"TraceOnCore24", TRACE_ON, 0, 24, 0, 1, 24, 0, 0, nullptr},
    {"TraceOffAllCores", TRACE_OFF, 0, 29, 0, 1, 29, 0, 0, nullptr},
    {"TraceCore30Refused", TRACE_ON, 0, 30, 0, 0, kNotSent, 0, 0, " parameter nCoreIndex[30] larger than [29]"},
    {"RpwpExact", READ_RPWP, 464, 24, 0, 1, 0x8CF4220, 464, 0, nullptr},
    {"RpwpLargerBufferSendsFixedSize", READ_RPWP, 4096, 24, 0, 1, 0x8CF4220, 464, 0, nullptr},
    {"RpwpShort", READ_RPWP, 463, 24, 0, 0, kNotSent, 0, 0,
     " parameter nLen[463] < transData.output_buf.buf_size[464]"},
    {"WriteRpwpCore2", WRITE_RPWP, 8, 2, 0, 1, 0x8CF4220 + 32, 0, 8, nullptr},
    {"WriteRpwpWrongLength", WRITE_RPWP, 4, 2, 0, 0, kNotSent, 0, 0,
     " parameter nLen[4] != transData.input_buf.buf_size[8]"},
    {"ReadDataCore27", READ_DATA, 64, 27, 0x100, 1, 0x813F80100, 64, 0, nullptr},
    {"ReadDataCore24", READ_DATA, 16, 24, 0, 1, 0x813C80000, 16, 0, nullptr},
    {"ReadDataCore28", READ_DATA, 16, 28, 0x40, 1, 0x812480040, 16, 0, nullptr},
    {"ReadDataCore23", READ_DATA, 16, 23, 0, 0, kNotSent, 0, 0, " core not support"},
    {"ReadDataAddressFirst", READ_DATA, 6, 24, 2, 0, kNotSent, 0, 0, " parameter nAddress[2] not 4 bytes align"},
    {"ReadDataLength", READ_DATA, 6, 24, 4, 0, kNotSent, 0, 0, " parameter nLen[6] not 4 bytes align"},
    {"ReadCtrl", READ_CTRL, 32, 0, 0, 1, 0x8CF4200, 32, 0, nullptr},
    {"ReadCtrlShort", READ_CTRL, 31, 0, 0, 0, kNotSent, 0, 0, " parameter nLen[31] < transData.output_buf.buf_size[32]"},
    {"BulkDma", READ_PCIE_DMA, 4096, 29, 0, 1, 0, 4096, 0, nullptr},
    {"BulkMsgCoreIgnored", READ_PCIE_MSG, 4096, 99, 0, 1, 0, 4096, 0, nullptr},
    {"BulkAppUnaligned", READ_PCIE_APP, 4098, 29, 0, 0, kNotSent, 0, 0, " parameter nLen[4098] not 4 bytes align"},
    {"WriteAnyAlignment", WRITE_MEM, 6, 0, 0x1002, 1, 0x1002, 0, 6, nullptr},
    {"UnknownCodeIdsOnly", 12, 64, 5, 0x40, 1, 0, 0, 0, nullptr},
};

class CCoreAccessTest : public qktest::CSmiFixture, public ::testing::WithParamInterface<T_ACCESS_CASE>
{
};

TEST_P(CCoreAccessTest, SendsTheBlockOrRefuses)
{
    const T_ACCESS_CASE& c = GetParam();
    auto p = Channel();
    // Larger than the longest case (4098 bytes), and filled with a known byte so that a write
    // during a refused call shows.
    std::vector<uint8_t> vBuf(8192, 0xA5);
    int nResult = -1;
    const std::string strOut = CaptureAt(ERROR, [&] { nResult = p->AccessCoreMemory(vBuf.data(), c.nLen, c.nType, c.nCore, c.nAddr); });
    EXPECT_EQ(nResult, c.nResult);
    if (c.pcMessage)
    {
        // The added newline pins the end of the message, so a longer text with the same beginning
        // does not match.
        EXPECT_NE(strOut.find(std::string(c.pcMessage) + "\n"), std::string::npos) << strOut;
    }
    const auto v = Sent(QK_IOC_CORE_ACCESS);
    if (c.nSentAddr == kNotSent)
    {
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(vBuf[0], 0xA5);   // untouched without a request
        // A refusal leaves no recorded block, so the field checks below would have nothing to
        // read.
        return;
    }
    ASSERT_EQ(v.size(), 1u);
    const auto st = sim::ArgOf<T_SMI_IOCTL_TRANS_DATA>(v[0]);
    EXPECT_EQ(st.flag, c.nType);
    EXPECT_EQ(st.address, c.nSentAddr);
    EXPECT_EQ(st.output_buf.buf_size, c.nOutSize);
    EXPECT_EQ(st.input_buf.buf_size, c.nInSize);
    EXPECT_EQ(st.die_index, DieIndex());
    // The die is named twice in a block, as the packed index and as the device and die numbers
    // taken from it, and the two must agree.
    EXPECT_EQ(st.dev_id, DieWordDevId(DieIndex()));
    EXPECT_EQ(st.die_id, DieWordDieId(DieIndex()));
}

// Each case is named by pcName, so names must be unique and use only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Codes, CCoreAccessTest, ::testing::ValuesIn(kaAccessCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

class CSmiTraceTest : public qktest::CKw100SmiFixture
{
protected:
    std::vector<uint8_t> Control(CSMI& o)
    {
        std::vector<uint8_t> v(QK_TRACE_CTRL_SIZE);
        EXPECT_EQ(o.AccessCoreMemory(v.data(), QK_TRACE_CTRL_SIZE, READ_CTRL, 0, 0), 1);
        return v;
    }
    // Reads the whole table even for one core, since READ_RPWP refuses a shorter buffer, and then
    // copies out the entry at nCore * sizeof st. nCore must lie inside the table.
    T_TRACE_RPWP Positions(CSMI& o, uint32_t nCore)
    {
        std::vector<uint8_t> v(QK_TRACE_RPWP_SIZE);
        EXPECT_EQ(o.AccessCoreMemory(v.data(), QK_TRACE_RPWP_SIZE, READ_RPWP, nCore, 0), 1);
        T_TRACE_RPWP st;
        std::memcpy(&st, v.data() + nCore * sizeof st, sizeof st);
        return st;
    }
};

TEST_F(CSmiTraceTest, TraceSwitchesShowInControlBytes)
{
    auto p = Channel(1);
    ASSERT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_ON, 24, 0), 1);
    ASSERT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_ON, 28, 0), 1);
    // Index 29 sets a byte of its own here: the loop below expects bytes 24, 28 and 29 to be on
    // and the bytes of the other cores to stay off.
    ASSERT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_ON, 29, 0), 1);
    std::vector<uint8_t> v = Control(*p);
    for (uint32_t i = 0; i < QK_TRACE_CTRL_SIZE; ++i)
        EXPECT_EQ(v[i] & 1, (i == 24 || i == 28 || i == 29) ? 1 : 0) << "core " << i;
    EXPECT_FALSE(sim::TraceEnabled(Sim(), 0, 24));   // the other die keeps its own switches
    ASSERT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_OFF, 24, 0), 1);
    v = Control(*p);
    // Only bit 0 is compared, as it carries the switch; turning core 24 off must leave core 28 on.
    EXPECT_EQ(v[24] & 1, 0);
    EXPECT_EQ(v[28] & 1, 1);
}

TEST_F(CSmiTraceTest, RingDataAndPositionsFollowTheWriter)
{
    auto p = Channel();
    EXPECT_EQ(sim::AppendCoreTrace(Sim(), 0, 25, 3), 0);   // trace off: the firmware writes nothing
    ASSERT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_ON, 25, 0), 1);
    ASSERT_EQ(sim::AppendCoreTrace(Sim(), 0, 25, 3), 3);
    T_TRACE_RPWP st = Positions(*p, 25);
    EXPECT_EQ(st.fw_rp, 0u);
    EXPECT_EQ(st.fw_wp, 3u * QK_VDSP_RECORD_SIZE);
    std::vector<uint8_t> vData(3 * QK_VDSP_RECORD_SIZE);
    ASSERT_EQ(p->AccessCoreMemory(vData.data(), static_cast<uint32_t>(vData.size()), READ_DATA, 25, 0), 1);
    for (uint32_t k = 0; k < 3; ++k)
    {
        // The serial numbers start at 0 and rise by one per record, so they prove both the order
        // and the record size used for the offsets.
        uint32_t nSn = 0;
        std::memcpy(&nSn, vData.data() + k * QK_VDSP_RECORD_SIZE + QK_TRACE_RECORD_SN_AT, sizeof nSn);
        EXPECT_EQ(nSn, k);
    }
    // A full ring more: the writer wraps once and stands three records past the start again.
    ASSERT_EQ(sim::AppendCoreTrace(Sim(), 0, 25, QK_VDSP_RING_END / QK_VDSP_RECORD_SIZE), 6553);
    st = Positions(*p, 25);
    // fw_rp goes from 0 to 1 at the wrap instead of following a reader. 3 + 6553 records pass the
    // end once, and fw_wp returns to the value it had before.
    EXPECT_EQ(st.fw_rp, 1u);
    EXPECT_EQ(st.fw_wp, 3u * QK_VDSP_RECORD_SIZE);
}

TEST_F(CSmiTraceTest, ReadPositionWrittenPerCore)
{
    auto p = Channel();
    const uint64_t nRp = 0x1234;
    // The same buffer parameter serves reads and writes and is not const, hence the cast. The
    // length must be exactly 8, which covers the fw_rp of one entry and leaves the rest of it
    // alone.
    ASSERT_EQ(p->AccessCoreMemory(const_cast<uint64_t*>(&nRp), 8, WRITE_RPWP, 2, 0), 1);
    EXPECT_EQ(sim::CoreTracePositions(Sim(), 0, 2).fw_rp, nRp);
}

TEST_F(CSmiTraceTest, BulkReadDrainsWholeRecords)
{
    auto p = Channel();
    std::vector<uint8_t> vRecords(3 * QK_PCIE_DMA_RECORD_SIZE);
    for (size_t i = 0; i < vRecords.size(); ++i)
        vRecords[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(sim::AppendPcieTrace(Sim(), 0, READ_PCIE_DMA, vRecords.data(), static_cast<uint32_t>(vRecords.size())), 0);
    // Room for two records behind the head: the third waits for the next read.
    std::vector<uint8_t> vBuf(8 + 2 * QK_PCIE_DMA_RECORD_SIZE + 4);
    ASSERT_EQ(p->AccessCoreMemory(vBuf.data(), static_cast<uint32_t>(vBuf.size()), READ_PCIE_DMA, 29, 0), 1);
    T_PCIE_TRACE_HEAD stHead;
    std::memcpy(&stHead, vBuf.data(), sizeof stHead);
    // length counts the record bytes without the 8-byte head. The 4 spare bytes of the buffer stay
    // out of it because a record is not split.
    ASSERT_EQ(stHead.length, 2 * QK_PCIE_DMA_RECORD_SIZE);
    EXPECT_EQ(0, std::memcmp(vBuf.data() + 8, vRecords.data(), stHead.length));
    ASSERT_EQ(p->AccessCoreMemory(vBuf.data(), static_cast<uint32_t>(vBuf.size()), READ_PCIE_DMA, 29, 0), 1);
    std::memcpy(&stHead, vBuf.data(), sizeof stHead);
    // The first read removed two records from the queue, so only the third is left to deliver.
    ASSERT_EQ(stHead.length, QK_PCIE_DMA_RECORD_SIZE);
    EXPECT_EQ(0, std::memcmp(vBuf.data() + 8, vRecords.data() + 2 * QK_PCIE_DMA_RECORD_SIZE, QK_PCIE_DMA_RECORD_SIZE));
    EXPECT_EQ(sim::AppendPcieTrace(Sim(), 0, READ_PCIE_MSG, vRecords.data(), 10), -EINVAL);
}

TEST_F(CSmiTraceTest, CategoryAndDriverFailures)
{
    auto p = Channel();
    Fault("node_unopenable", 0, EACCES, "once");
    // The category is set before the access itself, and that opens the node; a failed open
    // therefore ends the call with 0 before any core request goes out.
    std::string strOut = CaptureAt(ERROR, [&] { EXPECT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_ON, 24, 0), 0); });
    EXPECT_NE(strOut.find(" set profiler category failed\n"), std::string::npos) << strOut;
    Fault("errno", QK_IOC_CORE_ACCESS, EIO, "once");
    EXPECT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_ON, 24, 0), 0);
    // The EIO rule was used up by the call before, so this shows that a failed request leaves the
    // channel usable.
    EXPECT_EQ(p->AccessCoreMemory(nullptr, 0, TRACE_ON, 24, 0), 1);
}

TEST_F(CSmiTraceTest, CoreTimeTableFilled)
{
    auto p = Channel();
    T_CORE_TIME_DATA st{};
    ASSERT_EQ(p->CoreTimestampSync(&st, sizeof st, QK_CORE_TIME_FLAG, 0), 1);
    for (uint32_t i = 0; i < QK_TRACE_CORES; ++i)
    {
        const uint32_t nClock = st.core[i].clock;
        EXPECT_NE(nClock, 0u) << "core " << i;
    }
    const uint32_t nTick23 = st.core[23].tick;
    const uint32_t nTick24 = st.core[24].tick;
    // Unsigned 32-bit subtraction keeps the difference at 1 even if the tick wraps between the two
    // cores, as in 0 - 0xFFFFFFFF.
    EXPECT_EQ(static_cast<uint32_t>(nTick24 - nTick23), 1u);
    const uint64_t nHost23 = st.host_sync_ns[23];
    EXPECT_NE(nHost23, 0u);
    const auto v = Sent(QK_IOC_CORE_TIME_SYNC);
    ASSERT_EQ(v.size(), 1u);
    const auto stBlock = sim::ArgOf<T_SMI_IOCTL_TRANS_DATA>(v[0]);
    EXPECT_EQ(stBlock.flag, QK_CORE_TIME_FLAG);
    EXPECT_EQ(stBlock.output_buf.buf_size, sizeof st);
    T_CORE_TIME_DATA stOther{};
    EXPECT_EQ(p->CoreTimestampSync(&stOther, sizeof stOther, 7, 0), 0);   // a flag the driver refuses
}

} // namespace
