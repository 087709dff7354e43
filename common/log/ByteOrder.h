#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qktools {

// Little-endian readers. A position whose value would not fit in 32 bits after adding the
// width gives 0. The pointer forms trust the caller for the buffer's extent; the vector
// forms also give 0 when the value does not lie wholly inside the vector.
uint16_t ReadU16Le(const uint8_t* data, uint32_t pos);
uint32_t ReadU32Le(const uint8_t* data, uint32_t pos);
uint64_t ReadU64Le(const uint8_t* data, uint32_t pos);
uint16_t GetU16Le(const std::vector<uint8_t>& v, uint32_t pos);
uint32_t GetU32Le(const std::vector<uint8_t>& v, uint32_t pos);
uint64_t GetU64Le(const std::vector<uint8_t>& v, uint32_t pos);

// Appenders, least significant byte first.
void AppendU8(uint8_t value, std::vector<uint8_t>& v);
void AppendU16Le(uint16_t value, std::vector<uint8_t>& v);
void AppendU32Le(uint32_t value, std::vector<uint8_t>& v);
void AppendU64Le(uint64_t value, std::vector<uint8_t>& v);

/// The bytes from start up to (not including) end, cut at the first NUL among them; the
/// range is clipped to the vector, and an empty range gives "".
std::string GetBytesString(const std::vector<uint8_t>& v, uint32_t start, uint32_t end);

/// Byte comparison of len bytes. A null a or a len of 0 gives true only for both together;
/// a negative len gives true; a null b with bytes to compare gives false.
bool MemEqual(const uint8_t* a, const uint8_t* b, int len);

} // namespace qktools
