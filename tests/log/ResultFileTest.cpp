/*
 * Drives naming, opening, size checking and rotation of the JSON result file against a real file
 * system. Each test makes its own temporary directory the working directory, because the code
 * under test is handed or builds relative paths such as json. The rotation tests plant a file of a
 * chosen size, call RotateResultFileName and then look for the numbered sibling, since the
 * returned name does not say where the old content went. The rotation number outlives a test, so a
 * test either accepts any starting number or passes a maximum of 1, which leaves 0 as the only
 * one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "TempDir.h"
#include "log/LogManager.h"
#include "log/ResultFile.h"

using namespace qktools;
using qktest::Exists;

namespace {

// The result files live relative to the working directory: run each test inside its own.
class CResultFileTest : public qktest::CTempDirTest
{
protected:
    void SetUp() override
    {
        // The base goes first because it creates the directory that Dir() names.
        qktest::CTempDirTest::SetUp();
        m_strOldCwd = std::filesystem::current_path();
        std::filesystem::current_path(Dir());
    }
    void TearDown() override
    {
        // Step out before the base deletes the directory; otherwise the next SetUp would ask for
        // the path of a working directory that is gone.
        std::filesystem::current_path(m_strOldCwd);
        qktest::CTempDirTest::TearDown();
    }

    static void WriteBytes(const std::string& strPath, size_t nBytes)
    {
        // The temporary stream dies at the end of this statement, so the bytes are on file before
        // the caller measures it.
        std::ofstream(strPath, std::ios::binary) << std::string(nBytes, 'r');
    }

    // The rotation number used by the last move, read back from the one target present.
    static int MovedNumber(const std::string& strDir, const std::string& strStem, int nMaxFiles)
    {
        // Stays -1 when nothing was moved. With several targets present the highest number wins,
        // so callers must clear old ones first.
        int nFound = -1;
        for (int n = 0; n < nMaxFiles; ++n)
            if (Exists(strDir + "/" + strStem + "." + std::to_string(n) + ".json"))
                nFound = n;
        return nFound;
    }

private:
    std::filesystem::path m_strOldCwd;
};

} // namespace

TEST_F(CResultFileTest, FixedResultFile)
{
    EXPECT_EQ(ResultJsonFileName(), "json/qktools_res_json_0.json");
    EXPECT_TRUE(std::filesystem::is_directory("json"));
    FILE* pFile = OpenResultJsonFile();
    ASSERT_NE(pFile, nullptr);
    std::fputs("{}", pFile);
    EXPECT_EQ(CheckResultFileSize(pFile), 0);
    std::fclose(pFile);
    EXPECT_EQ(qktest::ReadAll("json/qktools_res_json_0.json"), "{}");
}

TEST_F(CResultFileTest, CheckSizeReportsOversizedFile)
{
    std::filesystem::create_directory("json");
    // 0xFFFFFF is 16,777,215 bytes. The test holds only if opening keeps this content, since the
    // single x added later must tip the size over the limit.
    WriteBytes("json/qktools_res_json_0.json", 0xFFFFFF);
    FILE* pFile = OpenResultJsonFile();
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(CheckResultFileSize(pFile), 0);   // at the limit, not above
    std::fputc('x', pFile);
    EXPECT_EQ(CheckResultFileSize(pFile), 1);
    // The oversized answer has a side effect: the stream stands at position 0 afterwards, no
    // longer behind the x.
    EXPECT_EQ(std::ftell(pFile), 0);
    std::fclose(pFile);
    EXPECT_EQ(CheckResultFileSize(nullptr), -1);
}

// The counter is process-wide, so the cycle is checked from wherever it stands.
TEST_F(CResultFileTest, RotationCyclesThroughMaxFiles)
{
    std::string strPrefix = "p";
    std::string strDir = Dir() + "/out";
    std::filesystem::create_directory(strDir);
    int nPrev = -1;
    for (int nRound = 0; nRound < 4; ++nRound)
    {
        // Targets of earlier rounds go away, so the one found below belongs to this round.
        for (int n = 0; n < 3; ++n)
            std::filesystem::remove(strDir + "/res." + std::to_string(n) + ".json");
        WriteBytes(strDir + "/res.json", 20);
        EXPECT_EQ(RotateResultFileName(strPrefix, strDir, 3, "res.json", 10), strDir + "/res.json");
        EXPECT_FALSE(Exists(strDir + "/res.json"));   // free for the caller's next open
        const int nMoved = MovedNumber(strDir, "res", 3);
        ASSERT_GE(nMoved, 0) << "round " << nRound;
        if (nPrev >= 0)
        {
            // The first round has no predecessor to compare with. Four rounds over three numbers
            // always include the wrap: starting at 1 gives 1, 2, 0, 1.
            EXPECT_EQ(nMoved, nPrev < 2 ? nPrev + 1 : 0) << "round " << nRound;
        }
        nPrev = nMoved;
    }
}

struct T_KEEP_CASE
{
    const char* pcName;
    size_t nBytes;
    int64_t nMaxSize;
};

// The second size, 1,048,575 bytes, is far above the maximum of 10 and still must not trigger a
// move.
const T_KEEP_CASE kaKeep[] = {
    {"BelowMaxSize", 9, 10},
    {"ExactlyFFFFFIsNeverMoved", 0xFFFFF, 10},
};

class CResultKeepTest : public CResultFileTest, public ::testing::WithParamInterface<T_KEEP_CASE>
{
};

TEST_P(CResultKeepTest, FileStaysInPlace)
{
    std::string strPrefix = "p";
    std::string strDir = "keep";
    std::filesystem::create_directory(strDir);
    WriteBytes("keep/res.json", GetParam().nBytes);
    EXPECT_EQ(RotateResultFileName(strPrefix, strDir, 3, "res.json", GetParam().nMaxSize), "keep/res.json");
    EXPECT_TRUE(Exists("keep/res.json"));
    EXPECT_EQ(MovedNumber("keep", "res", 3), -1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CResultKeepTest, ::testing::ValuesIn(kaKeep),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CResultFileTest, DefaultsAndStampedNameWithoutFileName)
{
    // Both strings go in empty and are filled in by the call, which is why they are variables and
    // not literals.
    std::string strPrefix;
    std::string strDir;
    const std::string strName = RotateResultFileName(strPrefix, strDir, 1, "", 10);
    EXPECT_EQ(strPrefix, "qktools_res_json_");
    EXPECT_EQ(strDir, "json");
    EXPECT_TRUE(std::regex_match(strName, std::regex(R"(json/qktools_res_json__\d{4}(-\d\d){5}\.\d\.json)")))
        << strName;
    EXPECT_TRUE(std::filesystem::is_directory("json"));
}

// A file name is a name, never shell text.
TEST_F(CResultFileTest, FileNameWithShellTextIsRenamedLiterally)
{
    std::string strPrefix = "p";
    std::string strDir = "d";
    std::filesystem::create_directory(strDir);
    const std::string strFileName = "a b;touch pwned;x.json";
    WriteBytes("d/" + strFileName, 20);
    RotateResultFileName(strPrefix, strDir, 1, strFileName, 10);
    EXPECT_FALSE(Exists("d/" + strFileName));
    EXPECT_TRUE(Exists("d/a b;touch pwned;x.0.json"));
    EXPECT_FALSE(Exists("pwned"));
}

TEST_F(CResultFileTest, FailedMoveIsLoggedAndNameStillReturned)
{
    std::string strPrefix = "p";
    std::string strDir = "d";
    std::filesystem::create_directories("d/res.0.json/full");   // a non-empty directory blocks the rename
    WriteBytes("d/res.json", 20);
    const int nSaved = CLogManager::GetInstance()->GetConfig()->GetLevel();
    CLogManager::GetInstance()->GetConfig()->SetLevel(ERROR);
    testing::internal::CaptureStdout();
    const std::string strName = RotateResultFileName(strPrefix, strDir, 1, "res.json", 10);
    // Text still in the stdio buffer would miss the capture.
    std::fflush(stdout);
    const std::string strOut = testing::internal::GetCapturedStdout();
    CLogManager::GetInstance()->GetConfig()->SetLevel(nSaved);
    EXPECT_EQ(strName, "d/res.json");
    EXPECT_EQ(strOut, "[ERROR:] Exec cmd failed!\n");
    EXPECT_TRUE(Exists("d/res.json"));
}
