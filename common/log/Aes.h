#pragma once

#include <cstdint>

namespace qktools {

/// AES-128 key schedule: words 0..43 are the round keys for encipherment, words 44..87 the
/// same eleven round keys in reverse order for decipherment. Each word holds four schedule
/// bytes with the first byte most significant.
struct AesKeySchedule
{
    uint32_t anWord[88];
};

/// Expands a 16-byte key into pstSchedule.
/// @return 0; -1 (message on standard output) for a null argument or a keyLen other than 16.
int keyExpansion(const uint8_t* key, int keyLen, AesKeySchedule* pstSchedule);

/// AES-128 in electronic-codebook mode over whole 16-byte blocks; in and out may be the same
/// buffer. A key of fewer than 16 bytes is completed with zero bytes.
/// @return 0; -1 (message on standard output, nothing written) for a null pointer, a keyLen
/// above 16, or an inLen that is negative or not a multiple of 16.
int AesEncrypt(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen);

/// The inverse of AesEncrypt, with the same checks.
int AesDecrypt(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen);

} // namespace qktools
