#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoggerTestUtil.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "device/DeviceFileManage.h"
#include "driver/DevInfoLayout.h"
#include "log/Log4CxxManager.h"
#include "tools_logger.h"

namespace fs = std::filesystem;
using qktools::sim::T_SIM_HOST_DESC;

namespace {

constexpr time_t kDay = LOG_SECONDS_PER_DAY;
constexpr int knSaveDay = 3;

const std::set<std::string> kaKW100Types = {"smcu", "cmcu", "lmcu", "odsp", "vdmcu", "vemcu", "vdsp"};
const std::set<std::string> kaKX100Types = {"smcu", "cmcu", "omcu", "gmcu", "vemcu", "odsp", "vdsp", "pmcu"};

/// Every directory below pcRoot, as paths relative to it.
std::set<std::string> DirsBelow(const std::string& strRoot)
{
    std::set<std::string> setDirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(strRoot, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory())
            setDirs.insert(fs::relative(it->path(), strRoot).string());
    return setDirs;
}

/// The directories a polled die of a family gets below the day.
void AddDieDirs(std::set<std::string>& setDirs, const std::string& strDevice, int nDie,
                const std::set<std::string>& setTypes)
{
    setDirs.insert(strDevice);
    const std::string strDie = strDevice + "/die" + std::to_string(nDie);
    setDirs.insert(strDie);
    for (const std::string& strType : setTypes)
        setDirs.insert(strDie + "/" + strType);
}

/// A simulated host of one preset, a log base and a configuration file for the application.
class CAppTest : public qktools::sim::CSimFixture
{
protected:
    void SetUp() override
    {
        qktools::sim::CSimFixture::SetUp();
        Quiet();
        m_strBase = Dir() + "/logs";
        const std::string strCfg = Dir() + "/qklog.json";
        std::ofstream(strCfg) << "{\"log_base_path\": \"" << m_strBase << "\", \"save_day\": " << knSaveDay
                              << ", \"thread_num\": 2}";
        m_pCfgEnv = std::make_unique<qkloggertest::CEnvGuard>("QKLOG_CFG_NAME", strCfg.c_str());
        m_pApp = CLoggerApp::GetInstance();   // the thread pool asks the singleton for its dies
        m_pApp->SetClock([this] { return m_tNow.load(); });
    }

    void TearDown() override
    {
        if (m_pApp->IsInit())
            m_pApp->DeInit();
        // A run leaves its per-core loggers registered until the process ends; later tests reuse the ids.
        qktools::CLog4CxxManager::GetInstance()->DeleteAllLoggers();
        Quiet();
        qktools::CDeviceFileManage::GetInstance()->UnInit();
        m_pApp->SetClock({});
        m_pCfgEnv.reset();
        qktools::sim::CSimFixture::TearDown();
    }

    /// Init and Start as the worker run does, with the banner off.
    void StartApp(int nSnAsPathname = 0)
    {
        T_LOGGER_PARAM tParam{};
        tParam.nSnAsPathname = nSnAsPathname;
        ASSERT_EQ(m_pApp->Init(&tParam), 0);
        ASSERT_TRUE(m_pApp->IsInit());
        ASSERT_EQ(m_pApp->SetFileType(1), 0);
        ASSERT_EQ(m_pApp->SetVemcuStatus(1), 0);
        ASSERT_EQ(m_pApp->Start(), 0);
    }

    /// DeInit drops the default logger; the next one would be loud.
    static void Quiet() { qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger()->SetLevel(qktools::LOG_OFF); }

    std::string DayDir(time_t t) const { return m_strBase + "/" + FormatLogDay(t); }

    /// Loggers registered for the application's cores.
    int CoreLoggerCount() const
    {
        qktools::CLog4CxxManager* pLogs = qktools::CLog4CxxManager::GetInstance();
        int n = 0;
        for (int i = 0; i < m_pApp->GetCoreNum(); ++i)
            n += pLogs->GetLogger(i) != pLogs->GetDefaultLogger() ? 1 : 0;
        return n;
    }

    std::string m_strBase;
    std::atomic<time_t> m_tNow{std::time(nullptr)};
    std::unique_ptr<qkloggertest::CEnvGuard> m_pCfgEnv;
    CLoggerApp* m_pApp = nullptr;
};

// One KW100-family card of two dies, one KX100-family card with two physical functions and a VF.
class CMixedHostApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("mixed", 1); }
};

class CKX100HostApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
};

class CNoCardHostApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return T_SIM_HOST_DESC{}; }
};

class CTooNewDriverApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 1);
        st.anVersion = {3, 6, 3};
        return st;
    }
};

/// Runs the application's loop on its own thread; the destructor stops and joins it.
class CLoopRunner
{
public:
    explicit CLoopRunner(CLoggerApp& oApp) : m_oApp(oApp), m_futResult(std::async(std::launch::async, [&oApp] { return oApp.Loop(); })) {}
    ~CLoopRunner()
    {
        if (m_futResult.valid())
            Stop();
    }
    int Stop()
    {
        while (!m_oApp.IsRunning() && m_futResult.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            std::this_thread::yield();   // a stop before the loop has begun would be overwritten
        m_oApp.RequestStop();
        return m_futResult.get();
    }
    /// Waits for the loop to end by itself.
    int Result() { return m_futResult.get(); }

private:
    CLoggerApp& m_oApp;
    std::future<int> m_futResult;
};

/// Waits until fnDone holds; the limit only keeps a broken build from hanging.
template <class F>
bool Eventually(F&& fnDone)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fnDone())
    {
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void SetAge(const std::string& strPath, time_t tNow, time_t tAge)
{
    const timespec atTimes[2] = {{tNow - tAge, 0}, {tNow - tAge, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, strPath.c_str(), atTimes, 0), 0) << strPath;
}

} // namespace

TEST_F(CMixedHostApp, PolledDiesGetDirectoriesNamedByDeviceNumber)
{
    StartApp();
    // 2 x 29 KW100 cores, 3 x 17 cores of the KX100 card's functions; only physical function 0 is polled.
    EXPECT_EQ(m_pApp->GetCoreNum(), 2 * 29 + 3 * 17);
    EXPECT_EQ(CoreLoggerCount(), 29 + 29 + 17);
    std::set<std::string> setExpect;
    AddDieDirs(setExpect, "dev0", 0, kaKW100Types);
    AddDieDirs(setExpect, "dev0", 1, kaKW100Types);
    AddDieDirs(setExpect, "dev1", 0, kaKX100Types);
    EXPECT_EQ(DirsBelow(DayDir(m_tNow)), setExpect);
    std::set<std::string> setAll{FormatLogDay(m_tNow)};
    for (const std::string& str : setExpect)
        setAll.insert(FormatLogDay(m_tNow) + "/" + str);
    EXPECT_EQ(DirsBelow(m_strBase), setAll);
    EXPECT_FALSE(m_pApp->IsLoggerBusy());
}

TEST_F(CMixedHostApp, SerialNumberMode)
{
    StartApp(1);
    std::set<std::string> setExpect;
    AddDieDirs(setExpect, "QKSIM000001", 0, kaKW100Types);
    AddDieDirs(setExpect, "QKSIM000001", 1, kaKW100Types);
    AddDieDirs(setExpect, "QKSIM000002", 0, kaKX100Types);
    EXPECT_EQ(DirsBelow(DayDir(m_tNow)), setExpect);
    // Core 0's logger writes where the tree says.
    qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetLogger(0);
    ASSERT_EQ(pLog->WriteRaw("x", 1), 0);
    pLog->Flush();
    EXPECT_TRUE(fs::is_regular_file(DayDir(m_tNow) + "/QKSIM000001/die0/smcu/smcu_0.bin"));
}

TEST_F(CMixedHostApp, DayRollPrunesOnlyOldDayDirectories)
{
    StartApp();
    const time_t tStart = m_tNow;
    const std::string strToday = DayDir(tStart);
    ASSERT_TRUE(fs::is_directory(strToday + "/dev0/die0/smcu"));
    EXPECT_FALSE(m_pApp->RollDayIfNeeded()) << "the first test after the start rolls nothing";

    const time_t tNext = LocalMidnightOf(tStart) + kDay + 60;   // a minute into the next day
    fs::create_directories(m_strBase + "/20000101/dev0");
    fs::create_directories(m_strBase + "/20000102");
    fs::create_directories(m_strBase + "/notaday");
    std::ofstream(m_strBase + "/19991231") << "a file with a day's name";
    SetAge(m_strBase + "/20000101", tNext, (knSaveDay + 1) * kDay);   // older than save_day: removed
    SetAge(m_strBase + "/20000102", tNext, knSaveDay * kDay);         // save_day whole days: kept
    SetAge(m_strBase + "/notaday", tNext, 100 * kDay);
    SetAge(m_strBase + "/19991231", tNext, 100 * kDay);
    SetAge(m_strBase, tNext, 100 * kDay);                            // the base itself is never a candidate

    m_tNow = tNext;
    EXPECT_TRUE(m_pApp->RollDayIfNeeded());
    EXPECT_FALSE(m_pApp->RollDayIfNeeded());

    EXPECT_NE(DayDir(tNext), strToday);
    EXPECT_TRUE(fs::is_directory(DayDir(tNext) + "/dev1/die0/pmcu"));
    EXPECT_TRUE(fs::is_directory(strToday + "/dev0/die0/smcu")) << "yesterday's tree stays";
    EXPECT_FALSE(fs::exists(m_strBase + "/20000101"));
    for (const char* pc : {"20000102", "notaday", "19991231"})
        EXPECT_TRUE(fs::exists(m_strBase + "/" + pc)) << pc;
    qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetLogger(58);   // first KX100 core
    ASSERT_EQ(pLog->WriteRaw("x", 1), 0);
    pLog->Flush();
    EXPECT_TRUE(fs::is_regular_file(DayDir(tNext) + "/dev1/die0/smcu/smcu_0.bin"));
}

TEST_F(CMixedHostApp, LoopRollsTheDayAndStops)
{
    StartApp();
    // Local time is worked out before the loop runs: glibc's time-zone state is not for two threads.
    const time_t tNext = LocalMidnightOf(m_tNow) + kDay + 1;
    const std::string strNewDie = DayDir(tNext) + "/dev0/die1/vdsp";
    CLoopRunner oLoop(*m_pApp);
    m_tNow = tNext;
    EXPECT_TRUE(Eventually([&] { return fs::is_directory(strNewDie); }));
    EXPECT_EQ(oLoop.Stop(), 0);
}

TEST_F(CMixedHostApp, LoopEndsAfterACardChange)
{
    StartApp();
    std::string strOut;
    int nRet = -1;
    ::testing::internal::CaptureStdout();
    {
        CLoopRunner oLoop(*m_pApp);
        qktools::sim::T_SIM_CARD_DESC stCard = T_SIM_HOST_DESC::Preset("kw100", 1)->vCards.at(0);
        uint32_t nDevId = 0;
        ASSERT_EQ(qktools::sim::PlugCard(Sim(), stCard, &nDevId), 0);
        nRet = oLoop.Result();
    }
    std::fflush(stdout);
    strOut = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(nRet, LOGGER_CARD_CHANGED);
    EXPECT_FALSE(m_pApp->IsRunning());
    EXPECT_EQ(strOut, "[Warning] The hot swap behavior was found, beginning to reinit!\n");
}

TEST_F(CKX100HostApp, LoopIgnoresACardChangeOnAKX100Host)
{
    StartApp();
    CLoopRunner oLoop(*m_pApp);
    uint32_t nDevId = 0;
    ASSERT_EQ(qktools::sim::PlugCard(Sim(), T_SIM_HOST_DESC::Preset("kx100", 1)->vCards.at(0), &nDevId), 0);
    // Two card-change tests after the plug: the change has been seen at least once.
    Mark();
    EXPECT_TRUE(Eventually([&] { return Sent(qktools::QK_IOC_BASE_INFO).size() >= 2; }));
    EXPECT_EQ(oLoop.Stop(), 0);
}

TEST_F(CMixedHostApp, RepeatedInitAndDeInit)
{
    StartApp();
    T_LOGGER_PARAM tParam{};
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->Init(&tParam), 0); }),
              "the class is initialized already,return. ");
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->DeInit(), 0); }), "");
    EXPECT_FALSE(m_pApp->IsInit());
    EXPECT_EQ(m_pApp->GetDieNum(), 0);
    EXPECT_EQ(m_pApp->GetCoreNum(), 0);
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->DeInit(), 0); }),
              "The app (pid is " + std::to_string(::getpid()) + ") is not initialized ready. return.\n ");
    // The model was released, not destroyed: a new run builds it again.
    Quiet();
    StartApp();
    EXPECT_EQ(m_pApp->GetDieNum(), 5);
}

namespace {
/// In a death-test child: the limits cannot be raised back afterwards. Only the soft limit is
/// lowered, so the raise needs no privilege.
int InitWithLowFileLimit(CLoggerApp& oApp)
{
    rlimit tLimit{};
    ::getrlimit(RLIMIT_NOFILE, &tLimit);
    tLimit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &tLimit) != 0)
        return 2;
    T_LOGGER_PARAM tParam{};
    if (oApp.Init(&tParam) != 0)
        return 3;
    const rlim_t nNeed = 58 * qktools::CDeviceFileManage::GetInstance()->m_nDieNum + 512;
    if (tLimit.rlim_max != RLIM_INFINITY && tLimit.rlim_max < nNeed)
        return 0;   // the raise would need a privilege this run lacks
    ::getrlimit(RLIMIT_NOFILE, &tLimit);
    return tLimit.rlim_cur == nNeed && tLimit.rlim_max == nNeed ? 0 : 4;
}
} // namespace

TEST_F(CMixedHostApp, OpenFileLimitRaisedForTheHostsDies)
{
    EXPECT_EXIT(std::_Exit(InitWithLowFileLimit(*m_pApp)), ::testing::ExitedWithCode(0), "");
}

namespace {
struct T_NO_CARD_CASE
{
    const char* pcName;
    int32_t nHotplug;
    std::string strOut;
};
void PrintTo(const T_NO_CARD_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CNoCardInit : public CNoCardHostApp, public ::testing::WithParamInterface<T_NO_CARD_CASE>
{
};
} // namespace

TEST_P(CNoCardInit, InitSucceedsUninitialisedAndStartFails)
{
    T_LOGGER_PARAM tParam{};
    tParam.tDevParam.nHotplug = GetParam().nHotplug;
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->Init(&tParam), 0); }), GetParam().strOut);
    EXPECT_FALSE(m_pApp->IsInit());
    EXPECT_EQ(m_pApp->Start(), -1);
}
INSTANTIATE_TEST_SUITE_P(App, CNoCardInit,
                         ::testing::Values(T_NO_CARD_CASE{"Direct", 0, "[System error] No card find in system. \n"},
                                           T_NO_CARD_CASE{"Hotplug", 1,
                                                          "[WARNING] Find device list is empty, Waiting for device "
                                                          "access...\n"}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CTooNewDriverApp, InitFails)
{
    T_LOGGER_PARAM tParam{};
    const std::string strOut = qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->Init(&tParam), -1); });
    EXPECT_NE(strOut.find("[System error] Please update tools version\n"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("No card find"), std::string::npos) << strOut;
    EXPECT_FALSE(m_pApp->IsInit());
}
