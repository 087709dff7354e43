/*
 * Builds a die and connects its management channel to the rest of the card. The constructor copies
 * the die entry, stores a weak link to the device and runs Init, which derives the ids, picks the
 * master channels and copies device data into the channel. Dies therefore have to be made in
 * order, since each looks up earlier ones in the device's list. The MCU list has its own mutex,
 * which its methods take themselves.
 */
#include "device/Die.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "device/Device.h"
#include "device/SMI.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"

namespace qktools {

CDie::CDie(const std::shared_ptr<CDevice>& ptDevice, const qktools_die_info_t* ptDieInfo)
{
    LOG_PRINT(DEBUG, "CDie construction.  pid= %d \n", static_cast<int>(::getpid()));
    // Written once: the entry's first bytes, zero behind them (or all zero without an entry).
    const size_t nCopied = ptDevice && ptDieInfo ? QK_DIE_INFO_COPIED : 0;
    // With an entry, 5,988 bytes are copied and the remaining 2,204 of the 8,192-byte structure
    // are zeroed below.
    if (nCopied)
        std::memcpy(&m_tDieInfo, ptDieInfo, nCopied);
    std::memset(reinterpret_cast<unsigned char*>(&m_tDieInfo) + nCopied, 0, sizeof m_tDieInfo - nCopied);
    if (!ptDevice)
        return;
    // Must come before Init, which reaches the device only by locking this weak pointer.
    SetBelong(ptDevice);
    if (!ptDieInfo)
        return;
    Init();
}

CDie::~CDie()
{
    LOG_PRINT(DEBUG, "~CDie destruction.  pid= %d \n", static_cast<int>(::getpid()));
    Release();
}

// Returns 1 when built. On 0 the flag m_bInited stays clear, so Release refuses and the channel is
// not shut down through it.
int CDie::Init()
{
    if (m_bInited)
    {
        LOG_PRINT(ERROR, "the class is  ready inited\n");
        return 0;
    }
    ClearMcu();
    auto pSmi = std::make_shared<CSMI>();
    pSmi->Init();
    m_pSmi = std::move(pSmi);
    if (!m_pSmi)
    {
        LOG_PRINT(ERROR, "m_pSmi is null\n");
        return 0;
    }

    const uint32_t nDieIndex = m_tDieInfo.die_index;
    // Outside the KW100 family the index holds both ids: 0x0301 is device 3, die 1. KW100 takes
    // the device id from its own field instead.
    const uint32_t nDevId = FamilyOf(m_tDieInfo) != EBoardFamily::KW100 ? (nDieIndex >> 8) & 0xFFFF
                                                                        : static_cast<uint32_t>(m_tDieInfo.die_dev_id);
    // QK16 numbers its dies by position in the card, so the low byte of the index is not used for
    // it.
    const bool bQk16 = StrEqualNoCase(FieldText(m_tDieInfo.inv_card_type), "QK16");
    const uint32_t nDieId = bQk16 ? static_cast<uint32_t>(m_tDieInfo.sys_cfg_sv.die_id_in_card) : nDieIndex & 0xFF;
    m_pSmi->SetDevInfo(nDevId, nDieId, nDieIndex);
    // A plain pointer, because this also runs inside the constructor, where shared_from_this
    // cannot yet give an owner.
    m_pSmi->SetParent(this);

    const std::shared_ptr<CDevice> tDevice = GetDevice();
    if (!tDevice)
    {
        LOG_PRINT(ERROR, "tDevice is null\n");
        return 0;
    }
    const qktools_dev_info_t& tInfo = tDevice->m_tDeviceInfo;
    const int32_t nDieNum = static_cast<int32_t>(tInfo.die_num);
    LOG_PRINT(TRACE, "tDevice->GetDieNumber() = %d \n", nDieNum);

    // Links go by position in the device's die list: this die is not in it yet, so index 0 is
    // the first die made and index 2k the even partner of die 2k+1.
    std::shared_ptr<CSMI> pMaster = m_pSmi;
    // Die 0 is its own master. Another die that finds no first channel logs the error, keeps
    // itself as master and still finishes Init.
    if (nDieId != 0)
    {
        const std::shared_ptr<CDie> pFirst = tDevice->GetDie(0);
        if (pFirst && pFirst->m_pSmi)
            pMaster = pFirst->m_pSmi;
        else
            LOG_PRINT(ERROR, "[ERROR] Device %d has no master smi pointer.\n", static_cast<int>(nDevId));
    }
    m_pSmi->SetMasterSmi(pMaster, nDieNum, FieldText(tInfo.card_type));

    const uint32_t nPhysFn = tInfo.dev_vfpf_flag.is_physfn;
    const uint32_t nVirtFn = tInfo.dev_vfpf_flag.is_virtfn;
    if (nPhysFn == 0 && nVirtFn == 1)
        m_pSmi->SetInited();

    // Even dies lead their pair, odd ones follow: die 3 clears its low bit and links to die 2. If
    // that partner is missing, no pair master is set here.
    if ((nDieId & 1) == 0)
        m_pSmi->SetDieMasterSmi(m_pSmi);
    else if (const std::shared_ptr<CDie> pEven = tDevice->GetDie(static_cast<int>(nDieId & ~1u)); pEven && pEven->m_pSmi)
        m_pSmi->SetDieMasterSmi(pEven->m_pSmi);

    // These are copies taken at build time; a later change to the device record does not reach the
    // channel.
    m_pSmi->m_nDevice = tInfo.pciid.val;
    m_pSmi->m_nBoardType = tInfo.board_type;
    m_pSmi->m_tSysCfg = tInfo.sys_cfg;
    m_pSmi->m_nCardStatus = static_cast<int32_t>(tInfo.pci_state);
    // Set last, so the flag stands only for a die whose ids, links and device data are all in
    // place.
    m_bInited = 1;
    return 1;
}

int CDie::SetBelong(const std::shared_ptr<CDevice>& ptDevice)
{
    if (!ptDevice)
    {
        LOG_PRINT(ERROR, "ptBelong buf is null.\n");
        return 0;
    }
    m_wpDevice = ptDevice;
    return 1;
}

int CDie::Release()
{
    if (!m_bInited)
    {
        LOG_PRINT(ERROR, "the CDie class is not ready inited\n");
        return 0;
    }
    ClearMcu();
    if (m_pSmi)
        m_pSmi->DeInit();
    return 1;
}

int CDie::GetMcuNumber()
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    return static_cast<int>(m_vMcu.size());
}

std::shared_ptr<CMcu> CDie::GetMcu(int nIndex)
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_vMcu.size())
        return m_vMcu[static_cast<size_t>(nIndex)];
    LOG_PRINT(ERROR, "Parameter [%d] out of range.\n", nIndex);
    return {};
}

int CDie::AddMcu(const std::shared_ptr<CMcu>& ptMcu)
{
    if (!ptMcu)
    {
        LOG_PRINT(ERROR, "pcData buf is null.\n");
        return 0;
    }
    std::lock_guard<std::mutex> lk(m_tMutex);
    m_vMcu.push_back(ptMcu);
    return 1;
}

// Later entries move down by one, so an index obtained earlier may name another MCU afterwards.
int CDie::DelMcu(int nIndex)
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_vMcu.size())
    {
        LOG_PRINT(ERROR, "Parameter [%d] out of range.\n", nIndex);
        return 0;
    }
    // This copy keeps the MCU alive past the erase, so DeInit can still be called on it.
    const std::shared_ptr<CMcu> pMcu = m_vMcu[static_cast<size_t>(nIndex)];
    m_vMcu.erase(m_vMcu.begin() + nIndex);
    pMcu->DeInit();
    return 1;
}

int CDie::ClearMcu()
{
    // The mutex is not recursive: a caller already holding m_tMutex would deadlock here, and so
    // would a DeInit that called back into these list methods.
    std::lock_guard<std::mutex> lk(m_tMutex);
    for (const auto& pMcu : m_vMcu)
        pMcu->DeInit();
    m_vMcu.clear();
    return 1;
}

} // namespace qktools
