#pragma once

/// Causes with which a collector thread ends the whole process when its data can no longer be
/// trusted (the exit status is the code's low byte).
constexpr int TIMELINE_EXIT_RING_SPAN = -1;          // 255: a device ring span above 0x80000 bytes
constexpr int TIMELINE_EXIT_VDSP_RING_FULL = -12;    // 244
constexpr int TIMELINE_EXIT_CMCU_RING_FULL = -2;     // 254
constexpr int TIMELINE_EXIT_CMCU_SEQUENCE = -3;      // 253: a break in the CMCU record sequence

/// Prints "\npid %d exit. cause code: %d .\n" and ends the process at once with the code as
/// status, without unwinding the other threads (they may be inside the card's channel).
[[noreturn]] void ExitWithCause(int nCode);
