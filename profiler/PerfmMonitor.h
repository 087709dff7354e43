#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/RecordAssert.h"
#include "log/Singleton.h"

namespace qktools {
class CSMI;
} // namespace qktools

/// One raw sample of a die: the host-side message counters (words 0-23) and, from word 28, the
/// die's AI-utilisation counter block.
struct __attribute__((packed)) T_PERFM_RAW_DATA
{
    uint32_t w[156];
};
QK_RECORD_SIZE(T_PERFM_RAW_DATA, 624);

/// A time-stamped sample, or, in the history windows, its increase over the previous one.
struct __attribute__((packed)) T_PERFM_SNAPSHOT
{
    T_PERFM_RAW_DATA raw;
    uint32_t cclk;       // kHz
    uint32_t dclk;
    uint32_t eclk;
    uint32_t vclk;
    uint32_t vdspclk;
    uint32_t odspclk;
    uint64_t timestamp;  // wall-clock ms since the epoch
    uint64_t elapsed;    // ms since the previous sample (deltas only)
    uint32_t readcnt;    // result passes that read the slot since it was written
    uint64_t pass;
    uint8_t valid;
};
QK_RECORD_SIZE(T_PERFM_SNAPSHOT, 677);
QK_FIELD_AT(T_PERFM_SNAPSHOT, cclk, 624);
QK_FIELD_AT(T_PERFM_SNAPSHOT, timestamp, 648);
QK_FIELD_AT(T_PERFM_SNAPSHOT, readcnt, 664);
QK_FIELD_AT(T_PERFM_SNAPSHOT, valid, 676);

/// The results of one die and one window: utilisations in hundredths of a percent, message counts
/// scaled to the window's nominal length.
struct T_PERFM_RESULT
{
    uint64_t v[81];
};
QK_RECORD_SIZE(T_PERFM_RESULT, 648);

constexpr uint32_t PERFM_WINDOWS = 3;
constexpr std::array<int32_t, PERFM_WINDOWS> kanPerfmWindow = {2, 10, 120};   // slots of 500 ms
/// Slots of a die's history: each window only as long as it is, one after the other.
constexpr uint32_t PERFM_HISTORY_SLOTS = 2 + 10 + 120;
constexpr std::array<uint32_t, PERFM_WINDOWS> kanPerfmWindowAt = {0, 2, 12};
constexpr uint32_t PERFM_CLOCK_SLOTS = 256;   // die slots of the clock table
constexpr uint32_t PERFM_CLOCKS = 64;
constexpr uint32_t PERFM_PASS_MS = 500;

/// The six snapshot clocks: positions in the family's clock list and their defaults in Hz (0: none).
struct T_PERFM_CLOCK_INDEX
{
    uint32_t nCclk, nDclk, nEclk, nVclk, nVdspclk, nOdspclk;
};
const T_PERFM_CLOCK_INDEX& PerfmClockIndex(uint32_t nChip);

/// The results of one window's slots with the die's clocks (Hz, the family's clock list); chip
/// types other than 0 and 1 give zeros.
void ComputePerfmResult(const T_PERFM_SNAPSHOT* pSlots, int nSlots, const uint64_t* pnClk, uint32_t nChip,
                        T_PERFM_RESULT& tOut);

/// Increment of the inclusive word range [nFirst, nLast] of tNew over tPrev, in place: the plain
/// modular difference of the 32-bit counters, so a wrap between two samples counts its true distance.
void PerfmDelta(T_PERFM_RAW_DATA& tNew, const T_PERFM_RAW_DATA& tPrev, uint32_t nFirst, uint32_t nLast);

/// The fmon engine: one sampler thread per device record reads every die's counters every 500 ms
/// into per-die history windows of 1 s, 5 s and 60 s; the main thread turns them into results.
class PerfmMonitor : public qktools::CSingleton<PerfmMonitor>
{
public:
    PerfmMonitor() = default;
    ~PerfmMonitor() override = default;

    /// Buffers for the current die list and the clocks of every device; -1 when they cannot be had.
    int Init();
    /// A sampler thread's body for the device records of dev nDev (negative: all).
    int SampleLoop(int nDev);
    /// Wakes the sampler threads so that they see the cleared run flag at once.
    void Stop();
    /// With bCarry (a change of cards), every die's history is kept under the die's identity for the
    /// next Init to give back to that die, wherever it then stands in the die list.
    int Deinit(bool bCarry = false);

    int GetPerformanceData(const std::shared_ptr<qktools::CSMI>& pSmi, T_PERFM_RAW_DATA* pOut, uint32_t nChip);
    int TakeSnapshot(uint32_t nSlot, T_PERFM_SNAPSHOT* pOut, const T_PERFM_RAW_DATA* pRaw, uint32_t nChip, uint64_t nPass);
    int CalcPerformance(T_PERFM_SNAPSHOT* pNew, const T_PERFM_SNAPSHOT* pPrev, uint32_t nChip, uint32_t nDev,
                        uint32_t nDieId, uint64_t nPass);
    int AddToWindows(uint32_t nSlot, const T_PERFM_SNAPSHOT* pDelta, uint64_t nPass);
    std::vector<uint64_t> CopyClocks(uint32_t nSlot);
    int RefreshClocks(int nDev);
    int StoreClocks(uint32_t nSlot, const std::vector<uint64_t>& vClocks, uint32_t nChip);
    int CheckStale(int nDev);

    /// The results array (3 records per die slot), or null before Init.
    const T_PERFM_RESULT* GetResult();
    int CalcResult(T_PERFM_RESULT* pOut, uint32_t nSlot, uint32_t nWindow, uint32_t nChip);
    uint32_t SlotCount() const { return m_nSlots; }
    /// Whether the window held a sample when GetResult last computed it: figures of an empty window
    /// are measured over nothing.
    bool Measured(uint32_t nSlot, uint32_t nWindow) const;

private:
    /// Whether the die slot has room in every table; says so once when it has not.
    bool SlotOk(uint32_t nSlot);
    T_PERFM_SNAPSHOT* HistorySlot(uint32_t nSlot, uint32_t nWindow, uint32_t nIndex);
    /// Window nWindow of the slot with its read counts taken, or null for a refused slot; m_mutex held.
    const T_PERFM_SNAPSHOT* TakeWindowLocked(uint32_t nSlot, uint32_t nWindow);
    void ReadClocks(int nDev);
    void SampleDie(uint32_t nSlot, const std::shared_ptr<qktools::CSMI>& pSmi, uint32_t nChip, uint32_t nDev,
                   uint32_t nDieId, uint32_t nDumpDev, uint64_t nPass);
    /// Sleeps one pass unless the run stops; false once it has.
    bool WaitPass();
    /// Gives the dies of the new die list the history carried for them; m_mutex held.
    void RestoreCarriedLocked();
    /// The first pass of a sampler: after the passes its dies' carried history was made in, so that
    /// each window goes on overwriting its oldest slot.
    uint64_t FirstPass(int nDev);

    /// A die's history, previous sample and clocks across a change of cards.
    struct T_CARRIED
    {
        std::vector<T_PERFM_SNAPSHOT> vecHistory;
        T_PERFM_SNAPSHOT tPrevious;
        std::array<uint64_t, PERFM_CLOCKS> aClk;
    };

    uint8_t m_bInit = 0;
    std::mutex m_mutex;   // history, clocks
    uint32_t m_nSlots = 0;
    std::vector<T_PERFM_SNAPSHOT> m_vecHistory;   // slot x 132: the three windows
    std::vector<T_PERFM_RESULT> m_vecResult;      // slot x window
    std::vector<uint8_t> m_vecMeasured;           // slot x window, beside m_vecResult
    std::vector<uint8_t> m_vecUnreadable;         // slot: its last read failed (said once a streak)
    std::vector<T_PERFM_SNAPSHOT> m_vecPrevious;  // slot; each written by one sampler only
    std::set<uint32_t> m_setRefused;              // slots past the tables, already reported
    std::vector<std::string> m_vecIdentity;       // slot: serial and die index of its die
    std::map<std::string, T_CARRIED> m_mapCarried;
    std::array<std::array<uint64_t, PERFM_CLOCKS>, PERFM_CLOCK_SLOTS> m_ClkData{};

    std::mutex m_mtxStop;
    std::condition_variable m_cvStop;
    bool m_bStop = false;
};
