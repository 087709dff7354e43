// The application's operations that no run of qklogger calls: the UDP channel, the production
// version, the process limits, the dictionary release, the flush of every core's logger, the
// wait for a device and the re-initialisation watch.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include "UtilTestSupport.h"
#include "AppTestFixture.h"
#include "SimDevInfo.h"
#include "SimHostEdit.h"
#include "db/db_dict_info.h"
#include "driver/RequestCodes.h"
#include "logger_facade.h"
#include "logger_signal.h"
#include "threads/worker_thread.h"

namespace fs = std::filesystem;
using qkloggertest::CAppTest;
using qkloggertest::CLoopRunner;
using qkloggertest::CMixedHostApp;
using qkloggertest::CNoCardHostApp;
using qkloggertest::Eventually;
using qktools::sim::T_SIM_HOST_DESC;

namespace {

/// A UDP socket bound to a free loopback port, which it holds until released or destroyed.
class CBoundPort
{
public:
    CBoundPort() : m_nFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in stAddr{};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof stAddr;
        if (::bind(m_nFd, reinterpret_cast<const sockaddr*>(&stAddr), sizeof stAddr) == 0 &&
            ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&stAddr), &nLen) == 0)
            m_nPort = ntohs(stAddr.sin_port);
    }
    ~CBoundPort() { Release(); }
    CBoundPort(const CBoundPort&) = delete;
    CBoundPort& operator=(const CBoundPort&) = delete;

    int Port() const { return m_nPort; }
    /// Gives the port up for the next bind (another process could take it first, which the
    /// ephemeral range makes unlikely).
    int Release()
    {
        if (m_nFd >= 0)
            ::close(std::exchange(m_nFd, -1));
        return m_nPort;
    }

private:
    int m_nFd;
    int m_nPort = 0;
};

size_t OpenFdCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& oEntry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class CAppUdpChannel : public ::testing::Test
{
protected:
    void TearDown() override { CLoggerApp::GetInstance()->UdpClose(); }
    static CLoggerApp& App() { return *CLoggerApp::GetInstance(); }
};

} // namespace

TEST_F(CAppUdpChannel, DatagramsGoRoundTheLoopback)
{
    const size_t nFds = OpenFdCount();
    const int nPort = CBoundPort().Release();
    ASSERT_GT(nPort, 0);
    ASSERT_EQ(logger_udpopen(nPort), 0);
    EXPECT_TRUE(App().IsUdpOpen());
    EXPECT_EQ(App().GetUdpPort(), nPort);
    ASSERT_EQ(logger_udpopen(nPort), 0) << "a second open replaces the first";
    EXPECT_EQ(OpenFdCount(), nFds + 2) << "the first channel's sockets were closed";

    EXPECT_EQ(App().UdpSend("hello", 5), 5);
    EXPECT_EQ(App().UdpSend("world!", 6), 6);
    char acBuf[64] = {};
    EXPECT_EQ(logger_udprecv(acBuf, sizeof acBuf), 5);
    EXPECT_EQ(std::string(acBuf, 5), "hello");
    EXPECT_EQ(logger_udprecv(acBuf, 3), 3) << "a datagram is cut to the buffer";
    EXPECT_EQ(std::string(acBuf, 3), "wor");

    EXPECT_EQ(App().UdpClose(), 0);
    EXPECT_FALSE(App().IsUdpOpen());
    EXPECT_EQ(OpenFdCount(), nFds);
    EXPECT_EQ(App().UdpSend("x", 1), -1);
    EXPECT_EQ(logger_udprecv(acBuf, sizeof acBuf), -1);
}

TEST_F(CAppUdpChannel, PortThatCannotBeBoundLeavesNothingOpen)
{
    const size_t nFds = OpenFdCount();
    CBoundPort oTaken;
    ASSERT_GT(oTaken.Port(), 0);
    for (const int nPort : {oTaken.Port(), -1, 65536, 65536 + oTaken.Port()})
    {
        EXPECT_EQ(logger_udpopen(nPort), -1) << nPort;
        EXPECT_FALSE(App().IsUdpOpen()) << nPort;
        EXPECT_EQ(OpenFdCount(), nFds + 1) << nPort;
    }
    char acBuf[8];
    EXPECT_EQ(logger_udprecv(acBuf, sizeof acBuf), -1);
}

TEST_F(CAppUdpChannel, PortZeroMeansTheDefaultPort)
{
    (void)logger_udpopen(0);   // another program may hold that port: only the choice is checked
    EXPECT_EQ(App().GetUdpPort(), 54321);
}

TEST_F(CMixedHostApp, InitClosesTheUdpChannel)
{
    ASSERT_EQ(m_pApp->UdpOpen(CBoundPort().Release()), 0);
    T_LOGGER_PARAM tParam{};
    ASSERT_EQ(m_pApp->Init(&tParam), 0);
    EXPECT_FALSE(m_pApp->IsUdpOpen());
    char acBuf[8];
    EXPECT_EQ(m_pApp->UdpRecv(acBuf, sizeof acBuf), -1);
}

TEST_F(CMixedHostApp, ProductionVersionOfTheHost)
{
    char acBuf[65];
    std::memset(acBuf, '#', sizeof acBuf);
    EXPECT_EQ(logger_getversion(acBuf, 64), 0);
    EXPECT_STREQ(acBuf, "1.8.0");
    EXPECT_EQ(acBuf[64], '#');
}

TEST_F(CMixedHostApp, ProductionVersionRefusalsAndFailure)
{
    char acBuf[64];
    std::memset(acBuf, '#', sizeof acBuf);
    EXPECT_EQ(logger_getversion(nullptr, 64), -5);
    EXPECT_EQ(logger_getversion(acBuf, 0), -5);
    EXPECT_EQ(logger_getversion(acBuf, 63), -5);
    EXPECT_EQ(logger_getversion(acBuf, -1), -5) << "never taken for a buffer of 4 GiB";
    EXPECT_EQ(acBuf[0], '#');
    EXPECT_TRUE(Sent(qktools::QK_IOC_PCIE_FETCH).empty());

    Fault("errno", qktools::QK_IOC_PCIE_FETCH, EIO);
    EXPECT_EQ(logger_getversion(acBuf, sizeof acBuf), -6);
}

namespace {

rlimit Limit(int nResource)
{
    rlimit t{};
    ::getrlimit(nResource, &t);
    return t;
}

bool LimitIs(int nResource, rlim_t nSoft, rlim_t nHard)
{
    const rlimit t = Limit(nResource);
    return t.rlim_cur == nSoft && t.rlim_max == nHard;
}

/// In a death-test child: limits lowered cannot be raised back without privilege.
int SetOpenFileLimits()
{
    if (SetMaxOpenFiles(300, 400) != 0 || !LimitIs(RLIMIT_NOFILE, 300, 400))
        return 1;
    for (const auto& [nSoft, nHard] : {std::pair{500, 400}, std::pair{-1, 400}, std::pair{300, -1}})
    {
        errno = 0;
        if (SetMaxOpenFiles(nSoft, nHard) != -1 || errno != EINVAL)
            return 2;
        if (!LimitIs(RLIMIT_NOFILE, 300, 400))
            return 3;
    }
    return 0;
}

} // namespace

TEST(ProcessLimits, OpenFileLimitsSetOrRefused)
{
    EXPECT_EXIT(std::_Exit(SetOpenFileLimits()), ::testing::ExitedWithCode(0), "");
}

// The application holds the log key from Init on: no core file may take it, whatever the limit the
// administrator set; and that limit is the administrator's, never raised.
TEST_F(CMixedHostApp, InitKeepsTheCoreLimitAndMakesTheProcessNotDumpable)
{
    const auto fnChild = [this] {
        const rlimit tStart = Limit(RLIMIT_CORE);
        const rlimit tLow{0, tStart.rlim_max};
        if (::setrlimit(RLIMIT_CORE, &tLow) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
            return 1;
        const std::string strKey = Dir() + "/log.key";
        std::ofstream(strKey) << "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
        fs::permissions(strKey, fs::perms::owner_read | fs::perms::owner_write);
        std::ofstream(Dir() + "/qklog.json") << "{\"log_base_path\": \"" << m_strBase << "\", \"log_key_file\": \""
                                             << strKey << "\"}";
        T_LOGGER_PARAM tParam{};
        if (m_pApp->Init(&tParam) != 0 || m_pApp->GetLogKeyState() != LOG_KEY_LOADED)
            return 2;
        if (!LimitIs(RLIMIT_CORE, 0, tStart.rlim_max))
            return 3;
        return ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 4;
    };
    EXPECT_EXIT(std::_Exit(fnChild()), ::testing::ExitedWithCode(0), "");
}

TEST_F(CMixedHostApp, DictionaryReleased)
{
    T_LOGGER_PARAM tParam{};
    ASSERT_EQ(m_pApp->Init(&tParam), 0);
    const std::string strDict = Dir() + "/trace.dict";
    std::ofstream(strDict) << "100 5 hello\n200 3 bye\n";
    ASSERT_EQ(m_pApp->LoadDictFile(strDict.c_str()), 0);
    ASSERT_NE(CDictInfoOper::GetInstance()->GetDictInfo(100), nullptr);
    EXPECT_EQ(m_pApp->DeInitDcitMap(), 0);
    EXPECT_EQ(CDictInfoOper::GetInstance()->GetDictInfo(100), nullptr);
    EXPECT_EQ(CDictInfoOper::GetInstance()->GetDictInfo(200), nullptr);
    EXPECT_EQ(m_pApp->DeInitDcitMap(), 0) << "an empty dictionary";
    EXPECT_EQ(m_pApp->LoadDictFile(strDict.c_str()), 0) << "the store can load again";
    EXPECT_NE(CDictInfoOper::GetInstance()->GetDictInfo(200), nullptr);
}

namespace {

/// Two KW100-family cards of two dies: 4 x 29 cores, logger ids 0..115.
class CKW100TwoCardApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 2); }

    /// The lists and per-core loggers of a start, without the thread pool: nothing but the
    /// test flushes.
    void BuildLoggers(int nFileType)
    {
        T_LOGGER_PARAM tParam{};
        ASSERT_EQ(m_pApp->Init(&tParam), 0);
        ASSERT_EQ(m_pApp->SetFileType(nFileType), 0);
        ASSERT_EQ(m_pApp->SetPcieInfo(), 0);
        ASSERT_EQ(m_pApp->SetAllCoreUsedFlag(1), 0);
        ASSERT_EQ(m_pApp->InitCoreInfoList(), 0);
        ASSERT_EQ(m_pApp->PrintInit(), 0);
    }

    /// Bytes in the day's logs of one type (".bin", ".txt").
    uintmax_t LoggedBytes(const std::string& strExt) const
    {
        uintmax_t n = 0;
        for (const auto& oEntry : fs::recursive_directory_iterator(m_strBase))
            if (oEntry.is_regular_file() && oEntry.path().extension() == strExt)
                n += oEntry.file_size();
        return n;
    }
};

} // namespace

// Chunks are written through to their files, so the flush has nothing left to move: it must pass the
// family's ids, skip one whose logger is gone, and leave what was written as it was.
TEST_F(CKW100TwoCardApp, FlushAllCoreLogsByFamily)
{
    BuildLoggers(1);
    ASSERT_EQ(m_pApp->GetDieNum(), 4);
    ASSERT_EQ(m_pApp->GetCoreNum(), 4 * 29);
    qktools::CLog4CxxManager* pLogs = qktools::CLog4CxxManager::GetInstance();
    // Core 0 lies below 4 x 17 ids, core 115 only below 4 x 29.
    for (const int nId : {0, 115})
        ASSERT_EQ(pLogs->GetLogger(nId)->WriteRaw("x", 1), 0);
    ASSERT_EQ(LoggedBytes(".bin"), 2u) << "chunks do not wait in a buffer";
    (void)pLogs->DeleteLogger(50);

    CWorkerThread oWorker;   // not started: the flush runs on the caller's thread
    for (const int nFamily : {1, 0})
    {
        oWorker.FlushAllCoreLogs(nFamily);
        EXPECT_EQ(LoggedBytes(".bin"), 2u);
    }
}

namespace {

class CTextLogPlant : public CKW100TwoCardApp, public ::testing::WithParamInterface<bool>
{
};

} // namespace

// A text log is reached through the tree as a raw one is: a link planted at a core's text file, or at
// its directory, which a run before made, is not followed when the loggers are built again; the line
// is said lost.
TEST_P(CTextLogPlant, IsNotFollowed)
{
    const bool bAtTheDirectory = GetParam();
    BuildLoggers(0);
    qktools::CLog4CxxManager* pLogs = qktools::CLog4CxxManager::GetInstance();
    pLogs->GetLogger(0)->Log(qktools::INFO, "%s", "first");
    std::vector<fs::path> vecText;
    for (const auto& oEntry : fs::recursive_directory_iterator(m_strBase))
        if (oEntry.is_regular_file() && oEntry.path().extension() == ".txt")
            vecText.push_back(oEntry.path());
    ASSERT_EQ(vecText.size(), 1u);
    const std::string strOutside = Dir() + "/outside";
    fs::create_directories(strOutside);
    std::ofstream(strOutside + "/" + vecText[0].filename().string()) << "precious";
    const fs::path oPlant = bAtTheDirectory ? vecText[0].parent_path() : vecText[0];
    fs::rename(oPlant, Dir() + "/moved");
    if (bAtTheDirectory)
        fs::create_directory_symlink(strOutside, oPlant);
    else
        fs::create_symlink(strOutside + "/" + vecText[0].filename().string(), oPlant);

    ASSERT_EQ(m_pApp->PrintInit(), 0);   // the loggers built again, as at a day's change
    ::testing::internal::CaptureStderr();
    pLogs->GetLogger(0)->Log(qktools::INFO, "%s", "second");
    (void)pLogs->DeleteLogger(0);
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    std::ifstream oIn(strOutside + "/" + vecText[0].filename().string());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oIn), {}), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(strOutside), fs::directory_iterator()), 1);
    const std::string strWhy = bAtTheDirectory ? oPlant.string() + " is a symbolic link, not followed"
                                               : "a symbolic link, not followed";
    EXPECT_NE(strErr.find(vecText[0].string() + " not written (" + strWhy + ")"), std::string::npos) << strErr;
}
INSTANTIATE_TEST_SUITE_P(TextLog, CTextLogPlant, ::testing::Bool(),
                         [](const auto& oInfo) { return std::string(oInfo.param ? "AtTheDirectory" : "AtTheFile"); });

TEST_F(CMixedHostApp, InitPcieInfoFindsTheDevices)
{
    T_LOGGER_PARAM tParam{};
    ASSERT_EQ(m_pApp->Init(&tParam), 0);
    EXPECT_EQ(m_pApp->InitPcieInfo(), 0);
    EXPECT_TRUE(m_pApp->IsRunning());
    m_pApp->RequestStop();
}

TEST_F(CNoCardHostApp, InitPcieInfoWaitsUntilStopped)
{
    T_LOGGER_PARAM tParam{};
    (void)qktest::CaptureStdout([&] { EXPECT_EQ(m_pApp->Init(&tParam), 0); });
    CLoopRunner oWait(*m_pApp, &CLoggerApp::InitPcieInfo);
    EXPECT_EQ(oWait.Stop(), -1) << "no device was found";
}

namespace {

/// A configuration that Init refuses: its log key file does not exist.
void RefuseNextInit(const std::string& strDir, std::unique_ptr<qkloggertest::CEnvGuard>& pCfgEnv)
{
    const std::string strCfg = strDir + "/refused.json";
    std::ofstream(strCfg) << "{\"log_key_file\": \"" << strDir << "/no-such-key\"}";
    pCfgEnv.reset();   // restores the variable first, so the new guard is not undone by the old one
    pCfgEnv = std::make_unique<qkloggertest::CEnvGuard>("QKLOG_CFG_NAME", strCfg.c_str());
}

void PlugKW100Card(qktools::sim::CSimHost& oHost)
{
    uint32_t nDevId = 0;
    ASSERT_EQ(qktools::sim::PlugCard(oHost, T_SIM_HOST_DESC::Preset("kw100", 1)->vCards.at(0), &nDevId), 0);
}

} // namespace

TEST_F(CMixedHostApp, ReInitEndsWhenTheNewInitFails)
{
    T_LOGGER_PARAM tParam{};
    ASSERT_EQ(m_pApp->Init(&tParam), 0);
    RefuseNextInit(Dir(), m_pCfgEnv);
    PlugKW100Card(Sim());
    int nRet = 0;
    const std::string strOut = qktest::CaptureStdout([&] { nRet = m_pApp->ReInit(); });
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(strOut.rfind("enter\n", 0), 0u) << strOut;
    EXPECT_FALSE(m_pApp->IsInit());
}

namespace {

/// In a death-test child (the stop request cannot be taken back): a card plugged while ReInit
/// watches is taken into a new model; the stop request ends the watch with 0. The fixture has
/// made the collector's logger silent.
int ReInitAfterAPlug(CLoggerApp& oApp, qktools::sim::CSimHost& oHost)
{
    T_LOGGER_PARAM tParam{};
    if (oApp.Init(&tParam) != 0)
        return 1;
    const int nDevices = qktools::qktools_devmgr_get_device_count();
    std::future<int> futRet = std::async(std::launch::async, [&oApp] { return oApp.ReInit(); });
    uint32_t nDevId = 0;
    if (qktools::sim::PlugCard(oHost, T_SIM_HOST_DESC::Preset("kw100", 1)->vCards.at(0), &nDevId) != 0)
        return 2;
    const bool bTaken = Eventually([nDevices] { return qktools::qktools_devmgr_get_device_count() == nDevices + 1; });
    RequestStop();
    const int nRet = futRet.get();
    if (!bTaken || nRet != 0 || !oApp.IsInit())
        return 3;
    // The collector's logger is as quiet as before the re-initialisation.
    return qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger()->GetLevel() == qktools::LOG_OFF ? 0 : 4;
}

} // namespace

TEST_F(CMixedHostApp, ReInitTakesANewCardIntoTheModel)
{
    EXPECT_EXIT(std::_Exit(ReInitAfterAPlug(*m_pApp, Sim())), ::testing::ExitedWithCode(0), "");
}
