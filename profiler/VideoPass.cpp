// The rows of one pass of the video channel tables, kept compact until they are printed.

#include "VideoPass.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "VideoMonitor.h"
#include "VideoTables.h"

// Packs the fields of each channel record that will be shown into chunked byte stores and unpacks
// them when a table prints. Keep writes seven head values, then the columns of the pass's tables
// that hold the record's kind, and Row reads them back in exactly that order, so the two must
// change together. Rows kept over the pass live in oStore; the others share oDieStore, which
// ReleaseRows empties, so their places are valid only until then. A record is written by one Begin
// followed by its Put calls.
uint64_t CVideoRowStore::Begin()
{
    if (m_nUsed + kMaxRecord > kChunk)
    {
        // Not zeroed: only what the records write becomes resident.
        m_vChunks.emplace_back(new uint8_t[kChunk]);
        m_nUsed = 0;
    }
    return static_cast<uint64_t>(m_vChunks.size() - 1) * kChunk + m_nUsed;
}

// Seven bits go in each byte, lowest first, and a set top bit means more follow: 300 becomes 600
// after zigzag and is stored as D8 04. There is no bounds check here; Begin's 512 spare bytes
// cover it.
void CVideoRowStore::Put(int64_t n)
{
    // Zigzag, so that small negative values (-1: none) stay short too.
    uint64_t u = (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
    uint8_t* p = m_vChunks.back().get();
    while (u >= 0x80)
    {
        p[m_nUsed++] = static_cast<uint8_t>(u | 0x80);
        u >>= 7;
    }
    p[m_nUsed++] = static_cast<uint8_t>(u);
}

void CVideoRowStore::Clear()
{
    m_vChunks.clear();
    m_vChunks.shrink_to_fit();
    // Marks the absent chunk as full, so the next Begin allocates before Put touches back().
    m_nUsed = kChunk;
}

CVideoRowStore::CReader CVideoRowStore::Read(uint64_t nAt) const
{
    return CReader(m_vChunks[nAt / kChunk].get() + nAt % kChunk);
}

int64_t CVideoRowStore::CReader::Next()
{
    uint64_t u = 0;
    for (int nShift = 0;; nShift += 7)
    {
        const uint8_t b = *m_p++;
        u |= static_cast<uint64_t>(b & 0x7F) << nShift;
        if (!(b & 0x80))
            break;
    }
    // The second operand is zero for even u and all ones for odd u, which undoes the zigzag: 1
    // gives -1, 2 gives 1.
    return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

void PutShownFigure(CVideoRowStore& oStore, double d)
{
    // The limit keeps n * 2 well inside 64 bits; infinities and NaN cannot go through llround.
    if (std::isfinite(d) && std::fabs(d) < 1e13)
    {
        // Even: the hundredths. A figure whose text they do not give back ("-0.00", a tie the two
        // roundings settle apart) goes by its bits.
        const int64_t n = std::llround(d * 100.0);
        char acFigure[32], acBack[32];
        std::snprintf(acFigure, sizeof acFigure, "%.2f", d);
        std::snprintf(acBack, sizeof acBack, "%.2f", static_cast<double>(n) / 100.0);
        if (std::strcmp(acFigure, acBack) == 0)
        {
            // 12.34 is put as 2468, two bytes. Hundredths are always even here, so the odd 1 below
            // can announce raw bits.
            oStore.Put(n * 2);
            return;
        }
    }
    oStore.Put(1);
    oStore.Put(std::bit_cast<int64_t>(d));
}

double NextShownFigure(CVideoRowStore::CReader& r)
{
    const int64_t n = r.Next();
    return (n & 1) != 0 ? std::bit_cast<double>(r.Next()) : static_cast<double>(n / 2) / 100.0;
}

bool T_VIDEO_PASS::Holds(size_t k, int32_t nType) const
{
    return bDebug || static_cast<uint32_t>(nType) == vTables[k]->nKind;
}

void T_VIDEO_PASS::Keep(size_t nSlot, const uint8_t* pRecord, uint32_t nKey, uint32_t nLevel, uint64_t nNs,
                        uint32_t nFn, size_t nReader, bool bKeep)
{
    const int32_t nType = VideoField(pRecord, 36);
    CVideoRowStore& o = bKeep ? oStore : oDieStore;
    const uint64_t nAt = o.Begin();
    // Channel, core, type, device and die, in the order Row reads its head.
    for (const uint32_t nField : {8u, 28u, 36u, 16u, 12u})
        o.Put(VideoField(pRecord, nField));
    o.Put(nLevel);
    o.Put(static_cast<int64_t>(nNs));
    for (size_t k = 0; k < vTables.size(); ++k)
        if (Holds(k, nType))
            for (const T_VIDEO_COLUMN& c : vTables[k]->vecColumns)
                o.Put(VideoField(pRecord, c.nAt));
    const T_VIDEO_ROW t{nKey, nFn, nAt, static_cast<uint32_t>(nReader), bKeep};
    (bKeep ? vSlots[nSlot].vKept : vSlots[nSlot].vRows).push_back(t);
}

void T_VIDEO_PASS::ReleaseRows(size_t nSlot)
{
    // Swapping with an empty vector frees the capacity too, which clear() would keep.
    std::vector<T_VIDEO_ROW>().swap(vSlots[nSlot].vRows);
    oDieStore.Clear();
    ReleaseFreedHeap();
}

bool T_VIDEO_PASS::Row(const T_VIDEO_ROW& t, size_t k, T_VIDEO_ROW_HEAD& tHead, int32_t* anValues) const
{
    CVideoRowStore::CReader r = (t.bKept ? oStore : oDieStore).Read(t.nAt);
    tHead.nChn = static_cast<int32_t>(r.Next());
    tHead.nCore = static_cast<int32_t>(r.Next());
    tHead.nType = static_cast<int32_t>(r.Next());
    tHead.nDevId = static_cast<int32_t>(r.Next());
    tHead.nDieId = static_cast<int32_t>(r.Next());
    tHead.nLevel = static_cast<uint32_t>(r.Next());
    tHead.nNs = static_cast<uint64_t>(r.Next());
    // Values vary in length, so the columns of earlier tables must be decoded to get past them. On
    // false the head is still filled in.
    for (size_t j = 0; j < vTables.size(); ++j)
    {
        if (!Holds(j, tHead.nType))
            continue;
        const size_t nColumns = vTables[j]->vecColumns.size();
        for (size_t c = 0; c < nColumns; ++c)
        {
            const int32_t n = static_cast<int32_t>(r.Next());
            if (j == k)
                anValues[c] = n;
        }
        if (j == k)
            return true;
    }
    return false;
}

std::vector<const T_VIDEO_TABLE*> VideoTablesOf(uint32_t nArgument)
{
    switch (nArgument)
    {
    case 0:
        return {&VideoBasicTable()};
    case 1:
        return {&VideoEncodeTable()};
    case 2:
        return {&VideoDecodeTable()};
    case 3:
        return {&VideoRcTable()};
    case 4:
        return {&VideoBasicTable(), &VideoEncodeTable(), &VideoDecodeTable(), &VideoRcTable()};
    default:
        return {};
    }
}
