// The rotating text log of a core, reached only through its directory's descriptor: no name below the
// root is followed, a restart continues the backups, and no line is lost unsaid.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "FileSizeLimit.h"
#include "TempDir.h"
#include "UtilTestSupport.h"
#include "log/BrelinLog4Cxx.h"
#include "log/FileUtil.h"
#include "log/Owners.h"

using namespace qktools;
using qktest::Exists;
using qktest::ReadAll;
namespace fs = std::filesystem;

namespace {

// "[YYYY-MM-DD HH:MM:SS.mmm]:\n" then the text and its line end.
constexpr size_t knStampLen = 27;

std::string Line(char c, size_t nLen = 60) { return std::string(nLen, c); }
size_t LineBytes(size_t nLen = 60) { return knStampLen + nLen + 1; }

class CTreeTextLog : public qktest::CTempDirTest
{
protected:
    std::string Root() const { return Path("root"); }
    std::string File() const { return Root() + "/day/core/core.txt"; }
    std::string Outside() const { return Path("outside"); }

    void SetUp() override
    {
        qktest::CTempDirTest::SetUp();
        fs::create_directories(Root() + "/day/core");
        fs::create_directories(Outside());
        std::ofstream(Outside() + "/victim") << "precious";
    }

    /// A text logger of the file as the collector's tree makes one: its directory reached from the
    /// root one name at a time.
    void Start(CBrelinLog4Cxx& oLog, int nMaxSize, int nMaxFiles)
    {
        const std::string strRoot = Root();
        oLog.SetLogDirOpener([strRoot, this](std::string& strWhy) {
            if (++m_nOpens >= m_nFailFromOpen)
            {
                strWhy = "no room left (test)";
                return -ENOSPC;
            }
            const CUniqueFd oRoot(::open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return OpenDirBeneath(oRoot.Get(), "day/core", true, strRoot, strWhy);
        });
        ASSERT_EQ(oLog.Init(("tree_text_" + std::to_string(++m_nLoggers)).c_str(), File().c_str(), nMaxSize,
                            nMaxFiles, 0, 0),
                  0);
    }

    /// What the logger's lines leave on standard error, its end included.
    std::string Run(int nMaxSize, int nMaxFiles, const std::function<void(CBrelinLog4Cxx&)>& fnWrite)
    {
        ::testing::internal::CaptureStderr();
        {
            CBrelinLog4Cxx oLog;
            Start(oLog, nMaxSize, nMaxFiles);
            fnWrite(oLog);
        }
        return ::testing::internal::GetCapturedStderr();
    }

    /// The lines a file holds, each as its letter.
    static std::string Letters(const std::string& strPath)
    {
        std::string str;
        const std::string strAll = ReadAll(strPath);
        static const std::regex kLine(R"(\[[-0-9 :.]{23}\]:\n([a-z])\1{59}\n)");
        for (auto it = std::sregex_iterator(strAll.begin(), strAll.end(), kLine); it != std::sregex_iterator(); ++it)
            str += (*it)[1].str();
        return str;
    }

    /// A line of letter c as a run before left it in a file.
    static void PutLines(const std::string& strPath, const std::string& strLetters)
    {
        std::ofstream oOut(strPath);
        for (const char c : strLetters)
            oOut << "[2024-01-01 00:00:00.000]:\n" << Line(c) << "\n";
    }

    int m_nLoggers = 0;
    int m_nOpens = 0;
    int m_nFailFromOpen = 1 << 30;   // the directory's opens from this one on fail
};

struct T_TEXT_PLANT_CASE
{
    const char* pcName;
    std::function<void(const std::string& strCoreDir, const std::string& strOutside)> fnPlant;
    const char* pcWhy;   // with DIR for the core's directory; empty: nothing is refused
};

const T_TEXT_PLANT_CASE kaTextPlants[] = {
    {"LinkAtTheFile",
     [](const std::string& strDir, const std::string& strOut) { fs::create_symlink(strOut + "/victim", strDir + "/core.txt"); },
     "a symbolic link, not followed"},
    {"DanglingLinkAtTheFile",
     [](const std::string& strDir, const std::string& strOut) { fs::create_symlink(strOut + "/new", strDir + "/core.txt"); },
     "a symbolic link, not followed"},
    {"FifoAtTheFile",
     [](const std::string& strDir, const std::string&) { ASSERT_EQ(::mkfifo((strDir + "/core.txt").c_str(), 0600), 0); },
     "not a regular file"},
    {"HardLinkAtTheFile",
     [](const std::string& strDir, const std::string& strOut) { fs::create_hard_link(strOut + "/victim", strDir + "/core.txt"); },
     "has other hard links, not written through"},
    {"LinkAtTheDirectory",
     [](const std::string& strDir, const std::string& strOut) {
         fs::remove(strDir);
         fs::create_directory_symlink(strOut, strDir);
     },
     "DIR is a symbolic link, not followed"},
    {"LinkAtABackup",
     [](const std::string& strDir, const std::string& strOut) { fs::create_symlink(strOut + "/victim", strDir + "/core.1.txt"); },
     ""},
};

void PrintTo(const T_TEXT_PLANT_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

class CTreeTextPlantTest : public CTreeTextLog, public ::testing::WithParamInterface<T_TEXT_PLANT_CASE>
{
};

} // namespace

// Whoever may write below the root must not steer the collector's text log: a link or a pipe at the
// file, its directory or a backup name is never followed nor written, nothing outside changes, and
// each line refused is said lost, with the reason and the bytes.
TEST_P(CTreeTextPlantTest, NothingOutsideChangesAndTheLossIsSaid)
{
    const T_TEXT_PLANT_CASE& t = GetParam();
    const std::string strDir = Root() + "/day/core";
    t.fnPlant(strDir, Outside());
    const std::string strErr = Run(100, 2, [](CBrelinLog4Cxx& oLog) {
        for (const char c : {'a', 'b', 'c'})
            oLog.Log(2, "%s", Line(c).c_str());
    });
    EXPECT_EQ(ReadAll(Outside() + "/victim"), "precious");
    EXPECT_FALSE(Exists(Outside() + "/new"));
    EXPECT_FALSE(Exists(Outside() + "/core.txt"));
    const std::string strWhy = std::regex_replace(t.pcWhy, std::regex("DIR"), strDir);
    if (strWhy.empty())
    {
        // Rotated onto the link's name: the link went, the backups hold every line.
        EXPECT_EQ(Letters(strDir + "/core.2.txt") + Letters(strDir + "/core.1.txt") + Letters(File()), "abc");
        EXPECT_EQ(strErr, "");
        return;
    }
    EXPECT_EQ(strErr, "[WARNING] log file " + File() + " not written (" + strWhy + "): its text is lost until it can be\n"
                          "[WARNING] log file " + File() + ": " + std::to_string(3 * LineBytes())
                          + " bytes of text were lost\n");
}

INSTANTIATE_TEST_SUITE_P(Plants, CTreeTextPlantTest, ::testing::ValuesIn(kaTextPlants),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A restart continues the chain its run before left (each backup shifts, none is overwritten) from
// the size its file has, and the names are those the text logs always had.
TEST_F(CTreeTextLog, RestartContinuesTheBackupChain)
{
    const std::string strDir = Root() + "/day/core/";
    const auto fnTwo = [](char c1, char c2) {
        return [c1, c2](CBrelinLog4Cxx& oLog) {
            oLog.Log(2, "%s", Line(c1).c_str());
            oLog.Log(2, "%s", Line(c2).c_str());
        };
    };
    EXPECT_EQ(Run(100, 3, fnTwo('a', 'b')), "");
    EXPECT_EQ(Run(100, 3, fnTwo('c', 'd')), "");
    const std::map<std::string, std::string> mapExpect = {
        {"core.3.txt", "a"}, {"core.2.txt", "b"}, {"core.1.txt", "c"}, {"core.txt", "d"}};
    for (const auto& [strName, strLetters] : mapExpect)
        EXPECT_EQ(Letters(strDir + strName), strLetters) << strName;
    EXPECT_FALSE(Exists(strDir + "core.4.txt"));
}

namespace {

struct T_TEXT_ROTATE_CASE
{
    const char* pcName;
    int nMaxSize;
    int nMaxFiles;
    std::map<std::string, std::string> mapBefore;   // files a run before left, as letters
    std::string strLines;                           // written now, a line a letter
    std::map<std::string, std::string> mapAfter;    // every file after, as letters
};
void PrintTo(const T_TEXT_ROTATE_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// A line is 88 bytes.
const T_TEXT_ROTATE_CASE kaTextRotations[] = {
    {"NoMaxFilesKeepsOneBackup", 100, 0, {}, "abc", {{"core.1.txt", "b"}, {"core.txt", "c"}}},
    {"AFileExactlyFullIsNotRotated", 176, 2, {}, "ab", {{"core.txt", "ab"}}},
    {"ThePastLineRotates", 176, 2, {}, "abc", {{"core.1.txt", "ab"}, {"core.txt", "c"}}},
    // A line longer than a file may be goes into an empty file: shifting would only move backups away.
    {"AnEmptyFileTakesALineOverTheSize", 50, 2, {{"core.txt", ""}, {"core.1.txt", "z"}}, "a",
     {{"core.1.txt", "z"}, {"core.txt", "a"}}},
};

class CTreeTextRotateTest : public CTreeTextLog, public ::testing::WithParamInterface<T_TEXT_ROTATE_CASE>
{
};

} // namespace

TEST_P(CTreeTextRotateTest, KeepsTheNewestBackups)
{
    const T_TEXT_ROTATE_CASE& t = GetParam();
    const std::string strDir = Root() + "/day/core/";
    for (const auto& [strName, strLetters] : t.mapBefore)
        PutLines(strDir + strName, strLetters);
    EXPECT_EQ(Run(t.nMaxSize, t.nMaxFiles, [&](CBrelinLog4Cxx& oLog) {
                  for (const char c : t.strLines)
                      oLog.Log(2, "%s", Line(c).c_str());
              }),
              "");
    std::map<std::string, std::string> mapAfter;
    for (const auto& oEntry : fs::directory_iterator(strDir))
        mapAfter[oEntry.path().filename().string()] = Letters(oEntry.path().string());
    EXPECT_EQ(mapAfter, t.mapAfter);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CTreeTextRotateTest, ::testing::ValuesIn(kaTextRotations),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A rotation that cannot move the file writes on to it (it is never emptied to make room), said once
// until a rotation succeeds, and again when one fails after that.
TEST_F(CTreeTextLog, RotationThatFailsWritesOnAndIsSaidOnceAFailure)
{
    const std::string strBackup = Root() + "/day/core/core.1.txt";
    const auto fnBlockBackup = [&] {
        fs::remove_all(strBackup);
        fs::create_directories(strBackup + "/full");
    };
    fnBlockBackup();
    const std::string strErr = Run(100, 1, [&](CBrelinLog4Cxx& oLog) {
        for (const char c : {'a', 'b', 'c'})
            oLog.Log(2, "%s", Line(c).c_str());
        EXPECT_EQ(Letters(File()), "abc");
        fs::remove_all(strBackup);
        oLog.Log(2, "%s", Line('d').c_str());
        EXPECT_EQ(Letters(strBackup), "abc");
        fnBlockBackup();
        oLog.Log(2, "%s", Line('e').c_str());
        oLog.Log(2, "%s", Line('f').c_str());
    });
    const std::string strLine = "[WARNING] log file " + File() + " not rotated (Is a directory): writing on to it\n";
    EXPECT_EQ(strErr, strLine + strLine);
    EXPECT_EQ(Letters(File()), "def");
}

// A file removed under the logger is made again by the next line.
TEST_F(CTreeTextLog, ARemovedFileIsMadeAgain)
{
    EXPECT_EQ(Run(1 << 20, 2, [&](CBrelinLog4Cxx& oLog) {
                  oLog.Log(2, "%s", Line('a').c_str());
                  fs::remove(File());
                  oLog.Log(2, "%s", Line('b').c_str());
              }),
              "");
    EXPECT_EQ(Letters(File()), "b");
}

// The directory replaced by a link while the file is open is met at the next rotation: not followed,
// said as what happens, and every line from then on said lost.
TEST_F(CTreeTextLog, ADirectoryReplacedByALinkIsMetAtTheRotation)
{
    const std::string strDir = Root() + "/day/core";
    const std::string strErr = Run(100, 2, [&](CBrelinLog4Cxx& oLog) {
        oLog.Log(2, "%s", Line('a').c_str());
        fs::rename(strDir, Path("moved"));
        fs::create_directory_symlink(Outside(), strDir);
        oLog.Log(2, "%s", Line('b').c_str());
    });
    const std::string strWhy = strDir + " is a symbolic link, not followed";
    EXPECT_EQ(strErr, "[WARNING] log file " + File() + " not rotated (" + strWhy
                          + "): it cannot be opened again, and what its core logs is lost until it can\n"
                          "[WARNING] log file " + File() + " not written (" + strWhy + "): its text is lost until it can be\n"
                          "[WARNING] log file " + File() + ": " + std::to_string(LineBytes()) + " bytes of text were lost\n");
    EXPECT_EQ(Letters(Path("moved/core.txt")), "a");
    EXPECT_EQ(fs::directory_iterator(Outside())->path().filename(), "victim");
    EXPECT_EQ(std::distance(fs::directory_iterator(Outside()), fs::directory_iterator()), 1);
}

// A file moved to its backup that cannot be opened again loses the line with the open's own cause.
TEST_F(CTreeTextLog, AFileThatCannotBeOpenedAfterItsRotationIsSaidWithItsCause)
{
    m_nFailFromOpen = 3;   // the first open, the rotation's renames, then the new file's open fails
    const std::string strErr = Run(100, 2, [&](CBrelinLog4Cxx& oLog) {
        oLog.Log(2, "%s", Line('a').c_str());
        oLog.Log(2, "%s", Line('b').c_str());
    });
    EXPECT_EQ(strErr, "[WARNING] log file " + File() + " not written (no room left (test)): its text is lost until it can be\n"
                          "[WARNING] log file " + File() + ": " + std::to_string(LineBytes()) + " bytes of text were lost\n");
    EXPECT_EQ(Letters(Root() + "/day/core/core.1.txt"), "a");
}

// A line the file system cuts short leaves the file where it ended (no half line for the next to run
// into); the bytes lost are said as soon as the file takes lines again, not only at the end.
TEST_F(CTreeTextLog, LineCutShortIsTakenBackAndItsBytesSaid)
{
    CBrelinLog4Cxx oLog;
    Start(oLog, 1 << 20, 2);
    oLog.Log(2, "%s", Line('a').c_str());
    ::testing::internal::CaptureStderr();
    {
        // Room for the warning in the captured standard error, not for the line.
        qktest::CFileSizeLimit oLimit(LineBytes() + 500);
        oLog.Log(2, "%s", Line('b', 1000).c_str());
    }
    EXPECT_EQ(ReadAll(File()).size(), LineBytes());
    oLog.Log(2, "%s", Line('c').c_str());
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Letters(File()), "ac");
    EXPECT_EQ(ReadAll(File()).size(), 2 * LineBytes());
    EXPECT_EQ(strErr, "[WARNING] log file " + File() + " not written (File too large): its text is lost until it can be\n"
                          "[WARNING] log file " + File() + ": " + std::to_string(LineBytes(1000)) + " bytes of text were lost\n");
}
