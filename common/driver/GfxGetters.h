#pragma once

#include <cstdint>

#include "driver/TelemetryRecords.h"

namespace qktools {

/// Graphics readings per physical function (flag 26 with a sub-command). Die index -1 asks for every
/// pf (0..127), any other die index for the pf given. The pcie fetch's result.
int qktools_get_gfx_utilization(int nDieIndex, int nPfIndex, qktools_gfx_utilization_t* pstReply);
int qktools_get_gfx_memory_usage(int nDieIndex, int nPfIndex, qktools_gfx_memory_usage_t* pstReply);
int qktools_get_gfx_process_utilization(int nDieIndex, int nPfIndex, qktools_gfx_process_utilization_t* pstReply);
int qktools_get_gfx_process_memory_usage(int nDieIndex, int nPfIndex, qktools_gfx_process_memory_usage_t* pstReply);
int qktools_get_gfx_core_utilization(int nDieIndex, int nPfIndex, qktools_gfx_core_utilization_t* pstReply);

/// Per-VF performance (info type 0 graphics, 1 video, 2 graphics memory) into pvOut of nOutSize
/// bytes; -1 for a null argument, a buffer too short for the VFs asked or an unknown type.
int qktools_vf_perf_read(int nDieIndex, qktools_vf_perf_info_t* pstReq, void* pvOut, uint32_t nOutSize);
/// Guest OS information (4,145,160 bytes) and per-VF graphics memory (26,116 bytes) into pvOut.
int qktools_get_guest_os_info(int nDieIndex, int nIgnored, void* pvOut);
int qktools_get_vf_gfx_mem_usage(int nDieIndex, int nIgnored, void* pvOut);

/// Names of the 25 counters of a graphics memory-usage entry, in record order.
extern const char* const QK_GFX_MEM_COUNTER_NAMES[QK_GFX_MEM_COUNTERS];

} // namespace qktools
