/*
 * Converts between unsigned integers and little-endian bytes by shifting, so the result depends on
 * neither the host's byte order nor the data's alignment. The exported readers and appenders only
 * fix the width of a shared template; the readers check the position before any byte is loaded. A
 * refused read gives 0, which a caller cannot tell from a stored 0.
 */
#include "log/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace qktools {

namespace {

// Summed in 64 bits because a 32-bit sum would wrap to a small number and pass. For a width of 2,
// position 0xFFFFFFFD is accepted and 0xFFFFFFFE is not.
constexpr bool PastU32(uint32_t nPos, unsigned nWidth) noexcept
{
    return uint64_t{nPos} + nWidth > 0xFFFFFFFFull;
}

template <class T>
T LoadLe(const uint8_t* pc) noexcept
{
    T v = 0;
    // Goes from the last byte to the first: 34 12 gives 0x12, then 0x1234.
    for (size_t i = sizeof(T); i-- > 0;)
        v = static_cast<T>((v << 8) | pc[i]);
    return v;
}

template <class T>
T ReadLe(const uint8_t* data, uint32_t pos) noexcept
{
    if (data == nullptr || PastU32(pos, sizeof(T)))
        return 0;
    return LoadLe<T>(data + pos);
}

template <class T>
T GetLe(const std::vector<uint8_t>& v, uint32_t pos) noexcept
{
    // A short reply must not be read past its end.
    if (PastU32(pos, sizeof(T)) || uint64_t{pos} + sizeof(T) > v.size())
        return 0;
    return LoadLe<T>(v.data() + pos);
}

template <class T>
void AppendLe(T value, std::vector<uint8_t>& v)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

uint16_t ReadU16Le(const uint8_t* data, uint32_t pos) { return ReadLe<uint16_t>(data, pos); }
uint32_t ReadU32Le(const uint8_t* data, uint32_t pos) { return ReadLe<uint32_t>(data, pos); }
uint64_t ReadU64Le(const uint8_t* data, uint32_t pos) { return ReadLe<uint64_t>(data, pos); }
uint16_t GetU16Le(const std::vector<uint8_t>& v, uint32_t pos) { return GetLe<uint16_t>(v, pos); }
uint32_t GetU32Le(const std::vector<uint8_t>& v, uint32_t pos) { return GetLe<uint32_t>(v, pos); }
uint64_t GetU64Le(const std::vector<uint8_t>& v, uint32_t pos) { return GetLe<uint64_t>(v, pos); }

void AppendU8(uint8_t value, std::vector<uint8_t>& v) { v.push_back(value); }
void AppendU16Le(uint16_t value, std::vector<uint8_t>& v) { AppendLe(value, v); }
void AppendU32Le(uint32_t value, std::vector<uint8_t>& v) { AppendLe(value, v); }
void AppendU64Le(uint64_t value, std::vector<uint8_t>& v) { AppendLe(value, v); }

std::string GetBytesString(const std::vector<uint8_t>& v, uint32_t start, uint32_t end)
{
    const size_t nEnd = std::min<size_t>(end, v.size());
    // Must come before the iterators are formed, since one beyond the vector's end is undefined.
    if (start >= nEnd)
        return {};
    const auto itBegin = v.begin() + start;
    const auto itEnd = std::find(itBegin, v.begin() + static_cast<std::ptrdiff_t>(nEnd), uint8_t{0});
    return std::string(itBegin, itEnd);
}

bool MemEqual(const uint8_t* a, const uint8_t* b, int len)
{
    // Tested before the sign of len, so a null a with a negative len gives false.
    if (a == nullptr || len == 0)
        return a == nullptr && len == 0;
    // Keeps a negative len from becoming a huge size_t in memcmp.
    if (len < 0)
        return true;
    if (b == nullptr)
        return false;
    return std::memcmp(a, b, static_cast<size_t>(len)) == 0;
}

} // namespace qktools
