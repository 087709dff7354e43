#pragma once

// Fixed-size text fields, the driver's records and the programs' own alike, are read and written
// through these helpers only: a bounded read, and writes that say how the field ends.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qktools {

// Inlined into a call with constant lengths, GCC at -O3 warns (array-bounds) about the reads that the
// first test rules out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
/// The length of sv cut to at most n bytes without splitting a UTF-8 character: when byte n
/// continues a sequence that started before it, the cut moves back to that sequence's first byte.
/// Bytes that are no valid sequence are cut where they stand.
inline size_t Utf8CutLength(std::string_view sv, size_t n) noexcept
{
    if (n >= sv.size())
        return sv.size();
    const auto Byte = [&](size_t i) { return static_cast<unsigned char>(sv[i]); };
    if ((Byte(n) & 0xC0) != 0x80)
        return n;   // the cut falls before a character's first byte
    size_t nLead = n;
    while (nLead > 0 && n - nLead < 3 && (Byte(nLead) & 0xC0) == 0x80)
        --nLead;
    const unsigned char c = Byte(nLead);
    const size_t nSeq = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    return nSeq > n - nLead ? nLead : n;
}
#pragma GCC diagnostic pop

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
    const size_t n = Utf8CutLength(sv, N);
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
    if (const size_t n = Utf8CutLength(sv, N); n > 0)
        std::memcpy(acField, sv.data(), n);
}

/// A field read as a C string: cleared, then at most nMax characters of sv (never more than N - 1),
/// so it always ends in a NUL inside the field.
template <size_t N>
void SetFieldCText(char (&acField)[N], std::string_view sv, size_t nMax = N - 1)
{
    static_assert(N > 0);
    std::memset(acField, 0, N);
    if (const size_t n = Utf8CutLength(sv, std::min(nMax, N - 1)); n > 0)
        std::memcpy(acField, sv.data(), n);
}

/// The same for a C string that may be null (the field is then cleared); it is read no further
/// than the characters that can be kept and the byte after them.
template <size_t N>
void SetFieldCText(char (&acField)[N], const char* pcText, size_t nMax = N - 1)
{
    SetFieldCText(acField,
                  pcText ? std::string_view(pcText, ::strnlen(pcText, std::min(nMax, N - 1) + 1)) : std::string_view(),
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
