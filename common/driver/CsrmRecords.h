#pragma once

// Counter snapshots of a die's AI-utilisation blocks: free-running 32-bit busy and reference
// counters of the AI cores, the video MCUs and the DSPs. 256 bytes on the KX100 family, 512 bytes
// on the KW100 family. Bytes not named here are not read.

#include <cstddef>
#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// A unit's pair of counters: [0] busy, [1] reference.
struct __attribute__((packed)) T_CSRM_PAIR
{
    uint32_t busy;        // @0
    uint32_t reference;   // @4
};
QK_RECORD_SIZE(T_CSRM_PAIR, 8);

struct __attribute__((packed)) T_CSRM_V1
{
    uint32_t ai_busy_cycle;         // @0
    uint8_t reserved0[52];          // @4
    T_CSRM_PAIR vemcu_ai_cycle[4];  // @56 encoder MCUs 0-3
    uint8_t reserved1[72];          // @88
    uint32_t ai_total_cycle;        // @160
    uint8_t reserved2[24];          // @164
    T_CSRM_PAIR vdmcu[2];           // @188 decoder MCUs 0-1
    uint8_t reserved3[52];          // @204
};
QK_RECORD_SIZE(T_CSRM_V1, 256);
QK_FIELD_AT(T_CSRM_V1, vemcu_ai_cycle, 56);
QK_FIELD_AT(T_CSRM_V1, ai_total_cycle, 160);
QK_FIELD_AT(T_CSRM_V1, vdmcu, 188);

/// A DSP busy counter followed by two words of other counters; the stride of the DSP tables.
struct __attribute__((packed)) T_CSRM_DSP
{
    uint32_t busy;       // @0
    uint32_t other[2];   // @4
};
QK_RECORD_SIZE(T_CSRM_DSP, 12);

/// The last entry of each DSP table is a lone busy word: the next table starts right behind it.
struct __attribute__((packed)) T_CSRM_V2
{
    uint32_t ai_busy_cycle;             // @0
    uint8_t reserved0[140];             // @4
    T_CSRM_DSP vdsp[3];                 // @144 VDSP 0-2 busy, stride 12
    uint32_t vdsp3_ai_cycle;            // @180
    T_CSRM_PAIR vdmcu_ai_cycle[3];      // @184 decoder MCUs 0-2
    T_CSRM_PAIR vemcu_ai_cycle[4];      // @208 encoder MCUs 0-3
    uint8_t reserved1[16];              // @240
    uint32_t ai_total_cycle;            // @256
    uint32_t perf_ai_vdsp_cycle[4];     // @260 VDSP reference counters
    uint8_t reserved2[24];              // @276
    T_CSRM_DSP odsp[7];                 // @300 ODSP 0-6 busy, stride 12
    uint32_t odsp7_ai_cycle;            // @384
    uint32_t perf_ai_odsp_cycle[8];     // @388 ODSP reference counters
    uint8_t reserved3[92];              // @420
};
QK_RECORD_SIZE(T_CSRM_V2, 512);
QK_FIELD_AT(T_CSRM_V2, vdsp, 144);
QK_FIELD_AT(T_CSRM_V2, vdsp3_ai_cycle, 180);
QK_FIELD_AT(T_CSRM_V2, vdmcu_ai_cycle, 184);
QK_FIELD_AT(T_CSRM_V2, vemcu_ai_cycle, 208);
QK_FIELD_AT(T_CSRM_V2, ai_total_cycle, 256);
QK_FIELD_AT(T_CSRM_V2, perf_ai_vdsp_cycle, 260);
QK_FIELD_AT(T_CSRM_V2, odsp, 300);
QK_FIELD_AT(T_CSRM_V2, odsp7_ai_cycle, 384);
QK_FIELD_AT(T_CSRM_V2, perf_ai_odsp_cycle, 388);

inline uint32_t VdspBusy(const T_CSRM_V2& st, int k) { return k < 3 ? st.vdsp[k].busy : st.vdsp3_ai_cycle; }
inline uint32_t OdspBusy(const T_CSRM_V2& st, int k) { return k < 7 ? st.odsp[k].busy : st.odsp7_ai_cycle; }

} // namespace qktools
