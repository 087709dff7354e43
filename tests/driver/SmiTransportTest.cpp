/*
 * Runs the SMI fetch functions against a simulated driver and then checks the byte layout of the
 * records they exchange. A CMessage owns the request and reply buffers, Block() describes them by
 * address, the fetch call splits the payload into blocks of up to 1000 bytes and joins the
 * replies, and Sent() returns what reached the driver. Fault rules make chosen blocks fail or
 * answer differently. Results arrive on three levels that the tests keep apart: the return value,
 * errcode in the transfer block and the flag in the reply head.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <numeric>
#include <vector>

#include "SimTestFixture.h"
#include "driver/MemoryRecords.h"
#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

constexpr uint8_t kCmdExchange = 0x10;   // the firmware writes the payload and replies with it
constexpr uint8_t kCmdRead = 0x21;

/// One management message: head and payload in, head and joined replies out.
class CMessage
{
public:
    // The reply buffer gets 64 extra bytes past the size reported to the driver, and all of it
    // starts as 0xCC so that writes beyond that size show. data_len has 16 bits, so a payload must
    // stay below 65536 bytes.
    CMessage(uint8_t nCmd, uint64_t nAddress, std::vector<uint8_t> vPayload, uint32_t nOutSize = 4096)
        : m_vIn(sizeof(T_SMI_CMD_REQ) + vPayload.size()), m_vOut(nOutSize + 64, 0xCC), m_nOutSize(nOutSize)
    {
        T_SMI_CMD_REQ stHead{2, static_cast<uint16_t>(vPayload.size()), QK_SMI_FLAG_REQUEST, nCmd, nAddress};
        std::memcpy(m_vIn.data(), &stHead, sizeof stHead);
        // memcpy must not get the null pointer that data() of an empty vector may return.
        if (!vPayload.empty())
            std::memcpy(m_vIn.data() + sizeof stHead, vPayload.data(), vPayload.size());
    }

    // The block holds raw addresses into this object's vectors, so the message must outlive it.
    T_SMI_IOCTL_TRANS_DATA Block(uint32_t nDieIndex)
    {
        T_SMI_IOCTL_TRANS_DATA st{};
        st.die_index = nDieIndex;
        st.input_buf = {static_cast<uint32_t>(m_vIn.size()), reinterpret_cast<uintptr_t>(m_vIn.data())};
        st.output_buf = {m_nOutSize, reinterpret_cast<uintptr_t>(m_vOut.data())};
        return st;
    }
    T_SMI_CMD_REQ OutHead() const
    {
        T_SMI_CMD_REQ st;
        std::memcpy(&st, m_vOut.data(), sizeof st);
        return st;
    }
    const uint8_t* OutData() const { return m_vOut.data() + sizeof(T_SMI_CMD_REQ); }
    bool GuardIntact() const
    {
        return std::all_of(m_vOut.begin() + m_nOutSize, m_vOut.end(), [](uint8_t b) { return b == 0xCC; });
    }

private:
    std::vector<uint8_t> m_vIn;
    std::vector<uint8_t> m_vOut;
    uint32_t m_nOutSize;
};

std::vector<uint8_t> Payload(size_t n)
{
    std::vector<uint8_t> v(n);
    // Values count up from 7 and wrap every 256 bytes. As 1000 is not a multiple of 256, the
    // blocks start differently (7, 239, 215), and a swapped or shifted block fails the comparison.
    std::iota(v.begin(), v.end(), 7);
    return v;
}

T_SMI_CMD_REQ HeadOf(const T_SIM_JOURNAL& st)
{
    T_SMI_CMD_REQ stHead;
    std::memcpy(&stHead, st.abHead, sizeof stHead);
    return stHead;
}

class CSmiFetchTest : public CSimFixture
{
};

TEST_F(CSmiFetchTest, LongPayloadGoesAsBlocksAndRepliesAreJoined)
{
    const std::vector<uint8_t> vPayload = Payload(2400);
    CMessage oMsg(kCmdExchange, 0x1000, vPayload);
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    ASSERT_EQ(qktools_ioctl_fetch_once(&st), 0);
    EXPECT_EQ(st.errcode, 0);
    EXPECT_EQ(st.dev_id, Die(0).nDevId);
    EXPECT_EQ(st.die_id, Die(0).nDieId);

    const auto vBlocks = Sent(QK_IOC_SMI_FETCH);
    ASSERT_EQ(vBlocks.size(), 3u);
    const uint16_t anLen[] = {1000, 1000, 400};
    for (size_t i = 0; i < 3; ++i)
    {
        const T_SMI_CMD_REQ stHead = HeadOf(vBlocks[i]);
        EXPECT_EQ(stHead.data_len, anLen[i]);
        // Each block carries its own address: 0x1000, 0x13E8, 0x17D0.
        EXPECT_EQ(stHead.address, 0x1000u + 1000 * i);
        EXPECT_EQ(stHead.cmd, kCmdExchange);
        EXPECT_EQ(stHead.unit, 2u);
    }
    // The joined head looks like one reply: the summed length with the address of the first block.
    const T_SMI_CMD_REQ stOut = oMsg.OutHead();
    EXPECT_EQ(stOut.data_len, 2400);
    EXPECT_EQ(stOut.flag, QK_SMI_FLAG_GOOD_REPLY);
    EXPECT_EQ(stOut.cmd, kCmdExchange);
    EXPECT_EQ(stOut.address, 0x1000u);
    EXPECT_EQ(std::memcmp(oMsg.OutData(), vPayload.data(), vPayload.size()), 0);
    EXPECT_TRUE(oMsg.GuardIntact());
}

TEST_F(CSmiFetchTest, NotSupportedOnSecondBlockEndsTheExchange)
{
    T_SIM_FAULT stRule;
    stRule.strKind = "reply_flag";
    stRule.nCode = QK_IOC_SMI_FETCH;
    stRule.nValue = QK_SMI_FLAG_NOT_SUPPORTED;
    stRule.strWhen = "once";
    stRule.nAfter = 1;
    Fault(stRule);
    const std::vector<uint8_t> vPayload = Payload(2400);
    CMessage oMsg(kCmdExchange, 0, vPayload);
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    // A refusal by the firmware is no error of the call: it returns 0, sends no third block and
    // keeps the 1000 bytes already joined, so a caller has to look at the flag.
    EXPECT_EQ(qktools_ioctl_fetch_once(&st), 0);
    EXPECT_EQ(Sent(QK_IOC_SMI_FETCH).size(), 2u);
    const T_SMI_CMD_REQ stOut = oMsg.OutHead();
    EXPECT_EQ(stOut.flag, QK_SMI_FLAG_NOT_SUPPORTED);
    EXPECT_EQ(stOut.data_len, 1000);
    EXPECT_EQ(std::memcmp(oMsg.OutData(), vPayload.data(), 1000), 0);
}

TEST_F(CSmiFetchTest, UnknownCommandIsNotSupported)
{
    CMessage oMsg(0xEE, 0, Payload(8));
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    EXPECT_EQ(qktools_ioctl_fetch_once(&st), 0);
    EXPECT_EQ(oMsg.OutHead().flag, QK_SMI_FLAG_NOT_SUPPORTED);
    EXPECT_EQ(oMsg.OutHead().data_len, 0);
}

struct T_SPLIT_CASE
{
    const char* pcName;
    size_t nPayload;
    int nExpect;
    std::vector<uint16_t> vBlocks;
};

// Lengths that are no multiple of four are refused with -14, which is -EFAULT on Linux. 1001 is
// refused before its first 1000 bytes go out, so its block list is empty.
const T_SPLIT_CASE kastSplits[] = {
    {"Exactly1000", 1000, 0, {1000}},
    {"Of1004", 1004, 0, {1000, 4}},
    {"Of1001", 1001, -14, {}},
    {"Of6", 6, -14, {}},
    {"Empty", 0, 0, {}},
};

class CSmiSplitTest : public CSimFixture, public ::testing::WithParamInterface<T_SPLIT_CASE>
{
};

TEST_P(CSmiSplitTest, CutsThePayloadIntoBlocks)
{
    CMessage oMsg(kCmdExchange, 0, Payload(GetParam().nPayload));
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    EXPECT_EQ(qktools_ioctl_fetch_once(&st), GetParam().nExpect);
    std::vector<uint16_t> vGot;
    for (const T_SIM_JOURNAL& stEntry : Sent(QK_IOC_SMI_FETCH))
        vGot.push_back(HeadOf(stEntry).data_len);
    EXPECT_EQ(vGot, GetParam().vBlocks);
    // No reply exists here, so the head written to the output still carries the request flag; that
    // tells it apart from a good reply of length zero.
    if (GetParam().nPayload == 0)
    {
        EXPECT_EQ(oMsg.OutHead().flag, QK_SMI_FLAG_REQUEST);
        EXPECT_EQ(oMsg.OutHead().data_len, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, CSmiSplitTest, ::testing::ValuesIn(kastSplits),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CSmiFetchTest, ReplyWithoutRoomIsDroppedAndLaterBlocksStillJoin)
{
    // Room for 1500 bytes: the first reply (1000) fits, the second (1000) not, the third (400) does.
    const std::vector<uint8_t> vPayload = Payload(2400);
    CMessage oMsg(kCmdExchange, 0, vPayload, 16 + 1500);
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    EXPECT_EQ(qktools_ioctl_fetch_once(&st), 0);
    EXPECT_EQ(Sent(QK_IOC_SMI_FETCH).size(), 3u);
    // After the first reply 500 bytes are left, too few for the second, while the third takes 400
    // of them. data_len counts the stored bytes, and source byte 2000 lands at offset 1000 with
    // nothing in the head marking the gap.
    EXPECT_EQ(oMsg.OutHead().data_len, 1400);
    EXPECT_EQ(std::memcmp(oMsg.OutData(), vPayload.data(), 1000), 0);
    EXPECT_EQ(std::memcmp(oMsg.OutData() + 1000, vPayload.data() + 2000, 400), 0);
    EXPECT_TRUE(oMsg.GuardIntact());
}

TEST_F(CSmiFetchTest, FailedBlockGivesNegatedErrno)
{
    T_SIM_FAULT stRule;
    stRule.strKind = "errno";
    stRule.nCode = QK_IOC_SMI_FETCH;
    stRule.nErrno = EIO;
    stRule.strWhen = "once";
    stRule.nAfter = 1;
    Fault(stRule);
    CMessage oMsg(kCmdExchange, 0, Payload(2400));
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    // EIO is 5. The error is found only in the return value, because errno reads 0 once the call
    // is back.
    EXPECT_EQ(qktools_ioctl_fetch_once(&st), -5);
    EXPECT_EQ(errno, 0);
}

TEST_F(CSmiFetchTest, DriverStatusOfTheLastBlockIsReported)
{
    T_SIM_FAULT stRule;
    stRule.strKind = "errcode";
    stRule.nCode = QK_IOC_SMI_FETCH;
    stRule.nValue = -71;
    Fault(stRule);
    CMessage oMsg(kCmdExchange, 0, Payload(8));
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    // The ioctl itself worked, so the call gives 0 and the driver's own status has to be read from
    // errcode.
    EXPECT_EQ(qktools_ioctl_fetch_once(&st), 0);
    EXPECT_EQ(st.errcode, -71);
}

TEST_F(CSmiFetchTest, MissingBlockShortInputOrUnreadableHeadIsAFailure)
{
    EXPECT_LT(qktools_ioctl_fetch_blocks(nullptr), 0);
    EXPECT_LT(qktools_ioctl_fetch_once(nullptr), 0);
    uint8_t abIn[12] = {};
    uint8_t abOut[64] = {};
    T_SMI_IOCTL_TRANS_DATA st{};
    st.die_index = DieIndex();
    // Twelve bytes cannot hold the 16-byte head; the second attempt below has the right size but a
    // null address.
    st.input_buf = {sizeof abIn, reinterpret_cast<uintptr_t>(abIn)};
    st.output_buf = {sizeof abOut, reinterpret_cast<uintptr_t>(abOut)};
    EXPECT_LT(qktools_ioctl_fetch_once(&st), 0);
    st.input_buf = {16, 0};
    EXPECT_LT(qktools_ioctl_fetch_once(&st), 0);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CSmiFetchTest, OutputTooSmallForTheHeadGetsNothing)
{
    // With 8 bytes reported, the guard starts at byte 8, so a 16-byte head written regardless
    // would run into it.
    CMessage oMsg(kCmdExchange, 0, Payload(8), 8);
    T_SMI_IOCTL_TRANS_DATA st = oMsg.Block(DieIndex());
    EXPECT_EQ(qktools_ioctl_fetch_once(&st), 0);
    EXPECT_TRUE(oMsg.GuardIntact());
}

TEST_F(CSmiFetchTest, BufferReadReturnsWhatTheUnitHolds)
{
    // Put 1008 bytes into unit 4 with the exchange command, read them back with command 0x21.
    const std::vector<uint8_t> vPayload = Payload(1008);
    CMessage oMsg(kCmdExchange, 0x40, vPayload);
    std::vector<uint8_t> vIn(16 + 1008);
    // Built by hand because CMessage addresses unit 2 and the read below asks for unit 4.
    T_SMI_CMD_REQ stHead{4, 1008, QK_SMI_FLAG_REQUEST, kCmdExchange, 0x40};
    std::memcpy(vIn.data(), &stHead, sizeof stHead);
    std::memcpy(vIn.data() + 16, vPayload.data(), vPayload.size());
    std::vector<uint8_t> vOut(16 + 1008);
    T_SMI_IOCTL_TRANS_DATA st{};
    st.die_index = DieIndex();
    st.input_buf = {static_cast<uint32_t>(vIn.size()), reinterpret_cast<uintptr_t>(vIn.data())};
    st.output_buf = {static_cast<uint32_t>(vOut.size()), reinterpret_cast<uintptr_t>(vOut.data())};
    ASSERT_EQ(qktools_ioctl_fetch_once(&st), 0);
    // Leaves the two write blocks (1000 and 8 bytes) out of what Sent() returns from here on.
    Mark();
    std::vector<uint8_t> vRead(1008);
    EXPECT_EQ(qktools_smi_fetch_buf_once(DieIndex(), 0x40, vRead.data(), 1008, 4), 0);
    EXPECT_EQ(vRead, vPayload);
    const auto vBlocks = Sent(QK_IOC_SMI_FETCH);
    ASSERT_EQ(vBlocks.size(), 2u);
    EXPECT_EQ(HeadOf(vBlocks[0]).cmd, kCmdRead);
    EXPECT_EQ(HeadOf(vBlocks[0]).data_len, 1000);
    EXPECT_EQ(HeadOf(vBlocks[1]).data_len, 8);
    Mark();
    // 1012 is a multiple of four, so it is the length limit that refuses it, while 1008 still
    // passes. A zero length is refused too, unlike an empty payload in qktools_ioctl_fetch_once.
    EXPECT_EQ(qktools_smi_fetch_buf_once(DieIndex(), 0, vRead.data(), 1012, 4), -14);
    EXPECT_EQ(qktools_smi_fetch_buf_once(DieIndex(), 0, nullptr, 8, 4), -14);
    EXPECT_EQ(qktools_smi_fetch_buf_once(DieIndex(), 0, vRead.data(), 0, 4), -14);
    EXPECT_TRUE(Sent().empty());
}

/// A buffer read the firmware did not answer in full: refused on the first block, refused on the
/// second of two, or answered by the driver without a reply head.
struct T_UNANSWERED_READ
{
    const char* pcName;
    const char* pcKind;     // fault rule kind on the smi fetch
    uint32_t nAfter;        // blocks that pass before the rule acts
    uint32_t nOffset;       // field rule: byte of the transfer block
    int64_t nValue;
    uint32_t nLen;          // bytes read
};

// 1008 bytes go as 1000 and 8, so nAfter 1 hits the last block. The field rule puts 8 into the
// size at the start of output_buf, too short for a 16-byte head.
const T_UNANSWERED_READ kaUnansweredReads[] = {
    {"RefusedFirstBlock", "reply_flag", 0, 0, QK_SMI_FLAG_NOT_SUPPORTED, 8},
    {"RefusedSecondBlock", "reply_flag", 1, 0, QK_SMI_FLAG_NOT_SUPPORTED, 1008},
    {"NoReplyHead", "field", 0, offsetof(T_SMI_IOCTL_TRANS_DATA, output_buf), 8, 8},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failure would print the raw bytes.
void PrintTo(const T_UNANSWERED_READ& t, std::ostream* pOs) { *pOs << t.pcName; }

class CUnansweredReadTest : public CSimFixture, public ::testing::WithParamInterface<T_UNANSWERED_READ>
{
};

TEST_P(CUnansweredReadTest, BufferReadFails)
{
    const T_UNANSWERED_READ& c = GetParam();
    T_SIM_FAULT stRule;
    stRule.strKind = c.pcKind;
    stRule.nCode = QK_IOC_SMI_FETCH;
    stRule.nAfter = c.nAfter;
    stRule.nOffset = c.nOffset;
    stRule.nValue = c.nValue;
    Fault(stRule);
    std::vector<uint8_t> vRead(c.nLen, 0xCC);
    EXPECT_EQ(qktools_smi_fetch_buf_once(DieIndex(), 0, vRead.data(), c.nLen, 4), -14);
    // Holds for the 1008-byte read as well, whose first 1000 bytes were answered: the caller's
    // buffer is written only once the whole answer is in.
    EXPECT_EQ(std::count(vRead.begin(), vRead.end(), 0xCC), static_cast<std::ptrdiff_t>(c.nLen)) << "the buffer was overwritten";
}

INSTANTIATE_TEST_SUITE_P(Replies, CUnansweredReadTest, ::testing::ValuesIn(kaUnansweredReads),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CSmiFetchTest, RawSendersArePermissive)
{
    uint8_t abIn[16 + 8] = {};
    T_SMI_CMD_REQ stHead{0, 8, QK_SMI_FLAG_REQUEST, kCmdExchange, 0};
    std::memcpy(abIn, &stHead, sizeof stHead);
    uint8_t abOut[64] = {};
    T_SMI_IOCTL_TRANS_DATA st{};
    st.die_index = DieIndex();
    st.input_buf = {sizeof abIn, reinterpret_cast<uintptr_t>(abIn)};
    st.output_buf = {sizeof abOut, reinterpret_cast<uintptr_t>(abOut)};
    EXPECT_EQ(qktools_smi_fetch_raw(&st), 0);
    Fault("errno", QK_IOC_SMI_FETCH, EPERM);
    // The plain raw sender returns 0 even when the ioctl fails, while the variant taking a
    // descriptor reports the negated errno.
    EXPECT_EQ(qktools_smi_fetch_raw(&st), 0);
    errno = EBADF;
    EXPECT_EQ(qktools_smi_fetch_raw_fd(-1, &st), -EBADF);
}

TEST(CmdReqCopy, PackAndExtractRefuseShortBuffers)
{
    T_SMI_CMD_REQ st{1, 8, 1, 0xF1, 0x1122334455667788};
    uint8_t ab[16];
    EXPECT_EQ(qktools_pack_cmdreq(&st, ab, 16), 16);
    EXPECT_EQ(qktools_pack_cmdreq(&st, ab, 15), -1);
    EXPECT_EQ(qktools_pack_cmdreq(nullptr, ab, 16), -1);
    T_SMI_CMD_REQ stBack{};
    EXPECT_EQ(qktools_extract_cmdreq(&stBack, ab, 16), 16);
    EXPECT_EQ(std::memcmp(&stBack, &st, sizeof st), 0);
    EXPECT_EQ(qktools_extract_cmdreq(&stBack, nullptr, 16), -1);
}

TEST(WireRecords, BytesMatchTheLayout)
{
    T_SMI_CMD_REQ stHead{};
    stHead.unit = 1;
    stHead.data_len = 8;
    stHead.flag = 1;
    stHead.cmd = 0xF1;
    stHead.address = 0x1122334455667788;
    using Bytes16 = std::array<uint8_t, 16>;
    // Multi-byte fields are expected in little-endian order. bit_cast compiles only when both
    // sizes match, so the arrays in this test also pin the record sizes at 16, 56, 32 and 72
    // bytes.
    const Bytes16 abExpect{1, 0, 0, 0, 8, 0, 1, 0xF1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::bit_cast<Bytes16>(stHead), abExpect);

    T_SMI_IOCTL_TRANS_DATA st{};
    st.input_buf.buf_size = 0x01020304;
    st.input_buf.buf_addr = 0xA1A2A3A4A5A6A7A8;
    st.errcode = -2;
    const auto ab = std::bit_cast<std::array<uint8_t, 56>>(st);
    EXPECT_EQ(ab[40], 0x04);
    // The address follows its four-byte size directly at 44, which is not a multiple of 8, so the
    // record must stay packed.
    EXPECT_EQ(ab[44], 0xA8);
    EXPECT_EQ(ab[51], 0xA1);
    EXPECT_EQ(ab[52], 0xFE);
    EXPECT_EQ(ab[55], 0xFF);

    T_MEM_PIECE_CMD stPiece{};
    stPiece.die_index = 0x102;
    stPiece.address = 0x0000001032000000;
    stPiece.size = 0x400000;
    stPiece.host_addr = 0x7F0011223344;
    const auto abPiece = std::bit_cast<std::array<uint8_t, 32>>(stPiece);
    // die_index takes bytes 0 to 3, address 4 to 11, size 12 to 15 and host_addr 16 to 23; the
    // last 8 of the 32 bytes are not compared.
    const std::vector<uint8_t> vExpect{0x02, 0x01, 0,    0, 0,    0,    0,    0x32, 0x10, 0,    0, 0,
                                       0,    0,    0x40, 0, 0x44, 0x33, 0x22, 0x11, 0x00, 0x7F, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(abPiece.begin(), abPiece.begin() + 24), vExpect);

    T_SHAREMEM_CMD stShm{};
    stShm.die_index = 0x00000102;
    stShm.max_len = 0x400000;
    stShm.buf_addr = 0x1122334455667788;
    const auto abShm = std::bit_cast<std::array<uint8_t, 72>>(stShm);
    EXPECT_EQ(abShm[32], 0x02);
    // max_len starts at 36, and the 0x40 of 0x400000 is its third byte, hence 38.
    EXPECT_EQ(abShm[38], 0x40);
    EXPECT_EQ(abShm[40], 0x88);
    EXPECT_EQ(abShm[47], 0x11);
}

} // namespace
