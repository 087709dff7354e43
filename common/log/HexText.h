#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qktools {

/// '0'..'9', 'a'..'f' for the low 4 bits of v.
char HexDigitLower(unsigned v);
/// '0'..'9', 'A'..'F' for 0..15; -1 for any other value.
int HexDigitUpper(uint8_t v);
/// 0..15 for '0'..'9', 'A'..'F', 'a'..'f'; -1 for any other character.
int HexDigitValue(char c);

/// Two lower-case hex digits per byte, no separator; "" for a len of 0 or less.
std::string BytesToHex(const uint8_t* data, int len);
/// The same, with sep between consecutive bytes unless sep is 0.
std::string BytesToHexString(const uint8_t* data, size_t len, char sep);

/// Every two characters of text become one byte, high digit first; 'a'..'f' count 10..15 and
/// every other character its distance from '0'. Stops at the terminating NUL; a lone last
/// character makes no byte. out must hold strlen(text) / 2 bytes.
/// @return the number of bytes written.
int HexStringToBytes(const char* text, uint8_t* out);

/// Appends the bytes of args[first..]: each argument is hexadecimal when it held "0x" or "0X"
/// (the first of each removed), else decimal, and is taken two digits at a time from its end.
/// @return the size of out afterwards.
/// @throws std::invalid_argument ("stoull") for a piece without a digit of its base.
size_t HexArgsToBytes(const std::vector<std::string>& args, uint32_t first, std::vector<uint8_t>& out);

} // namespace qktools
