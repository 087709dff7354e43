#pragma once

// The die firmware and driver behind the management channel's own requests: per-core trace switches,
// trace rings and positions, the PCIe bulk traces, the memory-controller monitor registers with their
// counters, and per-card settings in host.json that tests and qksim change.

#include <time.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "SimRequest.h"
#include "driver/ChannelRecords.h"
#include "driver/RequestCodes.h"
#include "driver/TransRecords.h"

namespace qktools::sim {

/// Driver-side state of a die's channel, in the die's driver area.
inline constexpr uint64_t QK_SIM_DRV_CHANNEL = 0x80000;
/// Pending PCIe bulk trace records, one queue per kind (reads 6, 7, 9), behind the channel state.
inline constexpr uint64_t QK_SIM_DRV_PCIE_TRACE = 0x90000;
inline constexpr uint32_t QK_SIM_PCIE_TRACE_QUEUE = 0x10000;   // u32 length, then records

/// Counts per second a memory-controller monitor counts while enabled, unless the card sets
/// "mc_counter_rate" in host.json.
inline constexpr uint64_t QK_SIM_MC_DEFAULT_RATE = 4000000;

struct T_SIM_MC_MONITOR
{
    uint32_t nControl;   // last control word written
    uint32_t nPad;
    uint64_t nCount;     // counts up to nSinceNs
    uint64_t nSinceNs;   // CLOCK_MONOTONIC of the last control write
};

struct T_SIM_CHANNEL_STATE
{
    uint32_t anTraceSn[QK_TRACE_CORES];   // next record sequence number per core
    uint32_t nTraceWriter;                // pid of the process whose firmware writes a trace record, or 0
    T_SIM_MC_MONITOR astMonitor[QK_MC_MONITORS];
    uint64_t nPcieWord;                   // the word of fetch flags 11 and 12
};

/// Nanoseconds of a clock (device time is the host's CLOCK_MONOTONIC here).
uint64_t ClockNs(clockid_t nClock);

/// The channel state of die nSeq in its driver area; null without one. Changes go under ChannelMutex.
T_SIM_CHANNEL_STATE* ChannelState(CSimHost& oHost, uint32_t nSeq);
std::mutex& ChannelMutex();

/// The clock of a traced core and its counters at a device time (the host's CLOCK_MONOTONIC): the
/// cores were synced one 100 ns tick apart, core 0 first. The core time sync reports the same.
constexpr uint32_t SimCoreClock(uint32_t nCore) noexcept
{
    return nCore >= 28 ? 500000000u : nCore >= 24 ? 1000000000u : 800000000u;
}
constexpr uint64_t SimCoreNs(uint32_t nCore, uint64_t nDevNs) noexcept { return nDevNs + nCore * 100ULL; }
constexpr uint32_t SimCoreCycle(uint32_t nCore, uint64_t nDevNs) noexcept
{
    return static_cast<uint32_t>(static_cast<unsigned __int128>(SimCoreNs(nCore, nDevNs)) * SimCoreClock(nCore) /
                                 1000000000ULL);
}
/// Seconds (16 bits) << 16 | milliseconds.
constexpr uint32_t SimCoreStamp(uint32_t nCore, uint64_t nDevNs) noexcept
{
    const uint64_t n = SimCoreNs(nCore, nDevNs);
    return static_cast<uint32_t>(((n / 1000000000ULL) << 16) | (n / 1000000ULL % 1000));
}

/// Trace switch of a core (0-29) of die nSeq, as the control bytes hold it.
bool TraceEnabled(CSimHost& oHost, uint32_t nSeq, uint32_t nCore);
/// Switched off, the core's firmware writes no record after the answer: a record it was writing, in
/// this process or another, is whole and its position shown by then.
int SetTraceEnabled(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, bool bOn);

/// Record size of a traced core's ring (24-27 VDSP, 28 CMCU).
uint32_t TraceRecordSize(uint32_t nCore);

/// The firmware's ring writer of a traced core (24-28): while its trace is on (looked at before each
/// record, so that a switch-off stops it between two records), appends nRecords records, each filled
/// by fnFill (record number, its sequence number, the zeroed record), wrapping at the ring end and
/// counting the wrap; the write position moves past each record before its bytes are written, as the
/// card's firmware moves it; bAtOnce moves it once, after all the bytes (a burst that shows at once).
/// bSkipSn leaves out one sequence number first. @return records written (0 with the trace off, fewer
/// when it went off meanwhile) or -errno.
int WriteCoreRing(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nRecords, bool bSkipSn,
                  const std::function<void(uint32_t nRecord, uint32_t nSn, uint8_t* pbRecord)>& fnFill,
                  bool bAtOnce = false);

/// Firmware activity: a traced core (24-28) appends nRecords records (sequence numbers counting up)
/// to its ring while its trace is on, wrapping at the ring end. @return records written or -errno.
int AppendCoreTrace(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nRecords);
/// Ring positions of a core, as READ_RPWP returns them.
T_TRACE_RPWP CoreTracePositions(CSimHost& oHost, uint32_t nSeq, uint32_t nCore);

/// Queues whole PCIe trace records (kind 6 DMA, 7 message, 9 application) for the next bulk read.
/// @return 0; -EINVAL for another kind or a length not a whole number of records; -ENOSPC when full.
int AppendPcieTrace(CSimHost& oHost, uint32_t nSeq, uint32_t nKind, const void* pvRecords, uint32_t nLen);

/// Moves queued records of a kind into a bulk trace block at nBufAddr; 0 or -errno.
int DrainPcieTrace(CSimHost& oHost, uint32_t nSeq, uint32_t nKind, uint64_t nBufAddr, uint32_t nBufSize);

/// Counter of a memory-controller monitor now, and its control word.
uint32_t McCounter(CSimHost& oHost, const T_SIM_DIE& stDie, uint32_t nMonitor, uint32_t* pnControl = nullptr);
/// Sets a monitor's counter (a counter about to wrap, say); it goes on counting from there.
int SetMcCounter(CSimHost& oHost, uint32_t nSeq, uint32_t nMonitor, uint32_t nValue);

/// A control word written to monitor nMonitor; 0 or -errno.
int WriteMcControl(CSimHost& oHost, const T_SIM_DIE& stDie, uint32_t nMonitor, uint32_t nControl);

/// The 64 KiB counter read on a node descriptor switched to category 2; bytes read or -errno. A
/// "read_length" rule of the die cuts it to its first nValue bytes.
long HandleNodeRead(const T_SIM_FD& stFd, void* pvBuf, size_t nLen);

/// Answers of the pcie fetch flags the channel's die operations use (11, 12, 25, 27).
int FlagChannelQuery(CSimRequest& oReq, T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie);

} // namespace qktools::sim
