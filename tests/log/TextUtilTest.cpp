/*
 * Checks the text helpers and the wildcard matcher of the log library against tables of inputs and
 * expected results. Trim, prefix and split cases run in plain loops that stream the failing input;
 * wildcard and byte-escaping rows are parameterized, so each row runs as a test with its own name.
 * Functions that take writable text get a fresh copy for every call, so no case depends on what an
 * earlier one left behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log/TextUtil.h"
#include "log/Wildcard.h"

using namespace qktools;

using StrVec = std::vector<std::string>;

TEST(TextTrim, EndsAndWhiteSpaceOnly)
{
    // The three results belong to separate calls on the same input. Three blanks tell them apart:
    // SkipSpaces gives "", TrimRight leaves " ", and Trim still ends at "".
    struct
    {
        const char* pcIn;
        const char* pcSkip;
        const char* pcTrimRight;
        const char* pcTrim;
    } const kaCases[] = {
        {"", "", "", ""},
        {"   ", "", " ", ""}, // TrimRight never removes the first character
        {" \t ab c \n", "ab c \n", " \t ab c", "ab c"},
        {"x", "x", "x", "x"},
        {"x  ", "x  ", "x", "x"},
    };
    for (const auto& stCase : kaCases)
    {
        // One copy per function: they take a writable char*, and a cut made by one would change
        // the input of the next.
        std::string strA = stCase.pcIn;
        std::string strB = stCase.pcIn;
        std::string strC = stCase.pcIn;
        EXPECT_STREQ(SkipSpaces(strA.data()), stCase.pcSkip) << '"' << stCase.pcIn << '"';
        EXPECT_STREQ(TrimRight(strB.data()), stCase.pcTrimRight) << '"' << stCase.pcIn << '"';
        EXPECT_STREQ(Trim(strC.data()), stCase.pcTrim) << '"' << stCase.pcIn << '"';
    }
}

TEST(TextCompare, CaseInsensitiveEquality)
{
    EXPECT_TRUE(CharEqualNoCase('Q', 'q'));
    // 0x151 & 0xFF is 0x51, which is 'Q', so it equals 'q'.
    EXPECT_TRUE(CharEqualNoCase(0x151, 'q')) << "only the low 8 bits count";
    // '[' (0x5B) and '{' (0x7B) differ in bit 0x20 alone, just as the two cases of a letter do.
    // Ignoring that bit for characters that are not letters would fail here.
    EXPECT_FALSE(CharEqualNoCase('[', '{'));

    EXPECT_TRUE(StrEqualNoCase("KX100-Pro", "kx100-pro"));
    EXPECT_FALSE(StrEqualNoCase("kx100", "kx1000"));
    EXPECT_TRUE(StrEqualNoCase("", ""));

    // A null pointer counts as an empty string: equal to "" and to another null, but not to "a".
    EXPECT_TRUE(CStrEqualNoCase(nullptr, ""));
    EXPECT_TRUE(CStrEqualNoCase(nullptr, nullptr));
    EXPECT_TRUE(CStrEqualNoCase("Die", "dIE"));
    EXPECT_FALSE(CStrEqualNoCase("die", "dies"));
    EXPECT_FALSE(CStrEqualNoCase("a", nullptr));
}

TEST(TextCompare, PrefixEquality)
{
    // The compared length m is the smaller of n and the length of b, so the order of the arguments
    // matters. "abcd" against "ab" with n = 10 compares 2 characters and is equal; swapped, it
    // would compare 4 and fail. When m is zero or negative nothing is compared and the result is
    // true.
    struct
    {
        const char* pcA;
        const char* pcB;
        int n;
        bool bExpect;
    } const kaCases[] = {
        {"QK100x", "qk100", 5, true},
        {"QK1", "qk100", 5, false}, // a is shorter than the compared length
        {"QK1", "qk100", 3, true},
        {"ab", "ABCD", 2, true},
        {"AB", "abcd", 10, false}, // m is b's length, 4
        {"abcd", "ab", 10, true},
        {"", "", 3, true},
        {"xyz", "", 3, true},
        {"abc", "xyz", 0, true},
        {"abc", "xyz", -1, true},
    };
    for (const auto& stCase : kaCases)
        EXPECT_EQ(StrNEqualNoCase(stCase.pcA, stCase.pcB, stCase.n), stCase.bExpect)
            << stCase.pcA << " / " << stCase.pcB << " / " << stCase.n;
}

TEST(TextCompare, SubstringIgnoringCase)
{
    // Kept in one variable because EXPECT_EQ compares the returned pointers by address, not the
    // text they point to.
    const char* pcHay = "xxHeLLo";
    EXPECT_EQ(StrStrNoCase(pcHay, "hello"), pcHay + 2);
    EXPECT_EQ(StrStrNoCase(pcHay, ""), pcHay);
    EXPECT_EQ(StrStrNoCase(pcHay, "lo"), pcHay + 5);
    EXPECT_EQ(StrStrNoCase(pcHay, "hellox"), nullptr);
    // An empty text gives null even for an empty search string, unlike strstr, which would return
    // the text itself.
    EXPECT_EQ(StrStrNoCase("", ""), nullptr);
    EXPECT_EQ(StrStrNoCase(nullptr, "a"), nullptr);
    EXPECT_EQ(StrStrNoCase("a", nullptr), nullptr);
}

TEST(TextSplit, PiecesBetweenDelimiters)
{
    // The two functions differ only in the piece after a final delimiter: "a,b,,c," gives four
    // pieces with SplitString and five, the last one empty, with SplitStringAppend. Empty pieces
    // in front or in the middle are kept by both, and an empty delimiter leaves the text whole.
    struct
    {
        const char* pcText;
        const char* pcDelim;
        StrVec vecPieces;
        StrVec vecAppendPieces;
    } const kaCases[] = {
        {"a,b,,c,", ",", {"a", "b", "", "c"}, {"a", "b", "", "c", ""}},
        {"abc", ",", {"abc"}, {"abc"}},
        {"", ",", {}, {""}},
        {",", ",", {""}, {"", ""}},
        {",a", ",", {"", "a"}, {"", "a"}},
        {"a::b::", "::", {"a", "b"}, {"a", "b", ""}},
        {"3-", "-", {"3"}, {"3", ""}},
        {"abc", "", {"abc"}, {"abc"}},
    };
    for (const auto& stCase : kaCases)
    {
        EXPECT_EQ(SplitString(stCase.pcText, stCase.pcDelim), stCase.vecPieces)
            << '"' << stCase.pcText << "\" on \"" << stCase.pcDelim << '"';
        // Needs a named string because the call appends the delimiter to it: "3-" split on "-"
        // leaves "3--" behind.
        std::string strText = stCase.pcText;
        EXPECT_EQ(SplitStringAppend(strText, stCase.pcDelim), stCase.vecAppendPieces)
            << '"' << stCase.pcText << "\" on \"" << stCase.pcDelim << '"';
        EXPECT_EQ(strText, std::string(stCase.pcText) + stCase.pcDelim) << "the caller's text keeps the delimiter";
    }
}

TEST(TextRandom, LowerLettersOfLength)
{
    // Zero and negative lengths give an empty string instead of an error.
    EXPECT_EQ(RandomLowerString(0), "");
    EXPECT_EQ(RandomLowerString(-3), "");
    const std::string str = RandomLowerString(200);
    ASSERT_EQ(str.size(), 200u);
    EXPECT_EQ(str.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

struct T_GLOB_CASE
{
    const char* pcName;
    const char* pcPattern;
    const char* pcText;
    int nNocase;
    int nExpect;
};

// GoogleTest finds this overload through the argument's type. Without it a failing row would be
// shown as the raw bytes of the struct.
void PrintTo(const T_GLOB_CASE& stCase, std::ostream* pOs)
{
    *pOs << stCase.pcName;
}

class CWildcardTest : public ::testing::TestWithParam<T_GLOB_CASE>
{
};

// Both texts sit in heap blocks of exactly their length, so a read past either is caught by ASan.
TEST_P(CWildcardTest, MatchesWholeText)
{
    const T_GLOB_CASE& stCase = GetParam();
    const size_t nPat = std::strlen(stCase.pcPattern);
    const size_t nStr = std::strlen(stCase.pcText);
    // There is no room for a terminator, so the passed lengths alone must bound the match. An
    // empty pattern or text gives a zero-length array, which is still a valid pointer for memcpy
    // and the call.
    auto pPat = std::make_unique<char[]>(nPat);
    auto pStr = std::make_unique<char[]>(nStr);
    std::memcpy(pPat.get(), stCase.pcPattern, nPat);
    std::memcpy(pStr.get(), stCase.pcText, nStr);
    EXPECT_EQ(WildcardMatchLen(pPat.get(), static_cast<int>(nPat), pStr.get(), static_cast<int>(nStr), stCase.nNocase),
              stCase.nExpect);
    // The same row goes through the zero-terminated form, which must agree with the form that
    // takes lengths.
    EXPECT_EQ(WildcardMatch(stCase.pcPattern, stCase.pcText, stCase.nNocase), stCase.nExpect);
}

// The last two numbers are the ignore-case flag and the expected result. Some rows pin down
// unusual rules: range ends may come in either order, so "[c-a]" matches "b"; an escaped class
// member is compared exactly even when case is ignored; a class without ']' runs to the end of the
// pattern. Hence "[^" excludes nothing and matches "x", while "[" holds nothing and matches
// nothing.
const T_GLOB_CASE kaGlobCases[] = {
    {"StarSuffixNocase", "*.bin", "core_0.BIN", 1, 1},
    {"StarSuffixExact", "*.bin", "core_0.BIN", 0, 0},
    {"NegatedRangeMiss", "[^a-c]x", "dx", 0, 1},
    {"NegatedRangeHit", "[^a-c]x", "bx", 0, 0},
    {"EscapedStar", "a\\*", "a*", 0, 1},
    {"EscapedStarIsNoStar", "a\\*", "ab", 0, 0},
    {"EscapedStarNeedsChar", "a\\*", "a", 0, 0},
    {"TrailingBackslashLiteral", "a\\", "a\\", 0, 1},
    {"EmptyBoth", "", "", 0, 1},
    {"EmptyPattern", "", "a", 0, 0},
    {"StarOnEmpty", "*", "", 0, 1},
    {"StarsOnEmpty", "***", "", 0, 1},
    {"StarThenCharOnEmpty", "*a", "", 0, 0},
    {"QuestionOnEmpty", "?", "", 0, 0},
    {"ClassOnEmpty", "[a]", "", 0, 0},
    {"TrailingStar", "a*", "a", 0, 1},
    {"TrailingStars", "a**", "a", 0, 1},
    {"MissingTail", "a*b", "a", 0, 0},
    {"TwoStars", "a*b*c", "axxbyyc", 0, 1},
    {"TwoStarsMiss", "a*b*c", "axxbyyd", 0, 0},
    {"Question", "h?llo", "hallo", 0, 1},
    {"QuestionNeedsChar", "h?llo", "hllo", 0, 0},
    {"DescendingRange", "[c-a]", "b", 0, 1},
    {"RangeNocase", "[A-C]", "b", 1, 1},
    {"RangeExact", "[A-C]", "b", 0, 0},
    {"EscapedMemberExact", "[\\A]", "a", 1, 0},
    {"EscapedBracket", "[\\]]", "]", 0, 1},
    {"UnclosedClass", "[abc", "b", 0, 1},
    {"UnclosedNegation", "[^", "x", 0, 1},
    {"LoneBracket", "[", "x", 0, 0},
    {"EmptyClass", "[]", "x", 0, 0},
    {"DashBeforeBracket", "[a-]", "-", 0, 0}, // the range a-] takes the ']'
    {"LiteralNocase", "X", "x", 1, 1},
    {"LiteralExact", "X", "x", 0, 0},
};

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Glob, CWildcardTest, ::testing::ValuesIn(kaGlobCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

// The texts are std::string rather than char pointers so that a row can hold a zero byte, as
// "a\0b" with its explicit length 3 does.
struct T_SHOWN_CASE
{
    const char* pcName;
    std::string strText;
    std::string strShown;
};

void PrintTo(const T_SHOWN_CASE& stCase, std::ostream* pOs)
{
    *pOs << stCase.pcName;
}

class CShownBytesTest : public ::testing::TestWithParam<T_SHOWN_CASE>
{
};

} // namespace

// Outside text is printed with every byte that is not printable ASCII, and the backslash, as \xNN:
// no byte of a name can drive a terminal (C0 and C1 controls, DEL) or start a line, and a name that
// spells an escape is told apart from the byte it spells.
TEST_P(CShownBytesTest, EveryByteOutsidePrintableAsciiIsEscaped)
{
    EXPECT_EQ(ShownBytes(GetParam().strText), GetParam().strShown);
}

// Bytes 0x1f and 0x7f sit just outside the printable range 0x20 to 0x7e on either side. In "\x9b"
// "2J" the literal is split because the compiler would otherwise read the 2 as another hex digit.
// The backslash row shows why it is escaped too: the four characters \x41 come out as \x5cx41, not
// as the form used for byte 0x41.
const T_SHOWN_CASE kaShownCases[] = {
    {"PrintableAsciiAsItIs", " !/09:@AZ[]_`az{}~", " !/09:@AZ[]_`az{}~"},
    {"Nul", std::string("a\0b", 3), "a\\x00b"},
    {"Tab", "a\tb", "a\\x09b"},
    {"LineBreaks", "a\r\nb", "a\\x0d\\x0ab"},
    {"TerminalEscape", "\x1b[2J", "\\x1b[2J"},
    {"LastControl", "\x1f", "\\x1f"},
    {"Delete", "a\x7f", "a\\x7f"},
    {"EightBitControlSequence", "\x9b" "2J", "\\x9b2J"},
    {"Utf8", "\xc3\xa9", "\\xc3\\xa9"},
    {"HighestByte", "\xff", "\\xff"},
    {"Backslash", "a\\x41", "a\\x5cx41"},
};

INSTANTIATE_TEST_SUITE_P(Text, CShownBytesTest, ::testing::ValuesIn(kaShownCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
