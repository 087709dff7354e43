#pragma once

#include <cstdint>

namespace qktools {

/// CRC-32 as zlib and Ethernet compute it (reflected 0x04C11DB7, initial and final XOR
/// 0xFFFFFFFF); 0 for no bytes.
uint32_t Crc32(const uint8_t* data, uint32_t len);

/// 32-bit MurmurHash2 (multiplier 0x5BD1E995, shift 24), blocks read little-endian.
uint32_t MurmurHash2(const void* data, int len, uint32_t seed);

} // namespace qktools
