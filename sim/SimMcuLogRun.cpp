/*
 * Drives log writing over a chosen set of cores, either a fixed amount for each or a steady byte
 * rate. The selection is made once, before any writing, as pairs of die and core. The cores are
 * then served one after another on the calling thread. The first error ends the call, and cores
 * already handled keep what was done to them.
 */
#include "SimMcuLogRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace qktools::sim {

std::vector<std::pair<uint32_t, uint32_t>> SelectCores(CSimHost& oHost, const T_SIM_CORE_SET& stSet)
{
    std::vector<std::pair<uint32_t, uint32_t>> v;
    const auto pCfg = oHost.Config();
    if (!pCfg)
        return v;
    for (const T_SIM_DIE& stDie : pCfg->Dies())
    {
        if (stSet.onDie && *stSet.onDie != stDie.nSeq)
            continue;
        const uint32_t nCores = CoreCount(stDie);
        // The family's cores are walked rather than the list, so a repeated number selects a core
        // once and one the die lacks is passed over.
        for (uint32_t i = 0; i < nCores; ++i)
            if (stSet.vCores.empty() || std::find(stSet.vCores.begin(), stSet.vCores.end(), i) != stSet.vCores.end())
                v.emplace_back(stDie.nSeq, i);
    }
    return v;
}

int RunMcuLogs(CSimHost& oHost, const T_SIM_RUN& stRun, const volatile std::sig_atomic_t* pbStop)
{
    const auto vCores = SelectCores(oHost, stRun.stCores);
    // A byte amount takes precedence over rate and duration; a core whose ring fills early is not
    // retried.
    if (stRun.nBytes != 0)
    {
        for (const auto& [nSeq, nCore] : vCores)
            if (const int64_t n = AppendCoreLog(oHost, nSeq, nCore, stRun.nBytes, stRun.stHow); n < 0)
                return static_cast<int>(n);
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(10);
    const auto tStart = Clock::now();
    auto tLast = tStart;
    // What each core still owes; what a full ring keeps a core from writing is not owed for ever.
    std::vector<double> vOwed(vCores.size(), 0.0);
    while (!(pbStop && *pbStop))
    {
        std::this_thread::sleep_for(kTick);
        const auto tNow = Clock::now();
        // The measured time counts, not the nominal tick, so a late wake-up is made up for.
        const double dElapsed = std::chrono::duration<double>(tNow - tLast).count();
        tLast = tNow;
        for (size_t i = 0; i < vCores.size(); ++i)
        {
            vOwed[i] = std::min(vOwed[i] + stRun.dRate * dElapsed, static_cast<double>(QK_LOG_RING_1M));
            // Fractions carry over: at 50 bytes a second a 10 ms tick adds 0.5, so a write is
            // tried about every second tick.
            if (vOwed[i] < 1)
                continue;
            const int64_t n = AppendCoreLog(oHost, vCores[i].first, vCores[i].second,
                                            static_cast<uint64_t>(std::floor(vOwed[i])), stRun.stHow);
            if (n < 0)
                return static_cast<int>(n);
            // With 100 owed and 128 written, the balance is -28 and the core pauses until it is
            // back to 1.
            vOwed[i] -= static_cast<double>(n);   // a record past the amount is taken from the next tick
        }
        // Zero or negative dSeconds means no time limit.
        if (stRun.dSeconds > 0 && std::chrono::duration<double>(tNow - tStart).count() >= stRun.dSeconds)
            break;
        // A file of the host cut under the run: the rings written are zeros of this process's own.
        if (std::string strWhy; oHost.Lost(strWhy))
            return -ENODEV;
    }
    return 0;
}

int ResetRings(CSimHost& oHost, const T_SIM_CORE_SET& stSet, bool bRing512K, uint32_t nPos)
{
    for (const auto& [nSeq, nCore] : SelectCores(oHost, stSet))
        if (const int nRet = ResetCoreRing(oHost, nSeq, nCore, bRing512K, nPos); nRet != 0)
            return nRet;
    return 0;
}

std::optional<std::vector<uint32_t>> ParseCoreList(const std::string& str)
{
    const auto ov = ParseWholeNumberList(str, true);
    // One number above 63 rejects the whole list, and before narrowing, so 4294967296 cannot turn
    // into core 0.
    if (!ov || std::any_of(ov->begin(), ov->end(), [](uint64_t n) { return n > 63; }))
        return std::nullopt;
    return std::vector<uint32_t>(ov->begin(), ov->end());
}

} // namespace qktools::sim
