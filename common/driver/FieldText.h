#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qktools {

/// Text of a fixed-size field up to its first NUL; a field filled to the end has no NUL.
template <size_t N>
std::string FieldText(const char (&acField)[N])
{
    return std::string(acField, ::strnlen(acField, N));
}

/// Writes sv into the field, cut at N; a NUL follows only when there is room.
template <size_t N>
void SetFieldText(char (&acField)[N], std::string_view sv)
{
    const size_t n = std::min(sv.size(), N);
    std::memcpy(acField, sv.data(), n);
    if (n < N)
        acField[n] = '\0';
}

/// Overwrites the start of the field with the characters of sv (cut at N) and no terminator:
/// the bytes behind them stay as they were, as the driver's own records expect.
template <size_t N>
void OverlayFieldText(char (&acField)[N], std::string_view sv)
{
    std::memcpy(acField, sv.data(), std::min(sv.size(), N));
}

} // namespace qktools
