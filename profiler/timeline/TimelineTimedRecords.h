#pragma once

// The collectors' own copies of a trace record with the host times of its two cycle counts, the
// form in which the VDSP and CMCU consumers hand records to their event builders.

#include <cstdint>

#include "driver/RecordAssert.h"
#include "driver/TimelineRecords.h"

struct __attribute__((packed)) T_VDSP_TIMED_RECORD
{
    int32_t nIndex;                   // @0   die slot
    uint32_t dieindex;                // @4
    int32_t nCoreIndex;               // @8   24-27
    qktools::T_VDSP_RECORD tRecord;   // @12
    uint64_t time1_ns;                // @92  host time of cycle1
    uint64_t time2_ns;                // @100 host time of cycle2
};
QK_RECORD_SIZE(T_VDSP_TIMED_RECORD, 108);
QK_FIELD_AT(T_VDSP_TIMED_RECORD, time1_ns, 92);

/// The 220 record bytes are kept as they came; the builders view them through the record kinds
/// of TimelineRecords.h.
struct __attribute__((packed)) T_CMCU_TIMED_RECORD
{
    int32_t nIndex;                               // @0
    uint32_t dieindex;                            // @4
    int32_t nCoreIndex;                           // @8   always 28
    uint8_t abRecord[qktools::QK_CMCU_RECORD_SIZE];   // @12
    uint64_t time1_ns;                            // @232
    uint64_t time2_ns;                            // @240
};
QK_RECORD_SIZE(T_CMCU_TIMED_RECORD, 248);
QK_FIELD_AT(T_CMCU_TIMED_RECORD, time1_ns, 232);
