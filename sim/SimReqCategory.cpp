// Requests read from the category a descriptor was switched to: log status (4), share memory (6) and
// reset events (7).

#include <algorithm>
#include <optional>
#include <vector>

#include "SimHandlers.h"
#include "SimTelemetry.h"
#include "driver/LogRing.h"

namespace qktools::sim {

int HandleLogStatus(CSimRequest& oReq)
{
    if (oReq.Fd().nCategory != QK_CATEGORY_LOG_STATUS)
        return -EINVAL;
    T_LOG_STATUS_CMD st;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(st, nErr);
    if (!pDie)
        return nErr;
    // The driver copies as much CSRAM as it is told, from the start of the family's block: a caller
    // that announces more than its buffer holds gets its buffer overrun, as with a real driver.
    const T_LOG_RING_FAMILY stFamily = LogRingFamily(pDie->eFamily);
    constexpr uint32_t kMaxCopy = 4096;
    const uint32_t nLen = std::min(st.length, kMaxCopy);
    std::vector<uint8_t> vBlock(nLen);
    if (const int nRet = oReq.Host().ReadCard(*pDie, stFamily.nStatusAddr, vBlock.data(), nLen); nRet != 0)
        return nRet;
    return CSimRequest::ToUser(st.buf_addr, vBlock.data(), nLen);
}

int HandleShareMemory(CSimRequest& oReq)
{
    if (oReq.Fd().nCategory != QK_CATEGORY_SHARE_MEMORY)
        return -EINVAL;
    // The older form carries only the first 56 bytes of the block.
    T_SHAREMEM_CMD st{};
    const size_t nBlock = oReq.Code() == QK_IOC_SHAREMEM_56 ? 56 : sizeof st;
    if (const int nRet = CSimRequest::FromUser(&st, reinterpret_cast<uint64_t>(oReq.Arg()), nBlock); nRet != 0)
        return nRet;
    oReq.NoteArg(st);
    oReq.NoteDie(st.die_index);
    const T_SIM_DIE* pDie = oReq.Die(st.die_index);
    if (!pDie)
        return -ENODEV;
    if (st.max_len < 4)
        return -EINVAL;
    CSimDieMemory* pMem = oReq.Host().DieMemory(pDie->nSeq);
    if (!pMem)
        return -EIO;
    const uint32_t nRoom = st.max_len - 4;
    // The video firmware writes the die's share memory as it runs: from the card's video work, or the
    // default work when the card describes none; share memory stored as it stands wins over the default.
    uint32_t nStoredFlag = 0;
    pMem->Read(QK_SIM_DRV_AT + QK_SIM_DRV_SHM_STORED, &nStoredFlag, sizeof nStoredFlag);
    std::optional<int32_t> onReported;
    if (const auto oRule = oReq.Fault("sharemem_length", static_cast<uint32_t>(st.die_index)))
        onReported = static_cast<int32_t>(oRule->nValue);
    // Live share memory goes to the caller record by record: no copy of a whole die's is made.
    size_t nLive = 0;
    int nRet = 0;
    if (LiveShareMemory(oReq.Config(), *pDie, nStoredFlag == 0, std::min<size_t>(nRoom, QK_SIM_SHM_SIZE - 4),
                        onReported, st.buf_addr, nLive, nRet))
        return nRet;
    int32_t nStored = 0;
    pMem->Read(QK_SIM_SHM_AT, &nStored, sizeof nStored);
    const uint32_t nLen = std::min<uint32_t>(nStored < 0 ? 0 : static_cast<uint32_t>(nStored), nRoom);
    std::vector<uint8_t> vData(4 + static_cast<size_t>(nLen));
    const int32_t nReported = onReported.value_or(static_cast<int32_t>(nLen));
    std::memcpy(vData.data(), &nReported, 4);
    if (nRet = pMem->Read(QK_SIM_SHM_AT + 4, vData.data() + 4, nLen); nRet != 0)
        return nRet;
    return CSimRequest::ToUser(st.buf_addr, vData.data(), vData.size());
}

int HandleResetEvent(CSimRequest& oReq)
{
    // The list form reads from category 7; the raw form reads the same events on any descriptor.
    if (oReq.Code() == QK_IOC_RESET_EVENT && oReq.Fd().nCategory != QK_CATEGORY_RESET_EVENT)
        return -EINVAL;
    const T_SIM_DIE* pDie = oReq.Die(oReq.Fd().nCategoryDie);
    if (!pDie)
        return -ENODEV;
    CSimDieMemory* pMem = oReq.Host().DieMemory(pDie->nSeq);
    if (!pMem)
        return -EIO;
    T_RESET_EVENT_LIST stList{};
    if (const int nRet = pMem->Read(QK_SIM_DRV_AT + QK_SIM_DRV_RESET_EVENTS, &stList, sizeof stList); nRet != 0)
        return nRet;
    const uint32_t nCount = std::min(stList.count, QK_RESET_EVENT_MAX);
    return CSimRequest::ToUser(reinterpret_cast<uint64_t>(oReq.Arg()), &stList, 4 + sizeof(T_RESET_EVENT) * nCount);
}

} // namespace qktools::sim
