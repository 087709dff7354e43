#pragma once

// The decoded forms of firmware events: one fixed-layout text record per event, and the result
// block of a die's error-information fetch.

#include <cstddef>
#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// One decoded event; every text is NUL-terminated inside its field. Callers hand decoders a record
/// of zero bytes; decoders write texts without clearing the rest of a field.
struct __attribute__((packed)) T_EVENT_TEXT
{
    uint8_t tHead[12];       // @0 the event record's head as it came
    char szTime[64];         // @12
    char szModule[32];       // @76
    char szSource[32];       // @108
    char szSeverity[32];     // @140 "fatal" or "non-fatal"
    char szCause[1024];      // @172
    char szPc[32];           // @1196
    char szPs[32];           // @1228
    char szBoardType[32];    // @1260 one decimal digit
    char szMessage[1024];    // @1292
};
QK_RECORD_SIZE(T_EVENT_TEXT, 2316);
QK_FIELD_AT(T_EVENT_TEXT, szTime, 12);
QK_FIELD_AT(T_EVENT_TEXT, szCause, 172);
QK_FIELD_AT(T_EVENT_TEXT, szBoardType, 1260);
QK_FIELD_AT(T_EVENT_TEXT, szMessage, 1292);

inline constexpr uint32_t QK_ERR_INFO_SLOTS = 100;
inline constexpr uint32_t QK_ERR_INFO_COUNTERS = 12;   // dispatcher results 0-11

/// Result of a die's error-information fetch; the caller starts with zero bytes.
struct __attribute__((packed)) T_ERR_INFO_RESULT
{
    uint8_t reserved0;                           // @0
    uint8_t count;                               // @1 records decoded into the slots
    uint8_t reserved1[7];                        // @2
    T_EVENT_TEXT text[QK_ERR_INFO_SLOTS];        // @9 slot i: buffer record i
    uint8_t counter[QK_ERR_INFO_COUNTERS];       // @231609 per dispatcher result, wrapping at 256
};
QK_RECORD_SIZE(T_ERR_INFO_RESULT, 231621);
QK_FIELD_AT(T_ERR_INFO_RESULT, count, 1);
QK_FIELD_AT(T_ERR_INFO_RESULT, text, 9);
QK_FIELD_AT(T_ERR_INFO_RESULT, counter, 231609);

} // namespace qktools
