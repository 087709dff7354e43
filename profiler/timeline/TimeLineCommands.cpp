// The enable, disable and query commands: the per-core trace switches of every die of the first
// chip family, set and read through the die's management channel.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "TimeLineMonitor.h"
#include "device/SMI.h"
#include "log/LogManager.h"
#include "profiler_case.h"

using namespace qktools;

namespace {

// Only bit 0 of a control byte is ever reported, so these values are request modes and not the
// status that is read back.
enum ESwitchMode
{
    SWITCH_QUERY = 0,
    SWITCH_ENABLE = 1,
    SWITCH_DISABLE = 2,
};

constexpr uint32_t kCmcuCore = 28;
constexpr uint32_t kFirstVdspCore = 24;
constexpr uint32_t kVdspCores = 4;

/// Bit 0 of the core's control byte: 0 off, 1 on; -1 when it cannot be read.
int ReadTraceStatus(T_DIE_INFO& tDie, uint32_t nCore)
{
    try
    {
        // The read fetches the whole control block, whichever core is asked for; nCore is then the
        // index into it and must be below QK_TRACE_CTRL_SIZE.
        uint8_t acCtrl[QK_TRACE_CTRL_SIZE] = {};
        if (!tDie.pSmi || !tDie.pSmi->AccessCoreMemory(acCtrl, sizeof acCtrl, READ_CTRL, 0, 0))
            return -1;
        return acCtrl[nCore] & 1;
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

/// Switches (unless querying), waits for the firmware to take it, reads the status back.
int SwitchCore(T_DIE_INFO& tDie, uint32_t nCore, int nMode)
{
    try
    {
        if (nMode != SWITCH_QUERY)
        {
            // A refused switch is only logged. The status is still read back, so the printed line
            // shows the state the die reports and not the one requested.
            if (!tDie.pSmi ||
                !tDie.pSmi->AccessCoreMemory(nullptr, 0, nMode == SWITCH_ENABLE ? TRACE_ON : TRACE_OFF, nCore, 0))
                LOG_LINE(ERROR, " switch trace of core %u failed", nCore);
            // Paid once per switched core: six calls make about 600 ms per die for enable or
            // disable, while a query does not wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ReadTraceStatus(tDie, nCore);
    }
    catch (const std::exception&)
    {
        // An exception becomes an unreadable status, so the loop in SwitchTimeline goes on to the
        // remaining cores and dies.
        return -1;
    }
}

void PrintStatus(const T_DIE_INFO& tDie, uint32_t nCore, int nStatus, const std::string& strName)
{
    LOG_LINE(INFO, " dev%d, die%d, core_index:%d, status:%d", static_cast<int>(tDie.deviceid),
             static_cast<int>(tDie.dieid), static_cast<int>(nCore), nStatus);
    // The -1 of an unreadable control byte ends up here as "NA".
    const char* pcState = nStatus == 0 ? "stop" : nStatus == 1 ? "start" : "NA";
    std::printf("%7s timeline status: %s.\n", strName.c_str(), pcState);
}

} // namespace

int TimeLineMonitor::SwitchTimeline(int nMode)
{
    const std::string strRule(63, '=');
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        if (pDev->type != 0)
            continue;
        for (const auto& pDie : pDev->vecDie)
        {
            std::printf("%s\n", strRule.c_str());
            std::printf("Dev:%d, Die:%d, DieIndex:0x%08x\n", static_cast<int>(pDev->dev), static_cast<int>(pDie->dieid),
                        pDie->dieindex);
            std::printf("%s\n", strRule.c_str());
            PrintStatus(*pDie, kCmcuCore, SwitchCore(*pDie, kCmcuCore, nMode), "CMCU");
            // k is both the offset from the first VDSP core and the printed suffix: k = 2 switches
            // core 26 and prints VDSP2.
            for (uint32_t k = 0; k < kVdspCores; ++k)
                PrintStatus(*pDie, kFirstVdspCore + k, SwitchCore(*pDie, kFirstVdspCore + k, nMode),
                            "VDSP" + std::to_string(k));
            // DMA and message tracing share one switch, addressed by QK_TRACE_ALL_CORES in place
            // of a core number and read back from the control block at that same index.
            PrintStatus(*pDie, QK_TRACE_ALL_CORES, SwitchCore(*pDie, QK_TRACE_ALL_CORES, nMode), "DMA/MSG");
        }
    }
    std::fflush(stdout);
    // Returned even when a core could not be switched or read; such failures show only in the log
    // and the printed status.
    return 0;
}

int TimeLineMonitor::EnableTimeline()
{
    return SwitchTimeline(SWITCH_ENABLE);
}

int TimeLineMonitor::DisableTimeline()
{
    return SwitchTimeline(SWITCH_DISABLE);
}

int TimeLineMonitor::QueryTimeline()
{
    return SwitchTimeline(SWITCH_QUERY);
}
