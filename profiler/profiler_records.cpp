/*
 * Looks up chip names, ids and PF/VF flags for the profiler's device records.
 */
#include "profiler_records.h"

#include "device/Device.h"

const char* ChipName(uint32_t nType)
{
    static const char* const kapcNames[] = {"kw100", "kx100"};
    // Types other than 0 and 1 give the empty text, so the index stays inside the two-entry table.
    return nType < 2 ? kapcNames[nType] : "";
}

std::string OrNA(const std::string& strText)
{
    return strText.empty() ? std::string("N/A") : strText;
}

uint32_t ProfilerDeviceId(const qktools::CDevice& tDevice)
{
    return qktools::DeviceIdOf(tDevice);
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
