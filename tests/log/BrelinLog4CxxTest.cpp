#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <ostream>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FileSizeLimit.h"
#include "TempDir.h"
#include "UtilTestSupport.h"
#include "log/BrelinLog4Cxx.h"
#include "log/Log4CxxManager.h"

using namespace qktools;
using qktest::CaptureStdout;
using qktest::CFileSizeLimit;
using qktest::Exists;
using qktest::ReadAll;

namespace {

// Write k (from 1) is 60 copies of the letter 'a' + k - 1, so each file's content tells
// which writes landed in it.
std::string Chunk(int k)
{
    return std::string(60, static_cast<char>('a' + k - 1));
}

struct T_ROTATE_CASE
{
    const char* pcName;
    int nMaxFiles;
    int nWrites;
    // suffix ("" for the current file) -> the writes it must hold, e.g. {7, 8}
    std::map<std::string, std::vector<int>> mapExpect;
    std::vector<std::string> vecAbsent;
};

const T_ROTATE_CASE kaRotateCases[] = {
    {"FirstWriteStays", 3, 1, {{"", {1}}}, {".1"}},
    {"SecondWriteRotates", 3, 2, {{"", {}}, {".1", {1, 2}}}, {".2"}},
    {"FourthShiftsBackups", 3, 4, {{"", {}}, {".1", {3, 4}}, {".2", {1, 2}}}, {".3"}},
    {"OldestOverwritten", 3, 8, {{"", {}}, {".1", {7, 8}}, {".2", {5, 6}}, {".3", {3, 4}}}, {".4"}},
    {"NeverBeyondMaxFiles", 3, 11, {{"", {11}}, {".1", {9, 10}}, {".2", {7, 8}}, {".3", {5, 6}}}, {".4"}},
    {"OneBackupReplaced", 1, 6, {{"", {}}, {".1", {5, 6}}}, {".2"}},
};

class CRawRotateTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_ROTATE_CASE>
{
};

} // namespace

TEST_P(CRawRotateTest, KeepsNewestBackups)
{
    const T_ROTATE_CASE& stCase = GetParam();
    const std::string strBase = Path("core.log");
    {
        CBrelinLog4Cxx oLog;
        oLog.InitRaw(strBase.c_str(), 100, stCase.nMaxFiles);
        for (int k = 1; k <= stCase.nWrites; ++k)
        {
            const std::string str = Chunk(k);
            ASSERT_EQ(oLog.WriteRaw(str.data(), static_cast<int>(str.size())), 0) << "write " << k;
        }
    }
    for (const auto& [strSuffix, vecWrites] : stCase.mapExpect)
    {
        std::string strExpect;
        for (int k : vecWrites)
            strExpect += Chunk(k);
        EXPECT_EQ(ReadAll(strBase + strSuffix), strExpect) << "file" << strSuffix;
    }
    for (const std::string& strSuffix : stCase.vecAbsent)
        EXPECT_FALSE(Exists(strBase + strSuffix)) << "file" << strSuffix;
}

INSTANTIATE_TEST_SUITE_P(Rotation, CRawRotateTest, ::testing::ValuesIn(kaRotateCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_CHAIN_CASE
{
    const char* pcName;
    int nMaxFiles;
    std::vector<int> vecFound;   // backups a run before left, each holding "old<n>"
    // suffix -> what it holds after two writes (one rotation) of a new writer
    std::map<std::string, std::string> mapExpect;
    std::vector<std::string> vecAbsent;
};

const T_CHAIN_CASE kaChainCases[] = {
    {"OneShifted", 3, {1}, {{".1", "ab"}, {".2", "old1"}}, {".3"}},
    {"TwoShifted", 3, {1, 2}, {{".1", "ab"}, {".2", "old1"}, {".3", "old2"}}, {".4"}},
    {"FullChainLosesOnlyItsOldest", 3, {1, 2, 3}, {{".1", "ab"}, {".2", "old1"}, {".3", "old2"}}, {".4"}},
    {"GapKeptInOrder", 4, {1, 3}, {{".1", "ab"}, {".2", "old1"}, {".4", "old3"}}, {".3", ".5"}},
    {"BeyondMaxFilesLeftAlone", 2, {1, 2, 5}, {{".1", "ab"}, {".2", "old1"}, {".5", "old5"}}, {".3"}},
};

void PrintTo(const T_CHAIN_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

class CRawChainTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_CHAIN_CASE>
{
};

} // namespace

// A writer that opens a file continues the chain of backups a run before left there: a restart
// keeps every backup that max files keeps, in order, instead of moving its file onto B.1.
TEST_P(CRawChainTest, RestartContinuesTheBackupChain)
{
    const T_CHAIN_CASE& stCase = GetParam();
    const std::string strBase = Path("core.log");
    for (int n : stCase.vecFound)
        std::ofstream(strBase + "." + std::to_string(n)) << "old" << n;
    {
        CBrelinLog4Cxx oLog;
        oLog.InitRaw(strBase.c_str(), 100, stCase.nMaxFiles);
        ASSERT_EQ(oLog.WriteRaw(std::string(60, 'a').data(), 60), 0);
        ASSERT_EQ(oLog.WriteRaw(std::string(60, 'b').data(), 60), 0);
    }
    for (const auto& [strSuffix, strHolds] : stCase.mapExpect)
    {
        const std::string strAll = ReadAll(strBase + strSuffix);
        // "ab": the two writes of the new writer
        const std::string strExpect = strHolds == "ab" ? std::string(60, 'a') + std::string(60, 'b') : strHolds;
        EXPECT_EQ(strAll, strExpect) << "file" << strSuffix;
    }
    for (const std::string& strSuffix : stCase.vecAbsent)
        EXPECT_FALSE(Exists(strBase + strSuffix)) << "file" << strSuffix;
}

INSTANTIATE_TEST_SUITE_P(Restart, CRawChainTest, ::testing::ValuesIn(kaChainCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

/// Records of a test format: a 16-byte head "REC" + kind byte + its whole length (u32 at 4), then
/// its body to that length, a multiple of 16.
std::string Record(char cKind, uint32_t nLen)
{
    std::string str(nLen, static_cast<char>('0' + cKind));
    str.replace(0, 4, std::string("REC") + cKind);
    std::memcpy(str.data() + 4, &nLen, sizeof nLen);
    return str;
}

/// A whole 64-byte record whose second block is the head of a 256-byte record of the same kind.
std::string Lookalike()
{
    std::string str = Record('a', 64);
    str.replace(16, 16, Record('a', 256).substr(0, 16));
    return str;
}

/// The test format set for the process while the test runs.
class CRawRecordsSet
{
public:
    CRawRecordsSet()
    {
        CBrelinLog4Cxx::T_RAW_RECORDS tRec;
        tRec.nBlock = 16;
        tRec.nMaxLen = 256;
        tRec.fnLength = [](const uint8_t* puc, uint32_t& nKind) -> size_t {
            uint32_t nLen = 0;
            std::memcpy(&nLen, puc + 4, sizeof nLen);
            if (std::memcmp(puc, "REC", 3) != 0 || nLen < 16 || nLen > 256 || nLen % 16 != 0)
                return 0;
            nKind = puc[3];
            return nLen;
        };
        CBrelinLog4Cxx::SetRawRecords(std::move(tRec));
    }
    ~CRawRecordsSet() { CBrelinLog4Cxx::SetRawRecords({}); }
    CRawRecordsSet(const CRawRecordsSet&) = delete;
    CRawRecordsSet& operator=(const CRawRecordsSet&) = delete;
};

struct T_TAIL_CASE
{
    const char* pcName;
    std::string strFound;   // what a run before left in the file
    size_t nKept;           // of it, what stays before the new writer's bytes
};

const T_TAIL_CASE kaTailCases[] = {
    {"WholeRecordsKept", Record('a', 32) + Record('a', 64), 96},
    {"BodyCutShort", Record('a', 32) + Record('a', 160).substr(0, 100), 32},
    {"HeadCutShort", Record('a', 32) + Record('a', 64).substr(0, 7), 32},
    // Less than one head tells nothing of the file's format: it is left as it is.
    {"FirstHeadCutShortLeftAlone", Record('a', 48).substr(0, 9), 9},
    {"ShortForeignFileLeftAlone", std::string("keep-me\n", 8), 8},
    {"FirstRecordCutShort", Record('a', 48).substr(0, 40), 0},
    // A block of the last whole record's body that looks like a head running past the end.
    {"HeadLookalikeInTheLastBodyKept", Record('a', 32) + Lookalike(), 32 + 64},
    {"CutShortAfterAHeadLookalike", Record('a', 32) + Lookalike() + Record('a', 64).substr(0, 20), 96},
    // A record of another kind inside the last one's body is no head of the file.
    {"ForeignHeadInTheBodyPassedOver", Record('a', 32) + (Record('a', 128).substr(0, 48) + Record('b', 256)).substr(0, 80), 32},
    {"UnknownFileLeftAlone", std::string(40, 'x'), 40},
    {"UnknownTailLeftAlone", Record('a', 32) + std::string(40, 'x'), 72},
};

void PrintTo(const T_TAIL_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

class CRawTailTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_TAIL_CASE>
{
};

} // namespace

// A run ended during a write leaves its last record cut short; appended after it, the next record
// would be swallowed by its length. A writer that opens the file cuts it away, and says so.
TEST_P(CRawTailTest, RecordCutShortAtTheEndIsCutAwayBeforeAppending)
{
    const T_TAIL_CASE& stCase = GetParam();
    const CRawRecordsSet oRecords;
    const std::string strBase = Path("core.log");
    std::ofstream(strBase, std::ios::binary) << stCase.strFound;
    const std::string strNext = Record('a', 16);
    testing::internal::CaptureStderr();
    {
        CBrelinLog4Cxx oLog;
        oLog.InitRaw(strBase.c_str(), 4096, 2);
        ASSERT_EQ(oLog.WriteRaw(strNext.data(), static_cast<int>(strNext.size())), 0);
    }
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadAll(strBase), stCase.strFound.substr(0, stCase.nKept) + strNext);
    const size_t nCut = stCase.strFound.size() - stCase.nKept;
    EXPECT_EQ(strErr, nCut == 0 ? std::string()
                                : "[WARNING] log file " + strBase + " ended in a chunk cut short by an end during its write: its "
                                      + std::to_string(nCut) + " bytes were cut away\n");
}

INSTANTIATE_TEST_SUITE_P(Tail, CRawTailTest, ::testing::ValuesIn(kaTailCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

using CRawWriterTest = qktest::CTempDirTest;

TEST_F(CRawWriterTest, ZeroLimitsMeanDefaultSizeAndOneBackup)
{
    const std::string strBase = Path("core.log");
    CBrelinLog4Cxx oLog;
    oLog.InitRaw(strBase.c_str(), 0, 0);
    const std::string strBig(204799, 'x');
    ASSERT_EQ(oLog.WriteRaw(strBig.data(), static_cast<int>(strBig.size())), 0);
    EXPECT_FALSE(Exists(strBase + ".1"));
    ASSERT_EQ(oLog.WriteRaw("y", 1), 0);   // reaches 204,800 bytes
    EXPECT_EQ(ReadAll(strBase + ".1").size(), 204800u);
    ASSERT_EQ(oLog.WriteRaw(strBig.data(), static_cast<int>(strBig.size())), 0);
    ASSERT_EQ(oLog.WriteRaw("z", 1), 0);
    EXPECT_EQ(ReadAll(strBase + ".1").back(), 'z');
    EXPECT_FALSE(Exists(strBase + ".2"));
}

TEST_F(CRawWriterTest, AppendsToExistingFileAndCountsItsSize)
{
    const std::string strBase = Path("core.log");
    {
        CBrelinLog4Cxx oLog;
        oLog.InitRaw(strBase.c_str(), 100, 2);
        ASSERT_EQ(oLog.WriteRaw(Chunk(1).data(), 60), 0);
    }
    CBrelinLog4Cxx oLog;   // a restart: the 60 bytes already there count toward the limit
    oLog.InitRaw(strBase.c_str(), 100, 2);
    ASSERT_EQ(oLog.WriteRaw(Chunk(2).data(), 60), 0);
    EXPECT_EQ(ReadAll(strBase + ".1"), Chunk(1) + Chunk(2));
}

TEST_F(CRawWriterTest, RefusesNothingAndBadInput)
{
    const std::string strBase = Path("core.log");
    CBrelinLog4Cxx oLog;
    oLog.InitRaw(strBase.c_str(), 100, 1);
    EXPECT_EQ(oLog.WriteRaw("abc", 0), 0);
    EXPECT_EQ(oLog.WriteRaw(nullptr, 3), 0);
    EXPECT_EQ(oLog.WriteRaw("abc", -1), -1);
    EXPECT_EQ(oLog.Flush(), 0);
    EXPECT_EQ(ReadAll(strBase), "");
}

TEST_F(CRawWriterTest, UnopenablePathPrintsAndRetriesOnNextWrite)
{
    const std::string strBase = Path("later/core.log");
    CBrelinLog4Cxx oLog;
    testing::internal::CaptureStdout();
    oLog.InitRaw(strBase.c_str(), 100, 1);
    const int nRet = oLog.WriteRaw("abc", 3);
    std::fflush(stdout);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nRet, -1);
    EXPECT_NE(strOut.find("fopen " + strBase + " failed \n"), std::string::npos) << strOut;

    ASSERT_TRUE(std::filesystem::create_directory(Path("later")));
    EXPECT_EQ(oLog.WriteRaw("abc", 3), 0);
    EXPECT_EQ(oLog.CloseRaw(), 0);
    EXPECT_EQ(ReadAll(strBase), "abc");
}

// The log tree removed while the writer runs (to free space): a write would land in the removed
// file and be gone, so the writer makes the directory and the file again and writes there.
TEST_F(CRawWriterTest, RemovedTreeIsMadeAgainAtTheNextWrite)
{
    const std::string strBase = Path("tree/die0/core.log");
    ASSERT_TRUE(std::filesystem::create_directories(Path("tree/die0")));
    CBrelinLog4Cxx oLog;
    oLog.InitRaw(strBase.c_str(), 100, 1);
    ASSERT_EQ(oLog.WriteRaw("abc", 3), 0);
    std::filesystem::remove_all(Path("tree"));
    EXPECT_EQ(oLog.WriteRaw("def", 3), 0);
    EXPECT_EQ(ReadAll(strBase), "def");
    std::filesystem::remove(strBase);   // the file alone
    EXPECT_EQ(oLog.WriteRaw("ghi", 3), 0);
    EXPECT_EQ(oLog.CloseRaw(), 0);
    EXPECT_EQ(ReadAll(strBase), "ghi");
}

// The line is said once per failing spell: once a file was open again, the next failure is news.
TEST_F(CRawWriterTest, NotOpenedIsSaidAgainAfterAFileWasOpen)
{
    const std::string strBase = Path("later/core.log");
    CBrelinLog4Cxx oLog;
    int anRet[3] = {0, 0, 0};
    EXPECT_EQ(CaptureStdout([&] {
                  oLog.InitRaw(strBase.c_str(), 100, 1);
                  anRet[0] = oLog.WriteRaw("abc", 3);
              }),
              "fopen " + strBase + " failed \n");
    ASSERT_TRUE(std::filesystem::create_directory(Path("later")));
    EXPECT_EQ(CaptureStdout([&] { anRet[1] = oLog.WriteRaw("abc", 3); }), "");
    // The tree goes and a file takes its directory's name: the file cannot be made again.
    std::filesystem::remove_all(Path("later"));
    std::ofstream(Path("later")) << "x";
    EXPECT_EQ(CaptureStdout([&] { anRet[2] = oLog.WriteRaw("def", 3); }), "fopen " + strBase + " failed \n");
    EXPECT_EQ(anRet[0], -1);
    EXPECT_EQ(anRet[1], 0);
    EXPECT_EQ(anRet[2], -1);
}

// A rotation whose directory is no longer reachable below the root (a link in its place) moved
// nothing: it is said, not counted as done.
TEST_F(CRawWriterTest, RotationInAnUnreachableDirectoryIsSaid)
{
    const std::string strRoot = Path("root");
    const std::string strBase = strRoot + "/day/core.log";
    std::filesystem::create_directories(strRoot + "/day");
    std::filesystem::create_directories(Path("outside"));
    CBrelinLog4Cxx oLog;
    oLog.InitRaw(strBase.c_str(), 100, 2, strRoot.c_str());
    ASSERT_EQ(oLog.WriteRaw(Chunk(1).data(), 60), 0);
    std::filesystem::rename(strRoot + "/day", Path("day.moved"));
    std::filesystem::create_directory_symlink(Path("outside"), strRoot + "/day");
    std::string strErr;
    CaptureStdout([&] {
        testing::internal::CaptureStderr();
        (void)oLog.WriteRaw(Chunk(2).data(), 60);   // into the open file, which then is to rotate
        strErr = testing::internal::GetCapturedStderr();
    });
    EXPECT_NE(strErr.find("[WARNING] log file " + strBase + " not rotated ("), std::string::npos) << strErr;
    EXPECT_EQ(ReadAll(Path("day.moved/core.log")), Chunk(1) + Chunk(2));
    EXPECT_TRUE(std::filesystem::is_empty(Path("outside")));
}

namespace {
/// The bound on the raw files of the process, lifted again when the test ends.
class CRawFileBound
{
public:
    explicit CRawFileBound(int64_t nMax) { CBrelinLog4Cxx::SetRawFileBound(nMax); }
    ~CRawFileBound() { CBrelinLog4Cxx::SetRawFileBound(-1); }
    CRawFileBound(const CRawFileBound&) = delete;
    CRawFileBound& operator=(const CRawFileBound&) = delete;
};
} // namespace

// A logger beyond the bound gets no file, as at the descriptor limit, and the bytes it is given are
// not written; it gets one once another logger lets its own go. An open that failed holds no place.
TEST_F(CRawWriterTest, LoggerBeyondTheFileBoundIsRefusedUntilAnotherGoes)
{
    const CRawFileBound oBound(CBrelinLog4Cxx::RawFilesHeld() + 2);
    CBrelinLog4Cxx oNoDir;
    CaptureStdout([&] { oNoDir.InitRaw(Path("absent/core.log").c_str(), 100, 1); });
    CBrelinLog4Cxx oFirst;
    CBrelinLog4Cxx oSecond;
    oFirst.InitRaw(Path("first.log").c_str(), 100, 1);
    oSecond.InitRaw(Path("second.log").c_str(), 100, 1);
    ASSERT_EQ(oSecond.WriteRaw("abc", 3), 0);

    const std::string strThird = Path("third.log");
    CBrelinLog4Cxx oThird;
    int nRet = 0;
    const std::string strOut = CaptureStdout([&] {
        oThird.InitRaw(strThird.c_str(), 100, 1);
        nRet = oThird.WriteRaw("def", 3);
    });
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(oThird.LastError(), EMFILE);
    EXPECT_EQ(strOut, "fopen " + strThird + " failed \n");   // once, not at every write
    EXPECT_FALSE(Exists(strThird));

    // The first logger's rotations keep its file; so does a close, until its next open (a rotation
    // closes and opens again, and a logger without a file may write in between).
    for (int k = 1; k <= 4; ++k)
        ASSERT_EQ(oFirst.WriteRaw(Chunk(k).data(), 60), 0) << k;
    ASSERT_EQ(oFirst.CloseRaw(), 0);
    EXPECT_EQ(CaptureStdout([&] { nRet = oThird.WriteRaw("def", 3); }), "");
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(oFirst.WriteRaw(Chunk(5).data(), 60), 0);

    oSecond.DeInit();
    EXPECT_EQ(oThird.WriteRaw("ghi", 3), 0);
    EXPECT_EQ(oThird.CloseRaw(), 0);
    EXPECT_EQ(ReadAll(strThird), "ghi");
    EXPECT_EQ(ReadAll(Path("second.log")), "abc");
}

namespace {

struct T_PLANT_CASE
{
    const char* pcName;
    std::function<void(const std::string& strRoot, const std::string& strOutside)> fnPlant;
    const char* pcWhy;   // LastErrorText, with ROOT for the root
};

const T_PLANT_CASE kaPlantCases[] = {
    {"LinkAtTheFile",
     [](const std::string& strRoot, const std::string& strOutside) {
         std::filesystem::create_symlink(strOutside + "/victim", strRoot + "/day/core/core.bin");
     },
     "a symbolic link, not followed"},
    {"DanglingLinkAtTheFile",
     [](const std::string& strRoot, const std::string& strOutside) {
         std::filesystem::create_symlink(strOutside + "/new", strRoot + "/day/core/core.bin");
     },
     "a symbolic link, not followed"},
    {"LinkAtADirectory",
     [](const std::string& strRoot, const std::string& strOutside) {
         std::filesystem::remove(strRoot + "/day/core");
         std::filesystem::create_directory_symlink(strOutside, strRoot + "/day/core");
     },
     "ROOT/day/core is a symbolic link, not followed"},
    {"Fifo",
     [](const std::string& strRoot, const std::string&) {
         ASSERT_EQ(::mkfifo((strRoot + "/day/core/core.bin").c_str(), 0600), 0);
     },
     "not a regular file"},
    {"HardLink",
     [](const std::string& strRoot, const std::string& strOutside) {
         std::filesystem::create_hard_link(strOutside + "/victim", strRoot + "/day/core/core.bin");
     },
     "has other hard links, not written through"},
    {"FileInPlaceOfADirectory",
     [](const std::string& strRoot, const std::string&) {
         std::filesystem::remove(strRoot + "/day/core");
         std::ofstream(strRoot + "/day/core") << "x";
     },
     "ROOT/day/core is not a directory"},
};

void PrintTo(const T_PLANT_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

class CRawPlantTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_PLANT_CASE>
{
};

} // namespace

// A logger writes only a regular file of its own below its root: a link there, at the file or at a
// directory, is not followed, and a pipe is not waited on. Nothing outside the root is written or
// made, the write fails with the reason, and the open is said once.
TEST_P(CRawPlantTest, OnlyARegularFileBelowTheRootIsWritten)
{
    const std::string strRoot = Path("root");
    const std::string strOutside = Path("outside");
    std::filesystem::create_directories(strRoot + "/day/core");
    std::filesystem::create_directories(strOutside);
    std::ofstream(strOutside + "/victim") << "precious";
    GetParam().fnPlant(strRoot, strOutside);
    const std::string strFile = strRoot + "/day/core/core.bin";

    CBrelinLog4Cxx oLog;
    int anRet[2] = {0, 0};
    const std::string strOut = CaptureStdout([&] {
        oLog.InitRaw(strFile.c_str(), 1 << 20, 2, strRoot.c_str());
        anRet[0] = oLog.WriteRaw("abc", 3);
        anRet[1] = oLog.WriteRaw("def", 3);
    });
    EXPECT_EQ(anRet[0], -1);
    EXPECT_EQ(anRet[1], -1);
    EXPECT_EQ(oLog.LastErrorText(), std::regex_replace(GetParam().pcWhy, std::regex("ROOT"), strRoot));
    EXPECT_EQ(strOut, "fopen " + strFile + " failed \n");
    EXPECT_EQ(ReadAll(strOutside + "/victim"), "precious");
    EXPECT_FALSE(Exists(strOutside + "/new"));
    EXPECT_FALSE(Exists(strOutside + "/core.bin"));
}

// A root named with trailing slashes is the same root: what lies below it is still reached
// without following a link.
TEST_F(CRawWriterTest, RootWithTrailingSlashesStillGuards)
{
    const std::string strRoot = Path("root");
    std::filesystem::create_directories(strRoot + "/day");
    std::filesystem::create_directories(Path("outside"));
    std::filesystem::create_directory_symlink(Path("outside"), strRoot + "/day/core");
    const std::string strFile = strRoot + "/day/core/core.bin";
    CBrelinLog4Cxx oLog;
    int nRet = 0;
    CaptureStdout([&] {
        oLog.InitRaw(strFile.c_str(), 1 << 20, 2, (strRoot + "//").c_str());
        nRet = oLog.WriteRaw("abc", 3);
    });
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(oLog.LastErrorText(), strRoot + "/day/core is a symbolic link, not followed");
    EXPECT_FALSE(Exists(Path("outside/core.bin")));
}

INSTANTIATE_TEST_SUITE_P(Raw, CRawPlantTest, ::testing::ValuesIn(kaPlantCases),
                         [](const auto& o) { return std::string(o.param.pcName); });

namespace {

struct T_SHORT_CASE
{
    const char* pcName;
    rlim_t nLimit;   // the file holds 120 bytes when the third write begins
};

const T_SHORT_CASE kaShortCases[] = {
    {"CutInsideTheRecord", 150},
    {"NoRoomAtAll", 120},
};

class CRawShortWriteTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_SHORT_CASE>
{
};

} // namespace

// A failed or short write leaves the file ending at the last whole record; writing resumes
// with whole records once there is room again.
TEST_P(CRawShortWriteTest, FileEndsAtTheLastWholeRecord)
{
    const std::string strBase = Path("core.log");
    CBrelinLog4Cxx oLog;
    oLog.InitRaw(strBase.c_str(), 1 << 20, 2);
    CFileSizeLimit oLimit(GetParam().nLimit);
    ASSERT_EQ(oLog.WriteRaw(Chunk(1).data(), 60), 0);
    ASSERT_EQ(oLog.WriteRaw(Chunk(2).data(), 60), 0);
    EXPECT_EQ(oLog.LastError(), 0);
    EXPECT_EQ(oLog.WriteRaw(Chunk(3).data(), 60), -1);
    EXPECT_EQ(oLog.LastError(), EFBIG);
    EXPECT_EQ(ReadAll(strBase), Chunk(1) + Chunk(2));
    EXPECT_EQ(oLog.WriteRaw(Chunk(4).data(), 60), -1);
    EXPECT_EQ(ReadAll(strBase), Chunk(1) + Chunk(2));
    oLimit.Lift();
    ASSERT_EQ(oLog.WriteRaw(Chunk(5).data(), 60), 0);
    EXPECT_EQ(oLog.LastError(), 0);
    EXPECT_EQ(ReadAll(strBase), Chunk(1) + Chunk(2) + Chunk(5));
}

INSTANTIATE_TEST_SUITE_P(RawWriter, CRawShortWriteTest, ::testing::ValuesIn(kaShortCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

// Files oldest first (B.n ... B.1, B): what they hold, read in that order, is every write.
std::string AllFiles(const std::string& strBase, int nMaxFiles)
{
    std::string str;
    for (int n = nMaxFiles; n >= 1; --n)
        if (std::filesystem::is_regular_file(strBase + "." + std::to_string(n)))
            str += ReadAll(strBase + "." + std::to_string(n));
    return str + ReadAll(strBase);
}

std::string Writes(int nFrom, int nTo)
{
    std::string str;
    for (int k = nFrom; k <= nTo; ++k)
        str += Chunk(k);
    return str;
}

// A name that rename cannot replace: a directory that is not empty.
void Block(const std::string& strPath)
{
    ASSERT_TRUE(std::filesystem::create_directories(strPath + "/x"));
}

} // namespace

// A rotation that cannot move a file keeps every file as it is and writes on to the current
// one; it is said once, and tried again after the next write.
TEST_F(CRawWriterTest, RotationThatFailsKeepsEveryByteAndIsSaidOnce)
{
    const std::string strBase = Path("core.log");
    const std::string strWarn = "[WARNING] log file " + strBase + " not rotated (Is a directory): writing on to it\n";
    CBrelinLog4Cxx oLog;
    oLog.InitRaw(strBase.c_str(), 100, 3);
    ASSERT_EQ(oLog.WriteRaw(Chunk(1).data(), 60), 0);
    Block(strBase + ".1");   // the current file cannot become B.1
    testing::internal::CaptureStderr();
    ASSERT_EQ(oLog.WriteRaw(Chunk(2).data(), 60), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), strWarn);
    EXPECT_EQ(ReadAll(strBase), Writes(1, 2));
    std::filesystem::remove_all(strBase + ".1");
    ASSERT_EQ(oLog.WriteRaw(Chunk(3).data(), 60), 0);
    EXPECT_EQ(ReadAll(strBase + ".1"), Writes(1, 3));

    // Down the chain: the oldest backup cannot shift, so no file moves.
    ASSERT_EQ(oLog.WriteRaw(Chunk(4).data(), 60), 0);
    ASSERT_EQ(oLog.WriteRaw(Chunk(5).data(), 60), 0);
    ASSERT_EQ(ReadAll(strBase + ".2"), Writes(1, 3));
    Block(strBase + ".3");
    testing::internal::CaptureStderr();
    ASSERT_EQ(oLog.WriteRaw(Chunk(6).data(), 60), 0);
    ASSERT_EQ(oLog.WriteRaw(Chunk(7).data(), 60), 0);
    ASSERT_EQ(oLog.WriteRaw(Chunk(8).data(), 60), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), strWarn);
    EXPECT_EQ(ReadAll(strBase + ".2"), Writes(1, 3));
    EXPECT_EQ(ReadAll(strBase + ".1"), Writes(4, 5));
    EXPECT_EQ(ReadAll(strBase), Writes(6, 8));
    std::filesystem::remove_all(strBase + ".3");
    ASSERT_EQ(oLog.WriteRaw(Chunk(9).data(), 60), 0);
    EXPECT_EQ(ReadAll(strBase + ".3"), Writes(1, 3));
    EXPECT_EQ(ReadAll(strBase + ".1"), Writes(6, 9));
    EXPECT_EQ(AllFiles(strBase, 3), Writes(1, 9));
}

namespace {

// The writer in a program of its own (qktest_rawlog) with 100-byte files, so that every second
// write rotates, and one file call failing once (FailFileCall.cpp, preloaded). The sanitizer
// build's runtime refuses to run behind a preloaded library unless told.
qktest::CChildResult RunRawLog(const std::string& strBase, int nMaxFiles, const char* pcFailVar, const char* pcFail,
                               const std::vector<std::string>& vecOps)
{
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {QK_RAWLOG, strBase, "100", std::to_string(nMaxFiles)};
    stLaunch.vArgv.insert(stLaunch.vArgv.end(), vecOps.begin(), vecOps.end());
    stLaunch.vSetEnv = {{"LD_PRELOAD", QK_FAIL_FILE_LIB}, {pcFailVar, pcFail},
                      {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    stLaunch.eStderr = qktest::EStderr::Apart;
    return qktest::RunProgram(stLaunch);
}

// Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on "text" + std::string.
std::vector<std::string> WriteOps(int nFrom, int nTo)
{
    std::vector<std::string> vec;
    for (int k = nFrom; k <= nTo; ++k)
        vec.push_back(std::string("w").append(std::to_string(k)));
    return vec;
}

struct T_RESUME_CASE
{
    const char* pcName;
    int nMaxFiles;
    const char* pcFail;   // QKTEST_FAIL_RENAME: errno, the how-manieth rename onto the name, the name
    int nWrites;          // the last write retries the rotation that failed at the one before
    std::map<std::string, std::vector<int>> mapExpect;
};

// The rotation after write 10 (12) stops at one rename, with the backups above it already
// shifted; write 11 (13) tries again and must shift only what is left below the gap.
const T_RESUME_CASE kaResumeCases[] = {
    {"CurrentFileCannotBecomeFirstBackup", 3, "5:5:core.log.1", 11,
     {{"", {}}, {".1", {9, 10, 11}}, {".2", {7, 8}}, {".3", {5, 6}}}},
    {"MiddleBackupCannotShift", 4, "5:5:core.log.2", 13,
     {{"", {}}, {".1", {11, 12, 13}}, {".2", {9, 10}}, {".3", {7, 8}}, {".4", {5, 6}}}},
};

class CRawRotationResumeTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_RESUME_CASE>
{
};

} // namespace

// A retried rotation goes on from the rename that failed: shifting the backups above it a second
// time would overwrite one that is still to be kept.
TEST_P(CRawRotationResumeTest, RetriedRotationKeepsEveryBackup)
{
    const T_RESUME_CASE& stCase = GetParam();
    const std::string strBase = Path("core.log");
    const qktest::CChildResult tRun =
        RunRawLog(strBase, stCase.nMaxFiles, "QKTEST_FAIL_RENAME", stCase.pcFail, WriteOps(1, stCase.nWrites));
    ASSERT_EQ(tRun.nStatus, 0) << tRun.strOut << tRun.strErr;
    std::string strOut;
    for (int k = 1; k <= stCase.nWrites; ++k)
        strOut.append("w").append(std::to_string(k)).append(" 0 0\n");
    EXPECT_EQ(tRun.strOut, strOut);
    EXPECT_EQ(tRun.strErr, "[WARNING] log file " + strBase + " not rotated (Input/output error): writing on to it\n");
    for (const auto& [strSuffix, vecWrites] : stCase.mapExpect)
    {
        std::string strExpect;
        for (int k : vecWrites)
            strExpect += Chunk(k);
        EXPECT_EQ(ReadAll(strBase + strSuffix), strExpect) << "file" << strSuffix;
    }
    EXPECT_FALSE(Exists(strBase + "." + std::to_string(stCase.nMaxFiles + 1)));
}

INSTANTIATE_TEST_SUITE_P(RawWriter, CRawRotationResumeTest, ::testing::ValuesIn(kaResumeCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_CLOSE_CASE
{
    const char* pcName;
    const char* pcFailVar;
    const char* pcFail;   // errno, the how-manieth call on the file, the file
    std::vector<std::string> vecOps;
    const char* pcOut;    // "OP RESULT LAST_ERROR" lines
    const char* pcErr;    // after "[WARNING] log file BASE "
    std::map<std::string, std::vector<int>> mapExpect;
};

// A file system that writes back only at close (NFS) or counts a quota there says only then that
// written bytes did not reach the file.
const T_CLOSE_CASE kaCloseCases[] = {
    // The chunk that filled the file is the one the rotation's close may have lost: it counts as
    // not written. The rotation still goes on, so the next chunk starts a file of its own.
    {"AtRotation", "QKTEST_FAIL_FCLOSE", "122:1:core.log", {"w1", "w2", "w3"}, "w1 0 0\nw2 -1 122\nw3 0 0\n",
     "not closed cleanly (Disk quota exceeded): bytes written to it may be lost\n", {{"", {3}}, {".1", {1, 2}}}},
    {"WhenClosed", "QKTEST_FAIL_FCLOSE", "5:1:core.log", {"w1", "c", "w2"}, "w1 0 0\nc -1 5\nw2 0 0\n",
     "not closed cleanly (Input/output error): bytes written to it may be lost\n", {{"", {}}, {".1", {1, 2}}}},
    // The end of the writer: the collector's stop, or a day's loggers replaced at midnight.
    {"AtTheEnd", "QKTEST_FAIL_FCLOSE", "5:1:core.log", {"w1"}, "w1 0 0\n",
     "not closed cleanly (Input/output error): bytes written to it may be lost\n", {{"", {1}}}},
    {"WhenFlushed", "QKTEST_FAIL_FFLUSH", "5:1:core.log", {"w1", "f", "w2"}, "w1 0 0\nf -1 5\nw2 0 0\n",
     "not flushed (Input/output error)\n", {{"", {}}, {".1", {1, 2}}}},
};

class CRawCloseFailureTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_CLOSE_CASE>
{
};

} // namespace

TEST_P(CRawCloseFailureTest, IsSaidAndNotTakenAsWritten)
{
    const T_CLOSE_CASE& stCase = GetParam();
    const std::string strBase = Path("core.log");
    const qktest::CChildResult tRun = RunRawLog(strBase, 2, stCase.pcFailVar, stCase.pcFail, stCase.vecOps);
    ASSERT_EQ(tRun.nStatus, 0) << tRun.strOut << tRun.strErr;
    EXPECT_EQ(tRun.strOut, stCase.pcOut);
    EXPECT_EQ(tRun.strErr, "[WARNING] log file " + strBase + " " + stCase.pcErr);
    for (const auto& [strSuffix, vecWrites] : stCase.mapExpect)
    {
        std::string strExpect;
        for (int k : vecWrites)
            strExpect += Chunk(k);
        EXPECT_EQ(ReadAll(strBase + strSuffix), strExpect) << "file" << strSuffix;
    }
}

INSTANTIATE_TEST_SUITE_P(RawWriter, CRawCloseFailureTest, ::testing::ValuesIn(kaCloseCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(RawWriter, NoFileName)
{
    CBrelinLog4Cxx oLog;
    testing::internal::CaptureStdout();
    const int nRet = oLog.WriteRaw("abc", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "log file name is null \n");
    EXPECT_EQ(nRet, -1);
}

// spdlog modes

TEST(ConsoleLogger, ThresholdDecidesAndUnknownLevelsWriteNothing)
{
    CBrelinLog4Cxx oLog;
    // an uninitialised logger becomes the console logger; made while captured, so that it
    // sees no terminal and writes no colour codes
    CaptureStdout([&] { oLog.SetLevel(4); });
    const std::string strErr = CaptureStdout([&] { oLog.Log(4, "(%s:%d %s) disk %d", "a.cpp", 12, "Fn", 7); });
    EXPECT_TRUE(std::regex_match(strErr, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] error    \(a\.cpp:12 Fn\) disk 7\n)")))
        << strErr;
    EXPECT_EQ(CaptureStdout([&] { oLog.Log(3, "%s", "warn"); }), "");
    oLog.SetLevel(0);
    EXPECT_EQ(CaptureStdout([&] { oLog.Log(7, "%s", "seven"); }), "");
    EXPECT_EQ(CaptureStdout([&] { oLog.Log(-1, "%s", "minus"); }), "");
}

TEST(ConsoleLogger, BadFormatArgumentIsSwallowed)
{
    CBrelinLog4Cxx oLog;
    oLog.SetLevel(0);
    EXPECT_EQ(CaptureStdout([&] { oLog.Log(2, "%d", "not a number"); }), "");
}

TEST(ConsoleLogger, UninitialisedLoggerWritesNothing)
{
    CBrelinLog4Cxx oLog;
    EXPECT_EQ(CaptureStdout([&] { oLog.Log(5, "%s", "lost"); }), "");
}

using CTextLoggerTest = qktest::CTempDirTest;

TEST_F(CTextLoggerTest, RotatingFileHoldsStampLineThenText)
{
    const std::string strFile = Path("text.log");
    CBrelinLog4Cxx oLog;
    ASSERT_EQ(oLog.Init("qk_text_a", strFile.c_str(), 1 << 20, 3, 0, 0), 0);
    oLog.Log(2, "(%s:%d %s)  begin", "x.cpp", 3, "Run");
    oLog.Log(0, "%s", "second");
    oLog.DeInit();
    EXPECT_TRUE(std::regex_match(ReadAll(strFile),
                                 std::regex(R"(\[[-0-9 :.]{23}\]:\n\(x\.cpp:3 Run\)  begin\n)"
                                            R"(\[[-0-9 :.]{23}\]:\nsecond\n)")))
        << ReadAll(strFile);
}

TEST_F(CTextLoggerTest, InitialisedLoggerIgnoresFurtherInit)
{
    CBrelinLog4Cxx oLog;
    ASSERT_EQ(oLog.Init("qk_text_b", Path("one.log").c_str(), 1 << 20, 3, 0, 0), 0);
    EXPECT_EQ(oLog.Init("qk_text_c", Path("two.log").c_str(), 1 << 20, 3, 0, 0), 0);
    EXPECT_FALSE(Exists(Path("two.log")));
}

TEST_F(CTextLoggerTest, BasicFileStartsAfresh)
{
    const std::string strFile = Path("basic.log");
    std::ofstream(strFile) << "old content\n";
    CBrelinLog4Cxx oLog;
    ASSERT_EQ(oLog.Init("qk_basic", strFile.c_str()), 0);
    oLog.Log(4, "%s", "fresh");
    EXPECT_EQ(ReadAll(strFile).find("old content"), std::string::npos);
    EXPECT_NE(ReadAll(strFile).find("]:\nfresh\n"), std::string::npos);
}

struct T_BAD_SINK_CASE
{
    const char* pcName;
    int nMaxSize;
    int nMaxFiles;
    const char* pcFile;   // relative to the test directory
};

const T_BAD_SINK_CASE kaBadSinks[] = {
    {"ZeroMaxSize", 0, 3, "a.log"},
    {"TooManyFiles", 1024, 200001, "b.log"},
    {"UnopenableFile", 1024, 3, "blocker/c.log"},   // "blocker" is a plain file
};

class CBadSinkTest : public qktest::CTempDirTest, public ::testing::WithParamInterface<T_BAD_SINK_CASE>
{
};

// The process goes on: the failure comes back to the caller and the logger stays silent.
TEST_P(CBadSinkTest, ReportsOnStderrAndStaysUninitialised)
{
    std::ofstream(Path("blocker")) << "x";
    CBrelinLog4Cxx oLog;
    testing::internal::CaptureStderr();
    const int nRet = oLog.Init("qk_bad", Path(GetParam().pcFile).c_str(), GetParam().nMaxSize, GetParam().nMaxFiles,
                               0, 0);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nRet, -1);
    EXPECT_TRUE(strErr.starts_with("[ERROR] ") && strErr.ends_with("\n")) << strErr;
    EXPECT_EQ(CaptureStdout([&] { oLog.Log(5, "%s", "lost"); }), "");
}

INSTANTIATE_TEST_SUITE_P(TextLogger, CBadSinkTest, ::testing::ValuesIn(kaBadSinks),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// Manager

using CLogManagerIdsTest = qktest::CTempDirTest;

TEST_F(CLogManagerIdsTest, ExistingIdRefusedAndFirstLoggerKept)
{
    CLog4CxxManager* pMgr = CLog4CxxManager::GetInstance();
    ASSERT_EQ(pMgr->AddLogger(9001, nullptr, Path("c0.log").c_str(), 100, 2, 0, 0, 1), 0);
    CBrelinLog4Cxx* pFirst = pMgr->GetLogger(9001);
    EXPECT_EQ(pMgr->AddLogger(9001, nullptr, Path("other.log").c_str(), 100, 2, 0, 0, 1), -1);
    EXPECT_EQ(pMgr->GetLogger(9001), pFirst);
    EXPECT_FALSE(Exists(Path("other.log")));

    ASSERT_EQ(pFirst->WriteRaw("core0", 5), 0);
    EXPECT_EQ(pFirst->Flush(), 0);
    EXPECT_EQ(ReadAll(Path("c0.log")), "core0");
    EXPECT_EQ(pMgr->DeleteLogger(9001), 0);
    EXPECT_EQ(pMgr->DeleteLogger(9001), 0);   // absent: no-op
}

TEST_F(CLogManagerIdsTest, DeletedLoggerClosesFileAndIdIsFreeAgain)
{
    CLog4CxxManager* pMgr = CLog4CxxManager::GetInstance();
    ASSERT_EQ(pMgr->AddLogger(9002, nullptr, Path("day1.log").c_str(), 100, 2, 0, 0, 1), 0);
    ASSERT_EQ(pMgr->GetLogger(9002)->WriteRaw("unflushed", 9), 0);
    pMgr->DeleteLogger(9002);
    EXPECT_EQ(ReadAll(Path("day1.log")), "unflushed");
    ASSERT_EQ(pMgr->AddLogger(9002, nullptr, Path("day2.log").c_str(), 100, 2, 0, 0, 1), 0);
    EXPECT_TRUE(Exists(Path("day2.log")));
    pMgr->DeleteLogger(9002);
}

TEST_F(CLogManagerIdsTest, TextLoggerThatCannotOpenIsNotStored)
{
    CLog4CxxManager* pMgr = CLog4CxxManager::GetInstance();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pMgr->AddLogger(9003, "qk_mgr_bad", Path("a.log").c_str(), 0, 3, 0, 0, 0), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pMgr->AddLogger(9003, "qk_mgr_good", Path("a.log").c_str(), 1024, 3, 0, 0, 0), 0);
    pMgr->DeleteLogger(9003);
}

TEST(LogManagerDefault, AbsentIdGivesDefaultLoggerOnceItExists)
{
    CLog4CxxManager* pMgr = CLog4CxxManager::GetInstance();
    pMgr->DeInitDefault();
    EXPECT_EQ(pMgr->GetLogger(424242), nullptr);   // GetLogger does not create it
    CBrelinLog4Cxx* pDefault = pMgr->GetDefaultLogger();
    ASSERT_NE(pDefault, nullptr);
    EXPECT_EQ(pMgr->GetDefaultLogger(), pDefault);
    EXPECT_EQ(pMgr->GetLogger(424242), pDefault);
    pDefault->SetLevel(6);
    EXPECT_EQ(CaptureStdout([&] { pDefault->Log(5, "%s", "silent"); }), "");
    EXPECT_EQ(pMgr->DeInitDefault(), 0);
    EXPECT_EQ(pMgr->GetLogger(424242), nullptr);
}

TEST(LogManagerDefault, ConcurrentFirstUseGivesOneLogger)
{
    CLog4CxxManager* pMgr = CLog4CxxManager::GetInstance();
    pMgr->DeInitDefault();
    constexpr int kThreads = 6;
    std::latch oStart(kThreads);
    std::vector<CBrelinLog4Cxx*> vecGot(kThreads, nullptr);
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < kThreads; ++i)
        vecThreads.emplace_back([&, i] {
            oStart.arrive_and_wait();
            vecGot[i] = pMgr->GetDefaultLogger();
        });
    for (auto& oThread : vecThreads)
        oThread.join();
    ASSERT_NE(vecGot[0], nullptr);
    for (CBrelinLog4Cxx* p : vecGot)
        EXPECT_EQ(p, vecGot[0]);
    EXPECT_EQ(pMgr->GetDefaultLogger(), vecGot[0]);
    pMgr->DeInitDefault();
}
