#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <vector>

#include "VideoViews.h"
#include "driver/VideoShareRecords.h"
#include "log/Owners.h"
#include "log/Singleton.h"

inline constexpr size_t VIDEO_DATA_SIZE = 64u << 20;    // share-memory read target and parse area
inline constexpr size_t VIDEO_ENTRY_SIZE = 16u << 20;   // one die's parsed VF entries
inline constexpr size_t VIDEO_VF_AREA = 16u << 20;      // one VF sample, and the span a die's VF data is parsed over

/// Serves `video` and `vgpu video`: owns the buffers, reads and parses the cards' video channel
/// records and hands them to the views. The buffers come zeroed from the allocator and only the
/// bytes a pass wrote are zeroed again, so the untouched part of them never becomes resident.
class VideoMonitor : public qktools::CSingleton<VideoMonitor>
{
public:
    int Init(uint8_t nVfMode);
    int Update();
    int Deinit();
    int ReadAndShow();
    /// Reads the die's share memory into the data buffer and walks it: its channels, valid until the
    /// next read. bDump: the debug form's dump of every record, which a pass prints once a die.
    T_VIDEO_DIE_CHANNELS ReadDieChannels(const T_DIE_INFO& tDie, bool bDump = false);
    /// The same for the die's per-VF video data; nRet the driver's result.
    T_VIDEO_DIE_CHANNELS ReadDieVfChannels(const T_DIE_INFO& tDie, int& nRet, bool bDump = false);
    /// The dies of a pass of the VF channel tables: those of the KX100 cards (read for their dumps in
    /// the debug form).
    void BuildVfPass(T_VIDEO_PASS& tPass);
    /// Reads die nSlot of the pass for the table to be printed: its rows, in the order shown, until
    /// T_VIDEO_PASS::ReleaseRows. False, and nothing read, once the run is stopped.
    bool LoadPfRows(T_VIDEO_PASS& tPass, size_t nSlot);
    /// The same for the VF tables, with the die's bus-id list.
    bool LoadVfRows(T_VIDEO_PASS& tPass, size_t nSlot);
    /// Copies die dieindex's parsed per-VF entries into pvDest when they fit nDestSize; the count.
    int CopyDieData(int nDieIndex, void* pvDest, int nDestSize);
    int ShowVfStatus();
    int GetArgument() const { return m_nArgument; }

    uint8_t* Data() { return m_pData.get(); }
    uint8_t* Entries() { return m_pEntry.get(); }
    uint8_t* Bdf() { return m_pBdf.get(); }
    /// Records that the first n bytes of the data buffer may hold non-zero bytes.
    void MarkData(size_t n);
    /// Zeroes what the data buffer may hold.
    void ZeroData();
    /// The same for the entry buffer.
    void MarkEntries(size_t n);
    void ZeroEntries();

    int32_t m_nArgument = -1;
    uint8_t m_bInit = 0;
    uint8_t m_nVfMode = 0;

private:
    /// The PF views' pass and its survey: every die read once for the count, the version line and
    /// the entries one die's memory holds for another.
    void BuildPfPass(T_VIDEO_PASS& tPass);

    qktools::MallocPtr<uint8_t> m_pData, m_pEntry, m_pBdf;
    std::vector<T_VIDEO_WALK> m_vWalk;   // the last die read's channels in entry order
    size_t m_nDataDirty = 0;
    size_t m_nEntryDirty = 0;
};

/// Hands back to the system the heap pages that one die's work left free (the driver's answer
/// rendered, the utilisation's maps), which the rows a pass keeps would otherwise hold resident
/// behind them: a pass's peak stays one die's work beside what it keeps.
void ReleaseFreedHeap();

/// The bytes a VF video read (info type 1) may have written at pRead: its head and one area per
/// function its bitmap names, within a sample area.
size_t VfReadExtent(const uint8_t* pRead);

/// Video channel records into sorted channel entries written back at the buffer's start. nCapacity
/// is the buffer's real size: only whole records inside both nLen and nCapacity are read, and parsed
/// entries that would not fit end the process with status 100. Kind 0 the current layout, 1 the
/// legacy one. @return the entry count.
int ParseVideoData(uint8_t* pBuf, int nLen, int nKind, int* pnVersion, size_t nCapacity = VIDEO_DATA_SIZE);
int ParseVideoDataV2(uint8_t* pBuf, int nLen, int* pnVersion, size_t nCapacity = VIDEO_DATA_SIZE);
int ParseVideoDataV1(uint8_t* pBuf, int nLen, size_t nCapacity = VIDEO_DATA_SIZE);
/// 2 for a process marker pair at bytes 12 and 16, 1 for a thread marker pair, else 0.
int CheckVideoDataHeader(const uint8_t* pBuf, int nLen);
bool CompareChannelId(const T_VIDEO_CHANNEL_ENTRY& tA, const T_VIDEO_CHANNEL_ENTRY& tB);

/// A signed 32-bit field of a record at a byte offset.
inline int32_t VideoField(const void* pvRecord, uint32_t nAt)
{
    int32_t n;
    std::memcpy(&n, static_cast<const uint8_t*>(pvRecord) + nAt, sizeof n);
    return n;
}
