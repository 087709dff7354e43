#pragma once

#include <cstdint>
#include <functional>

namespace qktools {
class CSMI;
}

/// Causes with which a collector thread ends the whole process when its data can no longer be
/// trusted (the exit status is the code's low byte).
constexpr int TIMELINE_EXIT_RING_SPAN = -1;          // 255: trace records lost in the card's ring
constexpr int TIMELINE_EXIT_VDSP_RING_FULL = -12;    // 244
constexpr int TIMELINE_EXIT_CMCU_RING_FULL = -2;     // 254
constexpr int TIMELINE_EXIT_CMCU_SEQUENCE = -3;      // 253: a break in the CMCU record sequence

/// Prints "\npid %d exit. cause code: %d .\n", switches off every trace a collector switched on,
/// runs the work set with SetFatalExitWork (the events already taken are written), and ends the
/// process with the code as status, without unwinding the other threads (they may be inside the
/// card's channel). A second caller waits for the first one's exit.
[[noreturn]] void ExitWithCause(int nCode);

/// A collector switched a core's trace on through pSmi (which stays valid until NoteTraceOff).
void NoteTraceOn(qktools::CSMI* pSmi, uint32_t nCore);
void NoteTraceOff(qktools::CSMI* pSmi, uint32_t nCore);

/// What a fatal exit does after the traces are off, before the process ends; empty for none.
void SetFatalExitWork(std::function<void()> fnWork);
