// Software fast path: each round is sixteen lookups in combined substitution/mix tables on
// 32-bit columns (first byte most significant, as in the schedule).

#include <array>
#include <cstring>

#include "log/Aes.h"
#include "log/AesPaths.h"
#include "log/AesTables.h"

namespace qktools {

namespace {

using Table = std::array<uint32_t, 256>;

constexpr uint32_t Ror32(uint32_t v, unsigned n) noexcept { return (v >> n) | (v << (32 - n)); }

constexpr uint32_t Column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) noexcept
{
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

// nRot selects the table for row nRot: the row-0 table rotated right by 8 * nRot.
constexpr Table MakeEncTable(unsigned nRot) noexcept
{
    Table an{};
    for (unsigned x = 0; x < 256; ++x)
    {
        const uint8_t s = kacAesSbox[x];
        const uint32_t n = Column(GfMul(s, 2), s, s, GfMul(s, 3));
        an[x] = nRot ? Ror32(n, 8 * nRot) : n;
    }
    return an;
}

constexpr Table MakeDecTable(unsigned nRot) noexcept
{
    Table an{};
    for (unsigned x = 0; x < 256; ++x)
    {
        const uint8_t s = kacAesInvSbox[x];
        const uint32_t n = Column(GfMul(s, 0x0E), GfMul(s, 0x09), GfMul(s, 0x0D), GfMul(s, 0x0B));
        an[x] = nRot ? Ror32(n, 8 * nRot) : n;
    }
    return an;
}

constexpr Table kTe0 = MakeEncTable(0), kTe1 = MakeEncTable(1), kTe2 = MakeEncTable(2), kTe3 = MakeEncTable(3);
constexpr Table kTd0 = MakeDecTable(0), kTd1 = MakeDecTable(1), kTd2 = MakeDecTable(2), kTd3 = MakeDecTable(3);

inline uint32_t LoadBe32(const uint8_t* pc) noexcept
{
    return Column(pc[0], pc[1], pc[2], pc[3]);
}

inline void StoreBe32(uint8_t* pc, uint32_t n) noexcept
{
    pc[0] = static_cast<uint8_t>(n >> 24);
    pc[1] = static_cast<uint8_t>(n >> 16);
    pc[2] = static_cast<uint8_t>(n >> 8);
    pc[3] = static_cast<uint8_t>(n);
}

inline uint32_t B0(uint32_t n) noexcept { return n >> 24; }
inline uint32_t B1(uint32_t n) noexcept { return (n >> 16) & 0xFF; }
inline uint32_t B2(uint32_t n) noexcept { return (n >> 8) & 0xFF; }
inline uint32_t B3(uint32_t n) noexcept { return n & 0xFF; }

// InvMixColumns of one schedule word: the decipher round keys 1..9 of the equivalent
// inverse cipher, so that a decipher round has the same shape as an encipher round.
inline uint32_t InvMixWord(uint32_t n) noexcept
{
    return kTd0[kacAesSbox[B0(n)]] ^ kTd1[kacAesSbox[B1(n)]] ^ kTd2[kacAesSbox[B2(n)]] ^ kTd3[kacAesSbox[B3(n)]];
}

void ExpandTable(const uint8_t* pcKey16, AesRoundKeys& stKeys)
{
    AesKeySchedule stSchedule;
    keyExpansion(pcKey16, 16, &stSchedule);
    std::memcpy(stKeys.anEnc, stSchedule.anWord, sizeof stKeys.anEnc);
    for (int i = 0; i < 44; ++i)
    {
        const uint32_t n = stSchedule.anWord[44 + i];
        stKeys.anDec[i] = (i < 4 || i >= 40) ? n : InvMixWord(n);
    }
}

// The two directions differ only in their tables and in which column feeds each row: column
// j + nStep * r for row r (ShiftRows: nStep 1; InvShiftRows: nStep 3).
template <unsigned nStep>
inline void CryptTableBlocks(const std::array<const Table*, 4>& apTable, const std::array<uint8_t, 256>& acSbox,
                             const uint32_t* pnKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks) noexcept
{
    const Table &T0 = *apTable[0], &T1 = *apTable[1], &T2 = *apTable[2], &T3 = *apTable[3];
    for (size_t nBlock = 0; nBlock < nBlocks; ++nBlock, pcIn += 16, pcOut += 16)
    {
        const uint32_t* rk = pnKeys;
        uint32_t s[4], t[4];
        for (unsigned j = 0; j < 4; ++j)
            s[j] = LoadBe32(pcIn + 4 * j) ^ rk[j];
        for (int nRound = 1; nRound < 10; ++nRound)
        {
            rk += 4;
            for (unsigned j = 0; j < 4; ++j)
                t[j] = T0[B0(s[j])] ^ T1[B1(s[(j + nStep) & 3])] ^ T2[B2(s[(j + 2 * nStep) & 3])] ^
                       T3[B3(s[(j + 3 * nStep) & 3])] ^ rk[j];
            for (unsigned j = 0; j < 4; ++j)
                s[j] = t[j];
        }
        rk += 4;
        for (unsigned j = 0; j < 4; ++j)
            StoreBe32(pcOut + 4 * j, Column(acSbox[B0(s[j])], acSbox[B1(s[(j + nStep) & 3])],
                                            acSbox[B2(s[(j + 2 * nStep) & 3])], acSbox[B3(s[(j + 3 * nStep) & 3])]) ^
                                         rk[j]);
    }
}

void EncryptTable(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    CryptTableBlocks<1>({&kTe0, &kTe1, &kTe2, &kTe3}, kacAesSbox, stKeys.anEnc, pcIn, pcOut, nBlocks);
}

void DecryptTable(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    CryptTableBlocks<3>({&kTd0, &kTd1, &kTd2, &kTd3}, kacAesInvSbox, stKeys.anDec, pcIn, pcOut, nBlocks);
}

} // namespace

const AesPathOps kstAesTableOps = {ExpandTable, EncryptTable, DecryptTable};

} // namespace qktools
