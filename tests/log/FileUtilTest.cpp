/*
 * Checks the file helpers against the real file system, comparing their results with what
 * readlink, sysconf and std::filesystem report. Tests that create files work in a fresh directory
 * under /tmp, which CTempDir makes before each test and removes after it; CWholeFile adds a
 * listing, a reader and a 256 KiB payload. Failures get real causes, such as a missing directory,
 * a file size limit or /dev/full. The log level, the size limit and the SIGXFSZ handler belong to
 * the whole process, so the code that changes them puts them back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "UtilTestSupport.h"
#include "log/FileUtil.h"
#include "log/LogManager.h"

using namespace qktools;
namespace fs = std::filesystem;

namespace {

// The listing tests compare complete lists, which works because nothing but the running test
// writes into this directory.
class CTempDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char acTemplate[] = "/tmp/qkfileutil.XXXXXX";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty root, where Path would give names directly under /.
        ASSERT_NE(::mkdtemp(acTemplate), nullptr);
        m_strRoot = acTemplate;
    }
    void TearDown() override { fs::remove_all(m_strRoot); }

    std::string Path(const std::string& strRel) const { return m_strRoot + "/" + strRel; }
    // The temporary stream closes at the end of the statement, so the byte is in the file before
    // the caller goes on.
    static void Touch(const std::string& strPath) { std::ofstream(strPath) << "x"; }

    std::string m_strRoot;
};

// Finds the expected directory without GetExeDir: Linux keeps a link to the running program, and
// its last component is dropped.
std::string ExeDirFromLink()
{
    char acTarget[PATH_MAX] = {};
    // readlink adds no terminating zero; the zeroed array and the byte held back from the length
    // supply it.
    const ssize_t n = ::readlink("/proc/self/exe", acTarget, sizeof acTarget - 1);
    EXPECT_GT(n, 0);
    return fs::path(acTarget).parent_path().string();
}

} // namespace

TEST(GetExeDir, FullBufferHoldsTheDirectory)
{
    const std::string strDir = ExeDirFromLink();
    char acBuf[256];
    // With this filler a missing terminator leaves z characters behind the directory, and the
    // comparison fails.
    std::memset(acBuf, 'z', sizeof acBuf);
    GetExeDir(acBuf, sizeof acBuf);
    EXPECT_EQ(std::string(acBuf), strDir);
    // A buffer just long enough for the directory and its '/' still finds it.
    std::vector<char> vecExact(strDir.size() + 1, 'z');
    // For a directory such as /work/bin the buffer has 10 bytes: 9 characters and the terminating
    // zero, with no room for the program name.
    GetExeDir(vecExact.data(), static_cast<int>(vecExact.size()));
    EXPECT_EQ(std::string(vecExact.data()), strDir);
}

TEST(GetExeDir, CutTargetIsAlwaysTerminated)
{
    // Two bytes of "/work/...": no '/' past the first, the buffer is full.
    char acBuf[3] = {'z', 'z', 'z'};
    GetExeDir(acBuf, 2);
    EXPECT_EQ(acBuf[1], '\0');
    EXPECT_EQ(acBuf[0], '/');
    // This byte lies behind the length of 2 passed above and keeps its filler as long as that
    // length is respected.
    EXPECT_EQ(acBuf[2], 'z') << "wrote past its length";
}

TEST(GetExeDir, NoRoomWritesNothing)
{
    char c = 'z';
    // With length 0 not even a terminator may be stored.
    GetExeDir(&c, 0);
    EXPECT_EQ(c, 'z');
    GetExeDir(nullptr, 16); // must not crash
}

struct T_PATH_CASE
{
    const char* pcPath;
    const char* pcDir;
    const char* pcBase;
};

TEST(PathNames, PosixDirAndBase)
{
    // A name without a slash lies in the current directory, hence "."; the root has nothing above
    // it and is both its own directory and its own base.
    const T_PATH_CASE kaCases[] = {
        {"/usr/local/bin/tool", "/usr/local/bin", "tool"},
        {"/usr/lib/", "/usr", "lib"}, // trailing slash stripped, not an empty base
        {"tool", ".", "tool"},
        {"/", "/", "/"},
        {"/prog", "/", "prog"},
    };
    for (const T_PATH_CASE& stCase : kaCases)
    {
        // Each helper gets its own writable copy, so a change made in place, as POSIX dirname may
        // do, reaches neither the other call nor the literal in the table.
        std::string strA = stCase.pcPath;
        std::string strB = stCase.pcPath;
        EXPECT_STREQ(GetDirName(strA.data()), stCase.pcDir) << stCase.pcPath;
        EXPECT_STREQ(GetBaseName(strB.data()), stCase.pcBase) << stCase.pcPath;
    }
}

TEST_F(CTempDir, MakeDirsCreatesEveryLevel)
{
    // One path ends in a name and one in a slash; the last level has to exist in both cases.
    for (const char* pcRel : {"a/b/c", "d/e/"})
    {
        EXPECT_EQ(MakeDirs(Path(pcRel).c_str()), 0);
        EXPECT_TRUE(fs::is_directory(Path(pcRel))) << pcRel;
    }
    EXPECT_TRUE(fs::is_directory(Path("a/b")));
    EXPECT_EQ(MakeDirs(Path("a/b/c").c_str()), 0) << "existing path";
    // Null and the empty path count as nothing to do and give 0, the same as success.
    EXPECT_EQ(MakeDirs(nullptr), 0);
    EXPECT_EQ(MakeDirs(""), 0);
}

TEST_F(CTempDir, MakeDirsLooksAtFirst511Characters)
{
    std::string strPath = m_strRoot;
    // The loop overshoots: the root has 22 characters and each segment 11, so 53 segments give
    // 605, which the resize cuts to 600.
    while (strPath.size() < 600)
        strPath += "/dddddddddd";
    strPath.resize(600);
    EXPECT_EQ(MakeDirs(strPath.c_str()), 0);
    // The last slash within the limit is at index 506, so the 511-character prefix ends in /dddd.
    // The 512-character prefix has a fifth d and is another name, which must not exist.
    EXPECT_TRUE(fs::is_directory(strPath.substr(0, 511)));
    EXPECT_FALSE(fs::exists(strPath.substr(0, 512)));
    EXPECT_FALSE(fs::exists(strPath));
}

TEST_F(CTempDir, MakeDirsFailureIsNotReported)
{
    Touch(Path("file"));
    // A regular file stands where the parent directory should be, so the level below can't be
    // made. The result is 0 all the same; a caller that needs the directory has to check for it.
    EXPECT_EQ(MakeDirs(Path("file/sub").c_str()), 0);
    EXPECT_FALSE(IsFileExist(Path("file/sub").c_str()));
}

TEST_F(CTempDir, RemoveRenameAndExistence)
{
    const std::string strFrom = Path("from");
    const std::string strTo = Path("to");
    Touch(strFrom);
    EXPECT_TRUE(IsFileExist(strFrom.c_str()));
    EXPECT_FALSE(IsFileExist(nullptr));

    EXPECT_EQ(RenameFile(nullptr, strTo.c_str()), -1);
    EXPECT_EQ(RenameFile(strFrom.c_str(), nullptr), -1);
    EXPECT_TRUE(IsFileExist(strFrom.c_str())) << "a refused rename touched the file";

    EXPECT_EQ(RenameFile(strFrom.c_str(), strTo.c_str()), 0);
    EXPECT_FALSE(IsFileExist(strFrom.c_str()));
    EXPECT_TRUE(IsFileExist(strTo.c_str()));

    EXPECT_EQ(RemoveFile(nullptr), -1);
    EXPECT_EQ(RemoveFile(strTo.c_str()), 0);
    // Cleared first, so that ENOENT can only come from the second removal.
    errno = 0;
    EXPECT_EQ(RemoveFile(strTo.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(CTempDir, ListFilesWalksWithoutFollowingLinks)
{
    ASSERT_EQ(MakeDirs(Path("sub/deeper").c_str()), 0);
    Touch(Path("top"));
    Touch(Path("sub/mid"));
    Touch(Path("sub/deeper/low"));
    // Following this link would list mid and low a second time under link/. The link itself is
    // expected as an entry, while real directories are not.
    fs::create_directory_symlink(Path("sub"), Path("link"));

    std::vector<std::string> vecOut{"kept"};
    EXPECT_EQ(ListFiles(m_strRoot.c_str(), &vecOut), 0);
    ASSERT_FALSE(vecOut.empty());
    EXPECT_EQ(vecOut.front(), "kept") << "the list is appended to, not cleared";
    // The order of directory entries is not defined, so both lists are sorted. The check of the
    // front element has to come before this, while the order still shows the appending.
    std::sort(vecOut.begin(), vecOut.end());
    const std::vector<std::string> vecExpect = {Path("link"), Path("sub/deeper/low"), Path("sub/mid"), Path("top"),
                                                "kept"};
    std::vector<std::string> vecSorted = vecExpect;
    std::sort(vecSorted.begin(), vecSorted.end());
    EXPECT_EQ(vecOut, vecSorted);
}

TEST_F(CTempDir, ListFilesRefusals)
{
    std::vector<std::string> vecOut;
    EXPECT_EQ(ListFiles(m_strRoot.c_str(), nullptr), -1);
    // A directory that can't be read fails the call and adds nothing to the list.
    EXPECT_EQ(ListFiles(Path("missing").c_str(), &vecOut), -1);
    EXPECT_TRUE(vecOut.empty());
}

TEST_F(CTempDir, ListFilesSkipsPathsTooLongToHold)
{
    // A directory whose path takes 505 characters: "/f" fits in 511, a longer name would be cut.
    std::string strDir = m_strRoot;
    // From a root of 22 characters, 43 segments give 495; one more would give 506. The rest is
    // filled with a slash and 9 times e, which makes 505.
    while (strDir.size() + 11 <= 505)
        strDir += "/dddddddddd";
    strDir += "/" + std::string(505 - strDir.size() - 1, 'e');
    ASSERT_EQ(strDir.size(), 505u);
    ASSERT_EQ(MakeDirs(strDir.c_str()), 0);
    ASSERT_TRUE(fs::is_directory(strDir));
    Touch(strDir + "/f");
    Touch(strDir + "/longer_name");

    std::vector<std::string> vecOut;
    // The longer name would need 505 + 1 + 11 = 517 characters. It is left out and the call still
    // returns 0, so success does not mean that the list is complete.
    EXPECT_EQ(ListFiles(m_strRoot.c_str(), &vecOut), 0);
    EXPECT_EQ(vecOut, std::vector<std::string>{strDir + "/f"});
}

TEST(CheckForeground, NoTerminalCountsAsForeground)
{
    // The expected line is logged at DEBUG, and the threshold sits in a shared singleton, so it is
    // saved here and put back at the end for later tests.
    const int nSaved = CLogManager::GetInstance()->GetConfig()->GetLevel();
    CLogManager::GetInstance()->GetConfig()->SetLevel(DEBUG);
    {
        qktest::CNoTerminal oNoTty;
        EXPECT_EQ(qktest::CaptureStdout([] { EXPECT_EQ(CheckForeground(), 0); }), "[DEBUG:] Piped\n");
    }
    int anPipe[2];
    ASSERT_EQ(::pipe(anPipe), 0);
    {
        // The inner scope ends this redirect before both ends of the pipe are closed.
        qktest::CStdinRedirect oPiped(anPipe[0]);
        EXPECT_EQ(qktest::CaptureStdout([] { EXPECT_EQ(CheckForeground(), 0); }), "[DEBUG:] Piped\n");
    }
    ::close(anPipe[0]);
    ::close(anPipe[1]);
    CLogManager::GetInstance()->GetConfig()->SetLevel(nSaved);
}

TEST(GetPageSize, MatchesSystem)
{
    EXPECT_EQ(GetPageSize(), static_cast<int>(::sysconf(_SC_PAGESIZE)));
}

namespace {

/// A file size limit stands in for a disk that fills up during a write.
class CFileSizeLimit
{
public:
    explicit CFileSizeLimit(rlim_t nBytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_tOld);
        m_pfnOld = std::signal(SIGXFSZ, SIG_IGN);   // the write fails with EFBIG instead
        rlimit tNew = m_tOld;
        // Only the soft limit changes. A process may raise it again up to the hard limit, so the
        // destructor needs no privileges to restore it.
        tNew.rlim_cur = nBytes;
        ::setrlimit(RLIMIT_FSIZE, &tNew);
    }
    ~CFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_tOld);
        // Restored after the limit: while the low limit holds, the default action of SIGXFSZ would
        // end the process.
        std::signal(SIGXFSZ, m_pfnOld);
    }
    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another test's limit.
    CFileSizeLimit(const CFileSizeLimit&) = delete;
    CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;

private:
    rlimit m_tOld{};
    void (*m_pfnOld)(int) = SIG_DFL;
};

class CWholeFile : public CTempDir
{
protected:
    // Names with a leading dot are listed too, so a leftover temporary file shows up whatever it
    // is called. Sorting makes the result comparable.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> vec;
        for (const fs::directory_entry& oEntry : fs::directory_iterator(m_strRoot))
            vec.push_back(oEntry.path().filename().string());
        std::sort(vec.begin(), vec.end());
        return vec;
    }
    static std::string Read(const std::string& strPath)
    {
        std::ifstream oIn(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(oIn), {});
    }

    // Four times the 64 KiB limit used below, so a write under that limit can't complete.
    const std::string m_strData = std::string(256 * 1024, 'd');
};

} // namespace

TEST_F(CWholeFile, ReplacesAnEarlierFileWhole)
{
    std::ofstream(Path("out.bin")) << "earlier";
    ASSERT_EQ(WriteFileWhole(Path("out.bin").c_str(), m_strData.data(), m_strData.size()), 0);
    EXPECT_EQ(Read(Path("out.bin")), m_strData);
    // The listing must hold the target alone: no helper file may remain beside it.
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});
}

// Run as root in a directory others can write, a write through a planted link would overwrite
// any file of the system.
TEST_F(CWholeFile, LinkUnderTheNameIsReplacedNotFollowed)
{
    std::ofstream(Path("victim")) << "not ours";
    // Opening this name for writing would follow the link and change victim, so the name itself
    // has to be replaced.
    fs::create_symlink(Path("victim"), Path("out.bin"));
    ASSERT_EQ(WriteFileWhole(Path("out.bin").c_str(), m_strData.data(), m_strData.size()), 0);
    EXPECT_EQ(Read(Path("victim")), "not ours");
    EXPECT_FALSE(fs::is_symlink(Path("out.bin")));
    EXPECT_EQ(Read(Path("out.bin")), m_strData);
}

TEST_F(CWholeFile, WriteCutShortLeavesTheEarlierFileAndNoPart)
{
    std::ofstream(Path("out.bin")) << "earlier";
    int nRet = 0;
    {
        // Lives only for the call, so that the checks and the output of GoogleTest are not subject
        // to the limit.
        const CFileSizeLimit oLimit(64 * 1024);
        nRet = WriteFileWhole(Path("out.bin").c_str(), m_strData.data(), m_strData.size());
    }
    EXPECT_EQ(nRet, WRITE_WHOLE_NOT_WRITTEN);
    // This relies on the restoring calls in the destructor of oLimit leaving errno as
    // WriteFileWhole set it.
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(Read(Path("out.bin")), "earlier");
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.bin"});
}

TEST_F(CWholeFile, MissingDirectoryAndCharacterDevice)
{
    // Two codes tell the stages apart: here no file could be created, whereas /dev/full below
    // opens and then refuses the data.
    EXPECT_EQ(WriteFileWhole(Path("no/such/out.bin").c_str(), "x", 1), WRITE_WHOLE_NOT_CREATED);
    EXPECT_EQ(errno, ENOENT);
    // A device is written in place, never replaced by a file.
    EXPECT_EQ(WriteFileWhole("/dev/null", m_strData.data(), m_strData.size()), 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(WriteFileWhole("/dev/full", "x", 1), WRITE_WHOLE_NOT_WRITTEN);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_TRUE(Entries().empty());
}
