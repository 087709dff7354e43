#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/Hardware.h"
#include "driver/DevInfoLayout.h"

namespace qktools {

class CDevice;
class CSMI;

constexpr uint32_t QK_DIE_INFO_COPIED = 5988;   // the die entry's bytes a die keeps

/// One die of a card function. Its constructor builds it completely: die information, channel,
/// ids, the links to its device master and die-pair master, and the device data of the channel.
class CDie : public CHardware, public std::enable_shared_from_this<CDie>
{
public:
    CDie(const std::shared_ptr<CDevice>& ptDevice, const qktools_die_info_t* ptDieInfo);
    ~CDie() override;

    int Init();
    std::shared_ptr<CDevice> GetDevice() const { return m_wpDevice.lock(); }
    int SetBelong(const std::shared_ptr<CDevice>& ptDevice);
    int Release();

    int GetMcuNumber();
    std::shared_ptr<CMcu> GetMcu(int nIndex);
    int AddMcu(const std::shared_ptr<CMcu>& ptMcu);
    int DelMcu(int nIndex);
    int ClearMcu();

    uint8_t m_bInited = 0;
    std::mutex m_tMutex;
    std::vector<std::shared_ptr<CMcu>> m_vMcu;
    qktools_die_info_t m_tDieInfo;   // set by the constructor
    std::shared_ptr<CSMI> m_pSmi;
    std::weak_ptr<CDevice> m_wpDevice;
};

} // namespace qktools
