#pragma once

// The free part of the vGPU information block (the rest are CSMI methods, device/SMI.h).

#include "driver/SmiCommands.h"
#include "telemetry/VgpuRecords.h"

namespace qktools {

/// Name and UUID of every listed machine into the slot of the VF it owns; 0 when at least one
/// machine matched over the block, 999 when none did, -1 for a missing block or BDF list.
int FillVgpuVmInfo(T_VGPU_VF_INFO* ptBlock, const T_VM_LIST* ptList, const T_VF_BDF_LIST* ptBdf);

} // namespace qktools
