#pragma once

// The simulated driver's identity and per-card records: base information (0xA213), the
// all-device request (0xA202, current or second layout), the oldest request (0xA12D), the
// device count (0xA112) and the card control nodes, all derived from host.json.
//
// host.json keys read here (beside those of CSimConfig):
//   "driver_interface": "current" (default) | "second" (no 0xA213, 0xA202 in the second layout)
//                       | "oldest" (0xA112 and 0xA12D only)
//   "magic", "tools_feature", "device_info_size": base-information fields
//   cards[i]: "work_mode" (a mode name, or an index into the card model's modes),
//             "inventory": "tlv" (default) | "flash" | "unburned" (KW100 family main board),
//             "flash": false for an unburned die flash, "flash_version": "V2" (default) or "V1", "driver_card_type": card_type as sent,
//             "fw_version": the first version text of every die (default "1.8.0"); die 0 of device 0
//             answers the production-version query with it,
//             "ctrl_node_missing": true, "ctrl_major"/"ctrl_minor": the recorded node number,
//             "ctrl_stat_minor": the number the node shows (default the recorded one),
//             "record_patch": [{"offset": n, "value": v, "size": 1|4}] applied to every record
//             of the card (malformed records for the library's checks)

#include <sys/stat.h>

#include <string>
#include <vector>

#include "SimConfig.h"
#include "SimHost.h"
#include "driver/DevInfoLayout.h"
#include "driver/TransRecords.h"

namespace qktools::sim {

class CSimRequest;

enum class ESimInterface
{
    Current,
    Second,
    Oldest,
};

ESimInterface DriverInterface(const CSimConfig& oCfg);

/// One PCI function of a card: which function it is and where it sits on the bus. Every address
/// the simulated driver reports (device records, BDF list, NUMA text) comes from here.
struct T_SIM_FUNCTION
{
    uint32_t nPf = 0;     // physical function, or the PF a VF belongs to
    uint32_t nVf = 0;     // VF number from 0 (the BDF list's entry nVf + 1)
    bool bVf = false;
    uint32_t nBus = 0;
    uint32_t nDevice = 0;
    uint32_t nFunction = 0;
    std::string Address() const;   // "0000:BB:DD.F"
};

/// Card nCard's PCI functions as the host sees them, in driver order: its PFs, then its VFs (a
/// guest given only VFs, "vf_only", sees no PF). A function keeps its address whoever sees it.
std::vector<T_SIM_FUNCTION> CardFunctions(const CSimConfig& oCfg, size_t nCard);
/// The PF nPf or (bVf) the VF nVf of card nCard, enabled or not.
T_SIM_FUNCTION CardFunction(const CSimConfig& oCfg, size_t nCard, uint32_t nPf, uint32_t nVf, bool bVf);

/// The driver's records in the current layout, one per PCI function, in driver order.
std::vector<qktools_dev_info_t> BuildDevInfoRecords(const CSimConfig& oCfg);
/// The same card described in the second and the oldest layouts.
void ToSecondLayout(const qktools_dev_info_t& tRec, qktools_v15_dev_info_t& tOut);
void ToOldestLayout(const qktools_dev_info_t& tRec, qktools_v1_dev_info_t& tOut);

/// Number of device records (functions) the driver reports, also its device count (0xA112).
uint32_t DeviceRecordCount(const CSimConfig& oCfg);

/// The base information the driver answers with.
qktools_base_info_t BuildBaseInfo(const CSimConfig& oCfg, uint32_t nCardChangeCount);

/// Fills pstStat for a card's control node; false when strName is none (or it is missing).
bool StatCardNode(const CSimConfig& oCfg, const std::string& strName, struct stat* pstStat);

/// Pcie fetch of flag 5: the die's firmware version texts (12 x 64 bytes) into the output buffer.
int AnswerDieVersions(CSimRequest& oReq, const T_SMI_IOCTL_TRANS_DATA& tBlock, const T_SIM_DIE& tDie);

int HandleBaseInfo(CSimRequest& oReq);
int HandleDevInfoAll(CSimRequest& oReq);
int HandleV1DevInfo(CSimRequest& oReq);

} // namespace qktools::sim
