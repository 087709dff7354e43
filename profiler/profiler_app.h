#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/Owners.h"
#include "profiler_exit.h"
#include "log/Singleton.h"
#include "profiler_command.h"
#include "profiler_options.h"
#include "profiler_program.h"
#include "profiler_records.h"

/// The end of a pause of nMs milliseconds from tNow; a pause too long for the clock ends never.
std::chrono::steady_clock::time_point LoopDeadline(std::chrono::steady_clock::time_point tNow, uint64_t nMs) noexcept;

/// The application object of qkprofiler: the copied options, the matched command, the die list,
/// the monitors' threads, the run flag every loop polls, and the main loop with its in-process
/// restart after a change of cards. Driven by the worker steps on the main thread.
class ProfilerApp : public qktools::CSingleton<ProfilerApp>
{
public:
    ProfilerApp();
    ~ProfilerApp() override;

    /// The build's offer (commands, options, lock and result paths); set before Init.
    void SetProgram(const T_PROFILER_PROGRAM& tProgram) { m_tProgram = tProgram; }
    const T_PROFILER_PROGRAM& Program() const { return m_tProgram; }

    // Lifecycle. 0, or -1 after a caught exception (message on standard error).
    int Init(const T_PROFILER_OPTIONS* ptOptions);
    int Start();
    int StartProfiler();
    int InitMonitor();
    int Loop();
    int Stop();
    int Terminate();
    int PollThread();
    int FlushFile();
    int Deinit();
    int DeinitDevice(bool bDestroy);
    int ClearData();
    int InitLogPath();

    // The in-process restart after a change of cards.
    int UpdateDevInfo();
    int Restop();
    int ReDeinit();
    int Reinit();
    int Restart();

    // The command stage (profiler_app_command.cpp).
    int InitCommand();
    int ConvertShortcut();
    int RegisterCommand();
    int RegisterParams();
    int CheckCommand();
    int CheckParams();
    int ShowHelp();

    // The die records (profiler_app_device.cpp).
    int InitDevice();
    int DeviceFileInit();

    // The single-process lock (profiler_app_lock.cpp).
    void LockSingleProcess();
    int CloseLockFile();

    uint8_t GetOptionFlag(uint32_t nId);
    /// The 256-byte value of a given parameter, else null.
    const char* GetParam(const std::string& strName);
    int GetPort();
    int AddThread(const std::shared_ptr<std::thread>& pThread);
    /// A monitor thread of device nDev begins and ends: PollThread waits for them within its bound.
    /// Begins before the thread is made; NoteThreadRuns, on the thread, lets a stop that gives up
    /// on it name the driver request it is in; NoteThreadEnds comes on the thread too, when it ran.
    void NoteThreadBegins(int nDev);
    void NoteThreadRuns(int nDev);
    void NoteThreadEnds(int nDev);
    int AddProcess(int nProcess);

    /// The stop of the whole run: clears the run flag for good and wakes the pause.
    /// Async-signal-safe: lock-free stores and one write.
    void RequestStop() noexcept;
    bool IsStopRequested() const noexcept { return m_bStopRequested.load(); }
    /// Sets the run flag, unless a stop was requested.
    void SetRunFlag() noexcept;
    void ClearRunFlag() noexcept { m_bRun.store(0); }
    /// Clears the run flag; true when it was set, so that of two failures ending a run at once only
    /// one says so.
    bool TakeRunFlag() noexcept { return m_bRun.exchange(0) != 0; }
    bool IsRunning() const noexcept { return m_bRun.load() != 0; }
    /// Waits nMs, or less once the run flag is cleared.
    void PauseWhileRunning(uint64_t nMs);

    /// 0, or 100 once the command was refused or could not start: the status the worker ends with.
    int ExitStatus() const noexcept { return m_nExitStatus; }
    /// Keeps the more severe of nStatus and the status set so far (100 over 1 over 0), in one atomic
    /// step: sampler threads and the main thread set it at once, and a refusal must never end as 1.
    void SetExitStatus(int nStatus) noexcept
    {
        int nNow = m_nExitStatus.load();
        while (nNow < nStatus && !m_nExitStatus.compare_exchange_weak(nNow, nStatus))
        {
        }
    }
    /// A new run: no failure yet.
    void ResetExitStatus() noexcept { m_nExitStatus = PROFILER_STATUS_OK; }

    uint8_t m_bInit = 0;
    std::atomic<uint8_t> m_bRun{0};
    std::string m_strResultPath;
    std::array<uint8_t, PROFILER_OPTION_COUNT> m_bGiven{};
    T_PROFILER_CMD m_tCmd;
    T_PROFILER_SUBCMD m_tSubCmd;
    ParamMap m_mapParam;
    std::map<std::string, T_PROFILER_CMD> m_mapCmd;
    std::map<int, ParamMap> m_mapParamSpec;
    std::map<int, std::string> m_mapOptName;
    std::vector<std::shared_ptr<T_DIE_INFO>> m_vecDieInfo;
    std::vector<std::shared_ptr<std::thread>> m_vecThread;
    std::vector<int> m_vecProcess;
    std::string m_strScript;
    std::atomic<bool> m_bFinish{false};
    uint64_t m_nLoopCount = 0;
    uint64_t m_nInterval = 1000;
    std::string m_strCommand;
    std::vector<int> m_vecDevId;
    std::vector<int> m_vecDieId;
    std::vector<int> m_vecPfnId;
    std::vector<std::string> m_vecArgs;
    std::vector<std::string> m_vecPlainArgs;
    std::vector<std::string> m_vecParamArgs;
    std::mutex m_mutex;
    int m_nLockFd = -1;
    int64_t m_nPort = 0;
    int m_nTimeout = 0;
    uint32_t m_nVideo = 0;

private:
    int ParseLoop(const std::vector<uint64_t>& vecLoop);
    bool RepeatsByItself() const;
    /// Deinit (bWhole) and ReDeinit (the device kept for a Reinit), under the lock.
    int DeinitLocked(bool bWhole);
    /// The dies, threads and processes of one run.
    void ForgetRun();

    T_PROFILER_PROGRAM m_tProgram;
    std::atomic<bool> m_bStopRequested{false};
    qktools::CUniqueFd m_oWakeFd;   // written by RequestStop; never drained: a stop is final
    std::atomic<int> m_nExitStatus{0};   // a collector thread that cannot start sets it too
    std::mutex m_mtxLive;                 // the monitor threads still running, by device
    std::condition_variable m_cvLive;
    std::multimap<int, const std::atomic<uint32_t>*> m_mapLive;   // and each one's driver request note
};

static_assert(std::atomic<uint8_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the run flags are written from signal handlers");

/// Restarts completed after a change of cards.
extern uint64_t g_nUpdateCount;
