#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config_json.h"
#include "log/Singleton.h"
#include "log/UdpSocket.h"
#include "log_tree.h"
#include "logger_param.h"
#include "tools_logger_cores.h"
#include "tools_logger_dump.h"

struct T_STUCK_THREAD;

#define LOGGER_CARD_CHANGED  10010   // Loop's result after a change of cards
#define LOGGER_EXE_DIR_LEN   257
#define LOGGER_DICT_PATH_LEN 513

namespace qktools {
class CDevice;
class CDie;
}

/// qklogger's application object: the die and core lists, the configuration and the run's modes.
class CLoggerApp : public qktools::CSingleton<CLoggerApp>
{
public:
    CLoggerApp() = default;
    ~CLoggerApp() override;

    /// Device model, configuration and dictionary; the lists stay empty until Start.
    /// @return 0, also when no card was found (the object then stays uninitialised and Start
    /// fails); -1 when the configuration cannot be read or the driver is newer than these tools.
    int Init(const T_LOGGER_PARAM* pParam);
    /// Builds the die and core lists, the per-core loggers and the thread pool, then the banner.
    /// In translate mode it only translates the file (DecodeLogFile) and shows the banner.
    /// @return 0; -1 when no core is found or a thread could not be started; in translate mode the
    /// translation's result, so that a failed translation is not taken for a started run.
    int Start();
    /// Until the stop request: the day roll and, every 0.5 s, the card-change test.
    /// @return 0 when stopped; LOGGER_CARD_CHANGED after a change of cards on a KW100-family
    /// host; -1 on an exception.
    int Loop();
    /// Ends the threads and says the losses. A thread that has not ended LOG_STOP_WAIT_S after the
    /// stop (a driver call that does not return) is named on standard error, and the process
    /// ends at once, with what the other threads held filed, as the stop signal would or with the
    /// stop status (SetStopStatus): the teardown would meet the structures that thread still uses.
    int Stop();
    /// The status a stop that ends the process itself ends it with (0 unless set).
    void SetStopStatus(int nStatus) noexcept { m_nStopStatus = nStatus; }
    /// Stops the threads, frees the lists, releases and destroys the device model. @return 0.
    int DeInit();
    /// Every second the card-change test; after a change DeInit and Init without an option
    /// record (the run is neither started nor looped again).
    /// @return the non-zero result of such an Init; 0 once a stop was requested (logger_signal.h).
    int ReInit();
    /// Sets the running flag and waits, 0.5 s a pass, until the device model holds a device.
    /// @return 0 when it does; -1 when the running flag was cleared or a stop was requested first.
    int InitPcieInfo();
    /// Translates the file to translate (SetParseFile) with the file type as its kind, on this
    /// thread. @return the translator's result: 0 written, -1 failed.
    int DecodeLogFile();

    /// @return 0 once the pool's threads are started; -1, said on standard error, when one could
    /// not be: those started are then ended and joined.
    int ThreadPoolInit();
    int ThreadPoolDeInit();

    /// The start-up banner; nResult is the translation's result in translate mode. @return 0.
    int PrintfPromptMsg(int nResult);

    /// Library and collector log thresholds. @return 0, -1 on an exception.
    int SetLogLevel(int nLevel);
    /// @return 0; -1 for a type other than 0 and 1 (nothing changed).
    int SetFileType(int nType);
    /// A non-empty name selects the translate mode. @return 0.
    int SetParseFile(const char* pcFile, uint32_t nType);
    /// A non-empty MCU name selects the dump mode (CDdrLogDump::SetDumpFile). @return 0.
    int SetDumpFile(const char* pcMcu, const char* pcFile, int32_t nDevice, int32_t nDie);
    /// The ring lookup of the dump over the die list (CDdrLogDump::QueryAddrFormMap).
    int QueryAddrFormMap(int32_t* pnKey, const char* pcMcu, uint64_t* pulAddr, int32_t* pnRow, uint32_t* pnSize);
    /// The dump of the request under the log cipher key (CDdrLogDump::DumpLogFile).
    int DumpLogFile();
    bool IsDump() const noexcept { return m_bDump; }
    const CDdrLogDump& GetDump() const noexcept { return m_oDump; }
    void SetPrompt(bool bPrompt) noexcept { m_bPrompt = bPrompt; }
    /// The running flag only; the loop and the poll threads leave on their next test.
    void RequestStop() noexcept { m_bRunning = false; }

    /// 0 loaded or no path; -1 failed (logged unless bQuiet).
    int InitDcitMap(const char* pcPath, int nQuiet);
    /// Makes pcPath the dictionary. @return 0, -1 for no path or a failed load.
    int LoadDictFile(const char* pcPath);
    /// Empties the dictionary. @return 0, -1 on an exception.
    int DeInitDcitMap();

    /// Opens the loopback UDP channel on nPort (1-65535), closing one already open.
    /// @return 0; -1 for a port outside that range or when the channel cannot be bound (then
    /// nothing stays open).
    int UdpOpen(int nPort);
    /// @return 0.
    int UdpClose();
    /// One datagram into pvBuf, waiting up to 1 s. Not to be called while another thread closes
    /// the channel. @return its byte count; -1 when closed, after the time-out or on failure.
    int UdpRecv(void* pvBuf, int nSize);
    /// @return the byte count sent; -1 when closed or on failure.
    int UdpSend(const void* pvData, int nLen);
    bool IsUdpOpen() const noexcept { return m_bUdp; }
    int GetUdpPort() const noexcept { return m_tUdp.m_nPort; }

    /// The production version text (qktools_get_production_version).
    /// @return the fetch result; -5 for a null buffer or a length below 64 (a negative one
    /// included); -6 when it cannot be fetched or does not fit.
    int GetProductionVersion(char* pcBuf, int nLen);

    /// Creates every polled core's directory and (re)creates its logger in today's directory.
    /// @return 0, -1 on an exception.
    int PrintInit();
    /// Removes the per-core loggers and drops the default logger. @return 0, -1 on an exception.
    int PrintfDeInit();

    /// Today's local date as "%Y%m%d" by the application's clock.
    std::string GetCurDate() const;
    /// Local midnight of today by the application's clock.
    time_t GetLocalMidnight() const;
    /// The time source of the day roll and the retention; the system clock unless a test sets one.
    void SetClock(LogClock fnClock) { m_fnClock = fnClock ? std::move(fnClock) : LogClock(SystemLogClock); }
    /// One day-roll test of the loop: at a new local midnight the old day directories are pruned
    /// and the loggers move to the new day's directory. @return true when the day rolled.
    bool RollDayIfNeeded();

    /// Builds the die list from the device model. @return 0, -1 on an exception.
    int SetPcieInfo();

    /// @return 0; the VEMCU columns are collected when nEnable is not 0.
    int SetVemcuStatus(int nEnable);

    /// Appends a die record as the next row of the die list (its nListIndex is set here).
    /// @return 0, -1 when no memory can be had.
    int AddDieInfo(const T_LOG_DIE_INFO& tDie);
    /// Appends the record of a die of the device model and keeps the function it belongs to for
    /// the row: every function of a KX100-family card carries the card's id in its dies, so the id
    /// alone cannot tell which one a row was made from. @return 0, -1 as AddDieInfo.
    int AddModelDie(const qktools::CDie& tDie);
    /// What the log tree and the poll rule need of the function a row was made from; empty for
    /// a row not made from the device model, or when that function is gone.
    std::optional<T_LOG_DEVICE_FACTS> DeviceFactsOf(const T_LOG_DIE_INFO& tDie) const;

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

    /// Copies at most nCount die records, building the die list first when it is empty.
    /// @return the number copied; -1 for a null array or a count of 0.
    int GetPcieInfo(T_LOG_DIE_INFO* ptDies, int nCount);

    int ClearDieList();
    int ClearCoreList();

    /// Defaults, then the file named by QKLOG_CFG_NAME when there is one.
    /// @return 0 (a missing or unreadable file leaves the defaults); -1 on an exception, when
    /// the file was refused, or when the configuration names a log key file that cannot be used.
    int InitConfig();
    /// Text keys given but not taken are said on standard error.
    /// @return 0 for no path or a loaded file; -1 when the file does not exist, was not
    /// loaded, or on an exception (the defaults stand); LOG_CFG_REFUSED, said on standard error,
    /// for a path of LOG_CFG_NAME_MAX characters or more and a file too large or too deeply nested.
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

    bool IsInit() const noexcept { return m_bInit; }
    bool IsRunning() const noexcept { return m_bRunning; }
    bool IsLoggerBusy() const noexcept { return m_bLoggerBusy; }
    int GetFileType() const noexcept { return m_nFileType; }
    const char* GetExeDir() const noexcept { return m_szExeDir; }
    const char* GetDictFileName() const noexcept { return m_szDictFileName; }
    const T_LOGGER_PARAM& GetParam() const noexcept { return *m_pParam; }

    int GetDieNum() const noexcept { return m_nDieNum; }
    int GetCoreNum() const noexcept { return m_nCoreNum; }
    int GetThreadNum() const noexcept { return m_nThreadNum; }

private:
    /// The die list as the dump's lookup walks it.
    std::vector<const T_LOG_DIE_INFO*> DieRecords() const;

    template <class T>
    int ClearRecords(std::vector<std::unique_ptr<T>>& vecRecords, int& nRecordNum);

    /// In a tree numbered by device id: moves aside, and says, the files another card wrote in the
    /// device directory of tDev today; once per directory of setClaimed.
    /// Raises the open-file limit, soft and hard, to what the host's dies need.
    void RaiseOpenFileLimit();
    void ClearRunState();
    /// Names the threads a stop gave up on, says the losses and ends the process. Never returns.
    [[noreturn]] void EndWithoutThreads(const std::vector<T_STUCK_THREAD>& vStuck) noexcept;
    /// Removes the per-core loggers of the core list.
    void DeleteCoreLoggers();

    std::mutex m_mutex;   // guards the clearing of the lists

    bool m_bInit = false;
    std::atomic<bool> m_bRunning{false};
    int m_nStopStatus = 0;
    std::atomic<bool> m_bLoggerBusy{false};   // the per-core loggers are being replaced
    char m_szExeDir[LOGGER_EXE_DIR_LEN] = {};
    int m_nConsole = 0;
    time_t m_tMidnight = 0;
    std::shared_ptr<CLogTree> m_pTree;   // the collecting run's log tree; the cores' writers share it
    int m_nFileType = 0;
    char m_szFileName[LOGGER_EXE_DIR_LEN] = {};
    char m_szDictFileName[LOGGER_DICT_PATH_LEN] = {};
    bool m_bTranslate = false;
    bool m_bDict = false;
    bool m_bPrompt = false;
    bool m_bDump = false;
    CDdrLogDump m_oDump;
    std::unique_ptr<T_LOGGER_PARAM> m_pParam = std::make_unique<T_LOGGER_PARAM>();   // ~580 KiB
    LogClock m_fnClock = SystemLogClock;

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
    std::string m_strLogKeyWhy;   // why a named key file cannot be used
    uint8_t m_aucLogKey[LOG_KEY_LEN] = {};

    int m_nDieNum = 0;
    std::vector<std::unique_ptr<T_LOG_DIE_INFO>> m_vecDieInfo;
    std::vector<std::weak_ptr<qktools::CDevice>> m_vecDieDevice;   // by die row, when built from the device model

    bool m_bVemcu = false;

    qktools::CUdpSocket m_tUdp;   // open and close under m_mutex, like a send
    std::atomic<bool> m_bUdp{false};
};

/// Sets the open-file limit of the process. @return 0; -1 (errno set) when refused, also for a
/// negative value, which would otherwise become an unlimited or huge limit.
int SetMaxOpenFiles(int nSoft, int nHard);
