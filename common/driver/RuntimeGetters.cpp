/*
 * Fetches a die's runtime information and the calling process's record through TelemetryFetch and
 * traces the answers at DEBUG. The runtime request is both question and answer: capacities and
 * array addresses go in, and the counts come back in the same block. A copy taken before the fetch
 * therefore restores what the caller sent and bounds the counts before the arrays are walked. The
 * container test builds on the process getter and looks at one field of its record. Nothing is
 * kept between calls.
 */
#include "driver/RuntimeGetters.h"

#include <algorithm>
#include <cstring>

#include "driver/FieldText.h"
#include "driver/RequestCodes.h"
#include "driver/TelemetryFetch.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// Works on a byte copy and moves the fields into plain locals first, so the log call gets values
// of the types its format names; ns is widened for %llu.
void DumpCurrentProcess(const qktools_current_process_info_t& stIn)
{
    qktools_current_process_info_t st;
    std::memcpy(&st, &stIn, sizeof st);
    const uint32_t nDie = st.die_index;
    const uint32_t nPid = st.pid;
    const uint32_t nVpid = st.vpid;
    const uint32_t nLevel = st.level;
    const unsigned long long nNs = st.ns;
    LOG_PRINT(DEBUG, "current_process_info: die_index=0x%x pid=%u vpid=%u level=%u ns=%llu\n", nDie, nPid,
              nVpid, nLevel, nNs);
}

void DumpZone(const char* pcName, const T_RUNTIME_ZONE& stZone)
{
    const unsigned long long nTotal = stZone.total;
    const unsigned long long nFree = stZone.free;
    LOG_PRINT(DEBUG, "    %s total=%llu free=%llu\n", pcName, nTotal, nFree);
}

/// Walks what the driver wrote; a count above its capacity is never followed past the array.
void DumpRuntimeInfo(const T_RUNTIME_INFO_REQ& st)
{
    LOG_PRINT(DEBUG, "==================== runtime info ====================\n");
    DumpCurrentProcess(st.current_process_info);
    const uint32_t nHeadMax = st.info_head_max_num;
    const uint32_t nHeadNum = st.info_head_num;
    const uint32_t nZoneMax = st.zone_usage_max_num;
    const uint32_t nZoneNum = st.zone_usage_num;
    const uint32_t nProcMax = st.process_info_max_num;
    const uint32_t nProcNum = st.process_info_num;
    LOG_PRINT(DEBUG,
              "info_head_max_num=%u info_head_num=%u zone_usage_max_num=%u zone_usage_num=%u "
              "process_info_max_num=%u process_info_num=%u\n", nHeadMax, nHeadNum, nZoneMax, nZoneNum, nProcMax, nProcNum);
    // The request carries array addresses as integers; a zero address becomes a null pointer and
    // the loop is skipped. Zones and processes are walked the same way.
    const auto* pHeads = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(st.info_head));
    // With 10 heads reported and room for 4, the walk stops after entry 3.
    for (uint32_t i = 0; pHeads && i < std::min(nHeadNum, nHeadMax); ++i)
    {
        T_RUNTIME_INFO_HEAD stHead;
        // Copying each entry out by byte offset means the array needs no particular alignment.
        std::memcpy(&stHead, pHeads + i * sizeof stHead, sizeof stHead);
        LOG_PRINT(DEBUG,
                  "info_head_num[%d] die_index=0x%08x die_id(qkcc)=% 2d process_count=%d zone_cout=%d "
                  "ai_version=0x%08x %s\n", static_cast<int>(i), stHead.die_index, static_cast<int>(stHead.die_id),
                  static_cast<int>(stHead.process_count), static_cast<int>(stHead.zone_cout), stHead.ai_version,
                  FieldText(stHead.version_str).c_str());
    }
    const auto* pZones = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(st.zone_usage));
    for (uint32_t i = 0; pZones && i < std::min(nZoneNum, nZoneMax); ++i)
    {
        T_RUNTIME_ZONE_USAGE stZone;
        std::memcpy(&stZone, pZones + i * sizeof stZone, sizeof stZone);
        const uint32_t nDie = stZone.die_index;
        const unsigned long long nTotal = stZone.ddr_total_size;
        LOG_PRINT(DEBUG, "zone_usage_num[%d] die_index=0x%x ddr_total_size=%llu\n", static_cast<int>(i),
                  nDie, nTotal);
        DumpZone("stream", stZone.runtime_zone_stream);
        DumpZone("model", stZone.runtime_zone_model);
        DumpZone("vdsp_operator", stZone.runtime_zone_vdsp_operator);
        DumpZone("share", stZone.runtime_zone_share);
        DumpZone("odsp_operator", stZone.runtime_zone_odsp_operator);
    }
    const auto* pProcs = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(st.process_info));
    for (uint32_t i = 0; pProcs && i < std::min(nProcNum, nProcMax); ++i)
    {
        T_RUNTIME_PROCESS_INFO stProc;
        std::memcpy(&stProc, pProcs + i * sizeof stProc, sizeof stProc);
        LOG_PRINT(DEBUG, "process_info_num[% 4d] die_index=0x%x pid=%u vpid=%u level=%u ns=%llu\n",
                  static_cast<int>(i), stProc.die_index, stProc.pid, stProc.vpid, stProc.level,
                  static_cast<unsigned long long>(stProc.ns));
        LOG_PRINT(DEBUG,
                  "    zone_stream=%llu zone_model=%llu zone_vdsp_operator=%llu zone_share=%llu "
                  "zone_odsp_operator=%llu\n", static_cast<unsigned long long>(stProc.zone_stream),
                  static_cast<unsigned long long>(stProc.zone_model),
                  static_cast<unsigned long long>(stProc.zone_vdsp_operator),
                  static_cast<unsigned long long>(stProc.zone_share),
                  static_cast<unsigned long long>(stProc.zone_odsp_operator));
    }
    DumpCurrentProcess(st.current_process_info);
}

/// The counts the driver wrote are followed by every reader of the arrays: none may exceed the
/// capacity the caller sent, whatever the driver wrote back into the capacities or addresses.
void KeepWithinCapacities(const T_RUNTIME_INFO_REQ& stSent, T_RUNTIME_INFO_REQ& stReq, int nDieIndex)
{
    // Addresses are put back along with the capacities, because the dump turns them into pointers
    // and reads through them.
    stReq.info_head_max_num = stSent.info_head_max_num;
    stReq.info_head = stSent.info_head;
    stReq.zone_usage_max_num = stSent.zone_usage_max_num;
    stReq.zone_usage = stSent.zone_usage;
    stReq.process_info_max_num = stSent.process_info_max_num;
    stReq.process_info = stSent.process_info;
    // A count within its capacity passes unchanged; 10 against room for 4 logs an error and
    // becomes 4, so the entries that fit stay usable.
    auto Clamp = [nDieIndex](const char* pcName, uint32_t nNum, uint32_t nMax) {
        if (nNum <= nMax)
            return nNum;
        LOG_PRINT(ERROR, "die_index 0x%x: driver reports %u %s entries, room for %u; the rest is ignored\n",
                  static_cast<unsigned>(nDieIndex), nNum, pcName, nMax);
        return nMax;
    };
    stReq.info_head_num = Clamp("info head", stReq.info_head_num, stSent.info_head_max_num);
    stReq.zone_usage_num = Clamp("zone usage", stReq.zone_usage_num, stSent.zone_usage_max_num);
    stReq.process_info_num = Clamp("process", stReq.process_info_num, stSent.process_info_max_num);
}

} // namespace

int qktools_get_runtime_info(int nDieIndex, T_RUNTIME_INFO_REQ* pstReq)
{
    LOG_PRINT(DEBUG, "qktools_get_runtime_info input die_index: 0x%x\n",
              static_cast<unsigned>(nDieIndex));
    // The copy has to be taken before the fetch, which gets pstReq itself as its buffer. For a
    // null request it stays zeroed and is not used.
    T_RUNTIME_INFO_REQ stSent{};
    if (pstReq)
        std::memcpy(&stSent, pstReq, sizeof stSent);
    const int nRet =
        TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_RUNTIME_INFO, 0, pstReq, sizeof(T_RUNTIME_INFO_REQ), nullptr, 0);
    if (nRet < 0)
        TelemetryFailLine(__func__, nRet, nDieIndex);
    // Only a result of 0 with a request present goes on; a positive result is returned as it came,
    // with the counts not bounded.
    if (nRet != 0 || !pstReq)
        return nRet;
    KeepWithinCapacities(stSent, *pstReq, nDieIndex);
    // Asking first spares the walk through three arrays when DEBUG lines would be dropped.
    if (LogPasses(DEBUG))
        DumpRuntimeInfo(*pstReq);
    return nRet;
}

int qktools_get_current_process_info(int nDieIndex, qktools_current_process_info_t* pstInfo)
{
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_CURRENT_PROCESS_INFO, 0, pstInfo,
                                    sizeof(qktools_current_process_info_t), nullptr, 0);
    // Only a negative result counts as failure here, so after a positive one the record is still
    // dumped.
    if (nRet < 0)
        TelemetryFailLine(__func__, nRet, nDieIndex);
    else if (pstInfo)
        DumpCurrentProcess(*pstInfo);
    return nRet;
}

// Queries die 0 and reduces the record's level to a flag: level 0 gives 0, level 2 gives 1.
// Callers must test for a negative result first, since an error used as a plain condition would
// count as true.
int IsCurrentProcessInDocker()
{
    LOG_PRINT(DEBUG, "Enter IsCurrentProcessInDocker.\n");
    // Zeroed up front, so a fetch that succeeds without writing the record reads as level 0.
    qktools_current_process_info_t st{};
    const int nRet = qktools_get_current_process_info(0, &st);
    if (nRet < 0)
    {
        LOG_PRINT(DEBUG, "Get current process info failed.\n");
        return nRet;
    }
    LOG_PRINT(DEBUG, "Leave IsCurrentProcessInDocker.\n");
    const uint32_t nLevel = st.level;
    return nLevel != 0 ? 1 : 0;
}

} // namespace qktools
