#pragma once

#include <cstdint>

#include "driver/TelemetryRecords.h"

namespace qktools {

/// Telemetry getters of the common form: each returns the pcie fetch's result unchanged.
int qktools_get_heartbeat_counts(int nDieIndex, qktools_heartbeat_count_t* pstCounts);
int qktools_get_ddr_bandwidth(int nDieIndex, qktools_ddr_bandwidth_t* pstBandwidth, uint64_t nParameter);
int qktools_get_ddr_bandwidth_monitor(int nDieIndex, qktools_ddr_bandwidth_monitor_t* pstMonitor,
                                      uint64_t nSampleIntervalUs);
/// The 88-byte dma-buf command; the driver writes a dma-buf descriptor into it.
int qktools_get_rdma_fd(int nDieIndex, T_RDMA_FD_CMD* pstCmd);
/// The record is zeroed before the fetch.
int qktools_get_pcie_bw_monitor(int nDieIndex, qktools_pcie_bw_monitor_t* pstMonitor);
/// The 16,384-byte table, zeroed before the fetch.
int qktools_get_config_addresses(int nDieIndex, void* pvTable);
/// The 18,452-byte record; its u32 at byte 16 goes as the sub-command; read and rewritten whole.
int qktools_video_command(int nDieIndex, void* pvRecord);
/// The record's u32 at byte 8 goes as the sub-command; no buffer reaches the driver.
int qktools_diag_command(int nDieIndex, const void* pvRecord);
/// The 440-byte record, read and rewritten whole.
int qktools_check_flash_burn_condition(int nDieIndex, void* pvRecord);

} // namespace qktools
