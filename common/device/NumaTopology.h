#pragma once

#include <cstdint>
#include <string>

#include "driver/RecordAssert.h"

namespace qktools {

/// Where one PCI function of the card lies among the host's NUMA nodes. Values fill their field
/// without a terminator; the caller zeroes the array, which terminates every shorter value.
struct __attribute__((packed)) T_NUMA_TOPOLOGY
{
    char pci_name[32];    // @0
    char node_cpus[32];   // @32 CPU list of the node, or "N/A"
    char numa_node[8];    // @64 node number as text, or "N/A"
};
QK_RECORD_SIZE(T_NUMA_TOPOLOGY, 72);
QK_FIELD_AT(T_NUMA_TOPOLOGY, node_cpus, 32);
QK_FIELD_AT(T_NUMA_TOPOLOGY, numa_node, 64);

/// Records a caller's array holds unless it says otherwise: the functions a PCI device can have.
inline constexpr int QK_NUMA_MAX_GROUPS = 256;

/// Parses the driver's topology text (groups split by ";", elements by "*", each "key:[value]") into
/// one record per group. A value longer than its field is cut at the field's size.
/// @return 0; -1 for an element with an unknown key, or for more groups than nCapacity (records
/// already filled stay filled; no record past nCapacity is written).
/// pnGroups (may be null) receives the number of groups, also when they do not all fit.
int ParseNumaTopology(const std::string& strText, T_NUMA_TOPOLOGY* pstRecords, int* pnGroups,
                      int nCapacity = QK_NUMA_MAX_GROUPS);

} // namespace qktools
