/*
 * Pins the exact bytes ShowPaged writes for each page: an optional screen clear, the head, up to
 * 20 body lines and the page indicator. The body comes from a callback, and output is captured
 * while the return value leaves through a reference. The fixture takes the terminal away, so the
 * page length does not depend on where the tests run.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "UtilTestSupport.h"
#include "log/Pager.h"

using namespace qktools;

namespace {
// Moves the cursor to the top left corner, then erases the screen.
const std::string kstrClear = "\x1b[1;1H\x1b[2J";

std::vector<std::string> Numbered(int nCount)
{
    std::vector<std::string> vec;
    for (int i = 0; i < nCount; ++i)
        vec.push_back("L" + std::to_string(i));
    return vec;
}

// The range is half open, so neighbouring pages share a bound: 0 to 20, then 20 to 40. nTo must
// not exceed the size.
std::string Joined(const std::vector<std::string>& vec, size_t nFrom, size_t nTo)
{
    std::string str;
    for (size_t i = nFrom; i < nTo; ++i)
        str += vec[i] + "\n";
    return str;
}

// Without a terminal on standard input the page holds 20 lines.
class CPagerTest : public ::testing::Test
{
protected:
    qktest::CNoTerminal m_oNoTty;
};
} // namespace

TEST_F(CPagerTest, NoBodyShowsHeadAndEmptyIndicator)
{
    int nArg = -1;
    int nRet = 99;
    const std::string str = qktest::CaptureStdout([&] {
        nRet = ShowPaged({"HEAD"}, [&nArg](int n) { nArg = n; return std::vector<std::string>{}; }, 0, true, 0);
    });
    EXPECT_EQ(nRet, 0);
    EXPECT_EQ(nArg, 0);
    EXPECT_EQ(str, kstrClear + "HEAD\n<1/0>\n");
}

TEST_F(CPagerTest, PagesOfTwentyWithHeadRepeated)
{
    // 45 lines make pages of 20, 20 and 5. The two head lines do not count towards the 20.
    const std::vector<std::string> vecBody = Numbered(45);
    const std::vector<std::string> vecHead = {"H1", "H2"};
    int nRet = 99;
    const std::string str = qktest::CaptureStdout(
        [&] { nRet = ShowPaged(vecHead, [&vecBody](int) { return vecBody; }, 0, true, 1); });
    EXPECT_EQ(nRet, 0);
    const std::string strHead = "H1\nH2\n";
    // noClear spares only the first clear; a further page always clears.
    EXPECT_EQ(str, strHead + Joined(vecBody, 0, 20) + "<1/3>\n" +                  //
                       kstrClear + strHead + Joined(vecBody, 20, 40) + "<2/3>\n" + //
                       kstrClear + strHead + Joined(vecBody, 40, 45) + "<3/3>\n");
}

TEST_F(CPagerTest, ExactPageNeedsNoSecond)
{
    const std::vector<std::string> vecBody = Numbered(20);
    const std::string str =
        qktest::CaptureStdout([&] { ShowPaged({}, [&vecBody](int) { return vecBody; }, 0, true, 1); });
    EXPECT_EQ(str, Joined(vecBody, 0, 20) + "<1/1>\n");
}

TEST_F(CPagerTest, MissingOrFailingSourceIsRefused)
{
    // An empty source must be caught before it is called, and an exception from a source must end
    // as -1 too.
    EXPECT_EQ(ShowPaged({"H"}, PagerSource(), 0, true, 0), -1);
    const PagerSource fnThrows = [](int) -> std::vector<std::string> { throw std::runtime_error("gone"); };
    EXPECT_EQ(ShowPaged({"H"}, fnThrows, 0, true, 0), -1);
}
