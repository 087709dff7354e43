#include "device/DeviceFileManage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>

#include "device/DevInfoParse.h"
#include "device/Device.h"
#include "device/Die.h"
#include "device/Hardware.h"
#include "driver/DriverProperty.h"
#include "log/LogManager.h"
#include "log/Owners.h"

namespace qktools {

CDeviceFileManage::CDeviceFileManage()
{
    LOG_PRINT(DEBUG, "CDeviceFileManage construction.  pid= %d \n", static_cast<int>(::getpid()));
}

CDeviceFileManage::~CDeviceFileManage()
{
    LOG_PRINT(DEBUG, "~CDeviceFileManage destruction.  pid= %d \n", static_cast<int>(::getpid()));
    UnInit();
}

int CDeviceFileManage::BuildModel()
{
    const int nRecords = static_cast<int>(m_tDrvDevInfo.size());
    // Zeroed by calloc, which leaves the pages the parse does not write (most die slots) untouched;
    // the devices share the records rather than copy them.
    auto* ptExt = static_cast<T_EXT_DEV_INFO*>(std::calloc(std::max<size_t>(m_tDrvDevInfo.size(), 1), sizeof(T_EXT_DEV_INFO)));
    if (!ptExt)
        throw std::bad_alloc();
    m_tExtDevInfo = std::shared_ptr<T_EXT_DEV_INFO[]>(ptExt, CFreeDeleter{});
    m_nExtDevInfo = 0;
    int nCards = nRecords;
    const int nRet = ParseExtDevInfo(m_tDrvDevInfo.data(), m_tExtDevInfo.get(), &nCards, &m_nDieNum);
    if (nRet < 0 || nCards == 0)
    {
        LOG_PRINT(ERROR, "parse extend dies device info failed ret = %d, device number = %d \n", nRet, nCards);
        return 0;
    }
    m_nExtDevInfo = static_cast<size_t>(nCards);
    LOG_PRINT(DEBUG, "Get die number in this host : %d\n", static_cast<int>(m_nDieNum));

    // The cards' driver-layout views share one zeroed block, as the records do: written only where
    // a view holds a field.
    auto* ptViews = static_cast<qktools_dev_info_t*>(std::calloc(m_nExtDevInfo, sizeof(qktools_dev_info_t)));
    if (!ptViews)
        throw std::bad_alloc();
    const std::shared_ptr<qktools_dev_info_t[]> pViews(ptViews, CFreeDeleter{});
    // A card's family is its own first record's, so a host that mixes families keeps each card's.
    uint32_t nKw100Cards = 0;
    for (size_t i = 0; i < m_nExtDevInfo; ++i)
    {
        if (FamilyOf(m_tExtDevInfo[i]) != EBoardFamily::KW100)
            continue;
        auto pDevice = std::make_shared<CDevice>(std::shared_ptr<T_EXT_DEV_INFO>(m_tExtDevInfo, &m_tExtDevInfo[i]),
                                                 std::shared_ptr<qktools_dev_info_t>(pViews, &pViews[i]));
        pDevice->Init();
        AddDevice(pDevice);
        ++nKw100Cards;
    }

    // Every driver record is offered: on a mixed host the KX100 records need not lead the array.
    // Their cards are numbered after the KW100-family cards, so that no two cards share an id.
    if (const int nAic = ParseAicInfo(m_tDrvDevInfo.data(), &m_tAicTable, nRecords, nKw100Cards); nAic < 0)
    {
        LOG_PRINT(ERROR, "parse device info failed ret = %d \n", nAic);
        return 0;
    }
    for (T_AIC_INFO& tCard : m_tAicTable.aic_info)
        for (T_PKG_INFO& tPkg : tCard.pkg)
            for (T_FN_INFO& tFn : tPkg.fn)
            {
                if (tFn.pf.present == 1)
                {
                    auto pDevice = MakeFunctionDevice(tFn.pf);
                    const qktools_sys_cfg_t& tCfg = tFn.pf.dev_info->sys_cfg;
                    if (tCfg.vf_active == 0 && tCfg.pfn == 0)
                    {
                        tPkg.device = pDevice;
                        if (tCfg.pkg_id == 0)
                            tCard.device = pDevice;
                    }
                }
                else if (tFn.has_vf != 1)
                {
                    continue;
                }
                for (T_FN_DEV_INFO& tVf : tFn.vf)
                    if (tVf.present == 1)
                        MakeFunctionDevice(tVf);
            }

    m_pHost = std::make_shared<CHost>();
    m_bInited = 1;
    return 1;
}

std::shared_ptr<CDevice> CDeviceFileManage::MakeFunctionDevice(T_FN_DEV_INFO& tEntry)
{
    auto pDevice = std::make_shared<CDevice>(&tEntry);
    pDevice->Init();
    tEntry.device = pDevice;
    AddDevice(pDevice);
    return pDevice;
}

int CDeviceFileManage::UnInit()
{
    if (!m_bInited)
        return 0;
    try
    {
        ClearDeviceList();
        if (m_pHost)
            m_pHost->DeInit();
        m_bInited = 0;
        CDriverProperty::GetInstance()->UnInit();
        return 1;
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return 0;
    }
}

int CDeviceFileManage::ClearDeviceList()
{
    try
    {
        std::lock_guard<std::mutex> lk(m_tMutex);
        for (const auto& pDevice : m_vDevice)
            pDevice->DeInit();
        std::vector<std::shared_ptr<CDevice>>().swap(m_vDevice);
        return 1;
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return 0;
    }
}

int CDeviceFileManage::AddDevice(const std::shared_ptr<CDevice>& ptDevice)
{
    if (!ptDevice)
    {
        LOG_PRINT(ERROR, "pcData buf is null.\n");
        return 0;
    }
    try
    {
        std::lock_guard<std::mutex> lk(m_tMutex);
        m_vDevice.push_back(ptDevice);
        return 1;
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return 0;
    }
}

} // namespace qktools
