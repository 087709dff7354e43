// The request codes the simulated driver answers. A new request: its handler in a file of its own,
// declared in SimHandlers.h, and one line here.

#include "SimDevInfo.h"
#include "SimHandlers.h"
#include "driver/ChannelRecords.h"
#include "driver/DevInfoLayout.h"
#include "driver/QueryRecords.h"

#include <cstdint>

namespace qktools::sim {

namespace {
// The block of the oldest device records grows with the host: its size is worked out per request.
constexpr size_t kHostSized = SIZE_MAX;

const T_SIM_HANDLER kastHandlers[] = {
    {QK_IOC_SET_CATEGORY, HandleSetCategory, sizeof(T_CATEGORY_CMD)},
    {QK_IOC_DEVICE_NUMBER, HandleDeviceCount, sizeof(T_DEVICE_COUNT)},
    {QK_IOC_A114, HandleAccept, 0},   // taken in, never answered into
    {QK_IOC_A115, HandleAccept, 0},
    {QK_IOC_SMI_FETCH, HandleSmiFetch, sizeof(T_SMI_IOCTL_TRANS_DATA)},
    {QK_IOC_PCIE_FETCH, HandlePcieFetch, sizeof(T_SMI_IOCTL_TRANS_DATA)},
    {QK_IOC_DEVICE_CAPABILITY, HandleDeviceCapability, sizeof(T_DEVICE_CAPABILITY)},
    {QK_IOC_LOG_STATUS, HandleLogStatus, sizeof(T_LOG_STATUS_CMD)},
    {QK_IOC_DMA_ALLOC, HandleDmaAlloc, sizeof(T_DMA_ALLOC_CMD)},
    {QK_IOC_DMA_START, HandleDmaStart, sizeof(T_DMA_START_CMD)},
    {QK_IOC_READ_MEM, HandleMemPiece, sizeof(T_MEM_PIECE_CMD)},
    {QK_IOC_WRITE_MEM, HandleMemPiece, sizeof(T_MEM_PIECE_CMD)},
    {QK_IOC_BMCU_XSPI_VERSION, HandleBmcuXspiVersion, sizeof(T_BMCU_XSPI_VERSION)},
    {QK_IOC_UPDATE_BMCU, HandleUpdateImage, sizeof(T_FW_IMAGE_HEAD)},   // the image behind it is only read
    {QK_IOC_UPDATE_XSPI, HandleUpdateImage, sizeof(T_FW_IMAGE_HEAD)},
    {QK_IOC_UPGRADE_STATUS, HandleUpgradeStatus, sizeof(T_UPGRADE_STATUS)},
    {QK_IOC_RESET_EVENT_RAW, HandleResetEvent, sizeof(T_RESET_EVENT_LIST)},
    {QK_IOC_SRIOV_NUMBER, HandleSriovNumber, sizeof(T_SRIOV_NUMBER)},
    {QK_IOC_RESET_EVENT, HandleResetEvent, sizeof(T_RESET_EVENT_LIST)},
    {QK_IOC_DMA_TRANS, HandleDmaTrans, sizeof(T_DMA_TRANS_CMD)},
    {QK_IOC_READ_MEM2, HandleMemPiece, sizeof(T_MEM_PIECE_CMD)},
    {QK_IOC_WRITE_MEM2, HandleMemPiece, sizeof(T_MEM_PIECE_CMD)},
    {QK_IOC_CORE_TIME_SYNC, HandleCoreTimeSync, sizeof(T_SMI_IOCTL_TRANS_DATA)},
    {QK_IOC_MC_MONITOR, HandleMcMonitor, sizeof(T_SMI_IOCTL_TRANS_DATA)},
    {QK_IOC_CORE_ACCESS, HandleCoreAccess, sizeof(T_SMI_IOCTL_TRANS_DATA)},
    {QK_IOC_REG_WRITE, HandleRegister, sizeof(T_REGISTER_CMD)},
    {QK_IOC_REG_READ, HandleRegister, sizeof(T_REGISTER_CMD)},
    {QK_IOC_SEND_DIE_BUFFER, HandleDieBuffer, sizeof(qktools_ioctl_arg_t)},
    {QK_IOC_DDR_TEST, HandleDdrTest, sizeof(T_SMI_IOCTL_TRANS_DATA)},
    {QK_IOC_SHAREMEM_72, HandleShareMemory, 72},
    {QK_IOC_SHAREMEM_56, HandleShareMemory, 56},
    {QK_IOC_BASE_INFO, HandleBaseInfo, sizeof(qktools_ioctl_arg_t)},
    {QK_IOC_DEV_INFO_ALL, HandleDevInfoAll, sizeof(qktools_ioctl_arg_t)},
    {QK_IOC_V1_DEV_INFO, HandleV1DevInfo, kHostSized},
};

const T_SIM_HANDLER* Find(uint32_t nCode) noexcept
{
    for (const T_SIM_HANDLER& st : kastHandlers)
        if (st.nCode == nCode)
            return &st;
    return nullptr;
}
} // namespace

FnSimRequest FindHandler(uint32_t nCode) noexcept
{
    const T_SIM_HANDLER* p = Find(nCode);
    return p ? p->pfnHandle : nullptr;
}

std::optional<size_t> FixedBlockSize(uint32_t nCode) noexcept
{
    const T_SIM_HANDLER* p = Find(nCode);
    if (!p)
        return 0;
    if (p->nBlock == kHostSized)
        return std::nullopt;
    return p->nBlock;
}

bool FaultMeetsDieWord(const std::string& strKind, uint32_t nCode) noexcept
{
    // Where the driver hands FireFault a die word: SimPort (delay, errno, field of the die-word
    // requests), SimReqPcie and SimSmiFirmware (errcode, reply_flag), SimReqCategory
    // (sharemem_length), SimReqDdrTest (errcode), SimChannel (read_length of a node read, code 0).
    if (strKind == "delay" || strKind == "errno" || strKind == "field")
        return nCode == 0 || IsDieWordRequest(nCode);
    if (strKind == "errcode")
        return nCode == 0 || nCode == QK_IOC_PCIE_FETCH || nCode == QK_IOC_SMI_FETCH || nCode == QK_IOC_DDR_TEST;
    if (strKind == "reply_flag")
        return nCode == 0 || nCode == QK_IOC_SMI_FETCH;
    if (strKind == "sharemem_length")
        return nCode == 0 || nCode == QK_IOC_SHAREMEM_72 || nCode == QK_IOC_SHAREMEM_56;
    if (strKind == "read_length")
        return nCode == 0;
    return false;   // node_missing, node_unopenable: an open names a node, no die
}

size_t BlockSize(uint32_t nCode, const CSimConfig& oCfg)
{
    if (const std::optional<size_t> on = FixedBlockSize(nCode))
        return *on;
    return QK_V1_RECORDS_AT + size_t{DeviceRecordCount(oCfg)} * QK_V1_DEV_INFO_SIZE;
}

} // namespace qktools::sim
