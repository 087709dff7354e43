/*
 * Checks the management commands of the device model one group at a time against a simulated
 * firmware whose answers can be computed. Getters are compared with a value pattern made of
 * command and element number. Setters are checked through the record the firmware keeps of them,
 * and exchanges through replies with their bits turned. Tests also decline commands on the card,
 * to pin down what each kind of getter returns then, and probe the limits of blocks that the
 * caller supplies.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MgmtTestSupport.h"
#include "device/SmiRecords.h"
#include "driver/FieldText.h"
#include "driver/SmiCommands.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

/// What the simulated firmware answers as element e of a 32-bit getter of command c.
constexpr uint32_t Value(uint8_t c, uint32_t e)
{
    // Command in bits 16 to 23, element in the low bits: element 1 of command 0x26 is 0x10260001.
    // A mixed-up command or position therefore shows in the value itself.
    return 0x10000000u | (static_cast<uint32_t>(c) << 16) | e;
}

struct T_CLOCK_CASE
{
    const char* pcPreset;
    const char* pcClock;
    uint64_t nHz;
};

// A fresh card's clocks, looked up by name in the family's slot list.
const T_CLOCK_CASE kastClocks[] = {
    {"kw100", "OCLK", 1000000000},   {"kw100", "ODSPCLK", 835000000}, {"kw100", "ECLK", 850000000},
    {"kw100", "DCLK", 650000000},    {"kw100", "CEDARCLK", 500000000}, {"kx100", "VCLK", 1000000000},
    {"kx100", "DCLK", 1100000000},   {"kx100", "ECLK", 1050000000},   {"kx100", "XPHYCLK", 156250000},
    {"kx100", "ODSPCLK", 835000000},
};

class CClockTest : public CMgmtFixture, public ::testing::WithParamInterface<T_CLOCK_CASE>
{
protected:
    // The fixture builds its card from this shape, so each row of the table runs on its own
    // family.
    T_HOST_SHAPE Shape() const override { return {GetParam().pcPreset}; }
};

} // namespace

TEST_P(CClockTest, FamilyBlockHoldsTheClockUnderItsName)
{
    const auto pSmi = Smi();
    const EBoardFamily e = FamilyOfBoardType(pSmi->m_nBoardType);
    const auto vNames = ClockNames(e);
    // Compares the text and not the pointers, since equal names may be stored at different
    // addresses.
    const auto it = std::find_if(vNames.begin(), vNames.end(),
                                 [](const char* pc) { return std::string(pc) == GetParam().pcClock; });
    ASSERT_NE(it, vNames.end());
    int nResult = -1;
    // Asks for the family's whole set; mask and count must come from the same family or the slots
    // would not line up with the names.
    const std::vector<uint64_t> v = pSmi->GetClocks(static_cast<int>(ClockMask(e)), static_cast<int>(ClockCount(e)), &nResult);
    EXPECT_EQ(nResult, 0);
    ASSERT_EQ(v.size(), ClockCount(e));
    // The position of a name in the list is the slot of its clock in the reply.
    EXPECT_EQ(v[static_cast<size_t>(it - vNames.begin())], GetParam().nHz);
}

INSTANTIATE_TEST_SUITE_P(Names, CClockTest, ::testing::ValuesIn(kastClocks), [](const auto& oInfo) {
    return std::string(oInfo.param.pcPreset) + "_" + oInfo.param.pcClock;
});

TEST_F(CKx100Fixture, ClocksSetWithTheToolAreRead)
{
    ASSERT_EQ(QksimSet({"--clocks", "111,222,333"}), 0);
    // The mask has its low 25 bits set, one for each of the 25 clocks asked for.
    const std::vector<uint64_t> v = Smi()->GetClocks(0x1FFFFFF, 25);
    ASSERT_EQ(v.size(), 25u);
    // Three values were given, so slots 0 to 2 change and slot 3 still shows its preset of
    // 800000000.
    EXPECT_THAT(std::vector<uint64_t>(v.begin(), v.begin() + 4), ElementsAre(111, 222, 333, 800000000));
}

TEST_F(CKw100Fixture, UnselectedClocksReadZero)
{
    // Bit 4 selects slot 4 alone. The reply keeps its full length of 12, with zeros in the 11
    // slots that were not asked for.
    const std::vector<uint64_t> v = Smi()->GetClocks(1 << 4, 12);
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[4], 650000000u);
    EXPECT_EQ(std::count(v.begin(), v.end(), 0u), 11);
}

TEST_F(CKx100Fixture, UnsupportedClocksSayWhy)
{
    ASSERT_EQ(QksimSet({"--unsupported", "8"}), 0);
    const auto pSmi = Smi();
    int nResult = 0;
    // Starts with one element, so that finding it empty proves the failed call returned an empty
    // vector.
    std::vector<uint64_t> v{1};
    const std::string strOut = CaptureAt(ERROR, [&] { v = pSmi->GetClocks(0x1FFFFFF, 25, &nResult); });
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(nResult, QK_SMI_NOT_SUPPORTED);
    EXPECT_THAT(strOut, HasSubstr("Failed! The device does not support this option."));
    // The same model object is asked again, which shows that a refusal is not remembered once the
    // firmware takes the command.
    ASSERT_EQ(QksimSet({"--unsupported", "none"}), 0);
    EXPECT_EQ(pSmi->GetClocks(0x1FFFFFF, 25).size(), 25u);
}

TEST_F(CKw100Fixture, ClockSetterIsRememberedAndRead)
{
    const auto pSmi = Smi();
    std::array<uint32_t, 24> anBlock{};
    // A slot takes two words, so slot 4 begins at word 8 and the 24 words cover 12 slots.
    anBlock[2 * 4] = 700000000;   // DCLK, both words of slot 4
    anBlock[2 * 4 + 1] = 700000000;
    ASSERT_EQ(pSmi->SetClocks(1 << 4, 24, anBlock.data()), 0);
    const std::vector<uint64_t> v = pSmi->GetClocks(0xFFF, 12);
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[4], 700000000u);
    // The block holds zero for slot 3, yet the clock stays: the mask decides what is set, not the
    // block's contents.
    EXPECT_EQ(v[3], 850000000u) << "an unselected slot keeps its clock";
    EXPECT_TRUE(Smi(1)->GetClocks(0xFFF, 12)[4] == 650000000u) << "the other die keeps its own";
}

TEST_F(CKx100Fixture, SettersAreRemembered)
{
    const auto pSmi = Smi();
    const std::array<uint32_t, 3> anValues{7, 8, 9};
    using FnSet = int (CSMI::*)(int, int, const void*);
    // Pairs each setter with the command number under which the firmware should remember it.
    const std::array<std::pair<FnSet, uint8_t>, 5> astSetters{{{&CSMI::SetCmd18, SMI_CMD_18},
                                                                {&CSMI::SetCmd1D, SMI_CMD_1D},
                                                                {&CSMI::SetAicPinVolt, SMI_CMD_SET_AIC_PIN_VOLT},
                                                                {&CSMI::SetCmd92, SMI_CMD_92},
                                                                {&CSMI::SetCmdA6, SMI_CMD_A6}}};
    for (const auto& [pfn, nCmd] : astSetters)
    {
        // Goes through get() because the standard smart pointers have no operator for member
        // pointers.
        ASSERT_EQ((pSmi.get()->*pfn)(0x5, 3, anValues.data()), 0);
        const auto ost = FirmwareSetter(Sim(), Die(0), nCmd);
        ASSERT_TRUE(ost.has_value()) << "command " << int(nCmd);
        EXPECT_EQ(ost->nUnit, 5u);
        // The setter is given a count of words and the firmware records bytes: 3 words are 12
        // bytes.
        EXPECT_EQ(ost->nLen, 12u);
        EXPECT_EQ(std::memcmp(ost->abData, anValues.data(), 12), 0);
    }
    // The unit comes last here, after data and word count, whereas the setters in the table take
    // it first.
    EXPECT_EQ(pSmi->SetCmd31(anValues.data(), 2, 9), 0);
    EXPECT_EQ(FirmwareSetter(Sim(), Die(0), SMI_CMD_31)->nUnit, 9u);
}

struct T_WORD_CASE
{
    const char* pcName;
    uint32_t (CSMI::*pfn)(int);
    uint8_t nCmd;
    // What the getter returns when the command fails. Where this is 0, a caller cannot tell a
    // failure from a word that is really zero.
    uint32_t nOnFailure;
};

const T_WORD_CASE kastWords[] = {
    {"Cmd0F", &CSMI::GetCmd0F, SMI_CMD_0F, 0xFFFFFFFF}, {"Cmd1A", &CSMI::GetCmd1A, SMI_CMD_1A, 0},
    {"Cmd1F", &CSMI::GetCmd1F, SMI_CMD_1F, 0xFFFFFFFF}, {"Cmd20", &CSMI::GetCmd20, SMI_CMD_20, 0},
    {"Cmd8F", &CSMI::GetCmd8F, SMI_CMD_8F, 0xFFFFFFFF},
};

class CWordTest : public CMgmtFixture, public ::testing::WithParamInterface<T_WORD_CASE>
{
};

TEST_P(CWordTest, WordOrItsFailureValue)
{
    const auto pSmi = Smi();
    // Reads once before the command is declined, so the failure value afterwards can only come
    // from the refusal.
    EXPECT_EQ((pSmi.get()->*GetParam().pfn)(0), Value(GetParam().nCmd, 0));
    ASSERT_EQ(SetCardJson(Sim(), 0, "fw_unsupported", "[" + std::to_string(GetParam().nCmd) + "]"), 0);
    EXPECT_EQ((pSmi.get()->*GetParam().pfn)(0), GetParam().nOnFailure);
}

INSTANTIATE_TEST_SUITE_P(Getters, CWordTest, ::testing::ValuesIn(kastWords),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CKx100Fixture, VectorGettersReturnWhatTheFirmwareSent)
{
    const auto pSmi = Smi();
    EXPECT_THAT(pSmi->GetCmd26(0, 3), ElementsAre(Value(0x26, 0), Value(0x26, 1), Value(0x26, 2)));
    EXPECT_THAT(pSmi->GetCmd1C(0), ElementsAre(Value(0x1C, 0), Value(0x1C, 1)));
    // This command answers with a pattern of its own and not with that of Value.
    EXPECT_THAT(pSmi->GetCmd25(0, 2), ElementsAre(0x2500, 0x2501));
    // The first word of command 0x19 is 0x10190000, and its bytes arrive lowest first.
    EXPECT_THAT(pSmi->GetCmd19Bytes(0, 4), ElementsAre(0x00, 0x00, 0x19, 0x10));
    // Longer than one block: the second block's reply continues where the first ended.
    const std::vector<uint32_t> v = pSmi->GetCmd98(0, 300);
    ASSERT_EQ(v.size(), 300u);
    // 300 words are 1200 bytes. The last must read 0x1098012B; numbering that began again in the
    // second block would give a smaller element.
    EXPECT_EQ(v[299], Value(0x98, 299));
    EXPECT_TRUE(pSmi->GetCmd11(0, 0).empty());
    // A count of zero gives an empty result, but a negative one throws before there is anything to
    // return.
    EXPECT_THROW(pSmi->GetCmd12(0, -1), std::length_error);
}

TEST_F(CKw100Fixture, Cmd07IsReorderedOnKw100)
{
    const std::vector<uint32_t> v = Smi()->GetCmd07(0, 18);
    // The element the firmware sent that belongs at each position: position 2 shows element 5, and
    // position 7 shows element 13.
    const std::array<uint32_t, 18> anOrder = {0, 1, 5, 4, 3, 2, 6, 13, 14, 10, 12, 8, 7, 11, 9, 15, 16, 17};
    ASSERT_EQ(v.size(), 18u);
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(v[i], Value(0x07, anOrder[i])) << "position " << i;
}

TEST_F(CKw100Fixture, ShortCmd07ReplyReordersOnlyWhatArrived)
{
    const std::vector<uint32_t> v = Smi()->GetCmd07(0, 6);
    // The first six entries of the order refer to elements 0 to 5 only, so a reply of six can be
    // reordered without the rest.
    EXPECT_THAT(v, ElementsAre(Value(7, 0), Value(7, 1), Value(7, 5), Value(7, 4), Value(7, 3), Value(7, 2)));
}

TEST_F(CKx100Fixture, Cmd07ComesAsSentOnKx100)
{
    EXPECT_THAT(Smi()->GetCmd07(0, 3), ElementsAre(Value(7, 0), Value(7, 1), Value(7, 2)));
    ASSERT_EQ(SetCardJson(Sim(), 0, "fw_unsupported", "[7]"), 0);
    // A declined command gives an empty vector, so callers must check the size before they index.
    EXPECT_TRUE(Smi()->GetCmd07(0, 3).empty());
}

struct T_CMD15_CASE
{
    const char* pcName;
    const char* pcCardType;
    // Whether elements 0 and 3 are lowered by 4000000 for this card type.
    bool bCorrected;
};

// Letter case is ignored and a suffix after the model is accepted. An empty type counts as one
// that needs no correction, while QM100 is one digit short of QM1000 and is corrected.
const T_CMD15_CASE kastCmd15[] = {
    {"NoCardType", "", false},   {"Qk1mAnyCase", "qK1M-x", false}, {"Qm1000", "QM1000-32", false},
    {"Jt1000", "jt1000", false}, {"OtherCard", "QK16", true},       {"TooShortToMatch", "QM100", true},
};

class CCmd15Test : public CMgmtFixture, public ::testing::WithParamInterface<T_CMD15_CASE>
{
};

TEST_P(CCmd15Test, ElementsZeroAndThreeCorrectedByCardType)
{
    ASSERT_EQ(SetCardString(Sim(), 0, "card_type", GetParam().pcCardType), 0);
    const auto pSmi = Smi();
    const uint32_t nLess = GetParam().bCorrected ? 4000000 : 0;
    // Element 0 is sent as 0x10150000, or 269811712, and a corrected card shows 265811712.
    EXPECT_THAT(pSmi->GetCmd15(0, 5), ElementsAre(Value(0x15, 0) - nLess, Value(0x15, 1), Value(0x15, 2),
                                                  Value(0x15, 3) - nLess, Value(0x15, 4)));
    // A reply of two elements: element 3 never arrived and is not touched (nor read past).
    EXPECT_THAT(pSmi->GetCmd15(0, 2), ElementsAre(Value(0x15, 0) - nLess, Value(0x15, 1)));
}

INSTANTIATE_TEST_SUITE_P(CardTypes, CCmd15Test, ::testing::ValuesIn(kastCmd15),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CKx100Fixture, ExchangesCarryTheFirmwareReply)
{
    const auto pSmi = Smi();
    std::array<uint8_t, 48> ab48;
    ab48.fill(0x0F);
    // Works in place: the buffer goes out as the request and comes back holding the reply, each
    // byte with its bits inverted, 0x0F becoming 0xF0.
    ASSERT_EQ(pSmi->ExchangeCmd29(1, ab48.data()), 0);
    EXPECT_TRUE(std::all_of(ab48.begin(), ab48.end(), [](uint8_t b) { return b == 0xF0; }));
    std::array<uint8_t, 76> ab76{};
    ASSERT_EQ(pSmi->ExchangeCmd22(ab76.data()), 0);
    // Looks at the last of the 76 bytes, which a reply cut short would leave at zero.
    EXPECT_EQ(ab76[75], 0xFF);
    const uint8_t abData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_THAT(pSmi->ExchangeCmd16(abData, 4), ElementsAre(0xFE, 0xFD, 0xFC, 0xFB));
    EXPECT_THAT(pSmi->ExchangeCmd28(2, abData, 4), ElementsAre(0xFE, 0xFD, 0xFC, 0xFB));
    // The refusal reaches the caller as an empty vector and not as an exception.
    EXPECT_TRUE(pSmi->ExchangeCmd16(abData, 6).empty()) << "not a multiple of 4: the transport refuses";
    // The unit exchange writes at the address and answers what the unit holds.
    EXPECT_THAT(pSmi->ExchangeCmd10(3, 0x20, 8, abData), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    uint8_t abBack[8] = {};
    // Reads the unit back with the plain transfer, at the same address and unit, to show that the
    // exchange really wrote.
    ASSERT_EQ(pSmi->ReadTransDataBlock(0x20, abBack, 8, 3), 0);
    EXPECT_EQ(std::memcmp(abBack, abData, 8), 0);
}

TEST_F(CKx100Fixture, SendsGoOutWhateverTheScratchSize)
{
    const auto pSmi = Smi();
    const uint8_t abData[8] = {9, 9, 9, 9, 8, 8, 8, 8};
    // Marks the journal here, so that Sent below returns the requests made after this point.
    Mark();
    EXPECT_EQ(pSmi->SendCmd27(4, abData, 0), 0);
    // The last argument changes from 0 to 2, yet the call must send the same eight bytes.
    EXPECT_EQ(pSmi->SendCmd27(4, abData, 2), 0);
    const auto vSent = Sent(QK_IOC_SMI_FETCH);
    ASSERT_EQ(vSent.size(), 2u);
    for (const T_SIM_JOURNAL& st : vSent)
        EXPECT_EQ(st.abHead[4], 8) << "eight bytes go out";
    EXPECT_EQ(std::memcmp(FirmwareSetter(Sim(), Die(0), SMI_CMD_27)->abData, abData, 8), 0);
    EXPECT_EQ(pSmi->SendCmd17(abData, 8), 0);
    EXPECT_EQ(FirmwareSetter(Sim(), Die(0), SMI_CMD_17)->nLen, 8u);
}

// The block has seven slots; a caller's count of eight (the card's functions) must not write an eighth.
TEST_F(CKx100Fixture, SlotLoopsStopAtTheBlocksOwnSlots)
{
    const auto pSmi = Smi();
    qktools_dev_info_t stInfo{};
    SetFieldText(stInfo.unid, "QKSN0001");
    const auto pDev = std::make_shared<CDevice>(&stInfo);
    struct T_SLOT_OP
    {
        const char* pcName;
        std::function<int(void*, unsigned)> fn;
        // Byte offset within a slot, not within the block; the check below adds the start of the
        // last slot.
        uint64_t nAt;   // a byte of the last slot the operation writes
    };
    const T_SLOT_OP astOps[] = {
        {"GetEccStatus", [&](void* pv, unsigned n) { return pSmi->GetEccStatus(pv, n); }, QK_VGPU_VF_ECC_AT},
        {"FillVgpuVfNames", [&](void* pv, unsigned n) { return pSmi->FillVgpuVfNames(pDev, pv, n); },
         QK_VGPU_VF_NAME_AT},
    };
    for (const T_SLOT_OP& t : astOps)
    {
        SCOPED_TRACE(t.pcName);
        // Exactly the block's size on the heap: a write past it is an overflow the sanitizer reports.
        std::unique_ptr<uint8_t[]> pBlock(new uint8_t[QK_VGPU_BLOCK_SLOTS * QK_VGPU_VF_SLOT]());
        // Asks for eight slots where seven exist and still expects success, so the count is cut
        // down and not refused.
        ASSERT_EQ(t.fn(pBlock.get(), QK_VGPU_BLOCK_SLOTS + 1), 0);
        // The block was allocated zeroed, so a nonzero byte here proves that the loop reached slot
        // 6 and did not stop short.
        EXPECT_NE(pBlock[(QK_VGPU_BLOCK_SLOTS - 1) * QK_VGPU_VF_SLOT + t.nAt], 0) << "the last slot is written";
    }
}

TEST_F(CKx100Fixture, EccStatusGoesIntoEveryVfSlotAsked)
{
    const auto pSmi = Smi();
    const size_t nSlots = 3;
    // Room for three slots though two are asked for; the third shows whether the count is kept.
    std::vector<uint8_t> vBlock(QK_VGPU_VF_SLOT * nSlots, 0xEE);
    ASSERT_EQ(pSmi->GetEccStatus(vBlock.data(), 2), 0);
    auto Ecc = [&](size_t k) {
        uint32_t n;
        // Copied out, as the offset inside a byte buffer need not be aligned for a 32-bit read.
        std::memcpy(&n, vBlock.data() + k * QK_VGPU_VF_SLOT + QK_VGPU_VF_ECC_AT, sizeof n);
        return n;
    };
    EXPECT_EQ(Ecc(0), 1u);
    EXPECT_EQ(Ecc(1), 1u);
    EXPECT_EQ(Ecc(2), 0xEEEEEEEEu) << "a slot past the count is untouched";
    ASSERT_EQ(SetCardJson(Sim(), 0, "fw_unsupported", "[48]"), 0);
    EXPECT_EQ(pSmi->GetEccStatus(vBlock.data(), 2), -1);
}
