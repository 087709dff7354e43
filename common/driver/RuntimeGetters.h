#pragma once

#include "driver/TelemetryRecords.h"

namespace qktools {

/// Runtime information of the die (flag 21): the driver fills the request's three arrays within their
/// capacities, the counts and the calling process's record. The pcie fetch's result; on success the
/// counts are at most the capacities sent, and the capacities and addresses are those sent.
int qktools_get_runtime_info(int nDieIndex, T_RUNTIME_INFO_REQ* pstReq);
/// The calling process as the driver sees it (flag 22).
int qktools_get_current_process_info(int nDieIndex, qktools_current_process_info_t* pstInfo);
/// 1 inside a container (a pid namespace below the host's), 0 in the host's, the getter's negative
/// result when the fetch fails.
int IsCurrentProcessInDocker();

} // namespace qktools
