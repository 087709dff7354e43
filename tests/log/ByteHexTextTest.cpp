/*
 * Checks the conversions between bytes and hex text in both directions, from single digits up to
 * lists of arguments. Digits are tried over their whole range and just outside it. The parsers are
 * judged both by the count they return and by the bytes they leave in the caller's buffer or
 * vector.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/HexText.h"

using namespace qktools;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteHexText, DigitConversions)
{
    for (unsigned v = 0; v < 16; ++v)
    {
        EXPECT_EQ(HexDigitLower(v), "0123456789abcdef"[v]);
        EXPECT_EQ(HexDigitLower(v + 0x30), "0123456789abcdef"[v]) << "only the low 4 bits count";
        EXPECT_EQ(HexDigitUpper(static_cast<uint8_t>(v)), "0123456789ABCDEF"[v]);
        EXPECT_EQ(HexDigitValue("0123456789abcdef"[v]), static_cast<int>(v));
        EXPECT_EQ(HexDigitValue("0123456789ABCDEF"[v]), static_cast<int>(v));
    }
    // Unlike HexDigitLower, which masks its argument, the upper case form answers -1 for values
    // above 15.
    EXPECT_EQ(HexDigitUpper(16), -1);
    EXPECT_EQ(HexDigitUpper(255), -1);
    // These are mostly the direct neighbours of the accepted ranges: / and : around the decimal
    // digits, @ and G around A to F, ` and g around a to f.
    for (char c : {'G', 'g', '/', ':', '@', '`', ' ', '\0'})
        EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(ByteHexText, BytesToHex)
{
    const Bytes ab = {0x0A, 0xFF, 0x00};
    EXPECT_EQ(BytesToHex(ab.data(), 2), "0aff");
    EXPECT_EQ(BytesToHexString(ab.data(), 2, ':'), "0a:ff");
    // A separator of 0 means none; it does not put a NUL between the pairs.
    EXPECT_EQ(BytesToHexString(ab.data(), 3, 0), "0aff00");
    // The separator stands only between pairs, so a single byte has none after it.
    EXPECT_EQ(BytesToHexString(ab.data(), 1, ':'), "0a");
    EXPECT_EQ(BytesToHexString(ab.data(), 0, ':'), "");
    EXPECT_EQ(BytesToHex(ab.data(), 0), "");
    EXPECT_EQ(BytesToHex(ab.data(), -3), "");
}

TEST(ByteHexText, HexStringToBytes)
{
    uint8_t ac[8] = {};
    EXPECT_EQ(HexStringToBytes("0aff19", ac), 3);
    EXPECT_EQ(Bytes(ac, ac + 3), (Bytes{0x0A, 0xFF, 0x19}));
    EXPECT_EQ(HexStringToBytes("", ac), 0);
}

// A text of odd length ends inside a pair: the NUL must end the walk, not be stepped over.
TEST(ByteHexText, HexStringOfOddLengthStopsAtItsEnd)
{
    // Sized exactly and on the heap, so that a read past the NUL leaves the allocation, where a
    // memory checker can notice it.
    const auto pcText = std::make_unique<char[]>(4);   // exactly "abc" and its NUL
    std::memcpy(pcText.get(), "abc", 4);
    // The 0xEE filling shows that nothing is written for the lone last digit.
    uint8_t ac[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(HexStringToBytes(pcText.get(), ac), 1);
    EXPECT_EQ(ac[0], 0xAB);
    EXPECT_EQ(ac[1], 0xEE);
}

struct T_ARGS_CASE
{
    const char* pcName;
    std::vector<std::string> astrArgs;
    uint32_t nFirst;
    Bytes abExpect;   // appended after one byte already in out
};

TEST(ByteHexText, HexArgsToBytes)
{
    // Digits are taken in pairs from the right end of an argument: 0xABC gives BC, then 0A.
    // Without a 0x the pairs are decimal, so 300 gives 0, then 3. The prefix makes an argument hex
    // wherever it stands in it, as in 1f0x.
    const T_ARGS_CASE astCase[] = {
        {"HexOddDigits", {"0xABC"}, 0, {0xBC, 0x0A}},
        {"HexLeastSignificantFirst", {"0x1234"}, 0, {0x34, 0x12}},
        {"DecimalPairs", {"1234"}, 0, {34, 12}},
        {"DecimalZeroPair", {"300"}, 0, {0, 3}},
        {"UpperPrefixFromFirst", {"cmd", "0X0f", "7"}, 1, {0x0F, 0x07}},
        {"BothPrefixesRemoved", {"0x0X12"}, 0, {0x12}},
        {"PrefixInside", {"1f0x"}, 0, {0x1F}},
        {"PrefixOnly", {"0x", ""}, 0, {}},
        {"FirstPastEnd", {"0x12"}, 1, {}},
    };
    for (const T_ARGS_CASE& st : astCase)
    {
        Bytes ab = {0x99};
        // The return value is the size of the whole vector, not the number of bytes added, hence
        // the 1 for the byte already there.
        EXPECT_EQ(HexArgsToBytes(st.astrArgs, st.nFirst, ab), 1 + st.abExpect.size()) << st.pcName;
        Bytes abExpect = {0x99};
        abExpect.insert(abExpect.end(), st.abExpect.begin(), st.abExpect.end());
        EXPECT_EQ(ab, abExpect) << st.pcName;
    }
}

TEST(ByteHexText, HexArgsWithoutDigitsThrow)
{
    Bytes ab;
    EXPECT_THROW(HexArgsToBytes({"0xzz"}, 0, ab), std::invalid_argument);
    EXPECT_THROW(HexArgsToBytes({"12ab"}, 0, ab), std::invalid_argument);   // decimal: "ab" is no number
}

} // namespace
