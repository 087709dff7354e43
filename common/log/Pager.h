#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qktools {

/// Body source of ShowPaged: called with 0, returns the lines of one refresh.
using PagerSource = std::function<std::vector<std::string>(int)>;

/// Shows vecHead and the body from fnSource one terminal page at a time, each page ending with
/// the indicator "<page/pages>", waiting nIntervalSeconds between pages and between refreshes.
/// Clears the screen before a refresh unless nNoClear, and always before a further page. The
/// page holds the terminal's rows minus the head and two lines, or 20 without a terminal.
/// With bOnce, returns 0 after one refresh; otherwise refreshes until the process ends.
/// -1 when fnSource is empty or fails.
int ShowPaged(const std::vector<std::string>& vecHead, const PagerSource& fnSource, int nIntervalSeconds, bool bOnce,
              int nNoClear);

} // namespace qktools
