/*
 * Checks the record decoder against ring bytes built by hand. A table of cases feeds one test
 * body: CRing builds the input, DecodeBuf turns it into text, and both the text and the number of
 * bytes consumed are compared. The cases read the process-wide dictionary, so their suite loads it
 * before the first and clears it after the last. The single tests cover the banner, refused
 * arguments, output too small for the text, the hex helpers and the byte layout of two head
 * structures.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <ostream>
#include <string>
#include <vector>

#include "DecodeTestUtil.h"

using qkloggertest::CDecodeProbe;
using qkloggertest::CRing;
using qkloggertest::LinePrefix;

namespace {

constexpr uint32_t kCore = 7;

// Defined before the table below, whose initialisers read it: objects of one source file are built
// in the order they are written. The prefix is 32 characters long, a number the size checks
// further down rest on.
const std::string kstrInfo = LinePrefix(" info ");

// Pads the hex column of a dump row to 64 characters; the row's printable characters come after
// it. Twelve bytes take 36 characters and get 28 blanks. The text must not be longer than 64, or
// the unsigned subtraction wraps and the string constructor throws.
std::string Pad64(const std::string& strHex)
{
    return strHex + std::string(64 - strHex.size(), ' ');
}

struct T_DECODE_CASE
{
    const char* pcName;
    std::string strRing;
    // Where in its ring page the first byte lies; a block-end tag skips from there to the page's
    // end.
    int nPageOffset;
    std::string strExpect;
    int nConsumed;   // -1: the whole buffer
};

void PrintTo(const T_DECODE_CASE& tCase, std::ostream* pOut)
{
    *pOut << tCase.pcName;
}

// The page is 4096 bytes: with offset 100, a tag and fill up to 3996 end exactly at 100 + 3996 =
// 4096, so the next record begins a page. In BlockEndAfterRecord the fill is '#', the mark a
// record starts with, so bytes decoded instead of skipped would spoil the text. A head such as 23
// 01 02 0a holds the word 0x0a02: level 2 in the low three bits, type 0 in the next three, and
// length 0x0a02 >> 6 = 40, more than the buffer holds, which makes the record an unknown message.
const T_DECODE_CASE kaDecodeCases[] = {
    {"StringOfFiveLetters", CRing().Rec(2, LOG_MSG_STRING, "hello").Str(), 0, kstrInfo + "hello\n", -1},
    {"StringWithClosingNul", CRing().Rec(2, LOG_MSG_STRING, std::string("hello\0", 6)).Str(), 0, kstrInfo + "hello\n",
     -1},
    {"StringWithInnerNul", CRing().Rec(2, LOG_MSG_STRING, std::string("he\0lo", 5)).Str(), 0,
     kstrInfo + "unknownStr:\n" + Pad64("68 65 00 6c 6f ") + "he.lo \n", -1},
    {"LevelTags",
     CRing()
         .Rec(0, LOG_MSG_STRING, "a")
         .Rec(1, LOG_MSG_STRING, "b")
         .Rec(3, LOG_MSG_STRING, "c")
         .Rec(4, LOG_MSG_STRING, "d")
         .Rec(7, LOG_MSG_STRING, "e")
         .Str(),
     0,
     LinePrefix(" err  ") + "a\n" + LinePrefix(" warn ") + "b\n" + LinePrefix(" debug") + "c\n" + LinePrefix(" 00004") +
         "d\n" + LinePrefix(" 00007") + "e\n",
     -1},
    {"MemoryOfTwentyBytes",
     CRing().Rec(2, LOG_MSG_MEMORY, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13", 20)).Str(),
     0, kstrInfo + "\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 11 12 13 \n", -1},
    {"Point", CRing().Rec(2, LOG_MSG_POINT, CRing::U32(1) + CRing::U32(0xABCDEF01)).Str(), 0,
     kstrInfo + "0x00000001 0xabcdef01\n", -1},
    {"TraceIdUnknownNoArguments", CRing().Trace(2, 99, "").Str(), 0,
     LinePrefix(" info ").substr(0, kstrInfo.size() - 1) + ":[trace_id]:99[ FF0001020304 ]\n", -1},
    {"TraceIdUnknownWithArguments", CRing().Trace(2, 99, "\x01\x02\xa0\xff").Str(), 0,
     kstrInfo.substr(0, kstrInfo.size() - 1) + ":[trace_id]:99[ 0102a0ff ]\n", -1},
    {"TraceIdInteger", CRing().Trace(2, 100, CRing::U32(42)).Str(), 0, kstrInfo + "100:value=42 ok\n", -1},
    {"TraceIdNegativeInteger", CRing().Trace(2, 100, CRing::U32(0xFFFFFFFF)).Str(), 0, kstrInfo + "100:value=-1 ok\n",
     -1},
    {"TraceIdTooManyArguments", CRing().Trace(2, 100, CRing::U32(42) + CRing::U32(0)).Str(), 0,
     kstrInfo.substr(0, kstrInfo.size() - 1) + ":[trace_id]:100[ 2a00000000000000 ]\n", -1},
    {"TraceIdTooFewArguments", CRing().Trace(2, 104, CRing::U32('Z')).Str(), 0,
     kstrInfo.substr(0, kstrInfo.size() - 1) + ":[trace_id]:104[ 5a000000 ]\n", -1},
    {"TraceIdString", CRing().Trace(2, 101, CRing::Str("bob")).Str(), 0, kstrInfo + "101:name=bob!\n", -1},
    {"TraceIdStringCutAtNul", CRing().Trace(2, 101, CRing::Str(std::string("bo\0b", 4))).Str(), 0,
     kstrInfo + "101:name=bo!\n", -1},
    {"TraceIdEmptyStringIsNull", CRing().Trace(2, 101, CRing::Str("")).Str(), 0, kstrInfo + "101:name=(null)!\n", -1},
    {"TraceIdStringLengthPastArguments", CRing().Trace(2, 101, CRing::Str("bob", 200)).Str(), 0,
     kstrInfo.substr(0, kstrInfo.size() - 1) + ":[trace_id]:101[ c8626f62 ]\n", -1},
    {"TraceIdStringWithoutLengthByte", CRing().Trace(2, 101, "").Str(), 0,
     kstrInfo.substr(0, kstrInfo.size() - 1) + ":[trace_id]:101[ FF0001020304 ]\n", -1},
    {"TraceIdMixed",
     CRing().Trace(2, 102, CRing::U32('Z') + CRing::U32(7) + CRing::U64(static_cast<uint64_t>(-5)) + CRing::U64(0xabc) +
                               CRing::U64(18446744073709551615ull) + CRing::F32(1.5f) + CRing::Str("x"))
         .Str(),
     0, kstrInfo + "102:<Z 7 -5 abc 18446744073709551615 1.500000 x>\n", -1},
    {"TraceIdBodyShorterThanId", CRing().Rec(2, LOG_MSG_TRACE_ID, "abc").Str(), 0,
     "unknown message[12]:\n" + Pad64("23 01 d2 00 78 56 34 12 61 62 63 00 ") + "#...xV4.abc. \n", -1},
    {"TypeFourDumpedToNextMark", CRing().Rec(2, 4, "abcd").Rec(2, LOG_MSG_STRING, "ok").Str(), 0,
     "unknown message[12]:\n" + Pad64("23 01 22 01 78 56 34 12 61 62 63 64 ") + "#.\".xV4.abcd \n" + kstrInfo + "ok\n",
     -1},
    {"PointOfWrongLength", CRing().Rec(2, LOG_MSG_POINT, CRing::U32(1)).Str(), 0,
     "unknown message[12]:\n" + Pad64("23 01 1a 01 78 56 34 12 01 00 00 00 ") + "#...xV4..... \n", -1},
    {"StringBodyPastTheEnd", CRing().Rec(2, LOG_MSG_STRING, "hello", 40).Str(), 0,
     "unknown message[16]:\n" + Pad64("23 01 02 0a 78 56 34 12 68 65 6c 6c 6f 00 00 00 ") + "#...xV4.hello... \n", -1},
    {"LongestBodyPastTheEnd", CRing().Rec(2, LOG_MSG_MEMORY, "ab", LOG_MESSAGE_MAX_BODY).Str(), 0,
     "unknown message[12]:\n" + Pad64("23 01 ca ff 78 56 34 12 61 62 00 00 ") + "#...xV4.ab.. \n", -1},
    {"GarbageBeforeARecord", CRing().Raw("zz").Rec(2, LOG_MSG_STRING, "ok").Str(), 0,
     "unknown message[2]:\n" + Pad64("7a 7a ") + "zz \n" + kstrInfo + "ok\n", -1},
    {"BlockEndSkipsRestOfPage",
     CRing().Tag().FillTo(3996, '\xEE').Rec(2, LOG_MSG_STRING, "next page").Str(), 100, kstrInfo + "next page\n", -1},
    {"BlockEndAfterRecord",
     CRing().Rec(2, LOG_MSG_STRING, "one").Tag().FillTo(4096, '#').Rec(2, LOG_MSG_STRING, "two").Str(), 0,
     kstrInfo + "one\n" + kstrInfo + "two\n", -1},
    {"BlockEndOnPageBoundaryIsUnknown", CRing().Tag().Raw(CRing::U32(0)).Rec(2, LOG_MSG_STRING, "ok").Str(), 0,
     "unknown message[8]:\n" + Pad64("d2 96 3b 5a 00 00 00 00 ") + "..;Z.... \n" + kstrInfo + "ok\n", -1},
    {"BlockEndSkipPastTheEnd", CRing().Rec(2, LOG_MSG_STRING, "ok").Tag().FillTo(40, '\0').Str(), 0, kstrInfo + "ok\n",
     -1},
    {"TailOfFiveBytesLeft", CRing().Rec(2, LOG_MSG_STRING, "ok").Raw("#\x01\x02\x03\x04").Str(), 0, kstrInfo + "ok\n",
     12},
    {"EightBytesDecodeNothing", CRing().Raw("#\x01\x02\x03\x04\x05\x06\x07").Str(), 0, "", 0},
};

class CDecodeCaseTest : public ::testing::TestWithParam<T_DECODE_CASE>
{
protected:
    // Id 99 is left out, so its records print as hex. Id 104 wants two values and its case
    // supplies one, which gives hex too. Id 102 takes 4 + 4 + 8 + 8 + 8 + 8 + 4 = 44 argument
    // bytes, its float filling eight.
    static void SetUpTestSuite()
    {
        CDictInfoOper::GetInstance()->Init();
        ASSERT_TRUE(qkloggertest::LoadDictTexts(
            {{100, "value=%d ok"}, {101, "name=%s!"}, {102, "<%c %u %lld %llx %llu %f %s>"}, {104, "%c%u"}}));
    }
    static void TearDownTestSuite() { CDictInfoOper::GetInstance()->ClearDictInfo(); }
};

} // namespace

TEST_P(CDecodeCaseTest, PrintsTheExpectedLines)
{
    const T_DECODE_CASE& tCase = GetParam();
    // Filled with a character other than NUL, so that the terminator must come from DecodeBuf even
    // when it prints nothing, as with EightBytesDecodeNothing.
    std::vector<char> vecOut(65536 + 4, 'X');
    CDecodeProbe oTask;
    const int nRet = oTask.DecodeBuf(kCore, tCase.strRing.data(), static_cast<int>(tCase.strRing.size()),
                                     vecOut.data(), 65536, tCase.nPageOffset, 0);
    EXPECT_EQ(nRet, tCase.nConsumed < 0 ? static_cast<int>(tCase.strRing.size()) : tCase.nConsumed);
    EXPECT_EQ(std::string(vecOut.data()), tCase.strExpect);
}

INSTANTIATE_TEST_SUITE_P(Records, CDecodeCaseTest, ::testing::ValuesIn(kaDecodeCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(DecodeBuf, BannerVariantWritesBannerFirst)
{
    const std::string strRing = CRing().Rec(2, LOG_MSG_STRING, "ok").Str();
    std::vector<char> vecOut(4096 + 4);
    CDecodeProbe oTask;
    // Eight bytes are not enough for a record, so nothing is consumed and the result is 0, yet the
    // banner is written.
    EXPECT_EQ(oTask.DecodeBuf(kCore, strRing.data(), 8, vecOut.data(), 4096, 0, 0, 0x10, 0x20, 0x80000), 0);
    EXPECT_STREQ(vecOut.data(), "[Read address 0x10][Write address 0x20][DDR Buffer size 0x80000]\n");
    EXPECT_EQ(oTask.DecodeBuf(kCore, strRing.data(), static_cast<int>(strRing.size()), vecOut.data(), 4096, 0, 0, 1,
                              2, 0x100000),
              static_cast<int>(strRing.size()));
    EXPECT_EQ(std::string(vecOut.data()),
              "[Read address 0x1][Write address 0x2][DDR Buffer size 0x100000]\n" + kstrInfo + "ok\n");
}

TEST(DecodeBuf, BadArgumentsAreRefused)
{
    const std::string strRing = CRing().Rec(2, LOG_MSG_STRING, "ok").Str();
    char acOut[64];
    CDecodeProbe oTask;
    EXPECT_EQ(oTask.DecodeBuf(kCore, nullptr, 12, acOut, 64, 0, 0), -1);
    EXPECT_EQ(oTask.DecodeBuf(kCore, strRing.data(), 12, nullptr, 64, 0, 0), -1);
    EXPECT_EQ(oTask.DecodeBuf(kCore, strRing.data(), 0, acOut, 64, 0, 0), -1);
    EXPECT_EQ(oTask.DecodeBuf(kCore, strRing.data(), -4, acOut, 64, 0, 0), -1);
    EXPECT_EQ(oTask.DecodeBuf(kCore, strRing.data(), 12, acOut, 0, 0, 0), -1);
}

TEST(DecodeBuf, CallThatPrintsNothingLeavesNoOldText)
{
    const std::string strRing = CRing().Rec(2, LOG_MSG_STRING, "ok").Str();
    const std::string strSkip = CRing().Tag().FillTo(64, '\0').Str();
    std::vector<char> vecOut(4096 + 4);
    CDecodeProbe oTask;
    ASSERT_GT(oTask.DecodeBuf(kCore, strRing.data(), static_cast<int>(strRing.size()), vecOut.data(), 4096, 0, 0), 0);
    // The tag lies at page offset 8, since one at offset 0 would be dumped as unknown. The skip to
    // the page's end stops at the buffer's 64 bytes, and the text of the call before must be gone.
    EXPECT_EQ(oTask.DecodeBuf(kCore, strSkip.data(), 64, vecOut.data(), 4096, 8, 0), 64);
    EXPECT_STREQ(vecOut.data(), "");
}

TEST(DecodeBuf, FullOutputStopsEarlyAndNeverOverruns)
{
    CRing oRing;
    for (int i = 0; i < 200; ++i)
        oRing.Rec(2, LOG_MSG_STRING, "record number " + std::to_string(1000 + i));
    const std::string& strRing = oRing.Str();   // 28 bytes and a 51-character line per record
    constexpr int kOutSize = 2000;
    std::vector<char> vecOut(kOutSize + 64, '\x5A');
    CDecodeProbe oTask;
    std::string strAll;
    int nDone = 0;
    int nCalls = 0;
    while (nDone < static_cast<int>(strRing.size()) && nCalls++ < 1000)
    {
        // Each call resumes at the first byte the last one left, so a record whose line did not
        // fit must be left unconsumed for the total below to hold.
        const int nRet = oTask.DecodeBuf(kCore, strRing.data() + nDone, static_cast<int>(strRing.size()) - nDone,
                                         vecOut.data(), kOutSize, nDone, nDone);
        ASSERT_GT(nRet, 0);
        EXPECT_LT(std::string(vecOut.data()).size(), static_cast<size_t>(kOutSize));
        strAll += vecOut.data();
        nDone += nRet;
    }
    EXPECT_GT(nCalls, 1);
    EXPECT_EQ(nDone, static_cast<int>(strRing.size()));
    EXPECT_EQ(strAll.find(kstrInfo + "record number 1000\n"), 0u);
    EXPECT_NE(strAll.find(kstrInfo + "record number 1199\n"), std::string::npos);
    // 19 is the 18 characters of the record's text and its newline. A line cut or repeated between
    // two calls would change the total of 200 * 51 = 10200.
    EXPECT_EQ(strAll.size(), 200u * (kstrInfo.size() + 19));
    for (size_t i = kOutSize; i < vecOut.size(); ++i)
        ASSERT_EQ(vecOut[i], '\x5A') << i;
}

TEST(DecodeBuf, TinyOutputCutsTextWithoutOverrun)
{
    const std::string strRing = CRing().Rec(2, LOG_MSG_STRING, std::string(300, 'q')).Str();
    std::vector<char> vecOut(40 + 8, '\x5A');
    CDecodeProbe oTask;
    // The record's 8 + 300 = 308 bytes count as consumed although its text is cut, so a caller
    // still gets past a record longer than its whole buffer.
    EXPECT_EQ(oTask.DecodeBuf(kCore, strRing.data(), static_cast<int>(strRing.size()), vecOut.data(), 40, 0, 0),
              static_cast<int>(strRing.size()));
    // 38 characters of the 40 bytes are text: the 32 of the prefix and six of the letters.
    EXPECT_EQ(std::string(vecOut.data()), (kstrInfo + std::string(300, 'q')).substr(0, 38));
    for (size_t i = 40; i < vecOut.size(); ++i)
        ASSERT_EQ(vecOut[i], '\x5A') << i;
}

TEST(DecodeHexText, RoundTripAndOddDigits)
{
    CDecodeProbe oTask;
    const unsigned char aucBytes[] = {0x00, 0x2a, 0xff, 0x10};
    char acText[16];
    EXPECT_EQ(oTask.ProMemoryToString(acText, sizeof acText, aucBytes, 4), 8);
    EXPECT_STREQ(acText, "002aff10");
    EXPECT_EQ(oTask.ProMemoryToString(acText, 8, aucBytes, 4), 0);   // no room for the NUL

    char acBytes[8];
    EXPECT_EQ(oTask.ProStringToMemory("002aFF10", 8, acBytes, sizeof acBytes), 4);
    EXPECT_EQ(std::string(acBytes, 4), std::string("\x00\x2a\xff\x10", 4));
    // An odd last digit makes a byte of its own: 2a and 1 give 0x2a and 0x01.
    EXPECT_EQ(oTask.ProStringToMemory("2a1", 3, acBytes, sizeof acBytes), 2);
    EXPECT_EQ(std::string(acBytes, 2), "\x2a\x01");
    EXPECT_EQ(oTask.ProStringToMemory("010203", 6, acBytes, 2), 2);   // room full: the rest is dropped
    EXPECT_EQ(oTask.ProStringToMemory("", 0, acBytes, 2), 0);
}

TEST(TraceRecord, BytesMatchRingLayout)
{
    const T_LOG_MESSAGE tMsg = MakeLogMessage(0x7F, LOG_LEVEL_DEBUG, LOG_MSG_TRACE_ID, 1023, 0x11223344);
    using Bytes8 = std::array<uint8_t, 8>;
    // bit_cast compiles only while the structure is exactly 8 bytes. The third and fourth bytes
    // are the word 0xFFD3, low byte first: 1023 << 6 for the length, 2 << 3 for the type and 3 for
    // the level.
    EXPECT_EQ(std::bit_cast<Bytes8>(tMsg), (Bytes8{0x23, 0x7F, 0xD3, 0xFF, 0x44, 0x33, 0x22, 0x11}));

    T_LOG_CHUNK_HEAD tHead{};
    tHead.nTag = LOG_BLOCKEND_NOLOG_TAG;
    tHead.nCoreCode = 0x3C0;
    tHead.nOffset = 100;
    tHead.nDataLen = 0x100000;
    using Bytes16 = std::array<uint8_t, 16>;
    EXPECT_EQ(std::bit_cast<Bytes16>(tHead), (Bytes16{0xD2, 0x96, 0x3B, 0x5A, 0xC0, 0x03, 0, 0, 100, 0, 0, 0, 0, 0, 0x10, 0}));
}
