#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kstrQklogger = qktest::QkloggerPath();
const std::string kstrRule = "-----------------------------------------------\n";
const std::string kstrHotSwap = "[Warning] The hot swap behavior was found, beginning to reinit!\n";

using qktest::CChildProcess;
using qktest::DirsBelow;
using qktest::Eventually;

/// Whether process nPid has strPath open (its descriptor table, as /proc shows it).
bool HoldsOpen(pid_t nPid, const std::string& strPath)
{
    std::error_code ec;
    const fs::path tWant = fs::weakly_canonical(strPath, ec);
    for (fs::directory_iterator it("/proc/" + std::to_string(nPid) + "/fd", ec), itEnd; !ec && it != itEnd;
         it.increment(ec))
    {
        std::error_code ecLink;
        if (fs::read_symlink(it->path(), ecLink) == tWant && !ecLink)
            return true;
    }
    return false;
}

/// A copy of qklogger that any user can run: the build may lie under a directory that only its
/// owner can enter (a clone inside a mktemp -d folder), where another uid cannot execute it.
class CReachableQklogger
{
public:
    CReachableQklogger()
    {
        std::string strTemplate = "/tmp/qklogger_exe_XXXXXX";   // /tmp: searchable by every user
        if (!::mkdtemp(strTemplate.data()))
            return;
        m_strDir = strTemplate;
        std::error_code ec;
        fs::permissions(m_strDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                      | fs::perms::others_read | fs::perms::others_exec, ec);
        const std::string strCopy = m_strDir + "/qklogger";
        if (!ec && fs::copy_file(kstrQklogger, strCopy, ec) && !ec)
        {
            fs::permissions(strCopy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                         | fs::perms::others_read | fs::perms::others_exec, ec);
            if (!ec)
                m_strPath = strCopy;
        }
    }
    ~CReachableQklogger()
    {
        std::error_code ec;
        if (!m_strDir.empty())
            fs::remove_all(m_strDir, ec);
    }
    CReachableQklogger(const CReachableQklogger&) = delete;
    CReachableQklogger& operator=(const CReachableQklogger&) = delete;

    /// Empty when the copy could not be made.
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strDir;
    std::string m_strPath;
};

/// The device and die levels of the tree below the day: "dev0/die0" and so on.
std::set<std::string> DieDirs(const std::string& strBase)
{
    std::set<std::string> setDies;
    for (const std::string& str : DirsBelow(strBase))
        if (std::count(str.begin(), str.end(), '/') == 2)
            setDies.insert(str.substr(str.find('/') + 1));
    return setDies;
}

std::string Banner(int nSaveDay, int nSize, int nBakCnt, int nThreads, const std::string& strBase,
                   const std::string& strCfg)
{
    return kstrRule + "Translate DDR memory to file \n" + "Save day         : " + std::to_string(nSaveDay) + " \n"
           + "File Type        : BIN \n" + "Log file size    : " + std::to_string(nSize) + " Bytes \n"
           + "Log bak cnt      : " + std::to_string(nBakCnt) + " \n" + "Thread number    : " + std::to_string(nThreads)
           + " \n" + "Save log path    : " + strBase + " \n" + "CFG file name    : " + strCfg + " ,load succeeded.\n"
           + kstrRule;
}

/// A temporary directory with a simulated host, a configuration file and a log base.
class CQkloggerHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strDir = qktest::MakeTempDir("qklogger_e2e_");
        ASSERT_FALSE(m_strDir.empty());
        m_strHost = m_strDir + "/host";
        m_strBase = m_strDir + "/logs";
        m_strCfg = m_strDir + "/qklog.json";
        WriteConfig("\"save_day\": 5, \"thread_num\": 4, \"each_logfile_size\": 1048576, \"logfile_bak_cnt\": 3");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_strDir, ec);
    }

    void CreateHost(std::vector<std::string> vecArgs)
    {
        vecArgs.insert(vecArgs.begin(), {"create", m_strHost});
        const qktest::CChildResult stTool = qktest::RunQksim(vecArgs);
        ASSERT_EQ(stTool.nStatus, 0) << stTool.strOut;
    }

    /// The configuration: the test's log base and the given members.
    void WriteConfig(const std::string& strMembers)
    {
        std::ofstream(m_strCfg) << "{\"log_base_path\": \"" << m_strBase << "\""
                                << (strMembers.empty() ? "" : ", ") << strMembers << "}";
    }

    std::vector<std::string> Env() const
    {
        return {"QKTOOLS_SIM=" + m_strHost, "QKLOG_CFG_NAME=" + m_strCfg, "PATH=/usr/bin:/bin", "TZ=UTC"};
    }

    /// The real qklogger with exactly the environment Env(), standard output and error in a file.
    std::unique_ptr<CChildProcess> Start(const std::vector<std::string>& vecArgs, uid_t nUid = 0,
                                         const std::string& strProgram = kstrQklogger)
    {
        qktest::T_CHILD_RUN stLaunch;
        stLaunch.vArgv = {strProgram};
        stLaunch.vArgv.insert(stLaunch.vArgv.end(), vecArgs.begin(), vecArgs.end());
        stLaunch.ovEnv = Env();
        stLaunch.strOutFile = m_strDir + "/out" + std::to_string(++m_nRuns) + ".txt";
        stLaunch.nUid = nUid;
        return std::make_unique<CChildProcess>(std::move(stLaunch));
    }

    /// Runs to the end by itself.
    std::pair<int, std::string> Run(const std::vector<std::string>& vecArgs, uid_t nUid = 0,
                                    const std::string& strProgram = kstrQklogger)
    {
        auto pRun = Start(vecArgs, nUid, strProgram);
        const int nStatus = pRun->Wait();
        return {nStatus, pRun->Output()};
    }

    /// Runs to the end by itself, standard error kept apart from standard output.
    qktest::CChildResult RunApart(const std::vector<std::string>& vecArgs)
    {
        qktest::T_CHILD_RUN stLaunch;
        stLaunch.vArgv = {kstrQklogger};
        stLaunch.vArgv.insert(stLaunch.vArgv.end(), vecArgs.begin(), vecArgs.end());
        stLaunch.ovEnv = Env();
        stLaunch.eStderr = qktest::EStderr::Apart;
        return qktest::RunProgram(stLaunch);
    }

    /// Runs until the tree holds strDieDir, then stops it with SIGTERM.
    std::pair<int, std::string> RunUntil(const std::vector<std::string>& vecArgs, const std::string& strDieDir)
    {
        auto pRun = Start(vecArgs);
        EXPECT_TRUE(Eventually([&] { return DieDirs(m_strBase).count(strDieDir) > 0; })) << strDieDir;
        pRun->Signal(SIGTERM);
        const int nStatus = pRun->Wait();
        EXPECT_TRUE(pRun->GroupGone());
        return {nStatus, pRun->Output()};
    }

    std::string m_strDir, m_strHost, m_strBase, m_strCfg;
    int m_nRuns = 0;
};

} // namespace

TEST_F(CQkloggerHost, MixedHostPolledDiesByDeviceNumber)
{
    CreateHost({"--preset", "mixed"});
    const auto [nStatus, strOut] = RunUntil({}, "dev1/die0");
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(strOut, Banner(5, 1048576, 3, 4, m_strBase, m_strCfg));
    // The KX100 card's second physical function and its VF are not polled and get nothing.
    EXPECT_EQ(DieDirs(m_strBase), (std::set<std::string>{"dev0/die0", "dev0/die1", "dev1/die0"}));
    const std::set<std::string> setDays = DirsBelow(m_strBase);
    ASSERT_FALSE(setDays.empty());
    EXPECT_TRUE(fs::is_directory(m_strBase + "/" + *setDays.begin() + "/dev1/die0/pmcu"));
}

TEST_F(CQkloggerHost, SerialNumberDirectories)
{
    CreateHost({"--preset", "mixed"});
    // A card without a serial number: its directory is "__NO-SN__".
    std::ifstream oIn(m_strHost + "/host.json");
    std::string strJson((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
    const size_t nAt = strJson.find("\"QKSIM000002\"");
    ASSERT_NE(nAt, std::string::npos) << strJson;
    strJson.replace(nAt, 13, "\"\"");
    std::ofstream(m_strHost + "/host.json", std::ios::trunc) << strJson;

    const auto [nStatus, strOut] = RunUntil({"--sn_as_pathname"}, "__NO-SN__/die0");
    EXPECT_EQ(nStatus, 0) << strOut;
    EXPECT_EQ(DieDirs(m_strBase), (std::set<std::string>{"QKSIM000001/die0", "QKSIM000001/die1", "__NO-SN__/die0"}));
}

// Without a card that is what is said, whatever else the command line asks (a readable
// dictionary included).
TEST_F(CQkloggerHost, HostWithoutCards)
{
    CreateHost({"--cards", "0"});
    const std::string strDict = m_strDir + "/ok.txt";
    std::ofstream(strDict) << "1 2 ok\n";
    for (const std::vector<std::string>& vecArgs : {std::vector<std::string>{}, {"--dict", strDict}})
    {
        SCOPED_TRACE(vecArgs.empty() ? "no option" : vecArgs[0]);
        const auto [nStatus, strOut] = Run(vecArgs);
        EXPECT_EQ(nStatus, 1);
        EXPECT_EQ(strOut, "[System error] No card find in system. \n[ERROR] start logger error. \n");
    }
    EXPECT_FALSE(fs::exists(m_strBase));
}

// A log base the collector cannot write ends the start with the reason, not a run whose every
// chunk is then said lost for another reason.
TEST_F(CQkloggerHost, UnwritableLogBaseEndsTheStart)
{
    CreateHost({"--preset", "kw100"});
    std::ofstream(m_strDir + "/file") << "not a directory";
    m_strBase = m_strDir + "/file/logs";
    WriteConfig("");
    const auto [nStatus, strOut] = Run({});
    EXPECT_EQ(nStatus, 99);
    EXPECT_EQ(strOut, "[ERROR] log base [" + m_strBase + "] cannot be written: Not a directory\n"
                      "init error .please check permissions and paths. \n");
}

// Bases where the tree cannot be made end the start as for any unwritable base, with one line,
// before a core's file is tried: root passes every permission check in /proc and /sys, yet no file
// can be made there; a link to nowhere cannot hold the tree (making it meets the link).
TEST_F(CQkloggerHost, LogBaseWhereNothingCanBeMadeEndsTheStart)
{
    CreateHost({"--preset", "kw100"});
    fs::create_symlink(m_strDir + "/nowhere", m_strDir + "/link");
    const std::string strNoEntry = "No such file or directory";
    const struct
    {
        std::string strBase;
        std::string strWhy;   // empty: whatever the kernel says
    } kaCases[] = {
        {"/proc/qklog", ""},
        {"/sys/qklog", ""},
        {"/proc", ""},
        {m_strDir + "/link", strNoEntry},
        {m_strDir + "/link/", strNoEntry},
        {m_strDir + "/link/logs", strNoEntry},
    };
    for (const auto& t : kaCases)
    {
        SCOPED_TRACE(t.strBase);
        m_strBase = t.strBase;
        WriteConfig("");
        const qktest::CChildResult tRun = RunApart({});
        EXPECT_EQ(tRun.nStatus, 99);
        EXPECT_EQ(tRun.strOut, "init error .please check permissions and paths. \n");
        EXPECT_EQ(tRun.strErr.rfind("[ERROR] log base [" + m_strBase + "] cannot be written: " + t.strWhy, 0), 0u)
            << tRun.strErr;
        EXPECT_EQ(std::count(tRun.strErr.begin(), tRun.strErr.end(), '\n'), 1) << tRun.strErr;
    }
    EXPECT_FALSE(fs::exists(m_strDir + "/nowhere"));
}

// The lock that keeps a second collector off the base is a file in it: one planted there as a link
// or a pipe is not followed or waited on, and the start ends.
TEST_F(CQkloggerHost, LockFileThatIsNoRegularFileEndsTheStart)
{
    CreateHost({"--preset", "kw100"});
    const std::string strLock = m_strBase + "/.qklogger.lock";
    const std::string strVictim = m_strDir + "/victim";
    const struct
    {
        const char* pcName;
        std::function<void()> fnPlant;
        const char* pcWhy;
    } aCases[] = {
        {"link", [&] { fs::create_symlink(strVictim, strLock); }, "a symbolic link, not followed"},
        {"dangling link", [&] { fs::create_symlink(m_strDir + "/absent", strLock); }, "a symbolic link, not followed"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(strLock.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& tCase : aCases)
    {
        SCOPED_TRACE(tCase.pcName);
        fs::remove_all(m_strBase);
        fs::create_directories(m_strBase);
        std::ofstream(strVictim) << "precious\n";
        tCase.fnPlant();
        const qktest::CChildResult tRun = RunApart({});
        EXPECT_EQ(tRun.nStatus, 99);
        EXPECT_EQ(tRun.strErr, "[ERROR] log base [" + m_strBase + "] cannot be locked: .qklogger.lock: "
                                   + tCase.pcWhy + "\n");
        std::ifstream oVictim(strVictim);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(oVictim)), {}), "precious\n");
        EXPECT_FALSE(fs::exists(m_strDir + "/absent"));
    }
}

TEST_F(CQkloggerHost, QK1MCardNeedsSerialNumberDirectories)
{
    CreateHost({"--preset", "kw100", "--card-type", "QK1M"});
    const auto [nStatus, strOut] = Run({});
    EXPECT_EQ(nStatus, 99);
    EXPECT_EQ(strOut, "Hot-plug device is found in this environment. Add parameters '--sn_as_pathname' to restart "
                      "the qklogger.\n");
    const auto [nSnStatus, strSnOut] = RunUntil({"--sn_as_pathname"}, "QKSIM000001/die1");
    EXPECT_EQ(nSnStatus, 0) << strSnOut;
}

TEST_F(CQkloggerHost, DriverNewerThanTheTools)
{
    CreateHost({"--preset", "kw100", "--driver-version", "3.6.3"});
    // Permissions and paths are not the cause: the line that says they are is not printed.
    const std::string strRefusal = "[System error] Please update tools version\n"
                                   "[ERROR] the driver is newer than this qklogger: please update the tools\n";
    const auto [nStatus, strOut] = Run({});
    EXPECT_EQ(nStatus, 99);
    EXPECT_EQ(strOut, strRefusal);
    // Standard error alone (a daemon's kept output) says it too.
    const qktest::CChildResult tApart = RunApart({});
    EXPECT_EQ(tApart.nStatus, 99);
    EXPECT_EQ(tApart.strErr, "[ERROR] the driver is newer than this qklogger: please update the tools\n");
    if (::getuid() != 0)
        return;   // --hotplug supervises only as root
    // The supervisor starts no other worker and passes the failure on: nothing is being collected.
    const auto [nHotplugStatus, strHotplugOut] = Run({"--hotplug"});
    EXPECT_EQ(nHotplugStatus, 99);
    EXPECT_EQ(strHotplugOut, strRefusal);
}

TEST_F(CQkloggerHost, HotplugNeedsRoot)
{
    CreateHost({"--preset", "kw100"});
    const CReachableQklogger oCopy;
    ASSERT_FALSE(oCopy.Path().empty()) << "no copy of qklogger that uid 65534 can run";
    // Root runs it as nobody; any other user is refused as itself.
    const auto [nStatus, strOut] = Run({"--hotplug"}, ::getuid() == 0 ? 65534 : 0, oCopy.Path());
    EXPECT_EQ(nStatus, 99);
    // Nobody cannot read root's simulated host either, and is told so first.
    const std::string strHostUnread =
        "QKTOOLS_SIM names " + m_strHost + ", where there is no simulated host (host.json: Permission denied)\n";
    EXPECT_EQ(strOut, (::getuid() == 0 ? strHostUnread : std::string()) + "[ERROR] Permission denied.\n");
}

TEST_F(CQkloggerHost, SigtermEndsADirectRun)
{
    CreateHost({"--preset", "kw100"});
    const auto [nStatus, strOut] = RunUntil({}, "dev0/die1");
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(strOut.find("not initialized"), std::string::npos) << strOut;
}

TEST_F(CQkloggerHost, HotplugRestartsTheWorkerForANewCard)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root; the non-root refusal is HotplugNeedsRoot";
    CreateHost({"--preset", "kw100"});
    auto pRun = Start({"--hotplug"});
    ASSERT_TRUE(Eventually([&] { return DieDirs(m_strBase).count("QKSIM000001/die1") > 0; }));
    const qktest::CChildResult stPlug = qktest::RunQksim({"plug", m_strHost, "--preset", "kw100"});
    ASSERT_EQ(stPlug.nStatus, 0) << stPlug.strOut;
    EXPECT_TRUE(Eventually([&] { return DieDirs(m_strBase).count("QKSIM000002/die1") > 0; }));
    // The first worker handed its lock up before it ended: the supervisor, which took it before it
    // started the next worker, holds the base between their lives.
    EXPECT_TRUE(HoldsOpen(pRun->Pid(), m_strBase + "/.qklogger.lock")) << "the supervisor holds no lock of the base";
    // The restarted worker took the base as its own, and the supervisor holds it across the restart:
    // another collector is refused, told the supervisor's id.
    const qktest::CChildResult tOther = RunApart({});
    EXPECT_EQ(tOther.nStatus, 99);
    EXPECT_EQ(tOther.strErr, "[ERROR] log base [" + m_strBase + "] is in use by qklogger (pid "
                                 + std::to_string(pRun->Pid()) + ")\n");
    pRun->Signal(SIGTERM);
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_TRUE(pRun->GroupGone()) << "a worker was left behind";
    const std::string strOut = pRun->Output();
    // Said once for the change, by the supervisor that starts the worker again.
    EXPECT_NE(strOut.find(kstrHotSwap), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find(kstrHotSwap, strOut.find(kstrHotSwap) + 1), std::string::npos) << strOut;
    // The first worker's banner, then the restarted worker's.
    const size_t nFirst = strOut.find("Translate DDR memory to file");
    ASSERT_NE(nFirst, std::string::npos) << strOut;
    EXPECT_NE(strOut.find("Translate DDR memory to file", strOut.find(kstrHotSwap)), std::string::npos) << strOut;
}

namespace {

struct T_CFG_CASE
{
    const char* pcName;
    std::string strMembers;
    int nSaveDay, nSize, nBakCnt, nThreads;
    std::vector<std::string> vecNotes;   // what standard error says of the file's numbers
};

void PrintTo(const T_CFG_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// One KW100 card of two dies: 58 cores.
const T_CFG_CASE kaCfgCases[] = {
    {"Defaults", "", 7, 20971520, 10, 1, {}},
    {"BelowLowerBounds", R"("save_day": -3, "thread_num": 0, "each_logfile_size": 1000, "logfile_bak_cnt": 0)", 1,
     204800, 1, 1,
     {"save_day -3 is below 1: 1 is used", "thread_num 0 is below 1: 1 is used",
      "each_logfile_size 1000 is below 204800: 204800 is used", "logfile_bak_cnt 0 is below 1: 1 is used"}},
    {"AboveUpperBounds", R"("save_day": 400, "thread_num": 100, "each_logfile_size": 300000000, "logfile_bak_cnt": 101)",
     400, 209715200, 100, 58,
     {"each_logfile_size 300000000 is above 209715200: 209715200 is used", "logfile_bak_cnt 101 is above 100: 100 is used"}},
    {"ExactBounds", R"("each_logfile_size": 204800, "logfile_bak_cnt": 100, "thread_num": 58)", 7, 204800, 100, 58, {}},
    {"UpperSizeBound", R"("each_logfile_size": 209715200, "logfile_bak_cnt": 1, "thread_num": 3)", 7, 209715200, 1,
     3, {}},
    {"WrongTypes", R"("save_day": "7", "thread_num": 1e12, "each_logfile_size": 1.5, "logfile_bak_cnt": [3])", 1,
     204800, 1, 1,
     {"save_day is not a number: 1 is used", "thread_num 1000000000000 is out of range: the default is used",
      "each_logfile_size 1.5 is not a whole number: 204800 is used", "logfile_bak_cnt is not a number: 1 is used"}},
    // Numbers beyond 32 bits neither wrap nor take a bound: the default stands.
    {"BeyondThirtyTwoBits", R"("save_day": 2147483648, "each_logfile_size": 1e30, "logfile_bak_cnt": 4294967297)", 7,
     20971520, 10, 1,
     {"save_day 2147483648 is out of range: the default is used",
      "each_logfile_size 1e+30 is out of range: the default is used",
      "logfile_bak_cnt 4294967297 is out of range: the default is used"}},
    {"UnknownKeysIgnored", R"("colour": "blue", "save_day": 2)", 2, 20971520, 10, 1, {}},
};

class CQkloggerConfig : public CQkloggerHost, public ::testing::WithParamInterface<T_CFG_CASE>
{
};

} // namespace

TEST_P(CQkloggerConfig, BannerShowsTheBoundedValues)
{
    CreateHost({"--preset", "kw100"});
    WriteConfig(GetParam().strMembers);
    const auto [nStatus, strOut] = RunUntil({}, "dev0/die1");
    EXPECT_EQ(nStatus, 0);
    std::string strNotes;
    for (const std::string& strNote : GetParam().vecNotes)
        strNotes += "[WARNING] configuration file [" + m_strCfg + "]: " + strNote + "\n";
    EXPECT_EQ(strOut, strNotes + Banner(GetParam().nSaveDay, GetParam().nSize, GetParam().nBakCnt,
                                        GetParam().nThreads, m_strBase, m_strCfg));
}
INSTANTIATE_TEST_SUITE_P(Qklogger, CQkloggerConfig, ::testing::ValuesIn(kaCfgCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A dictionary that is not a regular file (a device never ends) is refused at once, and the run
// ends with the status of a failed --dict load.
TEST_F(CQkloggerHost, DictionaryThatIsADeviceIsRefused)
{
    CreateHost({"--preset", "kw100"});
    const auto [nStatus, strOut] = Run({"--dict", "/dev/zero"});
    EXPECT_EQ(nStatus, 1);
    EXPECT_EQ(strOut, "[ERROR] dictionary file [/dev/zero] is not a regular file\n"
                      "[ERROR] load_dict error .please check permissions and paths. \n");
    EXPECT_FALSE(fs::exists(m_strBase));
}

// A refused --dict says its cause on standard error, where a service's errors are kept; standard
// output keeps its one line.
TEST_F(CQkloggerHost, DictionaryRefusalsSayTheirCauseOnStandardError)
{
    CreateHost({"--preset", "kw100"});
    fs::create_directory(m_strDir + "/dictdir");
    const struct
    {
        std::string strDict;
        const char* pcWhy;
    } kaCases[] = {
        {"/dev/zero", "is not a regular file"},
        {m_strDir + "/absent.txt", "does not exist"},
        {m_strDir + "/dictdir", "is not a regular file"},
    };
    for (const auto& t : kaCases)
    {
        SCOPED_TRACE(t.strDict);
        const qktest::CChildResult tRun = RunApart({"--dict", t.strDict});
        EXPECT_EQ(tRun.nStatus, 1);
        EXPECT_EQ(tRun.strOut, "[ERROR] load_dict error .please check permissions and paths. \n");
        EXPECT_EQ(tRun.strErr, "[ERROR] dictionary file [" + t.strDict + "] " + t.pcWhy + "\n");
    }
    EXPECT_FALSE(fs::exists(m_strBase));
}

namespace {

enum class EKey { Text, Missing, Directory, Fifo, Huge };

struct T_KEY_CASE
{
    const char* pcName;
    EKey eKey;
    std::string strText;
    unsigned nMode;
    uid_t nUid;     // owner; 0: the test's
    gid_t nGid;     // group; 0: the test's
    std::string strWhy;   // the refusal said on standard error
};

void PrintTo(const T_KEY_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const std::string kstrKey = "00112233445566778899aabbccddeeff";

const T_KEY_CASE kaKeyRefusals[] = {
    {"Missing", EKey::Missing, "", 0600, 0, 0, "No such file or directory"},
    {"Empty", EKey::Text, "\n", 0600, 0, 0, "it is empty"},
    {"ThirtyOneDigits", EKey::Text, kstrKey.substr(1), 0600, 0, 0,
     "it holds 31 characters where 32 hexadecimal digits are needed"},
    {"ThirtyThreeDigits", EKey::Text, kstrKey + "0", 0600, 0, 0,
     "it holds 33 characters where 32 hexadecimal digits are needed"},
    {"NotHex", EKey::Text, "0011223344556677889900aabbccddxx", 0600, 0, 0,
     "it holds a character that is not a hexadecimal digit"},
    {"Directory", EKey::Directory, "", 0700, 0, 0, "it is a directory"},
    {"Fifo", EKey::Fifo, "", 0600, 0, 0, "it is not a regular file"},
    {"HundredMegabytes", EKey::Huge, "", 0600, 0, 0, "it is longer than 127 bytes: a key is 32 hexadecimal digits"},
    {"WritableByAll", EKey::Text, kstrKey, 0666, 0, 0, "others may write it (mode 0666)"},
    {"WritableByAnotherGroup", EKey::Text, kstrKey, 0620, 0, 65534, "others may write it (mode 0620)"},
    {"OwnedByAnotherUser", EKey::Text, kstrKey, 0600, 65534, 0, "it is owned by user 65534"},
};

class CKeyRefusal : public CQkloggerHost, public ::testing::WithParamInterface<T_KEY_CASE>
{
};

} // namespace

// A key file that cannot be used, or that others could change, ends the start with 99; the cause
// is said on standard error, standard output keeping its lines.
TEST_P(CKeyRefusal, SaysTheCauseOnStandardError)
{
    const T_KEY_CASE& t = GetParam();
    if ((t.nUid != 0 || t.nGid != 0) && ::geteuid() != 0)
        GTEST_SKIP() << "another owner needs root";
    CreateHost({"--preset", "kw100"});
    const std::string strKey = m_strDir + "/log.key";
    switch (t.eKey)
    {
    case EKey::Text: std::ofstream(strKey) << t.strText; break;
    case EKey::Missing: break;
    case EKey::Directory: fs::create_directory(strKey); break;
    case EKey::Fifo: ASSERT_EQ(::mkfifo(strKey.c_str(), 0600), 0); break;
    case EKey::Huge:
        std::ofstream(strKey) << kstrKey;
        fs::resize_file(strKey, 100 * 1000 * 1000);
        break;
    }
    if (t.eKey != EKey::Missing)
    {
        ASSERT_EQ(::chmod(strKey.c_str(), t.nMode), 0);
        ASSERT_EQ(::lchown(strKey.c_str(), t.nUid != 0 ? t.nUid : ::geteuid(), t.nGid != 0 ? t.nGid : ::getegid()), 0);
    }
    WriteConfig("\"log_key_file\": \"" + strKey + "\"");
    const qktest::CChildResult tRun = RunApart({});
    EXPECT_EQ(tRun.nStatus, 99);
    EXPECT_EQ(tRun.strOut, "[ERROR] log key file [" + strKey + "] cannot be used: a readable file of 32 hexadecimal "
                           "digits is needed.\nset config error nRet = [-1] .init error .please check permissions and "
                           "paths. \n");
    EXPECT_EQ(tRun.strErr, "[ERROR] log key file [" + strKey + "] cannot be used: " + t.strWhy + "\n");
    EXPECT_FALSE(fs::exists(m_strBase));
}
INSTANTIATE_TEST_SUITE_P(Qklogger, CKeyRefusal, ::testing::ValuesIn(kaKeyRefusals),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A key that others may read is used, and that is said.
TEST_F(CQkloggerHost, KeyReadableByOthersIsUsedWithAWarning)
{
    CreateHost({"--preset", "kw100"});
    const std::string strKey = m_strDir + "/log.key";
    std::ofstream(strKey) << kstrKey << "\n";
    ASSERT_EQ(::chmod(strKey.c_str(), 0644), 0);
    WriteConfig("\"log_key_file\": \"" + strKey + "\"");
    const auto [nStatus, strOut] = RunUntil({}, "dev0/die1");
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(strOut.rfind("[WARNING] configuration file [" + m_strCfg + "]: log_key_file [" + strKey
                               + "]: others may read it (mode 0644): the logs' key is not secret\n" + kstrRule,
                           0),
              0u)
        << strOut;
    // Its owner's alone: nothing is said.
    ASSERT_EQ(::chmod(strKey.c_str(), 0600), 0);
    m_strBase = m_strDir + "/logs2";
    WriteConfig("\"log_key_file\": \"" + strKey + "\"");
    const auto [nQuietStatus, strQuietOut] = RunUntil({}, "dev0/die1");
    EXPECT_EQ(nQuietStatus, 0);
    EXPECT_EQ(strQuietOut.rfind(kstrRule, 0), 0u) << strQuietOut;
}

// QKLOG_CFG_NAME that cannot be looked up says why: a path too long is refused before any lookup,
// a loop of links is not called missing. The dump mode reads the configuration too, and writes no tree.
TEST_F(CQkloggerHost, ConfigurationNameSaysTheRealCause)
{
    CreateHost({"--preset", "kw100"});
    fs::create_symlink(m_strDir + "/loop_b", m_strDir + "/loop_a");
    fs::create_symlink(m_strDir + "/loop_a", m_strDir + "/loop_b");
    const std::string strDump = m_strDir + "/smcu.bin";
    const struct
    {
        std::string strCfg;
        int nStatus;
        std::string strErr;
    } kaCases[] = {
        {m_strDir + "/loop_a", 0,
         "[WARNING] configuration file [" + m_strDir + "/loop_a] (QKLOG_CFG_NAME) cannot be reached (Too many levels "
         "of symbolic links): the defaults are used\n"},
        {m_strDir + "/absent.json", 0,
         "[WARNING] configuration file [" + m_strDir + "/absent.json] (QKLOG_CFG_NAME) not found: the defaults are "
         "used\n"},
        // A message quotes at most 256 characters of a path, marked as cut.
        {"/" + std::string(120000, 'c'), 99,
         "[ERROR] configuration file [/" + std::string(255, 'c') + "... (cut: 120001 characters)] (QKLOG_CFG_NAME) "
         "refused: its path has 1024 characters or more\n"},
    };
    for (const auto& t : kaCases)
    {
        SCOPED_TRACE(t.strCfg.substr(0, 80));
        m_strCfg = t.strCfg;
        const qktest::CChildResult tRun = RunApart({"--dump", "smcu", "--outfile", strDump});
        EXPECT_EQ(tRun.nStatus, t.nStatus) << tRun.strOut;
        EXPECT_EQ(tRun.strErr, t.strErr);
        EXPECT_EQ(fs::exists(strDump), t.nStatus == 0);
        fs::remove(strDump);
    }
}

// A configuration far larger or deeper than the format needs is refused before it is parsed (its
// parse could take many times its size), in the dump mode too: the run it configures is not started.
TEST_F(CQkloggerHost, OversizedOrDeeplyNestedConfigurationIsRefused)
{
    CreateHost({"--preset", "kw100"});
    const std::string strDump = m_strDir + "/smcu.bin";
    struct T_CASE
    {
        const char* pcName;
        std::string strText;
        std::vector<std::string> vecArgs;
        const char* pcWhy;
    };
    const T_CASE kaCases[] = {
        {"MillionLevelsBesideTheKeys",
         "{\"save_day\": 3, \"deep\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}", {},
         "is larger than 1048576 bytes"},
        {"DumpModeToo", std::string(2000000, '['), {"--dump", "smcu", "--outfile", strDump},
         "is larger than 1048576 bytes"},
        {"SeventeenLevels", "{\"save_day\": 3, \"deep\": " + std::string(16, '[') + std::string(16, ']') + "}", {},
         "is nested more than 16 levels deep"},
    };
    for (const T_CASE& t : kaCases)
    {
        SCOPED_TRACE(t.pcName);
        std::ofstream(m_strCfg, std::ios::trunc) << t.strText;
        const qktest::CChildResult tRun = RunApart(t.vecArgs);
        EXPECT_EQ(tRun.nStatus, 99);
        EXPECT_EQ(tRun.strErr, "[ERROR] configuration file [" + m_strCfg + "] (QKLOG_CFG_NAME) refused: it " + t.pcWhy + "\n");
        EXPECT_EQ(tRun.strErr.find("Sanitizer"), std::string::npos);
        EXPECT_FALSE(fs::exists(strDump));
        EXPECT_FALSE(fs::exists(m_strBase));
    }
}
