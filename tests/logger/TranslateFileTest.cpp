/*
 * Checks the translation of saved log files into readable text. Each test writes an input file,
 * runs a decode task on it and compares the file named with the prefix decode_ against the exact
 * text expected. Kind 0 reads decoded text and fills in its trace lines from the dictionary; kind
 * 1 reads binary data, either bare ring content or chunks with heads. The dictionary is a
 * singleton, so the fixture loads it before each test and clears it afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DecodeTestUtil.h"
#include "LoggerTestUtil.h"
#include "packet/task_decode_file.h"

using qkloggertest::CDecodeProbe;
using qkloggertest::Chunk;
using qkloggertest::CRing;
using qkloggertest::Head;
using qkloggertest::LinePrefix;

namespace {

// Line prefix the chunk tests expect for core 7; other cores need a prefix of their own.
const std::string kstrInfo = LinePrefix(" info ");
// Lines of the raw dump: records with core code 0.
const std::string kstrInfoCore0 = "[001][ info ] 0x12345678:000000:";

class CTranslateTest : public qkloggertest::CTempDirTest
{
protected:
    void SetUp() override
    {
        qkloggertest::CTempDirTest::SetUp();
        CDictInfoOper::GetInstance()->Init();
        // The entries cover an integer argument, no argument and a string argument. Id 999 is not
        // loaded, so it can serve as the unknown one.
        ASSERT_TRUE(qkloggertest::LoadDictTexts({{100, "value=%d ok"}, {200, "no arguments"}, {201, "name=%s!"}}));
    }
    void TearDown() override
    {
        // Entries left in the singleton would otherwise still be there for whatever test runs
        // next.
        CDictInfoOper::GetInstance()->ClearDictInfo();
        qkloggertest::CTempDirTest::TearDown();
    }

    /// Writes strContent as strName, translates it and returns the result.
    int Translate(const std::string& strName, const std::string& strContent, int nKind)
    {
        // Run is called directly instead of through a worker thread, so the result is ready when
        // it returns.
        CDecodeFileTask oTask(Write(strName, strContent).c_str(), nKind);
        oTask.Run();
        return oTask.GetResult();
    }
    std::string Output(const std::string& strName) const { return qktest::ReadAll(Path("decode_" + strName)); }
};

} // namespace

TEST_F(CTranslateTest, TextWithoutTraceLinesIsCopied)
{
    // The last line contains "[trace]", which resembles the trace mark but must not be taken for
    // it.
    const std::string strText = "[2026-12-14 10:00:00.000]:\nSN[ABC],die_index:[0x100]\nplain : line [trace] x\n";
    EXPECT_EQ(Translate("core.txt", strText, 0), 0);
    EXPECT_EQ(Output("core.txt"), strText);
}

TEST_F(CTranslateTest, TraceLinesBecomeDecodedLines)
{
    // The prefix gives up its last character because the mark brings its own colon.
    const std::string strMark = kstrInfo.substr(0, kstrInfo.size() - 1) + ":[trace_id]:";
    // Arguments are little-endian hex: 2a000000 is 42. In 2a00000 the last digit stands alone and
    // becomes the byte 00, which gives 42 again. 03626f62 is the length 3 followed by "bob". The
    // sixteen-digit argument holds eight bytes where %d takes four, so that line stays as it was.
    const std::string strText = "[2026-12-14 10:00:00.000]:\n" +
                                strMark + "100[ 2a000000 ]\n" +      // decoded with the dictionary
                                strMark + "200[ FF0001020304 ]\n" +  // no arguments
                                strMark + "200[ ff0001020304 ]\n" +  // letter case ignored
                                strMark + "100[ 2a00000 ]\n" +       // odd digit count: "0" makes the last byte
                                strMark + "201[ 03626f62 ]\n" +
                                strMark + "999[ 2a000000 ]\n" +      // still unknown: unchanged
                                strMark + "100[ 2a00000000000000 ]\n" +   // arguments do not match: unchanged
                                strMark + "100 no brackets\n";
    EXPECT_EQ(Translate("core.txt", strText, 0), 0);
    EXPECT_EQ(Output("core.txt"), "[2026-12-14 10:00:00.000]:\n" +
                                      kstrInfo + "100:value=42 ok\n" +
                                      kstrInfo + "200:no arguments\n" +
                                      kstrInfo + "200:no arguments\n" +
                                      kstrInfo + "100:value=42 ok\n" +
                                      kstrInfo + "201:name=bob!\n" +
                                      strMark + "999[ 2a000000 ]\n" +
                                      strMark + "100[ 2a00000000000000 ]\n" +
                                      strMark + "100 no brackets\n");
}

TEST_F(CTranslateTest, TextDecodedWithoutDictionaryTranslatesAsIfDecodedWithIt)
{
    // A plain string sits between the trace records, so lines that need no translation must keep
    // their place among those that do.
    const std::string strRing = CRing()
                                    .Trace(2, 100, CRing::U32(7))
                                    .Rec(2, LOG_MSG_STRING, "between")
                                    .Trace(1, 201, CRing::Str("ring"))
                                    .Trace(3, 200, "")
                                    .Str();
    auto fnDecode = [&strRing] {
        // Zero-filled and four bytes larger than the size given to the decoder; the result is read
        // as a C string up to the first zero.
        std::vector<char> vecOut(65536 + 4);
        CDecodeProbe oTask;
        oTask.DecodeBuf(7, strRing.data(), static_cast<int>(strRing.size()), vecOut.data(), 65536, 0, 0);
        return std::string(vecOut.data());
    };
    const std::string strWithDict = fnDecode();
    CDictInfoOper::GetInstance()->ClearDictInfo();
    const std::string strWithout = fnDecode();
    // If both decodes gave the same text, the final comparison would prove nothing about the
    // translation.
    ASSERT_NE(strWithout, strWithDict);
    // Must come before Translate, which looks up the ids left open by the decode without a
    // dictionary.
    ASSERT_TRUE(qkloggertest::LoadDictTexts({{100, "value=%d ok"}, {200, "no arguments"}, {201, "name=%s!"}}));
    EXPECT_EQ(Translate("core.txt", strWithout, 0), 0);
    EXPECT_EQ(Output("core.txt"), strWithDict);
}

TEST_F(CTranslateTest, RawBlockFromPageBoundary)
{
    // The first part is padded to 4096 bytes, so the second starts exactly on a page boundary.
    // There are no chunk heads to name a core, hence the prefix with core code 0.
    const std::string strBlock =
        CRing().Rec(2, LOG_MSG_STRING, "first").Tag().FillTo(4096, '\0').Str() +
        CRing().Rec(2, LOG_MSG_POINT, CRing::U32(1) + CRing::U32(2)).Raw("#\x01\x02\x03\x04").Str();
    // In the dump, five bytes take 15 characters of hex and 49 spaces fill up to column 64, where
    // the text form starts with a dot for each unprintable byte.
    EXPECT_EQ(Translate("core.bin", strBlock, 1), 0);
    // The five bytes left after the last record belong to no further block: they are dumped.
    EXPECT_EQ(Output("core.bin"), kstrInfoCore0 + "first\n" + kstrInfoCore0 + "0x00000001 0x00000002\n" +
                                      "23 01 02 03 04 " + std::string(49, ' ') + "#.... \n");
}

TEST_F(CTranslateTest, ChunkHeadsAndPayloads)
{
    const std::string strPayload = CRing().Rec(2, LOG_MSG_STRING, "one").Trace(2, 100, CRing::U32(5)).Str();
    ASSERT_EQ(strPayload.size(), 28u);
    // The second chunk's position must continue the first: 0 plus 28 payload bytes is 28.
    const std::string strFile = Chunk(7, 0, strPayload) + Chunk(7, 28, CRing().Rec(2, LOG_MSG_STRING, "two").Str());
    EXPECT_EQ(Translate("core.bin", strFile, 1), 0);
    EXPECT_EQ(Output("core.bin"), kstrInfo + "one\n" + kstrInfo + "100:value=5 ok\n" + kstrInfo + "two\n");
}

TEST_F(CTranslateTest, FiveBytesCarriedIntoTheNextChunk)
{
    // The record "split" is cut after five bytes; the block end that follows it must still skip
    // to the true page end, counted from where the carried bytes stood.
    const std::string strRing = CRing()
                                    .Rec(2, LOG_MSG_STRING, "one")
                                    .Rec(2, LOG_MSG_STRING, "split")
                                    .Tag()
                                    .FillTo(4096, '\0')
                                    .Rec(2, LOG_MSG_STRING, "next page")
                                    .Str();
    // The record "one" takes 12 bytes, so the cut leaves five bytes of "split" in the first chunk.
    // Those carried bytes stood at position 12, which puts the page end 4096 - 12 = 4084 bytes
    // after their start, not 4096.
    const size_t nCut = 12 + 5;
    const std::string strFile = Chunk(7, 0, strRing.substr(0, nCut)) + Chunk(7, nCut, strRing.substr(nCut));
    EXPECT_EQ(Translate("core.bin", strFile, 1), 0);
    EXPECT_EQ(Output("core.bin"), kstrInfo + "one\n" + kstrInfo + "split\n" + kstrInfo + "next page\n");
}

TEST_F(CTranslateTest, ChunkOfFortyBytesThenEndOfFile)
{
    const std::string strPayload = CRing()
                                       .Rec(2, LOG_MSG_STRING, "a")
                                       .Rec(2, LOG_MSG_STRING, "b")
                                       .Rec(2, LOG_MSG_POINT, CRing::U32(3) + CRing::U32(4))
                                       .Str();
    ASSERT_EQ(strPayload.size(), 40u);
    // The first chunk may start at any position, here 100; there is no earlier chunk it has to
    // continue.
    EXPECT_EQ(Translate("core.bin", Chunk(3, 100, strPayload), 1), 0);
    const std::string strCore3 = "[001][ info ] 0x12345678:000003:";
    EXPECT_EQ(Output("core.bin"), strCore3 + "a\n" + strCore3 + "b\n" + strCore3 + "0x00000003 0x00000004\n");
}

TEST_F(CTranslateTest, BrokenChunkSequenceEndsTheParse)
{
    // Position 12 does follow the 12-byte first chunk, so the break lies in the last argument of
    // Head, which the other tests leave at its default.
    const std::string strFile = Chunk(7, 0, CRing().Rec(2, LOG_MSG_STRING, "kept").Str()) + Head(7, 12, 12, 0) +
                                CRing().Rec(2, LOG_MSG_STRING, "lost").Str();
    // Ending the parse early is not a failure: the result stays 0 and the lines already decoded
    // are kept.
    EXPECT_EQ(Translate("core.bin", strFile, 1), 0);
    EXPECT_EQ(Output("core.bin"), kstrInfo + "kept\n");
}

TEST_F(CTranslateTest, HeadAboveOneMegabyteEndsTheParse)
{
    const std::string strRecords = CRing().Rec(2, LOG_MSG_STRING, "after").Str();
    // The first length is one byte over the limit. The last would be -1 as a signed 32-bit number
    // and so would slip past a signed comparison with the maximum.
    for (const uint32_t nDataLen : {0x100001u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    {
        const std::string strFile = Chunk(7, 0, CRing().Rec(2, LOG_MSG_STRING, "kept").Str()) +
                                    Head(7, 12, nDataLen) + strRecords + std::string(4096, '#');
        EXPECT_EQ(Translate("core.bin", strFile, 1), 0) << nDataLen;
        EXPECT_EQ(Output("core.bin"), kstrInfo + "kept\n") << nDataLen;
        // With the bad head at the very start nothing is decoded, yet the result is still 0 and
        // the output is empty.
        EXPECT_EQ(Translate("first.bin", Head(7, 0, nDataLen) + strRecords, 1), 0) << nDataLen;
        EXPECT_EQ(Output("first.bin"), "") << nDataLen;
    }
}

TEST_F(CTranslateTest, ChunkOfExactlyOneMegabyteIsRead)
{
    std::string strPayload;
    std::string strExpect;
    // Each page holds one record and a block end, so the decoder has to skip to the page end again
    // and again within a single chunk. At 0x100000 bytes that makes 256 pages.
    for (int nPage = 0; nPage < DECODE_FILE_CHUNK_MAX / 4096; ++nPage)
    {
        const std::string strText = "page " + std::to_string(nPage);
        strPayload += CRing().Rec(2, LOG_MSG_STRING, strText).Tag().FillTo(4096, '\0').Str();
        strExpect += kstrInfo + strText + "\n";
    }
    // Guards the division above: a limit that is not a multiple of 4096 would leave the payload
    // short of it.
    ASSERT_EQ(strPayload.size(), static_cast<size_t>(DECODE_FILE_CHUNK_MAX));
    EXPECT_EQ(Translate("core.bin", Chunk(7, 0, strPayload), 1), 0);
    const std::string strOutput = Output("core.bin");
    // Compared first because a size mismatch prints two numbers, while the next check prints no
    // text.
    EXPECT_EQ(strOutput.size(), strExpect.size());
    EXPECT_TRUE(strOutput == strExpect);   // not printed: a megabyte of text
}

TEST_F(CTranslateTest, ShortBinaryFileFailsWithEmptyOutput)
{
    // Four bytes are too few to parse. Unlike a missing input, a short one still leaves an output
    // file behind, though an empty one.
    EXPECT_EQ(Translate("short.bin", "#\x01\x02\x03", 1), -1);
    EXPECT_TRUE(qktest::Exists(Path("decode_short.bin")));
    EXPECT_EQ(Output("short.bin"), "");
}

TEST_F(CTranslateTest, NothingToTranslate)
{
    CDecodeFileTask oMissing(Path("missing.bin").c_str(), 1);
    oMissing.Run();
    EXPECT_EQ(oMissing.GetResult(), -1);
    EXPECT_FALSE(qktest::Exists(Path("decode_missing.bin")));

    CDecodeFileTask oNoName("", 1);
    oNoName.Run();
    EXPECT_EQ(oNoName.GetResult(), -1);

    // A name of 250 characters is within the 255 Linux allows, so the input file can exist; the
    // directory in front of it makes the whole path too long.
    const std::string strLong = Write(std::string(250, 'n'), "x\n");   // a path above 255 characters
    CDecodeFileTask oLong(strLong.c_str(), 0);
    oLong.Run();
    EXPECT_EQ(oLong.GetResult(), -1);
}
