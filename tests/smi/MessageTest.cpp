/*
 * Follows one management message from the front end to the simulated firmware and back, and checks
 * the result code for each place where it can fail. Each parameterised case arranges a single
 * fault, sends the same command, and compares the return value with the result the model keeps.
 * The other tests cover payloads split into blocks, replies and records that do not fit their
 * buffers, and a card status that stops firmware messages while driver queries still pass. A
 * counter of firmware requests shows which calls were never sent.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <cerrno>
#include <numeric>

#include "MgmtTestSupport.h"
#include "driver/SmiCommands.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;
using ::testing::HasSubstr;

namespace {

// The place where a message is made to fail, from the firmware through the driver down to the
// card's own state.
enum class ESetup
{
    None,
    Unsupported,     // the card's firmware declines the command
    ReplyFlag82,     // the firmware answers with flag 0x82
    RequestFails,    // the smi fetch request fails with EIO
    DriverErrcode,   // the driver reports -7 in the block
    CardStatus7,
};

struct T_RESULT_CASE
{
    const char* pcName;
    ESetup eSetup;
    int nExpect;
};

// A refusal by flag becomes -(0x1000 + flag), so 0x82 gives -4226, and -4228 has the same form
// with 0x84. Errors from the request or the driver block pass through unchanged.
const T_RESULT_CASE kastResults[] = {
    {"Accepted", ESetup::None, 0},
    {"NotSupported", ESetup::Unsupported, -4228},
    {"RefusedWithItsFlag", ESetup::ReplyFlag82, -(0x1000 + 0x82)},
    {"TransportErrnoPassesOn", ESetup::RequestFails, -EIO},
    {"DriverErrcodePassesOn", ESetup::DriverErrcode, -7},
    {"CardStatusForbids", ESetup::CardStatus7, -10002},
};

class CResultTest : public CMgmtFixture, public ::testing::WithParamInterface<T_RESULT_CASE>
{
protected:
    // Sets up exactly one fault, so a result can be traced to a single cause.
    void Arrange(ESetup e)
    {
        T_SIM_FAULT st;
        switch (e)
        {
        case ESetup::None: break;
        case ESetup::Unsupported: ASSERT_EQ(SetCardJson(Sim(), 0, "fw_unsupported", "[6]"), 0); break;
        case ESetup::ReplyFlag82:
            st.strKind = "reply_flag";
            st.nValue = 0x82;
            Fault(st);
            break;
        case ESetup::RequestFails: Fault("errno", QK_IOC_SMI_FETCH, EIO); break;
        case ESetup::DriverErrcode: FailQuery(std::nullopt, SMI_CMD_06, -7); break;
        case ESetup::CardStatus7: ASSERT_EQ(SetCardNumber(Sim(), 0, "card_status", 7), 0); break;
        }
    }
};

} // namespace

TEST_P(CResultTest, MessageResultFollowsTheReply)
{
    // Comes before Smi(), so the model is created from a card that already has its status.
    Arrange(GetParam().eSetup);
    const auto pSmi = Smi();
    ASSERT_NE(pSmi, nullptr);
    // Filled with a marker, because a failed message must leave the caller's buffer as it was.
    std::array<uint32_t, 2> anOut{0xAAAAAAAA, 0xAAAAAAAA};
    const int nRet = pSmi->ProcessCmd(SMI_CMD_06, 0, 1, nullptr, sizeof anOut, anOut.data(), false, true);
    EXPECT_EQ(nRet, GetParam().nExpect);
    // The model keeps the same code it returns, for callers that look it up afterwards.
    EXPECT_EQ(pSmi->m_nLastResult, GetParam().nExpect);
    if (nRet == 0)
        EXPECT_EQ(anOut[1], 0x10060001u);   // element 1 of command 6
    else
        EXPECT_EQ(anOut[0], 0xAAAAAAAAu) << "a failed message leaves the output alone";
}

INSTANTIATE_TEST_SUITE_P(Codes, CResultTest, ::testing::ValuesIn(kastResults),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CKx100Fixture, CardStatus7SendsNothingOnTheFirmwarePathOnly)
{
    ASSERT_EQ(QksimSet({"--card-status", "7"}), 0);
    const auto pSmi = Smi();
    ASSERT_NE(pSmi, nullptr);
    EXPECT_EQ(pSmi->m_nCardStatus, 7);
    // Taken after the model exists, so that requests made while creating it do not count.
    const uint64_t nBefore = FirmwareRequests();
    int nResult = 0;
    EXPECT_TRUE(pSmi->GetClocks(0x1FFFFFF, 25, &nResult).empty());
    EXPECT_EQ(nResult, QK_SMI_ERR_CARD_STATUS);
    uint8_t abBuf[8] = {};
    EXPECT_EQ(pSmi->ExchangeTransData(0, abBuf, sizeof abBuf, 0), QK_SMI_ERR_CARD_STATUS);
    EXPECT_EQ(FirmwareRequests(), nBefore) << "the driver saw a management message";
    EXPECT_EQ(pSmi->m_nLastError, QK_SMI_ERR_CARD_STATUS);
    // The driver's own sub-commands still go out.
    EXPECT_EQ(pSmi->GetPcieBandwidthCounters(1).size(), 2u);
}

TEST_F(CKx100Fixture, ExchangeOfTwoBlocksComesBackWhole)
{
    const auto pSmi = Smi();
    std::vector<uint8_t> vPayload(2000);
    // Counts up from 1 and rolls over at 256, so the second block starts with 233 and not with 1.
    // Swapped or repeated blocks would show.
    std::iota(vPayload.begin(), vPayload.end(), 1);
    std::vector<uint8_t> vBuf = vPayload;
    Mark();
    ASSERT_EQ(pSmi->ExchangeTransData(0x40, vBuf.data(), static_cast<unsigned>(vBuf.size()), 3), 0);
    const auto vBlocks = Sent(QK_IOC_SMI_FETCH);
    ASSERT_EQ(vBlocks.size(), 2u);
    for (size_t i = 0; i < vBlocks.size(); ++i)
    {
        T_SMI_CMD_REQ stHead;
        std::memcpy(&stHead, vBlocks[i].abHead, sizeof stHead);
        EXPECT_EQ(stHead.data_len, 1000);
        // The address moves on with the data: 64 for the first block and 1064 for the second.
        EXPECT_EQ(stHead.address, 0x40u + 1000 * i);
        EXPECT_EQ(stHead.cmd, SMI_CMD_TRANS_EXCHANGE);
    }
    // The firmware answers every byte turned: the whole reply, in order.
    for (size_t i = 0; i < vBuf.size(); ++i)
        ASSERT_EQ(vBuf[i], static_cast<uint8_t>(~vPayload[i])) << "byte " << i;
}

TEST_F(CKx100Fixture, ReplyLargerThanTheOutputIsAFailure)
{
    const auto pSmi = Smi();
    std::array<uint8_t, 32> abOut;
    abOut.fill(0xCC);
    T_SMI_PROCESS_REQ st{};
    st.cmd = SMI_CMD_06;
    st.len = 64;
    st.flag = 1;
    st.data_len = 64;
    // The array is 32 bytes long but only 16 are announced, so a copy that ran over would be
    // caught by the marker bytes.
    st.out_len = 16;   // the firmware answers all 64 bytes
    st.outbuf = abOut.data();
    EXPECT_EQ(pSmi->DoProcessCmd(st, false, true), -EOVERFLOW);
    EXPECT_EQ(st.nRet, -EOVERFLOW);
    // The announced size is left as it was and does not report how much the firmware sent.
    EXPECT_EQ(st.out_len, 16u);
    EXPECT_TRUE(std::all_of(abOut.begin(), abOut.end(), [](uint8_t b) { return b == 0xCC; }));
}

TEST_F(CKx100Fixture, RecordBeyondItsBuffersIsRefusedUnsent)
{
    const auto pSmi = Smi();
    uint8_t abData[64] = {};
    T_SMI_PROCESS_REQ st{};
    st.cmd = SMI_CMD_06;
    // The message length that both parts are measured against: first the payload, then the output
    // is made larger than these 8 bytes.
    st.len = 8;
    st.flag = 1;
    st.buf = abData;
    st.outbuf = abData;
    const uint64_t nBefore = FirmwareRequests();
    st.data_len = 64;   // more payload than the message holds
    st.out_len = 8;
    EXPECT_EQ(pSmi->DoProcessCmd(st, false, true), -1);
    st.data_len = 8;
    st.out_len = 64;   // more output than the reply can fill
    EXPECT_EQ(pSmi->DoProcessCmd(st, false, true), -1);
    // A firmware message longer than its head can announce.
    std::vector<uint8_t> vBig(0x10000);
    EXPECT_EQ(pSmi->ProcessCmd(SMI_CMD_19, 0, 1, nullptr, static_cast<int>(vBig.size()), vBig.data(), false, true), -1);
    // Covers the three refusals above together: none of them reached the firmware.
    EXPECT_EQ(FirmwareRequests(), nBefore);
}

TEST_F(CKx100Fixture, FrontEndLogsTheMessage)
{
    const auto pSmi = Smi();
    uint32_t anOut[2] = {};
    // The captured line shows the arguments in hexadecimal and the last two flags in the order in
    // which they are passed, false and then true.
    const std::string strOut = CaptureAt(DEBUG, [&] {
        pSmi->ProcessCmd(SMI_CMD_06, 2, 1, nullptr, sizeof anOut, anOut, false, true);
    });
    EXPECT_THAT(strOut, HasSubstr("SMI ProcessCmd: cmd=0x6 nRet=0 (0x0) | unit=0x2 flag=0x1 addr=0x0 "));
    EXPECT_THAT(strOut, HasSubstr("IsPcie=0 IsRespMsgHead=1"));
}

TEST_F(CKx100Fixture, FirmwarePathWithoutHeadDeliversNothing)
{
    const auto pSmi = Smi();
    uint32_t anOut[2] = {7, 7};
    // The last argument turns the reply head off. On the firmware path that ends in -1, with the
    // output untouched.
    EXPECT_EQ(pSmi->ProcessCmd(SMI_CMD_06, 0, 1, nullptr, sizeof anOut, anOut, false, false), -1);
    EXPECT_EQ(anOut[0], 7u);
}
