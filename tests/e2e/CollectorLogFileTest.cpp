// What qklogger writes goes only where it means to: a link or a pipe planted in its log tree is not
// written through (the core is said to have no file, and its bytes lost), and a second collector on
// a base that one already writes is refused.

#include <sys/file.h>
#include <sys/stat.h>

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

/// One KX100 card: one polled die of 17 cores.
class CPlantedTreeTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    int LogfileSize() const override { return 204800; }

    /// The core's file in today's tree, as the collector names it.
    std::string TodaysFile(uint32_t nCore)
    {
        char acDay[16] = {};
        const time_t t = ::time(nullptr);
        tm stLocal{};
        ::localtime_r(&t, &stLocal);
        std::strftime(acDay, sizeof acDay, "%Y%m%d", &stLocal);
        return LogDir() + "/" + acDay + "/dev0" + CoreFileTail(0, nCore);
    }
    uint32_t CoreNamed(const std::string& strName)
    {
        for (uint32_t n = 0; n < CoreCount(Sim().Config()->Dies().at(0)); ++n)
            if (CoreFileTail(0, n).find("/" + strName + ".bin") != std::string::npos)
                return n;
        ADD_FAILURE() << "no core " << strName;
        return 0;
    }
};

std::string ReadAll(const std::string& strPath)
{
    std::ifstream oIn(strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(oIn)), {});
}

size_t Count(const std::string& strText, const std::string& strWhat)
{
    size_t n = 0;
    for (size_t nAt = strText.find(strWhat); nAt != std::string::npos; nAt = strText.find(strWhat, nAt + 1))
        ++n;
    return n;
}

std::string RegexQuoted(const std::string& str)
{
    return std::regex_replace(str, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

} // namespace

// Planted before the run: a link at a core's file to a file of value, a dangling link (which a create
// would follow), a link at an MCU directory, and a FIFO at a core's file. Nothing outside the tree is
// written or made, those cores' bytes are said lost with the reason, every other core is collected
// whole, and each stop signal still ends the run (a write into the FIFO would block for ever).
TEST_F(CPlantedTreeTest, LinksAndPipesInTheTreeAreNeitherFollowedNorWritten)
{
    const std::string strVictim = Dir() + "/victim";
    const std::string strNew = Dir() + "/new_file";
    const std::string strElsewhere = Dir() + "/elsewhere";
    std::ofstream(strVictim) << "precious\n";
    fs::create_directories(strElsewhere);

    struct T_PLANT
    {
        std::string strCore;   // the core whose file is taken
        std::string strWhy;    // the reason its loss is said with
    };
    const uint32_t nVictimCore = CoreNamed("smcu_0");
    const uint32_t nDanglingCore = CoreNamed("cmcu_0");
    const uint32_t nFifoCore = CoreNamed("gmcu_0");
    const std::string strOdspDir = fs::path(TodaysFile(CoreNamed("odsp_0"))).parent_path().string();
    fs::create_directories(fs::path(TodaysFile(nVictimCore)).parent_path());
    // In this card's own directory: one of files without a marker would be moved aside as an unknown card's.
    std::ofstream(fs::path(TodaysFile(nVictimCore)).parent_path().parent_path().parent_path().string() + "/card_serial")
        << Sim().Config()->Cards().at(0).strSerial << "\n";
    fs::create_directories(fs::path(TodaysFile(nDanglingCore)).parent_path());
    fs::create_directories(fs::path(TodaysFile(nFifoCore)).parent_path());
    fs::create_symlink(strVictim, TodaysFile(nVictimCore));
    fs::create_symlink(strNew, TodaysFile(nDanglingCore));
    fs::create_directory_symlink(strElsewhere, strOdspDir);
    ASSERT_EQ(::mkfifo(TodaysFile(nFifoCore).c_str(), 0600), 0);
    const std::map<uint32_t, std::string> mapRefused = {
        {nVictimCore, "a symbolic link, not followed"},
        {nDanglingCore, "a symbolic link, not followed"},
        {nFifoCore, "not a regular file"},
        {CoreNamed("odsp_0"), strOdspDir + " is a symbolic link, not followed"},
        {CoreNamed("odsp_1"), strOdspDir + " is a symbolic link, not followed"},
    };

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapEvery;
    for (const auto& stCore : AllCores())
        mapEvery[stCore] = 0x3000;
    mapEvery[{0, nFifoCore}] = 0x20000;   // more than a pipe holds: a write into it would block
    const int anSignals[] = {SIGINT, SIGTERM};
    for (const int nSignal : anSignals)
    {
        SCOPED_TRACE(strsignal(nSignal));
        StartCollector();
        // Twice: a core without a file meets more than one chunk, and says its open once.
        WriteAndDrain(mapEvery);
        WriteAndDrain(mapEvery);
        EXPECT_EQ(StopCollector(nSignal), 0);
    }

    const std::string strVictimNow = ReadAll(strVictim);
    EXPECT_TRUE(strVictimNow == "precious\n") << strVictimNow.size() << " bytes";
    EXPECT_FALSE(fs::exists(fs::symlink_status(strNew)));
    EXPECT_TRUE(fs::is_empty(strElsewhere));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(TodaysFile(nFifoCore))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(strOdspDir)));

    const std::string strOut = Output();
    for (const auto& [nSeq, nCore] : AllCores())
    {
        SCOPED_TRACE("core " + std::to_string(nCore));
        Bytes vJournal;
        ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vJournal), 0);
        ASSERT_GE(vJournal.size(), 4u * 0x3000);
        const std::string strFile = TodaysFile(nCore);
        const auto it = mapRefused.find(nCore);
        if (it != mapRefused.end())
        {
            EXPECT_EQ(SaidLost(strOut, nCore,
                               R"(not written to its log file \()" + RegexQuoted(strFile + ": " + it->second) + R"(\))"),
                      vJournal.size());
            EXPECT_EQ(Count(strOut, "fopen " + strFile + " failed \n"), std::size(anSignals));
            continue;
        }
        EXPECT_EQ(SaidLost(strOut, nCore, "not written"), 0u);
        Bytes vLogged;
        for (const std::string& strPath : BinFiles(nSeq, nCore))
            for (const T_CHUNK& st : Chunks(strPath))
                vLogged.insert(vLogged.end(), st.vPayload.begin(), st.vPayload.end());
        EXPECT_TRUE(vLogged == vJournal) << vLogged.size() << " bytes logged of " << vJournal.size();
    }
}

// Two collectors on one base would rotate each other's files and lose half of both in silence: the
// second is refused at its start, naming the first, and the first collects everything.
TEST_F(CPlantedTreeTest, SecondCollectorOnTheBaseIsRefused)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x3000}});
    const pid_t nFirst = CollectorPid();
    ASSERT_NE(nFirst, 0);

    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {"qklogger"};
    stLaunch.strProgram = qktest::QkloggerPath();
    stLaunch.vSetEnv = {{"QKTOOLS_SIM", HostDir()}, {"QKLOG_CFG_NAME", Dir() + "/qklog.json"}};
    stLaunch.eStderr = qktest::EStderr::Apart;
    const qktest::CChildResult tSecond = qktest::RunProgram(stLaunch);
    EXPECT_EQ(tSecond.nStatus, 99);
    EXPECT_EQ(tSecond.strErr,
              "[ERROR] log base [" + LogDir() + "] is in use by qklogger (pid " + std::to_string(nFirst) + ")\n");
    EXPECT_EQ(tSecond.strOut, "");

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapEvery;
    for (const auto& stCore : AllCores())
        mapEvery[stCore] = 300000;   // past a file's size: the first collector rotates alone
    WriteAndDrain(mapEvery);
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

namespace {

/// Where a plant goes: each level of the tree, one core's (smcu_0) path through it.
enum class ELevel
{
    Day,
    Dev,
    Die,
    Type,
    CoreFile,
    Backup,
    Marker,
    Lock,
};
enum class EPlant
{
    Link,   // to a directory or a file of value outside the tree
    Fifo,   // where a file or a directory is expected
};

struct T_PLANT_CASE
{
    const char* pcName;
    ELevel eLevel;
    EPlant ePlant;
    bool bMidRun;   // planted while the collector runs (the real entry moved away first), else before its start
};
void PrintTo(const T_PLANT_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

std::vector<T_PLANT_CASE> PlantCases()
{
    static const std::pair<ELevel, const char*> kaLevels[] = {
        {ELevel::Day, "Day"},   {ELevel::Dev, "Dev"},       {ELevel::Die, "Die"},       {ELevel::Type, "Type"},
        {ELevel::CoreFile, "CoreFile"}, {ELevel::Backup, "Backup"}, {ELevel::Marker, "Marker"}, {ELevel::Lock, "Lock"}};
    static std::vector<std::string> s_vNames;
    std::vector<T_PLANT_CASE> v;
    s_vNames.reserve(64);
    for (const auto& [eLevel, pcLevel] : kaLevels)
        for (const EPlant ePlant : {EPlant::Link, EPlant::Fifo})
            for (const bool bMid : {false, true})
            {
                s_vNames.push_back(std::string(pcLevel) + (ePlant == EPlant::Link ? "Link" : "Fifo")
                                   + (bMid ? "MidRun" : "BeforeStart"));
                v.push_back({s_vNames.back().c_str(), eLevel, ePlant, bMid});
            }
    return v;
}

/// Every entry below strDir, links and FIFOs as what they are (never followed), files with their bytes.
std::map<std::string, std::string> Snapshot(const std::string& strDir)
{
    std::map<std::string, std::string> map;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(strDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
    {
        const fs::file_status st = it->symlink_status();
        const std::string strRel = fs::relative(it->path(), strDir).string();
        map[strRel] = fs::is_regular_file(st) ? "file:" + ReadAll(it->path().string())
                      : fs::is_symlink(st)    ? "link:" + fs::read_symlink(it->path()).string()
                      : fs::is_directory(st)  ? "dir"
                                              : "other";
    }
    return map;
}

class CPlantTableTest : public CPlantedTreeTest, public ::testing::WithParamInterface<T_PLANT_CASE>
{
protected:
    std::string TodayDir() { return fs::path(TodaysFile(0)).parent_path().parent_path().parent_path().string(); }
    /// The planted path of the level, for smcu_0.
    std::string LevelPath(ELevel eLevel)
    {
        const std::string strFile = TodaysFile(CoreNamed("smcu_0"));
        const fs::path oFile(strFile);
        switch (eLevel)
        {
        case ELevel::Day: return fs::path(TodayDir()).parent_path().string();
        case ELevel::Dev: return TodayDir();
        case ELevel::Die: return oFile.parent_path().parent_path().string();
        case ELevel::Type: return oFile.parent_path().string();
        case ELevel::CoreFile: return strFile;
        case ELevel::Backup: return strFile + ".1";
        case ELevel::Marker: return TodayDir() + "/card_serial";
        case ELevel::Lock: return LogDir() + "/.qklogger.lock";
        }
        return "";
    }
    static bool IsDirLevel(ELevel e) { return e == ELevel::Day || e == ELevel::Dev || e == ELevel::Die || e == ELevel::Type; }

    void MakeOutside()
    {
        const std::string strOut = Outside();
        fs::create_directories(strOut + "/dev0.3/keep");
        fs::create_directories(strOut + "/dev0");
        fs::create_directories(strOut + "/die0/smcu");
        fs::create_directories(strOut + "/smcu");
        std::ofstream(strOut + "/dev0.3/keep/file") << "important\n";
        std::ofstream(strOut + "/dev0/card_serial") << "OTHER\n";
        std::ofstream(strOut + "/die0/smcu/smcu_0.bin") << "precious\n";
        std::ofstream(strOut + "/smcu/smcu_0.bin") << "precious\n";
        std::ofstream(strOut + "/smcu_0.bin") << "precious\n";
        std::ofstream(strOut + "/file") << "precious\n";
    }
    std::string Outside() const { return Dir() + "/outside"; }

    /// Moves the real entry out of the way (kept, and still counted) and plants in its place.
    void Plant(const T_PLANT_CASE& t)
    {
        const std::string strPath = LevelPath(t.eLevel);
        fs::create_directories(fs::path(strPath).parent_path());
        // Below the device level, in this card's own directory: one of files without a marker would be
        // moved aside whole as an unknown card's, plant and all.
        const bool bBelowDev = t.eLevel != ELevel::Day && t.eLevel != ELevel::Dev && t.eLevel != ELevel::Marker
                               && t.eLevel != ELevel::Lock;
        if (bBelowDev && !fs::exists(fs::symlink_status(TodayDir() + "/card_serial")))
            std::ofstream(TodayDir() + "/card_serial") << Sim().Config()->Cards().at(0).strSerial << "\n";
        if (fs::exists(fs::symlink_status(strPath)))
        {
            const std::string strAttic = Dir() + "/attic/" + std::to_string(m_nAttic++);
            fs::create_directories(strAttic);
            fs::rename(strPath, strAttic + "/" + fs::path(strPath).filename().string());
        }
        if (t.ePlant == EPlant::Link)
            fs::create_symlink(IsDirLevel(t.eLevel) ? Outside() : Outside() + "/file", strPath);
        else
            ASSERT_EQ(::mkfifo(strPath.c_str(), 0600), 0) << strPath;
    }

    /// The payload bytes of every regular file of the core (its backups, its files moved aside, moved away).
    uint64_t Logged(uint32_t nCore)
    {
        const std::string strName = fs::path(CoreFileTail(0, nCore)).filename().string();
        uint64_t nSum = 0;
        for (const std::string& strDir : {LogDir(), Dir() + "/attic"})
        {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(strDir, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
            {
                const std::string strFile = it->path().filename().string();
                if (!fs::is_regular_file(it->symlink_status()) || (strFile != strName && strFile.rfind(strName + ".", 0) != 0))
                    continue;
                for (const T_CHUNK& st : Chunks(it->path().string()))
                    nSum += st.vPayload.size();
            }
        }
        return nSum;
    }

    /// Every byte the collector took from a core's ring is in a file or said lost.
    void ExpectEveryByteKeptOrSaid()
    {
        const std::string strOut = Output();
        for (const auto& [nSeq, nCore] : AllCores())
        {
            SCOPED_TRACE("core " + std::to_string(nCore));
            Bytes vJournal;
            ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vJournal), 0);
            const T_SIM_CORE_RING st = Ring(nSeq, nCore);
            const uint64_t nTaken = vJournal.size() - static_cast<uint32_t>(st.nWrite - st.nRead);
            EXPECT_EQ(Logged(nCore) + SaidLost(strOut, nCore, ".*"), nTaken);
        }
    }

    int m_nAttic = 0;
};

} // namespace

// Whoever may write below the base must not steer a root collector: a link or a FIFO planted at any
// level of the tree, before the start or while it runs, is never followed nor written, nothing
// outside the tree changes, each byte refused is said lost with the reason, and a stop still ends
// the run (a lock taken from it ends the run by itself, with 99).
TEST_P(CPlantTableTest, NothingOutsideTheTreeChangesAndTheLossIsSaid)
{
    const T_PLANT_CASE& t = GetParam();
    MakeOutside();
    const std::map<std::string, std::string> mapOutside = Snapshot(Outside());
    const uint32_t nSmcu = CoreNamed("smcu_0");
    const std::string strFile = TodaysFile(nSmcu);
    const std::string strPlant = LevelPath(t.eLevel);
    if (!t.bMidRun)
        Plant(t);
    StartCollector();
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapEvery;
    for (const auto& stCore : AllCores())
        mapEvery[stCore] = 0x3000;
    const std::string strLockWhy = t.ePlant == EPlant::Link ? "a symbolic link, not followed" : "not a regular file";
    const std::string strLockLine = "[ERROR] log base [" + LogDir() + "] cannot be locked: .qklogger.lock: " + strLockWhy + "\n";
    if (t.eLevel == ELevel::Lock && !t.bMidRun)
    {
        EXPECT_EQ(WaitCollector(), 99);
        EXPECT_NE(Output().find(strLockLine), std::string::npos) << Output();
        EXPECT_EQ(Snapshot(Outside()), mapOutside);
        return;
    }
    WriteAndDrain(mapEvery);
    if (t.bMidRun)
        Plant(t);
    if (t.eLevel == ELevel::Lock)
    {
        EXPECT_EQ(WaitCollector(), 99);
        EXPECT_NE(Output().find(strLockLine), std::string::npos) << Output();
    }
    else
    {
        // Past a file's size: smcu_0 rotates, and opens its file again through the plant.
        mapEvery[{0, nSmcu}] = 0x60000;
        WriteAndDrain(mapEvery);
        mapEvery[{0, nSmcu}] = 0x3000;   // and more after the rotation
        WriteAndDrain(mapEvery);
        EXPECT_EQ(StopCollector(), 0);
    }
    const std::string strOut = Output();
    EXPECT_EQ(Snapshot(Outside()), mapOutside);
    ExpectEveryByteKeptOrSaid();
    if (IsDirLevel(t.eLevel))
    {
        const std::string strWhy = strPlant + (t.ePlant == EPlant::Link ? " is a symbolic link, not followed" : " is not a directory");
        EXPECT_GT(SaidLost(strOut, nSmcu, R"(not written to its log file \()" + RegexQuoted(strFile + ": " + strWhy) + R"(\))"), 0u)
            << strOut;
        if (t.bMidRun)
        {
            EXPECT_NE(strOut.find("[WARNING] log file " + strFile + " not rotated (" + strWhy + "): it cannot be opened again"),
                      std::string::npos) << strOut;
        }
    }
    if (t.eLevel == ELevel::CoreFile && !t.bMidRun)
    {
        const std::string strWhy = t.ePlant == EPlant::Link ? "a symbolic link, not followed" : "not a regular file";
        EXPECT_GT(SaidLost(strOut, nSmcu, R"(not written to its log file \()" + RegexQuoted(strFile + ": " + strWhy) + R"(\))"), 0u)
            << strOut;
    }
    if (t.eLevel == ELevel::Marker)
    {
        const std::string strSerial = Sim().Config()->Cards().at(0).strSerial;
        EXPECT_NE(strOut.find("[WARNING] dev0 is now card " + strSerial + ": the log files of an unknown card in " + TodayDir()
                              + " were moved to " + TodayDir() + ".1\n"),
                  std::string::npos) << strOut;
    }
    if (t.eLevel == ELevel::Backup)
    {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(strFile + ".1"))) << "rotated onto the plant, which went";
    }
}
INSTANTIATE_TEST_SUITE_P(EveryLevel, CPlantTableTest, ::testing::ValuesIn(PlantCases()),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

/// The collector's run and a second one on its base.
class CBaseLockTest : public CPlantedTreeTest
{
protected:
    std::string LockPath() const { return LogDir() + "/.qklogger.lock"; }
    qktest::CChildResult RunSecond()
    {
        qktest::T_CHILD_RUN stLaunch;
        stLaunch.vArgv = {"qklogger"};
        stLaunch.strProgram = qktest::QkloggerPath();
        stLaunch.vSetEnv = {{"QKTOOLS_SIM", HostDir()}, {"QKLOG_CFG_NAME", Dir() + "/qklog.json"}};
        stLaunch.eStderr = qktest::EStderr::Apart;
        return qktest::RunProgram(stLaunch, std::chrono::seconds(30));   // a second one accepted runs until the bound
    }
    std::string InUseBy(pid_t nPid) const
    {
        return "[ERROR] log base [" + LogDir() + "] is in use by qklogger (pid " + std::to_string(nPid) + ")\n";
    }
    /// A lock file of this test's own, held (flock) while the object lives.
    int HoldLockFile(const std::string& strPath, const std::string& strPid)
    {
        const int nFd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(nFd, 0);
        EXPECT_EQ(::flock(nFd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::write(nFd, strPid.data(), strPid.size()), static_cast<ssize_t>(strPid.size()));
        m_oHeld.Reset(nFd);
        return nFd;
    }

    qktools::CUniqueFd m_oHeld;
};

} // namespace

// The base removed while a collector runs: the collector makes it again and takes its lock again at
// once, so a second collector is refused, naming the first; the first collects every byte.
TEST_F(CBaseLockTest, ABaseMadeAgainIsLockedAgain)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x3000}});
    fs::remove_all(LogDir());
    ASSERT_TRUE(qktest::Eventually([&] { return fs::exists(LockPath()); })) << "the lock was not taken again";
    const qktest::CChildResult tSecond = RunSecond();
    EXPECT_EQ(tSecond.nStatus, 99);
    EXPECT_EQ(tSecond.strErr, InUseBy(CollectorPid()));
    struct stat st{};
    ASSERT_EQ(::lstat(LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(StopCollector(), 0);
}

// Another collector that holds the base's lock now (its file replaced under the running one): the
// running collector says so and ends with 99 rather than write the other's files.
TEST_F(CBaseLockTest, ALockTakenByAnotherEndsTheRun)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x3000}});
    (void)HoldLockFile(LogDir() + "/lock.new", std::to_string(::getpid()) + "\n");
    fs::rename(LogDir() + "/lock.new", LockPath());
    EXPECT_EQ(WaitCollector(), 99);
    EXPECT_NE(Output().find(InUseBy(::getpid())), std::string::npos) << Output();
}

// The lock is 0600 and this user's: one of another user's (who could hold it and keep root off the
// base) is refused with the reason, and a holder is named only when it is seen holding the lock.
TEST_F(CBaseLockTest, ALockOfAnotherUserOrUnknownHolderIsSaid)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    fs::create_directories(LogDir());
    std::ofstream(LockPath()) << "1\n";
    ASSERT_EQ(::chown(LockPath().c_str(), 65534, 65534), 0);
    qktest::CChildResult tRun = RunSecond();
    EXPECT_EQ(tRun.nStatus, 99);
    EXPECT_EQ(tRun.strErr, "[ERROR] log base [" + LogDir() + "] cannot be locked: .qklogger.lock: owned by another user (uid 65534)\n");

    fs::remove(LockPath());
    (void)HoldLockFile(LockPath(), "1\n");   // held here, naming a process that does not hold it
    tRun = RunSecond();
    EXPECT_EQ(tRun.nStatus, 99);
    EXPECT_EQ(tRun.strErr, "[ERROR] log base [" + LogDir() + "] is in use: its lock is held by a process not known\n");

    m_oHeld.Reset();
    ASSERT_EQ(::chmod(LockPath().c_str(), 0644), 0);
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x3000}});
    struct stat st{};
    ASSERT_EQ(::lstat(LockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(StopCollector(), 0);
}
