// fmon sampling: per device one thread that reads every die's counters each pass, turns them
// into increases since the last sample and keeps those in the die's 1 s, 5 s and 60 s windows.

#include "PerfmMonitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/DeviceFileManage.h"
#include "device/SMI.h"
#include "driver/FieldText.h"
#include "driver/SmiCommands.h"
#include "log/ByteDump.h"
#include "log/CounterUtils.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"
#include "smi/SmiApi.h"

using namespace qktools;

namespace {

// Samples performance counters of KW100 dies and KX100 cards and stores the increases between
// samples for a table to read. Init sizes the per-die buffers and reads the clocks, then
// SampleLoop runs until Stop or the end of the application, and Deinit frees the buffers once the
// sampler threads are joined. In a pass, SampleDie reads raw counters, subtracts the die's
// previous snapshot and writes the result into its windows. m_mutex guards windows and clocks
// shared with readers, while m_mtxStop guards just the stop flag. History can outlive a Deinit and
// Init pair, matched by die identity.
constexpr size_t kRingBytes = QK_RING_COUNT_SIZE;   // words 0-23
constexpr size_t kBlockAt = 112;                    // the counter block: word 28 on

// Positions of the six clocks in a family's clock vector. The default tables below reuse the same
// struct for frequencies, so a member names a position here and a value there, and both must keep
// the same member order.
constexpr T_PERFM_CLOCK_INDEX kstKw100Index = {8, 4, 3, 2, 5, 1};
constexpr T_PERFM_CLOCK_INDEX kstKx100Index = {1, 4, 7, 0, 2, 24};
constexpr T_PERFM_CLOCK_INDEX kstKw100Default = {1000000000, 650000000, 850000000, 1000000000, 900000000, 835000000};
// The final 0 means that clock has no substitute: entry 24 of a KX100 stays 0 when it reads as 0.
constexpr T_PERFM_CLOCK_INDEX kstKx100Default = {1000000000, 1100000000, 1050000000, 1000000000, 1000000000, 0};

uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Serves log lines. An index past the family's name table gives an empty string, and a chip that
// is not KW100 is looked up in the KX100 table.
const char* ClockName(uint32_t nChip, uint32_t i)
{
    if (BoardFamily(nChip) == EBoardFamily::KW100)
        return i < kapcKw100Clocks.size() ? kapcKw100Clocks[i] : "";
    return i < kapcKx100Clocks.size() ? kapcKx100Clocks[i] : "";
}

/// What names a die across a change of cards: its card's serial, its PCIe function on the card and
/// its place on the card. Its place in the die list, its card's number, the driver's die word and its
/// bus id may all change when other cards come or go; only a card without a serial is named by the
/// driver's die word.
std::string DieIdentity(const T_DIE_INFO& tDie)
{
    const std::string strSerial = FieldText(tDie.uuid);
    const bool bSerial = !strSerial.empty() && strSerial != "N/A";
    // With a serial the last field is written as 0, so a changed die word does not change the key.
    // Serial S1, function 0.0.0, place 1 gives "S1/0.0.0/1/00000000". Without a serial the die
    // word is what keeps such dies apart.
    char ac[96];
    std::snprintf(ac, sizeof ac, "%s/%u.%u.%u/%u/%08x", strSerial.c_str(), tDie.tFuncInfo.devfn, tDie.tFuncInfo.pfn,
                  tDie.tFuncInfo.vfn, tDie.abs_die, bSerial ? 0u : tDie.dieindex);
    return ac;
}

} // namespace

// A chip of neither family also gets the KX100 table, so callers check IsBoardFamily before they
// rely on the result.
const T_PERFM_CLOCK_INDEX& PerfmClockIndex(uint32_t nChip)
{
    return BoardFamily(nChip) == EBoardFamily::KW100 ? kstKw100Index : kstKx100Index;
}

// Replaces counters in tNew by their increase since tPrev, in place. Both ends of the range are
// included, and 156 caps it at the word array. Running it twice over the same words would subtract
// from an increase, so ranges for one snapshot must not overlap.
void PerfmDelta(T_PERFM_RAW_DATA& tNew, const T_PERFM_RAW_DATA& tPrev, uint32_t nFirst, uint32_t nLast)
{
    for (uint32_t w = nFirst; w <= nLast && w < 156; ++w)
    {
        // Kept because the next statement overwrites the word, and the log line still needs the
        // reading. The logged offset is in bytes from the start of the range: word 30 in a range
        // from 28 shows as 8.
        const uint32_t nCur = tNew.w[w];
        tNew.w[w] = CounterDelta(nCur, tPrev.w[w]);
        LOG_LINE(INFO, " addr: %p[offset:%03d], val:0x%08x, cur:0x%08x, pre:0x%08x", static_cast<void*>(&tNew.w[w]),
                 static_cast<int>((w - nFirst) * 4), tNew.w[w], nCur, tPrev.w[w]);
    }
}

int PerfmMonitor::Init()
{
    // A second Init returns success and leaves buffers and history as they are. Deinit has to come
    // first for a changed die list to take effect.
    if (m_bInit)
    {
        LOG_LINE(INFO, " skip init<m_bInit=%d>", m_bInit);
        return 0;
    }
    const auto& vecDie = ProfilerCase::GetInstance()->m_vecDieInfo;
    const uint32_t n = static_cast<uint32_t>(vecDie.size());
    try
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_vecHistory.assign(static_cast<size_t>(n) * PERFM_HISTORY_SLOTS, T_PERFM_SNAPSHOT{});
        m_vecResult.assign(static_cast<size_t>(n) * PERFM_WINDOWS, T_PERFM_RESULT{});
        m_vecMeasured.assign(static_cast<size_t>(n) * PERFM_WINDOWS, 0);
        m_vecUnreadable.assign(n, 0);
        m_vecPrevious.assign(n, T_PERFM_SNAPSHOT{});
        m_vecIdentity.assign(n, std::string());
        // Identities are filed by nIndex, not by position in the list, because nIndex is the slot
        // number used throughout the sampler.
        for (const auto& pDie : vecDie)
            if (pDie && pDie->nIndex < n)
                m_vecIdentity[pDie->nIndex] = DieIdentity(*pDie);
        m_setRefused.clear();
        for (auto& a : m_ClkData)
            a.fill(0);
        m_nSlots = n;
        // Must come after the buffers, the identities and m_nSlots are set, since it looks dies up
        // by identity and copies into those buffers.
        RestoreCarriedLocked();
    }
    catch (const std::bad_alloc&)
    {
        std::printf("[ERROR]: fmon cannot allocate the history of %u dies\n", n);
        // Unwinding has released m_mutex by now, so Deinit can lock it. It also drops whatever was
        // allocated before the failure.
        Deinit();
        return -1;
    }
    {
        // Clears the flag left by an earlier Stop; otherwise the first WaitPass of the new run
        // would end the sampler.
        std::lock_guard<std::mutex> lk(m_mtxStop);
        m_bStop = false;
    }
    // Runs outside m_mutex because StoreClocks and SlotOk lock it themselves, and after m_nSlots
    // is set because SlotOk refuses slots beyond it.
    ReadClocks(-1);
    m_bInit = 1;
    return 0;
}

void PerfmMonitor::Stop()
{
    {
        // The flag changes under the mutex that WaitPass waits with, so a sampler between testing
        // the condition and going to sleep cannot miss the notification.
        std::lock_guard<std::mutex> lk(m_mtxStop);
        m_bStop = true;
    }
    m_cvStop.notify_all();
}

// With bCarry set, history, last raw snapshot and clocks are kept per die identity for the next
// Init; without it they are discarded. Stop the samplers and join them before calling this.
int PerfmMonitor::Deinit(bool bCarry)
{
    // Tests the history as well as the flag, so an Init that failed after allocating it is still
    // cleaned up.
    if (!m_bInit && m_vecHistory.empty())
    {
        LOG_LINE(INFO, " skip deinit<m_bInit=%d>", m_bInit);
        m_mapCarried.clear();
        return 0;
    }
    // The sampler threads have been joined: nothing else touches the buffers.
    std::lock_guard<std::mutex> lk(m_mutex);
    m_mapCarried.clear();
    for (uint32_t s = 0; bCarry && s < m_nSlots && s < PERFM_CLOCK_SLOTS && s < m_vecIdentity.size(); ++s)
    {
        T_CARRIED& t = m_mapCarried[m_vecIdentity[s]];
        const auto itFirst = m_vecHistory.begin() + static_cast<std::ptrdiff_t>(s) * PERFM_HISTORY_SLOTS;
        t.vecHistory.assign(itFirst, itFirst + PERFM_HISTORY_SLOTS);
        t.tPrevious = m_vecPrevious[s];
        t.aClk = m_ClkData[s];
    }
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<T_PERFM_SNAPSHOT>().swap(m_vecHistory);
    std::vector<T_PERFM_RESULT>().swap(m_vecResult);
    std::vector<uint8_t>().swap(m_vecMeasured);
    std::vector<uint8_t>().swap(m_vecUnreadable);
    std::vector<T_PERFM_SNAPSHOT>().swap(m_vecPrevious);
    std::vector<std::string>().swap(m_vecIdentity);
    m_setRefused.clear();
    m_nSlots = 0;
    m_bInit = 0;
    return 0;
}

// Needs m_mutex held by the caller. A die that was in slot 0 and is now in slot 2 finds its data
// through its identity; a die with no entry keeps the empty buffers from Init.
void PerfmMonitor::RestoreCarriedLocked()
{
    for (uint32_t s = 0; s < m_nSlots && s < PERFM_CLOCK_SLOTS; ++s)
    {
        const auto it = m_mapCarried.find(m_vecIdentity[s]);
        if (it == m_mapCarried.end())
            continue;
        // One copy covers the windows of the die together, as they lie one after another in its
        // block.
        std::copy(it->second.vecHistory.begin(), it->second.vecHistory.end(), HistorySlot(s, 0, 0));
        m_vecPrevious[s] = it->second.tPrevious;
        m_ClkData[s] = it->second.aClk;
        LOG_LINE(INFO, " die %s goes on in slot %u", it->first.c_str(), s);
    }
    // Entries whose die is gone are dropped here, so they cannot come back in a later run.
    m_mapCarried.clear();
}

// Gives the pass number to start from, one above the highest carried by the selected dies. Carried
// passes 39 and 41 give 42, and no carried sample gives 0. Ring positions come from the pass
// number, so continuing the count keeps new samples from landing on recent ones. A negative nDev
// selects all dies.
uint64_t PerfmMonitor::FirstPass(int nDev)
{
    uint64_t nFirst = 0;
    for (const auto& pDie : ProfilerCase::GetInstance()->m_vecDieInfo)
        if (pDie && (nDev < 0 || pDie->dev == static_cast<uint32_t>(nDev)) && pDie->nIndex < m_vecPrevious.size() &&
            m_vecPrevious[pDie->nIndex].valid)
            nFirst = std::max(nFirst, m_vecPrevious[pDie->nIndex].pass + 1);
    return nFirst;
}

// Checks the slot against both the die buffers and the fixed clock table. A refused slot is
// reported once per Init. It locks m_mutex to record that, so it must not be called with m_mutex
// held.
bool PerfmMonitor::SlotOk(uint32_t nSlot)
{
    if (nSlot < m_nSlots && nSlot < PERFM_CLOCK_SLOTS)
        return true;
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_setRefused.insert(nSlot).second)
        std::fprintf(stderr, "[ERROR]: fmon die slot %u is past the tables of %u dies, not sampled\n", nSlot,
                     std::min<uint32_t>(m_nSlots, PERFM_CLOCK_SLOTS));
    return false;
}

// The history is one flat array: a block of PERFM_HISTORY_SLOTS per die, then the window's offset,
// then the entry. Nothing is range-checked here, so callers check the slot and window first, and
// hold m_mutex while they use the pointer.
T_PERFM_SNAPSHOT* PerfmMonitor::HistorySlot(uint32_t nSlot, uint32_t nWindow, uint32_t nIndex)
{
    return &m_vecHistory[static_cast<size_t>(nSlot) * PERFM_HISTORY_SLOTS + kanPerfmWindowAt[nWindow] + nIndex];
}

bool PerfmMonitor::WaitPass()
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    std::unique_lock<std::mutex> lk(m_mtxStop);
    // Stop wakes this wait at once. The end of the application sends no notification here, so it
    // is noticed by the timeout at the latest.
    m_cvStop.wait_for(lk, std::chrono::milliseconds(PERFM_PASS_MS), [&] { return m_bStop || !pApp->IsRunning(); });
    return !m_bStop && pApp->IsRunning();
}

// A negative nDev reads the clocks of every device. KW100 clocks are read per die through the
// die's own SMI; a KX100 is read once through the card's SMI and stored in its first die's slot.
void PerfmMonitor::ReadClocks(int nDev)
{
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        if (nDev >= 0 && pDev->dev != static_cast<uint32_t>(nDev))
            continue;
        const auto Read = [&](const std::shared_ptr<CSMI>& pSmi, const std::shared_ptr<T_DIE_INFO>& pDie, uint32_t nChip,
                              uint32_t nCount, int nMask) {
            if (!pSmi || !pDie || !SlotOk(pDie->nIndex))
                return;
            const std::vector<uint64_t> v = pSmi->GetClocks(nMask, static_cast<int>(nCount));
            // An empty answer is skipped, so a failed read leaves the clocks of the last good one
            // in place.
            if (!v.empty())
                StoreClocks(pDie->nIndex, v, nChip);
            // Logs what was stored, so defaults put in by StoreClocks show here in place of zero
            // readings.
            for (uint32_t i = 0; i < nCount; ++i)
                LOG_LINE(INFO, " D:D- %d:%d - m_ClkData[%d][%s] = %lld", pDev->dev, pDie->dieid, i, ClockName(nChip, i),
                         static_cast<long long>(CopyClocks(pDie->nIndex)[i]));
        };
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
            for (const auto& pDie : pDev->vecDie)
                Read(pDie->pSmi, pDie, pDie->type, QK_CLOCKS_KW100, 0xFFF);
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100)
            Read(pDev->pSmi, pDev->pFirstDie, pDev->type, QK_CLOCKS_KX100, 0x1FFFFFF);
    }
}

int PerfmMonitor::RefreshClocks(int nDev)
{
    ReadClocks(nDev);
    return 0;
}

// Copies the readings into the die's clock table, then replaces zeros among the six clocks used
// for sampling. On KW100, entry 8 read as 0 becomes 1000000000. A vector shorter than the table
// leaves the remaining entries at their earlier values.
int PerfmMonitor::StoreClocks(uint32_t nSlot, const std::vector<uint64_t>& vClocks, uint32_t nChip)
{
    if (vClocks.empty())
        return -1;
    if (nSlot >= PERFM_CLOCK_SLOTS)
        return -1;
    std::lock_guard<std::mutex> lk(m_mutex);
    auto& a = m_ClkData[nSlot];
    std::copy_n(vClocks.begin(), std::min<size_t>(vClocks.size(), a.size()), a.begin());
    if (!IsBoardFamily(BoardFamily(nChip)))
        return 0;
    const T_PERFM_CLOCK_INDEX& i = PerfmClockIndex(nChip);
    const T_PERFM_CLOCK_INDEX& d = BoardFamily(nChip) == EBoardFamily::KW100 ? kstKw100Default : kstKx100Default;
    const std::pair<uint32_t, uint32_t> aDefault[] = {{i.nCclk, d.nCclk}, {i.nDclk, d.nDclk},       {i.nEclk, d.nEclk},
                                                      {i.nVclk, d.nVclk}, {i.nVdspclk, d.nVdspclk}, {i.nOdspclk, d.nOdspclk}};
    for (const auto& [nAt, nHz] : aDefault)
        if (a[nAt] == 0)
            a[nAt] = nHz;
    return 0;
}

// Returns a copy so the caller can work without the lock. A slot outside the table gives a
// full-length vector of zeros, which keeps indexing by clock position within bounds.
std::vector<uint64_t> PerfmMonitor::CopyClocks(uint32_t nSlot)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    if (nSlot >= PERFM_CLOCK_SLOTS)
        return std::vector<uint64_t>(PERFM_CLOCKS, 0);
    return std::vector<uint64_t>(m_ClkData[nSlot].begin(), m_ClkData[nSlot].end());
}

// Fills pOut from two driver reads: ring counters into words 0-23, then the family's block from
// word 28 on. If the second read fails, pOut already holds the ring words, so on -1 the caller
// must discard it.
int PerfmMonitor::GetPerformanceData(const std::shared_ptr<CSMI>& pSmi, T_PERFM_RAW_DATA* pOut, uint32_t nChip)
{
    if (!pSmi)
    {
        LOG_LINE(ERROR, " GetPerformanceData receive psmi=null.");
        return -1;
    }
    // Every sampler reads into buffers of its own: a slow card holds up no other device's sampler
    // nor the table.
    alignas(8) uint8_t abReq[8 + kRingBytes] = {};
    auto* ptReq = reinterpret_cast<T_DIE_DATA_REQ*>(abReq);
    ptReq->addr = 0;
    ptReq->len = kRingBytes;
    if (qkpcieRingCntRead(static_cast<int>(pSmi->m_tDevinfo.die_index), ptReq) != 0)
    {
        LOG_LINE(WARN, " \nPCIE_CMD_FLAG_VDSP_COUNT   error.\n\n");
        return -1;
    }
    std::memcpy(pOut->w, abReq + 8, kRingBytes);
    if (!IsBoardFamily(BoardFamily(nChip)))
        return 0;
    std::array<char, QK_AI_UTIL_KW100> acBlock{};
    const uint32_t nSize = BoardFamily(nChip) == EBoardFamily::KW100 ? QK_AI_UTIL_KW100 : QK_AI_UTIL_KX100;
    const int nRet = BoardFamily(nChip) == EBoardFamily::KW100 ? pSmi->GetAIUtilizeKw100(acBlock.data()) : pSmi->GetAIUtilizeKx100(acBlock.data());
    if (nRet != 0)
    {
        if (BoardFamily(nChip) == EBoardFamily::KW100)
            LOG_LINE(WARN, " \nkw100 GetAIUtilize  error[ret=%d].\n", nRet);
        else
            LOG_LINE(WARN, " \nkx100 GetAIUtilize error[ret=%d].\n", nRet);
        return -1;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(pOut->w) + kBlockAt, acBlock.data(), nSize);
    return 0;
}

// Stamps the raw counters with time, pass and clocks. It leaves valid and elapsed to SampleDie,
// which knows whether there is an earlier snapshot.
int PerfmMonitor::TakeSnapshot(uint32_t nSlot, T_PERFM_SNAPSHOT* pOut, const T_PERFM_RAW_DATA* pRaw, uint32_t nChip,
                               uint64_t nPass)
{
    pOut->raw = *pRaw;
    pOut->timestamp = NowMs();
    LOG_LINE(TRACE, " CurrentTimeMillis timems = [%lld].", static_cast<long long>(pOut->timestamp));
    pOut->pass = nPass;
    pOut->readcnt = 0;
    if (!IsBoardFamily(BoardFamily(nChip)))
        return 0;
    const std::vector<uint64_t> v = CopyClocks(nSlot);
    const T_PERFM_CLOCK_INDEX& i = PerfmClockIndex(nChip);
    // The stored 64-bit clocks are divided by 1000 to go into 32-bit fields: 1000000000 becomes
    // 1000000.
    pOut->cclk = static_cast<uint32_t>(v[i.nCclk] / 1000);
    pOut->dclk = static_cast<uint32_t>(v[i.nDclk] / 1000);
    pOut->eclk = static_cast<uint32_t>(v[i.nEclk] / 1000);
    pOut->vclk = static_cast<uint32_t>(v[i.nVclk] / 1000);
    pOut->vdspclk = static_cast<uint32_t>(v[i.nVdspclk] / 1000);
    pOut->odspclk = static_cast<uint32_t>(v[i.nOdspclk] / 1000);
    return 0;
}

// Turns pNew's counters into increases over pPrev, range by range. Words outside the ranges keep
// the value as read, such as 30-61 on KW100 and 71-74 on KX100, so a new word that counts upwards
// needs a range here.
int PerfmMonitor::CalcPerformance(T_PERFM_SNAPSHOT* pNew, const T_PERFM_SNAPSHOT* pPrev, uint32_t nChip, uint32_t nDev,
                                  uint32_t nDieId, uint64_t nPass)
{
    const unsigned long long nLoop = nPass;
    LOG_LINE(INFO, " == calculate pcie performace start [D:D- %d:%d][loop:%llu] ==", nDev, nDieId, nLoop);
    PerfmDelta(pNew->raw, pPrev->raw, 0, 23);
    if (BoardFamily(nChip) == EBoardFamily::KW100)
    {
        LOG_LINE(INFO, " == calculate kw100 csram start[cmcu] [D:D- %d:%d][loop:%llu] ==", nDev, nDieId, nLoop);
        PerfmDelta(pNew->raw, pPrev->raw, 28, 29);
        LOG_LINE(INFO, " == calculate kw100 csram start[vdsp] [D:D- %d:%d][loop:%llu] ==", nDev, nDieId, nLoop);
        PerfmDelta(pNew->raw, pPrev->raw, 62, 132);
    }
    else if (BoardFamily(nChip) == EBoardFamily::KX100)
    {
        LOG_LINE(INFO, " == calculate kx100 csram start[cmcu] [D:D- %d:%d][loop:%llu] ==", nDev, nDieId, nLoop);
        PerfmDelta(pNew->raw, pPrev->raw, 28, 70);
        LOG_LINE(INFO, " == calculate kx100 csram start[vdmcu] [D:D- %d:%d][loop:%llu] ==", nDev, nDieId, nLoop);
        PerfmDelta(pNew->raw, pPrev->raw, 75, 78);
    }
    return 0;
}

// Writes the same increase into every window at pass modulo window size, replacing the oldest
// entry there. In a window of 5 entries, pass 12 goes to entry 2. The copied readcnt of 0 marks it
// as not yet read.
int PerfmMonitor::AddToWindows(uint32_t nSlot, const T_PERFM_SNAPSHOT* pDelta, uint64_t nPass)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    if (nSlot >= m_nSlots)
        return -1;
    for (uint32_t w = 0; w < PERFM_WINDOWS; ++w)
        *HistorySlot(nSlot, w, static_cast<uint32_t>(nPass % static_cast<uint64_t>(kanPerfmWindow[w]))) = *pDelta;
    return 0;
}

// The caller holds m_mutex for as long as it uses the returned pointer. Entries come in ring
// order, not by time, and may be invalid. Counting reads on valid ones is what lets CheckStale
// notice that no new samples arrive.
const T_PERFM_SNAPSHOT* PerfmMonitor::TakeWindowLocked(uint32_t nSlot, uint32_t nWindow)
{
    if (nSlot >= m_nSlots || nWindow >= PERFM_WINDOWS)
        return nullptr;
    const uint32_t nSize = static_cast<uint32_t>(kanPerfmWindow[nWindow]);
    for (uint32_t s = 0; s < nSize; ++s)
        if (T_PERFM_SNAPSHOT* p = HistorySlot(nSlot, nWindow, s); p->valid)
            ++p->readcnt;
    return HistorySlot(nSlot, nWindow, 0);
}

int PerfmMonitor::CheckStale(int nDev)
{
    const auto Check = [&](const std::shared_ptr<T_DIE_INFO>& pDie) {
        if (!pDie)
            return;
        std::lock_guard<std::mutex> lk(m_mutex);
        if (pDie->nIndex >= m_nSlots)
            return;
        // A new sample resets readcnt to 0, so more than 5 reads of both first entries of the
        // shortest-numbered window means they have not been replaced for a while. The die's
        // windows are then emptied together. m_vecPrevious stays, so the next good reading still
        // yields an increase.
        if (HistorySlot(pDie->nIndex, 0, 0)->readcnt > 5 && HistorySlot(pDie->nIndex, 0, 1)->readcnt > 5)
            std::fill_n(HistorySlot(pDie->nIndex, 0, 0), PERFM_HISTORY_SLOTS, T_PERFM_SNAPSHOT{});
    };
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        if (nDev >= 0 && pDev->dev != static_cast<uint32_t>(nDev))
            continue;
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
            for (const auto& pDie : pDev->vecDie)
                Check(pDie);
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100)
            Check(pDev->pFirstDie);
    }
    return 0;
}

void PerfmMonitor::SampleDie(uint32_t nSlot, const std::shared_ptr<CSMI>& pSmi, uint32_t nChip, uint32_t nDev,
                             uint32_t nDieId, uint32_t nDumpDev, uint64_t nPass)
{
    T_PERFM_RAW_DATA tRaw{};
    if (GetPerformanceData(pSmi, &tRaw, nChip) != 0)
    {
        if (BoardFamily(nChip) == EBoardFamily::KW100)
            LOG_LINE(ERROR, " get performance data error[dev=%d,die=%d]", nDev, nDieId);
        else
            LOG_LINE(ERROR, " get performance data error[dev=%d]", nDev);
        // The die's windows get no sample: once they hold none, its figures are measured over
        // nothing and show as such; the run has failed to measure it. A die of a card just
        // unplugged fails before the change of cards restarts the run: that is the change.
        if (nSlot < m_vecUnreadable.size() && !m_vecUnreadable[nSlot] && !IsCardChangePending())
        {
            m_vecUnreadable[nSlot] = 1;
            std::fprintf(stderr,
                         "[ERROR]: fmon: counters of die %u:%u unreadable: no new sample of it until they can be read\n",
                         nDev, nDieId);
            ProfilerApp* pApp = ProfilerApp::GetInstance();
            // An exit status that is already set to something else is kept.
            if (pApp->ExitStatus() == PROFILER_STATUS_OK)
                pApp->SetExitStatus(PROFILER_STATUS_UNMEASURED);
        }
        return;
    }
    // From here on nSlot indexes the per-die vectors directly, so this check has to stay ahead of
    // them.
    if (!SlotOk(nSlot))
        return;
    m_vecUnreadable[nSlot] = 0;
    T_PERFM_SNAPSHOT tNew{};
    TakeSnapshot(nSlot, &tNew, &tRaw, nChip, nPass);
    if (ProfilerApp::GetInstance()->GetOptionFlag(OPT_DEBUG))
    {
        char acTitle[96];
        const unsigned long long nLoop = nPass;
        std::snprintf(acTitle, sizeof acTitle, "== [pcie_performance buf] [D:D- %d:%d] nLoop:%llu", nDumpDev, nDieId, nLoop);
        PrintWordDump(acTitle, tRaw.w, static_cast<int>(kBlockAt));
        std::snprintf(acTitle, sizeof acTitle, "== [%s csram buf] [D:D- %d:%d] nLoop:%llu", BoardFamily(nChip) == EBoardFamily::KW100 ? "kw100" : "kx100",
                      nDumpDev, nDieId, nLoop);
        PrintWordDump(acTitle, reinterpret_cast<const uint8_t*>(tRaw.w) + kBlockAt,
                      static_cast<int>(BoardFamily(nChip) == EBoardFamily::KW100 ? QK_AI_UTIL_KW100 : QK_AI_UTIL_KX100));
    }
    // Used without m_mutex, so a die must belong to just one sampler thread. After failed passes
    // it still holds the last good reading, and the next increase and its elapsed time both span
    // the gap.
    T_PERFM_SNAPSHOT& tPrev = m_vecPrevious[nSlot];
    if (!tPrev.valid)
    {
        // A first reading has nothing to be compared with, so it becomes the baseline and no
        // window gets a sample.
        tPrev = tNew;
        tPrev.valid = 1;
        return;
    }
    // Saves the raw counters before CalcPerformance overwrites them. With readings 100, 130 and
    // 170 the increases are 30 and 40; keeping tNew as the baseline instead would compare 170 with
    // 30.
    const T_PERFM_SNAPSHOT tCopy = tNew;
    CalcPerformance(&tNew, &tPrev, nChip, nDev, nDieId, nPass);
    tNew.elapsed = tNew.timestamp - tPrev.timestamp;
    tNew.valid = 1;
    AddToWindows(nSlot, &tNew, nPass);
    tPrev = tCopy;
    // The copy was taken before valid was set, so without this the next pass would be treated as a
    // first reading.
    tPrev.valid = 1;
}

// Body of a sampler thread: nDev picks one device, a negative value all of them. It returns at
// once without a completed Init, and otherwise runs until WaitPass or a check between dies sees
// the end.
int PerfmMonitor::SampleLoop(int nDev)
{
    if (!m_bInit)
        return 0;
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    const auto& vecDev = ProfilerCase::GetInstance()->m_vecDevInfo;
    for (uint64_t nPass = FirstPass(nDev);; ++nPass)
    {
        for (const auto& pDev : vecDev)
        {
            if (nDev >= 0 && pDev->dev != static_cast<uint32_t>(nDev))
                continue;
            if (BoardFamily(pDev->type) == EBoardFamily::KW100)
            {
                for (const auto& pDie : pDev->vecDie)
                {
                    SampleDie(pDie->nIndex, pDie->pSmi, pDie->type, pDev->dev, pDie->dieid, pDie->deviceid, nPass);
                    // Checked after each die so that shutdown does not wait for the remaining dies
                    // to be read.
                    if (!pApp->IsRunning())
                        return 0;
                }
            }
            else if (BoardFamily(pDev->type) == EBoardFamily::KX100 && pDev->pFirstDie)
            {
                SampleDie(pDev->pFirstDie->nIndex, pDev->pSmi, pDev->type, pDev->dev, pDev->pFirstDie->dieid, pDev->dev,
                          nPass);
            }
            if (!pApp->IsRunning())
                return 0;
            // Pass 0 is left out because Init has just read the clocks. They are refreshed at
            // passes 120, 240 and so on, and staleness is checked at 20, 40 and so on.
            if (nPass > 0 && nPass % 120 == 0)
                RefreshClocks(static_cast<int>(pDev->dev));
            if (nPass > 0 && nPass % 20 == 0)
                CheckStale(static_cast<int>(pDev->dev));
        }
        // The wait starts after the work, so a pass takes the reading time plus up to
        // PERFM_PASS_MS. Figures therefore need the measured elapsed time, not a fixed interval.
        if (!WaitPass())
            return 0;
    }
}
