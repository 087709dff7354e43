#include "SimChannel.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "SimJson.h"

namespace qktools::sim {

namespace {

// Updates of the channel state within this process; the library is its only writer, but for the
// PCIe trace queues, which have a lock across processes besides.
std::mutex g_mtxChannel;

T_SIM_CHANNEL_STATE* State(CSimHost& oHost, uint32_t nSeq) { return ChannelState(oHost, nSeq); }

/// A die's PCIe trace queues take records from the firmware (qksim trace, another process) and give
/// them to the library's bulk reads: each update of a queue's length holds this lock throughout.
CSimFileLock PcieQueueLock(CSimHost& oHost, uint32_t nSeq)
{
    return CSimFileLock(oHost.Dir(), "mem/die" + std::to_string(nSeq) + ".pcie.lock");
}

/// Counts of a monitor at nNowNs: they advance at the card's rate while its control word has bit 0.
uint64_t CountAt(const T_SIM_MC_MONITOR& st, uint64_t nRate, uint64_t nNowNs)
{
    if (!(st.nControl & 1) || nNowNs <= st.nSinceNs)
        return st.nCount;
    const unsigned __int128 nGrown = static_cast<unsigned __int128>(nRate) * (nNowNs - st.nSinceNs) / 1000000000ULL;
    return st.nCount + static_cast<uint64_t>(nGrown);
}

uint32_t RecordSizeOf(uint32_t nCore) { return nCore == 28 ? QK_CMCU_RECORD_SIZE : QK_VDSP_RECORD_SIZE; }
uint32_t RingEndOf(uint32_t nCore) { return nCore == 28 ? QK_CMCU_RING_END : QK_VDSP_RING_END; }

uint32_t PcieRecordSize(uint32_t nKind)
{
    switch (nKind)
    {
    case READ_PCIE_DMA: return QK_PCIE_DMA_RECORD_SIZE;
    case READ_PCIE_MSG: return QK_PCIE_MSG_RECORD_SIZE;
    case READ_PCIE_APP: return QK_PCIE_APP_RECORD_SIZE;
    default: return 0;
    }
}

uint64_t PcieQueueAt(uint32_t nKind)
{
    const uint32_t nSlot = nKind == READ_PCIE_DMA ? 0 : nKind == READ_PCIE_MSG ? 1 : 2;
    return QK_SIM_DRV_AT + QK_SIM_DRV_PCIE_TRACE + nSlot * QK_SIM_PCIE_TRACE_QUEUE;
}

/// The trace switch byte of a core, read and changed with atomic operations: the firmware writer
/// of another process looks at it before each record; null without the die.
uint8_t* TraceSwitch(CSimHost& oHost, uint32_t nSeq, uint32_t nCore)
{
    CSimDieMemory* pMem = oHost.DieMemory(nSeq);
    return pMem && nCore < QK_TRACE_CTRL_SIZE ? pMem->Span(QK_TRACE_CTRL_ADDR + nCore, 1) : nullptr;
}

/// A switch-off is answered once the firmware of another process has finished the record it was
/// writing (one of this process writes under the channel lock, which the caller holds). A writer that
/// died mid-record never finishes it.
void WaitForOtherTraceWriter(const T_SIM_CHANNEL_STATE& stState)
{
    const uint32_t nSelf = static_cast<uint32_t>(::getpid());
    for (;;)
    {
        const uint32_t nWriter = __atomic_load_n(&stState.nTraceWriter, __ATOMIC_SEQ_CST);
        if (nWriter == 0 || nWriter == nSelf || (::kill(static_cast<pid_t>(nWriter), 0) != 0 && errno == ESRCH))
            return;
        ::sched_yield();
    }
}

} // namespace

T_SIM_CHANNEL_STATE* ChannelState(CSimHost& oHost, uint32_t nSeq)
{
    CSimDieMemory* pMem = oHost.DieMemory(nSeq);
    uint8_t* p = pMem ? pMem->Span(QK_SIM_DRV_AT + QK_SIM_DRV_CHANNEL, sizeof(T_SIM_CHANNEL_STATE)) : nullptr;
    return reinterpret_cast<T_SIM_CHANNEL_STATE*>(p);
}

std::mutex& ChannelMutex() { return g_mtxChannel; }

uint64_t ClockNs(clockid_t nClock)
{
    timespec ts{};
    ::clock_gettime(nClock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool TraceEnabled(CSimHost& oHost, uint32_t nSeq, uint32_t nCore)
{
    CSimDieMemory* pMem = oHost.DieMemory(nSeq);
    uint8_t b = 0;
    if (!pMem || nCore >= QK_TRACE_CTRL_SIZE || pMem->Read(QK_TRACE_CTRL_ADDR + nCore, &b, 1) != 0)
        return false;
    return (b & 1) != 0;
}

int SetTraceEnabled(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, bool bOn)
{
    if (!oHost.DieMemory(nSeq))
        return -EIO;
    if (nCore > QK_TRACE_ALL_CORES)
        return -EINVAL;
    std::lock_guard lk(g_mtxChannel);
    uint8_t* pbSwitch = TraceSwitch(oHost, nSeq, nCore);
    if (!pbSwitch)
        return -EIO;
    if (bOn)
        __atomic_fetch_or(pbSwitch, uint8_t{1}, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(pbSwitch, static_cast<uint8_t>(~1u), __ATOMIC_SEQ_CST);
    if (const T_SIM_CHANNEL_STATE* pState = State(oHost, nSeq); !bOn && pState)
        WaitForOtherTraceWriter(*pState);
    return 0;
}

T_TRACE_RPWP CoreTracePositions(CSimHost& oHost, uint32_t nSeq, uint32_t nCore)
{
    T_TRACE_RPWP st{};
    if (CSimDieMemory* pMem = oHost.DieMemory(nSeq); pMem && nCore < QK_TRACE_CORES)
        pMem->Read(QK_TRACE_RPWP_ADDR + nCore * sizeof st, &st, sizeof st);
    return st;
}

uint32_t TraceRecordSize(uint32_t nCore)
{
    return RecordSizeOf(nCore);
}

namespace {

/// WriteCoreRing's records, the channel lock held: while the core's trace stays on.
int WriteRingRecords(CSimHost& oHost, CSimDieMemory& oMem, T_SIM_CHANNEL_STATE& stState, const uint8_t* pbSwitch,
                     uint32_t nSeq, uint32_t nCore, uint32_t nRecords, bool bSkipSn,
                     const std::function<void(uint32_t nRecord, uint32_t nSn, uint8_t* pbRecord)>& fnFill, bool bAtOnce)
{
    const uint64_t nWindow = CoreWindowBase(nCore);
    const uint32_t nSize = RecordSizeOf(nCore);
    const uint32_t nEnd = RingEndOf(nCore);
    T_TRACE_RPWP st = CoreTracePositions(oHost, nSeq, nCore);
    std::vector<uint8_t> vRecord(nSize);
    const uint64_t nPositionAt = QK_TRACE_RPWP_ADDR + nCore * sizeof st;
    uint32_t nWritten = 0;
    // The firmware writes only while the core's trace is on.
    for (; nWritten < nRecords && (__atomic_load_n(pbSwitch, __ATOMIC_SEQ_CST) & 1) != 0; ++nWritten)
    {
        if (nWritten == 0 && bSkipSn)
            ++stState.anTraceSn[nCore];
        // Wrap before a record that would pass the ring end: fw_wp may rest at the end itself.
        uint32_t nAt = static_cast<uint32_t>(st.fw_wp);
        if (nAt + nSize > nEnd)
        {
            nAt = 0;
            ++st.fw_rp;
        }
        st.fw_wp = nAt + nSize;
        std::fill(vRecord.begin(), vRecord.end(), 0);
        fnFill(nWritten, stState.anTraceSn[nCore]++, vRecord.data());
        // As the card's firmware does, the write position moves past a record before the record is
        // written: the record just below it may still be in the making (a reader leaves it for a
        // later pass), every one before it is whole, and a reader that re-reads the position after
        // its copy sees every record that overtook it. The previous record's bytes go before the
        // position that shows them. ThreadSanitizer cannot model a bare fence; its builds see the
        // ordering through the channel lock that readers in this process take.
#ifndef __SANITIZE_THREAD__
        __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
        if (!bAtOnce)
            if (const int nRet = oMem.Write(nPositionAt, &st, sizeof st); nRet != 0)
                return nRet;
        if (const int nRet = oMem.Write(nWindow + nAt, vRecord.data(), nSize); nRet != 0)
            return nRet;
    }
    if (bAtOnce && nWritten != 0)
    {
        // A burst shows at once, after its bytes.
#ifndef __SANITIZE_THREAD__
        __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
        if (const int nRet = oMem.Write(nPositionAt, &st, sizeof st); nRet != 0)
            return nRet;
    }
    return static_cast<int>(nWritten);
}

} // namespace

int WriteCoreRing(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nRecords, bool bSkipSn,
                  const std::function<void(uint32_t nRecord, uint32_t nSn, uint8_t* pbRecord)>& fnFill, bool bAtOnce)
{
    const uint64_t nWindow = CoreWindowBase(nCore);
    CSimDieMemory* pMem = oHost.DieMemory(nSeq);
    T_SIM_CHANNEL_STATE* pState = State(oHost, nSeq);
    if (nWindow == 0)
        return -EINVAL;
    if (!pMem || !pState)
        return -EIO;
    uint8_t* pbSwitch = TraceSwitch(oHost, nSeq, nCore);
    if (!pbSwitch)
        return -EIO;
    std::lock_guard lk(g_mtxChannel);
    // Shown before the switch is looked at, so that a switch-off in another process either stops
    // this writer before its next record or waits for the record to be whole.
    __atomic_store_n(&pState->nTraceWriter, static_cast<uint32_t>(::getpid()), __ATOMIC_SEQ_CST);
    const int nWritten = WriteRingRecords(oHost, *pMem, *pState, pbSwitch, nSeq, nCore, nRecords, bSkipSn, fnFill, bAtOnce);
    __atomic_store_n(&pState->nTraceWriter, 0u, __ATOMIC_RELEASE);
    return nWritten;
}

int AppendCoreTrace(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nRecords)
{
    return WriteCoreRing(oHost, nSeq, nCore, nRecords, false, [nCore](uint32_t, uint32_t nSn, uint8_t* pbRecord) {
        std::memcpy(pbRecord + QK_TRACE_RECORD_SN_AT, &nSn, sizeof nSn);
        std::memcpy(pbRecord, &nCore, sizeof nCore);
    });
}

int AppendPcieTrace(CSimHost& oHost, uint32_t nSeq, uint32_t nKind, const void* pvRecords, uint32_t nLen)
{
    const uint32_t nSize = PcieRecordSize(nKind);
    if (nSize == 0 || nLen % nSize != 0)
        return -EINVAL;
    CSimDieMemory* pMem = oHost.DieMemory(nSeq);
    if (!pMem)
        return -EIO;
    std::lock_guard lk(g_mtxChannel);
    const CSimFileLock oQueueLock = PcieQueueLock(oHost, nSeq);
    if (!oQueueLock.Ok())
        return -EIO;
    uint32_t nHeld = 0;
    pMem->Read(PcieQueueAt(nKind), &nHeld, sizeof nHeld);
    if (nLen > QK_SIM_PCIE_TRACE_QUEUE - 4 - nHeld)
        return -ENOSPC;
    if (const int nRet = pMem->Write(PcieQueueAt(nKind) + 4 + nHeld, pvRecords, nLen); nRet != 0)
        return nRet;
    nHeld += nLen;
    return pMem->Write(PcieQueueAt(nKind), &nHeld, sizeof nHeld);
}

/// Drains as many whole records as fit behind the block head into the caller's buffer.
int DrainPcieTrace(CSimHost& oHost, uint32_t nSeq, uint32_t nKind, uint64_t nBufAddr, uint32_t nBufSize)
{
    const uint32_t nSize = PcieRecordSize(nKind);
    CSimDieMemory* pMem = oHost.DieMemory(nSeq);
    if (!pMem || nSize == 0)
        return -EIO;
    if (nBufSize < sizeof(T_PCIE_TRACE_HEAD))
        return -EINVAL;
    std::lock_guard lk(g_mtxChannel);
    const CSimFileLock oQueueLock = PcieQueueLock(oHost, nSeq);
    if (!oQueueLock.Ok())
        return -EIO;
    uint32_t nHeld = 0;
    pMem->Read(PcieQueueAt(nKind), &nHeld, sizeof nHeld);
    nHeld = std::min(nHeld, QK_SIM_PCIE_TRACE_QUEUE - 4);
    const uint32_t nTake = std::min(nHeld, (nBufSize - 8) / nSize * nSize);
    std::vector<uint8_t> v(sizeof(T_PCIE_TRACE_HEAD) + nHeld);
    const T_PCIE_TRACE_HEAD stHead{0, nTake};
    std::memcpy(v.data(), &stHead, sizeof stHead);
    if (const int nRet = pMem->Read(PcieQueueAt(nKind) + 4, v.data() + sizeof stHead, nHeld); nRet != 0)
        return nRet;
    if (const int nRet = CSimRequest::ToUser(nBufAddr, v.data(), sizeof stHead + nTake); nRet != 0)
        return nRet;
    const uint32_t nLeft = nHeld - nTake;
    pMem->Write(PcieQueueAt(nKind) + 4, v.data() + sizeof stHead + nTake, nLeft);
    return pMem->Write(PcieQueueAt(nKind), &nLeft, sizeof nLeft);
}

uint32_t McCounter(CSimHost& oHost, const T_SIM_DIE& stDie, uint32_t nMonitor, uint32_t* pnControl)
{
    T_SIM_CHANNEL_STATE* pState = State(oHost, stDie.nSeq);
    const auto pCfg = oHost.Config();
    if (!pState || !pCfg || nMonitor >= QK_MC_MONITORS)
        return 0;
    std::lock_guard lk(g_mtxChannel);
    const T_SIM_MC_MONITOR& st = pState->astMonitor[nMonitor];
    if (pnControl)
        *pnControl = st.nControl;
    const uint64_t nRate = CardNumber(*pCfg, stDie, "mc_counter_rate", QK_SIM_MC_DEFAULT_RATE);
    return static_cast<uint32_t>(CountAt(st, nRate, ClockNs(CLOCK_MONOTONIC)));   // the register is 32 bits wide
}

int SetMcCounter(CSimHost& oHost, uint32_t nSeq, uint32_t nMonitor, uint32_t nValue)
{
    T_SIM_CHANNEL_STATE* pState = State(oHost, nSeq);
    if (!pState)
        return -EIO;
    if (nMonitor >= QK_MC_MONITORS)
        return -EINVAL;
    std::lock_guard lk(g_mtxChannel);
    pState->astMonitor[nMonitor].nCount = nValue;
    pState->astMonitor[nMonitor].nSinceNs = ClockNs(CLOCK_MONOTONIC);
    return 0;
}

/// A control word written to a monitor: the counts so far are kept, the new word rules from now.
int WriteMcControl(CSimHost& oHost, const T_SIM_DIE& stDie, uint32_t nMonitor, uint32_t nControl)
{
    T_SIM_CHANNEL_STATE* pState = State(oHost, stDie.nSeq);
    const auto pCfg = oHost.Config();
    if (!pState || !pCfg)
        return -EIO;
    std::lock_guard lk(g_mtxChannel);
    T_SIM_MC_MONITOR& st = pState->astMonitor[nMonitor];
    const uint64_t nNow = ClockNs(CLOCK_MONOTONIC);
    st.nCount = CountAt(st, CardNumber(*pCfg, stDie, "mc_counter_rate", QK_SIM_MC_DEFAULT_RATE), nNow);
    st.nSinceNs = nNow;
    st.nControl = nControl;
    return 0;
}

long HandleNodeRead(const T_SIM_FD& stFd, void* pvBuf, size_t nLen)
{
    if (stFd.nCategory != QK_CATEGORY_CORE_ACCESS)
        return -EINVAL;
    std::shared_ptr<const CSimConfig> pCfg = stFd.pHost->Config();
    const T_SIM_DIE* pDie = pCfg ? pCfg->FindDie(stFd.nCategoryDie) : nullptr;
    if (!pDie)
        return -ENODEV;
    std::vector<uint8_t> v(QK_MC_READ_SIZE);
    for (uint32_t k = 0; k < QK_MC_MONITORS; ++k)
    {
        T_MC_MONITOR_ENTRY st{};
        uint32_t nControl = 0;
        st.counter = McCounter(*stFd.pHost, *pDie, k, &nControl);
        st.control = nControl;
        std::memcpy(v.data() + QK_MC_ENTRIES_AT + k * sizeof st, &st, sizeof st);
    }
    size_t n = std::min(nLen, v.size());
    // A driver that hands back less than it was asked for: the first bytes of the counter data.
    if (const auto oRule = stFd.pHost->FireFault(*pCfg, "read_length", 0, pDie->nDieIndex); oRule && oRule->nValue >= 0)
        n = std::min(n, static_cast<size_t>(oRule->nValue));
    if (const int nRet = CSimRequest::ToUser(reinterpret_cast<uint64_t>(pvBuf), v.data(), n); nRet != 0)
        return nRet;
    return static_cast<long>(n);
}

} // namespace qktools::sim
