#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "device/ExtDevInfo.h"
#include "device/Hardware.h"
#include "driver/DevInfoLayout.h"

namespace qktools {

class CDie;
struct T_FN_DEV_INFO;

/// One card function with the dies it reaches. KW100-family devices are made from a converted
/// card record, KX100-family ones from a function record of the card table.
class CDevice : public CHardware, public std::enable_shared_from_this<CDevice>
{
public:
    explicit CDevice(const qktools_dev_info_t* ptDevInfo);
    /// Shares the function record of the table entry instead of copying it.
    explicit CDevice(const T_FN_DEV_INFO* ptFnDevInfo);
    explicit CDevice(const T_EXT_DEV_INFO* ptExtDevInfo);
    /// The same from a converted record that the device shares with its maker instead of copying.
    explicit CDevice(std::shared_ptr<T_EXT_DEV_INFO> pExtDevInfo);
    /// The same, its driver-layout view written into pZeroedView, a zeroed slot its maker shares
    /// (one block for all cards, whose untouched pages cost nothing).
    CDevice(std::shared_ptr<T_EXT_DEV_INFO> pExtDevInfo, std::shared_ptr<qktools_dev_info_t> pZeroedView);
    ~CDevice() override;

    /// Makes the dies in the form that fits the constructor used: every entry whose die_present
    /// is 1 for a converted record, the first die_num entries for a driver or function record.
    /// 1, also on a built device; exceptions (allocation, missing owner) pass to the caller.
    int Init();

    int GetDieNumber();
    std::shared_ptr<CDie> GetDie(int nIndex);
    int AddDie(const std::shared_ptr<CDie>& ptDie);
    int ClearDie();
    int DelDie(int nIndex);
    std::shared_ptr<CDie> GetDieByDieId(int nDieId);
    std::shared_ptr<CDie> GetFirstDie();
    int Release();
    int SetBelong(const std::shared_ptr<void>& ptBelong);
    std::shared_ptr<void> GetBelong() const { return m_wpBelong.lock(); }

    /// Calls fn(die) for every die under the device mutex; fn returning true stops the walk.
    template <class F>
    bool AnyDie(F&& fn)
    {
        std::lock_guard<std::mutex> lk(m_tMutex);
        for (const auto& pDie : m_vDie)
            if (fn(pDie))
                return true;
        return false;
    }

    uint8_t m_bInited = 0;
    std::mutex m_tMutex;
    std::vector<std::shared_ptr<CDie>> m_vDie;

private:
    // The records behind the information members: a device shares the record it was made from
    // (and the driver-layout one with its second copy) and reads an absent one as a common zero
    // record, so that building the model neither zero-fills nor copies what no one reads.
    std::shared_ptr<qktools_dev_info_t> m_pDeviceInfo;
    std::shared_ptr<qktools_dev_info_t> m_pFuncDevInfo;
    std::shared_ptr<T_EXT_DEV_INFO> m_pExtDevInfo;

public:
    qktools_dev_info_t& m_tDeviceInfo;
    qktools_dev_info_t& m_tFuncDevInfo;   // the first 39,964 bytes are used
    uint32_t m_nAicId = 0;
    T_EXT_DEV_INFO& m_tExtDevInfo;
    std::weak_ptr<void> m_wpBelong;

private:
    enum class EForm { DriverRecord, FunctionRecord, ConvertedRecord };
    /// bSecondCopy: m_tFuncDevInfo reads the same record as m_tDeviceInfo (else a zero one).
    CDevice(EForm eForm, std::shared_ptr<qktools_dev_info_t> pDeviceInfo, bool bSecondCopy,
            std::shared_ptr<T_EXT_DEV_INFO> pExtDevInfo);
    /// The driver-layout view of a converted record.
    static std::shared_ptr<qktools_dev_info_t> ConvertedView(const T_EXT_DEV_INFO& tExt,
                                                             std::shared_ptr<qktools_dev_info_t> pZeroed);

    EForm m_eForm;
};

/// Device id of a die: the id of its card as the manager numbered it (die_dev_id), the same as
/// DeviceIdOf of its device.
uint32_t DieDeviceId(const qktools_die_info_t& tDie);
/// Device id of a device: its function record's aic_id for the KX100 family, else its own dev_id
/// when it is not of the KW100 family, else its converted record's ext_dev_id. Every card of a
/// host has its own: KW100-family cards count from 0, the KX100-family cards follow them.
uint32_t DeviceIdOf(const CDevice& tDevice);

} // namespace qktools
