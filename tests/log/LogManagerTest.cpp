/*
 * Checks the exact text that the log macros and dump functions print, by capturing standard output
 * under a chosen threshold. The captured text is compared in full, so prefixes, spacing and blank
 * lines are fixed here. The last test uses a CLogConfig of its own and leaves the shared one
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/LogManager.h"
#include "UtilTestSupport.h"

using namespace qktools;

using qktest::CLogLevelGuard;

TEST(LogManager, SilentAtThresholdSix)
{
    CLogLevelGuard oGuard(6);
    const std::string str = qktest::CaptureStdout([] {
        // The highest level tried is 5, one below the threshold, so none of the four calls may
        // print.
        for (int nLevel = 0; nLevel <= 5; ++nLevel)
        {
            LOG_PRINT(nLevel, "print %d\n", nLevel);
            LOG_LINE(nLevel, "line %d", nLevel);
            LogHexDump(nLevel, "", 1, "t", "abcd", 4);
            const unsigned int anWords[2] = {1, 2};
            LogWordDump(nLevel, "", 1, "t", anWords, 8);
        }
    });
    EXPECT_EQ(str, "");
}

TEST(LogManager, ThresholdFourGatesLevelsAndShapes)
{
    CLogLevelGuard oGuard(4);
    EXPECT_EQ(qktest::CaptureStdout([] { LOG_PRINT(ERROR, "disk %s gone\n", "sda"); }), "[ERROR:] disk sda gone\n");
    EXPECT_EQ(qktest::CaptureStdout([] { LOG_PRINT(WARN, "quiet\n"); }), "");
    EXPECT_EQ(qktest::CaptureStdout([] { LOG_LINE(DEBUG, "quiet"); }), "");
    // LOG_PRINT puts the level in front and leaves the newline to the caller; LOG_LINE does the
    // opposite.
    EXPECT_EQ(qktest::CaptureStdout([] { LOG_LINE(ERROR, " %s", "bare"); }), " bare\n");
}

TEST(LogManager, HexDumpOfTwentyLetters)
{
    CLogLevelGuard oGuard(0);
    // Twenty bytes fill one row of 16, in groups of four, and leave 4 for a second row at offset
    // 0x10.
    const std::string str = qktest::CaptureStdout([] { LogHexDump(1, "n", 7, "title", "ABCDEFGHIJKLMNOPQRST", 20); });
    const std::string strExpect = "\n (n # 7) title  buf_size_byte=20\n"
                                  "\n[00000000]  41 42 43 44  45 46 47 48  49 4a 4b 4c  4d 4e 4f 50         ABCDEFGHIJKLMNOP"
                                  "\n[00000010]  51 52 53 54         QRST\n\n";
    EXPECT_EQ(str, strExpect);
}

TEST(LogManager, HexDumpEmptyAndPartialWordDump)
{
    CLogLevelGuard oGuard(0);
    EXPECT_EQ(qktest::CaptureStdout([] { LogHexDump(0, "", 3, "t", "", 0); }), "\n ( # 3) t  buf_size_byte=0\n        \n\n");
    const unsigned int anWords[2] = {0x11223344, 0x55667788};
    // Six bytes hold one whole 4-byte word, so the second word is not printed, though the header
    // still says 6.
    EXPECT_EQ(qktest::CaptureStdout([&] { LogWordDump(0, "", 3, "t", anWords, 6); }),
              "\n ( # 3) t  buf_size_byte=6\n\n[00000000] 11223344 \n\n");
}

TEST(LogManager, SetFileSamePathKeepsStream)
{
    CLogConfig oCfg;
    const std::string strPath = testing::TempDir() + "/qk_logcfg.txt";
    FILE* pFile = oCfg.SetFile(strPath);
    ASSERT_NE(pFile, nullptr);
    // Null does not mean failure here: the path is already in use and its open stream is kept.
    EXPECT_EQ(oCfg.SetFile(strPath), nullptr);
    EXPECT_EQ(oCfg.GetFile(), pFile);
}
