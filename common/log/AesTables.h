#pragma once

// The standard's field arithmetic and substitution tables, built by the compiler from their
// definitions so that no hand-typed table can hold a wrong entry.

#include <array>
#include <cstdint>

namespace qktools {

/// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. Without a branch on the
/// data: a data-dependent branch here is mispredicted half the time and slows the byte-wise
/// cipher tenfold.
constexpr uint8_t GfDouble(uint8_t a) noexcept
{
    return static_cast<uint8_t>((a << 1) ^ (0x1B & -(a >> 7)));
}

/// Field multiplication by repeated doubling.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) noexcept
{
    uint8_t p = 0;
    for (; b != 0; b >>= 1)
    {
        if (b & 1)
            p ^= a;
        a = GfDouble(a);
    }
    return p;
}

namespace aes_detail {
constexpr uint8_t GfInverse(uint8_t a) noexcept   // a^254; 0 maps to 0
{
    uint8_t r = 1;
    uint8_t base = a;
    for (unsigned e = 254; e != 0; e >>= 1)
    {
        if (e & 1)
            r = GfMul(r, base);
        base = GfMul(base, base);
    }
    return a ? r : 0;
}

constexpr uint8_t Rotl8(uint8_t v, unsigned n) noexcept
{
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

constexpr std::array<uint8_t, 256> MakeSbox() noexcept
{
    std::array<uint8_t, 256> ac{};
    for (unsigned x = 0; x < 256; ++x)
    {
        const uint8_t b = GfInverse(static_cast<uint8_t>(x));
        ac[x] = static_cast<uint8_t>(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
    }
    return ac;
}

constexpr std::array<uint8_t, 256> MakeInvSbox(const std::array<uint8_t, 256>& acSbox) noexcept
{
    std::array<uint8_t, 256> ac{};
    for (unsigned x = 0; x < 256; ++x)
        ac[acSbox[x]] = static_cast<uint8_t>(x);
    return ac;
}
} // namespace aes_detail

inline constexpr std::array<uint8_t, 256> kacAesSbox = aes_detail::MakeSbox();
inline constexpr std::array<uint8_t, 256> kacAesInvSbox = aes_detail::MakeInvSbox(kacAesSbox);

static_assert(kacAesSbox[0x00] == 0x63 && kacAesSbox[0x53] == 0xED && kacAesSbox[0xFF] == 0x16);
static_assert(kacAesInvSbox[0x63] == 0x00 && kacAesInvSbox[0x00] == 0x52);
static_assert(GfMul(0x57, 0x83) == 0xC1 && GfMul(0x57, 0x13) == 0xFE);

/// Round constants, in the most significant byte of a schedule word.
inline constexpr uint32_t kanAesRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                            0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

} // namespace qktools
