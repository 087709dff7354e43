#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "LoggerTestUtil.h"
#include "base_lock.h"
#include "log/Owners.h"
#include "log_tree.h"
#include "tools_logger_cores.h"

namespace fs = std::filesystem;

namespace {

struct T_SERIAL_CASE
{
    const char* pcName;
    std::string strSerial;
    std::string strDir;
};

void PrintTo(const T_SERIAL_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const T_SERIAL_CASE kaSerialCases[] = {
    {"Ordinary", "ABC123", "ABC123"},
    {"OrdinaryWithDotAndDash", "SN-01.2_x", "SN-01.2_x"},
    {"ThreeDotsStayAName", "...", "..."},
    {"Empty", "", "__NO-SN__"},
    {"Dot", ".", "_"},
    {"DotDot", "..", "__"},
    {"Slash", "a/b", "a_b"},
    {"ClimbsOut", "../../etc", ".._.._etc"},
    {"Absolute", "/root", "_root"},
    {"ControlCharacters", std::string("a\nb\tc\x01", 6) + "\x7F", "a_b_c__"},
    {"HighBytesKept", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
};

class CSafeSerial : public ::testing::TestWithParam<T_SERIAL_CASE>
{
};

T_LOG_DEVICE_FACTS Device(qktools::EBoardFamily eFamily, int nDeviceId, std::string strSerial, bool bVirtFn = false,
                          int nPfn = 0)
{
    return {eFamily, bVirtFn, nPfn, std::move(strSerial), nDeviceId};
}

T_LOG_DEVICE_FACTS SharedSerial(T_LOG_DEVICE_FACTS tDev)
{
    tDev.bSerialShared = true;
    return tDev;
}

struct T_TARGET_CASE
{
    const char* pcName;
    T_CORE_LOG_PLACE tPlace;
    T_LOG_DEVICE_FACTS tDev;
    int nDieId;
    const char* pcCore;
    T_CORE_LOG_TARGET tExpect;
};

void PrintTo(const T_TARGET_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const T_TARGET_CASE kaTargetCases[] = {
    {"DeviceIdDefaultBase", {"", "20240331", false, true, 1}, Device(qktools::EBoardFamily::KW100, 2, "X9"), 0, "lmcu_5",
     {"/var/log/qklog/fwlog/20240331/dev2/die0/lmcu", "/var/log/qklog/fwlog/20240331/dev2/die0/lmcu/lmcu_5.bin",
      "dev_2_die0_lmcu_5"}},
    {"SerialNumber", {"/b", "20240331", true, true, 1}, Device(qktools::EBoardFamily::KW100, 0, "ABC123"), 1, "vemcu_2",
     {"/b/20240331/ABC123/die1/vemcu", "/b/20240331/ABC123/die1/vemcu/vemcu_2.bin", "ABC123_die1_vemcu_2"}},
    {"NoSerialNumber", {"/b", "20240331", true, true, 1}, Device(qktools::EBoardFamily::KX100, 3, ""), 0, "smcu_0",
     {"/b/20240331/__NO-SN__/die0/smcu", "/b/20240331/__NO-SN__/die0/smcu/smcu_0.bin", "__NO-SN___die0_smcu_0"}},
    {"HostileSerialStaysInside", {"/b", "20240331", true, true, 1}, Device(qktools::EBoardFamily::KW100, 0, "../.."), 0,
     "cmcu_0", {"/b/20240331/.._../die0/cmcu", "/b/20240331/.._../die0/cmcu/cmcu_0.bin", ".._.._die0_cmcu_0"}},
    {"SerialSharedWithAnotherCard", {"/b", "20240331", true, true, 1}, SharedSerial(Device(qktools::EBoardFamily::KW100, 4, "DUP1")),
     0, "smcu_0", {"/b/20240331/DUP1-dev4/die0/smcu", "/b/20240331/DUP1-dev4/die0/smcu/smcu_0.bin", "DUP1-dev4_die0_smcu_0"}},
    {"NoSerialLikeAnotherCard", {"/b", "20240331", true, true, 1}, SharedSerial(Device(qktools::EBoardFamily::KX100, 1, "")), 0,
     "smcu_0", {"/b/20240331/__NO-SN__-dev1/die0/smcu", "/b/20240331/__NO-SN__-dev1/die0/smcu/smcu_0.bin", "__NO-SN__-dev1_die0_smcu_0"}},
    {"SharedSerialUnusedForDeviceIds", {"/b", "20240331", false, true, 1}, SharedSerial(Device(qktools::EBoardFamily::KW100, 4, "DUP1")),
     0, "smcu_0", {"/b/20240331/dev4/die0/smcu", "/b/20240331/dev4/die0/smcu/smcu_0.bin", "dev_4_die0_smcu_0"}},
    {"TextFileWithoutMcuLevel", {"/b", "20240101", false, false, 0}, Device(qktools::EBoardFamily::KX100, 7, ""), 0, "gmcu",
     {"/b/20240101/dev7/die0", "/b/20240101/dev7/die0/gmcu.txt", "dev_7_die0_gmcu"}},
};

class CCoreLogTarget : public ::testing::TestWithParam<T_TARGET_CASE>
{
};

} // namespace

TEST_P(CSafeSerial, NeverLeavesTheDeviceLevel)
{
    const std::string strDir = SafeSerialName(GetParam().strSerial);
    EXPECT_EQ(strDir, GetParam().strDir);
    EXPECT_EQ(strDir.find('/'), std::string::npos);
    EXPECT_NE(strDir, ".");
    EXPECT_NE(strDir, "..");
}
INSTANTIATE_TEST_SUITE_P(LogTree, CSafeSerial, ::testing::ValuesIn(kaSerialCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_P(CCoreLogTarget, DirectoryFileAndLoggerName)
{
    const T_TARGET_CASE& tCase = GetParam();
    const T_CORE_LOG_TARGET tTarget = MakeCoreLogTarget(tCase.tPlace, tCase.tDev, tCase.nDieId, tCase.pcCore);
    EXPECT_EQ(tTarget.strDir, tCase.tExpect.strDir);
    EXPECT_EQ(tTarget.strFile, tCase.tExpect.strFile);
    EXPECT_EQ(tTarget.strName, tCase.tExpect.strName);
}
INSTANTIATE_TEST_SUITE_P(LogTree, CCoreLogTarget, ::testing::ValuesIn(kaTargetCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(LogTree, LoggerNameCutToItsField)
{
    const std::string strSerial(80, 'S');
    const T_CORE_LOG_TARGET tTarget =
        MakeCoreLogTarget({"/b", "20240101", true, true, 1}, Device(qktools::EBoardFamily::KW100, 0, strSerial), 0, "smcu_0");
    EXPECT_EQ(tTarget.strName, strSerial.substr(0, LOG_LOGGER_NAME_LEN - 1));
}

TEST(LogTree, OnlyPolledDevicesGetLoggers)
{
    EXPECT_TRUE(IsPolledDevice(Device(qktools::EBoardFamily::KW100, 0, "", true, 3)));   // every die of the KW100 family
    EXPECT_TRUE(IsPolledDevice(Device(qktools::EBoardFamily::KX100, 0, "", false, 0)));
    EXPECT_FALSE(IsPolledDevice(Device(qktools::EBoardFamily::KX100, 0, "", true, 0)));
    EXPECT_FALSE(IsPolledDevice(Device(qktools::EBoardFamily::KX100, 0, "", false, 1)));
}

TEST(LogTree, DayAndMidnightInLocalTime)
{
    const qkloggertest::CEnvGuard oTz("TZ", "CST-8");
    ::tzset();
    const time_t tMidnight = 1711814400;   // 2024-03-31 00:00:00 at UTC+8
    EXPECT_EQ(FormatLogDay(tMidnight), "20240331");
    EXPECT_EQ(FormatLogDay(tMidnight - 1), "20240330");
    EXPECT_EQ(LocalMidnightOf(tMidnight), tMidnight);
    EXPECT_EQ(LocalMidnightOf(tMidnight + LOG_SECONDS_PER_DAY - 1), tMidnight);
    EXPECT_EQ(LocalMidnightOf(tMidnight - 1), tMidnight - LOG_SECONDS_PER_DAY);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(LogTree, DayDirectoryNames)
{
    EXPECT_TRUE(IsDayDirName("20240331"));
    for (const char* pc : {"2024033", "202403311", "2024033a", "", "........", "-2024033"})
        EXPECT_FALSE(IsDayDirName(pc)) << pc;
}

namespace {

// A base with day directories of known ages, and things beside them that must survive.
class CRetention : public qkloggertest::CTempDirTest
{
protected:
    static constexpr time_t ktNow = 1900000000;
    static constexpr int knSaveDay = 7;

    void SetUp() override
    {
        qkloggertest::CTempDirTest::SetUp();
        m_strBase = Path("base");
        m_strOutside = Path("outside");
        fs::create_directories(m_strOutside + "/keepdir");
        Write("outside/keep.txt", "x");
    }

    std::string Base(const std::string& strName) const { return m_strBase + "/" + strName; }
    int Prune(time_t tNow, int nSaveDay) const
    {
        const qktools::CUniqueFd oBase(::open(m_strBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return PruneDayDirs(oBase.Get(), tNow, nSaveDay);
    }

    static void Age(const std::string& strPath, time_t tAgeSeconds)
    {
        const timespec atTimes[2] = {{ktNow - tAgeSeconds, 0}, {ktNow - tAgeSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, strPath.c_str(), atTimes, AT_SYMLINK_NOFOLLOW), 0) << strPath;
    }

    void DayDir(const std::string& strName, time_t tAgeSeconds)
    {
        fs::create_directories(Base(strName) + "/dev0/die0/smcu");
        std::ofstream(Base(strName) + "/dev0/die0/smcu/smcu_0.bin") << "log";
        Age(Base(strName), tAgeSeconds);
    }

    std::string m_strBase;
    std::string m_strOutside;
};

constexpr time_t kDay = LOG_SECONDS_PER_DAY;

} // namespace

TEST_F(CRetention, RemovesOnlyDayDirectoriesOlderThanSaveDay)
{
    DayDir("20240101", 8 * kDay);              // 8 whole days: gone
    DayDir("20231201", 40 * kDay);             // gone
    DayDir("20240102", 8 * kDay - 1);          // 7 whole days: kept, as find's -mtime +7 keeps it
    DayDir("20240109", 0);                     // today: kept
    DayDir("20240110", -kDay);                 // a clock set back: kept
    fs::create_directories(Base("notaday"));
    Age(Base("notaday"), 40 * kDay);
    fs::create_directories(Base("2024010"));
    Age(Base("2024010"), 40 * kDay);
    Write("base/20231130", "a file with a day's name");
    Age(Base("20231130"), 40 * kDay);
    fs::create_directory_symlink(m_strOutside, Base("20231129"));
    Age(Base("20231129"), 40 * kDay);
    // A link inside an old day directory is removed as a link, never followed.
    fs::create_directory_symlink(m_strOutside, Base("20240101") + "/dev0/out");
    Age(Base("20240101"), 8 * kDay);
    Age(m_strBase, 40 * kDay);

    EXPECT_EQ(Prune(ktNow, knSaveDay), 2);

    EXPECT_FALSE(fs::exists(Base("20240101")));
    EXPECT_FALSE(fs::exists(Base("20231201")));
    for (const char* pc : {"20240102", "20240109", "20240110", "notaday", "2024010", "20231130"})
        EXPECT_TRUE(fs::exists(Base(pc))) << pc;
    EXPECT_TRUE(fs::is_symlink(Base("20231129")));
    EXPECT_TRUE(fs::is_directory(m_strBase));
    EXPECT_TRUE(fs::exists(m_strOutside + "/keep.txt"));
    EXPECT_TRUE(fs::exists(m_strOutside + "/keepdir"));
}

TEST_F(CRetention, SaveDayZeroKeepsTodayOnly)
{
    DayDir("20240108", kDay);
    DayDir("20240109", kDay - 1);
    EXPECT_EQ(Prune(ktNow, 0), 1);
    EXPECT_FALSE(fs::exists(Base("20240108")));
    EXPECT_TRUE(fs::exists(Base("20240109")));
}

// The base may be a link (the configuration's choice): the tree holds it open and prunes below it,
// and says a prune that fails.
TEST_F(CRetention, ALinkedBaseIsPrunedThroughItsHeldDescriptor)
{
    EXPECT_LT(PruneDayDirs(-1, ktNow, knSaveDay), 0);
    fs::create_directories(m_strOutside + "/20000101");
    Age(m_strOutside + "/20000101", 400 * kDay);
    fs::create_directories(m_strOutside + "/20000102");
    Age(m_strOutside + "/20000102", 0);
    fs::create_directory_symlink(m_strOutside, Path("linkbase"));
    CLogTree oTree;
    ASSERT_EQ(oTree.Open(Path("linkbase")), 0);
    EXPECT_EQ(oTree.PruneDays(ktNow, knSaveDay), 1);
    EXPECT_FALSE(fs::exists(m_strOutside + "/20000101"));
    EXPECT_TRUE(fs::exists(m_strOutside + "/20000102"));
    EXPECT_TRUE(fs::exists(m_strOutside + "/keep.txt"));
    EXPECT_TRUE(fs::is_symlink(Path("linkbase")));
}

namespace {

/// An old day the unprivileged collector cannot remove whole, and why.
struct T_STUCK_DAY_CASE
{
    const char* pcName;
    const char* pcRootOwned;   // below the day: root's, so the collector cannot empty it ("": the day itself)
    mode_t nMode;              // of that root-owned directory
};
void PrintTo(const T_STUCK_DAY_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_STUCK_DAY_CASE kaStuckDays[] = {
    {"TheDayIsAnotherUsers", "", 0755},
    {"ADirectoryDeepInItIsAnotherUsers", "dev0/die0", 0755},   // the cause comes up from below
    {"TheDayCannotBeOpened", "", 0700},
};

class CStuckDay : public CRetention, public ::testing::WithParamInterface<T_STUCK_DAY_CASE>
{
};

} // namespace

// One old day that cannot be removed is said with its cause (not the "not empty" it leaves behind)
// and not counted as removed, while the others go.
TEST_P(CStuckDay, IsSaidWithItsCause)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to hand the base to another user";
    const T_STUCK_DAY_CASE& t = GetParam();
    DayDir("20240101", 40 * kDay);
    const std::string strRootOwned = Base("20240101") + (*t.pcRootOwned ? "/" + std::string(t.pcRootOwned) : "");
    // Everything else of the day is the collector's.
    for (const auto& oEntry : fs::recursive_directory_iterator(Base("20240101")))
        ASSERT_EQ(::lchown(oEntry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(Base("20240101").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(strRootOwned.c_str(), 0, 0), 0);
    for (const auto& oEntry : fs::recursive_directory_iterator(strRootOwned))
        ASSERT_EQ(::lchown(oEntry.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(strRootOwned.c_str(), t.nMode), 0);
    Age(Base("20240101"), 40 * kDay);
    fs::create_directories(Base("20240102"));
    Age(Base("20240102"), 40 * kDay);
    ASSERT_EQ(::chown(m_strBase.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(Base("20240102").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(Dir().c_str(), 0711), 0);
    const auto fnPrune = [&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 100;
        CLogTree oTree;
        if (oTree.Open(m_strBase) != 0)
            return 101;
        return oTree.PruneDays(ktNow, knSaveDay) == 1 ? 0 : 102;
    };
    EXPECT_EXIT(std::_Exit(fnPrune()), ::testing::ExitedWithCode(0),
                "old day directories of \\[.*\\] not pruned: Permission denied\n");
    EXPECT_TRUE(fs::exists(Base("20240101/dev0/die0/smcu/smcu_0.bin")));
    EXPECT_FALSE(fs::exists(Base("20240102")));
}
INSTANTIATE_TEST_SUITE_P(Retention, CStuckDay, ::testing::ValuesIn(kaStuckDays),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_BASE_CASE
{
    const char* pcName;
    const char* pcBelowDir;   // the base below the test's directory
    mode_t nMode;             // not 0: the base exists with this mode, and an unprivileged user checks it
    int nExpect;
};
void PrintTo(const T_BASE_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_BASE_CASE kaBaseCases[] = {
    {"MissingBelowAWritableDir", "a/b/logs", 0, 0},
    {"Writable", ".", 0, 0},
    {"BelowAFile", "file/logs", 0, ENOTDIR},
    {"NotWritable", "ro", 0555, EACCES},
    {"NotSearchable", "wo", 0666, EACCES},
    {"WritableButNotReadable", "wx", 0333, 0},   // a file can be made there, which is all the tree needs
    // A link to nowhere cannot hold the tree: making it would meet the link.
    {"DanglingLink", "dangling", 0, ENOENT},
    {"DanglingLinkWithSlash", "dangling/", 0, ENOENT},
    {"BelowADanglingLink", "dangling/logs", 0, ENOENT},
};

class CLogBaseCheck : public qkloggertest::CTempDirTest, public ::testing::WithParamInterface<T_BASE_CASE>
{
};

/// In a death-test child: root gives up its privilege (it could write anywhere), then checks.
int CheckAsUnprivileged(const std::string& strBase)
{
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 100;
    return CheckLogBase(strBase.c_str());
}

} // namespace

// The start-up check of the log base names what stands in the way, before any chunk is read.
TEST_P(CLogBaseCheck, SaysWhatStandsInTheWay)
{
    Write("file", "not a directory");
    std::filesystem::create_symlink(Path("nowhere"), Path("dangling"));
    const std::string strBase = Path(GetParam().pcBelowDir);
    if (GetParam().nMode != 0)
    {
        ASSERT_EQ(::mkdir(strBase.c_str(), GetParam().nMode), 0);
        ASSERT_EQ(::chmod(strBase.c_str(), GetParam().nMode), 0);   // whatever the umask took
        // The unprivileged user must reach the base: what stops it is the base's own mode.
        ASSERT_EQ(::chmod(Dir().c_str(), 0711), 0);
        EXPECT_EXIT(std::_Exit(CheckAsUnprivileged(strBase)), ::testing::ExitedWithCode(GetParam().nExpect), "");
        return;
    }
    EXPECT_EQ(CheckLogBase(strBase.c_str()), GetParam().nExpect);
    for (const auto& oEntry : std::filesystem::directory_iterator(Dir()))
        EXPECT_NE(oEntry.path().filename().string().rfind(".qklogger-probe", 0), 0u) << "the probe is left behind";
    EXPECT_FALSE(std::filesystem::exists(Path("a"))) << "the check makes nothing";
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere"))) << "the check makes nothing";
}
INSTANTIATE_TEST_SUITE_P(LogTree, CLogBaseCheck, ::testing::ValuesIn(kaBaseCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

/// One device directory of a day before a card claims it.
enum class EDevDir
{
    Missing,          // not there yet
    EmptyUnmarked,    // made, nothing in it yet
    Unmarked,         // files of an earlier run, no marker: an unknown card's
    SameCard,         // marked by the claiming card
    OtherCard,        // marked by another card
    OtherCardOlder,   // marked by another card, two older sets beside it (dev1.1, dev1.2)
    MarkerIsALink,    // the marker is a link to a file that names the claiming card
    IsALink,          // the device directory is a link to a directory elsewhere
};

struct T_CLAIM_CASE
{
    const char* pcName;
    EDevDir eDir;
    bool bMovedAside;
    std::string strOldCard;
    int nError;
};
void PrintTo(const T_CLAIM_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_CLAIM_CASE kaClaimCases[] = {
    {"Missing", EDevDir::Missing, false, "", 0},
    {"EmptyUnmarked", EDevDir::EmptyUnmarked, false, "", 0},
    {"Unmarked", EDevDir::Unmarked, true, "", 0},
    {"SameCard", EDevDir::SameCard, false, "", 0},
    {"OtherCard", EDevDir::OtherCard, true, "QKB", 0},
    {"OtherCardOlder", EDevDir::OtherCardOlder, true, "QKB", 0},
    {"MarkerIsALink", EDevDir::MarkerIsALink, true, "", 0},
    {"IsALink", EDevDir::IsALink, false, "", ENOTDIR},
};

class CClaimDeviceDir : public qkloggertest::CTempDirTest, public ::testing::WithParamInterface<T_CLAIM_CASE>
{
protected:
    std::string Text(const std::string& strName) const
    {
        std::ifstream oIn(Path(strName));
        return std::string((std::istreambuf_iterator<char>(oIn)), {});
    }
    void MakeDev(const std::string& strName, const std::string& strMarker, const std::string& strLog)
    {
        ASSERT_TRUE(fs::create_directories(Path(strName + "/die0/smcu")));
        Write(strName + "/die0/smcu/smcu_0.bin", strLog);
        if (!strMarker.empty())
            Write(strName + "/" LOG_CARD_MARKER, strMarker + "\n");
    }
};

} // namespace

// A device directory numbered by id holds one card's files: another card's are moved aside whole,
// as a rotation moves a file, and a link is never followed (nor written through).
TEST_P(CClaimDeviceDir, KeepsOneCardPerDirectory)
{
    const T_CLAIM_CASE& t = GetParam();
    ASSERT_TRUE(fs::create_directory(Path("day")));
    switch (t.eDir)
    {
    case EDevDir::Missing: break;
    case EDevDir::EmptyUnmarked: ASSERT_TRUE(fs::create_directories(Path("day/dev1"))); break;
    case EDevDir::Unmarked: MakeDev("day/dev1", "", "old"); break;
    case EDevDir::SameCard: MakeDev("day/dev1", "QKA", "old"); break;
    case EDevDir::OtherCard: MakeDev("day/dev1", "QKB", "old"); break;
    case EDevDir::OtherCardOlder:
        MakeDev("day/dev1", "QKB", "old");
        MakeDev("day/dev1.1", "QKC", "older");
        MakeDev("day/dev1.2", "QKD", "oldest");
        break;
    case EDevDir::MarkerIsALink:
        MakeDev("day/dev1", "", "old");
        Write("victim", "QKA\n");
        fs::create_symlink(Path("victim"), Path("day/dev1/" LOG_CARD_MARKER));
        break;
    case EDevDir::IsALink:
        MakeDev("elsewhere", "", "old");
        fs::create_symlink(Path("elsewhere"), Path("day/dev1"));
        break;
    }

    const qktools::CUniqueFd oDay(::open(Path("day").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const T_DEVICE_DIR_CLAIM tClaim = ClaimDeviceDir(oDay.Get(), "dev1", "QKA", 2);
    EXPECT_EQ(tClaim.bMovedAside, t.bMovedAside);
    EXPECT_EQ(tClaim.strOldCard, t.strOldCard);
    EXPECT_EQ(tClaim.nError, t.nError);
    if (t.eDir == EDevDir::IsALink)
    {
        EXPECT_TRUE(fs::is_symlink(Path("day/dev1")));
        EXPECT_FALSE(fs::exists(Path("elsewhere/" LOG_CARD_MARKER))) << "written through the link";
        return;
    }
    EXPECT_EQ(Text("day/dev1/" LOG_CARD_MARKER), "QKA\n");
    EXPECT_FALSE(fs::is_symlink(Path("day/dev1/" LOG_CARD_MARKER)));
    if (!t.bMovedAside)
    {
        EXPECT_EQ(tClaim.strAside, "");
        EXPECT_FALSE(fs::exists(Path("day/dev1.1")));
        if (t.eDir != EDevDir::Missing && t.eDir != EDevDir::EmptyUnmarked)
        {
            EXPECT_EQ(Text("day/dev1/die0/smcu/smcu_0.bin"), "old");
        }
        return;
    }
    EXPECT_EQ(tClaim.strAside, "dev1.1");
    EXPECT_FALSE(fs::exists(Path("day/dev1/die0"))) << "the new card starts afresh";
    EXPECT_EQ(Text("day/dev1.1/die0/smcu/smcu_0.bin"), "old");
    if (t.eDir == EDevDir::MarkerIsALink)
    {
        EXPECT_EQ(Text("victim"), "QKA\n");
    }
    if (t.eDir == EDevDir::OtherCardOlder)
    {
        // Two sets kept: the oldest went as a rotation's oldest file goes.
        EXPECT_EQ(Text("day/dev1.2/die0/smcu/smcu_0.bin"), "older");
        EXPECT_EQ(Text("day/dev1.2/" LOG_CARD_MARKER), "QKC\n");
        EXPECT_FALSE(fs::exists(Path("day/dev1.3")));
    }
}
INSTANTIATE_TEST_SUITE_P(LogTree, CClaimDeviceDir, ::testing::ValuesIn(kaClaimCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_SERIAL_PAIR
{
    const char* pcName;
    std::string strFirst;
    std::string strSecond;
};
void PrintTo(const T_SERIAL_PAIR& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_SERIAL_PAIR kaSerialPairs[] = {
    {"SlashAndUnderscore", "A/B", "A_B"},
    {"NewlineAndUnderscore", "A\nB", "A_B"},
    {"NulAndUnderscore", std::string("A\0B", 3), "A_B"},
    {"EscapeLookalike", "A\\x2fB", "A/B"},
    // A serial that spells an escape must not meet the byte it spells.
    {"EscapeSpelledOut", "A\\x01B", "A\x01" "B"},
    {"HighByte", "A\xC3\xA9", "A\xC3\xA8"},
    {"TrailingNewline", "AB\n", "AB"},
};

class CCardMarker : public qkloggertest::CTempDirTest, public ::testing::WithParamInterface<T_SERIAL_PAIR>
{
protected:
    T_DEVICE_DIR_CLAIM Claim(const std::string& strSerial)
    {
        fs::create_directories(Path("day"));
        const qktools::CUniqueFd oDay(::open(Path("day").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return ClaimDeviceDir(oDay.Get(), "dev0", strSerial, 3);
    }
};

} // namespace

// A marker keeps a serial exactly: two cards whose serials differ in any byte never share a device
// directory, and the same card finds its own again.
TEST_P(CCardMarker, SerialsThatDifferNeverShareADirectory)
{
    const T_SERIAL_PAIR& t = GetParam();
    EXPECT_FALSE(Claim(t.strFirst).bMovedAside);
    Write("day/dev0/smcu_0.bin", "first card's");
    EXPECT_FALSE(Claim(t.strFirst).bMovedAside) << "its own directory";
    const T_DEVICE_DIR_CLAIM tClaim = Claim(t.strSecond);
    EXPECT_TRUE(tClaim.bMovedAside);
    EXPECT_EQ(tClaim.nError, 0);
    EXPECT_TRUE(fs::exists(Path("day/dev0.1/smcu_0.bin")));
    EXPECT_EQ(CardMarkerText(t.strFirst).find_first_of(std::string("\0\n\r", 3)), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(LogTree, CCardMarker, ::testing::ValuesIn(kaSerialPairs),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

class CLogTreeTest : public qkloggertest::CTempDirTest
{
protected:
    T_CORE_DIR Core(const std::string& strSerial) const
    {
        T_CORE_DIR t;
        t.strDay = "20240101";
        t.strDev = "dev0";
        t.strBelow = "die0/smcu";
        t.strSerial = strSerial;
        t.bClaim = true;
        t.nKeep = 2;
        return t;
    }
};

} // namespace

// A marker's bytes reach standard error escaped: a planted one can neither drive the terminal nor
// cut the line short at a NUL.
TEST_F(CLogTreeTest, AMarkersBytesArePrintedEscaped)
{
    fs::create_directories(Path("base/20240101/dev0"));
    Write("base/20240101/dev0/" LOG_CARD_MARKER, std::string("\x1b]0;owned\x07QK\0X\x1b[2J\n", 18));
    CLogTree oTree;
    ASSERT_EQ(oTree.Open(Path("base")), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(oTree.Claim(Core("QK\x1bNEW")), 0);
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(strErr, "[WARNING] dev0 is now card QK\\x1bNEW: the log files of card \\x1b]0;owned\\x07QK\\x00X\\x1b[2J in "
                          + Path("base") + "/20240101/dev0 were moved to " + Path("base") + "/20240101/dev0.1\n");
}

// A card whose marker cannot be written is said, also after another card's files were moved aside,
// and its cores get no file there until it can be: the next card would continue them as its own.
TEST_F(CLogTreeTest, AMarkerThatCannotBeWrittenIsSaid)
{
    fs::create_directories(Path("base/20240101/dev0"));
    Write("base/20240101/dev0/" LOG_CARD_MARKER, "QKB\n");
    const std::string strDev = Path("base") + "/20240101/dev0";
    // In a child whose files take no byte: the marker's write fails as on a full disk, while its
    // standard error (a pipe) still says what happened.
    const auto fnChild = [&] {
        CLogTree oTree;
        if (oTree.Open(Path("base")) != 0)
            return 2;
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit tNone{0, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &tNone) != 0)
            return 3;
        const int nClaim = oTree.Claim(Core("QKA"));
        std::string strWhy;
        const qktools::CUniqueFd oDir(oTree.OpenCoreDir(Core("QKA"), strWhy));   // said once only
        if (nClaim != EFBIG || oDir.Get() != -EFBIG || strWhy != std::strerror(EFBIG))
            return 4;
        return fs::exists(strDev + "/die0") ? 5 : 0;
    };
    int anPipe[2];
    ASSERT_EQ(::pipe2(anPipe, O_CLOEXEC), 0);
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        (void)::dup2(anPipe[1], STDERR_FILENO);
        std::_Exit(fnChild());
    }
    ::close(anPipe[1]);
    std::string strErr;
    char acBuf[4096];
    for (ssize_t n; (n = ::read(anPipe[0], acBuf, sizeof acBuf)) > 0;)
        strErr.append(acBuf, static_cast<size_t>(n));
    ::close(anPipe[0]);
    int nStatus = -1;
    ASSERT_EQ(::waitpid(nPid, &nStatus, 0), nPid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    EXPECT_EQ(strErr, "[WARNING] dev0 is now card QKA: the log files of card QKB in " + strDev + " were moved to " + strDev
                          + ".1\n[WARNING] the card of " + strDev
                          + " cannot be checked or noted (File too large): its cores' files are not written until it can\n");
}

// The base removed, and made again by another collector that holds its lock before this run comes
// back to it: the tree takes the lock of a base it reaches again before it writes anything there, so
// it finds the base another's and writes nothing into it, whichever call reaches it first.
TEST_F(CLogTreeTest, ABaseMadeAgainByAnotherIsNeverWrittenUnlocked)
{
    CLogTree oTree;
    ASSERT_EQ(oTree.Open(Path("base")), 0);
    fs::remove_all(Path("base"));
    fs::create_directories(Path("base"));
    const qktools::CUniqueFd oLock(::open(Path("base/" LOG_BASE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(oLock.IsOpen());
    ASSERT_EQ(::flock(oLock.Get(), LOCK_EX | LOCK_NB), 0);
    const std::string strPid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::write(oLock.Get(), strPid.data(), strPid.size()), static_cast<ssize_t>(strPid.size()));
    std::string strWhy;
    int nDir = 0;
    const std::string strErr = qktest::CaptureStderr([&] { nDir = oTree.OpenCoreDir(Core("QKA"), strWhy); });
    const qktools::CUniqueFd oDir(nDir);
    EXPECT_EQ(nDir, -EBUSY) << strWhy;
    EXPECT_EQ(strWhy, "the log base is another collector's");
    EXPECT_NE(strErr.find("is in use by qklogger (pid " + std::to_string(::getpid()) + ")"), std::string::npos) << strErr;
    EXPECT_FALSE(fs::exists(Path("base/20240101"))) << "written into the other's base";
    EXPECT_EQ(oTree.Check(), -1);
}

// The base removed while a run holds it is made again, its lock taken again at once, and a second
// collector is then refused; the tree never follows a link that replaced a directory.
TEST_F(CLogTreeTest, ABaseRemovedIsMadeAndLockedAgain)
{
    CLogTree oTree;
    ASSERT_EQ(oTree.Open(Path("base")), 0);
    fs::remove_all(Path("base"));
    EXPECT_EQ(oTree.Check(), 0);
    struct stat st{};
    ASSERT_EQ(::lstat(Path("base/" LOG_BASE_LOCK_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string strWhy;
    const qktools::CUniqueFd oDir(oTree.OpenCoreDir(Core("QKA"), strWhy));
    EXPECT_GE(oDir.Get(), 0) << strWhy;
    EXPECT_TRUE(fs::is_directory(Path("base/20240101/dev0/die0/smcu")));
}
