/*
 * Lays out text tables on standard output in two passes: the first finds the widest cell of each
 * column, the second pads the cells to it. PrintTable checks the whole table before it prints, and
 * its row helpers index cells relying on that check. Widths are counted in bytes, so a multi-byte
 * character takes up more width than it shows. Rows go out through separate writes with no lock
 * held between them, so output of other threads can fall in between.
 */
#include "log/ConsoleTable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "log/NumberText.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {
const std::string kstrLine = "line";
const std::string kstrUnderline = "underline";

void Out(const std::string& str)
{
    std::fwrite(str.data(), 1, str.size(), stdout);
}

void Repeat(char c, size_t n)
{
    Out(std::string(n, c));
}

void PadLeft(const std::string& strCell, size_t nWidth)
{
    // The test keeps the unsigned subtraction from wrapping; a cell wider than nWidth is printed
    // whole, not cut.
    if (strCell.size() < nWidth)
        Repeat(' ', nWidth - strCell.size());
    Out(strCell);
}

void PadRight(const std::string& strCell, size_t nWidth)
{
    Out(strCell);
    if (strCell.size() < nWidth)
        Repeat(' ', nWidth - strCell.size());
}

bool IsDrawable(const std::vector<std::vector<std::string>>& vecRows)
{
    for (size_t i = 0; i < vecRows.size(); ++i)
    {
        const std::vector<std::string>& vecRow = vecRows[i];
        // The width array in PrintTable has TABLE_MAX_CELLS entries and is indexed by cell, so a
        // longer row would write past it.
        if (vecRow.size() > TABLE_MAX_CELLS)
            return false;
        if (vecRow.empty())
            continue;
        if (vecRow[0] == kstrLine && (vecRow.size() < 2 || vecRow[1].empty()))
            return false;
        // Row 0 is refused because PrintTable takes the cell count of the row above from vecRows[i
        // - 1].
        if (vecRow[0] == kstrUnderline && (i == 0 || vecRow.size() < 3 || vecRow[1].empty()))
            return false;
    }
    return true;
}

void PrintLineRow(const std::vector<std::string>& vecRow, const std::array<size_t, TABLE_MAX_CELLS>& anWidth,
                  size_t nMaxCols, size_t nInner)
{
    const char cFill = vecRow[1][0];
    if (vecRow.size() == 2)
    {
        Repeat(cFill, nInner);
        return;
    }
    std::vector<int> vecListed;
    // Text that is not a number becomes 0 here and matches nothing, as the columns are numbered
    // from 1. With widths 5, 6 and 7, the list "1,3" gives 5 fill characters, 6 blanks and 7 fill
    // characters.
    for (const std::string& strCol : SplitString(vecRow[2], ","))
        vecListed.push_back(std::atoi(strCol.c_str()));
    for (size_t k = 1; k < nMaxCols; ++k)
    {
        const bool bListed = std::find(vecListed.begin(), vecListed.end(), static_cast<int>(k)) != vecListed.end();
        Repeat(bListed ? cFill : ' ', anWidth[k]);
    }
}

void PrintUnderlineRow(const std::vector<std::string>& vecRow, size_t nAboveCells,
                       const std::array<size_t, TABLE_MAX_CELLS>& anWidth)
{
    const char cFill = vecRow[1][0];
    const uint64_t nSkip = StrToULL(vecRow[2]);
    // The underline runs to the last cell of the row above, not to the table's edge. With a skip
    // of 1 under a row of 4 cells, column 1 is blank, column 2 has 3 blanks and then the fill, and
    // column 3 is filled throughout.
    for (size_t k = 1; k < nAboveCells; ++k)
    {
        if (k - 1 < nSkip)
        {
            Repeat(' ', anWidth[k]);
        }
        else if (k - 1 == nSkip)
        {
            Repeat(' ', 3);
            // Cannot wrap: PrintTable has added 3 to the width of each column from 1 up.
            Repeat(cFill, anWidth[k] - 3);
        }
        else
        {
            Repeat(cFill, anWidth[k]);
        }
    }
}
} // namespace

int PrintTable(const std::vector<std::vector<std::string>>& vecRows)
{
    if (!IsDrawable(vecRows))
        return -1;
    std::array<size_t, TABLE_MAX_CELLS> anWidth{};
    size_t nMaxCols = 0;
    for (const std::vector<std::string>& vecRow : vecRows)
    {
        // Cells of "line" and "underline" rows count too, so a long fill text or column list
        // widens its column. Column 0, the kind, is measured but not printed.
        nMaxCols = std::max(nMaxCols, vecRow.size());
        for (size_t k = 0; k < vecRow.size(); ++k)
            anWidth[k] = std::max(anWidth[k], vecRow[k].size());
    }
    size_t nInner = 0;
    // The added 3 is the gap in front of each right-aligned cell; an underline starts after it.
    for (size_t k = 1; k < nMaxCols; ++k)
    {
        anWidth[k] += 3;
        nInner += anWidth[k];
    }

    Out("\n");
    for (size_t i = 0; i < vecRows.size(); ++i)
    {
        const std::vector<std::string>& vecRow = vecRows[i];
        const char* pcBorder = (i == 0 || i + 1 == vecRows.size()) ? "+" : "|";
        // The conditional yields a temporary copy, which the reference keeps alive for this pass
        // of the loop.
        const std::string& strKind = vecRow.empty() ? std::string() : vecRow[0];
        // A "line" row with more than 3 cells prints nothing, not even borders, though its cells
        // were measured above.
        if (strKind == kstrLine && vecRow.size() != 2 && vecRow.size() != 3)
            continue;
        Out(pcBorder);
        if (strKind == kstrLine)
        {
            PrintLineRow(vecRow, anWidth, nMaxCols, nInner);
        }
        else if (strKind == kstrUnderline)
        {
            PrintUnderlineRow(vecRow, vecRows[i - 1].size(), anWidth);
        }
        else
        {
            for (size_t k = 1; k < vecRow.size(); ++k)
                PadLeft(vecRow[k], anWidth[k]);
        }
        Out(pcBorder);
        Out("\n");
    }
    return 0;
}

void PrintKeyValueColumns(const std::vector<std::string>& vecNames, const std::vector<std::string>& vecValues,
                          int nColumns, int nGap)
{
    // The loops below index vecValues by the position of the name, so each name needs a value.
    if (nColumns < 1 || vecValues.size() < vecNames.size())
        return;
    const auto nCols = static_cast<size_t>(nColumns);
    std::vector<size_t> vecWidth(nCols, 0);
    // The 2 stands for the colon and at least one blank: "ab" with "123" needs 7.
    for (size_t i = 0; i < vecNames.size(); ++i)
        vecWidth[i % nCols] = std::max(vecWidth[i % nCols], vecNames[i].size() + vecValues[i].size() + 2);

    const std::string strGap(static_cast<size_t>(std::max(nGap, 1)), ' ');
    for (size_t i = 0; i < vecNames.size(); ++i)
    {
        if (i % nCols == 0)
            Out("\n");
        Out(vecNames[i]);
        Out(":");
        // At least 1 by the width computed above. In a column 7 wide, "a" with "1" gets 4 blanks,
        // so the value ends at the right edge.
        Repeat(' ', vecWidth[i % nCols] - vecNames[i].size() - vecValues[i].size() - 1);
        Out(vecValues[i]);
        Out(strGap);
    }
    Out("\n");
}

void PrintColumnTable(const std::vector<std::string>& vecHeaders, const std::vector<std::vector<std::string>>& vecRows,
                      int nGap)
{
    std::vector<size_t> vecWidth;
    auto fnWiden = [&vecWidth](const std::vector<std::string>& vecCells) {
        // Rows may have more cells than the headers; the widths grow to the longest row, so
        // printing can index them by any cell.
        if (vecWidth.size() < vecCells.size())
            vecWidth.resize(vecCells.size(), 0);
        for (size_t k = 0; k < vecCells.size(); ++k)
            vecWidth[k] = std::max(vecWidth[k], vecCells[k].size());
    };
    fnWiden(vecHeaders);
    for (const std::vector<std::string>& vecRow : vecRows)
        fnWiden(vecRow);

    auto fnPrintRow = [&vecWidth, nGap](const std::vector<std::string>& vecCells) {
        for (size_t k = 0; k < vecCells.size(); ++k)
        {
            // Signed 64-bit arithmetic lets a negative nGap narrow a column without wrapping;
            // below 0 the width becomes 0 and the text is printed unpadded.
            const long long nWidth = static_cast<long long>(vecWidth[k]) + nGap;
            PadRight(vecCells[k], nWidth > 0 ? static_cast<size_t>(nWidth) : 0);
        }
        Out("\n");
    };
    fnPrintRow(vecHeaders);
    for (const std::vector<std::string>& vecRow : vecRows)
        fnPrintRow(vecRow);
}

} // namespace qktools
