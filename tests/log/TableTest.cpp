/*
 * Compares printed tables character by character, along with the return value of PrintTable. The
 * first cell of a row gives its kind and the remaining cells its content. In PrintTable a column
 * is as wide as its longest cell plus three blanks, with text set to the right; the first and last
 * printed rows get + as border, those between get |. The key/value and column printers are checked
 * the same way, but their spacing follows a gap argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UtilTestSupport.h"
#include "log/ConsoleTable.h"

using namespace qktools;

using Rows = std::vector<std::vector<std::string>>;

namespace {
std::string TableText(const Rows& vecRows, int nExpectRet = 0)
{
    // 99 is no expected result, so a value that was never assigned shows up.
    int nRet = 99;
    const std::string str = qktest::CaptureStdout([&] { nRet = PrintTable(vecRows); });
    EXPECT_EQ(nRet, nExpectRet);
    return str;
}
} // namespace

TEST(PrintTable, BordersLinesAndUnderline)
{
    // Widths are 4 + 3 = 7 and 5 + 3 = 8, hence 15 dashes. The underline leaves out the first
    // 3-blank gap and covers the other 12.
    const Rows vecRows = {{"line", "-"}, {"data", "Name", "Value"}, {"underline", "=", "0"}, {"data", "a", "12345"},
                          {"line", "-"}};
    EXPECT_EQ(TableText(vecRows), "\n"
                                  "+---------------+\n"
                                  "|   Name   Value|\n"
                                  "|   ============|\n"
                                  "|      a   12345|\n"
                                  "+---------------+\n");
}

TEST(PrintTable, EmptyAndSingleRow)
{
    EXPECT_EQ(TableText({}), "\n");
    EXPECT_EQ(TableText({{"d", "a", "bb"}}), "\n+   a   bb+\n");
    EXPECT_EQ(TableText({{"d"}}), "\n++\n");
}

TEST(PrintTable, LineOverListedColumns)
{
    // Widths: column 1 "ab" + 3 = 5, column 2 "c" + 3 = 4.
    const Rows vecRows = {{"line", "-", ""}, {"d", "ab", "c"}, {"line", "=", "2"}, {"line", "~", "1"}};
    // Listed columns count from 1: "2" fills the last 4 places, "1" the first 5.
    EXPECT_EQ(TableText(vecRows), "\n"
                                  "+         +\n" // no column listed: blanks between the borders
                                  "|   ab   c|\n"
                                  "|     ====|\n"
                                  "+~~~~~    +\n");
    // A line row of four cells prints nothing.
    EXPECT_EQ(TableText({{"d", "a", "b", "c"}, {"line", "-", "1", "x"}}), "\n+   a   b   c+\n");
}

TEST(PrintTable, UnderlineSkipsColumns)
{
    // Widths 4, 5, 6: the underline starts under column 2's text, after its 3-blank gap.
    const Rows vecRows = {{"line", "-"}, {"d", "x", "yy", "zzz"}, {"underline", "~", "1"}, {"line", "-"}};
    // "1" skips one column: 4 blanks plus the gap of 3, then 8 of the 15 places are filled.
    EXPECT_EQ(TableText(vecRows), "\n"
                                  "+---------------+\n"
                                  "|   x   yy   zzz|\n"
                                  "|       ~~~~~~~~|\n"
                                  "+---------------+\n");
}

TEST(PrintTable, UnderlineCoversOnlyTheRowAbove)
{
    const Rows vecRows = {{"d", "a", "bb", "c"}, {"d", "k"}, {"underline", "-", "0"}, {"d", "z"}};
    EXPECT_EQ(TableText(vecRows), "\n"
                                  "+   a   bb   c+\n"
                                  "|   k|\n"
                                  "|   -|\n"
                                  "+   z+\n");
}

TEST(PrintTable, RefusesTablesItCannotDraw)
{
    // Too many cells, a missing or empty fill character, an underline with no row above, or one
    // without its skip count.
    const Rows kaRefused[] = {
        {std::vector<std::string>(16, "x")},
        {{"d", "a"}, {"line", ""}},
        {{"d", "a"}, {"line"}},
        {{"underline", "-", "0"}, {"d", "a"}},
        {{"d", "a"}, {"underline", "-"}},
        {{"d", "a"}, {"underline", "", "0"}},
    };
    // A refused table prints nothing, not even the leading newline, so it must be checked before
    // output starts.
    for (const Rows& vecRows : kaRefused)
        EXPECT_EQ(TableText(vecRows, -1), "");
    std::string strFull = "\n+";
    // Starts at 1 because cell 0 is the kind: 15 cells print 14 columns.
    for (int k = 1; k < 15; ++k)
        strFull += "   x";
    EXPECT_EQ(TableText({std::vector<std::string>(15, "x")}), strFull + "+\n");
}

TEST(PrintKeyValueColumns, ValuesEndAtColumnEdge)
{
    const std::string str = qktest::CaptureStdout(
        [] { PrintKeyValueColumns({"a", "bb", "c"}, {"1", "22", "333"}, 2, 2); });
    // "c: 333" sets the first column to 6 characters, so "a:" gets three blanks before its 1. The
    // odd third pair ends on a line of its own.
    EXPECT_EQ(str, "\na:   1  bb: 22  \nc: 333  \n");
}

TEST(PrintKeyValueColumns, GapAtLeastOneAndBadShapes)
{
    EXPECT_EQ(qktest::CaptureStdout([] { PrintKeyValueColumns({"k", "key"}, {"v", "v"}, 1, 0); }),
              "\nk:   v \nkey: v \n");
    EXPECT_EQ(qktest::CaptureStdout([] { PrintKeyValueColumns({}, {}, 3, 1); }), "\n");
    EXPECT_EQ(qktest::CaptureStdout([] { PrintKeyValueColumns({"a"}, {"1"}, 0, 1); }), "");
    EXPECT_EQ(qktest::CaptureStdout([] { PrintKeyValueColumns({"a", "b"}, {"1"}, 1, 1); }), "");
}

TEST(PrintColumnTable, LeftAlignedColumns)
{
    const std::string str = qktest::CaptureStdout(
        [] { PrintColumnTable({"ID", "Name"}, {{"1", "alpha"}, {"22", "b"}, {"333"}}, 2); });
    // Widths are 3 + 2 = 5 and 5 + 2 = 7, and a short row ends after its last cell.
    EXPECT_EQ(str, "ID   Name   \n"
                   "1    alpha  \n"
                   "22   b      \n"
                   "333  \n");
}
