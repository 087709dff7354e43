#include "SimMcuLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "SimHostFiles.h"
#include "SimTraceDict.h"
#include "driver/TraceRecord.h"
#include "log/Owners.h"

namespace qktools::sim {

namespace {

constexpr uint32_t kPage = LOG_RING_PAGE_SIZE;
constexpr size_t kBatch = 256 * 1024;   // bytes gathered before they go to the journal
constexpr uint32_t kWriteAt = offsetof(T_DDR_ADDR, write_ddr_addr);
constexpr uint32_t kReadAt = offsetof(T_DDR_ADDR, read_ddr_addr);

/// Serialises the writers of one die's rings across processes (qksim run beside a test, say).
class CDieLogLock : public CSimFileLock
{
public:
    CDieLogLock(const std::string& strDir, uint32_t nSeq)
        : CSimFileLock(strDir, "mem/die" + std::to_string(nSeq) + ".mcu.lock")
    {
    }
};

const char* const kapcWords[] = {"dma", "queue", "irq", "mailbox", "clock", "ddr", "link", "idle", "vpu", "fence"};

/// Body of the next record of a core into pbBody; its type and level.
int MakeBody(uint64_t nHash, uint32_t nCore, uint64_t nRecNo, uint8_t* pbBody, int& nType, int& nLevel)
{
    nType = static_cast<int>(nHash % 4);
    nLevel = static_cast<int>((nHash >> 8) % 4);
    uint64_t nMore = SimMix(nHash);
    switch (nType)
    {
    case LOG_MSG_STRING:
    {
        int n = std::snprintf(reinterpret_cast<char*>(pbBody), 64, "core %u record %llu:", nCore,
                              static_cast<unsigned long long>(nRecNo));
        const int nWords = 1 + static_cast<int>(nMore % 12);
        for (int i = 0; i < nWords; ++i, nMore = SimMix(nMore))
            n += std::snprintf(reinterpret_cast<char*>(pbBody) + n, 16, " %s", kapcWords[nMore % 10]);
        return (nHash >> 16) & 1 ? n + 1 : n;   // with or without the closing NUL
    }
    case LOG_MSG_MEMORY:
    {
        const int n = 1 + static_cast<int>(nMore % 48);
        for (int i = 0; i < n; ++i)
            pbBody[i] = static_cast<uint8_t>(SimMix(nMore + static_cast<uint64_t>(i)));
        return n;
    }
    case LOG_MSG_TRACE_ID:
    {
        const T_SIM_TRACE_ID& st = PickTraceId(nMore);
        std::memcpy(pbBody, &st.nId, 4);
        // The arguments end exactly at the body's end, as the decoder requires.
        const int nArgs = PackTraceArgs(st.pcText, SimMix(nMore), pbBody + 4, LOG_MESSAGE_MAX_BODY - 4);
        return 4 + std::max(nArgs, 0);
    }
    default:   // point
        std::memcpy(pbBody, &nMore, 8);
        return 8;
    }
}

/// Writes the next unit (a record, or the block-end tag and zeros to the page end) at pbOut, where
/// nPageLeft bytes remain in the page. @return its length.
uint32_t NextUnit(uint64_t nSeed, uint32_t nCore, uint64_t nRecNo, uint32_t nPageLeft, uint8_t* pbOut, bool& bRecord)
{
    uint8_t abBody[LOG_MESSAGE_MAX_BODY + 1];
    int nType = 0;
    int nLevel = 0;
    const uint64_t nHash = SimMix(nSeed ^ SimMix(nRecNo));
    const int nBody = MakeBody(nHash, nCore, nRecNo, abBody, nType, nLevel);
    const uint32_t nStride = static_cast<uint32_t>(LogMessageStride(nBody));
    if (nStride <= nPageLeft)
    {
        const T_LOG_MESSAGE stHead = MakeLogMessage(static_cast<uint8_t>(nCore), nLevel, nType, nBody,
                                                    static_cast<uint32_t>(nRecNo * 0x100 + nCore));
        std::memcpy(pbOut, &stHead, sizeof stHead);
        std::memcpy(pbOut + sizeof stHead, abBody, static_cast<size_t>(nBody));
        std::memset(pbOut + sizeof stHead + nBody, 0, nStride - sizeof stHead - static_cast<uint32_t>(nBody));
        bRecord = true;
        return nStride;
    }
    std::memset(pbOut, 0, nPageLeft);
    std::memcpy(pbOut, &LOG_BLOCKEND_NOLOG_TAG, std::min<uint32_t>(4, nPageLeft));
    bRecord = false;
    return nPageLeft;
}

const T_SIM_DIE* FindSeq(const CSimConfig& oCfg, uint32_t nSeq)
{
    return nSeq < oCfg.Dies().size() ? &oCfg.Dies()[nSeq] : nullptr;
}

uint32_t* EntryWord(CSimDieMemory& oMem, uint64_t nAddr)
{
    return reinterpret_cast<uint32_t*>(oMem.Span(nAddr, 4));
}

struct T_CORE_ACCESS
{
    CSimDieMemory* pMem = nullptr;
    T_SIM_CORE_RING stRing{};
    uint64_t nStateAt = 0;
};

int Access(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, T_CORE_ACCESS& stOut)
{
    const auto pCfg = oHost.Config();
    const T_SIM_DIE* pDie = pCfg ? FindSeq(*pCfg, nSeq) : nullptr;
    if (!pDie)
        return -ENODEV;
    const T_LOG_RING_FAMILY stFamily = LogRingFamily(pDie->eFamily);
    if (nCore >= stFamily.nCores)
        return -EINVAL;
    stOut.pMem = oHost.DieMemory(nSeq);
    if (!stOut.pMem)
        return -EIO;
    T_SIM_CORE_RING& st = stOut.stRing;
    st.nEntryAddr = LogEntryAddr(stFamily, nCore);
    st.nCtrlAddr = stFamily.nStatusAddr + LogCtrlAt(stFamily, nCore);
    st.nRingAddr = LogRingAddr(stFamily, nCore);
    if (const int nRet = stOut.pMem->Read(st.nCtrlAddr, &st.ucCtrl, 1); nRet != 0)
        return nRet;
    st.nRingSize = LogRingSize(st.ucCtrl);
    uint32_t* pnWrite = EntryWord(*stOut.pMem, st.nEntryAddr + kWriteAt);
    uint32_t* pnRead = EntryWord(*stOut.pMem, st.nEntryAddr + kReadAt);
    if (!pnWrite || !pnRead)
        return -EIO;
    st.nWrite = __atomic_load_n(pnWrite, __ATOMIC_ACQUIRE);
    st.nRead = __atomic_load_n(pnRead, __ATOMIC_ACQUIRE);
    stOut.nStateAt = QK_SIM_DRV_AT + QK_SIM_DRV_MCU_LOG + sizeof(T_SIM_MCU_LOG_STATE) * nCore;
    return 0;
}

/// Copies bytes to the ring from free-running position nPos on, wrapping at the ring's end.
int WriteRing(CSimDieMemory& oMem, const T_SIM_CORE_RING& stRing, uint32_t nPos, const uint8_t* pb, size_t nLen)
{
    while (nLen > 0)
    {
        const uint32_t nOff = nPos % stRing.nRingSize;
        const size_t nPiece = std::min<size_t>(nLen, stRing.nRingSize - nOff);
        if (const int nRet = oMem.Write(stRing.nRingAddr + nOff, pb, nPiece); nRet != 0)
            return nRet;
        pb += nPiece;
        nLen -= nPiece;
        nPos += static_cast<uint32_t>(nPiece);
    }
    return 0;
}

int AppendJournal(const std::string& strDir, const std::string& strPath, const uint8_t* pb, size_t nLen)
{
    const CUniqueFd oFd(OpenHostPath(strDir, strPath, O_WRONLY | O_APPEND | O_CREAT));
    if (!oFd.IsOpen())
        return -errno;
    int nRet = 0;
    while (nLen > 0)
    {
        const ssize_t n = ::write(oFd.Get(), pb, nLen);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            nRet = -errno;
            break;
        }
        pb += n;
        nLen -= static_cast<size_t>(n);
    }
    return nRet;
}

/// A core's ring reached under its die's log lock, held for the object's life. nRet: 0, or why not.
struct CLockedCore
{
    CLockedCore(CSimHost& oHost, uint32_t nSeq, uint32_t nCore) : oLock(oHost.Dir(), nSeq)
    {
        nRet = oLock.Ok() ? Access(oHost, nSeq, nCore, st) : -EIO;
    }
    CDieLogLock oLock;
    T_CORE_ACCESS st;
    int nRet = 0;
};

/// Sets the read and write positions of the core's status entry, where the host reads them.
void StorePositions(const T_CORE_ACCESS& st, uint32_t nWrite, uint32_t nRead)
{
    __atomic_store_n(EntryWord(*st.pMem, st.stRing.nEntryAddr + kReadAt), nRead, __ATOMIC_RELEASE);
    __atomic_store_n(EntryWord(*st.pMem, st.stRing.nEntryAddr + kWriteAt), nWrite, __ATOMIC_RELEASE);
}

} // namespace

uint32_t CoreCount(const T_SIM_DIE& stDie) noexcept
{
    return LogRingFamily(stDie.eFamily).nCores;
}

std::string CoreJournalPath(const std::string& strDir, uint32_t nSeq, uint32_t nCore)
{
    return strDir + "/mem/die" + std::to_string(nSeq) + ".core" + std::to_string(nCore) + ".journal";
}

int CoreRing(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, T_SIM_CORE_RING& stOut)
{
    T_CORE_ACCESS st;
    if (const int nRet = Access(oHost, nSeq, nCore, st); nRet != 0)
        return nRet;
    stOut = st.stRing;
    return 0;
}

int ResetCoreRing(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, bool bRing512K, uint32_t nPos)
{
    CLockedCore oCore(oHost, nSeq, nCore);
    if (oCore.nRet != 0)
        return oCore.nRet;
    T_CORE_ACCESS& st = oCore.st;
    const uint8_t ucCtrl = bRing512K ? static_cast<uint8_t>(st.stRing.ucCtrl | QK_LOG_CTRL_RING_512K)
                                     : static_cast<uint8_t>(st.stRing.ucCtrl & ~QK_LOG_CTRL_RING_512K);
    if (const int nRet = st.pMem->Write(st.stRing.nCtrlAddr, &ucCtrl, 1); nRet != 0)
        return nRet;
    T_SIM_MCU_LOG_STATE stState{};
    st.pMem->Read(st.nStateAt, &stState, sizeof stState);
    stState.nJournalLen = 0;
    stState.nJournalPos = nPos;
    if (const int nRet = st.pMem->Write(st.nStateAt, &stState, sizeof stState); nRet != 0)
        return nRet;
    const std::string strJournal = CoreJournalPath(oHost.Dir(), nSeq, nCore);
    if (!CUniqueFd(OpenHostPath(oHost.Dir(), strJournal, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK)).IsOpen())
        return -errno;
    StorePositions(st, nPos, nPos);
    return 0;
}

int SetCorePositions(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nWrite, uint32_t nRead)
{
    CLockedCore oCore(oHost, nSeq, nCore);
    if (oCore.nRet != 0)
        return oCore.nRet;
    T_CORE_ACCESS& st = oCore.st;
    StorePositions(st, nWrite, nRead);
    return 0;
}

int64_t AppendCoreLog(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint64_t nBytes, const T_SIM_APPEND& stHow)
{
    CLockedCore oCore(oHost, nSeq, nCore);
    if (oCore.nRet != 0)
        return oCore.nRet;
    T_CORE_ACCESS& st = oCore.st;
    T_SIM_MCU_LOG_STATE stState{};
    if (const int nRet = st.pMem->Read(st.nStateAt, &stState, sizeof stState); nRet != 0)
        return nRet;
    uint32_t* pnWrite = EntryWord(*st.pMem, st.stRing.nEntryAddr + kWriteAt);
    uint32_t* pnRead = EntryWord(*st.pMem, st.stRing.nEntryAddr + kReadAt);
    const std::string strJournal = CoreJournalPath(oHost.Dir(), nSeq, nCore);
    const uint32_t nRing = st.stRing.nRingSize;
    const uint64_t nSeed = SimMix((static_cast<uint64_t>(nSeq) << 32) | nCore);
    std::vector<uint8_t> vBatch(kBatch + kPage);
    size_t nFill = 0;   // bytes of vBatch not yet in the journal
    const auto FlushJournal = [&]() -> int {
        if (nFill == 0)
            return 0;
        if (stHow.bJournal)
        {
            if (const int nRet = AppendJournal(oHost.Dir(), strJournal, vBatch.data(), nFill); nRet != 0)
                return nRet;
            stState.nJournalLen += nFill;
        }
        nFill = 0;
        return st.pMem->Write(st.nStateAt, &stState, sizeof stState);
    };
    // The next unit into vBatch behind what the journal still lacks, if the host's room takes it:
    // a firmware that waits for the host leaves room for the entry it may be writing past its
    // position, since the host cannot tell that entry from one that overwrote unread bytes.
    const auto NextFitting = [&](uint32_t nWrite, bool& bRecord) -> uint32_t {
        const uint32_t nUnit = NextUnit(nSeed, nCore, stState.nRecords, kPage - nWrite % kPage, vBatch.data() + nFill, bRecord);
        if (stHow.bOutrun)
            return nUnit;
        const uint32_t nUnread = nWrite - __atomic_load_n(pnRead, __ATOMIC_ACQUIRE);
        const uint64_t nRoom = nUnread >= nRing ? 0 : nRing - nUnread;
        return static_cast<uint64_t>(nUnit) + WriteInFlight(nWrite + nUnit) <= nRoom ? nUnit : 0;
    };
    uint32_t nWrite = st.stRing.nWrite;
    int64_t nDone = 0;
    bool bFull = false;
    while (static_cast<uint64_t>(nDone) < nBytes)
    {
        bool bRecord = false;
        const uint32_t nUnit = NextFitting(nWrite, bRecord);
        if (nUnit == 0)
        {
            bFull = true;
            break;
        }
        if (const int nRet = WriteRing(*st.pMem, st.stRing, nWrite, vBatch.data() + nFill, nUnit); nRet != 0)
            return nRet;
        if (bRecord)
            ++stState.nRecords;
        nWrite += nUnit;
        nDone += nUnit;
        nFill += nUnit;
        // One entry, then the position that announces it, as an MCU writes: never more than one
        // entry lies in the ring ahead of the position the host reads.
        __atomic_store_n(pnWrite, nWrite, __ATOMIC_RELEASE);
        if (nFill >= kBatch)
            if (const int nRet = FlushJournal(); nRet != 0)
                return nRet;
    }
    if (const int nRet = FlushJournal(); nRet != 0)
        return nRet;
    if (!bFull && stHow.nEntryInFlight != 0)
    {
        // Caught between the entry and its position: the bytes are in the ring, the record is
        // neither counted nor journalled, and the next append writes it whole again.
        bool bRecord = false;
        if (const uint32_t nUnit = NextFitting(nWrite, bRecord); nUnit != 0)
            if (const int nRet = WriteRing(*st.pMem, st.stRing, nWrite, vBatch.data() + nFill,
                                           std::min(nUnit, stHow.nEntryInFlight));
                nRet != 0)
                return nRet;
    }
    return nDone;
}

int64_t AdvanceCoreWrite(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nBytes)
{
    CLockedCore oCore(oHost, nSeq, nCore);
    if (oCore.nRet != 0)
        return oCore.nRet;
    T_CORE_ACCESS& st = oCore.st;
    // The room of an entry in flight stays free, as AppendCoreLog leaves it.
    const uint32_t nUnread = st.stRing.nWrite - st.stRing.nRead;
    const uint32_t nRoom = nUnread >= st.stRing.nRingSize ? 0 : st.stRing.nRingSize - nUnread;
    const uint32_t nMove = nRoom > QK_LOG_ENTRY_MAX ? std::min(nBytes, nRoom - QK_LOG_ENTRY_MAX) : 0;
    __atomic_store_n(EntryWord(*st.pMem, st.stRing.nEntryAddr + kWriteAt), st.stRing.nWrite + nMove,
                     __ATOMIC_RELEASE);
    return nMove;
}

int ReadCoreJournal(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, std::vector<uint8_t>& vOut, uint32_t* pnStartPos)
{
    CLockedCore oCore(oHost, nSeq, nCore);
    if (oCore.nRet != 0)
        return oCore.nRet;
    T_CORE_ACCESS& st = oCore.st;
    T_SIM_MCU_LOG_STATE stState{};
    if (const int nRet = st.pMem->Read(st.nStateAt, &stState, sizeof stState); nRet != 0)
        return nRet;
    if (pnStartPos)
        *pnStartPos = stState.nJournalPos;
    vOut.clear();
    const CUniqueFd oFd(OpenHostPath(oHost.Dir(), CoreJournalPath(oHost.Dir(), nSeq, nCore), O_RDONLY | O_NONBLOCK));
    if (!oFd.IsOpen())
        return errno == ENOENT ? 0 : -errno;   // a core that never wrote has no journal
    vOut.resize(stState.nJournalLen);
    size_t nGot = 0;
    while (nGot < vOut.size())
    {
        const ssize_t n = ::read(oFd.Get(), vOut.data() + nGot, vOut.size() - nGot);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nGot += static_cast<size_t>(n);
    }
    return nGot == vOut.size() ? 0 : -EIO;
}

} // namespace qktools::sim
