#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config_json.h"
#include "log/Singleton.h"
#include "tools_logger_cores.h"

/// qklogger's application object: the die and core lists, the configuration and the run's modes.
class CLoggerApp : public qktools::CSingleton<CLoggerApp>
{
public:
    CLoggerApp() = default;
    ~CLoggerApp() override;

    /// @return 0; the VEMCU columns are collected when nEnable is not 0.
    int SetVemcuStatus(int nEnable);

    /// Appends a die record as the next row of the die list (its nListIndex is set here).
    /// @return 0, -1 when no memory can be had.
    int AddDieInfo(const T_LOG_DIE_INFO& tDie);

    /// Every collection flag to nValue, the VEMCU columns to the VEMCU option. @return 0 or -1.
    int SetAllCoreUsedFlag(int nValue);

    enum class ECoreTable { KW100, KX100 };
    /// One collection flag by the column count of a family. @return 0; -1 out of range, nothing changed.
    int SetCoreUsedFlag(ECoreTable eTable, int nRow, int nColumn, int nValue);
    /// Columns below nColumnEnd are accepted, and never one past a record's flags.
    int SetCoreUsedFlag(int nRow, int nColumn, int nValue, int nColumnEnd);

    /// Appends the cores of every die record and sets the worker count.
    /// @return 0; -1 when the core list is empty or on failure.
    int InitCoreInfoList();

    /// @return the record, or null (logged) for an index outside the list.
    T_CODE_INFO* GetCodeInfoByIndex(int nCoreIndex);
    T_LOG_DIE_INFO* GetDieInfo(int nIndex);

    int ClearDieList();
    int ClearCoreList();

    /// Defaults, then the file named by QKLOG_CFG_NAME when there is one.
    /// @return 0 (a missing or unreadable file leaves the defaults); -1 on an exception or when
    /// the configuration names a log key file that cannot be used.
    int InitConfig();
    /// @return 0 for no path or a loaded file; -1 when the file does not exist, was not
    /// loaded, or on an exception (the defaults stand).
    int ReadConfigFile(const char* pcCfgName);

    int GetSaveDay() const noexcept { return save_day; }
    int GetCfgThreadNum() const noexcept { return thread_num; }
    int GetEachLogfileSize() const noexcept { return each_logfile_size; }
    int GetLogfileBakCnt() const noexcept { return logfile_bak_cnt; }
    const char* GetLogBasePath() const noexcept { return log_base_path; }
    const char* GetDictFile() const noexcept { return dict_file; }
    bool IsCfgLoaded() const noexcept { return m_bCfgLoaded; }
    const char* GetCfgFileName() const noexcept { return m_szCfgFileName; }
    /// LOG_KEY_LOADED: GetLogKey holds the configured key; otherwise the built-in key serves.
    int GetLogKeyState() const noexcept { return m_nLogKeyState; }
    const char* GetLogKeyFile() const noexcept { return m_szLogKeyFile; }
    const uint8_t* GetLogKey() const noexcept { return m_aucLogKey; }

    int GetDieNum() const noexcept { return m_nDieNum; }
    int GetCoreNum() const noexcept { return m_nCoreNum; }
    int GetThreadNum() const noexcept { return m_nThreadNum; }

private:
    template <class T>
    int ClearRecords(std::vector<std::unique_ptr<T>>& vecRecords, int& nRecordNum);

    std::mutex m_mutex;   // guards the clearing of the lists

    int m_nCoreNum = 0;
    std::vector<std::unique_ptr<T_CODE_INFO>> m_vecCodeInfo;   // records stay put while the list grows
    int m_nThreadNum = 1;
    int m_nMcuSubDir = 1;

    bool m_bCfgLoaded = false;
    int32_t save_day = LOG_CFG_SAVE_DAY;
    int32_t thread_num = 0;
    int32_t each_logfile_size = LOG_CFG_LOGFILE_SIZE;
    int32_t logfile_bak_cnt = LOG_CFG_LOGFILE_BAK_CNT;
    char log_base_path[LOG_CFG_PATH_LEN] = {};
    char dict_file[LOG_CFG_PATH_LEN] = {};
    char m_szCfgFileName[LOG_CFG_PATH_LEN + 1] = {};
    char m_szLogKeyFile[LOG_CFG_PATH_LEN] = {};
    int m_nLogKeyState = LOG_KEY_NONE;
    uint8_t m_aucLogKey[LOG_KEY_LEN] = {};

    int m_nDieNum = 0;
    std::vector<std::unique_ptr<T_LOG_DIE_INFO>> m_vecDieInfo;

    bool m_bVemcu = false;
};
