/*
 * Takes one command from set-up to shutdown. Init or Reinit picks up the die records and has
 * Configure derive the board type, CPU count and card flags; Start checks the command against the
 * board type and the given options, raises the run flag and starts a monitor where the command has
 * one. MonitorEntry then does one pass of the command per call, and Terminate and Deinit wind it
 * down. The run and finish flags live in ProfilerApp and tie the waits here to the rest of the
 * program. Init must come before Start, which relies on the command and board type it stores.
 */
#include "program/StopSignals.h"
#include "profiler_case.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "ConditionVariable.h"
#include "PerfmMonitor.h"
#include "TimeLineMonitor.h"
#include "TimelineExit.h"
#include "TraceRingProducer.h"
#include "VgpuMonitor.h"
#include "VideoMonitor.h"
#include "driver/FieldText.h"
#include "program/CheckedStdout.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_exit.h"

using namespace qktools;

std::string ToUpper(const std::string& strText)
{
    std::string str = strText;
    // std::toupper is undefined for negative values other than EOF, which a plain char above 127
    // can be, hence the cast to unsigned char.
    for (char& c : str)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return str;
}

int ProfilerCase::Init()
{
    LOG_LINE(TRACE, " begin");
    if (m_bInit)
    {
        LOG_LINE(TRACE, " skip init");
        return 0;
    }
    m_nBoardType = 0;
    m_nCpuNum = 0;
    m_nJsonFileCount = 0;
    {
        // SendJson may append from other threads, so the value is cleared under the same mutex
        // that guards it.
        std::lock_guard<std::mutex> lk(m_mtxJson);
        m_tJson.Clear();
    }
    m_vecDevInfo.clear();
    Configure();
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    m_tCmd = pApp->m_tSubCmd;
    // Taken after Configure, so the steps in Configure run before this list holds the new records.
    m_vecDieInfo = pApp->m_vecDieInfo;
    m_bInit = 1;
    LOG_LINE(TRACE, " end");
    return 0;
}

// The lighter set-up after a Deinit: it rebuilds the device and die lists but keeps the command,
// the collected JSON and the file count, which Init would reset.
int ProfilerCase::Reinit()
{
    if (m_bInit)
    {
        LOG_LINE(TRACE, " skip init");
        return 0;
    }
    m_vecDevInfo.clear();
    Configure();
    m_vecDieInfo = ProfilerApp::GetInstance()->m_vecDieInfo;
    m_bInit = 1;
    return 0;
}

// BuildDevInfo has to come first: ConfigBoardType and ConfigCardFlags loop over m_vecDevInfo,
// which Init and Reinit empty just before this call.
int ProfilerCase::Configure()
{
    return ProfilerGuard("[ERROR]: configure fail(", [&] {
        BuildDevInfo();
        ConfigBoardType();
        ConfigCpuNum();
        ConfigCardFlags();
        return 0;
    });
}

int ProfilerCase::ConfigBoardType()
{
    // One type stands for the whole system: a single KW100 device makes it 0, even among others,
    // and with no KW100 or no device at all it stays 1.
    m_nBoardType = 1;
    for (const auto& pDev : m_vecDevInfo)
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
            m_nBoardType = 0;
    LOG_LINE(INFO, " config board type=%d(%s)", m_nBoardType, ChipName(m_nBoardType));
    return 0;
}

int ProfilerCase::ConfigCpuNum()
{
    m_nCpuNum = static_cast<int32_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    // sysconf gives -1 when the count is not available, so this covers failure as well as a count
    // of zero.
    if (m_nCpuNum <= 0)
    {
        LOG_LINE(ERROR, " [ERROR]: get cpu num=%d.", m_nCpuNum);
        return -1;
    }
    LOG_LINE(INFO, " config cpu num = %d", m_nCpuNum);
    return 0;
}

int ProfilerCase::ConfigCardFlags()
{
    for (const auto& pDev : m_vecDevInfo)
    {
        const std::string strType = ToUpper(FieldText(pDev->cardtype));
        uint8_t nFlag = 0;
        // Both sides are upper-cased and searched as a substring, so "qk1m-x" matches "QK1M". The
        // first match wins, so this pass adds at most one flag to a card.
        if (strType.find(ToUpper("QK1M")) != std::string::npos)
            nFlag = CARD_FLAG_NOT_SUPPORT_AI;
        else if (strType.find(ToUpper("QM600")) != std::string::npos)
            nFlag = CARD_FLAG_NOT_SUPPORT_GFX;
        else if (strType.find(ToUpper("QK12")) != std::string::npos)
            nFlag = CARD_FLAG_QK12;
        // OR keeps flags set earlier, and if the first die is also in vecDie, applying the flag
        // twice changes nothing.
        if (pDev->pFirstDie)
            pDev->pFirstDie->nCardFlag |= nFlag;
        for (const auto& pDie : pDev->vecDie)
            pDie->nCardFlag |= nFlag;
        const uint8_t nFirst = pDev->pFirstDie ? pDev->pFirstDie->nCardFlag : 0;
        LOG_LINE(INFO, " dev[%2d], cardtype[%10s], flag.not_support.ai=%d, flag.not_support.gfx=%d", pDev->dev,
                 FieldText(pDev->cardtype).c_str(), nFirst & CARD_FLAG_NOT_SUPPORT_AI ? 1 : 0,
                 nFirst & CARD_FLAG_NOT_SUPPORT_GFX ? 1 : 0);
    }
    return 0;
}

int ProfilerCase::CheckOption()
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    LOG_LINE(INFO, " cmd=%s, args_id=[%d], args_value=[%s]", m_tCmd.strFullCmd.c_str(), m_tCmd.nValueIndex,
             m_tCmd.strValue.c_str());
    const T_PROFILER_CMD_FLAGS& tFlags = m_tCmd.Flags();
    // The range test comes first to keep the shift count below 32. Bit n of nBoardMask permits
    // board type n: a mask of 1 accepts type 0 and refuses type 1.
    if (m_nBoardType >= 32 || !(tFlags.nBoardMask >> m_nBoardType & 1))
    {
        std::printf("[ERROR]: Command [%s] not support for current board type.\n\n", m_tCmd.strFullCmd.c_str());
        return -1;
    }
    for (int nId = 0; nId < PROFILER_OPTION_COUNT; ++nId)
    {
        // Options that were not given are passed over; a given one needs its own bit in
        // nOptionMask, and the first without it refuses the command.
        if (!pApp->m_bGiven[static_cast<size_t>(nId)] || (tFlags.nOptionMask >> nId & 1))
            continue;
        const auto it = pApp->m_mapOptName.find(nId);
        std::printf("[ERROR]: Option [%s] not support for command [%s].\n\n",
                    it != pApp->m_mapOptName.end() ? it->second.c_str() : "", m_tCmd.strFullCmd.c_str());
        return -1;
    }
    return 0;
}

// The checks come before the run flag, so a refused command leaves it untouched. The flag is
// raised before WaitFinish, as PollFlag takes a cleared flag for the end and would return at once.
int ProfilerCase::Start()
{
    if (CheckOption() != 0)
        return -1;
    if (SetRun() != 0)
        return -1;
    int nRet = 0;
    switch (m_tCmd.nCmdId)
    {
    case PROFILER_CMD_VIDEO:
        nRet = StartVideo();
        break;
    case PROFILER_CMD_VGPU:
        nRet = StartVgpu();
        break;
    case PROFILER_CMD_FMON:
        nRet = StartFmon();
        break;
    case PROFILER_CMD_TIMELINE:
        nRet = StartTimeline();
        break;
    // Other commands have no monitor to start; nRet stays 0 and their work is done in
    // MonitorEntry.
    default:
        break;
    }
    if (nRet != 0)   // unavailable in this build, or its monitor could not start (said)
    {
        SetStop();
        return -1;
    }
    WaitFinish();
    return 0;
}

int ProfilerCase::SetRun()
{
    try
    {
        ProfilerApp::GetInstance()->SetRunFlag();
        return 0;
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " [ERROR]: set run fail");
    }
    return -1;
}

int ProfilerCase::SetStop()
{
    try
    {
        ProfilerApp::GetInstance()->ClearRunFlag();
        return 0;
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " [ERROR]: set stop fail");
    }
    return -1;
}

// Waits only when a script was given. Returns 0 if the end came within the first timeout and -1 if
// it came later; there is no limit on the rounds, each printing a numbered message first.
int ProfilerCase::WaitFinish()
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    if (!pApp->m_bGiven[OPT_SCRIPT])
        return 0;
    const int nTimeout = pApp->m_nTimeout;
    if (PollFlag(nTimeout) == 0)
        return 0;
    for (int k = 1;; ++k)
    {
        std::printf("[%d] polling finish flag timeout.[timeout:%ds]\n", k, nTimeout);
        if (PollFlag(nTimeout) == 0)
            return -1;
    }
}

// nTimeout counts pauses: with 3, the third pause without an end gives -1. Zero or less waits
// without limit. A cleared run flag counts as an end, just like the finish flag.
int ProfilerCase::PollFlag(int nTimeout)
{
    return ProfilerGuard("[ERROR]: Poll flag fail(", [&] {
        ProfilerApp* pApp = ProfilerApp::GetInstance();
        auto Done = [&] { return pApp->m_bFinish.load(std::memory_order_acquire) || !pApp->IsRunning(); };
        for (int nCount = 0;;)
        {
            if (Done())
                return 0;
            pApp->PauseWhileRunning(1000);
            ++nCount;
            LOG_LINE(INFO, " poll flag:%d, cnt=%d", Done() ? 1 : 0, nCount);
            if (nCount < nTimeout || nTimeout <= 0)
                continue;
            // Looks once more after the last pause, so an end that arrived during it is not
            // reported as a timeout.
            if (pApp->m_bFinish.load(std::memory_order_acquire))
                return 0;
            return pApp->IsRunning() ? -1 : 0;
        }
    });
}

int ProfilerCase::MonitorEntry(uint64_t* pnPass)
{
    return ProfilerGuard("[ERROR]: monitor entry fail(", [&] {
        switch (m_tCmd.nCmdId)
        {
        case PROFILER_CMD_LIST:
            PrintDeviceList();
            break;
        case PROFILER_CMD_VIDEO:
            UpdateVideo();
            break;
        case PROFILER_CMD_VGPU:
            UpdateVgpu();
            break;
        case PROFILER_CMD_FMON:
            PrintFmon();
            break;
        case PROFILER_CMD_BW:
            DdrMonitor();
            break;
        case PROFILER_CMD_TIMELINE:
            UpdateTimeline();
            break;
        case PROFILER_CMD_QUERY:
            Query();
            break;
        case PROFILER_CMD_ENABLE:
            Enable();
            break;
        case PROFILER_CMD_DISABLE:
            Disable();
            break;
        default:
            break;
        }
        // Comes after the switch, so the command's own pass is done before the JSON round. A null
        // pnPass is taken as pass 0.
        WriteJsonRound(pnPass ? *pnPass : 0);
        return 0;
    });
}

int ProfilerCase::Terminate()
{
    return ProfilerGuard("[ERROR]: Terminate fail(", [&] {
        LOG_LINE(TRACE, " begin");
        if (m_tCmd.nCmdId == PROFILER_CMD_FMON)
            PerfmMonitor::GetInstance()->Stop();   // the samplers see the cleared run flag now
        // A collector ends the pass it is in after the run flag clears: its last events must be in
        // before the stop writes the JSON file, and are printed as a pass's are, unless the output
        // has failed already.
        if (m_tCmd.nCmdId == PROFILER_CMD_TIMELINE)
        {
            EndScript();   // a stop before the script finished ends it too
            // A collector stuck in a driver call would hold the stop for as long as the call: the stop
            // gets the bound the fatal end has, then ends the process without it, its traces off
            // where their channels can be had and what was taken written.
            ProfilerApp::GetInstance()->ClearRunFlag();
            // Waking follows the clearing of the flag, so a woken waiter that tests it finds the
            // stop instead of going back to sleep.
            die_trace_passes::WakeAll();
            {
                // The library's bound on every stop: its watchdog leaves the end to this wait.
                const qktools::CStopBoundWait oBoundWait;
                if (!WaitCollectorThreadsEnded(qktools::StopBoundDeadline()))
                    FinishStopWithoutCollectors(PROFILER_STATUS_STOP_UNBOUND);
            }
            // The wait above has seen the threads end, so the join should not hold the stop, and
            // UpdateAfterStop then runs with no collector still adding events.
            JoinCollectorThreads();
            if (!StdoutFailed())
                TimeLineMonitor::GetInstance()->UpdateAfterStop();
        }
        LOG_LINE(TRACE, " end");
        return 0;
    });
}

// Clearing m_bInit is what lets Init or Reinit work again, and it makes a second Deinit do
// nothing. The command and JSON state are left alone for Reinit. Only PerfmMonitor is told of
// bCarry.
int ProfilerCase::Deinit(bool bCarry)
{
    if (!m_bInit)
    {
        LOG_LINE(TRACE, " skip deinit");
        return 0;
    }
    VgpuMonitor::GetInstance()->Deinit();
    VideoMonitor::GetInstance()->Deinit();
    PerfmMonitor::GetInstance()->Deinit(bCarry);
    TimeLineMonitor::GetInstance()->Deinit();
    m_vecDevInfo.clear();
    m_vecDieInfo.clear();
    m_bInit = 0;
    return 0;
}

// A return of 0 does not mean the lock is held: LockSingleProcess goes on without one when the
// file cannot be opened, and ends the process itself when another holder exists.
int ProfilerCase::LockProcess()
{
    ProfilerApp::GetInstance()->LockSingleProcess();
    return 0;
}
