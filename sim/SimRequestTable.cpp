// The request codes the simulated driver answers. A new request: its handler in a file of its own,
// declared in SimHandlers.h, and one line here.

#include "SimDevInfo.h"
#include "SimHandlers.h"
#include "driver/DevInfoLayout.h"

namespace qktools::sim {

namespace {
const T_SIM_HANDLER kastHandlers[] = {
    {QK_IOC_SET_CATEGORY, HandleSetCategory},
    {QK_IOC_DEVICE_NUMBER, HandleDeviceCount},
    {QK_IOC_A114, HandleAccept},
    {QK_IOC_A115, HandleAccept},
    {QK_IOC_SMI_FETCH, HandleSmiFetch},
    {QK_IOC_PCIE_FETCH, HandlePcieFetch},
    {QK_IOC_DEVICE_CAPABILITY, HandleDeviceCapability},
    {QK_IOC_LOG_STATUS, HandleLogStatus},
    {QK_IOC_DMA_ALLOC, HandleDmaAlloc},
    {QK_IOC_DMA_START, HandleDmaStart},
    {QK_IOC_READ_MEM, HandleMemPiece},
    {QK_IOC_WRITE_MEM, HandleMemPiece},
    {QK_IOC_BMCU_XSPI_VERSION, HandleBmcuXspiVersion},
    {QK_IOC_UPDATE_BMCU, HandleUpdateImage},
    {QK_IOC_UPDATE_XSPI, HandleUpdateImage},
    {QK_IOC_UPGRADE_STATUS, HandleUpgradeStatus},
    {QK_IOC_RESET_EVENT_RAW, HandleResetEvent},
    {QK_IOC_SRIOV_NUMBER, HandleSriovNumber},
    {QK_IOC_RESET_EVENT, HandleResetEvent},
    {QK_IOC_DMA_TRANS, HandleDmaTrans},
    {QK_IOC_READ_MEM2, HandleMemPiece},
    {QK_IOC_WRITE_MEM2, HandleMemPiece},
    {QK_IOC_CORE_TIME_SYNC, HandleCoreTimeSync},
    {QK_IOC_MC_MONITOR, HandleMcMonitor},
    {QK_IOC_CORE_ACCESS, HandleCoreAccess},
    {QK_IOC_REG_WRITE, HandleRegister},
    {QK_IOC_REG_READ, HandleRegister},
    {QK_IOC_SEND_DIE_BUFFER, HandleDieBuffer},
    {QK_IOC_DDR_TEST, HandleDdrTest},
    {QK_IOC_SHAREMEM_72, HandleShareMemory},
    {QK_IOC_SHAREMEM_56, HandleShareMemory},
    {QK_IOC_BASE_INFO, HandleBaseInfo},
    {QK_IOC_DEV_INFO_ALL, HandleDevInfoAll},
    {QK_IOC_V1_DEV_INFO, HandleV1DevInfo},
};
} // namespace

FnSimRequest FindHandler(uint32_t nCode) noexcept
{
    for (const T_SIM_HANDLER& st : kastHandlers)
        if (st.nCode == nCode)
            return st.pfnHandle;
    return nullptr;
}

} // namespace qktools::sim
