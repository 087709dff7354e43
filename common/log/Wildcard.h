#pragma once

namespace qktools {

/// Glob match of the whole of pcStr (nStrLen bytes) against the whole of pcPattern
/// (nPatternLen bytes): '*', '?', classes "[...]" with '^', ranges and '\' escapes, and '\'
/// outside a class. nNocase non-zero folds ASCII case (escaped class members stay exact).
/// 1 on a match, else 0. Neither text is read past its length.
/// Time grows exponentially with the number of stars for adversarial patterns.
int WildcardMatchLen(const char* pcPattern, int nPatternLen, const char* pcStr, int nStrLen, int nNocase);
/// WildcardMatchLen over both NUL-terminated texts' full lengths.
int WildcardMatch(const char* pcPattern, const char* pcStr, int nNocase);

} // namespace qktools
