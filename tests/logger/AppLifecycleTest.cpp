/*
 * Drives the logger application against simulated hosts through Init, Start, its loop, Stop and
 * DeInit, and checks the directories, return codes and console text each stage leaves. The
 * fixtures supply the application as m_pApp and its clock as m_tNow, so a test moves to the next
 * day by assigning a new time. Most of the tests compare whole directory sets or whole outputs, so
 * an extra entry fails as well as a lacking one. Hosts without a card and with a driver that is
 * too new cover the ways Init can end without a usable application.
 */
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

#include "AppTestFixture.h"
#include "LoggerTestUtil.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "device/DeviceFileManage.h"
#include "driver/DevInfoLayout.h"
#include "log/Log4CxxManager.h"
#include "tools_logger.h"

namespace fs = std::filesystem;
using qktools::sim::T_SIM_HOST_DESC;
using qkloggertest::CAppTest;
using qkloggertest::CKX100HostApp;
using qkloggertest::CLoopRunner;
using qkloggertest::CMixedHostApp;
using qkloggertest::CNoCardHostApp;
using qkloggertest::CTooNewDriverApp;
using qkloggertest::Eventually;

namespace {

constexpr time_t kDay = LOG_SECONDS_PER_DAY;
constexpr int knSaveDay = qkloggertest::CAppTest::knSaveDay;

// The directory names expected below a die of each family. They overlap but are not the same:
// lmcu, for one, occurs only here, and pmcu only in the other set.
const std::set<std::string> kaKW100Types = {"smcu", "cmcu", "lmcu", "odsp", "vdmcu", "vemcu", "vdsp"};
const std::set<std::string> kaKX100Types = {"smcu", "cmcu", "omcu", "gmcu", "vemcu", "odsp", "vdsp", "pmcu"};

using qktest::DirsBelow;

/// The directories a polled die of a family gets below the day.
void AddDieDirs(std::set<std::string>& setDirs, const std::string& strDevice, int nDie,
                const std::set<std::string>& setTypes)
{
    // Parent directories are added too, because DirsBelow is compared with the whole tree. For die
    // 0 of dev0 this gives dev0, dev0/die0 and dev0/die0/smcu and its siblings. Adding dev0 again
    // for the second die changes nothing in a set.
    setDirs.insert(strDevice);
    const std::string strDie = strDevice + "/die" + std::to_string(nDie);
    setDirs.insert(strDie);
    for (const std::string& strType : setTypes)
        setDirs.insert(strDie + "/" + strType);
}

void SetAge(const std::string& strPath, time_t tNow, time_t tAge)
{
    // Access and modification time both get the age, counted from the test's own clock. Call this
    // after filling a directory, since creating an entry inside it sets its modification time
    // anew.
    const timespec atTimes[2] = {{tNow - tAge, 0}, {tNow - tAge, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, strPath.c_str(), atTimes, 0), 0) << strPath;
}

} // namespace

TEST_F(CMixedHostApp, PolledDiesGetDirectoriesNamedByDeviceNumber)
{
    StartApp();
    // 2 x 29 KW100 cores, 3 x 17 cores of the KX100 card's functions; only physical function 0 is polled.
    EXPECT_EQ(m_pApp->GetCoreNum(), 2 * 29 + 3 * 17);
    // 75 of the 109 cores get a logger; the 34 cores of the two other functions of the KX100 card
    // do not.
    EXPECT_EQ(CoreLoggerCount(), 29 + 29 + 17);
    std::set<std::string> setExpect;
    AddDieDirs(setExpect, "dev0", 0, kaKW100Types);
    AddDieDirs(setExpect, "dev0", 1, kaKW100Types);
    AddDieDirs(setExpect, "dev1", 0, kaKX100Types);
    EXPECT_EQ(DirsBelow(DayDir(m_tNow)), setExpect);
    // The second comparison starts one level higher, so it also proves that today's directory is
    // the only one under the base.
    std::set<std::string> setAll{FormatLogDay(m_tNow)};
    for (const std::string& str : setExpect)
        setAll.insert(FormatLogDay(m_tNow) + "/" + str);
    EXPECT_EQ(DirsBelow(m_strBase), setAll);
    EXPECT_FALSE(m_pApp->IsLoggerBusy());
}

TEST_F(CMixedHostApp, SerialNumberMode)
{
    // With 1 the card's serial number takes the place of devN in the path. The two dies of one
    // card still share its directory.
    StartApp(1);
    std::set<std::string> setExpect;
    AddDieDirs(setExpect, "QKSIM000001", 0, kaKW100Types);
    AddDieDirs(setExpect, "QKSIM000001", 1, kaKW100Types);
    AddDieDirs(setExpect, "QKSIM000002", 0, kaKX100Types);
    EXPECT_EQ(DirsBelow(DayDir(m_tNow)), setExpect);
    // Core 0's logger writes where the tree says.
    qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetLogger(0);
    // One byte and a flush are enough to make the file appear, which ties the logger's path to the
    // directory tree.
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

    // Counted from local midnight, because directories are named by the local day; 60 seconds past
    // it is safely inside the new day.
    const time_t tNext = LocalMidnightOf(tStart) + kDay + 60;   // a minute into the next day
    fs::create_directories(m_strBase + "/20000101/dev0");
    fs::create_directories(m_strBase + "/20000102");
    fs::create_directories(m_strBase + "/notaday");
    // Pruning needs both a day's name and a directory: this old file and the old "notaday"
    // directory have one each and must survive.
    std::ofstream(m_strBase + "/19991231") << "a file with a day's name";
    // The two ages sit on either side of the limit: save_day + 1 days is removed, exactly save_day
    // days is kept.
    SetAge(m_strBase + "/20000101", tNext, (knSaveDay + 1) * kDay);   // older than save_day: removed
    SetAge(m_strBase + "/20000102", tNext, knSaveDay * kDay);         // save_day whole days: kept
    SetAge(m_strBase + "/notaday", tNext, 100 * kDay);
    SetAge(m_strBase + "/19991231", tNext, 100 * kDay);
    SetAge(m_strBase, tNext, 100 * kDay);                            // the base itself is never a candidate

    m_tNow = tNext;
    // The first call in the new day rolls; the second finds the day unchanged and does nothing.
    EXPECT_TRUE(m_pApp->RollDayIfNeeded());
    EXPECT_FALSE(m_pApp->RollDayIfNeeded());

    EXPECT_NE(DayDir(tNext), strToday);
    EXPECT_TRUE(fs::is_directory(DayDir(tNext) + "/dev1/die0/pmcu"));
    EXPECT_TRUE(fs::is_directory(strToday + "/dev0/die0/smcu")) << "yesterday's tree stays";
    EXPECT_FALSE(fs::exists(m_strBase + "/20000101"));
    for (const char* pc : {"20000102", "notaday", "19991231"})
        EXPECT_TRUE(fs::exists(m_strBase + "/" + pc)) << pc;
    // Cores are numbered through across the cards, so the 2 x 29 KW100 cores take 0 to 57. The
    // write below shows that the running loggers moved to the new day, not just that new
    // directories were made.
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
    // Changed only once the loop is running, so that the loop itself has to notice the new day.
    m_tNow = tNext;
    EXPECT_TRUE(Eventually([&] { return fs::is_directory(strNewDie); }));
    // A loop that is asked to stop returns 0, unlike one that ends over a card change.
    EXPECT_EQ(oLoop.Stop(), 0);
}

// Only a supervised worker is started again: the loop says so only there.
TEST_F(CMixedHostApp, LoopEndsAfterACardChange)
{
    for (const int nHotplug : {0, 1})
    {
        SCOPED_TRACE(nHotplug);
        // The start is done step by step here, since each pass needs its own hotplug flag in the
        // parameters.
        T_LOGGER_PARAM tParam{};
        tParam.tDevParam.nHotplug = nHotplug;
        tParam.nSnAsPathname = nHotplug;
        ASSERT_EQ(m_pApp->Init(&tParam), 0);
        ASSERT_EQ(m_pApp->SetFileType(1), 0);
        ASSERT_EQ(m_pApp->Start(), 0);
        std::string strOut;
        int nRet = -1;
        ::testing::internal::CaptureStdout();
        {
            // The inner block ends the runner before the captured output is read. Stop is not
            // called on it: the plugged card has to end the loop.
            CLoopRunner oLoop(*m_pApp);
            qktools::sim::T_SIM_CARD_DESC stCard = T_SIM_HOST_DESC::Preset("kw100", 1)->vCards.at(0);
            uint32_t nDevId = 0;
            ASSERT_EQ(qktools::sim::PlugCard(Sim(), stCard, &nDevId), 0);
            nRet = oLoop.Result();
        }
        // Text still held in the stdio buffer has to reach the capture before it is read.
        std::fflush(stdout);
        strOut = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(nRet, LOGGER_CARD_CHANGED);
        // Checked before Stop, so it is the loop's own end that clears the running state.
        EXPECT_FALSE(m_pApp->IsRunning());
        EXPECT_EQ(strOut, "") << "the supervisor that starts the run again says so, once";
        (void)m_pApp->Stop();
        (void)m_pApp->DeInit();
        Quiet();
    }
}

TEST_F(CKX100HostApp, LoopIgnoresACardChangeOnAKX100Host)
{
    StartApp();
    CLoopRunner oLoop(*m_pApp);
    uint32_t nDevId = 0;
    ASSERT_EQ(qktools::sim::PlugCard(Sim(), T_SIM_HOST_DESC::Preset("kx100", 1)->vCards.at(0), &nDevId), 0);
    // Two card-change tests after the plug: the change has been seen at least once.
    Mark();
    // Two requests are awaited because the first may already have been under way when the card was
    // plugged in.
    EXPECT_TRUE(Eventually([&] { return Sent(qktools::QK_IOC_BASE_INFO).size() >= 2; }));
    // Zero instead of LOGGER_CARD_CHANGED shows that the loop ended because it was told to.
    EXPECT_EQ(oLoop.Stop(), 0);
}

TEST_F(CMixedHostApp, RepeatedInitAndDeInit)
{
    StartApp();
    T_LOGGER_PARAM tParam{};
    // A second Init is no error: it returns 0, prints its notice and leaves the application
    // initialised, as the silent DeInit that follows shows.
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->Init(&tParam), 0); }),
              "the class is initialized already,return. ");
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->DeInit(), 0); }), "");
    EXPECT_FALSE(m_pApp->IsInit());
    EXPECT_EQ(m_pApp->GetDieNum(), 0);
    EXPECT_EQ(m_pApp->GetCoreNum(), 0);
    // DeInit without a matching Init also returns 0 and differs only in the message it prints.
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->DeInit(), 0); }),
              "The app (pid is " + std::to_string(::getpid()) + ") is not initialized ready. return.\n ");
    // The model was released, not destroyed: a new run builds it again.
    Quiet();
    StartApp();
    // Two KW100 dies and the three functions of the KX100 card, the same five that make up the
    // core count of a first start.
    EXPECT_EQ(m_pApp->GetDieNum(), 5);
}

namespace {
/// In a death-test child: the limits cannot be raised back afterwards. Only the soft limit is
/// lowered, so the raise needs no privilege.
int InitWithLowFileLimit(CLoggerApp& oApp)
{
    // The result becomes the exit code of the child: 0 is a pass, 2 means the limit could not be
    // lowered, 3 that Init failed, and 4 that the limits afterwards are wrong.
    rlimit tLimit{};
    ::getrlimit(RLIMIT_NOFILE, &tLimit);
    tLimit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &tLimit) != 0)
        return 2;
    T_LOGGER_PARAM tParam{};
    if (oApp.Init(&tParam) != 0)
        return 3;
    // The limit expected after Init is 58 files per die plus 512; with five dies that is 802, well
    // above the 256 set before.
    const rlim_t nNeed = 58 * qktools::CDeviceFileManage::GetInstance()->m_nDieNum + 512;
    if (tLimit.rlim_max != RLIM_INFINITY && tLimit.rlim_max < nNeed)
        return 0;   // the raise would need a privilege this run lacks
    ::getrlimit(RLIMIT_NOFILE, &tLimit);
    // Init sets the soft and the hard limit to the same value, so a higher hard limit comes down
    // as well.
    return tLimit.rlim_cur == nNeed && tLimit.rlim_max == nNeed ? 0 : 4;
}
} // namespace

TEST_F(CMixedHostApp, OpenFileLimitRaisedForTheHostsDies)
{
    // The limits change in the child process only, so other tests keep theirs. _Exit leaves
    // without running destructors of static objects or exit handlers.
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

// CNoCardHostApp is already a test fixture, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test base.
class CNoCardInit : public CNoCardHostApp, public ::testing::WithParamInterface<T_NO_CARD_CASE>
{
};
} // namespace

TEST_P(CNoCardInit, InitSucceedsUninitialisedAndStartFails)
{
    T_LOGGER_PARAM tParam{};
    tParam.tDevParam.nHotplug = GetParam().nHotplug;
    // Init returns 0 although there is no card, so its result alone does not tell whether the
    // application can be started; IsInit does. The hotplug flag changes only the message.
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
    // Unlike a host without a card, a driver that is too new makes Init itself fail.
    const std::string strOut = qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->Init(&tParam), -1); });
    EXPECT_NE(strOut.find("[System error] Please update tools version\n"), std::string::npos) << strOut;
    // The cause must be reported alone: a message about a lacking card would send the user the
    // wrong way.
    EXPECT_EQ(strOut.find("No card find"), std::string::npos) << strOut;
    EXPECT_FALSE(m_pApp->IsInit());
}
