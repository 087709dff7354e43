/*
 * Gets telemetry and command replies for one die from the driver, into storage the caller owns.
 * Each call makes a single TelemetryFetch with its own request code and returns that result
 * unchanged; a negative result is logged and the record is not read. On success the readings are
 * printed from the buffer the fetch was given. A null buffer goes to the fetch as it is and only
 * the printing skips it. The command calls first lift a sub-command word out of the record,
 * because the fetch takes it as a separate argument.
 */
#include "driver/BandwidthGetters.h"

#include <cstring>

#include "driver/RequestCodes.h"
#include "driver/TelemetryFetch.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// Copies the word out byte by byte, so the record may start at any alignment. The pointer must not
// be null; callers test it first and send 0 instead.
uint32_t WordAt(const void* pv, size_t nOffset)
{
    uint32_t n = 0;
    std::memcpy(&n, static_cast<const uint8_t*>(pv) + nOffset, sizeof n);
    return n;
}

} // namespace

int qktools_get_heartbeat_counts(int nDieIndex, qktools_heartbeat_count_t* pstCounts)
{
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_HEARTBEAT_COUNTS, 0, pstCounts,
                                    sizeof(qktools_heartbeat_count_t), nullptr, 0);
    if (nRet < 0)
    {
        TelemetryFailLine(__func__, nRet, nDieIndex);
        return nRet;
    }
    // The table costs many snprintf calls, so the threshold is tested once here instead of at each
    // line. The TRACE dump further down therefore needs DEBUG to pass as well.
    if (!pstCounts || !LogPasses(DEBUG))
        return nRet;
    // Sample indexes shown as columns. The heading labels them in seconds at three per sample:
    // index 20 is headed 60 and index 99 is headed 297. Change both lists together, and keep every
    // index below QK_HEARTBEAT_SAMPLES.
    static constexpr int kanSamples[] = {0, 1, 2, 20, 99};
    LOG_PRINT(DEBUG, "==================== heartbeat counts ====================\n");
    LOG_PRINT(DEBUG, "heartbeat_count_p->die_index = 0x%x\n",
              static_cast<unsigned>(pstCounts->die_index));
    LOG_PRINT(
        DEBUG,
        "           [%2d]s                  [%2d]s                  [%2d]s                  [%3d]s              "
        "    [%2d]s \n", 0, 3, 6, 60, 297);
    for (int c = 0; c < QK_HEARTBEAT_CORES; ++c)
    {
        // A row takes about 10 characters for the core and at most 26 for each of the five
        // columns, about 140 in all. Adding columns needs this sum done again, since nAt grows by
        // the length snprintf wanted, not by what fitted.
        char acLine[256];
        int nAt = std::snprintf(acLine, sizeof acLine, "[core: %2d]", c);
        for (const int k : kanSamples)
        {
            // The sample is the outer index and the core the inner one, so a printed row runs
            // across the outer dimension.
            const uint32_t n = pstCounts->count[k][c];
            nAt += std::snprintf(acLine + nAt, sizeof acLine - static_cast<size_t>(nAt), " 0x%08x (% 8d) ", n,
                                 static_cast<int>(n));
        }
        LOG_PRINT(DEBUG, "%s\n", acLine);
    }
    if (LogPasses(TRACE))
        for (int k = 0; k < QK_HEARTBEAT_SAMPLES; ++k)
            for (int c = 0; c < QK_HEARTBEAT_CORES; ++c)
            {
                const uint32_t n = pstCounts->count[k][c];
                LOG_PRINT(TRACE, "[core: %d][%d]      = 0x%x %d \n", c, k, n, static_cast<int>(n));
            }
    return nRet;
}

int qktools_get_ddr_bandwidth(int nDieIndex, qktools_ddr_bandwidth_t* pstBandwidth, uint64_t nParameter)
{
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_DDR_BANDWIDTH, nParameter, pstBandwidth,
                                    sizeof(qktools_ddr_bandwidth_t), nullptr, 0);
    if (nRet < 0)
    {
        TelemetryFailLine(__func__, nRet, nDieIndex);
        return nRet;
    }
    if (!pstBandwidth)
        return nRet;
    LOG_PRINT(DEBUG, "==================== DDR bandwidth ====================\n");
    LOG_PRINT(DEBUG, "die_index = 0x%x\n", static_cast<unsigned>(nDieIndex));
    for (int i = 0; i < QK_DDR_MC_NUM; ++i)
    {
        // Copied to unsigned long long because the format uses %llu, which need not be the type
        // behind uint64_t.
        const unsigned long long nUp = pstBandwidth->mc[i].upstream;
        const unsigned long long nDown = pstBandwidth->mc[i].downstream;
        LOG_PRINT(DEBUG,
                  "DDR bandwidth: MC[%d] upstram(read from ddr)=%8llu MB/s  downstream(write to ddr)=%8llu MB/s  "
                  "total=%8llu MB/s\n", i, nUp, nDown, nUp + nDown);
    }
    return nRet;
}

// The requested interval travels as the fetch's parameter, while the interval printed below is the
// one found in the returned record, so the log shows what the record reports and not what was
// asked for.
int qktools_get_ddr_bandwidth_monitor(int nDieIndex, qktools_ddr_bandwidth_monitor_t* pstMonitor,
                                      uint64_t nSampleIntervalUs)
{
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_DDR_BANDWIDTH_MONITOR, nSampleIntervalUs, pstMonitor,
                                    sizeof(qktools_ddr_bandwidth_monitor_t), nullptr, 0);
    if (nRet < 0)
    {
        TelemetryFailLine(__func__, nRet, nDieIndex);
        return nRet;
    }
    if (!pstMonitor || !LogPasses(DEBUG))
        return nRet;
    LOG_PRINT(DEBUG, "==================== DDR bandwidth monitor ====================\n");
    LOG_PRINT(DEBUG, "die_index = 0x%x\n", static_cast<unsigned>(nDieIndex));
    const long long nInterval = static_cast<long long>(pstMonitor->sample_interval_us);
    for (int s = 0; s < 2; ++s)
        for (int m = 0; m < QK_DDR_MC_NUM; ++m)
            for (int p = 0; p < QK_DDR_PORT_NUM; ++p)
            {
                const unsigned long long nUp = pstMonitor->sample[s][m][p].upstream;
                const unsigned long long nDown = pstMonitor->sample[s][m][p].downstream;
                // Both samples carry the same interval; only the labels differ. The interval line
                // is repeated for each port, so every reading in the log has it directly above.
                if (s == 0)
                {
                    LOG_PRINT(DEBUG, "ddr_bandwidth_monitor: sample_interval_us= %lld (first)\n",
                              nInterval);
                    LOG_PRINT(DEBUG,
                              "ddr_bandwidth_monitor[0]: MC[%d] port[%d] upstream(read)= %12llu  "
                              "downstream(write)= %12llu  \n", m, p, nUp, nDown);
                }
                else
                {
                    LOG_PRINT(DEBUG, "ddr_bandwidth_monitor: sample_interval_us= %lld (second)\n",
                              nInterval);
                    LOG_PRINT(DEBUG,
                              "ddr_bandwidth_monitor[1]: MC[%d] port[%d] upstream(read)= %12llu  "
                              "downstream(write)= %12llu \n", m, p, nUp, nDown);
                }
            }
    return nRet;
}

// Nothing here closes the descriptor that a successful call leaves in the command; it stays with
// the caller.
int qktools_get_rdma_fd(int nDieIndex, T_RDMA_FD_CMD* pstCmd)
{
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_RDMA_FD, 0, pstCmd, sizeof(T_RDMA_FD_CMD), nullptr, 0);
    if (nRet < 0)
        TelemetryFailLine(__func__, nRet, nDieIndex);
    return nRet;
}

int qktools_get_pcie_bw_monitor(int nDieIndex, qktools_pcie_bw_monitor_t* pstMonitor)
{
    // Clearing first means that fields the driver leaves alone read as zero instead of as the
    // caller's old data, also when the fetch fails.
    if (pstMonitor)
        std::memset(pstMonitor, 0, sizeof *pstMonitor);
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_PCIE_BW_MONITOR, 0, pstMonitor,
                                    sizeof(qktools_pcie_bw_monitor_t), nullptr, 0);
    if (nRet < 0)
    {
        TelemetryFailLine(__func__, nRet, nDieIndex);
        return nRet;
    }
    if (!pstMonitor)
        return nRet;
    LOG_PRINT(DEBUG, "==================== pcie bandwidth monitor ====================\n");
    LOG_PRINT(DEBUG, "pcie_bw_monitor: die_index = 0x%x \n", static_cast<unsigned>(nDieIndex));
    const unsigned long long nTs = pstMonitor->timestamp_ns;
    for (int t = 0; t < 3; ++t)
    {
        const T_PCIE_BW_LINK& stLink = pstMonitor->link[t];
        const unsigned long long nUp = stLink.upstream_count;
        const unsigned long long nDown = stLink.downstream_count;
        // Each direction of each link has its own result beside its count, apart from the result
        // of the whole fetch. They are printed together so that a count can be judged by its own
        // result.
        const int nUpRet = stLink.upstream_ret;
        const int nDownRet = stLink.downstream_ret;
        LOG_PRINT(DEBUG,
                  "pcie_bw_monitor: die_index: 0x%08x type: %d (0:host 1:prev 2:next) upstream_count: 0x%10llx "
                  "(ret: %d)downstream_count: 0x%10llx (ret: %d) timestamp_ns: 0x%llx\n", static_cast<unsigned>(nDieIndex), t, nUp, nUpRet, nDown, nDownRet, nTs);
    }
    return nRet;
}

int qktools_get_config_addresses(int nDieIndex, void* pvTable)
{
    if (pvTable)
        std::memset(pvTable, 0, QK_CONFIG_ADDRESSES_SIZE);
    // The table goes in the second buffer pair and the first stays empty, the reverse of the plain
    // getters above. Swapping the pairs would change what the fetch is told about the buffer.
    const int nRet =
        TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_CONFIG_ADDRESSES, 0, nullptr, 0, pvTable, QK_CONFIG_ADDRESSES_SIZE);
    if (nRet < 0)
    {
        TelemetryFailLine(__func__, nRet, nDieIndex);
        return nRet;
    }
    // Only the die is logged; the table's contents are not printed.
    LOG_PRINT(DEBUG, "==================== config addresses ====================\n");
    LOG_PRINT(DEBUG, "config_addresses: die_index = 0x%x \n", static_cast<unsigned>(nDieIndex));
    return nRet;
}

int qktools_video_command(int nDieIndex, void* pvRecord)
{
    // Read before the fetch, which may rewrite the record, so the failure line still names the
    // sub-command that was sent.
    const uint32_t nSub = pvRecord ? WordAt(pvRecord, QK_VIDEO_COMMAND_SUBCMD_AT) : 0;
    // The same record is passed as both buffers, so the reply replaces the request in place. A
    // caller that needs the request afterwards must keep a copy.
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_VIDEO_COMMAND, nSub, pvRecord, QK_VIDEO_COMMAND_SIZE,
                                    pvRecord, QK_VIDEO_COMMAND_SIZE);
    if (nRet < 0)
        LOG_PRINT(DEBUG, "qktools_video_command subcmd=0x%x failed. ret = %d die_index=0x%x\n", nSub,
                  nRet, static_cast<unsigned>(nDieIndex));
    return nRet;
}

int qktools_diag_command(int nDieIndex, const void* pvRecord)
{
    // Held as 64 bits to match the %llx of the failure line; the value itself comes from a 32-bit
    // word, so the upper half is zero.
    const unsigned long long nSub = pvRecord ? WordAt(pvRecord, QK_DIAG_COMMAND_SUBCMD_AT) : 0;
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_DIAG_COMMAND, nSub, nullptr, 0, nullptr, 0);
    if (nRet < 0)
        LOG_PRINT(DEBUG, "qktools_diag_command subcmd=0x%llx failed. ret = %d die_index=0x%x\n", nSub,
                  nRet, static_cast<unsigned>(nDieIndex));
    return nRet;
}

int qktools_check_flash_burn_condition(int nDieIndex, void* pvRecord)
{
    // One record serves as both buffers here too, but no word is lifted from it: the parameter is
    // a fixed 0, which is also what the failure line prints as the sub-command.
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_FLASH_BURN_CONDITION, 0, pvRecord,
                                    QK_FLASH_BURN_CONDITION_SIZE, pvRecord, QK_FLASH_BURN_CONDITION_SIZE);
    if (nRet < 0)
        LOG_PRINT(DEBUG, "qktools_check_flash_burn_condition subcmd=0x%llx failed. ret = %d die_index=0x%x\n", 0ULL, nRet, static_cast<unsigned>(nDieIndex));
    return nRet;
}

} // namespace qktools
