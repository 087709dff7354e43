#pragma once

// One pass of the video channel tables: a table's rows are read die by die and each die's are let go
// once printed, so that a pass holds one die's rows whatever the host's size.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "driver/SmiCommands.h"
#include "profiler_records.h"

struct T_VIDEO_TABLE;

/// Signed numbers packed as variable-length integers in chunks of 1 MiB: a record's values take a
/// few bytes each instead of its 628-byte record, and a chunk never moves.
class CVideoRowStore
{
public:
    /// Starts a record; its place, to read it back from.
    uint64_t Begin();
    void Put(int64_t n);
    /// Lets every record go, and the memory that held them.
    void Clear();

    /// The values of one record, in the order they were put.
    class CReader
    {
    public:
        explicit CReader(const uint8_t* p) : m_p(p) {}
        int64_t Next();

    private:
        const uint8_t* m_p;
    };
    CReader Read(uint64_t nAt) const;

private:
    static constexpr size_t kChunk = 1u << 20;
    static constexpr size_t kMaxRecord = 512;   // a record's values never reach this
    std::vector<std::unique_ptr<uint8_t[]>> m_vChunks;
    size_t m_nUsed = kChunk;                    // bytes used of the last chunk
};

/// A figure printed with two decimals, kept in a store record: the hundredths it shows when they print
/// back exactly as the figure does (a few bytes), else the figure's own bits.
void PutShownFigure(CVideoRowStore& oStore, double d);
/// The figure PutShownFigure kept: one that prints with two decimals as the figure put did.
double NextShownFigure(CVideoRowStore::CReader& r);

/// A row to be shown: its record in a store and what orders it.
struct T_VIDEO_ROW
{
    uint32_t nKey;      // channel | function << 8
    uint32_t nFn;       // PCI function: 0 the PF, 1..7 VFs 0..6
    uint64_t nAt;
    uint32_t nReader;   // the slot whose read held it: on equal keys the earlier read's comes first
    bool bKept;         // in the store kept over the pass, not the shown die's
};

/// A die the pass reads, and the rows shown under it in the order they are shown.
struct T_VIDEO_SLOT
{
    const T_DEV_INFO* pDev = nullptr;
    std::shared_ptr<T_DIE_INFO> pDie;
    std::vector<T_VIDEO_ROW> vRows;   // while the die is shown
    std::vector<T_VIDEO_ROW> vKept;   // rows other dies' memory holds for it, kept over the pass
    int nChannels = 0;     // channel records its own read held
    bool bBdf = false;     // the VF views: whether its bus-id list was read
    qktools::T_VF_BDF_LIST tBdf{};
};

/// The values a row record holds before its tables' columns.
struct T_VIDEO_ROW_HEAD
{
    int32_t nChn, nCore, nType, nDevId, nDieId;
    uint32_t nLevel;
    uint64_t nNs;
};

/// One pass: the tables it shows, in order, its dies, and the rows of the die shown.
///
/// The tables are printed one after the other, each over every die, and a pass holds one die's rows
/// at a time: each table reads each die again and lets its rows go once they are printed. A survey
/// before them (the PF views) reads every die once for what must be known before the first row:
/// the count, the version line, and the entries one die's memory holds for another die.
struct T_VIDEO_PASS
{
    std::vector<const T_VIDEO_TABLE*> vTables;
    bool bDebug = false;                  // the debug form: every record, unfiltered, every table's values
    std::vector<T_VIDEO_SLOT> vSlots;     // the dies in the order the views show them
    std::map<uint32_t, size_t> mapSlot;   // the PF views: abs_dev << 8 | abs_die -> slot
    CVideoRowStore oStore;                // the rows kept over the pass (T_VIDEO_SLOT::vKept)
    CVideoRowStore oDieStore;             // the rows of the die shown
    int nCount = 0;                       // channel records of the pass
    int32_t nFwVersion = 0;               // encoder firmware word of the pass's first entry
    int nVersion = 0;

    /// Keeps record pRecord (628 bytes), read from slot nReader, as a row of slot nSlot, with its run
    /// header's level, ns and fn: over the pass when bKeep, else until the slot's rows are let go.
    void Keep(size_t nSlot, const uint8_t* pRecord, uint32_t nKey, uint32_t nLevel, uint64_t nNs, uint32_t nFn,
              size_t nReader, bool bKeep = false);
    /// Lets the rows of the die shown go, and the memory that held them.
    void ReleaseRows(size_t nSlot);
    /// Whether a record of kind nType holds table k's values.
    bool Holds(size_t k, int32_t nType) const;
    /// The head of row t, and into anValues the values of table k when the row holds them; false when not.
    bool Row(const T_VIDEO_ROW& t, size_t k, T_VIDEO_ROW_HEAD& tHead, int32_t* anValues) const;
};

/// The tables a video argument shows, in order: none for the utilisation view and unknown ones.
std::vector<const T_VIDEO_TABLE*> VideoTablesOf(uint32_t nArgument);
