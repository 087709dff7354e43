#pragma once

// Running virtual machines through libvirt: each running domain's name, UUID and the PCI address of
// its first host device, to be matched against the card's VFs.

#include <cstdint>

#include <libvirt/libvirt.h>

#include "telemetry/VgpuRecords.h"

namespace qktools {

/// Appends a record per running domain of the configured connection (VirtConnectUri) to the list,
/// from its count on, never past nCapacity records (those left out are logged). 0 on success, -1
/// when libvirt cannot be loaded (or no list is given), 1 when the connection or the domain list
/// fails. libvirt is loaded and unloaded within the call.
int GetRunningVmList(T_VM_LIST* ptList, uint32_t nCapacity);

/// The record of one domain; the entry points must be resolved (InitVirtLib).
T_VM_INFO GetVmRecordOfDomain(virDomainPtr pDomain);

} // namespace qktools
