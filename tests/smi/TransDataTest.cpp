/*
 * Moves byte blocks between the host and a simulated card through the SMI object, and checks the
 * results, the buffers and the number of firmware requests. Stored blocks are addressed by offset
 * and unit, the last argument; a ReadTransData call with unit -1 reads the clock block instead.
 * The inventory checks build on this: they look for a marker and a word that the test first writes
 * into unit 4. Faults are set on the host before the call that should meet them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "MgmtTestSupport.h"
#include "driver/SmiCommands.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;

namespace {

std::vector<uint64_t> Words64(const uint8_t* pb, size_t n)
{
    std::vector<uint64_t> v(n);
    // Copies n * 8 bytes, so pb must hold at least that many; memcpy also spares pb from having to
    // be aligned for 64-bit words.
    std::memcpy(v.data(), pb, n * 8);
    return v;
}

} // namespace

TEST_F(CKw100Fixture, PllClockBlockIsTheFirstTwelveClocksInALongerOutput)
{
    const auto pSmi = Smi();
    // The 0xEE fill makes the clearing visible: twelve clocks take 96 bytes, and the other 104
    // must turn to 0.
    std::vector<uint8_t> vOut(200, 0xEE);
    ASSERT_EQ(pSmi->ReadTransData(0, vOut.data(), 200, -1), 0);
    const std::vector<uint64_t> vClocks = DieClocks(Sim(), Die(0));
    EXPECT_EQ(Words64(vOut.data(), 12), vClocks);
    EXPECT_TRUE(std::all_of(vOut.begin() + 96, vOut.end(), [](uint8_t b) { return b == 0; }))
        << "the rest of the output is cleared";
}

TEST_F(CKx100Fixture, UnitWrittenThenReadBack)
{
    const auto pSmi = Smi();
    std::array<uint8_t, 24> abData;
    for (size_t i = 0; i < abData.size(); ++i)
        abData[i] = static_cast<uint8_t>(0x30 + i);
    ASSERT_EQ(pSmi->WriteTransData(0x100, abData.data(), abData.size(), 5), 0);
    std::array<uint8_t, 24> abBack{};
    ASSERT_EQ(pSmi->ReadTransDataBlock(0x100, abBack.data(), abBack.size(), 5), 0);
    EXPECT_EQ(abBack, abData);
    // abBack still holds unit 5's bytes here, so the zeros expected below must come from this
    // read.
    EXPECT_EQ(pSmi->ReadTransDataBlock(0x100, abBack.data(), abBack.size(), 6), 0);
    EXPECT_EQ(abBack, (std::array<uint8_t, 24>{})) << "another unit holds its own bytes";
}

TEST_F(CKx100Fixture, DriverCode4099CountsAsSuccess)
{
    // 4099 is 0x1003, a positive code that must reach neither the return value nor m_nLastResult.
    FailQuery(std::nullopt, SMI_CMD_SPI_READ, 4099);
    const auto pSmi = Smi();
    uint8_t abOut[8];
    EXPECT_EQ(pSmi->ReadTransDataBlock(0, abOut, sizeof abOut, 0), 0);
    EXPECT_EQ(pSmi->m_nLastResult, 0);
}

TEST_F(CKx100Fixture, RefusedTransferFailsAndLeavesTheReadBufferAlone)
{
    T_SIM_FAULT st;
    st.strKind = "reply_flag";
    st.nValue = 0x82;
    Fault(st);
    const auto pSmi = Smi();
    std::array<uint8_t, 8> abOut;
    abOut.fill(0x5A);
    // The refusing flag is carried in the result: -(0x1000 + 0x82) is -4226.
    EXPECT_EQ(pSmi->ReadTransDataBlock(0, abOut.data(), abOut.size(), 0), -(0x1000 + 0x82));
    EXPECT_TRUE(std::all_of(abOut.begin(), abOut.end(), [](uint8_t b) { return b == 0x5A; }));
}

struct T_ARG_CASE
{
    const char* pcName;
    bool bNull;
    unsigned nLen;
    int nExpect;
};

// The limit lies between 0xFFFC (65532), which passes, and 0x10000 (65536), which is refused.
const T_ARG_CASE kastArgs[] = {
    {"NullBuffer", true, 16, -1},
    {"ZeroLength", false, 0, -1},
    {"LongestTheHeadAnnounces", false, 0xFFFC, 0},
    {"BeyondTheHead", false, 0x10000, -1},
    {"BeyondTheTransferLimit", false, 0xFFFF0, -1},
};

class CTransferArgTest : public CMgmtFixture, public ::testing::WithParamInterface<T_ARG_CASE>
{
};

TEST_P(CTransferArgTest, ReadsAndExchangesCheckBufferAndLength)
{
    const auto pSmi = Smi();
    // At least one byte is allocated, so the zero-length case has a real pointer and only its
    // length can be refused.
    std::vector<uint8_t> vBuf(GetParam().bNull ? 0 : std::max(GetParam().nLen, 1u));
    uint8_t* pb = GetParam().bNull ? nullptr : vBuf.data();
    const uint64_t nBefore = FirmwareRequests();
    EXPECT_EQ(pSmi->ReadTransDataBlock(0, pb, GetParam().nLen, 1), GetParam().nExpect);
    EXPECT_EQ(pSmi->ExchangeTransData(0, pb, GetParam().nLen, 1), GetParam().nExpect);
    EXPECT_EQ(pSmi->WriteTransData(0, pb, GetParam().nLen, 1), GetParam().nExpect);
    if (GetParam().nExpect != 0)
    {
        // Bad arguments are turned down before the firmware is asked, in all three calls.
        EXPECT_EQ(FirmwareRequests(), nBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, CTransferArgTest, ::testing::ValuesIn(kastArgs),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CKx100Fixture, PllReadNeedsRoomForTheBlock)
{
    const auto pSmi = Smi();
    std::array<uint8_t, 64> abOut{};
    // The block needs 96 bytes, so a 64-byte buffer is refused rather than filled with the first
    // eight clocks.
    EXPECT_EQ(pSmi->ReadTransData(0, abOut.data(), abOut.size(), -1), -1);
}

TEST_F(CKx100Fixture, InventoryModelByCardTypeAndMarker)
{
    ASSERT_EQ(SetCardString(Sim(), 0, "card_type", "qk1v-b"), 0);
    const auto pSmi = Smi();
    EXPECT_EQ(pSmi->CheckInventoryModel(), 2) << "no marker yet";
    const uint8_t abMarker[16] = {'T', 'S', 'B', '6'};
    // The marker covers offsets 44 to 59 and so stays clear of the word written at 88.
    ASSERT_EQ(pSmi->WriteTransData(44, abMarker, sizeof abMarker, 4), 0);
    EXPECT_EQ(pSmi->CheckInventoryModel(), 1);
    const uint32_t nWord = 0x12345678;
    ASSERT_EQ(pSmi->WriteTransData(88, &nWord, sizeof nWord, 4), 0);
    EXPECT_EQ(pSmi->ReadInventoryWord(), 0x12345678u);

    // The marker is still stored, so a result of 2 now shows that the card type is checked first.
    pSmi->m_strCardType = "QK1";
    const uint64_t nBefore = FirmwareRequests();
    EXPECT_EQ(pSmi->CheckInventoryModel(), 2);
    EXPECT_EQ(FirmwareRequests(), nBefore) << "a short card type reads nothing";
}

TEST_F(CKx100Fixture, InventoryReadFailureIsReported)
{
    Fault("errno", QK_IOC_SMI_FETCH, EIO);
    const auto pSmi = Smi();
    pSmi->m_strCardType = "HLXW1";
    // -1 sets a failed read apart from 2, the answer when no marker is found.
    EXPECT_EQ(pSmi->CheckInventoryModel(), -1);
    EXPECT_EQ(pSmi->ReadInventoryWord(), 0xFFFFFFFFu);
}
