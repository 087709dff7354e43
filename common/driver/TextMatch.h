#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace qktools {

inline bool CharEqualNoCase(char a, char b) noexcept
{
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

/// Same length and every character equal ignoring case.
inline bool TextEqualNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!CharEqualNoCase(a[i], b[i]))
            return false;
    return true;
}

/// With m the smaller of n and b's length: false when a is shorter than m, else whether
/// the first m characters of a and b agree ignoring case.
inline bool TextPrefixEqualNoCase(std::string_view a, std::string_view b, size_t n) noexcept
{
    const size_t m = n < b.size() ? n : b.size();
    if (a.size() < m)
        return false;
    return TextEqualNoCase(a.substr(0, m), b.substr(0, m));
}

/// The shorter text is a case-insensitive prefix of the longer one (an empty text matches all).
inline bool ShorterIsPrefixNoCase(std::string_view a, std::string_view b) noexcept
{
    return TextPrefixEqualNoCase(a, b, a.size());
}

} // namespace qktools
