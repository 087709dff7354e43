#pragma once

// The die firmware's performance counters as the pcie fetch reads them: the host-side message
// counters of the DSPs (flag 8) and the AI-utilisation counter block (flag 9). Every counter is a
// function of the card's firmware clock: totals run at the unit's clock, busy counters at the
// unit's load, message counters at their rate; all of them in 32 bits, so totals wrap every few
// seconds. The clock is taken in whole milliseconds, so that loads and rates given in round
// figures make exact differences.
//
// host.json, per card: "perf": [ {"die": D (die id in the card; absent: every die),
//   "ai_load": ppm or [ppm per step], "ai_msg_rate": per s, "dsp_load": [ppm per DSP 0-11],
//   "host_dsp_rate": [per s, DSP 0-11], "dsp_host_rate": [per s, DSP 0-11], "odsp_bitmap": n,
//   "step_ms": S}, ... ]; the last entry that names the die wins over one for every die. DSPs 0-3
// are the VDSPs and 4-11 the ODSPs of a KW100-family die; DSPs 0-1 the VDSPs of a KX100 device.
// Without settings the loads step through a cycle, so utilisation is neither 0 nor constant.

#include <array>
#include <string>
#include <cstdint>
#include <vector>

#include "SimHost.h"

namespace qktools::sim {

inline constexpr uint32_t QK_SIM_PERF_DSPS = 12;

struct T_SIM_PERF
{
    std::vector<uint64_t> vAiLoadPpm;
    uint64_t nAiMsgRate = 0;
    std::array<std::vector<uint64_t>, QK_SIM_PERF_DSPS> avDspLoadPpm;
    std::array<uint64_t, QK_SIM_PERF_DSPS> anHostDspRate{};
    std::array<uint64_t, QK_SIM_PERF_DSPS> anDspHostRate{};
    uint64_t nStepNs = 1000000000;
    uint8_t nOdspBitmap = 0xFF;
};

/// The die's settings over the defaults.
T_SIM_PERF PerfSettings(const CSimConfig& oCfg, const T_SIM_DIE& stDie);

/// nWords words of the ring-count block from word nFirst at firmware clock nNowNs.
std::vector<uint32_t> RingCountWords(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nFirst,
                                     uint32_t nWords, uint64_t nNowNs);
/// nWords words of the AI-utilisation block at firmware clock nNowNs.
std::vector<uint32_t> AiUtilWords(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint32_t nWords,
                                  uint64_t nNowNs);

} // namespace qktools::sim

namespace qktools::sim {

/// Merges the members of strObject (a JSON object) into the card's "perf" entry of die onDie
/// (negative: the entry for every die), made when missing; 0 or -errno.
int SetPerfSettings(CSimHost& oHost, uint32_t nCard, int64_t nDie, const std::string& strObject);

} // namespace qktools::sim
