/*
 * Pins how text is classified and converted to numbers, and how numbers turn back into fixed-width
 * hex. Most tests run one table of literals through several functions, so that these cannot drift
 * apart. StrToU64 and StrToULL are lenient and convert the leading digits, while StrToInt,
 * CStrToU64 and StrToNumber refuse text that is not a number as a whole: "12ab" gives 12 in the
 * first group and 0 or an error in the second. The list parser is checked for its numbers, its
 * return code and its printed message together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "UtilTestSupport.h"
#include "log/NumberText.h"

using namespace qktools;

namespace {
constexpr uint64_t kU64Max = UINT64_MAX;
}

TEST(NumberText, PrefixSelectsBase)
{
    // Empty text, a bare prefix and a word all give 0, so a caller cannot tell them from a real
    // zero.
    struct
    {
        const char* pcText;
        uint64_t nExpect;
    } const kaCases[] = {
        {"0x1F", 31},
        {"0XfF", 255},
        {"0B101", 5},
        {"0b102", 2}, // stops at the first non-binary digit
        {"017", 17},  // a leading zero is no octal prefix
        {"abc", 0},
        {"12ab", 12},
        {"", 0},
        {"0x", 0},
        {"0b", 0},
        {"18446744073709551615", kU64Max},
        {"18446744073709551616", kU64Max}, // out of range: the largest value
        {"0x10000000000000000", kU64Max},
    };
    for (const auto& stCase : kaCases)
    {
        EXPECT_EQ(StrToU64(stCase.pcText), stCase.nExpect) << stCase.pcText;
        EXPECT_EQ(StrToULL(stCase.pcText), stCase.nExpect) << stCase.pcText;
    }
}

TEST(NumberText, Classifiers)
{
    // Empty text is the row where IsAllDigits and IsDecString part: it holds no non-digit, yet is
    // no number.
    struct
    {
        const char* pcText;
        bool bHex, bBin, bDec, bAllDigits;
    } const kaCases[] = {
        {"0x", false, false, false, false},
        {"0x1aF", true, false, false, false},
        {"0X0", true, false, false, false},
        {"0x1g", false, false, false, false},
        {"0b", false, false, false, false},
        {"0B01", false, true, false, false},
        {"0b012", false, false, false, false},
        {"0b1f", false, false, false, false},
        {"", false, false, false, true},
        {"0123", false, false, true, true},
        {"12a", false, false, false, false},
        {"-1", false, false, false, false},
        {" 1", false, false, false, false},
    };
    for (const auto& stCase : kaCases)
    {
        EXPECT_EQ(IsHexString(stCase.pcText), stCase.bHex) << stCase.pcText;
        EXPECT_EQ(IsBinString(stCase.pcText), stCase.bBin) << stCase.pcText;
        EXPECT_EQ(IsDecString(stCase.pcText), stCase.bDec) << stCase.pcText;
        EXPECT_EQ(IsAllDigits(stCase.pcText), stCase.bAllDigits) << stCase.pcText;
        // The expected value is derived from the three bases and leaves bAllDigits out, so empty
        // text must not count as a number.
        EXPECT_EQ(IsNumberString(stCase.pcText), stCase.bHex || stCase.bBin || stCase.bDec) << stCase.pcText;
    }
}

TEST(NumberText, StrictConversions)
{
    // 0xFFFFFFFF has its low 32 bits all set, which reads as -1 in an int. The last row exceeds 64
    // bits; its clamped value ends in the same bits and gives -1 as well.
    struct
    {
        const char* pcText;
        int nInt;
        uint64_t nU64;
        int nNumberRet;
    } const kaCases[] = {
        {"12ab", 0, 0, -1},
        {"0b11", 3, 3, 0},
        {"0x10", 16, 16, 0},
        {"42", 42, 42, 0},
        {"", 0, 0, -1},
        {"-5", 0, 0, -1},
        {"0xFFFFFFFF", -1, 0xFFFFFFFF, 0}, // the long is cut to int
        {"0x1FFFFFFFFFFFFFFFF", -1, kU64Max, 0},
    };
    for (const auto& stCase : kaCases)
    {
        EXPECT_EQ(StrToInt(stCase.pcText), stCase.nInt) << stCase.pcText;
        EXPECT_EQ(CStrToU64(stCase.pcText), stCase.nU64) << stCase.pcText;
        // A marker that must survive a refusal: the output is written on success only.
        uint64_t nOut = 777;
        EXPECT_EQ(StrToNumber(stCase.pcText, &nOut), stCase.nNumberRet) << stCase.pcText;
        EXPECT_EQ(nOut, stCase.nNumberRet == 0 ? stCase.nU64 : 777u) << stCase.pcText;
    }
    // Null is answered differently from refused text, which gives 0 in both functions.
    EXPECT_EQ(StrToInt(nullptr), -1);
    EXPECT_EQ(CStrToU64(nullptr), kU64Max);
    EXPECT_EQ(StrToNumber("1", nullptr), -1);
}

TEST(NumberText, FixedWidthHex)
{
    // The digits are lower case and zero-filled to 16 or 8 places, so 0xABCDEF gains two zeros.
    EXPECT_EQ(U64ToHexString(0x1234), "0x0000000000001234");
    EXPECT_EQ(U64ToHexString(kU64Max), "0xffffffffffffffff");
    EXPECT_EQ(U32ToHexString(0xABCDEF), "0x00abcdef");
    EXPECT_EQ(U32ToHexString(0), "0x00000000");
}

struct T_LIST_CASE
{
    const char* pcName;
    std::vector<std::string> vecArgs;
    int nRet;
    std::vector<int> vecNumbers;
    const char* pcPrinted;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of raw
// bytes; it must stay in the namespace of the struct.
void PrintTo(const T_LIST_CASE& stCase, std::ostream* pOs)
{
    *pOs << stCase.pcName;
}

class CNumberListTest : public ::testing::TestWithParam<T_LIST_CASE>
{
};

TEST_P(CNumberListTest, ParsesOrRefuses)
{
    const T_LIST_CASE& stCase = GetParam();
    // The old 99 must be gone afterwards, which proves that the list is replaced and not appended
    // to, even with no arguments or an error.
    std::vector<int> vecOut{99};
    int nRet = 1;
    EXPECT_EQ(qktest::CaptureStdout([&] { nRet = ParseNumberList(stCase.vecArgs, vecOut); }), stCase.pcPrinted);
    EXPECT_EQ(nRet, stCase.nRet);
    EXPECT_EQ(vecOut, stCase.vecNumbers);
}

// Ranges include both ends, so "4-6" adds 4, 5 and 6. "ALL" drops the 2 before it and ends the
// parse before x is looked at. 4294967293 to 4294967295 become -3 to -1 as int, and the range must
// end there instead of wrapping to 0. An error also discards numbers already read, such as the 1
// before "5-3".
INSTANTIATE_TEST_SUITE_P(
    NumberList, CNumberListTest,
    ::testing::Values(
        T_LIST_CASE{"NumbersAndRange", {"1", "4-6"}, 0, {1, 4, 5, 6}, ""},
        T_LIST_CASE{"AllEndsTheParse", {"2", "ALL", "x"}, 0, {-1}, ""},
        T_LIST_CASE{"EmptyArgIsZero", {""}, 0, {0}, ""},
        T_LIST_CASE{"EqualEnds", {"7-7"}, 0, {7}, ""},
        T_LIST_CASE{"NoArgs", {}, 0, {}, ""},
        T_LIST_CASE{"UpperBoundEnds", {"4294967293-4294967295"}, 0, {-3, -2, -1}, ""},
        T_LIST_CASE{"Descending",
                    {"1", "5-3"},
                    NUMBER_LIST_BAD_ARG,
                    {},
                    "[System Error] Number 5 should be smaller than number 3\n"},
        T_LIST_CASE{"TrailingDash", {"3-"}, NUMBER_LIST_BAD_ARG, {}, "[System Error] Parammeter 3- error.\n"},
        T_LIST_CASE{"TwoDashes", {"1-2-3"}, NUMBER_LIST_BAD_ARG, {}, "[System Error] Parammeter 1-2-3 error.\n"},
        T_LIST_CASE{"Word", {"x"}, NUMBER_LIST_BAD_ARG, {}, "[System Error] Parammeter x error.\n"},
        T_LIST_CASE{"LeadingDash",
                    {"-3"},
                    NUMBER_LIST_BAD_ARG,
                    {},
                    "[System Error] Please enter numbers on both sides of '-'\n"},
        T_LIST_CASE{"LetterSide",
                    {"1-b"},
                    NUMBER_LIST_BAD_ARG,
                    {},
                    "[System Error] Please enter numbers on both sides of '-'\n"}),
    [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
