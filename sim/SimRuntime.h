#pragma once

// The accelerator runtime of a simulated host, as the "runtime" object of host.json describes it.
// The driver's runtime-info answer (pcie fetch flag 21) and the stand-in runtime and video
// libraries all read it here, so the two sources of the library's runtime queries agree.
//
//   "runtime": {
//     "refuse": true,                 the driver refuses the runtime-info request
//     "version": "text",              the runtime's version text (heads and get_version)
//     "ai_version": 198146,
//     "caller": {"level": 1, "ns": 77},   the calling process as the driver reports it
//     "dies": [{"die": 0, "runtime_dev": 0, "ddr_total_size": N, "zones": [[total, free] x 5]}],
//     "processes": [{"die": 0, "pid": P, "vpid": V, "level": L, "ns": N, "zones": [5 byte counts],
//                    "container_id": "text"}],
//     "models": [{"runtime_dev": 0, "md5": "text", "name": "text", "total": N, "active": N}],
//     "claimed_counts": {"info_head": N, "zone_usage": N, "process_info": N},
//     "video_version": "text"
//   }
//
// "die" is a die's position over the host; "runtime_dev" (default: the die's own runtime byte)
// numbers the runtime device the die belongs to. Without "dies" every die of the host runs the
// runtime with a default split; without "processes" the calling process holds memory on the die
// asked. "claimed_counts" are counts the driver reports whatever it wrote (a faulty driver).
// Texts longer than a field fill it without a terminator, as a careless runtime would.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimConfig.h"
#include "driver/QkccrtRecords.h"
#include "driver/TelemetryRecords.h"

namespace qktools::sim {

struct T_SIM_RT_DIE
{
    uint32_t nSeq = 0;
    uint32_t nDieIndex = 0;   // runtime device in the top byte
    uint64_t nDdrTotal = 0;
    std::array<T_RUNTIME_ZONE, QKCC_ZONE_NUM> aZones{};
};

struct T_SIM_RT_PROCESS
{
    uint32_t nDieIndex = 0;
    uint32_t nPid = 0;
    uint32_t nVpid = 0;
    uint32_t nLevel = 0;
    uint64_t nNs = 0;
    std::array<uint64_t, QKCC_ZONE_NUM> anZone{};
    std::string strContainer;

    /// Zones 1-4: what the runtime counts as the process's DDR.
    uint64_t Mem() const noexcept;
};

struct T_SIM_RT_MODEL
{
    uint32_t nDev = 0;
    std::string strMd5;
    std::string strName;
    uint64_t nTotal = 0;
    uint64_t nActive = 0;
};

struct T_SIM_RUNTIME
{
    bool bRefuse = false;
    std::string strVersion = "qksim-runtime 3.6.2";
    uint32_t nAiVersion = 0x00030602;
    std::optional<uint32_t> onCallerLevel;
    std::optional<uint64_t> onCallerNs;
    std::vector<T_SIM_RT_DIE> vDies;
    bool bProcesses = false;   // the host lists the processes
    std::vector<T_SIM_RT_PROCESS> vProcesses;
    std::vector<T_SIM_RT_MODEL> vModels;
    std::optional<uint32_t> onClaimedHeads;
    std::optional<uint32_t> onClaimedZones;
    std::optional<uint32_t> onClaimedProcesses;
    std::string strVideoVersion = "qksim-vcodec 1.0.0";
};

T_SIM_RUNTIME RuntimeOf(const CSimConfig& oCfg);

constexpr uint32_t RuntimeDevOf(uint32_t nDieIndex) noexcept { return nDieIndex >> 24; }

/// The process calling now, as the driver reports it on a die: its own pid, level and namespace
/// unless the host describes the caller.
qktools_current_process_info_t RuntimeCaller(const T_SIM_RUNTIME& stRt, uint32_t nDieIndex);

/// The processes the driver reports for a request through die nAskedDieIndex.
std::vector<T_SIM_RT_PROCESS> RuntimeProcesses(const T_SIM_RUNTIME& stRt, uint32_t nAskedDieIndex);

/// What the runtime library reports for device nDev: its dies' physical DDR and zones summed,
/// used = total - free, reserved = physical less zones 1-4. False when no die runs device nDev.
bool RuntimeDeviceUsage(const T_SIM_RUNTIME& stRt, uint32_t nDev, T_DDR_USAGE& stUsage, uint64_t& nReserved);

} // namespace qktools::sim
