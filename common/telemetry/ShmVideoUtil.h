#pragma once

// A die's video share memory (runs of a process or thread header and its channel records) turned
// into encode and decode utilisation per process or thread, from two snapshots.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/VideoShareRecords.h"
#include "telemetry/VideoUtilRecords.h"

namespace qktools {

/// A process (or thread) found in share memory. The container name is left empty by the lists.
struct T_SHM_PROCESS
{
    int32_t pid = 0;
    std::string container_name;
    int32_t level = 0;
    uint64_t ns = 0;
    uint32_t tid = 0;   // thread lists
};

// Buffers are share-memory snapshots as the driver's read leaves them (record n at byte 628 n).
// Only whole records inside the buffer are read: a run whose length reaches past the end is cut
// there, and a partial last record is ignored.

/// Processes with channels on the device and die, each pid once (its first run wins), in the order
/// found. Empty when the buffer is empty or its first record is no process header.
std::vector<T_SHM_PROCESS> GetShmProcessList(std::span<const uint8_t> abBuf, uint32_t nDevId, uint32_t nDieId);
/// The same for thread runs (headers with the thread marker).
std::vector<T_SHM_PROCESS> GetShmThreadList(std::span<const uint8_t> abBuf, uint32_t nDevId, uint32_t nDieId);

/// Copies of the channel records of every run of the process (pid, level and ns equal).
std::vector<qktools_filter> GetShmProcessChannels(std::span<const uint8_t> abBuf, int32_t nPid, int32_t nLevel,
                                                  uint64_t nNs);
/// The same for a thread; strName takes the first non-empty container name of its runs when it is
/// still empty.
std::vector<qktools_filter> GetShmThreadChannels(std::span<const uint8_t> abBuf, int32_t nPid, int32_t nLevel,
                                                 uint64_t nNs, std::string& strName);

/// One process from its old and new channel copies: encUtil is a quarter of the encoder channels'
/// sum, decUtil a third of the decoders', each clamped to 0..100. The record goes to position
/// process_count of the result (the caller raises the count), and its figures into the totals;
/// a full result takes nothing (-ENOSPC). @return 0 or -ENOSPC.
int CalProcessVideoUtil(const std::vector<qktools_filter>& vOld, const std::vector<qktools_filter>& vNew,
                        int32_t nPid, int32_t nLevel, uint64_t nNs, uint32_t nDevId, uint32_t nDieId,
                        uint64_t nEncClk, uint64_t nRefClk, uint64_t nDecClk, T_DIE_VIDEO_UTIL& stResult,
                        bool bDebug);
/// The same for a thread, without scaling (sums clamped to 0..100).
int CalThreadVideoUtil(const std::vector<qktools_filter>& vOld, const std::vector<qktools_filter>& vNew,
                       int32_t nPid, int32_t nLevel, uint64_t nNs, uint32_t nDevId, uint32_t nDieId,
                       uint64_t nEncClk, uint64_t nRefClk, uint64_t nDecClk, T_DIE_VIDEO_UTIL& stResult,
                       uint64_t nTid, bool bDebug);

/// Every process of the device and die from two share-memory snapshots into a zeroed result; busy
/// is set when either total is above 0. Processes beyond the result's room are left out with an
/// ERROR line. @return 0.
int CalDieProcessVideoUtil(std::span<const uint8_t> abOld, std::span<const uint8_t> abNew, uint64_t nEncClk,
                           uint64_t nRefClk, uint64_t nDecClk, uint32_t nDevId, uint32_t nDieId,
                           T_DIE_VIDEO_UTIL& stResult, bool bDebug);
/// The same per thread, each record carrying its thread's container name.
int CalDieThreadVideoUtil(std::span<const uint8_t> abOld, std::span<const uint8_t> abNew, uint64_t nEncClk,
                          uint64_t nRefClk, uint64_t nDecClk, uint32_t nDevId, uint32_t nDieId,
                          T_DIE_VIDEO_UTIL& stResult, bool bDebug);

} // namespace qktools
