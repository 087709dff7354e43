// Requests a management channel sends on its own descriptor after selecting category 2: the per-core
// trace access (0xA152), the core time sync (0xA127) and the monitor register writes (0xA151).

#include <vector>

#include "SimChannel.h"
#include "SimHandlers.h"

namespace qktools::sim {

namespace {

constexpr uint32_t kMaxCoreRead = 16u << 20;
constexpr uint32_t kMaxRegisterWrite = 64;

/// The block of a channel request: category 2 selected, the die known.
int LoadChannelBlock(CSimRequest& oReq, T_SMI_IOCTL_TRANS_DATA& st, const T_SIM_DIE*& pDie)
{
    if (oReq.Fd().nCategory != QK_CATEGORY_CORE_ACCESS)
        return -EINVAL;
    if (const int nRet = oReq.LoadArg(st); nRet != 0)
        return nRet;
    oReq.NoteArg(st);
    oReq.NoteDie(st.die_index);
    pDie = oReq.Die(st.die_index);
    return pDie ? 0 : -ENODEV;
}

int ReadCardToOutput(CSimRequest& oReq, const T_SIM_DIE& stDie, uint64_t nAddr, const T_SMI_BUF& stOut)
{
    if (stOut.buf_size > kMaxCoreRead)
        return -EINVAL;
    // The driver's bounce buffer, kept per thread: a fresh one per read cost the reading thread page
    // faults, zeroing and a TLB shootdown on every trace ring read.
    thread_local std::vector<uint8_t> v;
    if (v.size() < stOut.buf_size)
        v.resize(stOut.buf_size);
    {
#ifdef __SANITIZE_THREAD__
        // These builds compile the trace writer's bare fence out (SimChannel.cpp): a reader in this
        // process sees the writer's order through the channel lock instead.
        std::lock_guard lk(ChannelMutex());
#endif
        if (const int nRet = oReq.Host().ReadCard(stDie, nAddr, v.data(), stOut.buf_size); nRet != 0)
            return nRet;
    }
    return CSimRequest::ToUser(stOut.buf_addr, v.data(), stOut.buf_size);
}

int WriteCardFromInput(CSimRequest& oReq, const T_SIM_DIE& stDie, uint64_t nAddr, const T_SMI_BUF& stIn)
{
    if (stIn.buf_size > kMaxCoreRead)
        return -EINVAL;
    std::vector<uint8_t> v(stIn.buf_size);
    if (const int nRet = CSimRequest::FromUser(v.data(), stIn.buf_addr, v.size()); nRet != 0)
        return nRet;
    return oReq.Host().WriteCard(stDie, nAddr, v.data(), v.size());
}

} // namespace

int HandleCoreAccess(CSimRequest& oReq)
{
    T_SMI_IOCTL_TRANS_DATA st;
    const T_SIM_DIE* pDie = nullptr;
    if (const int nRet = LoadChannelBlock(oReq, st, pDie); nRet != 0)
        return nRet;
    switch (st.flag)
    {
    case TRACE_OFF:
    case TRACE_ON:
        if (st.address > QK_TRACE_ALL_CORES)
            return -EINVAL;
        return SetTraceEnabled(oReq.Host(), pDie->nSeq, static_cast<uint32_t>(st.address), st.flag == TRACE_ON);
    case READ_RPWP:
    case READ_DATA:
    case READ_CTRL:
        return ReadCardToOutput(oReq, *pDie, st.address, st.output_buf);
    case WRITE_RPWP:
    case WRITE_MEM:
        return WriteCardFromInput(oReq, *pDie, st.address, st.input_buf);
    case READ_PCIE_DMA:
    case READ_PCIE_MSG:
    case READ_PCIE_APP:
        return DrainPcieTrace(oReq.Host(), pDie->nSeq, st.flag, st.output_buf.buf_addr, st.output_buf.buf_size);
    default:
        return 0;   // codes the firmware does not know are taken and ignored
    }
}

int HandleCoreTimeSync(CSimRequest& oReq)
{
    T_SMI_IOCTL_TRANS_DATA st;
    const T_SIM_DIE* pDie = nullptr;
    if (const int nRet = LoadChannelBlock(oReq, st, pDie); nRet != 0)
        return nRet;
    if (st.flag != QK_CORE_TIME_FLAG || st.output_buf.buf_size < sizeof(T_CORE_TIME_DATA))
        return -EINVAL;
    // Device time is the card's uptime, here the host's monotonic clock; the cores were synced one
    // tick apart, core 0 first.
    const uint64_t nDevNs = ClockNs(CLOCK_MONOTONIC);
    const uint64_t nHostNs = ClockNs(CLOCK_REALTIME);
    T_CORE_TIME_DATA stTable{};
    for (uint32_t i = 0; i < QK_TRACE_CORES; ++i)
    {
        T_CORE_TIME_ENTRY stE{};
        stE.tick = static_cast<uint32_t>(SimCoreNs(i, nDevNs) / 100);
        stE.sync_cycle = SimCoreCycle(i, nDevNs);
        stE.clock = SimCoreClock(i);
        stE.sync_stamp = SimCoreStamp(i, nDevNs);
        std::memcpy(&stTable.core[i], &stE, sizeof stE);
        const uint64_t nHost = nHostNs + i * 100ULL;
        std::memcpy(&stTable.host_sync_ns[i], &nHost, sizeof nHost);
    }
    return CSimRequest::ToUser(st.output_buf.buf_addr, &stTable, sizeof stTable);
}

int HandleMcMonitor(CSimRequest& oReq)
{
    T_SMI_IOCTL_TRANS_DATA st;
    const T_SIM_DIE* pDie = nullptr;
    if (const int nRet = LoadChannelBlock(oReq, st, pDie); nRet != 0)
        return nRet;
    if (st.input_buf.buf_size < sizeof(T_MC_ADDR_VAL))
        return -EINVAL;
    T_MC_ADDR_VAL stWrite;
    if (const int nRet = CSimRequest::FromUser(&stWrite, st.input_buf.buf_addr, sizeof stWrite); nRet != 0)
        return nRet;
    if (stWrite.nLen == 0)
        return 0;   // the empty descriptor that ends a perf-monitor stop
    if (stWrite.nLen > kMaxRegisterWrite)
        return -EINVAL;
    std::vector<uint8_t> v(stWrite.nLen);
    if (const int nRet = CSimRequest::FromUser(v.data(), stWrite.pcBuf, v.size()); nRet != 0)
        return nRet;
    if (const int nRet = oReq.Host().WriteCard(*pDie, stWrite.nAddr, v.data(), v.size()); nRet != 0)
        return nRet;
    for (uint32_t k = 0; k < QK_MC_MONITORS; ++k)
    {
        if (stWrite.nAddr == McMonitorBase(k) + QK_MC_CTRL_AT && stWrite.nLen >= 4)
        {
            uint32_t nControl = 0;
            std::memcpy(&nControl, v.data(), sizeof nControl);
            return WriteMcControl(oReq.Host(), *pDie, k, nControl);
        }
    }
    return 0;
}

} // namespace qktools::sim
