#pragma once

// Firmware log activity over a whole host, for `qksim run`, `qksim ring` and `qksim journal`.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimMcuLog.h"

namespace qktools::sim {

/// Which cores: every die unless onDie, every core of the die's family unless vCores.
struct T_SIM_CORE_SET
{
    std::optional<uint32_t> onDie;
    std::vector<uint32_t> vCores;
};

struct T_SIM_RUN
{
    T_SIM_CORE_SET stCores;
    double dRate = 65536;      // bytes per second and core
    double dSeconds = 0;       // 0: until stopped
    uint64_t nBytes = 0;       // not 0: append this much per core once, then end
    T_SIM_APPEND stHow;
};

/// The (die, core) pairs of a set; cores the family lacks are left out.
std::vector<std::pair<uint32_t, uint32_t>> SelectCores(CSimHost& oHost, const T_SIM_CORE_SET& stSet);

/// Appends records to every selected core at the rate until the time is up or *pbStop turns
/// non-zero. @return 0, or -errno of the first failed append.
int RunMcuLogs(CSimHost& oHost, const T_SIM_RUN& stRun, const volatile std::sig_atomic_t* pbStop);

/// ResetCoreRing over a set.
int ResetRings(CSimHost& oHost, const T_SIM_CORE_SET& stSet, bool bRing512K, uint32_t nPos);

/// "1,3,5-7" to core numbers 0 to 63, each a whole number (ParseWholeNumberList); nullopt otherwise,
/// an empty text included.
std::optional<std::vector<uint32_t>> ParseCoreList(const std::string& str);

} // namespace qktools::sim
