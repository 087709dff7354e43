// The pcie fetch: one query per request, named by the block's flag, answered by the driver and the
// die firmware into the block's buffers (or into the record that travels as the input buffer).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "SimChannel.h"
#include "SimDevInfo.h"
#include "SimHandlers.h"
#include "SimJson.h"
#include "SimPcieQuery.h"
#include "driver/SmiCommands.h"
#include "SimRuntime.h"
#include "SimTelemetry.h"
#include "SimVideoLoad.h"
#include "driver/TelemetryRecords.h"

namespace qktools::sim {

namespace {

// The monotonic clock does not jump when the wall clock is set, so the difference of two stamps is
// a usable interval.
uint64_t NowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

/// Reads the record that travels as the input buffer, at least nSize bytes of it.
template <class T>
int LoadInput(T_PCIE_QUERY& q, T& st)
{
    // A larger buffer is accepted and its tail ignored; a smaller one is refused before a byte is
    // copied.
    if (q.stBlock.input_buf.buf_size < sizeof(T))
        return -EINVAL;
    return CSimRequest::FromUser(&st, q.stBlock.input_buf.buf_addr, sizeof(T));
}

// Writes the record back over the input buffer without a size test of its own. Its callers have
// all passed LoadInput with the same T first, and a new caller must keep that order.
template <class T>
int StoreInput(T_PCIE_QUERY& q, const T& st)
{
    return CSimRequest::ToUser(q.stBlock.input_buf.buf_addr, &st, sizeof(T));
}

/// The calling process on the host's level, as the graphics queries report it.
qktools_current_process_info_t CurrentProcess(uint32_t nDieIndex) { return RuntimeCaller(T_SIM_RUNTIME{}, nDieIndex); }

// Adapter that gives an answer living in another source the one-argument form the flag table
// needs; the similar one-line functions below serve the same end.
int FlagRuntimeInfo(T_PCIE_QUERY& q) { return AnswerRuntimeInfo(q.oReq, q.stBlock, q.stDie); }

int FlagCurrentProcess(T_PCIE_QUERY& q) { return AnswerCurrentProcess(q.oReq, q.stBlock, q.stDie); }

int FlagHeartbeatCounts(T_PCIE_QUERY& q)
{
    auto p = std::make_unique<qktools_heartbeat_count_t>();
    if (const int nRet = LoadInput(q, *p); nRet != 0)
        return nRet;
    p->die_index = q.stDie.nDieIndex;
    // Sample 0 is the latest; every core's counter grows by 3 per sample interval, except the cores
    // of the card's "heartbeat_stuck" mask, whose counters stand still.
    const uint64_t nStuck = CardNumber(q.oReq.Config(), q.stDie, "heartbeat_stuck", 0);
    // Bit c of the mask stands for core c, so a mask of 5 stops cores 0 and 2. At tick 10, core 2
    // reads 1032 in sample 0 and 1029 in sample 1; when stuck it reads 1002 in each sample and at
    // each tick.
    for (int k = 0; k < QK_HEARTBEAT_SAMPLES; ++k)
        for (int c = 0; c < QK_HEARTBEAT_CORES; ++c)
            p->count[k][c] = (nStuck >> c) & 1 ? 1000u + static_cast<uint32_t>(c)
                                               : static_cast<uint32_t>(q.nTick * 3 + 1000 + c - 3 * k);
    return StoreInput(q, *p);
}

int FlagDdrBandwidth(T_PCIE_QUERY& q)
{
    qktools_ddr_bandwidth_t st;
    if (const int nRet = LoadInput(q, st); nRet != 0)
        return nRet;
    for (int i = 0; i < QK_DDR_MC_NUM; ++i)
    {
        // The remainders hold the first figure within 800 to 1199 and the second within 500 to
        // 799. At tick 2, entry 1 gets 800 + 85 = 885 and 500 + 113 = 613.
        const T_DDR_BW_PAIR stPair{800 + (q.nTick * 37 + i * 11) % 400, 500 + (q.nTick * 53 + i * 7) % 300};
        // Copied as bytes, so T_DDR_BW_PAIR must keep the exact layout of one mc element.
        std::memcpy(&st.mc[i], &stPair, sizeof stPair);
    }
    return StoreInput(q, st);
}

int FlagDdrBandwidthMonitor(T_PCIE_QUERY& q)
{
    auto p = std::make_unique<qktools_ddr_bandwidth_monitor_t>();
    if (const int nRet = LoadInput(q, *p); nRet != 0)
        return nRet;
    // For this flag the block's address field carries the wanted interval in microseconds; 0
    // selects 1000.
    p->sample_interval_us = q.stBlock.address ? q.stBlock.address : 1000;
    // A port's counts grow by 3 and 2 times the card's "ddr_count_step" (default 1000) per sample: a
    // large step gives the large 64-bit counts of a busy card.
    const uint64_t nStep = CardNumber(q.oReq.Config(), q.stDie, "ddr_count_step", 1000);
    for (int s = 0; s < 2; ++s)
        for (int m = 0; m < QK_DDR_MC_NUM; ++m)
            for (int n = 0; n < QK_DDR_PORT_NUM; ++n)
            {
                // The second sample is computed as if one tick later, so a reader that subtracts
                // the samples finds 3 and 2 steps on each port. With tick 5, step 1000, s = 1, m =
                // 2 and n = 3 the base is 6035, stored as 18105 and 12070. The term m * 16 + n
                // gives ports different offsets.
                const uint64_t nBase = (q.nTick + s) * nStep + static_cast<uint64_t>(m * 16 + n);
                const T_DDR_BW_PAIR stPair{nBase * 3, nBase * 2};
                std::memcpy(&p->sample[s][m][n], &stPair, sizeof stPair);
            }
    return StoreInput(q, *p);
}

int FlagPcieBwMonitor(T_PCIE_QUERY& q)
{
    qktools_pcie_bw_monitor_t st;
    if (const int nRet = LoadInput(q, st); nRet != 0)
        return nRet;
    st.timestamp_ns = NowNs();
    for (int i = 0; i < 3; ++i)
    {
        // Counts are running totals in proportion to the tick, with a steeper slope for a higher
        // link number. At tick 10, link 1 holds 46080 and 23040.
        const T_PCIE_BW_LINK stLink{0, q.nTick * (4096 + 512 * i), 0, q.nTick * (2048 + 256 * i)};
        std::memcpy(&st.link[i], &stLink, sizeof stLink);
    }
    return StoreInput(q, st);
}

int FlagOutputZeroed(T_PCIE_QUERY& q)
{
    // Tables whose contents belong to later callers: answered empty, within the buffer the caller gave.
    const size_t nLen = q.stBlock.output_buf.buf_size;
    // Without a buffer there is nothing to clear, and the query succeeds whatever the address
    // says.
    if (nLen == 0)
        return 0;
    // The vector starts out as zero bytes and has exactly the caller's length, so the size test in
    // StoreOutput passes and only a null address can still fail.
    std::vector<uint8_t> v(nLen);
    return StoreOutput(q, v.data(), v.size());
}

int FlagPassThrough(T_PCIE_QUERY& q)
{
    // Commands the firmware takes and acknowledges; the record comes back as it went.
    (void)q;
    // The buffers are not looked at, so a missing or short one does not matter for these flags;
    // HandlePcieFetch stores the 0 as errcode.
    return 0;
}

int FlagRdmaFd(T_PCIE_QUERY& q)
{
    T_RDMA_FD_CMD st;
    if (const int nRet = LoadInput(q, st); nRet != 0)
        return nRet;
    // Rounds up to whole pages: 1 becomes 4096, 4096 stays and 4097 becomes 8192. A size of 0
    // stays 0 and is refused by CreateDmaBuf.
    const uint64_t nSize = (st.size + 4095) / 4096 * 4096;
    uint8_t* pbBuf = nullptr;
    const int nFd = CreateDmaBuf(q.oReq, q.stDie.nDieIndex, nSize, &pbBuf);
    if (nFd < 0)
        return nFd;
    // The buffer starts with the card's present contents and is then marked as an export of that
    // range. The rounded size, not the requested one, has to fit below QK_SIM_CARD_SPACE. When it
    // does not, the caller still gets a descriptor, but for a zero-filled buffer with no tie to
    // card memory.
    if (CSimDieMemory* pMem = q.oReq.Host().DieMemory(q.stDie.nSeq);
        pMem && st.addr < QK_SIM_CARD_SPACE && nSize <= QK_SIM_CARD_SPACE - st.addr)
    {
        pMem->Read(st.addr, pbBuf, nSize);
        MarkCardExport(nFd, q.stDie.nSeq, st.addr);
    }
    st.dma_buf_fd = nFd;
    return StoreInput(q, st);
}

/// The pf entries a graphics query answers: those asked, as many as exist.
std::vector<uint32_t> AskedPfs(T_PCIE_QUERY& q, int& nErr)
{
    T_GFX_PF_LIST st;
    nErr = LoadInput(q, st);
    std::vector<uint32_t> v;
    if (nErr != 0)
        return v;
    // pf_num is the caller's number, so it is capped to keep the loop inside pf_index. Entries
    // keep the caller's order, duplicates included.
    for (uint32_t i = 0; i < std::min(st.pf_num, QK_GFX_PF_MAX); ++i)
        v.push_back(st.pf_index[i]);
    return v;
}

// Common frame of the graphics queries: it reads the pf list, tests the output size, clears a T,
// lets fnFill set it and stores it whole. The fill functions index entry by position in the list,
// so each T needs room for QK_GFX_PF_MAX entries.
template <class T, class F>
int AnswerGfx(T_PCIE_QUERY& q, F&& fnFill)
{
    int nErr = 0;
    const std::vector<uint32_t> vPf = AskedPfs(q, nErr);
    if (nErr != 0)
        return nErr;
    if (q.stBlock.output_buf.buf_size < sizeof(T))
        return -EINVAL;
    auto p = std::make_unique<T>();
    // Clears padding as well as fields, so entries and slots that fnFill leaves alone reach the
    // caller as zero bytes.
    std::memset(p.get(), 0, sizeof(T));
    fnFill(*p, vPf);
    return StoreOutput(q, p.get(), sizeof(T));
}

int FlagGfx(T_PCIE_QUERY& q)
{
    const uint32_t nTick = static_cast<uint32_t>(q.nTick);
    // For this flag the address field selects the sub-query and is not followed as an address. An
    // unknown value gives -EINVAL, which ends up in errcode.
    switch (q.stBlock.address)
    {
    case QK_GFX_UTILIZATION:
        return AnswerGfx<qktools_gfx_utilization_t>(q, [&](auto& st, const std::vector<uint32_t>& vPf) {
            st.pf_num = static_cast<uint32_t>(vPf.size());
            for (size_t i = 0; i < vPf.size(); ++i)
            {
                // A percentage from 0 to 99, shifted by 13 per list position: at tick 4 the second
                // entry gets (28 + 13) % 100 = 41.
                const T_GFX_UTIL_ENTRY stE{vPf[i], (nTick * 7 + static_cast<uint32_t>(i) * 13) % 100};
                std::memcpy(&st.entry[i], &stE, sizeof stE);
            }
        });
    case QK_GFX_MEMORY_USAGE:
        return AnswerGfx<qktools_gfx_memory_usage_t>(q, [&](auto& st, const std::vector<uint32_t>& vPf) {
            st.pf_num = static_cast<uint32_t>(vPf.size());
            for (size_t i = 0; i < vPf.size(); ++i)
            {
                T_GFX_MEM_ENTRY stE{};
                stE.pf_index = vPf[i];
                // Counter 0 is a fixed 4 GiB; the others rise with the tick and fall back after
                // 512 ticks. At tick 600 counter 2 is 2048 + 88 = 2136.
                stE.counter[0] = 4ULL << 30;
                for (int c = 1; c < QK_GFX_MEM_COUNTERS; ++c)
                    stE.counter[c] = 1024ULL * static_cast<uint64_t>(c) + nTick % 512;
                std::memcpy(&st.entry[i], &stE, sizeof stE);
            }
        });
    case QK_GFX_PROCESS_UTILIZATION:
        return AnswerGfx<qktools_gfx_process_utilization_t>(q, [&](auto& st, const std::vector<uint32_t>& vPf) {
            st.pf_num = static_cast<uint32_t>(vPf.size());
            // CurrentProcess works from a default T_SIM_RUNTIME, so the host's configured runtime
            // description has no effect on these entries.
            const qktools_current_process_info_t stCur = CurrentProcess(q.stDie.nDieIndex);
            for (size_t i = 0; i < vPf.size(); ++i)
            {
                // A reference into the cleared record: only slot 0 is written below, in step with
                // proc_num = 1.
                T_GFX_PROC_UTIL_ENTRY& stE = st.entry[i];
                stE.pf_index = vPf[i];
                stE.proc_num = 1;
                T_GFX_PROC_UTIL_SLOT stSlot{};
                stSlot.pid = stCur.pid;
                stSlot.vpid = stCur.vpid;
                stSlot.ns = stCur.ns;
                std::snprintf(stSlot.name, sizeof stSlot.name, "qksim-render");
                stSlot.util = (nTick * 3) % 100;
                std::memcpy(&stE.proc[0], &stSlot, sizeof stSlot);
            }
        });
    case QK_GFX_PROCESS_MEMORY_USAGE:
        return AnswerGfx<qktools_gfx_process_memory_usage_t>(q, [&](auto& st, const std::vector<uint32_t>& vPf) {
            st.pf_num = static_cast<uint32_t>(vPf.size());
            const qktools_current_process_info_t stCur = CurrentProcess(q.stDie.nDieIndex);
            for (size_t i = 0; i < vPf.size(); ++i)
            {
                T_GFX_PROC_MEM_ENTRY& stE = st.entry[i];
                stE.pf_index = vPf[i];
                stE.memory_total = 4ULL << 30;
                stE.proc_num = 1;
                T_GFX_PROC_MEM_SLOT stSlot{};
                stSlot.pid = stCur.pid;
                stSlot.vpid = stCur.vpid;
                stSlot.ns = stCur.ns;
                std::snprintf(stSlot.name, sizeof stSlot.name, "qksim-render");
                // 64 MiB plus 0 to 15 pages: at tick 18 that is 67108864 + 2 * 4096 = 67117056.
                stSlot.proc_memory = (64ULL << 20) + (nTick % 16) * 4096;
                std::memcpy(&stE.proc[0], &stSlot, sizeof stSlot);
            }
        });
    case QK_GFX_CORE_UTILIZATION:
        return AnswerGfx<qktools_gfx_core_utilization_t>(q, [&](auto& st, const std::vector<uint32_t>& vPf) {
            st.pf_num = static_cast<uint32_t>(vPf.size());
            for (size_t i = 0; i < vPf.size(); ++i)
                for (int k = 0; k < QK_GFX_CORE_SLOTS; ++k)
                {
                    T_GFX_CORE_SLOT stSlot{};
                    stSlot.pf_index = vPf[i];
                    // The four partial rates are integer fractions of this one and so cannot
                    // exceed it. At tick 7, slot 5 has 40, giving 20, 13, 10 and 8.
                    stSlot.utilization = (nTick * 5 + static_cast<uint32_t>(k)) % 100;
                    stSlot.utilization_tdm = stSlot.utilization / 2;
                    stSlot.utilization_geom = stSlot.utilization / 3;
                    stSlot.utilization_3d = stSlot.utilization / 4;
                    stSlot.utilization_cdm = stSlot.utilization / 5;
                    std::memcpy(&st.entry[i].core[k], &stSlot, sizeof stSlot);
                }
        });
    default:
        return -EINVAL;
    }
}

/// Graphics memory per VF (flag 40): the 12-byte head, its bitmap cut to the functions that exist.
int FlagVfGfxMemory(T_PCIE_QUERY& q)
{
    // The object-free graphics-memory read sends no request: the whole table, answered empty.
    if (q.stBlock.input_buf.buf_size == 0)
        return FlagOutputZeroed(q);
    qktools_vf_perf_info_t stReq;
    if (const int nRet = LoadInput(q, stReq); nRet != 0)
        return nRet;
    stReq.vf_bitmap &= FunctionMask(q.oReq.Config(), q.stDie);
    // A short output buffer gets the leading part of the record instead of -EINVAL, since the
    // length is cut before StoreOutput compares it; an empty one succeeds with nothing written.
    return StoreOutput(q, &stReq, std::min<size_t>(sizeof stReq, q.stBlock.output_buf.buf_size));
}

int FlagVfTelemetry(T_PCIE_QUERY& q)
{
    return FlagVfPerfQuery(q.oReq, q.stBlock, q.stDie);
}

int FlagErrorInfo(T_PCIE_QUERY& q)
{
    return FlagErrorInfoQuery(q.oReq, q.stBlock, q.stDie);
}

int FlagChannel(T_PCIE_QUERY& q)
{
    return FlagChannelQuery(q.oReq, q.stBlock, q.stDie);
}

// One row of the dispatch table. The function's result becomes errcode, except -EFAULT, which
// fails the request.
struct T_PCIE_FLAG
{
    uint32_t nFlag;
    FnPcieFlag pfn;
};

int FlagDieVersions(T_PCIE_QUERY& q) { return AnswerDieVersions(q.oReq, q.stBlock, q.stDie); }

// HandlePcieFetch scans the whole table and keeps the last match, so the order of rows is free as
// long as no flag appears twice. A flag without a row fails the request, which is why even flags
// with nothing to compute have one.
const T_PCIE_FLAG kastFlags[] = {
    {PCIE_CMD_FLAG_PCIE_BANDWIDTH, FlagBandwidthCounters},
    {QK_PCIE_SUB_2, FlagAcknowledge},
    {PCIE_CMD_FLAG_PCIE_REBOOT, FlagAcknowledge},
    {QK_PCIE_SUB_4, FlagAcknowledge},
    {PCIE_CMD_FLAG_VERSION, FlagDieVersions},
    {QK_PCIE_SUB_ENTRY_LIST_6, FlagEntryList},
    {QK_PCIE_SUB_ENTRY_LIST_7, FlagEntryList},
    {PCIE_CMD_FLAG_VDSP_COUNT, FlagRingCounts},
    {PCIE_CMD_FLAG_AI_UTILIZATION, FlagAiUtilization},
    {QK_PCIE_SUB_DATA_10, FlagData10},
    {PCIE_CMD_FLAG_HEARTBEAT, FlagHeartbeat},
    {QK_PCIE_SUB_16, FlagAcknowledge},
    {PCIE_CMD_FLAG_BAR_RESET, FlagWordResult},
    {PCIE_CMD_FLAG_BAR_STATUS, FlagBarStatus},
    {PCIE_CMD_FLAG_PCIE_REBOOT_DDRBW, FlagWordResult},
    {PCIE_CMD_FLAG_PCIE_BANDWIDTH_TEST, FlagWordResult},
    {11, FlagChannel},
    {12, FlagChannel},
    {PCIE_CMD_FLAG_NUMA_TOPOLOGY, FlagChannel},
    {PCIE_CMD_FLAG_RING_BUFFER_UTILIZATION, FlagChannel},
    {PCIE_CMD_FLAG_RUNTIME_INFO, FlagRuntimeInfo},
    {PCIE_CMD_FLAG_CURRENT_PROCESS_INFO, FlagCurrentProcess},
    {PCIE_CMD_FLAG_HEARTBEAT_COUNTS, FlagHeartbeatCounts},
    {PCIE_CMD_FLAG_DDR_BANDWIDTH, FlagDdrBandwidth},
    {PCIE_CMD_FLAG_GFX, FlagGfx},
    {PCIE_CMD_FLAG_DDR_BANDWIDTH_MONITOR, FlagDdrBandwidthMonitor},
    {PCIE_CMD_FLAG_VF_PERF, FlagVfTelemetry},
    {PCIE_CMD_FLAG_VF_VIDEO_PERF, FlagVfTelemetry},
    {PCIE_CMD_FLAG_ERROR_INFO, FlagErrorInfo},
    {PCIE_CMD_FLAG_PCIE_BW_MONITOR, FlagPcieBwMonitor},
    {PCIE_CMD_FLAG_VIDEO_COMMAND, FlagPassThrough},
    {PCIE_CMD_FLAG_DIAG_COMMAND, FlagPassThrough},
    {PCIE_CMD_FLAG_GUEST_DRIVER_VERSION, FlagGuestDriverVersions},
    {PCIE_CMD_FLAG_BDF, FlagBdfList},
    {PCIE_CMD_FLAG_CONFIG_ADDRESSES, FlagOutputZeroed},
    {PCIE_CMD_FLAG_RDMA_FD, FlagRdmaFd},
    {PCIE_CMD_FLAG_GUEST_OS_INFO, FlagOutputZeroed},
    {PCIE_CMD_FLAG_VF_GFX_MEM_USAGE, FlagVfGfxMemory},
    {PCIE_CMD_FLAG_FLASH_BURN_CONDITION, FlagPassThrough},
};

} // namespace

// A short buffer is refused whole, with nothing written; a longer one keeps its tail. A caller
// that wants truncation must cut nLen itself.
int StoreOutput(T_PCIE_QUERY& q, const void* pv, size_t nLen)
{
    if (q.stBlock.output_buf.buf_size < nLen)
        return -EINVAL;
    return CSimRequest::ToUser(q.stBlock.output_buf.buf_addr, pv, nLen);
}

// Errors travel two ways. A bad block, an unknown die or an unknown flag fails the request itself;
// once a flag function has run, its result goes into errcode and the request returns 0, unless a
// user address was null.
int HandlePcieFetch(CSimRequest& oReq)
{
    T_SMI_IOCTL_TRANS_DATA st;
    if (const int nRet = oReq.LoadArg(st); nRet != 0)
        return nRet;
    oReq.NoteArg(st);
    oReq.NoteDie(st.die_index);
    // LoadWithDie is not used because a failed look-up is not final here: a graphics query may
    // still fall back to the first die.
    const T_SIM_DIE* pDie = oReq.Die(st.die_index);
    // The graphics queries of die index -1 ask about every pf of the host.
    if (!pDie && st.die_index == 0xFFFFFFFF && st.flag == PCIE_CMD_FLAG_GFX && !oReq.Config().Dies().empty())
        pDie = &oReq.Config().Dies().front();
    if (!pDie)
        return -ENODEV;
    // Only errcode goes back into the caller's block; the rest of it is the caller's.
    auto StoreErrcode = [&oReq](int32_t nErrcode) {
        return CSimRequest::ToUser(reinterpret_cast<uint64_t>(oReq.Arg()) + offsetof(T_SMI_IOCTL_TRANS_DATA, errcode),
                                   &nErrcode, sizeof nErrcode);
    };
    // An armed errcode rule answers before the flag is looked up, so the buffers stay untouched
    // and no tick is used.
    if (const auto oRule =
            oReq.Fault("errcode", static_cast<uint32_t>(st.die_index), std::nullopt, static_cast<uint32_t>(st.flag)))
        return StoreErrcode(static_cast<int32_t>(oRule->nValue));
    FnPcieFlag pfn = nullptr;
    for (const T_PCIE_FLAG& stFlag : kastFlags)
        if (stFlag.nFlag == st.flag)
            pfn = stFlag.pfn;
    if (!pfn)
        return -EINVAL;
    // One tick is taken per query, after the refusals above, and all figures derived from q.nTick
    // within one answer share it.
    T_PCIE_QUERY q{oReq, st, *pDie, oReq.Host().NextTick(pDie->nSeq)};
    const int nErr = pfn(q);
    if (nErr == -EFAULT)
        return nErr;   // a bad buffer address fails the request itself
    return StoreErrcode(nErr);
}

} // namespace qktools::sim
