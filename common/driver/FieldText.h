#pragma once

// Fixed-size text fields, the driver's records and the programs' own alike, are read and written
// through these helpers only: a bounded read, and writes that say how the field ends.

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

/// Writes sv into the field, cut at N; a NUL follows only when there is room. For record fields
/// whose readers stop at N.
template <size_t N>
void SetFieldText(char (&acField)[N], std::string_view sv)
{
    const size_t n = std::min(sv.size(), N);
    if (n > 0)
        std::memcpy(acField, sv.data(), n);
    if (n < N)
        acField[n] = '\0';
}

/// Overwrites the start of the field with the characters of sv (cut at N) and no terminator:
/// the bytes behind them stay as they were, as the driver's own records expect.
template <size_t N>
void OverlayFieldText(char (&acField)[N], std::string_view sv)
{
    if (!sv.empty())
        std::memcpy(acField, sv.data(), std::min(sv.size(), N));
}

/// A field read as a C string: cleared, then at most nMax characters of sv (never more than N - 1),
/// so it always ends in a NUL inside the field.
template <size_t N>
void SetFieldCText(char (&acField)[N], std::string_view sv, size_t nMax = N - 1)
{
    static_assert(N > 0);
    std::memset(acField, 0, N);
    if (const size_t n = std::min({sv.size(), nMax, N - 1}); n > 0)
        std::memcpy(acField, sv.data(), n);
}

/// The same for a C string that may be null (the field is then cleared); it is read no further
/// than the characters that can be kept.
template <size_t N>
void SetFieldCText(char (&acField)[N], const char* pcText, size_t nMax = N - 1)
{
    SetFieldCText(acField, pcText ? std::string_view(pcText, ::strnlen(pcText, std::min(nMax, N - 1))) : std::string_view(),
                  nMax);
}

/// Replaces a C-string field only with a text that fits whole (at most N - 1 characters), an empty
/// one included; a longer text leaves the field as it was. @return whether it was taken.
template <size_t N>
bool TakeFieldText(char (&acField)[N], std::string_view sv)
{
    if (sv.size() >= N)
        return false;
    SetFieldCText(acField, sv);
    return true;
}

} // namespace qktools
