#pragma once

// Texts of the numeric fields of firmware events. Every lookup returns a static text and never
// fails: a code outside its table gives the table's fallback. All take the code's low 8 bits except
// PvtCauseName, which compares the whole value. Spellings are part of the output.

#include <cstdint>

namespace qktools {

const char* ComponentName(uint32_t nCode);
/// The 17 MCUs of a KX100-family die; "UnKnow" past them.
const char* McuSourceName(uint32_t nCode);
/// As McuSourceName with the four names the two MCU selectors change; "Unknown" past them.
const char* McuSourceNameBySelector(uint32_t nCode, int nSelector1, int nSelector2);
/// The 29 cores of a KW100-family die by the CORE source field; "UnKnow" past them.
const char* Kw100CoreName(uint32_t nCode);
const char* CoreKindName(uint32_t nCode);
const char* KindTextException();
const char* KindTextError();
const char* ResetPhaseName(uint32_t nCode);
const char* PvtCauseName(uint32_t nCode);
const char* SdmaFatalCauseName(uint32_t nCode);
const char* SdmaNonFatalCauseName(uint32_t nCode);
const char* ReadWriteName(uint32_t nCode);
const char* OobUnitName(uint32_t nCode);
const char* ResetSourceName(uint32_t nCode);
const char* ResetKindName(uint32_t nSource, uint32_t nCause);
const char* CoreExceptionName(uint32_t nCode);
const char* AiCoreName(uint32_t nCode);
const char* AiErrorName(uint32_t nCode);
const char* VideoCoreName(uint32_t nCode);
const char* ResetProcessName(uint32_t nCode);
const char* ResetStatusName(uint32_t nCode);
const char* DdrEccCauseName(uint32_t nCode);
const char* VideoExceptionName(uint32_t nCode);

/// The core names of KW100 CORE events, by source field.
inline constexpr uint32_t QK_KW100_CORE_NAMES = 29;
extern const char* const gKw100CoreNames[QK_KW100_CORE_NAMES];

} // namespace qktools
