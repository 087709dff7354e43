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
    std::function<void(Field&)> fnWrite;
    std::string strField;   // the six bytes afterwards; the field started as "xxxxxx"
};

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
