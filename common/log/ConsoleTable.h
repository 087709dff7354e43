#pragma once

#include <string>
#include <vector>

namespace qktools {

/// Largest number of cells in a PrintTable row, the kind cell included.
constexpr size_t TABLE_MAX_CELLS = 15;

/// Bordered table on standard output. Cell 0 of a row is its kind: "line" (cell 1's first
/// character fills the row, over the columns listed in an optional cell 2 "1,3"), "underline"
/// (cell 1's first character underlines the row above, after skipping StrToULL(cell 2) columns)
/// or anything else for a data row whose cells 1.. are right-aligned with a 3-blank gap.
/// Returns 0; -1, with nothing printed, for a table it cannot draw: a row of more than
/// TABLE_MAX_CELLS cells, a "line" row without a non-empty cell 1, an "underline" row without
/// a non-empty cell 1 and a cell 2, or an "underline" row with no row above it.
int PrintTable(const std::vector<std::vector<std::string>>& vecRows);

/// name:value pairs in nColumns columns; in each column the names start at its left and the
/// values end at its right edge, columns separated by max(nGap, 1) blanks. Prints nothing when
/// nColumns < 1 or there are fewer values than names.
void PrintKeyValueColumns(const std::vector<std::string>& vecNames, const std::vector<std::string>& vecValues,
                          int nColumns, int nGap);

/// Headers and rows left-aligned, each column as wide as its longest text plus nGap.
void PrintColumnTable(const std::vector<std::string>& vecHeaders, const std::vector<std::vector<std::string>>& vecRows,
                      int nGap);

} // namespace qktools
