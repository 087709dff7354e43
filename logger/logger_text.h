#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

/// Copies text into a fixed field, at most nMax characters and always NUL-terminated inside it;
/// a null text clears the field.
template <size_t N>
void SetText(char (&acField)[N], const char* pcText, size_t nMax = N - 1)
{
    std::memset(acField, 0, N);
    if (pcText)
        std::memcpy(acField, pcText, ::strnlen(pcText, std::min(nMax, N - 1)));
}
