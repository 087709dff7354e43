#include "profiler_records.h"

#include "device/Device.h"

const char* ChipName(uint32_t nType)
{
    static const char* const kapcNames[] = {"kw100", "kx100"};
    return nType < 2 ? kapcNames[nType] : "";
}

std::string OrNA(const std::string& strText)
{
    return strText.empty() ? std::string("N/A") : strText;
}

uint32_t ProfilerDeviceId(const qktools::CDevice& tDevice)
{
    if (tDevice.m_tFuncDevInfo.board_type == 1)
        return tDevice.m_nAicId;
    if (tDevice.m_tDeviceInfo.board_type != 0)
        return tDevice.m_tDeviceInfo.dev_id;
    return tDevice.m_tExtDevInfo.ext_dev_id;
}

std::string DeviceFunctionText(const qktools::CDevice&)
{
    return {};
}

bool IsPhysicalFunction(const qktools::CDevice& tDevice)
{
    return tDevice.m_tDeviceInfo.dev_vfpf_flag.is_physfn != 0;
}

bool IsVirtualFunction(const qktools::CDevice& tDevice)
{
    return tDevice.m_tDeviceInfo.dev_vfpf_flag.is_virtfn != 0;
}
