#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qktools {

/// First character of pcText that is not white space (its NUL when there is none).
char* SkipSpaces(char* pcText);
/// Overwrites trailing white space with NULs; the first character always stays. Returns pcText.
char* TrimRight(char* pcText);
/// Trims both ends in place; returns the first non-space character (or the NUL).
char* Trim(char* pcText);

/// Case folding is ASCII only, byte by byte ("C" locale).
bool CharEqualNoCase(int a, int b);
bool StrEqualNoCase(const std::string& strA, const std::string& strB);
/// True when strA has at least m = min(n, strB.size()) characters and they equal strB's first m,
/// ignoring case. A negative n counts as 0.
bool StrNEqualNoCase(const std::string& strA, const std::string& strB, int n);
/// A null text counts as empty.
bool CStrEqualNoCase(const char* pcA, const char* pcB);
/// First case-insensitive occurrence of pcNeedle; null for a null argument or an empty haystack.
const char* StrStrNoCase(const char* pcHaystack, const char* pcNeedle);

/// Pieces between occurrences of strDelim, empty ones kept, except a trailing empty piece.
/// An empty text gives no piece; an empty delimiter gives the text as the one piece.
std::vector<std::string> SplitString(const std::string& strText, const std::string& strDelim);
/// Appends strDelim to strText (the caller's string keeps it) and returns every piece that ends
/// at a delimiter, a trailing empty piece included. An empty delimiter gives the text as one piece.
std::vector<std::string> SplitStringAppend(std::string& strText, const std::string& strDelim);

/// Outside bytes made safe to print: printable ASCII as it is, every other byte and '\\' as "\xNN"
/// (lower-case hex), so that nothing reaches a terminal as a control sequence and no two texts look alike.
std::string ShownBytes(std::string_view sv);

/// n letters 'a'..'z' drawn from rand(); empty for n <= 0.
std::string RandomLowerString(int n);

} // namespace qktools
