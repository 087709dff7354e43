#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/VideoMcuCounters.h"
#include "driver/VideoShareRecords.h"
#include "VideoPass.h"
#include "profiler_records.h"

/// The profiler names the parsed channel entry without the library's namespace.
using T_VIDEO_CHANNEL_ENTRY = qktools::T_VIDEO_CHANNEL_ENTRY;

/// The dies of a device whose reads the video views show: those of the card's first function. Each
/// die's share memory holds that die's channels, and every function of a KX100 card names the same
/// dies, so the first function's dies show each channel of the card once.
std::span<const std::shared_ptr<T_DIE_INFO>> VideoDiesOf(const T_DEV_INFO& tDev);

/// One channel record found by the walk of a read: where it lies and the values of its run header.
struct T_VIDEO_WALK
{
    uint32_t nKey;   // channel | function << 8, the entry order
    uint32_t nLevel, nVpid, nFn;
    uint64_t nNs;
    size_t nAt;
};

/// One die's channels where its read left them: record k at pBase + spChannels[k].nAt, in entry order.
struct T_VIDEO_DIE_CHANNELS
{
    const uint8_t* pBase = nullptr;
    std::span<const T_VIDEO_WALK> spChannels;
};

/// Whether the run was asked to stop. Every printer looks before each row and ends its view there, so
/// that a stop during a long pass (a slow reader, a host of many cards) ends it at once, without a
/// half row and without what the pass had still to print.
bool VideoStopRequested();

// Physical-function views (VideoTables.cpp, VideoUtil.cpp).
/// The version line and the tables of a pass built for nArgument (VideoTablesOf).
void ShowPfVideo(T_VIDEO_PASS& tPass, uint32_t nArgument);
/// Table k of the pass, each die read for it and let go once printed.
int PrintPfTable(T_VIDEO_PASS& tPass, size_t k);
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
/// Table k of a VF pass, each die read for it and let go once printed.
int PrintVfTable(T_VIDEO_PASS& tPass, size_t k);
int PrintVfVideoUtilization();
int PrintVfStatus();
