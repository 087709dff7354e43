// CLoggerApp's life: Init, Start, Loop, Stop, DeInit, the banner and the small setters.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/TextUtil.h"
#include "base_lock.h"
#include "db/db_dict_info.h"
#include "device/DeviceFileManage.h"
#include "device/DeviceVersion.h"
#include "driver/DevInfoLayout.h"
#include "driver/DriverNode.h"
#include "hotplug_monitor.h"
#include "log/FileUtil.h"
#include "log/Log4CxxManager.h"
#include "log/LogManager.h"
#include "logger_log.h"
#include "logger_run.h"
#include "program/CheckedStdout.h"
#include "program/StopSignals.h"
#include "supervisor.h"
#include "driver/FieldText.h"
#include "logger_signal.h"
#include "loss_report.h"
#include "packet/task_decode_ddr.h"
#include "packet/task_decode_file.h"
#include "threads/ddr_poll.h"
#include "threads/thread_manage.h"
#include "tools_logger.h"

namespace {

constexpr const char* kpcRule = "-----------------------------------------------";
constexpr int knLoopPauseMs = 500;
constexpr int knReInitPauseMs = 1000;
constexpr int knPcieInfoLogEvery = 5;
constexpr int knPcieInfoPassWrap = 10000;
constexpr uint32_t knFilesPerDie = 58;
constexpr uint32_t knFilesBase = 512;
constexpr uint32_t knKeptPerDie = 2;   // a die's node or memory map, and its poll thread's request in flight
constexpr int knStopWaitS = qktools::kStopBoundS;   // the library's bound on every stop
static_assert(knStopWaitS == LOG_STOP_WAIT_S);
constexpr auto kStopFileGrace = std::chrono::seconds(5);   // for the workers to file what they hold after it

const char* FileTypeText(int nFileType)
{
    return nFileType != 0 ? "BIN" : "TXT";
}

std::string BaseNameOf(const char* pcPath)
{
    std::string str(pcPath);
    return qktools::GetBaseName(str.data());
}

/// The device model keeps the driver's base information even when its reader refused the driver
/// for being newer than these tools; only that refusal is no reason to wait for cards. The test
/// is the library's version check without its message, which the reader has already printed.
} // namespace

int CLoggerApp::SetLogLevel(int nLevel)
{
    try
    {
        if (qktools::CLogConfig* pCfg = qktools::CLogManager::GetInstance()->GetConfig())
            pCfg->SetLevel(nLevel);
        if (qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger())
            pLog->SetLevel(nLevel);
        return 0;
    }
    catch (...)
    {
        // A logger's manager that throws on its first making (no memory) or its lock: -1, the level stays as it was.
        LOGGER_ABNORMAL_RETURN(Print);
        return -1;
    }
}

void CLoggerApp::ClearRunState()
{
    (void)UdpClose();   // the flag goes with the channel, never without it
    m_bCfgLoaded = false;
    std::memset(m_szCfgFileName, 0, sizeof(m_szCfgFileName));
    m_bRunning = false;
    m_bLoggerBusy = true;   // no writer touches a logger before the first PrintInit has ended
    std::memset(m_szExeDir, 0, sizeof(m_szExeDir));
    std::memset(m_szFileName, 0, sizeof(m_szFileName));
    std::memset(m_szDictFileName, 0, sizeof(m_szDictFileName));
    save_day = 0;
    thread_num = 0;
    each_logfile_size = 0;
    logfile_bak_cnt = 0;
    std::memset(log_base_path, 0, sizeof(log_base_path));
    std::memset(dict_file, 0, sizeof(dict_file));
    *m_pParam = T_LOGGER_PARAM{};
}

void CLoggerApp::RaiseOpenFileLimit()
{
    const uint32_t nDies = qktools::CDeviceFileManage::GetInstance()->m_nDieNum;
    const uint32_t nNeed = knFilesPerDie * nDies + knFilesBase;
    rlimit tLimit{};
    if (::getrlimit(RLIMIT_NOFILE, &tLimit) != 0)
        return;
    const bool bEnough = tLimit.rlim_cur == RLIM_INFINITY || tLimit.rlim_cur >= nNeed;
    if (!bEnough)
    {
        const int nSoft = static_cast<int>(tLimit.rlim_cur);
        LOGGER_LOG(qktools::WARN,
                   " [WARNING] The maximum number of files[%d] that can be opened by the current process is less "
                   "than %d, Please run shell command 'ulimit -n %d' to ensure qklogger execute normally.\n",
                   nSoft, static_cast<int>(nNeed), static_cast<int>(nNeed));
        // The soft limit may always rise to the hard one: that much is taken even when the hard
        // limit itself may not be raised (no privilege), rather than the bound of a lower soft limit.
        rlimit tRaised = tLimit;
        tRaised.rlim_cur = tLimit.rlim_max == RLIM_INFINITY ? nNeed : std::min<rlim_t>(nNeed, tLimit.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &tRaised);
        tRaised.rlim_cur = nNeed;
        tRaised.rlim_max = nNeed;
        (void)::setrlimit(RLIMIT_NOFILE, &tRaised);   // a refusal leaves the raised soft limit
        if (::getrlimit(RLIMIT_NOFILE, &tLimit) != 0)
            return;
    }
    // Each core's file holds a descriptor for the whole run. Where the limit stays below what the
    // host needs, the files that do not fit are refused, and their cores' bytes said lost, rather
    // than taking the last descriptors: the device requests, the maps of the dies, the pruning and
    // the sanitizers' own checks must still get one.
    const rlim_t nKeep = knFilesBase + knKeptPerDie * nDies;
    qktools::CBrelinLog4Cxx::SetRawFileBound(
        tLimit.rlim_cur == RLIM_INFINITY ? -1
                                         : static_cast<int64_t>(tLimit.rlim_cur > nKeep ? tLimit.rlim_cur - nKeep : 0));
}

int CLoggerApp::Init(const T_LOGGER_PARAM* pParam)
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  begin");
        if (m_bInit)
        {
            std::fputs("the class is initialized already,return. ", stdout);
            return 0;
        }
        ClearRunState();
        qktools::GetExeDir(m_szExeDir, LOGGER_EXE_DIR_LEN - 1);
        // The log key is loaded below and held for the run: a core file, or a reader of this
        // process's memory, must never get it. The administrator's core-file limit stays as it is.
        (void)::prctl(PR_SET_DUMPABLE, 0);

        if (!qktools::qktools_devmgr_init(pParam ? &pParam->tDevParam : nullptr))
        {
            if (qktools::CDeviceFileManage::GetInstance()->IsDriverTooNew())
            {
                // The library said it on standard output, where a daemon's output is rarely kept.
                std::fputs("[ERROR] the driver is newer than this qklogger: please update the tools\n", stderr);
                return -1;   // restarting cannot help
            }
            if (pParam && pParam->tDevParam.nHotplug == 1)
                std::puts("[WARNING] Find device list is empty, Waiting for device access...");
            else
            {
                std::puts("[System error] No card find in system. ");
                if (const std::string strHint = qktools::qktools_no_card_hint(); !strHint.empty())
                {
                    std::fflush(stdout);
                    std::fprintf(stderr, "[ERROR] %s\n", strHint.c_str());
                }
            }
            return 0;
        }
        RaiseOpenFileLimit();
        qktools::CBrelinLog4Cxx::SetRawRecords(LogChunkRecords());
        ClearDieList();
        ClearCoreList();

        if (const int nRet = InitConfig(); nRet != 0)
        {
            std::printf("set config error nRet = [%d] .", nRet);
            return nRet;
        }
        // A collecting run that cannot write its tree would only say so later, chunk by chunk, and
        // under a misleading reason: the base is checked once here and the run ends (no restart helps).
        if (pParam && pParam->szDumpMcu[0] == '\0' && pParam->tDevParam.szDecodeFile[0] == '\0')
        {
            const char* pcBase = log_base_path[0] != '\0' ? log_base_path : LOG_CFG_BASE_PATH;
            if (const int nErr = CheckLogBase(pcBase); nErr != 0)
            {
                std::fprintf(stderr, "[ERROR] log base [%s] cannot be written: %s\n", qktools::ShownBytes(pcBase).c_str(),
                             std::strerror(nErr));
                return -1;
            }
        }
        CDictInfoOper::GetInstance()->Init();
        m_tMidnight = GetLocalMidnight();
        m_nFileType = 0;

        if (dict_file[0] != '\0')
        {
            qktools::SetFieldCText(m_szDictFileName, dict_file);
        }
        else
        {
            char acPath[1024] = {};
            std::snprintf(acPath, sizeof(acPath), "%s%c%s", m_szExeDir, '/', "dict/dict.txt");
            qktools::SetFieldCText(m_szDictFileName, acPath, LOG_CFG_PATH_LEN);
        }

        m_bTranslate = false;
        m_bDict = false;
        m_bInit = true;
        m_bPrompt = false;
        m_bVemcu = false;
        m_bDump = false;
        m_oDump.Clear();
        (void)InitDcitMap(m_szDictFileName, 1);   // the collector runs without a dictionary
        if (pParam)
            *m_pParam = *pParam;
        LOGGER_LOG(qktools::TRACE, "  end");
        return 0;
    }
    catch (...)
    {
        // No memory, or a dictionary read that throws: -1, the caller does not start the run.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::Start()
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  begin");
        int nResult = 0;
        if (m_bTranslate)
        {
            nResult = DecodeLogFile();   // nothing is collected: no list, no logger, no thread
        }
        else
        {
            if (m_nDieNum == 0)
            {
                SetPcieInfo();
                SetAllCoreUsedFlag(1);
            }
            if (InitCoreInfoList() != 0)
            {
                LOGGER_LOG(qktools::ERROR, " InitCoreInfoList error no core find nRet = [-1] .");
                return -1;
            }
            if (m_bDump)
                return DumpLogFile();   // no logger, no thread, no banner
            // Before anything is written below the base: another collector may be writing it.
            m_pTree = std::make_shared<CLogTree>();
            if (m_pTree->Open(log_base_path[0] != '\0' ? log_base_path : LOG_CFG_BASE_PATH) != 0)
                return LOG_BASE_LOCK_REFUSED;
            (void)PrintInit();
            if (ThreadPoolInit() != 0)
                return -1;
        }
        if (m_bPrompt)
            PrintfPromptMsg(nResult);
        LOGGER_LOG(qktools::TRACE, "  end");
        return nResult;
    }
    catch (...)
    {
        // No memory, or a thread or file fault thrown below: -1, the caller ends the run as for a failed start.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::Loop()
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  begin");
        if (m_bTranslate)
        {
            LOGGER_LOG(qktools::TRACE, " when translate file it is not need execute the function  end");
            return 0;
        }
        if (m_bDump)
        {
            LOGGER_LOG(qktools::TRACE, " when dump ddr data it is not need execute the function  end");
            return 0;
        }
        m_bRunning = true;
        // A stop request (signal) is seen here as well as the running flag: the handler only records it.
        while (m_bRunning && !IsStopRequested())
        {
            // Two collectors on one base rotate each other's files: the base must still be ours.
            if (m_pTree && m_pTree->Check() != 0)
            {
                m_bRunning = false;
                return LOG_BASE_LOCK_REFUSED;
            }
            (void)RollDayIfNeeded();
            CLossReport::GetInstance()->Flush(false);
            if (qktools::IsCardChanged() != 0 && m_nDieNum > 0 && qktools::BoardFamily(m_vecDieInfo[0]->nBoardType) == qktools::EBoardFamily::KW100)
            {
                // Only a supervisor starts the run again and says so; a direct run's caller says why it ends.
                m_bRunning = false;
                return LOGGER_CARD_CHANGED;
            }
            (void)WaitStopRequest(knLoopPauseMs);
        }
        LOGGER_LOG(qktools::TRACE, "  end");
        return 0;
    }
    catch (...)
    {
        // A fault thrown below the loop (no memory, a logger's fault): -1, and the caller stops the run.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::ThreadPoolInit()
{
    CThreadManage* pManage = CThreadManage::GetInstance();
    if (pManage->Init(m_nThreadNum, true, MakeDDRPollLoop([this] { return IsRunning(); })) != 0)
        return 0;
    const CLogThreadPool* pPool = pManage->GetThreadPool();
    if (pPool && pPool->Started())
        return 0;   // only no poll thread ran in time (no polled die, say): the run goes on as it did
    // A run short of a thread would leave cores uncollected or chunks with no worker to write them.
    // The poll threads read nothing before Loop sets the running flag, so ending them here leaves
    // every ring as it was for the next run.
    std::fprintf(stderr, "[ERROR] a collection thread could not be started (%s)\n",
                 pPool && !pPool->StartError().empty() ? pPool->StartError().c_str() : std::strerror(ENOMEM));
    (void)ThreadPoolDeInit();
    return -1;
}

int CLoggerApp::ThreadPoolDeInit()
{
    try
    {
        (void)CThreadManage::GetInstance()->DeInit();
        return 0;
    }
    catch (...)
    {
        // Only the thread manager's first making throws here (no memory): -1, the caller's teardown goes on.
        LOGGER_ABNORMAL_RETURN(LogBare);
        return -1;
    }
}

int CLoggerApp::Stop()
{
    LOGGER_LOG(qktools::TRACE, "  begin");
    std::vector<T_STUCK_THREAD> vStuck;
    try
    {
        // The pool's wait ends at the stop's bound and says itself what it leaves: the library's
        // watchdog leaves the end to it meanwhile.
        const qktools::CStopBoundWait oBoundWait;
        vStuck = CThreadManage::GetInstance()->DeInitBefore(qktools::StopBoundDeadline(), kStopFileGrace);
    }
    catch (...)
    {
        // A stop that throws (a failed join): the end goes on without a list of the threads left, and says its losses.
        LOGGER_ABNORMAL_RETURN(LogBare);
    }
    if (!vStuck.empty())
        EndWithoutThreads(vStuck);
    CLossReport::GetInstance()->Flush(true);   // no thread reports after the pool has ended
    LOGGER_LOG(qktools::TRACE, "  end");
    return 0;
}

void CLoggerApp::EndWithoutThreads(const std::vector<T_STUCK_THREAD>& vStuck) noexcept
{
    try
    {
        for (const T_STUCK_THREAD& tStuck : vStuck)
        {
            const std::string strCall =
                tStuck.nRequest != 0 ? "its driver request " + qktools::qktools_request_text(tStuck.nRequest) + " has not returned"
                                     : "a call that has not returned";
            // What it holds was never given back to the card: the card keeps it for the next run.
            std::fprintf(stderr,
                         "[ERROR] %s had not ended %d s after the run stopped (%s); the run ends without it, and "
                         "what it holds stays in the card's rings for the next run\n",
                         tStuck.strWho.c_str(), knStopWaitS, strCall.c_str());
        }
        CLossReport::GetInstance()->Flush(true);
    }
    catch (...)
    {
        // The end goes on: its status and the files already written say more than the lines.
    }
    int nStatus = m_nStopStatus;
    if (qktools::StdoutFailed())
        nStatus = need_supervisor(m_pParam.get()) ? LOGGER_STATUS_NO_OUTPUT : 1;
    std::fflush(nullptr);
    // No teardown: the lists, the device model and the pool are still in use by the threads left.
    // The base's lock goes with the process's descriptors.
    qktools::EndAsStopSignal();
    ::_exit(nStatus);
}

int CLoggerApp::DeInit()
{
    try
    {
        stop_hotplug_monitor();   // its card-change test must not meet the model's teardown
        if (!m_bInit)
        {
            std::printf("The app (pid is %d) is not initialized ready. return.\n ", static_cast<int>(::getpid()));
            return 0;
        }
        m_bRunning = false;
        Stop();
        m_bInit = false;
        LOGGER_LOG(qktools::TRACE, "  MonitorDeInit is ok ");
        CDictInfoOper::GetInstance()->DeInit();
        ClearDieList();
        ClearCoreList();
        qktools::qktools_devmgr_release();   // a later Init builds it again
        LOGGER_LOG(qktools::TRACE, "  trace dict deinit is ok ");
        LOGGER_LOG(qktools::TRACE, " This program terminates with the exit main. \n");
        LOGGER_LOG(qktools::TRACE, "  Bye  !\n");
        (void)PrintfDeInit();
        return 0;
    }
    catch (...)
    {
        // A teardown that throws: -1, and the caller's end goes on; what is still held is left to the process's end.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::PrintfPromptMsg(int nResult)
{
    std::puts(kpcRule);
    if (m_bTranslate)
    {
        const std::string strBase = qktools::ShownBytes(BaseNameOf(m_szFileName));
        std::puts("Translate file      ");
        std::printf("Origin file      : %s \nFile Type        : %s \n", strBase.c_str(), FileTypeText(m_nFileType));
        if (nResult == -2)
            std::printf("Translate file   : %s (The input file size is 0, stop to translate.) \n", strBase.c_str());
        else if (nResult != 0)
            std::printf("Translate file   : %s failed \n", strBase.c_str());
        else
            std::printf("Translate file   : %s succeeded \nOutput file      : decode_%s \n", strBase.c_str(),
                        strBase.c_str());
    }
    else
    {
        std::puts("Translate DDR memory to file ");
        std::printf("Save day         : %d \n", save_day);
        std::printf("File Type        : %s \n", FileTypeText(m_nFileType));
        std::printf("Log file size    : %d Bytes \n", each_logfile_size);
        std::printf("Log bak cnt      : %d \n", logfile_bak_cnt);
        std::printf("Thread number    : %d \n", m_nThreadNum);
        std::printf("Save log path    : %s \n", qktools::ShownBytes(log_base_path).c_str());
        if (m_bCfgLoaded)
            std::printf("CFG file name    : %s ,load succeeded.\n", qktools::ShownBytes(m_szCfgFileName).c_str());
    }
    std::puts(kpcRule);
    return 0;
}

int CLoggerApp::SetFileType(int nType)
{
    if (static_cast<unsigned>(nType) > 1)
        return -1;
    m_nFileType = nType;
    return 0;
}

int CLoggerApp::SetParseFile(const char* pcFile, uint32_t nType)
{
    m_bTranslate = false;
    if (!pcFile || !*pcFile)
        return 0;
    qktools::SetFieldCText(m_szFileName, pcFile, LOG_CFG_PATH_LEN);
    m_bTranslate = true;
    if (nType <= 1)
        m_nFileType = static_cast<int>(nType);
    return 0;
}

int CLoggerApp::InitDcitMap(const char* pcPath, int nQuiet)
{
    if (!pcPath || !*pcPath)
    {
        LOGGER_LOG(qktools::TRACE, "  Dictionary FileName [%s] parse failed.", pcPath ? pcPath : "");
        return 0;
    }
    if (CDictInfoOper::GetInstance()->ParseDict(pcPath))
        return 0;
    if (nQuiet != 0 && CDictInfoOper::GetInstance()->IsOutOfMemory() && !IsStopRequested())
    {
        // A missing default dictionary is nothing to say; one that is there but did not fit is.
        std::fprintf(stderr, "[WARNING] dictionary file [%s] %s: collecting without a dictionary\n",
                     qktools::ShownBytes(pcPath).c_str(),
                     CDictInfoOper::GetInstance()->GetLastError().c_str());
    }
    if (nQuiet == 0)
    {
        LOGGER_LOG(qktools::ERROR, "  Dictionary FileName [%s] parse failed.", pcPath);
        // The logger is silent: a dictionary the user named says itself why it was refused, where
        // errors are kept (standard output often goes nowhere under a service manager).
        if (!IsStopRequested())
        {
            std::fflush(stdout);
            std::fprintf(stderr, "[ERROR] dictionary file [%s] %s\n", qktools::ShownBytes(pcPath).c_str(),
                         CDictInfoOper::GetInstance()->GetLastError().c_str());
        }
    }
    return -1;
}

int CLoggerApp::LoadDictFile(const char* pcPath)
{
    if (!pcPath || !*pcPath)
        return -1;
    qktools::SetFieldCText(m_szDictFileName, pcPath, LOG_CFG_PATH_LEN);
    const int nRet = InitDcitMap(m_szDictFileName, 0);
    if (nRet != 0)
        LOGGER_LOG(qktools::WARN, " load dcit file[%s] error. ", m_szDictFileName);
    return nRet;
}

int CLoggerApp::DeInitDcitMap()
{
    try
    {
        CDictInfoOper::GetInstance()->ClearDictInfo();
        return 0;
    }
    catch (...)
    {
        // A lock that fails (std::system_error): -1, the dictionary stays loaded until the next clear.
        LOGGER_ABNORMAL_RETURN(LogBare);
        return -1;
    }
}

int CLoggerApp::DecodeLogFile()
{
    try
    {
        LOGGER_LOG(qktools::TRACE, " m_szFileName =  %s \n", m_szFileName);
        LOGGER_LOG(qktools::TRACE, " m_szDictFileName = %s \n", m_szDictFileName);
        CDecodeFileTask oTask(m_szFileName, m_nFileType);   // its buffers are freed when it goes
        oTask.Run();
        return oTask.GetResult();
    }
    catch (...)
    {
        // Init and Run say their own faults; the task's making may throw (no memory): -1, not decoded.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::ReInit()
{
    try
    {
        int nRet = 0;
        // The stop request ends the watch too: a loop that only a failed Init could end would
        // leave its thread without an owner.
        while (!IsStopRequested())
        {
            if (qktools::IsCardChanged() != 0)   // creates the device model when it is absent
            {
                std::puts("enter");
                // DeInit drops the collector's logger; its successor would start at the most
                // verbose level and print every trace line of the run.
                const qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger();
                const int nLevel = pLog ? pLog->GetLevel() : qktools::LOG_OFF;
                (void)DeInit();
                (void)SetLogLevel(nLevel);
                nRet = Init(nullptr);
                if (nRet != 0)
                    break;
            }
            (void)WaitStopRequest(knReInitPauseMs);
        }
        if (nRet != 0)
            LOGGER_LOG(qktools::ERROR, " Reinit failed!\n");
        return nRet;
    }
    catch (...)
    {
        // A fault thrown by the restart (no memory, a failed join): -1, the watch ends as for a failed Init.
        LOGGER_ABNORMAL_RETURN(Log);
        return -1;
    }
}

int CLoggerApp::InitPcieInfo()
{
    try
    {
        m_bRunning = true;
        for (int nPass = 0; qktools::qktools_devmgr_get_device_count() <= 0; ++nPass)
        {
            if (!m_bRunning || IsStopRequested())
                return -1;   // stopped before a device was there: not the success of a found one
            if (nPass == knPcieInfoPassWrap)
                nPass = 0;
            if (nPass % knPcieInfoLogEvery == 0)
                LOGGER_LOG(qktools::ERROR, "  Get pcie information failed, please check kchar node is exist.");
            (void)WaitStopRequest(knLoopPauseMs);
        }
        return 0;
    }
    catch (...)
    {
        // A device count that throws (no memory for the device model): -1, as for a stop before a device was there.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

int CLoggerApp::GetProductionVersion(char* pcBuf, int nLen)
{
    if (!pcBuf || nLen == 0)
        LOGGER_LOG(qktools::ERROR, " GetProductionVersion buf is null. ");
    // The library takes the length unsigned: a negative one would pass for a buffer of gigabytes
    // and be cleared as one.
    if (nLen < 0)
        return -5;
    return qktools::qktools_get_production_version(pcBuf, static_cast<uint32_t>(nLen));
}

int SetMaxOpenFiles(int nSoft, int nHard)
{
    if (nSoft < 0 || nHard < 0)
    {
        errno = EINVAL;
        return -1;
    }
    const rlimit tLimit{static_cast<rlim_t>(nSoft), static_cast<rlim_t>(nHard)};
    return ::setrlimit(RLIMIT_NOFILE, &tLimit);
}

