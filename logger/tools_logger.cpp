#include "tools_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log/TextUtil.h"
#include "log/FileUtil.h"
#include "logger_log.h"
#include "driver/FieldText.h"

CLoggerApp::~CLoggerApp()
{
    ::explicit_bzero(m_aucLogKey, sizeof(m_aucLogKey));
}

int CLoggerApp::InitConfig()
{
    try
    {
        thread_num = 0;
        std::memset(dict_file, 0, sizeof(dict_file));
        m_nLogKeyState = LOG_KEY_NONE;
        m_strLogKeyWhy.clear();
        std::memset(m_szLogKeyFile, 0, sizeof(m_szLogKeyFile));
        ::explicit_bzero(m_aucLogKey, sizeof(m_aucLogKey));
        // Any failure leaves the defaults, but a file that was refused: the run it configures is not started.
        if (ReadConfigFile(std::getenv("QKLOG_CFG_NAME")) == LOG_CFG_REFUSED)
            return -1;
        if (m_nLogKeyState == LOG_KEY_UNUSABLE)
        {
            std::printf("[ERROR] log key file [%s] cannot be used: a readable file of 32 hexadecimal digits "
                        "is needed.\n",
                        qktools::ShownBytes(m_szLogKeyFile).c_str());
            // Standard output is often lost under a service manager; the cause goes where errors are kept.
            std::fprintf(stderr, "[ERROR] log key file [%s] cannot be used: %s\n",
                         qktools::ShownBytes(m_szLogKeyFile).c_str(), m_strLogKeyWhy.c_str());
            return -1;
        }
        return 0;
    }
    catch (...)
    {
        // No memory for the configuration's text: -1, the caller refuses the run as for a configuration it cannot use.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::ReadConfigFile(const char* pcCfgName)
{
    try
    {
        qktools::SetFieldCText(log_base_path, LOG_CFG_BASE_PATH);
        save_day = LOG_CFG_SAVE_DAY;
        each_logfile_size = LOG_CFG_LOGFILE_SIZE;
        logfile_bak_cnt = LOG_CFG_LOGFILE_BAK_CNT;
        if (!pcCfgName || !*pcCfgName)
        {
            LOGGER_LOG(qktools::TRACE, "  pcCfgName is null,no need load conifg file.");
            return 0;
        }
        // The length first: a path too long to be looked up would otherwise pass for a missing file.
        if (std::strlen(pcCfgName) >= LOG_CFG_NAME_MAX)
        {
            // Quoted whole, a path of any length would make one line of megabytes.
            constexpr size_t knQuoted = 256;
            const size_t nLen = std::strlen(pcCfgName);
            std::fprintf(stderr, "[ERROR] configuration file [%s... (cut: %zu characters)] (QKLOG_CFG_NAME) refused: "
                                 "its path has %d characters or more\n",
                         qktools::ShownBytes(std::string_view(pcCfgName, knQuoted)).c_str(), nLen, LOG_CFG_NAME_MAX);
            return LOG_CFG_REFUSED;
        }
        // The name is the environment's: shown with every byte that could drive a terminal escaped.
        const std::string strShown = qktools::ShownBytes(pcCfgName);
        if (!qktools::IsFileExist(pcCfgName))
        {
            const int nErr = errno;
            LOGGER_LOG(qktools::ERROR, "  pcCfgName [%s],not found conifg file.", pcCfgName);
            // The logger is silent: a file the user named and that is missing is said where it is seen,
            // with the cause when it is not plain absence (a loop of links, a directory not searchable).
            if (nErr == ENOENT)
                std::fprintf(stderr, "[WARNING] configuration file [%s] (QKLOG_CFG_NAME) not found: the defaults are "
                                     "used\n", strShown.c_str());
            else
                std::fprintf(stderr, "[WARNING] configuration file [%s] (QKLOG_CFG_NAME) cannot be reached (%s): the "
                                     "defaults are used\n", strShown.c_str(), std::strerror(nErr));
            return -1;
        }
        T_LOG_CONFIG tCfg{};
        (void)InitLogConfig(tCfg, pcCfgName);   // the loaded flag decides
        if (!tCfg.loaded)
        {
            LOGGER_LOG(qktools::ERROR, "  pcCfgName is load error,please check config file.");
            if (tCfg.refusal.empty())
                return -1;
            std::fprintf(stderr, "[ERROR] configuration file [%s] (QKLOG_CFG_NAME) refused: it %s\n", strShown.c_str(),
                         tCfg.refusal.c_str());
            return LOG_CFG_REFUSED;
        }
        for (const std::string& strNote : tCfg.notes)
            std::fprintf(stderr, "[WARNING] configuration file [%s]: %s\n", strShown.c_str(),
                         qktools::ShownBytes(strNote).c_str());
        qktools::SetFieldCText(m_szCfgFileName, pcCfgName);
        save_day = tCfg.save_day;
        thread_num = tCfg.thread_num;
        each_logfile_size = tCfg.each_logfile_size;
        logfile_bak_cnt = tCfg.logfile_bak_cnt;
        qktools::SetFieldCText(log_base_path, tCfg.log_base_path);
        qktools::SetFieldCText(dict_file, tCfg.dict_file);
        qktools::SetFieldCText(m_szLogKeyFile, tCfg.log_key_file);
        m_nLogKeyState = tCfg.log_key_state;
        m_strLogKeyWhy = tCfg.log_key_why;
        std::memcpy(m_aucLogKey, tCfg.log_key, sizeof(m_aucLogKey));
        m_bCfgLoaded = true;
        LOGGER_LOG(qktools::TRACE, "  end");
        return 0;
    }
    catch (...)
    {
        // No memory while the file is taken: -1, as for a file that cannot be read.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::SetVemcuStatus(int nEnable)
{
    m_bVemcu = nEnable != 0;
    return 0;
}

int CLoggerApp::AddDieInfo(const T_LOG_DIE_INFO& tDie)
{
    try
    {
        auto pDie = std::make_unique<T_LOG_DIE_INFO>(tDie);
        LOGGER_LOG(qktools::INFO, " malloc var ptr = %p", static_cast<void*>(pDie.get()));
        pDie->nListIndex = m_nDieNum;
        m_vecDieInfo.push_back(std::move(pDie));
        ++m_nDieNum;
        return 0;
    }
    catch (...)
    {
        // No memory for the die's record: the die is not collected, and -1 tells the caller so.
        LOGGER_ABNORMAL_RETURN(PrintLine);
        return -1;
    }
}

int CLoggerApp::SetAllCoreUsedFlag(int nValue)
{
    try
    {
        for (const auto& pDie : m_vecDieInfo)
        {
            const qktools::EBoardFamily eFamily = qktools::BoardFamily(pDie->nBoardType);
            const ECoreTable eTable = eFamily == qktools::EBoardFamily::KX100 ? ECoreTable::KX100 : ECoreTable::KW100;
            const int nColumns = static_cast<int>(qktools::LogRingFamily(eFamily).nCores);
            for (int nColumn = 0; nColumn < nColumns; ++nColumn)
                SetCoreUsedFlag(eTable, pDie->nListIndex, nColumn,
                                IsVemcuColumn(eFamily, nColumn) ? (m_bVemcu ? 1 : 0) : nValue);
        }
        return 0;
    }
    catch (...)
    {
        // A die table that throws: -1; the flags set before it stand.
        LOGGER_ABNORMAL_RETURN(Print);
        return -1;
    }
}

int CLoggerApp::SetCoreUsedFlag(ECoreTable eTable, int nRow, int nColumn, int nValue)
{
    const qktools::EBoardFamily eFamily = eTable == ECoreTable::KX100 ? qktools::EBoardFamily::KX100 : qktools::EBoardFamily::KW100;
    return SetCoreUsedFlag(nRow, nColumn, nValue, static_cast<int>(qktools::LogRingFamily(eFamily).nCores));
}

int CLoggerApp::SetCoreUsedFlag(int nRow, int nColumn, int nValue, int nColumnEnd)
{
    // A caller's bound above the record's flags must not let a column run past them.
    if (nRow < 0 || nRow >= m_nDieNum || nColumn < 0 || nColumn >= nColumnEnd || nColumn >= LOG_MAX_CORE_NUM)
        return -1;
    m_vecDieInfo[static_cast<size_t>(nRow)]->nCoreFlag[nColumn] = nValue;
    return 0;
}

int CLoggerApp::InitCoreInfoList()
{
    try
    {
        const long nOnlineCpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (const auto& pDie : m_vecDieInfo)
        {
            const std::span<const T_CORE_SLOT> spanCores = CoreColumnsOf(qktools::BoardFamily(pDie->nBoardType));
            for (size_t nColumn = 0; nColumn < spanCores.size(); ++nColumn)
            {
                auto pCore = std::make_unique<T_CODE_INFO>();
                LOGGER_LOG(qktools::INFO, " malloc var ptr = %p", static_cast<void*>(pCore.get()));
                pCore->nCoreIndex = m_nCoreNum;
                pCore->usCoreId = spanCores[nColumn].usCoreId;
                pCore->nDieId = pDie->nDieId;
                pCore->nDevId = pDie->nDevId;
                pCore->nDieIndex = pDie->nDieIndex;
                pCore->nCorePos = static_cast<int32_t>(nColumn);
                pCore->nCoreFlag = pDie->nCoreFlag[nColumn];
                FormatCoreName(pCore->szCoreName, spanCores[nColumn], m_nMcuSubDir != 0);
                m_vecCodeInfo.push_back(std::move(pCore));
                ++m_nCoreNum;
            }
        }
        m_nThreadNum = CalcThreadNum(thread_num, m_nCoreNum, nOnlineCpus);
        return m_nCoreNum == 0 ? -1 : 0;
    }
    catch (...)
    {
        // No memory for a core's record: -1, as for a host without cores, ends the start.
        LOGGER_ABNORMAL_RETURN(PrintLine);
        return -1;
    }
}

T_CODE_INFO* CLoggerApp::GetCodeInfoByIndex(int nCoreIndex)
{
    if (nCoreIndex < 0 || nCoreIndex >= m_nCoreNum)
    {
        LOGGER_LOG(qktools::ERROR, " nCoreIndex = %d is  unknown\n", nCoreIndex);
        return nullptr;
    }
    return m_vecCodeInfo[static_cast<size_t>(nCoreIndex)].get();
}

T_LOG_DIE_INFO* CLoggerApp::GetDieInfo(int nIndex)
{
    if (nIndex < 0 || nIndex >= m_nDieNum)
    {
        LOGGER_LOG(qktools::ERROR, " nCoreIndex = %d is  unknown\n", nIndex);
        return nullptr;
    }
    return m_vecDieInfo[static_cast<size_t>(nIndex)].get();
}

int CLoggerApp::GetPcieInfo(T_LOG_DIE_INFO* ptDies, int nCount)
{
    if (!ptDies || nCount == 0)
        return -1;
    if (m_nDieNum == 0)
        (void)SetPcieInfo();
    int nCopied = 0;
    for (const auto& pDie : m_vecDieInfo)
    {
        if (nCopied >= nCount)
            break;
        ptDies[nCopied++] = *pDie;
    }
    return nCopied;
}

int CLoggerApp::ClearDieList()
{
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_vecDieDevice.clear();
    }
    return ClearRecords(m_vecDieInfo, m_nDieNum);
}

int CLoggerApp::ClearCoreList()
{
    return ClearRecords(m_vecCodeInfo, m_nCoreNum);
}

template <class T>
int CLoggerApp::ClearRecords(std::vector<std::unique_ptr<T>>& vecRecords, int& nRecordNum)
{
    try
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        for (const auto& pRecord : vecRecords)
            LOGGER_LOG(qktools::INFO, " free var ptr = %p", static_cast<void*>(pRecord.get()));
        vecRecords.clear();
        nRecordNum = 0;
        return 0;
    }
    catch (...)
    {
        // A lock that fails (std::system_error): -1, the records are left to the next clear.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}
