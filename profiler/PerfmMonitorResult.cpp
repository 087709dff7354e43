// fmon results: utilisations and message counts of every die from its history windows.

#include <algorithm>

#include "PerfmMonitor.h"
#include "log/LogManager.h"
#include "profiler_case.h"

using namespace qktools;

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kFull = 10000;

/// Busy share in hundredths of a percent; a busy count at or above its total is 100 %.
uint64_t Util(uint64_t nBusy, uint64_t nTotal)
{
    // A zero total fails the comparison and gives kFull without dividing, so callers test the
    // total first. One busy cycle of 3 gives 3333, the fraction dropped.
    return nBusy < nTotal ? static_cast<uint64_t>(static_cast<u128>(nBusy) * kFull / nTotal) : kFull;
}

/// A count scaled from the cycles it was measured over at the unit's clock (kHz) to the window's
/// nominal length; the product is taken in 128 bits, as a 60 s window of fast counters outgrows 64.
uint64_t PrimaryRate(uint64_t nKhz, uint64_t n, uint64_t nCount, uint64_t nTotal)
{
    // nKhz * 500 * n is the cycle count of n slots of 500 ms. At 1000 kHz and n = 2 that is
    // 1000000, so 50 messages over 500000 measured cycles become 100. nTotal must not be 0.
    return static_cast<uint64_t>(static_cast<u128>(nKhz) * 500 * n * nCount / nTotal);
}

uint64_t FallbackRate(uint64_t nCount, uint64_t n, uint64_t nElapsedMs)
{
    // Elapsed time replaces the cycle total: 30 messages in 1200 ms over 2 slots become 30 * 2 *
    // 500 / 1200 = 25. Callers exclude a zero elapsed time.
    return static_cast<uint64_t>(static_cast<u128>(nCount) * n * 500 / nElapsedMs);
}

struct T_DSP_WORDS
{
    // Positions in the summed words, not counts. The brace lists in ComputePerfmResult fill them
    // in this order, so reordering them here would silently swap counters.
    uint32_t nHostWrite, nHostRead, nAiCycle, nTotal, nTx, nRx;
    bool bOdsp;
};

} // namespace

// Sums the valid slots first, then derives each unit's figures from its own total counter, or from
// clock and elapsed time when that counter stayed 0.
void ComputePerfmResult(const T_PERFM_SNAPSHOT* pSlots, int nSlots, const uint64_t* pnClk, uint32_t nChip,
                        T_PERFM_RESULT& tOut)
{
    tOut = T_PERFM_RESULT{};
    if (nChip > 1)
        return;
    uint64_t S[156] = {};
    uint64_t n = 0, E = 0;
    uint64_t C[6] = {};   // kHz x ms of CCLK, DCLK, ECLK, VCLK, VDSPCLK, ODSPCLK
    for (int s = 0; s < nSlots; ++s)
    {
        const T_PERFM_SNAPSHOT& t = pSlots[s];
        if (!t.valid)
            continue;
        // Counts valid slots only, so a window still filling is scaled to the slots it has: 3
        // valid slots of 10 stand for 1500 ms, not 5000.
        ++n;
        for (uint32_t w = 0; w < 156; ++w)
            S[w] += t.raw.w[w];
        E += t.elapsed;
        const uint32_t an[6] = {t.cclk, t.dclk, t.eclk, t.vclk, t.vdspclk, t.odspclk};
        // kHz times ms is cycles: 1000 kHz for 500 ms adds 500000. Summing per slot keeps the
        // total right when a clock changes within the window.
        for (int k = 0; k < 6; ++k)
            C[k] += static_cast<uint64_t>(an[k]) * t.elapsed;
        LOG_LINE(INFO, " CCLK=%u, DCLK=%u, ECLK=%u, VCLK=%u, VDSPCLK=%u, ODSPCLK=%u", t.cclk, t.dclk, t.eclk, t.vclk,
                 t.vdspclk, t.odspclk);
    }
    const T_PERFM_CLOCK_INDEX& i = PerfmClockIndex(nChip);
    // Stays in Hz, unlike the clocks below, and is divided by 1000 where it is used.
    const uint64_t H = pnClk[i.nCclk];
    const uint64_t KD = pnClk[i.nDclk] / 1000, KE = pnClk[i.nEclk] / 1000, KV = pnClk[i.nVclk] / 1000;
    const uint64_t KVdsp = pnClk[i.nVdspclk] / 1000, KOdsp = pnClk[i.nOdspclk] / 1000;
    uint64_t* v = tOut.v;

    // The AI cores.
    const uint64_t T = S[nChip == 0 ? 92 : 68], B = S[28], c = S[29];
    // With neither a total counter nor a clock and elapsed time, both values keep the 0 set at the
    // start.
    if (T != 0)
    {
        v[0] = Util(B, T);
        v[1] = PrimaryRate(H / 1000, n, c, T);
    }
    else if (C[0] != 0 && E != 0)
    {
        v[0] = Util(B, C[0]);
        v[1] = FallbackRate(c, n, E);
    }

    // The DSPs.
    std::vector<T_DSP_WORDS> vDsp;
    if (nChip == 0)
    {
        for (uint32_t d = 0; d < 4; ++d)
            vDsp.push_back({62 + 3 * d, 63 + 3 * d, 64 + 3 * d, 93 + d, d, 4 + d, false});
        // These follow the first four and so become d = 4 to 11. For k = 1 the words are 104, 105,
        // 106 and 126, with 9 for nTx and 17 for nRx.
        for (uint32_t k = 0; k < 8; ++k)
            vDsp.push_back({101 + 3 * k, 102 + 3 * k, 103 + 3 * k, 125 + k, 8 + k, 16 + k, true});
    }
    else
    {
        for (uint32_t d = 0; d < 2; ++d)
            vDsp.push_back({54 + 3 * d, 55 + 3 * d, 56 + 3 * d, 69 + d, d, 4 + d, false});
    }
    for (uint32_t d = 0; d < vDsp.size(); ++d)
    {
        const T_DSP_WORDS& w = vDsp[d];
        const uint64_t k = w.bOdsp ? KOdsp : KVdsp;
        const uint64_t Cd = w.bOdsp ? C[5] : C[4];
        const uint64_t nTotal = S[w.nTotal];
        uint64_t nUtil = 0, nRead = 0, nWrite = 0, nRx = 0, nTx = 0;
        if (nTotal != 0)
        {
            nUtil = Util(S[w.nAiCycle], nTotal);
            nRead = PrimaryRate(k, n, S[w.nHostRead], nTotal);
            nWrite = PrimaryRate(k, n, S[w.nHostWrite], nTotal);
            nRx = PrimaryRate(k, n, S[w.nRx], nTotal);
            nTx = PrimaryRate(k, n, S[w.nTx], nTotal);
        }
        else if (E != 0 && Cd != 0)
        {
            nUtil = Util(S[w.nAiCycle], Cd);
            nRead = FallbackRate(S[w.nHostRead], n, E);
            nWrite = FallbackRate(S[w.nHostWrite], n, E);
            nRx = FallbackRate(S[w.nRx], n, E);
            nTx = FallbackRate(S[w.nTx], n, E);
        }
        v[19 + 4 * d] = nUtil;
        v[18 + 4 * d] = nRead;
        v[17 + 4 * d] = nWrite;
        if (d < 4)
        {
            v[13 + d] = nRx;
            v[9 + d] = nTx;
        }
        else
        {
            // d = 4 to 11 fill v[73] to v[80], the last of the 81 values, and v[65] to v[72]. A
            // thirteenth DSP would write past the end.
            v[73 + d - 4] = nRx;
            v[65 + d - 4] = nTx;
        }
    }

    // Busy/total pairs against the memory and encoder clocks.
    struct T_PAIR
    {
        uint32_t nBusy;
        uint64_t nKhz, nC;
        uint32_t nValue;
    };
    // Each pair's total is the word after nBusy. Chip 1 has no entry for value 4, which stays 0.
    const std::vector<T_PAIR> vPairs =
        nChip == 0 ? std::vector<T_PAIR>{{74, KD, C[1], 2}, {76, KD, C[1], 3}, {78, KD, C[1], 4}, {80, KE, C[2], 5},
                                         {82, KE, C[2], 6}, {84, KE, C[2], 7}, {86, KE, C[2], 8}}
                   : std::vector<T_PAIR>{{75, KD, C[1], 2}, {77, KD, C[1], 3}, {42, KE, C[2], 5},
                                         {44, KE, C[2], 6}, {46, KE, C[2], 7}, {48, KE, C[2], 8}};
    for (const T_PAIR& p : vPairs)
    {
        if (p.nKhz == 0)
            continue;
        const uint64_t D = S[p.nBusy + 1] != 0 ? S[p.nBusy + 1] : p.nC;
        if (D == 0)
            continue;
        // The busy share is rescaled by KV over the unit's own clock: 250 of 1000 with KV at half
        // that clock gives 0.25 * 0.5 * 10000 = 1250. A ratio above 1 can pass kFull, hence the
        // cap.
        const double d = static_cast<double>(S[p.nBusy]) / static_cast<double>(D) * static_cast<double>(KV) /
                         static_cast<double>(p.nKhz) * static_cast<double>(kFull);
        v[p.nValue] = std::min<uint64_t>(kFull, static_cast<uint64_t>(d));
    }
}

int PerfmMonitor::CalcResult(T_PERFM_RESULT* pOut, uint32_t nSlot, uint32_t nWindow, uint32_t nChip)
{
    *pOut = T_PERFM_RESULT{};
    // Keep this outside the locked block: m_mutex also covers the clocks, and one thread must not
    // lock it twice.
    const std::vector<uint64_t> vClk = CopyClocks(nSlot);
    {
        // Computed in place: copying the 60 s window of every die each pass cost more than the computation.
        std::lock_guard<std::mutex> lk(m_mutex);
        if (const T_PERFM_SNAPSHOT* pWindow = TakeWindowLocked(nSlot, nWindow))
        {
            ComputePerfmResult(pWindow, kanPerfmWindow[nWindow], vClk.data(), nChip, *pOut);
            m_vecMeasured[nSlot * PERFM_WINDOWS + nWindow] = std::any_of(
                pWindow, pWindow + kanPerfmWindow[nWindow], [](const T_PERFM_SNAPSHOT& t) { return t.valid != 0; });
            return 0;
        }
    }
    LOG_LINE(ERROR, " [error]: get raw perf data error.[nIndex=%d, dataId=%d]", nSlot, nWindow);
    return -1;
}

bool PerfmMonitor::Measured(uint32_t nSlot, uint32_t nWindow) const
{
    const size_t n = static_cast<size_t>(nSlot) * PERFM_WINDOWS + nWindow;
    // The window is checked separately because window 3 of slot 0 would otherwise index window 0
    // of slot 1.
    return nWindow < PERFM_WINDOWS && n < m_vecMeasured.size() && m_vecMeasured[n] != 0;
}

// The returned array stays owned by the monitor, and the next call overwrites it in place.
const T_PERFM_RESULT* PerfmMonitor::GetResult()
{
    if (!m_bInit)
    {
        LOG_LINE(ERROR, " perfm monitor not init and return.");
        return nullptr;
    }
    const auto Calc = [&](uint32_t nSlot, uint32_t nChip) {
        if (nSlot >= m_nSlots)
            return;
        for (uint32_t w = 0; w < PERFM_WINDOWS; ++w)
            CalcResult(&m_vecResult[nSlot * PERFM_WINDOWS + w], nSlot, w, nChip);
    };
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        // KW100 devices are computed die by die with the die's type, KX100 devices for their first
        // die only, with the device's type.
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
            for (const auto& pDie : pDev->vecDie)
                Calc(pDie->nIndex, pDie->type);
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100 && pDev->pFirstDie)
            Calc(pDev->pFirstDie->nIndex, pDev->type);
    }
    return m_vecResult.data();
}
