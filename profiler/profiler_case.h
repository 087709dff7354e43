#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "log/QktoolsJson.h"
#include "log/Singleton.h"
#include "profiler_command.h"
#include "profiler_records.h"

/// Carries out the one command ProfilerApp accepted: its device and die lists, board type and
/// card flags, the board and option checks, the start of the command's monitor and one pass of
/// the command per pass of the main loop.
class ProfilerCase : public qktools::CSingleton<ProfilerCase>
{
public:
    ProfilerCase() = default;
    ~ProfilerCase() override = default;

    int Init();
    int Reinit();
    int Configure();
    int ConfigBoardType();
    int ConfigCpuNum();
    int ConfigCardFlags();
    int BuildDevInfo();
    uint32_t GetBoardType() const { return m_nBoardType; }

    /// The command's board and option checks; -1 after the refusal's message.
    int CheckOption();
    /// Checks the command and starts its monitor; -1 when it was refused or cannot start.
    int Start();
    int SetRun();
    int SetStop();
    int MonitorEntry(uint64_t* pnPass);
    int Terminate();
    /// With bCarry (a change of cards), what the monitors measured so far is kept for the cards that stay.
    int Deinit(bool bCarry = false);
    int LockProcess();
    int WaitFinish();
    int PollFlag(int nTimeout);

    // The monitors' entries. Those whose monitor this build lacks say so and return
    // PROFILER_MONITOR_UNAVAILABLE (profiler_case_monitors.cpp).
    int StartVideo();
    int StartVgpu();
    int StartFmon();
    int StartTimeline();
    int UpdateVideo();
    int UpdateVgpu();
    int PrintFmon();
    int UpdateTimeline();
    int Query();
    int Enable();
    int Disable();
    int DdrMonitor();
    /// Says that the command's monitor is not part of this build; PROFILER_MONITOR_UNAVAILABLE.
    int MonitorUnavailable();

    // The tables (profiler_case_tables.cpp).
    int PrintDeviceList();
    int PrintDdrBandwidth();

    // JSON result files and the script runner: written with the timeline collector.
    int WriteJsonRound(uint64_t nPass);
    /// The events not yet in a file, as one more file; without bEvenEmpty, none when there are none.
    int WriteJsonFile(bool bEvenEmpty = true);
    int CreateLogPath(const std::string& strName);
    int RunScript();
    /// Ends the script's process group while it still runs (a stop before it finished), said on
    /// standard error; nothing once it has ended.
    void EndScript();
    /// Appends a copy of a timeline event to the JSON value (any thread); 0 without OPT_JSON.
    int SendJson(const rapidjson::Value& oEvent);
    int AppendJson(const qktools::CQktoolsJson& oValue);
    qktools::CQktoolsJson TakeJson();

    // Maintenance operations (profiler_case_maint.cpp); no command reaches them.
    int SetClock(int nClock, int nMhz, int nDev);
    int SetAicPinVolt(int nEntry, int nValue, int nDev);
    int PcieReboot(int bSkipPrompt);
    int PrintHelp(const T_PROFILER_SUBCMD& tSubCmd);
    int StartBandwidth();
    int StartEnable();
    int StartDisable();
    int StartQuery();

    uint8_t m_bInit = 0;
    T_PROFILER_SUBCMD m_tCmd;
    std::vector<std::shared_ptr<T_DEV_INFO>> m_vecDevInfo;
    std::vector<std::shared_ptr<T_DIE_INFO>> m_vecDieInfo;
    uint32_t m_nBoardType = 0;
    int32_t m_nCpuNum = 0;
    qktools::CQktoolsJson m_tJson;
    std::string m_strJsonDir;
    std::mutex m_mtxJson;
    uint64_t m_nJsonFileCount = 0;
};

/// What a monitor entry returns when this build has no such monitor.
constexpr int PROFILER_MONITOR_UNAVAILABLE = -2;

/// The local time now as "%Y%m%d.%H%M%S"; empty when it cannot be had.
std::string GetTimeStamp();

/// A copy of the text with every character upper-cased.
std::string ToUpper(const std::string& strText);
/// "%.2f GB/s" of nMBps / 1024 from 1 GB/s on, else "%.2f MB/s".
std::string BandwidthText(uint64_t nMBps);
