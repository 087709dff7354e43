/*
 * Carries a run from start to end: Init copies the options, matches the command and sets up the
 * devices, Start launches the monitors, and Loop makes one pass per interval until a stop, the
 * pass count or a one-shot command ends it. Between passes the loop looks for a change of cards
 * and, on one, stops the samplers, rebuilds the die records and starts the monitors again in the
 * same process. The run flag is shared by the main thread, the samplers and the signal path:
 * ClearRunFlag can be undone by a restart, RequestStop cannot. At the end samplers are told to
 * finish and waited for before the last file is written.
 */
#include "profiler_app.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "device/DeviceFileManage.h"
#include "driver/DriverNode.h"
#include "program/CheckedStdout.h"
#include "program/StopSignals.h"
#include "log/LogManager.h"
#include "profiler_case.h"
#include "profiler_exit.h"

using namespace qktools;

uint64_t g_nUpdateCount = 0;

// Non-blocking, because RequestStop writes to it from a signal handler, which must not hang. If it
// cannot be made the run still works: PauseWhileRunning then sleeps instead of polling.
ProfilerApp::ProfilerApp() : m_oWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ProfilerApp::~ProfilerApp() = default;

void ProfilerApp::RequestStop() noexcept
{
    qktools::NoteStopTaken();   // the stop's bound starts (a signal started it already)
    // The request is stored before the run flag is cleared, and SetRunFlag sets the flag before it
    // reads the request. So whichever way the two interleave, either SetRunFlag sees the request
    // and clears the flag again, or the store of 0 below comes after its store of 1.
    m_bStopRequested.store(true);
    m_bRun.store(0);
    if (m_oWakeFd.IsOpen())
    {
        // An eventfd takes exactly eight bytes, added to its counter. The result is dropped: a
        // handler could do nothing with a failure, and a full counter is readable already.
        const uint64_t n = 1;
        (void)!::write(m_oWakeFd.Get(), &n, sizeof n);
    }
}

void ProfilerApp::SetRunFlag() noexcept
{
    m_bRun.store(1);
    // A stop that came while the flag was being set must not be undone by it.
    if (m_bStopRequested.load())
        m_bRun.store(0);
}

std::chrono::steady_clock::time_point LoopDeadline(std::chrono::steady_clock::time_point tNow, uint64_t nMs) noexcept
{
    using Clock = std::chrono::steady_clock;
    // The room left on the clock is measured first, so that the addition below cannot overflow.
    // With a 64-bit nanosecond clock it is about 9.2e12 ms at most; an nMs of UINT64_MAX exceeds
    // it and gives time_point::max(), while 1000 is simply added.
    const auto nRoomMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - tNow).count();
    if (nRoomMs <= 0 || nMs >= static_cast<uint64_t>(nRoomMs))
        return Clock::time_point::max();
    return tNow + std::chrono::milliseconds(static_cast<int64_t>(nMs));
}

void ProfilerApp::PauseWhileRunning(uint64_t nMs)
{
    using Clock = std::chrono::steady_clock;
    // One fixed end for the whole pause: slices that end early or late do not add up to a drift.
    const Clock::time_point tEnd = LoopDeadline(Clock::now(), nMs);
    while (IsRunning())
    {
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
        if (nLeft <= 0)
            return;
        // Slices of at most a second, since ClearRunFlag does not write to the wake descriptor and
        // is only noticed when the loop tests the flag again. A pause of 2500 ms waits about 1000,
        // 1000 and 500; a rest below 1 ms truncates to 0 and ends it. The cap also keeps the value
        // within poll's int.
        const int nWait = static_cast<int>(std::min<int64_t>(nLeft, 1000));
        if (m_oWakeFd.IsOpen())
        {
            pollfd tPoll{m_oWakeFd.Get(), POLLIN, 0};
            (void)::poll(&tPoll, 1, nWait);   // a signal or the stop's write ends it early
        }
        else
        {
            ::usleep(static_cast<useconds_t>(nWait) * 1000);
        }
    }
}

// Takes one or two values: the number of passes, then the interval in milliseconds. {5, 2000}
// makes five passes 2000 ms apart; {5} keeps the interval Init set. A count of 0 means no limit,
// as Loop tests the count only when it is non-zero.
int ProfilerApp::ParseLoop(const std::vector<uint64_t>& vecLoop)
{
    if (vecLoop.empty() || vecLoop.size() > 2)
    {
        std::puts("[ERROR]: Invalid parameter for [--loop]");
        EndProfiler(PROFILER_STATUS_FATAL);
    }
    m_nLoopCount = vecLoop[0];
    if (vecLoop.size() == 2)
        m_nInterval = vecLoop[1];
    return 0;
}

int ProfilerApp::Init(const T_PROFILER_OPTIONS* ptOptions)
{
    return ProfilerGuard("[ERROR]: profiler init fail(", [&] {
        std::lock_guard<std::mutex> lk(m_mutex);
        LOG_LINE(TRACE, " begin");
        // A second Init changes nothing: the options passed to it are not read until a Deinit has
        // cleared the flag.
        if (m_bInit)
        {
            LOG_LINE(DEBUG, " profiler app alreadly inited");
            return 0;
        }
        m_nInterval = 1000;
        m_nLoopCount = 0;
        m_strResultPath.clear();
        m_strCommand.clear();
        m_strScript.clear();
        m_nLockFd = -1;
        m_nPort = 0;
        m_nTimeout = 0;
        m_bFinish.store(false, std::memory_order_release);
        m_nVideo = 0;
        m_tCmd = T_PROFILER_CMD{};
        m_tSubCmd = T_PROFILER_SUBCMD{};
        ResetExitStatus();
        // Has to come before the options are copied, as it empties the same lists and the m_bGiven
        // flags.
        ClearData();

        if (ptOptions)
        {
            m_bGiven = ptOptions->bGiven;
            if (m_bGiven[OPT_LOGLEVEL])
                if (CLogConfig* pCfg = CLogManager::GetInstance()->GetConfig())
                    pCfg->SetLevel(ptOptions->nLogLevel);
            if (m_bGiven[OPT_LOOP])
                ParseLoop(ptOptions->vecLoop);
            if (m_bGiven[OPT_PORT])
                m_nPort = ptOptions->nPort;
            if (m_bGiven[OPT_TIMEOUT])
                m_nTimeout = ptOptions->nTimeout;
            if (m_bGiven[OPT_DEVICEID])
                m_vecDevId.assign(ptOptions->vecDevId.begin(), ptOptions->vecDevId.end());
            if (m_bGiven[OPT_DIEID])
                m_vecDieId.assign(ptOptions->vecDieId.begin(), ptOptions->vecDieId.end());
            if (m_bGiven[OPT_PFNID])
                m_vecPfnId.assign(ptOptions->vecPfnId.begin(), ptOptions->vecPfnId.end());
            // Positional arguments are taken over only together with a command; without one the
            // list stays empty, which ConvertShortcut relies on when it makes up a command of its
            // own.
            if (m_bGiven[OPT_COMMAND])
            {
                m_strCommand = ptOptions->strCommand;
                if (m_bGiven[OPT_POSITIONAL])
                    m_vecArgs = ptOptions->vecArgs;
            }
            if (m_bGiven[OPT_SCRIPT])
                m_strScript = ptOptions->strScript;
            if (m_bGiven[OPT_VIDEO])
            {
                // Accepts 0 to 5. A refusal here ends the program before the command is matched or
                // a device opened.
                if (ptOptions->nVideo > 5)
                {
                    std::printf("Invalid video option[%u]\n", ptOptions->nVideo);
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                m_nVideo = ptOptions->nVideo;
            }
            m_mapOptName = ptOptions->mapOptName;
        }

        // Must precede the help test: CheckCommand turns OPT_HELP on itself when a needed argument
        // is missing, and such a run prints its help without opening a device.
        InitCommand();
        if (!m_bGiven[OPT_HELP])
        {
            InitDevice();
            InitLogPath();
            ProfilerCase::GetInstance()->Init();
            // Set last, so that an exception in a step above leaves it 0 and Start refuses to run.
            m_bInit = 1;
        }
        LOG_LINE(TRACE, " end");
        return 0;
    });
}

int ProfilerApp::Start()
{
    return ProfilerGuard("[ERROR]: profiler start fail(", [&] {
        if (!m_bInit)
        {
            LOG_LINE(ERROR, " [ERROR]: profiler app not inited");
            return -1;
        }
        if (m_bGiven[OPT_HELP])
            return 0;
        StartProfiler();
        return 0;
    });
}

int ProfilerApp::StartProfiler()
{
    return ProfilerGuard("[ERROR]: start profiler fail(", [&] {
        if (!m_bInit)
        {
            LOG_LINE(ERROR, " [ERROR]: profiler app not inited");
            return -1;
        }
        // The monitors start first; Loop then keeps the calling thread until the run is over and
        // does the stopping itself.
        InitMonitor();
        Loop();
        return 0;
    });
}

int ProfilerApp::InitMonitor()
{
    return ProfilerGuard("[ERROR]: profiler monitor init fail(", [&] {
        if (!m_bGiven[OPT_COMMAND])
            return 0;
        // Held while the monitors start, so that this cannot overlap with Init, Deinit or Reinit,
        // which take the same mutex.
        std::lock_guard<std::mutex> lk(m_mutex);
        // A refusal (board type, option, a monitor this build lacks) is a failure of the run.
        if (ProfilerCase::GetInstance()->Start() != 0)
            SetExitStatus(PROFILER_STATUS_FATAL);
        return 0;
    });
}

// True for a sub-command that goes on pass after pass without --loop; one without the flag makes a
// single pass.
bool ProfilerApp::RepeatsByItself() const
{
    return (m_tSubCmd.Flags().nFlags & CMD_FLAG_REPEAT) != 0;
}

// The flag may already be clear on entry, for instance after an early stop. The passes are then
// skipped, but Stop still ends the threads and writes the file.
int ProfilerApp::Loop()
{
    return ProfilerGuard("[ERROR]: profiler loop fail(", [&] {
        uint64_t nPass = 0;
        while (IsRunning())
        {
            ProfilerCase::GetInstance()->MonitorEntry(&nPass);
            ++nPass;
            if (qktools::StdoutFailed())
            {
                SetExitStatus(PROFILER_STATUS_OUTPUT);   // what no one can read is not produced on
                break;
            }
            // Tested after the count went up and before the pause, so the last pass has no wait
            // behind it: with a count of 3, nPass reaches 3 after the third pass and the loop
            // ends.
            if (m_nLoopCount != 0 && nPass >= m_nLoopCount)
                break;
            if (!m_bGiven[OPT_LOOP] && m_bGiven[OPT_COMMAND] && !RepeatsByItself())
                break;
            PauseWhileRunning(m_nInterval);
            UpdateDevInfo();
        }
        Stop();
        return 0;
    });
}

int ProfilerApp::Stop()
{
    return ProfilerGuard("[ERROR]: profiler stop fail(", [&] {
        // The order matters: samplers see the cleared flag and leave, Terminate ends the monitors,
        // PollThread waits for the threads, and only then is the file written, when none of them
        // can still add to it.
        ClearRunFlag();
        Terminate();
        PollThread();
        // The last file has no next one to keep its events for: a run that lost them failed.
        if (FlushFile() != 0)
            SetExitStatus(PROFILER_STATUS_OUTPUT);
        return 0;
    });
}

int ProfilerApp::Terminate()
{
    return ProfilerGuard("[ERROR]: Profiler terminate fail(", [&] { return ProfilerCase::GetInstance()->Terminate(); });
}

void ProfilerApp::NoteThreadBegins(int nDev)
{
    std::lock_guard lk(m_mtxLive);
    // Null stands for a thread announced but not yet running. A multimap, because one device can
    // have several samplers.
    m_mapLive.emplace(nDev, nullptr);
}

void ProfilerApp::NoteThreadRuns(int nDev)
{
    std::lock_guard lk(m_mtxLive);
    // Entries still null are interchangeable, so the thread takes the first one of its device and
    // puts the address of its own request note there for PollThread to read.
    const auto [itFrom, itTo] = m_mapLive.equal_range(nDev);
    for (auto it = itFrom; it != itTo; ++it)
        if (!it->second)
        {
            it->second = &qktools::qktools_request_in_flight();
            return;
        }
}

void ProfilerApp::NoteThreadEnds(int nDev)
{
    {
        // Its own entry first: the note it points to goes with the thread.
        std::lock_guard lk(m_mtxLive);
        // The entry to drop is the one holding this thread's note, wherever it stands; failing
        // that the first null one, for a thread that never ran; failing that the device's first.
        // With {null, own} the null entry is picked first and then replaced by the own one. An
        // unknown device has an empty range and nothing is erased.
        const auto [itFrom, itTo] = m_mapLive.equal_range(nDev);
        auto itEnded = itTo;
        for (auto it = itFrom; it != itTo; ++it)
            if (it->second == &qktools::qktools_request_in_flight() || (!it->second && itEnded == itTo))
                itEnded = it;
        if (itEnded == itTo)
            itEnded = itFrom;
        if (itEnded != itTo)
            m_mapLive.erase(itEnded);
    }
    // After the lock is released, so that the woken PollThread can take it at once.
    m_cvLive.notify_all();
}

int ProfilerApp::PollThread()
{
    return ProfilerGuard("[ERROR]: poll thread fail(", [&] {
        {
            // A sampler stuck in a driver call would hold the stop for as long as the call: the
            // stop waits until its bound (the library's), names the devices whose samplers have not
            // ended and ends the process without them (fmon holds no data to write and leaves
            // nothing on the card).
            const qktools::CStopBoundWait oBoundWait;
            // Held through the report below as well. A sampler needs this mutex to remove its
            // entry before it ends, so the notes read there still belong to living threads.
            std::unique_lock lk(m_mtxLive);
            if (!m_cvLive.wait_until(lk, qktools::StopBoundDeadline(), [this] { return m_mapLive.empty(); }))
            {
                // Each device once, and the driver requests its samplers are held in.
                std::string strDevs;
                std::vector<std::string> vCalls;
                for (auto it = m_mapLive.begin(); it != m_mapLive.end(); ++it)
                {
                    const std::string strDev = std::to_string(it->first);
                    // The map is ordered by device, so comparing with the entry before is enough
                    // to name each once: keys 0, 0, 2 give "0, 2".
                    if (it == m_mapLive.begin() || std::prev(it)->first != it->first)
                        strDevs += (strDevs.empty() ? "" : ", ") + strDev;
                    // Null is a thread that has not run yet and 0 a thread in no request; neither
                    // adds a call. The device is put in front only when several samplers are left.
                    if (const uint32_t nRequest = it->second ? it->second->load() : 0; nRequest != 0)
                        vCalls.push_back(m_mapLive.size() == 1 ? qktools::qktools_request_text(nRequest)
                                                               : "dev " + strDev + " " + qktools::qktools_request_text(nRequest));
                }
                std::string strWhy = "a driver call that has not returned";
                if (m_mapLive.size() == 1 && vCalls.size() == 1)
                    strWhy = "its driver request " + vCalls[0] + " has not returned";
                else if (!vCalls.empty())
                {
                    strWhy = "driver requests that have not returned: ";
                    for (size_t i = 0; i < vCalls.size(); ++i)
                        strWhy += (i == 0 ? "" : ", ") + vCalls[i];
                }
                std::fprintf(stderr,
                             "[ERROR]: the samplers of dev %s had not ended %d s after the run stopped (%s); the run "
                             "ends without them\n",
                             strDevs.c_str(), qktools::kStopBoundS, strWhy.c_str());
                // _Exit does not flush the stdio buffers, so this is the last chance for output
                // already produced.
                std::fflush(nullptr);
                qktools::EndAsStopSignal();
                // Reached when the call above returns. _Exit runs no destructors or exit handlers,
                // which might wait for the stuck thread.
                std::_Exit(PROFILER_STATUS_STOP_UNBOUND);
            }
        }
        // The samplers noted have reported their end by now, so joining them is short. The
        // joinable test lets this run twice over the same list, which ForgetRun empties later.
        for (const std::shared_ptr<std::thread>& pThread : m_vecThread)
            if (pThread && pThread->joinable())
                pThread->join();
        return 0;
    });
}

int ProfilerApp::FlushFile()
{
    return ProfilerGuard("[ERROR]: Flush file fail(", [&] { return ProfilerCase::GetInstance()->WriteJsonFile(); });
}

int ProfilerApp::Deinit()
{
    return ProfilerGuard("[ERROR]: profiler deinit fail(", [&] { return DeinitLocked(true); });
}

int ProfilerApp::DeinitLocked(bool bWhole)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_bInit)
    {
        LOG_LINE(TRACE, " skip deinit");
        return 0;
    }
    if (m_bGiven[OPT_HELP])
        return 0;
    // A change of cards is no new run: the cards that stay keep their figures.
    ProfilerCase::GetInstance()->Deinit(!bWhole);
    // A whole deinit also gives up the lock file and the options. A restart keeps both, along with
    // the matched command, because Reinit does not parse them again.
    if (bWhole)
    {
        CloseLockFile();
        ClearData();
        DeinitDevice(true);
    }
    else
    {
        DeinitDevice(false);
        ForgetRun();
    }
    m_bInit = 0;
    return 0;
}

// Call it only after PollThread: destroying a std::thread that is still joinable ends the process
// through std::terminate.
void ProfilerApp::ForgetRun()
{
    m_vecDieInfo.clear();
    m_vecThread.clear();
    m_vecProcess.clear();
}

int ProfilerApp::DeinitDevice(bool bDestroy)
{
    return ProfilerGuard("[ERROR]: device deinit fail(", [&] {
        qktools_devmgr_release();
        // The manager is released but not deleted even when asked to destroy it: the singleton
        // keeps handing out its pointer, and a deleted manager would be reached through it by
        // anything that asks later in the process.
        (void)bDestroy;
        return 0;
    });
}

int ProfilerApp::ClearData()
{
    return ProfilerGuard("[ERROR]: Clear data fail(", [&] {
        ForgetRun();
        m_vecDevId.clear();
        m_vecDieId.clear();
        m_vecPfnId.clear();
        m_vecArgs.clear();
        m_vecPlainArgs.clear();
        m_vecParamArgs.clear();
        m_mapCmd.clear();
        m_mapParam.clear();
        m_mapParamSpec.clear();
        m_mapOptName.clear();
        m_bGiven.fill(0);
        return 0;
    });
}

int ProfilerApp::InitLogPath()
{
    return ProfilerGuard("[ERROR]: init log path fail(", [&] {
        std::string strDate;
        // A missing date is reported but does not stop the run: strDate stays empty and the result
        // path is the root alone.
        try
        {
            const std::time_t nNow = std::time(nullptr);
            std::tm tLocal{};
            char acDate[16] = {};
            if (!::localtime_r(&nNow, &tLocal) || std::strftime(acDate, sizeof acDate, "%Y%m%d", &tLocal) == 0)
                throw std::runtime_error("local time unavailable");
            strDate = acDate;
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "[ERROR]: get current system date fail(%s)\n", e.what());
        }
        m_strResultPath = m_tProgram.strResultRoot + strDate;
        return 0;
    });
}

int ProfilerApp::UpdateDevInfo()
{
    return ProfilerGuard("[ERROR]: Update devinfo fail(", [&] {
        if (BoardFamily(ProfilerCase::GetInstance()->GetBoardType()) == EBoardFamily::KX100)
            return 0;
        const int nStatus = IsCardChanged();
        LOG_LINE(INFO, " update dev info status=%d", nStatus);
        // A stop may have come during the pause before this call; the monitors are then left for
        // Loop to end.
        if (nStatus != 0 && IsRunning())
        {
            // Each step needs the one before: the threads end before the records are dropped, the
            // deinit clears m_bInit, without which Reinit returns early, and only then can the
            // monitors start on the new dies.
            Restop();
            ReDeinit();
            Reinit();
            Restart();
            ++g_nUpdateCount;
            LOG_LINE(INFO, " Update dev info and Restart success, update count=%llu",
                     static_cast<unsigned long long>(g_nUpdateCount));
        }
        return 0;
    });
}

// The same as Stop without the final file, as the run goes on. It uses ClearRunFlag and not
// RequestStop, so that the flag can be set again afterwards.
int ProfilerApp::Restop()
{
    return ProfilerGuard("[ERROR]: profiler Restop fail(", [&] {
        ClearRunFlag();
        Terminate();
        PollThread();
        return 0;
    });
}

int ProfilerApp::ReDeinit()
{
    return ProfilerGuard("[ERROR]: ReDeinit fail(", [&] { return DeinitLocked(false); });
}

int ProfilerApp::Reinit()
{
    return ProfilerGuard("[ERROR]: Reinit fail(", [&] {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (m_bInit)
        {
            LOG_LINE(DEBUG, " profiler app alreadly inited");
            return 0;
        }
        if (m_bGiven[OPT_HELP])
            return 0;
        // Only the dies, threads and processes start afresh; options, command and parameters are
        // those Init stored.
        ForgetRun();
        InitDevice();
        ProfilerCase::GetInstance()->Reinit();
        m_bInit = 1;
        return 0;
    });
}

int ProfilerApp::Restart()
{
    return ProfilerGuard("[ERROR]: Restart fail(", [&] {
        if (!m_bInit)
        {
            LOG_LINE(ERROR, " [ERROR]: profiler app not inited");
            return -1;
        }
        // Calls InitMonitor and not StartProfiler: this runs from inside Loop, through
        // UpdateDevInfo, and StartProfiler would nest a second loop in the first.
        if (!m_bGiven[OPT_HELP])
            InitMonitor();
        return 0;
    });
}

// An id outside the option table is logged and answered with 0, the same as an option not given.
uint8_t ProfilerApp::GetOptionFlag(uint32_t nId)
{
    try
    {
        if (nId < static_cast<uint32_t>(PROFILER_OPTION_COUNT))
            return m_bGiven[nId];
        LOG_LINE(ERROR, " option[%d] error", static_cast<int>(nId));
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[ERROR]: get option flag fail(%s)\n", e.what());
    }
    return 0;
}

const char* ProfilerApp::GetParam(const std::string& strName)
{
    try
    {
        const auto it = m_mapParam.find(strName);
        // Points into m_mapParam, so it holds only until that map is cleared or replaced. An
        // integer parameter is stored as the four raw bytes of an int32_t, not as text, so the
        // reader has to know the type.
        if (it != m_mapParam.end() && it->second.bGiven)
            return it->second.acValue.data();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[ERROR]: get param fail(%s)\n", e.what());
    }
    return nullptr;
}

int ProfilerApp::GetPort()
{
    // 0 means no port was given and becomes 65536, one above the highest port number. Other values
    // are clamped and not cut: 5000000000 gives 2147483647, where a plain cast could wrap into a
    // valid port.
    return m_nPort == 0 ? 65536 : static_cast<int>(std::clamp<int64_t>(m_nPort, INT32_MIN, INT32_MAX));
}

int ProfilerApp::AddThread(const std::shared_ptr<std::thread>& pThread)
{
    // Takes no lock: m_mutex is not recursive and InitMonitor holds it while the monitors start,
    // so a thread added from there would deadlock.
    return ProfilerGuard("[ERROR]: add thread to list fail(", [&] {
        m_vecThread.push_back(pThread);
        return 0;
    });
}

int ProfilerApp::AddProcess(int nProcess)
{
    return ProfilerGuard("[ERROR]: add process to list fail(", [&] {
        m_vecProcess.push_back(nProcess);
        return 0;
    });
}
