#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qktools {

/// Base by prefix: "0x"/"0X" hexadecimal, "0b"/"0B" binary (digits after the prefix), else
/// decimal (a leading zero is no octal prefix). strtoull's rules: stops at the first character
/// that is no digit of the base, 0 without any, the largest value when out of range.
uint64_t StrToU64(const std::string& strText);
uint64_t StrToULL(const std::string& strText);

/// "0x"/"0X" followed by at least one hexadecimal digit and nothing else.
bool IsHexString(const std::string& strText);
/// "0b"/"0B" followed by at least one binary digit and nothing else.
bool IsBinString(const std::string& strText);
/// Not empty, decimal digits only.
bool IsDecString(const std::string& strText);
/// Decimal digits only; true for the empty text.
bool IsAllDigits(const std::string& strText);
bool IsNumberString(const std::string& strText);

/// Hexadecimal, binary or all-digit text as a long cut to int; 0 for other text, -1 for null.
int StrToInt(const char* pcText);
/// As StrToInt with strtoull; all ones for null, 0 for other text.
uint64_t CStrToU64(const char* pcText);
/// Hexadecimal, binary or all-digit text into *pnOut and 0; -1 for other text (or a null
/// pnOut), *pnOut untouched.
int StrToNumber(const std::string& strText, uint64_t* pnOut);

/// "0x" and 16 (8) lower-case hexadecimal digits, zero-filled.
std::string U64ToHexString(uint64_t nValue);
std::string U32ToHexString(uint32_t nValue);

/// Failures of ParseNumberList; the reason has already been printed to standard output.
constexpr int NUMBER_LIST_BAD_ARG = -22;   // -EINVAL
constexpr int NUMBER_LIST_NO_MEMORY = -12; // -ENOMEM

/// The numbers the arguments name, in order, into vecOut (cleared first): all-digit text as one
/// number cut to int, "a-b" as every value from a to b inclusive (compared as u32; the upper end
/// may be 4294967295), and "all" in any case as -1 alone, ending the parse.
/// A malformed argument prints its "[System Error]" line to standard output and returns
/// NUMBER_LIST_BAD_ARG with vecOut empty; 0 on success.
int ParseNumberList(const std::vector<std::string>& vecArgs, std::vector<int>& vecOut);

} // namespace qktools
