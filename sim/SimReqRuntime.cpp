// The driver's runtime-info answer (pcie fetch flag 21) and its record of the calling process
// (flag 22), from the host's runtime description.

#include <cerrno>

#include "SimHandlers.h"
#include "SimRuntime.h"
#include "driver/FieldText.h"

namespace qktools::sim {

namespace {

/// Writes entry nNum of an array the caller sent, when it has room; the count follows.
template <class T>
int Append(uint64_t nArray, uint32_t nMax, uint32_t& nNum, const T& st)
{
    // A full array is no error: the entry is dropped and the count stays. Three dies with room for
    // two give two entries and a count of 2. With room for none the address is not used, so it may
    // be null.
    if (nNum >= nMax)
        return 0;
    if (const int nRet = CSimRequest::ToUser(nArray + sizeof(T) * nNum, &st, sizeof st); nRet != 0)
        return nRet;
    // Counts only after the copy succeeded, so nNum is both the number of entries stored and the
    // next free index.
    ++nNum;
    return 0;
}

} // namespace

// The input buffer carries both request and reply: it supplies the addresses and capacities of
// three caller arrays, and is written back last with the counts. If an array copy fails, the
// caller's record stays as it was, though earlier entries may already be in place.
int AnswerRuntimeInfo(CSimRequest& oReq, const T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie)
{
    const T_SIM_RUNTIME stRt = RuntimeOf(oReq.Config());
    // A configured refusal comes before the buffer is examined, so it wins over a short or null
    // one.
    if (stRt.bRefuse)
        return -EOPNOTSUPP;
    T_RUNTIME_INFO_REQ st;
    if (stBlock.input_buf.buf_size < sizeof st)
        return -EINVAL;
    if (const int nRet = CSimRequest::FromUser(&st, stBlock.input_buf.buf_addr, sizeof st); nRet != 0)
        return nRet;
    const std::vector<T_SIM_RT_PROCESS> vProcs = RuntimeProcesses(stRt, stDie.nDieIndex);
    uint32_t nHeads = 0;
    uint32_t nZones = 0;
    uint32_t nProcs = 0;
    // Heads and zones cover each die of the runtime description, not just the one the request
    // names; stDie serves for the process list and the caller's own record.
    for (const T_SIM_RT_DIE& stRtDie : stRt.vDies)
    {
        T_RUNTIME_INFO_HEAD stHead{};
        stHead.die_index = stRtDie.nDieIndex;
        stHead.die_id = stRtDie.nSeq;
        stHead.ai_version = stRt.nAiVersion;
        stHead.zone_cout = 1;
        uint32_t nCount = 0;
        // Counted over the full list, before the process array's capacity matters, so
        // process_count can exceed the number of entries the caller receives.
        for (const T_SIM_RT_PROCESS& stProc : vProcs)
            nCount += stProc.nDieIndex == stRtDie.nDieIndex ? 1 : 0;
        stHead.process_count = nCount;
        SetFieldText(stHead.version_str, stRt.strVersion);
        if (const int nRet = Append(st.info_head, st.info_head_max_num, nHeads, stHead); nRet != 0)
            return nRet;
        T_RUNTIME_ZONE_USAGE stZone{};
        stZone.die_index = stRtDie.nDieIndex;
        stZone.ddr_total_size = stRtDie.nDdrTotal;
        stZone.runtime_zone_stream = stRtDie.aZones[QKCC_ZONE_STREAM];
        stZone.runtime_zone_model = stRtDie.aZones[QKCC_ZONE_MODEL];
        stZone.runtime_zone_vdsp_operator = stRtDie.aZones[QKCC_ZONE_VDSP_OPERATOR];
        stZone.runtime_zone_share = stRtDie.aZones[QKCC_ZONE_SHARE];
        stZone.runtime_zone_odsp_operator = stRtDie.aZones[QKCC_ZONE_ODSP_OPERATOR];
        if (const int nRet = Append(st.zone_usage, st.zone_usage_max_num, nZones, stZone); nRet != 0)
            return nRet;
    }
    for (const T_SIM_RT_PROCESS& stProc : vProcs)
    {
        T_RUNTIME_PROCESS_INFO stEntry{};
        stEntry.die_index = stProc.nDieIndex;
        stEntry.pid = stProc.nPid;
        stEntry.vpid = stProc.nVpid;
        stEntry.level = stProc.nLevel;
        stEntry.ns = stProc.nNs;
        stEntry.zone_stream = stProc.anZone[QKCC_ZONE_STREAM];
        stEntry.zone_model = stProc.anZone[QKCC_ZONE_MODEL];
        stEntry.zone_vdsp_operator = stProc.anZone[QKCC_ZONE_VDSP_OPERATOR];
        stEntry.zone_share = stProc.anZone[QKCC_ZONE_SHARE];
        stEntry.zone_odsp_operator = stProc.anZone[QKCC_ZONE_ODSP_OPERATOR];
        if (const int nRet = Append(st.process_info, st.process_info_max_num, nProcs, stEntry); nRet != 0)
            return nRet;
    }
    // The description may claim counts of its own, which then replace the real ones without
    // changing the arrays. A claim of 5 heads with 2 stored is reported as 5; with no claim the
    // stored number is used.
    st.info_head_num = stRt.onClaimedHeads.value_or(nHeads);
    st.zone_usage_num = stRt.onClaimedZones.value_or(nZones);
    st.process_info_num = stRt.onClaimedProcesses.value_or(nProcs);
    st.current_process_info = RuntimeCaller(stRt, stDie.nDieIndex);
    return CSimRequest::ToUser(stBlock.input_buf.buf_addr, &st, sizeof st);
}

int AnswerCurrentProcess(CSimRequest& oReq, const T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie)
{
    qktools_current_process_info_t st;
    // The buffer serves only as output here, so its size is tested but its contents are not read.
    // bRefuse plays no part in this answer.
    if (stBlock.input_buf.buf_size < sizeof st)
        return -EINVAL;
    st = RuntimeCaller(RuntimeOf(oReq.Config()), stDie.nDieIndex);
    return CSimRequest::ToUser(stBlock.input_buf.buf_addr, &st, sizeof st);
}

} // namespace qktools::sim
