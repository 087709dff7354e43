#pragma once

#include <cstdint>

namespace qktools {

/// Path of the driver's node.
inline constexpr const char* QK_NODE_PATH = "/dev/qktools";

/// Request numbers of the driver node. Those of the device count, base information and device
/// records (0xA112, 0xA12D, 0xA202, 0xA213) live beside their records in DevInfoLayout.h. Nearly all are the plain _IO form (neither size nor direction):
/// the driver reads the whole block and answers into it and through the addresses it carries.
enum : uint32_t
{
    QK_IOC_SET_CATEGORY = 0xA111,
    QK_IOC_A114 = 0xA114,
    QK_IOC_A115 = 0xA115,
    QK_IOC_SMI_FETCH = 0xA116,
    QK_IOC_PCIE_FETCH = 0xA119,
    QK_IOC_DEVICE_CAPABILITY = 0xA11D,
    QK_IOC_LOG_STATUS = 0xA11E,
    QK_IOC_DMA_ALLOC = 0xA11F,
    QK_IOC_DMA_START = 0xA120,
    QK_IOC_READ_MEM = 0xA121,
    QK_IOC_WRITE_MEM = 0xA122,
    QK_IOC_CORE_TIME_SYNC = 0xA127,
    QK_IOC_BMCU_XSPI_VERSION = 0xA128,
    QK_IOC_UPDATE_BMCU = 0xA129,
    QK_IOC_UPDATE_XSPI = 0xA12A,
    QK_IOC_UPGRADE_STATUS = 0xA12B,
    QK_IOC_RESET_EVENT_RAW = 0xA12E,
    QK_IOC_SRIOV_NUMBER = 0xA12F,
    QK_IOC_RESET_EVENT = 0xA130,
    QK_IOC_DMA_TRANS = 0xA132,
    QK_IOC_READ_MEM2 = 0xA133,
    QK_IOC_WRITE_MEM2 = 0xA134,
    QK_IOC_MC_MONITOR = 0xA151,
    QK_IOC_CORE_ACCESS = 0xA152,
    QK_IOC_REG_WRITE = 0xA182,
    QK_IOC_REG_READ = 0xA183,
    QK_IOC_SEND_DIE_BUFFER = 0xA20B,
    QK_IOC_DDR_TEST = 0xA215,
    QK_IOC_SHAREMEM_72 = 0xC048A163,   // _IOWR(0xA1, 0x63, 72)
    QK_IOC_SHAREMEM_56 = 0xC038A163,   // _IOWR(0xA1, 0x63, 56): older drivers, first 56 bytes of the same block
};

/// Queries of the pcie fetch, carried in the transfer block's flag.
enum PCIE_CMD_FLAG : uint32_t
{
    PCIE_CMD_FLAG_PCIE_BANDWIDTH = 1,
    PCIE_CMD_FLAG_PCIE_REBOOT = 3,
    PCIE_CMD_FLAG_VERSION = 5,
    PCIE_CMD_FLAG_VDSP_COUNT = 8,
    PCIE_CMD_FLAG_AI_UTILIZATION = 9,
    PCIE_CMD_FLAG_DEVICE_ID = 14,
    PCIE_CMD_FLAG_HEARTBEAT = 15,
    PCIE_CMD_FLAG_BAR_RESET = 17,
    PCIE_CMD_FLAG_BAR_STATUS = 18,
    PCIE_CMD_FLAG_PCIE_REBOOT_DDRBW = 19,
    PCIE_CMD_FLAG_PCIE_BANDWIDTH_TEST = 20,
    PCIE_CMD_FLAG_RUNTIME_INFO = 21,
    PCIE_CMD_FLAG_CURRENT_PROCESS_INFO = 22,
    PCIE_CMD_FLAG_HEARTBEAT_COUNTS = 23,
    PCIE_CMD_FLAG_DDR_BANDWIDTH = 24,
    PCIE_CMD_FLAG_NUMA_TOPOLOGY = 25,
    PCIE_CMD_FLAG_GFX = 26,
    PCIE_CMD_FLAG_RING_BUFFER_UTILIZATION = 27,
    PCIE_CMD_FLAG_ERROR_INFO = 28,
    PCIE_CMD_FLAG_DDR_BANDWIDTH_MONITOR = 29,
    PCIE_CMD_FLAG_VF_PERF = 30,
    PCIE_CMD_FLAG_VF_VIDEO_PERF = 31,
    PCIE_CMD_FLAG_PCIE_BW_MONITOR = 32,
    PCIE_CMD_FLAG_VIDEO_COMMAND = 33,
    PCIE_CMD_FLAG_DIAG_COMMAND = 34,
    PCIE_CMD_FLAG_GUEST_DRIVER_VERSION = 35,
    PCIE_CMD_FLAG_BDF = 36,
    PCIE_CMD_FLAG_CONFIG_ADDRESSES = 37,
    PCIE_CMD_FLAG_RDMA_FD = 38,
    PCIE_CMD_FLAG_GUEST_OS_INFO = 39,
    PCIE_CMD_FLAG_VF_GFX_MEM_USAGE = 40,
    PCIE_CMD_FLAG_FLASH_BURN_CONDITION = 43,
};

/// Categories a node descriptor is switched to with QK_IOC_SET_CATEGORY.
enum : uint32_t
{
    QK_CATEGORY_CORE_ACCESS = 2,
    QK_CATEGORY_REGISTER = 3,
    QK_CATEGORY_LOG_STATUS = 4,
    QK_CATEGORY_SHARE_MEMORY = 6,
    QK_CATEGORY_RESET_EVENT = 7,
};

/// Parts of the die word carried by die-addressed requests.
constexpr uint32_t DieWordDieId(uint32_t nDieIndex) noexcept
{
    return nDieIndex & 0xFF;
}
constexpr uint32_t DieWordDevId(uint32_t nDieIndex) noexcept
{
    return (nDieIndex >> 8) & 0xFFFF;
}
constexpr uint32_t MakeDieWord(uint32_t nDevId, uint32_t nDieId, uint32_t nRuntimeDev = 0) noexcept
{
    return (nRuntimeDev << 24) | ((nDevId & 0xFFFF) << 8) | (nDieId & 0xFF);
}

} // namespace qktools
