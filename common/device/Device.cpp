#include "device/Device.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "device/AicTable.h"
#include "device/Die.h"
#include "device/SMI.h"
#include "driver/DevInfoConvert.h"
#include "log/LogManager.h"
#include "log/Owners.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

constexpr int kFormDriver = 277;
constexpr int kFormFunction = 287;
constexpr int kFormConverted = 300;

/// Copies nLen bytes between byte offsets of two records.
template <class D, class S>
void CopyBytes(D& tDst, size_t nDstAt, const S& tSrc, size_t nSrcAt, size_t nLen)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&tDst) + nDstAt, reinterpret_cast<const unsigned char*>(&tSrc) + nSrcAt,
                nLen);
}

} // namespace

uint32_t DieDeviceId(const qktools_die_info_t& tDie)
{
    // The manager writes its card id into every die it places, in both families; the die
    // word's device bits are the driver's numbering, which need not agree with it.
    return tDie.die_dev_id;
}

namespace {

/// A record read as all zero by every device that has none of its kind; never written.
template <class T>
std::shared_ptr<T> ZeroRecord()
{
    alignas(T) static unsigned char s_ab[sizeof(T)] = {};
    return std::shared_ptr<T>(std::shared_ptr<void>{}, reinterpret_cast<T*>(s_ab));
}

/// A driver-layout slot holding the first QK_DEV_INFO_DEFINED bytes of tSrc, the rest zero.
std::shared_ptr<qktools_dev_info_t> DefinedCopy(const qktools_dev_info_t& tSrc)
{
    auto p = std::make_shared_for_overwrite<qktools_dev_info_t>();
    CopyBytes(*p, 0, tSrc, 0, QK_DEV_INFO_DEFINED);
    std::memset(reinterpret_cast<unsigned char*>(p.get()) + QK_DEV_INFO_DEFINED, 0, sizeof *p - QK_DEV_INFO_DEFINED);
    return p;
}

} // namespace

CDevice::CDevice(EForm eForm, std::shared_ptr<qktools_dev_info_t> pDeviceInfo, bool bSecondCopy,
                 std::shared_ptr<T_EXT_DEV_INFO> pExtDevInfo)
    : m_pDeviceInfo(pDeviceInfo ? std::move(pDeviceInfo) : ZeroRecord<qktools_dev_info_t>()),
      m_pFuncDevInfo(bSecondCopy ? m_pDeviceInfo : ZeroRecord<qktools_dev_info_t>()),
      m_pExtDevInfo(pExtDevInfo ? std::move(pExtDevInfo) : ZeroRecord<T_EXT_DEV_INFO>()),
      m_tDeviceInfo(*m_pDeviceInfo),
      m_tFuncDevInfo(*m_pFuncDevInfo),
      m_tExtDevInfo(*m_pExtDevInfo),
      m_eForm(eForm)
{
    const int nForm = eForm == EForm::DriverRecord ? kFormDriver
                      : eForm == EForm::FunctionRecord ? kFormFunction
                                                       : kFormConverted;
    LOG_PRINT(DEBUG, "CDevice construction %d. pid= %d\n", nForm, static_cast<int>(::getpid()));
}

// The two driver-layout members hold the same bytes: one record serves both.
CDevice::CDevice(const qktools_dev_info_t* ptDevInfo)
    : CDevice(EForm::DriverRecord, ptDevInfo ? DefinedCopy(*ptDevInfo) : nullptr, true, nullptr)
{
}

CDevice::CDevice(const T_FN_DEV_INFO* ptFnDevInfo)
    : CDevice(EForm::FunctionRecord, ptFnDevInfo ? ptFnDevInfo->dev_info : nullptr, true, nullptr)
{
    if (ptFnDevInfo)
        m_nAicId = ptFnDevInfo->aic_id;
}

CDevice::CDevice(const T_EXT_DEV_INFO* ptExtDevInfo)
    : CDevice(ptExtDevInfo ? std::make_shared<T_EXT_DEV_INFO>(*ptExtDevInfo) : nullptr)
{
}

CDevice::CDevice(std::shared_ptr<T_EXT_DEV_INFO> pExtDevInfo) : CDevice(std::move(pExtDevInfo), nullptr)
{
}

CDevice::CDevice(std::shared_ptr<T_EXT_DEV_INFO> pExtDevInfo, std::shared_ptr<qktools_dev_info_t> pZeroedView)
    : CDevice(EForm::ConvertedRecord, pExtDevInfo ? ConvertedView(*pExtDevInfo, std::move(pZeroedView)) : nullptr,
              false, pExtDevInfo)
{
}

std::shared_ptr<qktools_dev_info_t> CDevice::ConvertedView(const T_EXT_DEV_INFO& tExt,
                                                           std::shared_ptr<qktools_dev_info_t> pZeroed)
{
    // Only the fields the driver layout has room for; the whole card stays in m_tExtDevInfo.
    struct TRange { size_t nFrom, nTo, nLen; };
    static constexpr TRange kaRanges[] = {
        {132, 132, 168},                     // unid .. pcisubid
        {300, 300, 144},                     // node entries
        {444, 444, 72},                      // cap, first half of bar_address
        {580, 580, 4},                       // die_num
        {131656, 33352, 16},                 // dev_vfpf_flag, first limit word
        {131680, 33376, 8},                  // sriov_number
        {131688, 33384, 4096},               // fw_ver
        {135784, 37480, 256},                // sys_cfg
        {136040, 37736, 868},                // pci_bus .. up to board_type
        {136908, 38604, 4},                  // board_type
        {136928, 38624, 4},                  // pci_state
    };
    // The slot's zeros stand for everything not copied, and only the pages copied to are written.
    std::shared_ptr<qktools_dev_info_t> p = std::move(pZeroed);
    if (!p)
    {
        auto* pRecord = static_cast<qktools_dev_info_t*>(std::calloc(1, sizeof(qktools_dev_info_t)));
        if (!pRecord)
            throw std::bad_alloc();
        p.reset(pRecord, CFreeDeleter{});
    }
    for (const TRange& t : kaRanges)
        CopyBytes(*p, t.nTo, tExt, t.nFrom, t.nLen);
    // The first four die entries, of the dies placed there: the slots behind the last die placed
    // were never written and are not read.
    uint32_t nFound = 0;
    for (uint32_t i = 0; i < QK_MAX_DIE && nFound < tExt.die_num; ++i)
        if (tExt.die_info[i].die_present == 1)
        {
            p->die_info[i] = tExt.die_info[i];
            ++nFound;
        }
    p->dev_id = tExt.ext_dev_id;
    return p;
}

CDevice::~CDevice()
{
    LOG_PRINT(DEBUG, "~CDevice destruction.  pid= %d \n", static_cast<int>(::getpid()));
    Release();
}

int CDevice::Init()
{
    if (m_bInited)
    {
        LOG_PRINT(ERROR, "CDevice::Init the class is ready inited\n");
        return 1;
    }
    ClearDie();
    // The die list is not held while a die is built: its own Init looks up its master dies here.
    if (m_eForm == EForm::ConvertedRecord)
    {
        // die_num counts the dies the parse placed: the walk ends at the last of them, so that the
        // slots behind it, which nothing wrote, are not even read.
        uint32_t nFound = 0;
        for (uint32_t i = 0; i < QK_EXT_MAX_DIE && nFound < m_tExtDevInfo.die_num; ++i)
        {
            if (m_tExtDevInfo.die_info[i].die_present != 1)
                continue;
            ++nFound;
            LOG_PRINT(DEBUG, "Init die real id: %d\n", static_cast<int>(i));
            AddDie(std::make_shared<CDie>(shared_from_this(), &m_tExtDevInfo.die_info[i]));
        }
    }
    else
    {
        const uint32_t nDieNum = m_tDeviceInfo.die_num;
        // The driver layout holds four die entries; a larger die_num cannot name more.
        const int nDies = static_cast<int32_t>(nDieNum) <= 0 ? 0 : static_cast<int>(BoundedDieNum(nDieNum));
        for (int i = 0; i < nDies; ++i)
            AddDie(std::make_shared<CDie>(shared_from_this(), &m_tDeviceInfo.die_info[i]));
    }
    m_bInited = 1;
    return 1;
}

int CDevice::GetDieNumber()
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    return static_cast<int>(m_vDie.size());
}

std::shared_ptr<CDie> CDevice::GetDie(int nIndex)
{
    try
    {
        std::lock_guard<std::mutex> lk(m_tMutex);
        if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_vDie.size())
            return m_vDie[static_cast<size_t>(nIndex)];
        LOG_PRINT(ERROR, "Parameter [%d] out of range.\n", nIndex);
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
    }
    return {};
}

int CDevice::AddDie(const std::shared_ptr<CDie>& ptDie)
{
    if (!ptDie)
    {
        LOG_PRINT(ERROR, "pcData buf is null.\n");
        return 0;
    }
    try
    {
        std::lock_guard<std::mutex> lk(m_tMutex);
        m_vDie.push_back(ptDie);
        return 1;
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return 0;
    }
}

int CDevice::ClearDie()
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    for (const auto& pDie : m_vDie)
        pDie->DeInit();
    m_vDie.clear();
    return 1;
}

int CDevice::DelDie(int nIndex)
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_vDie.size())
    {
        LOG_PRINT(ERROR, "Parameter [%d] out of range.\n", nIndex);
        return 0;
    }
    const std::shared_ptr<CDie> pDie = m_vDie[static_cast<size_t>(nIndex)];
    m_vDie.erase(m_vDie.begin() + nIndex);
    pDie->DeInit();
    return 1;
}

std::shared_ptr<CDie> CDevice::GetDieByDieId(int nDieId)
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    for (const auto& pDie : m_vDie)
    {
        const bool bQk16 = pDie->m_pSmi && StrEqualNoCase(pDie->m_pSmi->m_strCardType, "QK16");
        const uint32_t nWord = bQk16 ? static_cast<uint32_t>(pDie->m_tDieInfo.sys_cfg_sv.die_id_in_card)
                                     : static_cast<uint32_t>(pDie->m_tDieInfo.die_index);
        const int nRealId = static_cast<int>(nWord & 0xFF);
        LOG_PRINT(DEBUG, "Get real die id: %d, input die id: %d\n", nRealId, nDieId);
        if (nRealId == nDieId)
            return pDie;
    }
    return {};
}

std::shared_ptr<CDie> CDevice::GetFirstDie()
{
    try
    {
        for (int i = 0; i < GetDieNumber() && static_cast<uint32_t>(i) < QK_EXT_MAX_DIE; ++i)
            if (m_tExtDevInfo.die_info[i].die_present != 0)
                return GetDieByDieId(i);
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
    }
    return {};
}

int CDevice::Release()
{
    if (!m_bInited)
        LOG_PRINT(ERROR, "the CDevice class is not ready inited\n");
    ClearDie();
    return 1;
}

int CDevice::SetBelong(const std::shared_ptr<void>& ptBelong)
{
    if (!ptBelong)
    {
        LOG_PRINT(ERROR, "ptBelong buf is null.\n");
        return 0;
    }
    m_wpBelong = ptBelong;
    return 1;
}

} // namespace qktools
