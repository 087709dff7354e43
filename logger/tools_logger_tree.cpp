// CLoggerApp's view of the device model and its log tree: the die list, the per-core loggers
// and the day roll.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "device/Device.h"
#include "device/DeviceFileManage.h"
#include "device/Die.h"
#include "device/SMI.h"
#include "driver/FieldText.h"
#include "log/FileUtil.h"
#include "log/Log4CxxManager.h"
#include "logger_log.h"
#include "threads/logger_swap.h"
#include "tools_logger.h"

int CLoggerApp::AddModelDie(const qktools::CDie& tDie)
{
    const std::shared_ptr<qktools::CDevice> pDevice = tDie.GetDevice();
    if (!pDevice)
        return -1;
    const std::string strCardType = tDie.m_pSmi ? tDie.m_pSmi->m_strCardType : std::string();
    const T_LOG_DIE_SOURCE tSrc{&tDie.m_tDieInfo, strCardType.c_str(),
                                static_cast<int32_t>(pDevice->m_tDeviceInfo.pciid.val),
                                qktools::FamilyOf(pDevice->m_tDeviceInfo)};
    if (AddDieInfo(MakeLogDieInfo(tSrc)) != 0)
        return -1;
    m_vecDieDevice.resize(static_cast<size_t>(m_nDieNum));
    m_vecDieDevice.back() = pDevice;
    return 0;
}

std::optional<T_LOG_DEVICE_FACTS> CLoggerApp::DeviceFactsOf(const T_LOG_DIE_INFO& tDie) const
{
    const auto nRow = static_cast<size_t>(tDie.nListIndex);
    const std::shared_ptr<qktools::CDevice> pDevice =
        tDie.nListIndex >= 0 && nRow < m_vecDieDevice.size() ? m_vecDieDevice[nRow].lock() : nullptr;
    if (!pDevice)
        return std::nullopt;
    const qktools::qktools_dev_info_t& tInfo = pDevice->m_tDeviceInfo;
    const uint32_t nPhysFn = tInfo.dev_vfpf_flag.is_physfn;
    const uint32_t nVirtFn = tInfo.dev_vfpf_flag.is_virtfn;
    // The device level is named by the row's card id, the number qkprofiler shows.
    return T_LOG_DEVICE_FACTS{qktools::FamilyOf(tInfo), nPhysFn == 0 && nVirtFn == 1, tInfo.sys_cfg.pfn,
                              qktools::FieldText(tInfo.unid), tDie.nDevId};
}

int CLoggerApp::SetPcieInfo()
{
    try
    {
        ClearDieList();
        qktools::CDeviceFileManage* pMgr = qktools::CDeviceFileManage::GetInstance();
        for (int i = 0; i < qktools::qktools_devmgr_get_device_count(); ++i)
        {
            const std::shared_ptr<qktools::CDevice> pDevice = pMgr->GetDeviceByIndex(i);
            if (!pDevice)
                continue;
            for (int j = 0; j < pDevice->GetDieNumber(); ++j)
            {
                const std::shared_ptr<qktools::CDie> pDie = pDevice->GetDie(j);
                if (pDie && AddModelDie(*pDie) != 0)
                    return -1;
            }
        }
        return 0;
    }
    catch (const std::exception&)
    {
        // The device model's own exception or no memory for a die: the die list stops there, said,
        // and the caller gets -1.
        LOGGER_ABNORMAL_RETURN(Print);
        return -1;
    }
}

std::string CLoggerApp::GetCurDate() const
{
    return FormatLogDay(m_fnClock());
}

time_t CLoggerApp::GetLocalMidnight() const
{
    return LocalMidnightOf(m_fnClock());
}

int CLoggerApp::PrintInit()
{
    m_bLoggerBusy = true;
    try
    {
        if (log_base_path[0] == '\0')
            std::snprintf(log_base_path, sizeof(log_base_path), "%s", LOG_CFG_BASE_PATH);
        if (!m_pTree)
        {
            // Start opens it before anything else; a caller that builds the loggers alone gets it here.
            auto pTree = std::make_shared<CLogTree>();
            if (pTree->Open(log_base_path) != 0)
            {
                m_bLoggerBusy = false;
                return -1;
            }
            m_pTree = std::move(pTree);
        }
        qktools::CLog4CxxManager* pLogs = qktools::CLog4CxxManager::GetInstance();
        // Writers hold it shared around each write: no logger is freed under one.
        std::unique_lock lk(LoggerSwapMutex());
        // Serial directories that more than one polled card would take.
        std::map<std::string, std::set<int>> mapSerialCards;
        for (const auto& pDie : m_vecDieInfo)
            if (const std::optional<T_LOG_DEVICE_FACTS> oDev = DeviceFactsOf(*pDie); oDev && IsPolledDevice(*oDev))
                mapSerialCards[SafeSerialName(oDev->strSerial)].insert(oDev->nDeviceId);
        std::set<std::string> setClaimed;   // device levels whose card was checked in this pass
        // The core list holds the cores of each die record in die-list order.
        size_t nCore = 0;
        for (size_t nRow = 0; nRow < m_vecDieInfo.size(); ++nRow)
        {
            const T_LOG_DIE_INFO& tDie = *m_vecDieInfo[nRow];
            const size_t nCoreEnd = std::min(nCore + CoreColumnsOf(qktools::BoardFamily(tDie.nBoardType)).size(), m_vecCodeInfo.size());
            const std::optional<T_LOG_DEVICE_FACTS> oDev = DeviceFactsOf(tDie);
            for (; nCore < nCoreEnd; ++nCore)
            {
                const T_CODE_INFO& tCore = *m_vecCodeInfo[nCore];
                if (!oDev)
                {
                    LOGGER_LOG(qktools::ERROR, " device pointer is null");
                    continue;
                }
                T_LOG_DEVICE_FACTS tDev = *oDev;
                if (!IsPolledDevice(tDev))
                    continue;
                tDev.bSerialShared = mapSerialCards[SafeSerialName(tDev.strSerial)].size() > 1;
                const T_CORE_LOG_PLACE tPlace{log_base_path, GetCurDate(), m_pParam->nSnAsPathname != 0,
                                              m_nMcuSubDir != 0, m_nFileType, logfile_bak_cnt};
                const T_CORE_LOG_TARGET tTarget = MakeCoreLogTarget(tPlace, tDev, tCore.nDieId, tCore.szCoreName);
                const T_CORE_DIR& tDir = tTarget.tDir;
                // Said at the start, not at a core's first chunk: a card's files moved aside.
                if (setClaimed.insert(tDir.strDay + "/" + tDir.strDev).second)
                    (void)m_pTree->Claim(tDir);
                (void)pLogs->DeleteLogger(tCore.nCoreIndex);
                auto fnOpenDir = [pTree = m_pTree, tDir](std::string& strWhy) { return pTree->OpenCoreDir(tDir, strWhy); };
                if (m_nFileType == 1)
                    (void)pLogs->AddRawLogger(tCore.nCoreIndex, tTarget.strFile.c_str(), each_logfile_size,
                                              logfile_bak_cnt, std::move(fnOpenDir));
                else
                    (void)pLogs->AddTextLogger(tCore.nCoreIndex, tTarget.strName.c_str(), tTarget.strFile.c_str(),
                                               each_logfile_size, logfile_bak_cnt, m_nConsole, std::move(fnOpenDir));
            }
        }
    }
    catch (const std::exception&)
    {
        // No memory for a core's names or logger, or a lock that failed: the pass stops at that core,
        // said, and the caller gets -1.
        LOGGER_ABNORMAL_RETURN(Print);
        m_bLoggerBusy = false;
        return -1;
    }
    m_bLoggerBusy = false;
    return 0;
}

int CLoggerApp::PrintfDeInit()
{
    try
    {
        if (m_bDump || m_bTranslate)
            return 0;
        {
            std::unique_lock lk(LoggerSwapMutex());
            for (const auto& pCore : m_vecCodeInfo)
            {
                (void)qktools::CLog4CxxManager::GetInstance()->DeleteLogger(pCore->nCoreIndex);
                LOGGER_LOG(qktools::INFO, " free var ptr = %p", static_cast<void*>(pCore.get()));
            }
        }
        (void)ClearCoreList();
        m_pTree.reset();   // the writers that shared it are gone
        (void)qktools::CLog4CxxManager::GetInstance()->DeInitDefault();
        return 0;
    }
    catch (const std::exception&)
    {
        // A lock or the loggers' teardown failed at the end of the run: what is left goes with the process.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

bool CLoggerApp::RollDayIfNeeded()
{
    const time_t tNow = m_fnClock();
    const time_t tMidnight = LocalMidnightOf(tNow);
    if (tMidnight == m_tMidnight)
        return false;
    m_tMidnight = tMidnight;
    if (m_pTree)
    {
        const int nPruned = m_pTree->PruneDays(tNow, save_day);
        if (nPruned > 0)
            LOGGER_LOG(qktools::INFO, " %d day directories older than %d days removed from [%s]", nPruned, save_day,
                       m_pTree->Base().c_str());
    }
    (void)PrintInit();
    return true;
}
