/*
 * Runs one operation on one die for callers that know only a die index. Each call checks its
 * arguments, looks the die up in the device model, keeps it held while its channel works, and
 * turns the channel's own success convention into the API's result codes with a log line on
 * failure. The request-based calls share templates for this, so they differ only in the channel
 * method and the failure text. The collectors take a ready list of channels instead and append one
 * block per die to the caller's buffer, moving a shared offset along.
 */
#include "smi/SmiApi.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "device/DeviceFileManage.h"
#include "device/Die.h"
#include "device/Device.h"
#include "device/SMI.h"
#include "driver/ChannelRecords.h"
#include "driver/RequestCodes.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

constexpr const char* kDieText = "parameter error: die_index =%d.\n";
constexpr const char* kNullText = "parameter error: null.\n";

/// A die's channel and the die that owns it, held for the length of one call.
struct T_CHANNEL
{
    // pSmi is a plain pointer to what this die owns, so the struct has to stay alive for as long
    // as pSmi is used.
    std::shared_ptr<CDie> pDie;
    CSMI* pSmi = nullptr;
    explicit operator bool() const noexcept { return pSmi != nullptr; }
};

T_CHANNEL FindChannel(int nDieIndex)
{
    T_CHANNEL t;
    t.pDie = CDeviceFileManage::GetInstance()->GetDieByDieIndex(nDieIndex);
    // A die without a channel leaves pSmi null and so counts as unknown, the same as an index that
    // finds no die.
    if (t.pDie)
        t.pSmi = t.pDie->m_pSmi.get();
    return t;
}

/// The lookup with the common die-index line.
T_CHANNEL Channel(int nDieIndex)
{
    T_CHANNEL t = FindChannel(nDieIndex);
    if (!t)
        LOG_PRINT(ERROR, kDieText, nDieIndex);
    return t;
}

void Pause(int nIntervalMs)
{
    // A zero or negative interval returns at once.
    if (nIntervalMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(nIntervalMs));
}

/// One request on a die's channel: a null request and an unknown die are refused, and pcFailure is
/// said when fnDone(channel, request) reports failure.
template <class TReq, class F>
int OnChannel(int nDieIndex, TReq* ptReq, const char* pcFailure, F&& fnDone)
{
    // The request is checked before the die, so a null request for an unknown die gives
    // QK_API_NULL, not QK_API_BAD_PARAM.
    if (!ptReq)
    {
        LOG_PRINT(ERROR, "%s", kNullText);
        return QK_API_NULL;
    }
    const T_CHANNEL t = Channel(nDieIndex);
    if (!t)
        return QK_API_BAD_PARAM;
    if (!fnDone(*t.pSmi, *ptReq))
    {
        LOG_PRINT(ERROR, "%s", pcFailure);
        return QK_API_FAILED;
    }
    return QK_API_OK;
}

/// A fetch of len bytes of sub-command nFlag straight into the request's data.
template <class TReq>
int FetchInto(int nDieIndex, TReq* ptReq, uint32_t nFlag, const char* pcFailure)
{
    // The channel writes straight into the caller's buffer, which must have len bytes behind the
    // request's 8-byte head.
    return OnChannel(nDieIndex, ptReq, pcFailure, [nFlag](CSMI& oSmi, TReq& tReq) {
        return oSmi.PcieFetch(tReq.addr, tReq.data, tReq.len, static_cast<int>(nFlag));
    });
}

/// The checks of the checking SPI overloads, in their order: null, address, length.
int CheckSpiRequest(const T_DIE_DATA_REQ* ptReq)
{
    if (!ptReq)
    {
        LOG_PRINT(ERROR, "%s", kNullText);
        return QK_API_NULL;
    }
    // Zero passes both checks; a length of 6 is refused because it leaves a remainder of 2.
    if (ptReq->addr % 4 != 0)
    {
        LOG_PRINT(ERROR, "parameter error: address must be multiple of 4.\n");
        return QK_API_BAD_PARAM;
    }
    if (ptReq->len % 4 != 0)
    {
        LOG_PRINT(ERROR, "parameter error: length must be multiple of 4.\n");
        return QK_API_BAD_PARAM;
    }
    return QK_API_OK;
}

template <class TReq>
int SpiRead(int nDieIndex, TReq* ptReq, int nUnit)
{
    // The block transfers report failure as a negative number, so zero and above count as success.
    // The template serves both request types, which share the fields used here.
    return OnChannel(nDieIndex, ptReq, "SpiRegRead error.\n", [nUnit](CSMI& oSmi, TReq& tReq) {
        return oSmi.ReadTransDataBlock(tReq.addr, tReq.data, tReq.len, nUnit) >= 0;
    });
}

template <class TReq>
int SpiWrite(int nDieIndex, TReq* ptReq, int nUnit)
{
    return OnChannel(nDieIndex, ptReq, "SpiRegWrite error.\n", [nUnit](CSMI& oSmi, TReq& tReq) {
        return oSmi.WriteTransData(tReq.addr, tReq.data, tReq.len, nUnit) >= 0;
    });
}

bool RegisterLength(int nLen)
{
    // The upper bound is what keeps the copies in the register calls within one 4-byte word, and
    // the lower one keeps a negative length from turning into a huge size_t.
    if (nLen >= 1 && nLen <= 4)
        return true;
    LOG_PRINT(ERROR, "parameter error: register length %d outside 1..4.\n", nLen);
    return false;
}

} // namespace

int qksmiGetPllClocks(int nDieIndex, T_DIE_DATA_REQ* ptReq)
{
    return OnChannel(nDieIndex, ptReq, "qksmiGetPllClocks error.\n", [](CSMI& oSmi, T_DIE_DATA_REQ& tReq) {
        return oSmi.ReadTransData(tReq.addr, tReq.data, tReq.len, -1) >= 0;
    });
}

int qkpcieBandWithRead(int nDieIndex, T_DIE_DATA_REQ* ptReq)
{
    if (!ptReq)
    {
        LOG_PRINT(ERROR, "%s", kNullText);
        return QK_API_NULL;
    }
    // The silent lookup is used because this call logs the index in its own hexadecimal form;
    // Channel would add a second line.
    const T_CHANNEL t = FindChannel(nDieIndex);
    if (!t)
    {
        LOG_PRINT(ERROR, "parameter error: die_index=0x%x \n", static_cast<unsigned>(nDieIndex));
        return QK_API_BAD_PARAM;
    }
    const uint32_t nLen = ptReq->len;
    // The reply carries a head before the counters; a length past the fetch limit fails the fetch.
    const uint64_t nWithHead = static_cast<uint64_t>(nLen) + QK_PCIE_REPLY_HEAD;
    // The sum is formed in 64 bits so that a length near UINT32_MAX cannot wrap to a small buffer.
    // When it does not fit 32 bits the vector stays empty, and the test below fails the call
    // before anything is fetched.
    std::vector<uint8_t> vBuf;
    if (nWithHead <= UINT32_MAX)
        vBuf.resize(nWithHead);
    if (vBuf.empty() || !t.pSmi->PcieFetch(ptReq->addr, vBuf.data(), static_cast<uint32_t>(nWithHead),
                                           PCIE_CMD_FLAG_PCIE_BANDWIDTH))
    {
        LOG_PRINT(ERROR, "qkpcieBandWithRead error.\n");
        return QK_API_FAILED;
    }
    // Only the counters reach the caller: the head is skipped, and data receives exactly the len
    // bytes asked for.
    std::memcpy(ptReq->data, vBuf.data() + QK_PCIE_REPLY_HEAD, nLen);
    return QK_API_OK;
}

int qkpcieRingCntRead(int nDieIndex, T_DIE_DATA_REQ* ptReq)
{
    return FetchInto(nDieIndex, ptReq, PCIE_CMD_FLAG_VDSP_COUNT, "qkpcieRingCntRead error.\n");
}

int qkpcieAIUtilizationRead(int nDieIndex, T_DIE_DATA_REQ* ptReq)
{
    return FetchInto(nDieIndex, ptReq, PCIE_CMD_FLAG_AI_UTILIZATION, "qkpcieAIUtilizationRead error.\n");
}

int SpiRegRead(int nDieIndex, T_DIE_DATA_REQ* ptReq, int nUnit)
{
    // The alignment checks come before the die lookup, so a misaligned request is refused without
    // touching the device model. The raw overload goes directly to SpiRead, which still refuses a
    // null pointer.
    if (const int nRet = CheckSpiRequest(ptReq); nRet != QK_API_OK)
        return nRet;
    return SpiRead(nDieIndex, ptReq, nUnit);
}

int SpiRegRead(int nDieIndex, T_DIE_RAW_REQ* ptReq, int nUnit) { return SpiRead(nDieIndex, ptReq, nUnit); }

int SpiRegWrite(int nDieIndex, T_DIE_DATA_REQ* ptReq, int nUnit)
{
    if (const int nRet = CheckSpiRequest(ptReq); nRet != QK_API_OK)
        return nRet;
    return SpiWrite(nDieIndex, ptReq, nUnit);
}

int SpiRegWrite(int nDieIndex, T_DIE_RAW_REQ* ptReq, int nUnit) { return SpiWrite(nDieIndex, ptReq, nUnit); }

int qksmiCheckDie(int nDieIndex)
{
    // Nothing is sent to the die; finding its channel is the whole check.
    return Channel(nDieIndex) ? QK_API_OK : QK_API_BAD_PARAM;
}

int qksmiCheckDeviceId(int nDevId)
{
    const std::shared_ptr<CDevice> pDevice = CDeviceFileManage::GetInstance()->GetDeviceByDevId(nDevId);
    if (!pDevice)
    {
        LOG_PRINT(ERROR, "Unknown device id : %d.\n", nDevId);
        return 0;
    }
    // A known device of another family and an unknown id both give 0; only the log line above
    // tells them apart.
    return FamilyOf(pDevice->m_tDeviceInfo) == EBoardFamily::KX100 ? 1 : 0;
}

int ControlProflerCheckpoint(const void* pvData, uint64_t nAddr, uint32_t nLen, int nDieIndex)
{
    const T_CHANNEL t = Channel(nDieIndex);
    if (!t)
        return QK_API_BAD_PARAM;
    // The core access takes a writable buffer for every kind; a write only reads it.
    if (!t.pSmi->AccessCoreMemory(const_cast<void*>(pvData), nLen, WRITE_MEM, 0, nAddr))
    {
        LOG_PRINT(ERROR, "ControlProflerCheckpoint: write app error.\n");
        return QK_API_FAILED;
    }
    return QK_API_OK;
}

int qksmiRegRead(uint64_t nAddr, void* pvDst, int nLen, int nDieIndex)
{
    if (!pvDst)
    {
        LOG_PRINT(ERROR, "%s", kNullText);
        return QK_API_NULL;
    }
    if (!RegisterLength(nLen))
        return QK_API_BAD_PARAM;
    const T_CHANNEL t = Channel(nDieIndex);
    if (!t)
        return QK_API_BAD_PARAM;
    // The register is read as the whole word the firmware answers (its messages are multiples of 4)
    // and nLen bytes of it are handed over.
    const std::vector<uint8_t> v = t.pSmi->ReadData(nAddr, sizeof(uint32_t));
    // A failed or short read is caught here, before the copy relies on four bytes being present.
    if (v.size() < sizeof(uint32_t))
    {
        LOG_PRINT(ERROR, "qksmiRegRead error.\n");
        return QK_API_FAILED;
    }
    // With nLen 2 only the first two bytes of the word are copied, and the rest of pvDst keeps its
    // content.
    std::memcpy(pvDst, v.data(), static_cast<size_t>(nLen));
    return QK_API_OK;
}

int qksmiRegWrite(uint64_t nAddr, const uint32_t* pnValue, int nLen, int nDieIndex)
{
    if (!pnValue)
    {
        LOG_PRINT(ERROR, "%s", kNullText);
        return QK_API_NULL;
    }
    if (!RegisterLength(nLen))
        return QK_API_BAD_PARAM;
    const T_CHANNEL t = Channel(nDieIndex);
    if (!t)
        return QK_API_BAD_PARAM;
    // The whole word is read from the caller whatever nLen says, so pnValue must point to four
    // readable bytes even for a one-byte write. On a little-endian host 0x11223344 with nLen 2
    // hands over the bytes 44 33.
    const uint32_t nValue = *pnValue;
    uint8_t abValue[4];
    std::memcpy(abValue, &nValue, sizeof abValue);
    if (t.pSmi->WriteData(nAddr, static_cast<unsigned>(nLen), abValue) != 0)
    {
        LOG_PRINT(ERROR, "SpiRegWrite error.\n");
        return QK_API_FAILED;
    }
    return QK_API_OK;
}

void CollectAiUtilization(const SmiList& vSmi, char* pcOut, int& nOffset, int nIntervalMs)
{
    for (const std::shared_ptr<CSMI>& pSmi : vSmi)
    {
        // A null entry counts as not KX100 and still takes a zeroed slice of the KW100 size, so
        // later dies keep their place in the output.
        const bool bKx = pSmi && FamilyOfBoardType(pSmi->m_nBoardType) == EBoardFamily::KX100;
        const uint32_t nSize = bKx ? QK_AI_UTIL_KX100 : QK_AI_UTIL_KW100;
        // One buffer serves both families, which relies on the KX100 size not exceeding the KW100
        // size.
        char acBlock[QK_AI_UTIL_KW100] = {};
        // A failed read leaves the die's slice zero; the collector reports nothing else.
        if (pSmi && bKx)
            pSmi->GetAIUtilizeKx100(acBlock);
        else if (pSmi)
            pSmi->GetAIUtilizeKw100(acBlock);
        std::memcpy(pcOut + nOffset, acBlock, nSize);
        nOffset += static_cast<int>(nSize);
    }
    Pause(nIntervalMs);
}

void CollectPcieBandwidth(const SmiList& vSmi, char* pcOut, int& nOffset, int nIntervalMs)
{
    for (const std::shared_ptr<CSMI>& pSmi : vSmi)
    {
        // The first null or non-KW100 entry ends the collection and skips the pause; blocks
        // already written stay counted in nOffset.
        if (!pSmi || BoardFamily(pSmi->m_nBoardType) != EBoardFamily::KW100)
            return;
        uint64_t anCounts[2] = {};
        // Anything but exactly two counters leaves both at zero, so each die handled takes 16
        // bytes whether or not its read worked.
        if (const std::vector<uint64_t> v = pSmi->GetPcieBandwidthCounters(1); v.size() == 2)
            std::memcpy(anCounts, v.data(), sizeof anCounts);
        std::memcpy(pcOut + nOffset, anCounts, sizeof anCounts);
        nOffset += static_cast<int>(sizeof anCounts);
    }
    Pause(nIntervalMs);
}

void CollectVfPerf(const SmiList& vSmi, char* pcOut, int& nOffset, int nIntervalMs)
{
    // The buffer is 64 MiB, so it lives on the heap and is allocated once for the whole list. With
    // nothrow a failed allocation becomes a log line and an unchanged offset instead of an
    // exception.
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[QK_VF_PERF_COLLECT_SIZE]);
    if (!pBuf)
    {
        LOG_PRINT(ERROR, "no memory for the VF performance buffer\n");
        return;
    }
    for (const std::shared_ptr<CSMI>& pSmi : vSmi)
    {
        // Null entries and KW100 dies are passed over without a gap in the output, unlike the zero
        // slices of the utilisation collector.
        if (!pSmi || BoardFamily(pSmi->m_nBoardType) == EBoardFamily::KW100)
            continue;
        // Clearing for each die keeps the previous die's data out of this block when the read
        // fails or fills only part of it.
        std::memset(pBuf.get(), 0, QK_VF_PERF_COLLECT_SIZE);
        qktools_vf_perf_info_t stReq{0, 1, 0xFF};
        pSmi->VfPerfRead(&stReq, pBuf.get(), QK_VF_PERF_COLLECT_SIZE);
        std::memcpy(pcOut + nOffset, pBuf.get(), QK_VF_PERF_COLLECT_SIZE);
        nOffset += static_cast<int>(QK_VF_PERF_COLLECT_SIZE);
    }
    // Released before the pause so that 64 MiB are not held while the thread sleeps.
    pBuf.reset();
    Pause(nIntervalMs);
}

int CollectPerfData(const SmiList& vSmi, char* pcOut, int nType, int nIntervalMs)
{
    if (!pcOut)
    {
        LOG_PRINT(ERROR, "Input data buffer is null.\n");
        return -1;
    }
    // The offset starts at 0 here, so the final value is the number of bytes written. A type
    // without a collector returns 0 and does not pause.
    int nOffset = 0;
    switch (nType)
    {
    case 0: CollectAiUtilization(vSmi, pcOut, nOffset, nIntervalMs); break;
    case 2: CollectPcieBandwidth(vSmi, pcOut, nOffset, nIntervalMs); break;
    case 3: CollectVfPerf(vSmi, pcOut, nOffset, nIntervalMs); break;
    default: break;
    }
    return nOffset;
}

} // namespace qktools
