#pragma once

// The die firmware's side of the timeline trace rings (VDSP cores 24-27, CMCU core 28) and the driver's
// PCIe bulk traces: records are written only while the core's trace bit is on, with sequence numbers,
// cycle counts and stamps of the core's own clock, and the ring's wrap counter and write offset in the
// position table. Everything written is kept in a journal per core, so that a collector's events can
// be checked against the truth after the ring has long been overwritten.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimHost.h"
#include "driver/TimelineRecords.h"

namespace qktools::sim {

/// One record to write: the firmware fills sn, cycle1 and stamp (at nDevNs) and cycle2 (at nCycle2DevNs,
/// 0 = none); the rest of the bytes are the caller's.
struct T_SIM_TRACE_ITEM
{
    std::vector<uint8_t> vBytes;   // 80 (VDSP) or 220 (CMCU) bytes
    uint64_t nDevNs = 0;
    uint64_t nCycle2DevNs = 0;
};

/// Writes the records in one go (the write position moving past each record before its bytes; with
/// bAtOnce once, after all of them), skipping one sequence number before the first when bSkipSn.
/// @return records written (0 while the trace is off) or -errno.
int WriteTraceRecords(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, std::vector<T_SIM_TRACE_ITEM>& vItems,
                      bool bSkipSn = false, bool bAtOnce = false);

/// Everything core nCore (24-28) of die nSeq wrote, record after record.
int ReadTraceJournal(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, std::vector<uint8_t>& vOut);
std::string TraceJournalPath(const std::string& strDir, uint32_t nSeq, uint32_t nCore);

/// The scripted ping model: model begin, layer begin, wait, layer end, model end; the model ends at
/// nEndDevNs. Its model_name is nModel. Durations as the collector reports them:
inline constexpr uint64_t QK_SIM_MODEL_NS = 5000000;          // model begin to model end
inline constexpr uint64_t QK_SIM_LAYER_BEGIN_NS = 100000;     // after the model begin
inline constexpr uint64_t QK_SIM_WAIT_AT_NS = 1000000;        // the wait record, after the model begin
inline constexpr uint64_t QK_SIM_LAYER_END_NS = 4000000;      // after the model begin
inline constexpr uint16_t QK_SIM_WAIT_CYCLES = 1000;          // 2 us at the CMCU's 500 MHz
inline constexpr uint64_t QK_SIM_LAYER_NS = QK_SIM_LAYER_END_NS - QK_SIM_LAYER_BEGIN_NS - QK_SIM_WAIT_CYCLES * 2ULL;
inline constexpr uint32_t QK_SIM_TRACE_PID = 4321;
std::vector<T_SIM_TRACE_ITEM> PingModelRecords(uint32_t nModel, uint64_t nEndDevNs);

/// One VDSP batch ending at nEndDevNs: host2vdsp, operation start, operation end (QK_SIM_OP_NS later),
/// vdsp2host, vdsp2cmcu, cmcu2vdsp; data ids from nBatch.
inline constexpr uint64_t QK_SIM_OP_NS = 300000;
std::vector<T_SIM_TRACE_ITEM> VdspBatchRecords(uint32_t nBatch, uint64_t nEndDevNs);

/// nBytes of filler records (a type no collector builds events from) for a burst.
std::vector<T_SIM_TRACE_ITEM> FillerRecords(uint32_t nCore, uint64_t nBytes, uint64_t nDevNs);

/// Queues PCIe trace records (one DMA, one message, one application record per unit, die nSeq's
/// die index in each) while die 0's trace of core 29 is on; journals them. @return units queued.
int WritePcieTraces(CSimHost& oHost, uint32_t nSeq, uint32_t nUnits, uint32_t nFirst);

/// Every PCIe record of kind nKind (READ_PCIE_DMA, _MSG, _APP) the driver queue took, record after record.
int ReadPcieJournal(CSimHost& oHost, uint32_t nKind, std::vector<uint8_t>& vOut);

struct T_SIM_TRACE_RUN
{
    std::optional<uint32_t> onDie;           // every die unless set
    std::vector<uint32_t> vCores;            // of 24-28; empty: all five
    double dPeriodMs = 100;                  // one ping model and one VDSP batch per period and core
    double dSeconds = 0;                     // 0: until stopped (or nPeriods)
    uint64_t nPeriods = 0;                   // 0: no limit
    uint64_t nBurstAfter = 0;                // after this many periods (1 = the first) write nBurstBytes at once
    uint64_t nBurstBytes = 0;
    uint64_t nSkipAfter = 0;                 // after this many periods the CMCU skips one sequence number
    uint32_t nPcieUnits = 0;                 // PCIe records per period
    double dRate = 0;                        // bytes per second and core of filler records beside them
};

/// The scripted workload until the time or the periods are up or *pbStop turns non-zero; a period
/// counts only once some selected core had its trace on. A period that comes late still ends its
/// model at least one model's duration after the previous one, as one CMCU runs one model at a time.
/// @return 0 or -errno.
int RunTraceWorkload(CSimHost& oHost, const T_SIM_TRACE_RUN& stRun, const volatile std::sig_atomic_t* pbStop);

} // namespace qktools::sim
