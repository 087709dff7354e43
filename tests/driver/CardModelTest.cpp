/*
 * Checks the lookups over gCardTypeTable: board code to work mode, work mode to board code, and
 * single values such as die count and power cap. The searches go through the rows in order and
 * compare over a limited length, so a shortened card type can be answered by an earlier,
 * longer-named row. Expected values therefore depend on row order as much as on row content.
 * Captured output pins the lines printed along the way.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ModelsTestSupport.h"
#include "driver/CardModel.h"

using namespace qktools;

namespace {

struct T_WORK_MODE_CASE
{
    const char* pcName;
    int nDieCount;
    const char* pcBbox;
    const char* pcCardType;
    const char* pcExpect;   // null: the lookup answers null
};

// Codes are compared over four characters a die, or over the given code if that is shorter: with
// one die "A001XXXX" and "A0" both find "A001". The first row that fits the card type and has
// codes long enough decides, even if it lacks the code, which gives "Unknown". Unusable arguments
// give null instead.
const T_WORK_MODE_CASE kaWorkMode[] = {
    {"Qk1uTransCoding", 1, "V001", "QK1U", "Trans-Coding"},
    {"Qk1uDecoderAi", 1, "A001", "QK1U", "Decoder-AI"},
    {"LowerCaseBoth", 1, "a001", "qk1u", "Decoder-AI"},
    {"Qk10FoundInQk100Row", 4, "A001A001A001A001", "QK10", "AI-Only"},
    {"Qk100RowDecidesAndLacksCode", 4, "V001V001V001V001", "QK10", "Unknown"},
    {"ShortCodesPassedOverQk1vDecides", 2, "A001A001", "QK1", "Unknown"},
    {"Qk1vTransCoding", 2, "V001V001", "QK1", "Trans-Coding"},
    {"LongerBboxComparedOverDieChars", 1, "A001XXXX", "QK1U", "Decoder-AI"},
    {"ShorterBboxComparedOverOwnLength", 1, "A0", "QK1U", "Decoder-AI"},
    {"Qk1LFifthMode", 2, "A005A005", "QK1L", "Customization1"},
    {"NoRowMatches", 1, "V001", "ZZ9", "Unknown"},
    {"NullBbox", 1, nullptr, "QK1U", nullptr},
    {"EmptyBbox", 1, "", "QK1U", nullptr},
    {"ZeroDies", 0, "V001", "QK1U", nullptr},
    {"NegativeDies", -1, "V001", "QK1U", nullptr},
    {"NullCardType", 1, "V001", nullptr, nullptr},
};

void PrintTo(const T_WORK_MODE_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class CWorkModeTest : public testing::TestWithParam<T_WORK_MODE_CASE>
{
};

TEST_P(CWorkModeTest, AnswersFromTable)
{
    const T_WORK_MODE_CASE& c = GetParam();
    const char* pcGot = GetCardWorkMode(c.nDieCount, c.pcBbox, c.pcCardType);
    if (!c.pcExpect)
        EXPECT_EQ(pcGot, nullptr);
    else
        EXPECT_STREQ(pcGot, c.pcExpect);
}

INSTANTIATE_TEST_SUITE_P(CardModel, CWorkModeTest, testing::ValuesIn(kaWorkMode),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

struct T_BBOX_CASE
{
    const char* pcName;
    int nDieCount;
    const char* pcMode;
    const char* pcCardType;
    const char* pcExpect;
    int nValid;
};

// The mode name is cut the same way: one die compares four characters, so "Decoder-XXXX" is looked
// up as "Deco" and yields A001, while four dies compare up to sixteen and see the full name.
const T_BBOX_CASE kaBbox[] = {
    {"TranPrefixOnQm600", 1, "Tran", "QM600", "V001", 1},
    {"FullNameQk16", 4, "AI-Only", "QK16", "A002A002A002A002", 1},
    {"ModeAbsentInDecidingRow", 4, "Trans-Coding", "QK16", "Unknown", 0},
    {"ComparedOverDieCharsOnly", 1, "Decoder-XXXX", "QK1U", "A001", 1},
    {"EmptyMode", 1, "", "QK1U", nullptr, 0},
    {"ZeroDies", 0, "Tran", "QM600", nullptr, 0},
};

void PrintTo(const T_BBOX_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class CBboxTypeTest : public testing::TestWithParam<T_BBOX_CASE>
{
};

TEST_P(CBboxTypeTest, CodeAndValidityAgree)
{
    const T_BBOX_CASE& c = GetParam();
    const char* pcGot = GetCardBboxType(c.nDieCount, c.pcMode, c.pcCardType);
    if (!c.pcExpect)
        EXPECT_EQ(pcGot, nullptr);
    else
        EXPECT_STREQ(pcGot, c.pcExpect);
    // Card type and mode are swapped here compared with GetCardBboxType. Both are plain strings,
    // so the compiler does not notice a mix-up. Null and "Unknown" both count as not valid.
    EXPECT_EQ(IsCardWorkModeValid(c.nDieCount, c.pcCardType, c.pcMode), c.nValid);
}

INSTANTIATE_TEST_SUITE_P(CardModel, CBboxTypeTest, testing::ValuesIn(kaBbox),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace

// Spot checks at fixed indexes: a row inserted or moved changes which row a shortened name meets
// first.
TEST(CardModel, TableHasItsRowsInOrder)
{
    EXPECT_STREQ(gCardTypeTable[0].name, "QK1U");
    EXPECT_STREQ(gCardTypeTable[13].modes[4].mode_name, "Customization1");
    EXPECT_EQ(gCardTypeTable[13].modes[5].mode_name[0], '\0');
    EXPECT_STREQ(gCardTypeTable[27].name, "JT1000");
    EXPECT_EQ(gCardTypeTable[25].power_cap_w, 75u);
}

// The answer for an unknown card differs by lookup: -1 for the die count, but 0 for the power cap,
// which callers cannot take for a real limit.
TEST(CardModel, SingleRowLookups)
{
    EXPECT_EQ(GetCardDieNum("QK1"), 1);   // row 0 "QK1U" matches first
    EXPECT_EQ(GetCardDieNum("QK100"), 8);
    EXPECT_EQ(GetCardDieNum("nothing"), -1);
    EXPECT_EQ(GetCardDieNum(nullptr), -1);
    EXPECT_EQ(GetCardPowerCap("QK12"), 250);
    EXPECT_EQ(GetCardPowerCap("nothing"), 0);
    EXPECT_EQ(GetCardPowerCap(""), 37);   // an empty card type matches row 0
    EXPECT_EQ(GetCardTypeFlag("QR1S"), 1);
    EXPECT_EQ(GetCardTypeFlag("QR1P"), 0);
    EXPECT_EQ(GetCardTypeFlag(nullptr), 0);
    EXPECT_EQ(IsCardDieNumEqual("QK16", 4), 1);
    EXPECT_EQ(IsCardDieNumEqual("QK16", 2), 0);
    EXPECT_EQ(IsCardDieNumEqual("nothing", 1), 0);
}

// Counts from 0 up to the row's four dies are supported. Compared as unsigned, -1 becomes a huge
// number and fails the same upper bound.
TEST(CardModel, DieNumSupportedIsUnsigned)
{
    for (int n = 0; n <= 4; ++n)
        EXPECT_EQ(IsCardDieNumSupported("QK16", n), 1) << n;
    EXPECT_EQ(IsCardDieNumSupported("QK16", 5), 0);
    EXPECT_EQ(IsCardDieNumSupported("QK16", -1), 0);
    EXPECT_EQ(IsCardDieNumSupported(nullptr, 1), 0);
}

// The last argument selects which of the row's names is compared: "QP1" fits kinds 0 and 2, "QP1M"
// fits kind 1, and kind 3 matches neither expectation of "QP1".
TEST(CardModel, BinTypeByKindFromFirstMatchingRow)
{
    // "QP1M" is answered by row 22 "QP1MT", the first to match over four characters.
    EXPECT_EQ(CheckCardBinType("QP1M", "QP1", 0), 1);
    EXPECT_EQ(CheckCardBinType("QP1M", "QP1", 2), 1);
    EXPECT_EQ(CheckCardBinType("QP1M", "QP1", 1), 0);
    EXPECT_EQ(CheckCardBinType("QP1M", "QP1", 3), 0);
    EXPECT_EQ(CheckCardBinType("QP1M", "QP1M", 1), 1);
    EXPECT_EQ(CheckCardBinType("QP1M", "qp1", 0), 0);   // exact comparison
    EXPECT_EQ(CheckCardBinType(nullptr, "QP1", 0), 0);
    EXPECT_EQ(CheckCardBinType("QP1M", nullptr, 0), 0);
}

TEST(CardModel, NullCardTypeLinesAndDebugLines)
{
    qktest::CLogLevelGuard oLevel(DEBUG);
    EXPECT_EQ(qktest::CaptureStdout([] { EXPECT_EQ(GetCardPowerCap(nullptr), 0); }), "[ERROR:] Input cardtype is null.\n");
    EXPECT_EQ(qktest::CaptureStdout([] { EXPECT_EQ(IsCardDieNumEqual(nullptr, 1), 0); }),
              "[ERROR:] Input cardtype is null.\n");
    EXPECT_EQ(qktest::CaptureStdout([] { GetCardPowerCap("ZZ"); }), "[DEBUG:] Can not find cardtype ZZ power cap.\n");
    // The three escaped bytes form one UTF-8 character of the printed line. The space after them
    // also ends the hex escape, which would otherwise absorb a following digit.
    EXPECT_EQ(qktest::CaptureStdout([] { CheckCardBinType("QK1U", "U2", 0); }),
              "[DEBUG:] serialBl0Name: U2, binCardType: U2 , strlen\xEF\xBC\x9B 2\n");
    const std::string str = qktest::CaptureStdout([] { GetCardBboxType(1, "Tran", "QM600"); });
    EXPECT_TRUE(qktest::Contains(str, "[DEBUG:] Find cardtype QM600 bboxmode Tran bboxtype begin.\n"));
    EXPECT_TRUE(qktest::Contains(str, "[DEBUG:] find cardtype QM600.\n"));
    EXPECT_TRUE(qktest::Contains(str, "[DEBUG:] find bbox type V001.\n"));
}
