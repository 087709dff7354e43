#include "driver/RuntimeGetters.h"

#include <algorithm>
#include <cstring>

#include "driver/RequestCodes.h"
#include "driver/TelemetryFetch.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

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
    const auto* pHeads = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(st.info_head));
    for (uint32_t i = 0; pHeads && i < std::min(nHeadNum, nHeadMax); ++i)
    {
        T_RUNTIME_INFO_HEAD stHead;
        std::memcpy(&stHead, pHeads + i * sizeof stHead, sizeof stHead);
        char acText[sizeof stHead.info_text + 1] = {};
        std::memcpy(acText, stHead.info_text, sizeof stHead.info_text);
        LOG_PRINT(DEBUG,
                  "info_head_num[%d] die_index=0x%08x die_id(qkcc)=% 2d process_count=%d zone_cout=%d "
                  "ai_version=0x%08x %s\n", static_cast<int>(i), stHead.die_index, static_cast<int>(stHead.die_id),
                  static_cast<int>(stHead.process_count), static_cast<int>(stHead.zone_cout), stHead.ai_version,
                  acText);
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

} // namespace

int qktools_get_runtime_info(int nDieIndex, T_RUNTIME_INFO_REQ* pstReq)
{
    LOG_PRINT(DEBUG, "qktools_get_runtime_info input die_index: 0x%x\n",
              static_cast<unsigned>(nDieIndex));
    const int nRet =
        TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_RUNTIME_INFO, 0, pstReq, sizeof(T_RUNTIME_INFO_REQ), nullptr, 0);
    if (nRet < 0)
        TelemetryFailLine(__func__, nRet, nDieIndex);
    else if (pstReq && LogPasses(DEBUG))
        DumpRuntimeInfo(*pstReq);
    return nRet;
}

int qktools_get_current_process_info(int nDieIndex, qktools_current_process_info_t* pstInfo)
{
    const int nRet = TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_CURRENT_PROCESS_INFO, 0, pstInfo,
                                    sizeof(qktools_current_process_info_t), nullptr, 0);
    if (nRet < 0)
        TelemetryFailLine(__func__, nRet, nDieIndex);
    else if (pstInfo)
        DumpCurrentProcess(*pstInfo);
    return nRet;
}

int IsCurrentProcessInDocker()
{
    LOG_PRINT(DEBUG, "Enter IsCurrentProcessInDocker.\n");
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
