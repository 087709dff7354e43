/*
 * Each read fills a zeroed request with a flag and passes it to one pcie fetch call; a negative
 * result becomes -6. The two per-die texts share a helper that lets the fetch write straight into
 * the caller's buffer. The production text goes through a private area first, so a rejected reply
 * leaves the caller's buffer untouched. The device id needs no output area, because it comes back
 * inside the request itself.
 */
#include "device/DeviceVersion.h"

#include <cstring>
#include <exception>
#include <vector>

#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

constexpr int kBadArgument = -5;
constexpr int kFetchFailed = -6;
constexpr uint32_t kVersionArea = 4096;
constexpr uint32_t kGuestArea = 2048;
constexpr uint32_t kProductionMinLen = 64;

int FetchDieText(int nDieIndex, void* pvBuf, uint32_t nLen, uint32_t nArea, uint32_t nFlag)
{
    // The request announces nArea bytes at this address, so a shorter buffer could be overrun;
    // 4,095 bytes for a 4,096-byte area are refused.
    if (!pvBuf || nLen < nArea)
        return kBadArgument;
    std::memset(pvBuf, 0, nArea);
    T_SMI_IOCTL_TRANS_DATA tData{};
    const uint32_t nWord = static_cast<uint32_t>(nDieIndex);
    tData.die_index = nWord;
    // Index 0x0302 gives device 3 and die 2; bits above 23 reach only die_index.
    tData.dev_id = (nWord >> 8) & 0xFFFF;
    tData.die_id = nWord & 0xFF;
    tData.flag = nFlag;
    tData.output_buf.buf_size = nArea;
    tData.output_buf.buf_addr = reinterpret_cast<uint64_t>(pvBuf);
    const int nRet = qktools_ioctl_pcie_fetch_once(&tData);
    return nRet < 0 ? kFetchFailed : nRet;
}

} // namespace

int qktools_get_version_info(int nDieIndex, void* pvBuf, uint32_t nLen)
{
    return FetchDieText(nDieIndex, pvBuf, nLen, kVersionArea, PCIE_CMD_FLAG_VERSION);
}

int qktools_get_guest_driver_version(int nDieIndex, void* pvBuf, uint32_t nLen)
{
    return FetchDieText(nDieIndex, pvBuf, nLen, kGuestArea, PCIE_CMD_FLAG_GUEST_DRIVER_VERSION);
}

int qktools_get_production_version(char* pcBuf, uint32_t nLen)
{
    if (!pcBuf || nLen < kProductionMinLen)
        return kBadArgument;
    try
    {
        std::vector<char> vArea(kVersionArea, '\0');
        T_SMI_IOCTL_TRANS_DATA tData{};
        tData.flag = PCIE_CMD_FLAG_VERSION;
        tData.output_buf.buf_size = kVersionArea;
        tData.output_buf.buf_addr = reinterpret_cast<uint64_t>(vArea.data());
        const int nRet = qktools_ioctl_pcie_fetch_once(&tData);
        if (nRet < 0)
            return kFetchFailed;
        // The reply is the driver's: its text ends at a NUL inside the area or it is no text.
        const size_t nText = ::strnlen(vArea.data(), vArea.size());
        // Nothing is truncated: with nLen 64, a text of 63 characters fits with its NUL, and one
        // of 64 returns -6.
        if (nText == vArea.size() || nText + 1 > nLen)
            return kFetchFailed;
        std::memset(pcBuf, 0, nLen);
        std::memcpy(pcBuf, vArea.data(), nText + 1);
        return nRet;
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return kFetchFailed;
    }
}

int qktools_get_device_id(int nDevice, uint32_t* pnId)
{
    if (!pnId)
        return kBadArgument;
    // The answer is the low 32 bits of the request's address field; *pnId keeps its old value when
    // the fetch fails.
    T_SMI_IOCTL_TRANS_DATA tData{};
    tData.dev_id = static_cast<uint32_t>(nDevice);
    tData.flag = PCIE_CMD_FLAG_DEVICE_ID;
    const int nRet = qktools_ioctl_pcie_fetch_once(&tData);
    if (nRet < 0)
        return kFetchFailed;
    *pnId = static_cast<uint32_t>(tData.address & 0xFFFFFFFFu);
    return nRet;
}

} // namespace qktools
