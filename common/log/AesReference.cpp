// The byte-wise cipher, step by step as the standard states it: the reference every faster
// path is checked against.

#include <cstdio>
#include <cstring>

#include "log/Aes.h"
#include "log/AesPaths.h"
#include "log/AesTables.h"

namespace qktools {

namespace {

using State = uint8_t[4][4];   // [row][column]

constexpr uint32_t SubWord(uint32_t w) noexcept
{
    return (uint32_t{kacAesSbox[w >> 24]} << 24) | (uint32_t{kacAesSbox[(w >> 16) & 0xFF]} << 16) |
           (uint32_t{kacAesSbox[(w >> 8) & 0xFF]} << 8) | uint32_t{kacAesSbox[w & 0xFF]};
}

// Rotates left by one byte, so the first schedule byte, held in the top bits, becomes the last:
// 0x01020304 gives 0x02030401.
constexpr uint32_t RotWord(uint32_t w) noexcept { return (w << 8) | (w >> 24); }

void LoadState(State s, const uint8_t* pcIn) noexcept
{
    // Input fills the state column by column: byte 5 lands in row 1, column 1. StoreState must use
    // the same mapping.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            s[r][c] = pcIn[r + 4 * c];
}

void StoreState(const State s, uint8_t* pcOut) noexcept
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            pcOut[r + 4 * c] = s[r][c];
}

void AddRoundKey(State s, const uint32_t* pnRoundKey) noexcept
{
    // Each key word covers one column, with its most significant byte in row 0: the shifts are 24,
    // 16, 8 and 0 for rows 0 to 3. This matches how keyExpansion packs the key bytes.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            s[r][c] ^= static_cast<uint8_t>(pnRoundKey[c] >> (24 - 8 * r));
}

void SubBytes(State s) noexcept
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            s[r][c] = kacAesSbox[s[r][c]];
}

void InvSubBytes(State s) noexcept
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            s[r][c] = kacAesInvSbox[s[r][c]];
}

void ShiftRows(State s) noexcept
{
    for (int r = 1; r < 4; ++r)
    {
        // The rotated row is built aside because writing in place would overwrite column 0 before
        // column 3 of row 1 reads it. Row 0 never moves.
        uint8_t acRow[4];
        for (int c = 0; c < 4; ++c)
            acRow[c] = s[r][(c + r) % 4];
        std::memcpy(s[r], acRow, 4);
    }
}

void InvShiftRows(State s) noexcept
{
    for (int r = 1; r < 4; ++r)
    {
        uint8_t acRow[4];
        // Scatters where ShiftRows gathers: in row 1 the byte of column 3 returns to column 0.
        for (int c = 0; c < 4; ++c)
            acRow[(c + r) % 4] = s[r][c];
        std::memcpy(s[r], acRow, 4);
    }
}

// Multiplies every column by the circulant matrix whose first row is a0 a1 a2 a3; the
// coefficients are constants so that each field multiplication unrolls.
template <uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3>
void MixColumnsBy(State s) noexcept
{
    for (int c = 0; c < 4; ++c)
    {
        // All four old values are taken first, since each output row depends on the whole column.
        const uint8_t x0 = s[0][c], x1 = s[1][c], x2 = s[2][c], x3 = s[3][c];
        s[0][c] = GfMul(x0, a0) ^ GfMul(x1, a1) ^ GfMul(x2, a2) ^ GfMul(x3, a3);
        s[1][c] = GfMul(x0, a3) ^ GfMul(x1, a0) ^ GfMul(x2, a1) ^ GfMul(x3, a2);
        s[2][c] = GfMul(x0, a2) ^ GfMul(x1, a3) ^ GfMul(x2, a0) ^ GfMul(x3, a1);
        s[3][c] = GfMul(x0, a1) ^ GfMul(x1, a2) ^ GfMul(x2, a3) ^ GfMul(x3, a0);
    }
}

void MixColumns(State s) noexcept { MixColumnsBy<0x02, 0x03, 0x01, 0x01>(s); }
// These coefficients form the inverse of the MixColumns matrix in the cipher's byte field, so the
// two calls cancel out.
void InvMixColumns(State s) noexcept { MixColumnsBy<0x0E, 0x0B, 0x0D, 0x09>(s); }

void EncryptBlock(const uint32_t* pnKeys, const uint8_t* pcIn, uint8_t* pcOut) noexcept
{
    // The block is worked on in a local copy and stored only at the end, so pcIn and pcOut may be
    // the same.
    State s;
    LoadState(s, pcIn);
    AddRoundKey(s, pnKeys);
    for (int nRound = 1; nRound < 10; ++nRound)
    {
        SubBytes(s);
        ShiftRows(s);
        MixColumns(s);
        AddRoundKey(s, pnKeys + 4 * nRound);
    }
    // The last round has no MixColumns; DecryptBlock accordingly starts without InvMixColumns.
    SubBytes(s);
    ShiftRows(s);
    AddRoundKey(s, pnKeys + 40);
    StoreState(s, pcOut);
}

// pnKeys is the reversed schedule: its round key i is round key 10 - i of encipherment.
void DecryptBlock(const uint32_t* pnKeys, const uint8_t* pcIn, uint8_t* pcOut) noexcept
{
    State s;
    LoadState(s, pcIn);
    AddRoundKey(s, pnKeys);
    for (int nRound = 1; nRound < 10; ++nRound)
    {
        InvShiftRows(s);
        InvSubBytes(s);
        // The key is added before InvMixColumns, so the round keys are used as encipherment made
        // them. Swapping these two steps would require keys already passed through InvMixColumns,
        // as the AES-NI path prepares them.
        AddRoundKey(s, pnKeys + 4 * nRound);
        InvMixColumns(s);
    }
    InvShiftRows(s);
    InvSubBytes(s);
    AddRoundKey(s, pnKeys + 40);
    StoreState(s, pcOut);
}

void ExpandReference(const uint8_t* pcKey16, AesRoundKeys& stKeys)
{
    AesKeySchedule stSchedule;
    // The result can be ignored: the length is fixed at 16 and the schedule is a local, so only a
    // null pcKey16 could fail, and callers must not pass one.
    keyExpansion(pcKey16, 16, &stSchedule);
    std::memcpy(stKeys.anEnc, stSchedule.anWord, sizeof stKeys.anEnc);
    std::memcpy(stKeys.anDec, stSchedule.anWord + 44, sizeof stKeys.anDec);
}

void EncryptReference(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    for (size_t i = 0; i < nBlocks; ++i)
        EncryptBlock(stKeys.anEnc, pcIn + 16 * i, pcOut + 16 * i);
}

void DecryptReference(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    for (size_t i = 0; i < nBlocks; ++i)
        DecryptBlock(stKeys.anDec, pcIn + 16 * i, pcOut + 16 * i);
}

} // namespace

int keyExpansion(const uint8_t* key, int keyLen, AesKeySchedule* pstSchedule)
{
    if (key == nullptr || pstSchedule == nullptr)
    {
        std::printf("keyExpansion param is NULL\n");
        return -1;
    }
    if (keyLen != 16)
    {
        std::printf("keyExpansion keyLen = %d, Not support.\n", keyLen);
        return -1;
    }
    uint32_t* pnWord = pstSchedule->anWord;
    for (int i = 0; i < 4; ++i)
        pnWord[i] = (uint32_t{key[4 * i]} << 24) | (uint32_t{key[4 * i + 1]} << 16) |
                    (uint32_t{key[4 * i + 2]} << 8) | uint32_t{key[4 * i + 3]};
    for (int i = 4; i < 44; ++i)
    {
        uint32_t nTemp = pnWord[i - 1];
        // Only the first word of each round key gets the extra mixing; i = 4 uses round constant 0
        // and i = 40 uses constant 9.
        if (i % 4 == 0)
            nTemp = SubWord(RotWord(nTemp)) ^ kanAesRcon[i / 4 - 1];
        pnWord[i] = pnWord[i - 4] ^ nTemp;
    }
    // Reverses the order of the round keys but not the words inside them: round 0 copies words
    // 40..43 to 44..47, round 10 copies words 0..3 to 84..87.
    for (int nRound = 0; nRound <= 10; ++nRound)
        std::memcpy(pnWord + 44 + 4 * nRound, pnWord + 4 * (10 - nRound), 4 * sizeof(uint32_t));
    return 0;
}

const AesPathOps kstAesReferenceOps = {ExpandReference, EncryptReference, DecryptReference};

} // namespace qktools
