/*
 * Reads graphics and per-VF figures through TelemetryFetch into the caller's buffer and hands back
 * that call's result. The five per-pf getters share one path: GfxQuery sends the pf list built by
 * PfList with a sub-command, logs a failure, and says through bDump whether the getter goes on to
 * print its own kind of entries. That dump serves the DEBUG log alone and changes neither reply
 * nor result. The other three functions call TelemetryFetch directly with their own flags;
 * qktools_vf_perf_read first checks its arguments and picks the flag from the info type. The code
 * keeps no state of its own between calls.
 */
#include "driver/GfxGetters.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "driver/RequestCodes.h"
#include "driver/TelemetryFetch.h"
#include "log/LogManager.h"

namespace qktools {

// The position of a name is the index of its value in an entry's counter array, and CounterInBytes
// picks units by the same index. A name added or moved here must be matched in both places.
const char* const QK_GFX_MEM_COUNTER_NAMES[QK_GFX_MEM_COUNTERS] = {
    "MemoryTotal",
    "MemoryUsageKMalloc",
    "MemoryUsageKMallocMax",
    "MemoryUsageVMalloc",
    "MemoryUsageVMallocMax",
    "MemoryUsageAllocPTu32_MemoryUMA",
    "MemoryUsageAllocPTu32_MemoryUMAMax",
    "MemoryUsageVMapPTUMA",
    "MemoryUsageVMapPTUMAMax",
    "MemoryUsageAllocPTu32_MemoryLMA",
    "MemoryUsageAllocPTu32_MemoryLMAMax",
    "MemoryUsageIORemapPTLMA",
    "MemoryUsageIORemapPTLMAMax",
    "MemoryUsageAllocGPUMemLMA",
    "MemoryUsageAllocGPUMemLMAMax",
    "MemoryUsageAllocGPUMemUMA",
    "MemoryUsageAllocGPUMemUMAMax",
    "MemoryUsageAllocGPUMemUMAPool",
    "MemoryUsageAllocGPUMemUMAPoolMax",
    "MemoryUsageMappedGPUMemUMA_LMA",
    "MemoryUsageMappedGPUMemUMA_LMAMax",
    "MemoryUsageDmaBufImport",
    "MemoryUsageDmaBufImportMax",
    "MemoryUsageDisplay_Heap_Size",
    "MemoryUsageDisplay_Heap_Use",
};

namespace {

/// Counters given in bytes; the others are KBytes.
bool CounterInBytes(int i)
{
    // Indexes into QK_GFX_MEM_COUNTER_NAMES: 0 is MemoryTotal, 13 and 14 are
    // MemoryUsageAllocGPUMemLMA and its Max.
    return i == 0 || i == 13 || i == 14;
}

// Builds the request's list of pfs. With die index -1 nPfIndex is ignored and every slot i holds
// i; otherwise only slot 0 is meaningful and pf_num is 1.
T_GFX_PF_LIST PfList(int nDieIndex, int nPfIndex)
{
    // Zeroed first because GfxFetch sends the whole list whatever pf_num says, so the unused slots
    // go out as zeros.
    T_GFX_PF_LIST st{};
    if (nDieIndex == -1)
    {
        st.pf_num = QK_GFX_PF_MAX;
        for (uint32_t i = 0; i < QK_GFX_PF_MAX; ++i)
            st.pf_index[i] = i;
    }
    else
    {
        st.pf_num = 1;
        st.pf_index[0] = static_cast<uint32_t>(nPfIndex);
    }
    return st;
}

// The list is a local that lives until TelemetryFetch returns. It is sent at full size, while
// nReplySize is the room at pvReply.
int GfxFetch(int nDieIndex, int nPfIndex, uint64_t nSub, void* pvReply, uint32_t nReplySize)
{
    const T_GFX_PF_LIST stList = PfList(nDieIndex, nPfIndex);
    return TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_GFX, nSub, &stList, sizeof stList, pvReply, nReplySize);
}

/// The pf entries to dump: what the driver says it answered, never past the reply's 128 entries.
uint32_t Entries(uint32_t nPfNum)
{
    return nPfNum < QK_GFX_PF_MAX ? nPfNum : QK_GFX_PF_MAX;
}

// The copy stops at N because a name that fills its field has no NUL, while the %s of the dump
// lines needs one.
template <size_t N>
std::string Text(const char (&ac)[N])
{
    return std::string(ac, ::strnlen(ac, N));
}

/// One graphics query: the fetch, its failure line, and after a success with DEBUG on the head of the
/// dump. @return the pcie fetch's result; bDump says whether the caller goes on with the entries.
template <class T>
int GfxQuery(const char* pcFunc, const char* pcTitle, int nDieIndex, int nPfIndex, uint64_t nSub, T* pstReply,
             uint32_t& nPfNum, bool& bDump)
{
    // Cleared before anything can return, so a failed query or a silent log level leaves the
    // getter with nothing to print.
    bDump = false;
    // The reply size comes from the record type, so each getter's pointer type must belong to the
    // sub-command it passes.
    const int nRet = GfxFetch(nDieIndex, nPfIndex, nSub, pstReply, sizeof(T));
    const bool bProcess = nSub == QK_GFX_PROCESS_UTILIZATION || nSub == QK_GFX_PROCESS_MEMORY_USAGE;
    if (nRet < 0)
    {
        // A failed process-utilization query is logged at DEBUG with die and pf; the other
        // sub-commands go through TelemetryFailLine, which gets the getter's own __func__.
        if (nSub == QK_GFX_PROCESS_UTILIZATION)
            LOG_PRINT(DEBUG,
                      "qktools_get_gfx_process_utilization failed. ret = %d die_index=0x%x pf_index=0x%x\n", nRet, static_cast<unsigned>(nDieIndex), static_cast<unsigned>(nPfIndex));
        else
            TelemetryFailLine(pcFunc, nRet, nDieIndex);
        return nRet;
    }
    // Testing the level once here spares the getters a walk over up to 128 entries whose lines
    // would be dropped. The fetch has succeeded by now, so its result is returned unchanged.
    if (!pstReply || !LogPasses(DEBUG))
        return nRet;
    // Kept and printed as the driver gave it. Only the getters' loops cap it through Entries, so a
    // pf_num of 200 is shown as 200 but followed by 128 entries.
    nPfNum = pstReply->pf_num;
    LOG_PRINT(DEBUG, "==================== %s ====================\n", pcTitle);
    if (bProcess)
        LOG_PRINT(DEBUG, "gpu: die_index = 0x%x pf_index = 0x%x pf_num = %d\n",
                  static_cast<unsigned>(nDieIndex), static_cast<unsigned>(nPfIndex), static_cast<int>(nPfNum));
    else
        LOG_PRINT(DEBUG, "gpu: die_index = 0x%x pf_num=%d\n", static_cast<unsigned>(nDieIndex),
                  static_cast<int>(nPfNum));
    bDump = true;
    return nRet;
}

} // namespace

int qktools_get_gfx_utilization(int nDieIndex, int nPfIndex, qktools_gfx_utilization_t* pstReply)
{
    uint32_t nPfNum = 0;
    bool bDump = false;
    const int nRet =
        GfxQuery(__func__, "gpu utilization", nDieIndex, nPfIndex, QK_GFX_UTILIZATION, pstReply, nPfNum, bDump);
    // The entries may be read only when bDump is set: that implies a successful fetch and a
    // non-null pstReply. The other getters rely on the same test.
    if (!bDump)
        return nRet;
    for (uint32_t i = 0; i < Entries(nPfNum); ++i)
        LOG_PRINT(DEBUG, "gpu: [%02d] pf_index=%d utilization=%d\n", static_cast<int>(i),
                  static_cast<int>(pstReply->entry[i].pf_index), static_cast<int>(pstReply->entry[i].utilization));
    return nRet;
}

int qktools_get_gfx_memory_usage(int nDieIndex, int nPfIndex, qktools_gfx_memory_usage_t* pstReply)
{
    uint32_t nPfNum = 0;
    bool bDump = false;
    const int nRet =
        GfxQuery(__func__, "gpu memory usage", nDieIndex, nPfIndex, QK_GFX_MEMORY_USAGE, pstReply, nPfNum, bDump);
    if (!bDump)
        return nRet;
    for (uint32_t i = 0; i < Entries(nPfNum); ++i)
    {
        LOG_PRINT(DEBUG, "gpu: [%02d] pf_index=%d \n", static_cast<int>(i),
                  static_cast<int>(pstReply->entry[i].pf_index));
        // Prints one line per counter, so a full reply of 128 pfs with 25 counters each gives 3200
        // counter lines besides the line for each pf.
        for (int c = 0; c < QK_GFX_MEM_COUNTERS; ++c)
            LOG_PRINT(DEBUG, "gpu:     %s=%llu %s\n", QK_GFX_MEM_COUNTER_NAMES[c],
                      static_cast<unsigned long long>(pstReply->entry[i].counter[c]),
                      CounterInBytes(c) ? "bytes" : "KBytes");
    }
    return nRet;
}

int qktools_get_gfx_process_utilization(int nDieIndex, int nPfIndex, qktools_gfx_process_utilization_t* pstReply)
{
    uint32_t nPfNum = 0;
    bool bDump = false;
    const int nRet = GfxQuery(__func__, "gpu process utilization", nDieIndex, nPfIndex, QK_GFX_PROCESS_UTILIZATION,
                              pstReply, nPfNum, bDump);
    if (!bDump)
        return nRet;
    for (uint32_t i = 0; i < Entries(nPfNum); ++i)
    {
        const T_GFX_PROC_UTIL_ENTRY& stE = pstReply->entry[i];
        const uint32_t nProcs = stE.proc_num;
        LOG_PRINT(DEBUG, "gpu: [%02d] version=%d pf_index=%d proc_num=%d\n", static_cast<int>(i),
                  static_cast<int>(stE.version), static_cast<int>(stE.pf_index), static_cast<int>(nProcs));
        // proc_num comes with the reply and is logged as received; the second condition keeps the
        // walk inside the entry's fixed array of slots.
        for (uint32_t p = 0; p < nProcs && p < static_cast<uint32_t>(QK_GFX_PROC_SLOTS); ++p)
        {
            const T_GFX_PROC_UTIL_SLOT& stS = stE.proc[p];
            // The strings made by Text are temporaries that last until the logging call is done,
            // so c_str() must stay inside the argument list.
            LOG_PRINT(DEBUG,
                      "gpu:     [%02d] pid=%u vpid=%u ns=%llu level=%u util=%u name=%s phoneid(docker)=%s\n", static_cast<int>(p), stS.pid, stS.vpid, static_cast<unsigned long long>(stS.ns),
                      stS.level, stS.util, Text(stS.name).c_str(), Text(stS.phoneid).c_str());
        }
    }
    return nRet;
}

int qktools_get_gfx_process_memory_usage(int nDieIndex, int nPfIndex, qktools_gfx_process_memory_usage_t* pstReply)
{
    uint32_t nPfNum = 0;
    bool bDump = false;
    const int nRet = GfxQuery(__func__, "gpu process memory usage", nDieIndex, nPfIndex, QK_GFX_PROCESS_MEMORY_USAGE,
                              pstReply, nPfNum, bDump);
    if (!bDump)
        return nRet;
    for (uint32_t i = 0; i < Entries(nPfNum); ++i)
    {
        const T_GFX_PROC_MEM_ENTRY& stE = pstReply->entry[i];
        const uint32_t nProcs = stE.proc_num;
        const unsigned long long nTotal = stE.memory_total;
        LOG_PRINT(DEBUG, "gpu: [%02d] version=%d pf_index=%d proc_num=%d memory_total=%llu 0x%llx\n",
                  static_cast<int>(i), static_cast<int>(stE.version), static_cast<int>(stE.pf_index),
                  static_cast<int>(nProcs), nTotal, nTotal);
        // The memory reply has its own slot limit, QK_GFX_PROC_MEM_SLOTS, which must not be
        // swapped with the one of the utilization reply.
        for (uint32_t p = 0; p < nProcs && p < static_cast<uint32_t>(QK_GFX_PROC_MEM_SLOTS); ++p)
        {
            const T_GFX_PROC_MEM_SLOT& stS = stE.proc[p];
            const unsigned long long nMem = stS.proc_memory;
            LOG_PRINT(DEBUG,
                      "gpu:     [%02d] pid=%u vpid=%u ns=%llu level=%u proc_memory=%llu 0x%llx name=%s "
                      "phoneid(docker)=%s\n", static_cast<int>(p), stS.pid, stS.vpid, static_cast<unsigned long long>(stS.ns),
                      stS.level, nMem, nMem, Text(stS.name).c_str(), Text(stS.phoneid).c_str());
        }
    }
    return nRet;
}

int qktools_get_gfx_core_utilization(int nDieIndex, int nPfIndex, qktools_gfx_core_utilization_t* pstReply)
{
    uint32_t nPfNum = 0;
    bool bDump = false;
    const int nRet = GfxQuery(__func__, "gpu core utilization", nDieIndex, nPfIndex, QK_GFX_CORE_UTILIZATION, pstReply,
                              nPfNum, bDump);
    if (!bDump)
        return nRet;
    // No count of cores is consulted: every slot of every answered entry is printed, and the pf
    // index is taken from the slot rather than from the entry.
    for (uint32_t i = 0; i < Entries(nPfNum); ++i)
        for (int k = 0; k < QK_GFX_CORE_SLOTS; ++k)
        {
            const T_GFX_CORE_SLOT& stS = pstReply->entry[i].core[k];
            LOG_PRINT(DEBUG, "gpu: [%02d][%02d] pf_index=%d \n", static_cast<int>(i), k,
                      static_cast<int>(stS.pf_index));
            LOG_PRINT(DEBUG, "utilization: %d\n", static_cast<int>(stS.utilization));
            LOG_PRINT(DEBUG, "utilization_tdm: %d\n", static_cast<int>(stS.utilization_tdm));
            LOG_PRINT(DEBUG, "utilization_geom: %d\n", static_cast<int>(stS.utilization_geom));
            LOG_PRINT(DEBUG, "utilization_3d: %d\n", static_cast<int>(stS.utilization_3d));
            LOG_PRINT(DEBUG, "utilization_cdm: %d\n", static_cast<int>(stS.utilization_cdm));
        }
    return nRet;
}

// Checks that pvOut can hold the answer for the VFs set in vf_bitmap, maps the info type to a
// fetch flag and passes the request on as input data. A refused argument returns -1 before
// anything is fetched.
int qktools_vf_perf_read(int nDieIndex, qktools_vf_perf_info_t* pstReq, void* pvOut, uint32_t nOutSize)
{
    if (!pstReq || !pvOut)
    {
        LOG_PRINT(DEBUG, "input null err\n");
        return -1;
    }
    // One set bit stands for one VF: a bitmap of 0x0B has bits 0, 1 and 3 set and counts as 3.
    const uint32_t nVfs = static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(pstReq->vf_bitmap)));
    const uint32_t nType = pstReq->info_type;
    LOG_PRINT(DEBUG, "[die_index: 0x%08x] real read vf count %d  inf->info_type %d\n",
              static_cast<unsigned>(nDieIndex), static_cast<int>(nVfs), static_cast<int>(nType));
    uint32_t nFlag = 0;
    if (nType == 0)
    {
        // The product is formed in 64 bits so that it cannot wrap and let a short buffer pass.
        // With 3 VFs the buffer needs three entries plus one head.
        if (static_cast<uint64_t>(nOutSize) < static_cast<uint64_t>(QK_VF_GFX_PERF_ENTRY) * nVfs + QK_VF_PERF_HEAD)
        {
            LOG_PRINT(DEBUG, "gfx vf perf outbuf too short\n");
            return -1;
        }
        nFlag = PCIE_CMD_FLAG_VF_PERF;
    }
    else if (nType == 1)
    {
        // The video reply is sized by its per-VF records alone, with no head added.
        if (static_cast<uint64_t>(nOutSize) < static_cast<uint64_t>(QK_VF_VIDEO_PERF_SIZE) * nVfs)
        {
            LOG_PRINT(DEBUG, "video vf perf  outbuf too short\n");
            return -1;
        }
        nFlag = PCIE_CMD_FLAG_VF_VIDEO_PERF;
    }
    else if (nType == 2)
        nFlag = PCIE_CMD_FLAG_VF_GFX_MEM_USAGE;
    else
    {
        LOG_PRINT(DEBUG, "%s unknown info type\n", "qktools_vf_perf_read");
        return -1;
    }
    LOG_PRINT(DEBUG, "real read vf count %d  tTransData.flag %d\n", static_cast<int>(nVfs),
              static_cast<int>(nFlag));
    const int nRet = TelemetryFetch(nDieIndex, nFlag, 0, pstReq, sizeof *pstReq, pvOut, nOutSize);
    if (nRet < 0)
    {
        LOG_PRINT(DEBUG, "read err=%d\n", nRet);
        // The failure travels in the return value only; errno is cleared so that a later check
        // does not pick up this error.
        errno = 0;
    }
    // At most the first 2048 bytes are dumped, and fewer for a smaller buffer: 300 bytes are
    // dumped as 300.
    LogHexDump(DEBUG, __FILE__, __LINE__, "qktools_vf_perf_read out_buf: ", pvOut,
               static_cast<int>(nOutSize < 2048 ? nOutSize : 2048));
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

// Sends no input data. The caller gives no size, so pvOut must have room for QK_GUEST_OS_INFO_SIZE
// bytes.
int qktools_get_guest_os_info(int nDieIndex, int nIgnored, void* pvOut)
{
    (void)nIgnored;
    const int nRet =
        TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_GUEST_OS_INFO, 0, nullptr, 0, pvOut, QK_GUEST_OS_INFO_SIZE);
    if (nRet < 0)
        LOG_PRINT(DEBUG, "qktools_get_guest_os_info subcmd=0x%llx failed. ret = %d die_index=0x%x\n",
                  0ULL, nRet, static_cast<unsigned>(nDieIndex));
    return nRet;
}

// Uses the flag that info type 2 of qktools_vf_perf_read uses, but without a request block and
// with a fixed reply size, so pvOut must hold QK_VF_GFX_MEM_USAGE_SIZE bytes.
int qktools_get_vf_gfx_mem_usage(int nDieIndex, int nIgnored, void* pvOut)
{
    (void)nIgnored;
    const int nRet =
        TelemetryFetch(nDieIndex, PCIE_CMD_FLAG_VF_GFX_MEM_USAGE, 0, nullptr, 0, pvOut, QK_VF_GFX_MEM_USAGE_SIZE);
    if (nRet < 0)
        LOG_PRINT(DEBUG, "qktools_get_vf_gfx_mem_usage subcmd=0x%llx failed. ret = %d die_index=0x%x\n",
                  0ULL, nRet, static_cast<unsigned>(nDieIndex));
    return nRet;
}

} // namespace qktools
