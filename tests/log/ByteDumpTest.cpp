/*
 * Compares the exact text that PrintHexAsciiDump and PrintWordDump write to standard output,
 * spaces and line ends included. The tests share a fixture that turns the log level off and puts
 * the old one back, because the level belongs to the CLogManager instance and would otherwise
 * carry over into later tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/ByteDump.h"
#include "log/LogManager.h"

#include "UtilTestSupport.h"

using namespace qktools;

namespace {

// The dumps print whatever the log threshold: run them silenced.
class CByteDumpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nSaved = CLogManager::GetInstance()->GetConfig()->GetLevel();
        CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
    }
    void TearDown() override { CLogManager::GetInstance()->GetConfig()->SetLevel(m_nSaved); }

private:
    int m_nSaved = 0;
};

TEST_F(CByteDumpTest, HexAsciiDumpLinesOfSixteen)
{
    std::vector<uint8_t> ab;
    for (char c = 'A'; c <= 'P'; ++c)
        ab.push_back(static_cast<uint8_t>(c));
    // Four more bytes make 20, so the second line is a short one. 0x00, 0x7F and 0xFF are not
    // printable and show as dots.
    ab.insert(ab.end(), {0x00, 0x7F, 'x', 0xFF});
    const std::string strLine1 = "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 " + std::string(16, ' ') +
                                 "ABCDEFGHIJKLMNOP \n";
    // Padded so that the text column starts at 64 on both lines: 16 * 3 + 16 on the full one, 4 *
    // 3 + 52 here.
    const std::string strLine2 = "00 7f 78 ff " + std::string(52, ' ') + "..x. \n";
    EXPECT_EQ(qktest::CaptureStdout([&] { PrintHexAsciiDump(ab.data(), static_cast<int>(ab.size())); }), strLine1 + strLine2);
    EXPECT_EQ(qktest::CaptureStdout([&] { PrintHexAsciiDump(ab.data(), 0); }), "");
    EXPECT_EQ(qktest::CaptureStdout([&] { PrintHexAsciiDump(ab.data(), -1); }), "");
}

TEST_F(CByteDumpTest, WordDumpEightWordsALine)
{
    std::vector<uint32_t> an;
    for (uint32_t i = 0; i < 10; ++i)
        an.push_back(0x11111111u * i);
    // The number in brackets is the byte offset in hex: eight words of 4 bytes make 0x20 for the
    // second line.
    const std::string strExpect =
        "\nregs\n"
        "\n[00000000] 00000000 11111111 22222222 33333333 44444444 55555555 66666666 77777777 "
        "\n[00000020] 88888888 99999999 "
        "\n\n";
    EXPECT_EQ(qktest::CaptureStdout([&] { PrintWordDump("regs", an.data(), 40); }), strExpect);
}

TEST_F(CByteDumpTest, WordDumpLeavesOutPartialWords)
{
    const uint8_t ac[7] = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC};
    // Seven bytes hold one whole word; 78 56 34 12 prints as 12345678 and the last three bytes are
    // dropped.
    EXPECT_EQ(qktest::CaptureStdout([&] { PrintWordDump("t", ac, 7); }), "\nt\n\n[00000000] 12345678 \n\n");
    // Unaligned start: the words are copied out, not loaded through a cast pointer.
    std::vector<uint8_t> ab(9, 0);
    ab[1] = 0x01;
    EXPECT_EQ(qktest::CaptureStdout([&] { PrintWordDump("u", ab.data() + 1, 8); }), "\nu\n\n[00000000] 00000001 00000000 \n\n");
    // With less than one word the title still prints, but no offset line.
    EXPECT_EQ(qktest::CaptureStdout([&] { PrintWordDump("t", ac, 3); }), "\nt\n\n\n");
}

} // namespace
