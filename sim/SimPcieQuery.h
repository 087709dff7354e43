#pragma once

// One query of the pcie fetch as its answering functions see it, and the answers of the management
// layer's sub-commands (SimPcieMgmt.cpp); SimReqPcie.cpp maps every flag onto its function.

#include <cstdint>

#include "SimRequest.h"
#include "driver/TransRecords.h"

namespace qktools::sim {

/// The die asked, the block as sent, the die's tick. An answering function returns the driver's
/// errcode (0 or negative); -EFAULT fails the request itself.
struct T_PCIE_QUERY
{
    CSimRequest& oReq;
    T_SMI_IOCTL_TRANS_DATA& stBlock;
    const T_SIM_DIE& stDie;
    uint64_t nTick;
};

using FnPcieFlag = int (*)(T_PCIE_QUERY& q);

/// Writes nLen bytes at the start of the block's output buffer; -EINVAL when it is smaller.
int StoreOutput(T_PCIE_QUERY& q, const void* pv, size_t nLen);

int FlagBandwidthCounters(T_PCIE_QUERY& q);   // 1
int FlagAcknowledge(T_PCIE_QUERY& q);         // 2, 3, 4, 16
int FlagEntryList(T_PCIE_QUERY& q);           // 6, 7
int FlagRingCounts(T_PCIE_QUERY& q);          // 8
int FlagAiUtilization(T_PCIE_QUERY& q);       // 9
int FlagData10(T_PCIE_QUERY& q);              // 10
int FlagHeartbeat(T_PCIE_QUERY& q);           // 15
int FlagWordResult(T_PCIE_QUERY& q);          // 17, 19, 20
/// Word k of the BAR status (18) a query of the die's tick nTick answers.
constexpr uint32_t BarStatusWord(uint64_t nTick, uint32_t k) noexcept
{
    return 0xBA000000u | static_cast<uint32_t>(nTick & 0xFFF) << 12 | (k & 0xFFF);
}
int FlagBarStatus(T_PCIE_QUERY& q);           // 18
int FlagGuestDriverVersions(T_PCIE_QUERY& q); // 35
int FlagBdfList(T_PCIE_QUERY& q);             // 36

} // namespace qktools::sim
