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

void EncryptTable(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    for (size_t nBlock = 0; nBlock < nBlocks; ++nBlock, pcIn += 16, pcOut += 16)
    {
        const uint32_t* rk = stKeys.anEnc;
        uint32_t s0 = LoadBe32(pcIn) ^ rk[0];
        uint32_t s1 = LoadBe32(pcIn + 4) ^ rk[1];
        uint32_t s2 = LoadBe32(pcIn + 8) ^ rk[2];
        uint32_t s3 = LoadBe32(pcIn + 12) ^ rk[3];
        for (int nRound = 1; nRound < 10; ++nRound)
        {
            rk += 4;
            const uint32_t t0 = kTe0[B0(s0)] ^ kTe1[B1(s1)] ^ kTe2[B2(s2)] ^ kTe3[B3(s3)] ^ rk[0];
            const uint32_t t1 = kTe0[B0(s1)] ^ kTe1[B1(s2)] ^ kTe2[B2(s3)] ^ kTe3[B3(s0)] ^ rk[1];
            const uint32_t t2 = kTe0[B0(s2)] ^ kTe1[B1(s3)] ^ kTe2[B2(s0)] ^ kTe3[B3(s1)] ^ rk[2];
            const uint32_t t3 = kTe0[B0(s3)] ^ kTe1[B1(s0)] ^ kTe2[B2(s1)] ^ kTe3[B3(s2)] ^ rk[3];
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        rk += 4;
        const auto& S = kacAesSbox;
        StoreBe32(pcOut, Column(S[B0(s0)], S[B1(s1)], S[B2(s2)], S[B3(s3)]) ^ rk[0]);
        StoreBe32(pcOut + 4, Column(S[B0(s1)], S[B1(s2)], S[B2(s3)], S[B3(s0)]) ^ rk[1]);
        StoreBe32(pcOut + 8, Column(S[B0(s2)], S[B1(s3)], S[B2(s0)], S[B3(s1)]) ^ rk[2]);
        StoreBe32(pcOut + 12, Column(S[B0(s3)], S[B1(s0)], S[B2(s1)], S[B3(s2)]) ^ rk[3]);
    }
}

void DecryptTable(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    for (size_t nBlock = 0; nBlock < nBlocks; ++nBlock, pcIn += 16, pcOut += 16)
    {
        const uint32_t* rk = stKeys.anDec;
        uint32_t s0 = LoadBe32(pcIn) ^ rk[0];
        uint32_t s1 = LoadBe32(pcIn + 4) ^ rk[1];
        uint32_t s2 = LoadBe32(pcIn + 8) ^ rk[2];
        uint32_t s3 = LoadBe32(pcIn + 12) ^ rk[3];
        for (int nRound = 1; nRound < 10; ++nRound)
        {
            rk += 4;
            const uint32_t t0 = kTd0[B0(s0)] ^ kTd1[B1(s3)] ^ kTd2[B2(s2)] ^ kTd3[B3(s1)] ^ rk[0];
            const uint32_t t1 = kTd0[B0(s1)] ^ kTd1[B1(s0)] ^ kTd2[B2(s3)] ^ kTd3[B3(s2)] ^ rk[1];
            const uint32_t t2 = kTd0[B0(s2)] ^ kTd1[B1(s1)] ^ kTd2[B2(s0)] ^ kTd3[B3(s3)] ^ rk[2];
            const uint32_t t3 = kTd0[B0(s3)] ^ kTd1[B1(s2)] ^ kTd2[B2(s1)] ^ kTd3[B3(s0)] ^ rk[3];
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        rk += 4;
        const auto& Si = kacAesInvSbox;
        StoreBe32(pcOut, Column(Si[B0(s0)], Si[B1(s3)], Si[B2(s2)], Si[B3(s1)]) ^ rk[0]);
        StoreBe32(pcOut + 4, Column(Si[B0(s1)], Si[B1(s0)], Si[B2(s3)], Si[B3(s2)]) ^ rk[1]);
        StoreBe32(pcOut + 8, Column(Si[B0(s2)], Si[B1(s1)], Si[B2(s0)], Si[B3(s3)]) ^ rk[2]);
        StoreBe32(pcOut + 12, Column(Si[B0(s3)], Si[B1(s2)], Si[B2(s1)], Si[B3(s0)]) ^ rk[3]);
    }
}

} // namespace

const AesPathOps kstAesTableOps = {ExpandTable, EncryptTable, DecryptTable};

} // namespace qktools
