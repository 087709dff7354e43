/*
 * Checks how text is put into and read from fixed-size character fields, where a full field
 * carries no NUL. Each table row runs one writer on a field of six 'x' bytes and compares all six
 * afterwards, so the rows also show which writers leave the tail alone, clear it or refuse. The
 * reader is checked separately for stopping at a NUL or at the array end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/FieldText.h"

using namespace qktools;

namespace {

using Field = char[6];

struct T_WRITE_CASE
{
    const char* pcName;
    // Takes the array by reference so that its size stays in the type; a pointer would lose the
    // six.
    std::function<void(Field&)> fnWrite;
    std::string strField;   // the six bytes afterwards; the field started as "xxxxxx"
};

// Expected values with a NUL inside need the explicit length 6, or std::string would end at that
// NUL. Some literals are split before "b" because the hex escape would otherwise swallow it as
// another digit. In SetCutBeforeASplitCharacter, four letters and a three-byte character make
// seven bytes, so the cut moves from 6 back to 4 and a NUL follows.
const T_WRITE_CASE kaWrites[] = {
    {"SetShort", [](Field& ac) { SetFieldText(ac, "abc"); }, std::string("abc\0xx", 6)},
    {"SetFullHasNoNul", [](Field& ac) { SetFieldText(ac, "abcdef"); }, "abcdef"},
    {"SetLongIsCut", [](Field& ac) { SetFieldText(ac, "abcdefgh"); }, "abcdef"},
    {"OverlayKeepsTheRest", [](Field& ac) { OverlayFieldText(ac, "abc"); }, "abcxxx"},
    {"CTextClearsTheRest", [](Field& ac) { SetFieldCText(ac, "abc"); }, std::string("abc\0\0\0", 6)},
    {"CTextEndsInside", [](Field& ac) { SetFieldCText(ac, "abcdefgh"); }, std::string("abcde\0", 6)},
    {"CTextToAShorterLimit", [](Field& ac) { SetFieldCText(ac, "abcdefgh", 2); }, std::string("ab\0\0\0\0", 6)},
    {"CTextOfNullClears", [](Field& ac) { SetFieldCText(ac, static_cast<const char*>(nullptr)); }, std::string(6, '\0')},
    {"CTextOfAString", [](Field& ac) { SetFieldCText(ac, std::string("abcdefgh")); }, std::string("abcde\0", 6)},
    {"TakeWhole", [](Field& ac) { EXPECT_TRUE(TakeFieldText(ac, "abcde")); }, std::string("abcde\0", 6)},
    {"TakeEmpty", [](Field& ac) { EXPECT_TRUE(TakeFieldText(ac, "")); }, std::string(6, '\0')},
    {"TakeTooLongLeavesTheField", [](Field& ac) { EXPECT_FALSE(TakeFieldText(ac, "abcdef")); }, "xxxxxx"},
    // A cut never splits a UTF-8 character (\xE2\x82\xAC is three bytes, \xF0\x9F\x98\x80 four).
    {"SetCutBeforeASplitCharacter", [](Field& ac) { SetFieldText(ac, "abcd\xE2\x82\xAC"); }, std::string("abcd\0x", 6)},
    {"SetWholeCharacterAtTheEnd", [](Field& ac) { SetFieldText(ac, "ab\xF0\x9F\x98\x80z"); }, "ab\xF0\x9F\x98\x80"},
    {"OverlayCutBeforeASplitCharacter", [](Field& ac) { OverlayFieldText(ac, "abc\xF0\x9F\x98\x80"); }, "abcxxx"},
    {"CTextCutBeforeASplitCharacter", [](Field& ac) { SetFieldCText(ac, "ab\xF0\x9F\x98\x80"); },
     std::string("ab\0\0\0\0", 6)},
    {"CTextWholeCharacterAtTheEnd", [](Field& ac) { SetFieldCText(ac, std::string("a\xF0\x9F\x98\x80" "b")); },
     std::string("a\xF0\x9F\x98\x80\0", 6)},
    {"CTextLimitInsideACharacter", [](Field& ac) { SetFieldCText(ac, "a\xC3\xA9" "b", 2); }, std::string("a\0\0\0\0\0", 6)},
    {"StrayContinuationBytesCutWhereTheyStand", [](Field& ac) { SetFieldText(ac, "abcde\x80\x80"); }, "abcde\x80"},
};

class CFieldWriteTest : public ::testing::TestWithParam<T_WRITE_CASE>
{
};

} // namespace

TEST_P(CFieldWriteTest, LeavesExactlyTheseBytes)
{
    Field ac;
    std::memset(ac, 'x', sizeof ac);
    GetParam().fnWrite(ac);
    // The length is given because a full field has no NUL to stop at.
    EXPECT_EQ(std::string(ac, sizeof ac), GetParam().strField);
}

INSTANTIATE_TEST_SUITE_P(Writers, CFieldWriteTest, ::testing::ValuesIn(kaWrites),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(FieldText, ReadStopsAtTheNulOrTheFieldEnd)
{
    const char acFull[4] = {'a', 'b', 'c', 'd'};
    const char acShort[4] = {'a', '\0', 'c', 'd'};
    EXPECT_EQ(FieldText(acFull), "abcd");
    EXPECT_EQ(FieldText(acShort), "a");
}
