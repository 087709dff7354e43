#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/VideoMcuCounters.h"
#include "driver/VideoShareRecords.h"
#include "profiler_records.h"

/// The profiler names the parsed channel entry without the library's namespace.
using T_VIDEO_CHANNEL_ENTRY = qktools::T_VIDEO_CHANNEL_ENTRY;

/// The dies of a device whose reads the video views show: each function of a KX100 card reads the
/// whole card's channels, so the card's first function stands for all of them.
std::span<const std::shared_ptr<T_DIE_INFO>> VideoDiesOf(const T_DEV_INFO& tDev);

// Physical-function views (VideoTables.cpp, VideoUtil.cpp).
void ShowPfVideo(const T_VIDEO_CHANNEL_ENTRY* ptEntries, int nCount, uint32_t nArgument, int nVersion);
int PrintPfBasicTable(const T_VIDEO_CHANNEL_ENTRY* ptEntries, int nCount);
int PrintPfEncodeTable(const T_VIDEO_CHANNEL_ENTRY* ptEntries, int nCount);
int PrintPfDecodeTable(const T_VIDEO_CHANNEL_ENTRY* ptEntries, int nCount);
int PrintPfRcTable(const T_VIDEO_CHANNEL_ENTRY* ptEntries, int nCount);
/// Dumps one raw record as a header (kind 0) or a channel (kind 1); 0.
int DumpVideoEntry(int nId, const void* pvEntry, int nKind);
void PrintPfVideoUtilization();

/// The video MCUs' clocks in MHz, as the utilisation views divide by them.
struct T_VIDEO_CLOCKS_MHZ
{
    uint64_t nVclk, nDclk, nEclk;
};
/// The video clocks of a management clock list (Hz) in MHz; one the list lacks or reports below
/// 1 MHz keeps its default.
T_VIDEO_CLOCKS_MHZ VideoClocksMhz(const std::vector<uint64_t>& vHz, const qktools::T_VIDEO_CLOCK_SLOTS& tSlots,
                                  const T_VIDEO_CLOCKS_MHZ& tDefault);
/// Utilisation counts between two counter blocks, written into the second; -1 without a block.
int CalcVideoCounterDelta(const uint8_t* pFirst, uint8_t* pSecond, uint32_t nType);

// Virtual-function views (VgpuViews.cpp).
int ShowVfVideo(uint32_t nArgument);
int PrintVfVideoUtilization();
int PrintVfStatus();
