#pragma once

#include <cstdint>

namespace qktools {

// Console dumps to standard output, whatever the log threshold.

/// Lines of 16 bytes: "%02x " each, padded to 64 columns, then the printable characters
/// ('.' for others). Nothing for a len of 0 or less.
void PrintHexAsciiDump(const uint8_t* data, int len);

/// "\n<title>\n", then the len / 4 whole 32-bit words as "%08x ", eight a line, each line
/// headed "\n[<byte offset>] ", then an empty line.
void PrintWordDump(const char* title, const void* data, int len);

} // namespace qktools
