#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "driver/DevInfoLayout.h"

namespace qktools {

class CHardware;

constexpr uint32_t QK_SMI_MC_RESULT_SIZE = 337;   // latest memory-controller bandwidth result
constexpr uint32_t QK_SMI_MC_SNAP_SIZE = 976;     // controller counter snapshots and sample time
constexpr uint32_t QK_SMI_DATA_SIZE = 65536;      // perf-monitor read target

struct T_SMI_DEVINFO
{
    uint32_t dev_id = 0;
    uint32_t die_id = 0;
    uint32_t die_index = 0;   // the die word of the driver requests
};

/// A die's (or the host's) management channel: the die's driver ids, links to the channels of
/// its master dies, the device data copied while the die is built, and the channel's own node.
class CSMI
{
public:
    CSMI();
    virtual ~CSMI();
    CSMI(const CSMI&) = delete;
    CSMI& operator=(const CSMI&) = delete;

    virtual void DeInit() {}

    /// Clears the ids, node and parent and allocates the work buffers. 1, or 0 ("Malloc failed!").
    int Init();
    int SetDevInfo(uint32_t nDevId, uint32_t nDieId, uint32_t nDieIndex);
    int SetParent(CHardware* ptParent);
    CHardware* GetParent() const { return m_pParent; }
    void SetInited() { m_bInited = 1; }
    uint8_t IsInited() const { return m_bInited; }

    /// Links the device master's channel, with the device's die count and card-type text.
    int SetMasterSmi(const std::shared_ptr<CSMI>& ptMasterSmi, int32_t nMaster, const std::string& strCardType);
    /// Links the channel of the even die of this die's pair.
    int SetDieMasterSmi(const std::shared_ptr<CSMI>& ptMasterSmi);
    std::shared_ptr<CSMI> GetMasterSmi() const { return m_wpMasterSmi.lock(); }
    std::shared_ptr<CSMI> GetDieMasterSmi() const { return m_wpDieMasterSmi.lock(); }

    /// Closes the node when open and frees the work buffers; 1.
    int Release();

    T_SMI_DEVINFO m_tDevinfo;
    int m_nFid = 0;                       // 0 while never opened, the negative open result after a failure
    uint8_t m_bNodeOpen = 0;
    std::weak_ptr<CSMI> m_wpMasterSmi;
    std::weak_ptr<CSMI> m_wpDieMasterSmi;
    int32_t m_nMaster = 0;                // the device's die_num
    CHardware* m_pParent = nullptr;       // the owning die, not owned
    std::string m_strCardType;
    uint8_t m_bInited = 0;                // 1 for the channel of a virtual function's die
    std::mutex m_tMutex;                  // held by the per-core memory access only
    uint32_t m_nDevice = 0;               // pciid of the device record
    uint32_t m_nBoardType = 0;            // 0 KW100 family, 1 KX100 family
    qktools_sys_cfg_t m_tSysCfg{};        // the device record's sys_cfg
    int32_t m_nLastResult = 0;
    std::unique_ptr<uint8_t[]> m_pMcBwResult;   // QK_SMI_MC_RESULT_SIZE bytes
    std::unique_ptr<uint8_t[]> m_pMcBwSnap;     // QK_SMI_MC_SNAP_SIZE bytes
    uint8_t m_aucData[QK_SMI_DATA_SIZE];
    int32_t m_nCardStatus = 0;            // pci_state; 7 (debug mode) forbids management messages
    int32_t m_nLastError = 0;
};

} // namespace qktools
