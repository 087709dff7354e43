#pragma once

#include <cstddef>
#include <cstdint>

namespace qktools {

/// False when the card-model text is "QK1M" in any letter case; true otherwise (also for null).
bool IsNotQK1MCard(const char* pcModel);

/// One line to standard output: "Timestamp" in 34 columns, ": ", local time with milliseconds.
void PrintTimestamp();

/// nValue (a percentage) moved by a random fraction below 0.5 drawn from a generator seeded with
/// the current second, clamped to 0..100. Not a measurement: nothing that reports a figure uses it.
double JitterPercent(uint32_t nValue, uint32_t nSpread);

/// The name followed by the two numbers in decimal ("GMCU", 1, 2 give "GMCU12") into pcOut of
/// nOutSize bytes, always terminated. A null name writes "N/A". @return 0; -1 for a null name, no
/// output, or a text that had to be cut to fit.
int JoinNameNumbers(const char* pcName, uint32_t nFirst, uint32_t nSecond, char* pcOut, size_t nOutSize);

} // namespace qktools
