#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "log/Singleton.h"
#include "tools_logger_cores.h"

/// qklogger's application object: the die and core lists, the configuration and the run's modes.
class CLoggerApp : public qktools::CSingleton<CLoggerApp>
{
public:
    CLoggerApp() = default;
    ~CLoggerApp() override = default;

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

    int GetDieNum() const noexcept { return m_nDieNum; }
    int GetCoreNum() const noexcept { return m_nCoreNum; }
    int GetThreadNum() const noexcept { return m_nThreadNum; }

private:
    std::mutex m_mutex;   // guards the clearing of the lists

    int m_nCoreNum = 0;
    std::vector<std::unique_ptr<T_CODE_INFO>> m_vecCodeInfo;   // records stay put while the list grows
    int m_nThreadNum = 1;
    int m_nMcuSubDir = 1;

    int32_t thread_num = 0;

    int m_nDieNum = 0;
    std::vector<std::unique_ptr<T_LOG_DIE_INFO>> m_vecDieInfo;

    bool m_bVemcu = false;
};
