// qklogger on a small file system that fills up: the loss is said, the files hold whole chunks, and
// writing resumes once there is room.

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

constexpr uint8_t kaucKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

/// Payload bytes in the whole chunks of the files so far, deciphered in process: only to wait for
/// the collector to catch up, never to judge what it wrote.
uint64_t WrittenPayload(const std::vector<std::string>& vFiles)
{
    uint64_t nTotal = 0;
    for (const std::string& strFile : vFiles)
    {
        std::ifstream oIn(strFile, std::ios::binary);
        const Bytes v((std::istreambuf_iterator<char>(oIn)), {});
        for (size_t nAt = 0; nAt + 16 <= v.size();)
        {
            uint8_t abHead[16];
            if (qktools::AesDecrypt(kaucKey, 16, v.data() + nAt, abHead, 16) != 0)
                break;
            const Bytes vHead(abHead, abHead + 16);
            const uint32_t nLen = U32At(vHead, 12);
            const size_t nPadded = (nLen + 15) & ~size_t{15};
            if (U32At(vHead, 0) != LOG_BLOCKEND_NOLOG_TAG || nAt + 16 + nPadded > v.size())
                break;
            nTotal += nLen;
            nAt += 16 + nPadded;
        }
    }
    return nTotal;
}

/// A small tmpfs held in a mount namespace of its own by a child process; the test and qklogger
/// reach it through /proc/<pid>/root. Root needs only the mount namespace; any other user gets one
/// inside a user namespace of its own, as unshare -r -m does.
class CSmallFs
{
public:
    CSmallFs() = default;
    ~CSmallFs()
    {
        if (m_nPid > 0)
        {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
    }
    CSmallFs(const CSmallFs&) = delete;
    CSmallFs& operator=(const CSmallFs&) = delete;

    /// @return 0 mounted; 1 no namespace can be made here; 2 a later step failed (strWhy says which).
    int Mount(const std::string& strAt, const std::string& strOptions, std::string& strWhy)
    {
        int anPipe[2];
        if (::pipe2(anPipe, O_CLOEXEC) != 0)
            return strWhy = "pipe", 2;
        // Everything the child uses is made before the fork: it only makes system calls.
        const std::string strUidMap = "0 " + std::to_string(::getuid()) + " 1";
        const std::string strGidMap = "0 " + std::to_string(::getgid()) + " 1";
        m_nPid = ::fork();
        if (m_nPid == 0)
        {
            ::close(anPipe[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char cStep = Prepare(strAt.c_str(), strOptions.c_str(), strUidMap, strGidMap);
            (void)!::write(anPipe[1], &cStep, 1);
            if (cStep != 0)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(anPipe[1]);
        char cStep = 9;
        if (m_nPid < 0 || ::read(anPipe[0], &cStep, 1) != 1)
            cStep = 9;
        ::close(anPipe[0]);
        static const char* const kapcWhy[] = {"", "no mount namespace, and no user namespace to make one in",
                                              "the user namespace's id maps", "private mount propagation",
                                              "mounting the tmpfs"};
        strWhy = cStep >= 1 && cStep <= 4 ? kapcWhy[static_cast<int>(cStep)] : "the holder process";
        return cStep == 0 ? 0 : cStep == 1 ? 1 : 2;
    }

    /// strAt as the holder sees it, for any process of the host.
    std::string Path(const std::string& strAt) const { return "/proc/" + std::to_string(m_nPid) + "/root" + strAt; }

private:
    static int WriteProc(const char* pcFile, const std::string& strText)
    {
        const int nFd = ::open(pcFile, O_WRONLY | O_CLOEXEC);
        if (nFd < 0)
            return -1;
        const bool bOk = ::write(nFd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
        ::close(nFd);
        return bOk ? 0 : -1;
    }
    static char Prepare(const char* pcAt, const char* pcOptions, const std::string& strUidMap,
                        const std::string& strGidMap)
    {
        if (::unshare(CLONE_NEWNS) != 0)
        {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return 1;
            if (WriteProc("/proc/self/setgroups", "deny") != 0 || WriteProc("/proc/self/uid_map", strUidMap) != 0
                || WriteProc("/proc/self/gid_map", strGidMap) != 0)
                return 2;
        }
        // Nothing mounted here may reach the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 3;
        if (::mount("tmpfs", pcAt, "tmpfs", 0, pcOptions) != 0)
            return 4;
        ::prctl(PR_SET_DUMPABLE, 1);   // lets the test's uid reach /proc/<pid>/root after the namespace change
        return 0;
    }

    pid_t m_nPid = -1;
};

/// Writes to strPath until its file system is full. @return the bytes written.
uint64_t Fill(const std::string& strPath)
{
    const int nFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (nFd < 0)
        return 0;
    const std::vector<char> v(65536, 'f');
    uint64_t nTotal = 0;
    for (;;)
    {
        const ssize_t n = ::write(nFd, v.data(), v.size());
        if (n > 0)
            nTotal += static_cast<uint64_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(nFd);
    return nTotal;
}

/// The log base on a 2 MiB tmpfs that the test fills and frees; rotating files, all kept.
class CFullDiskTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    int LogfileSize() const override { return 204800; }
    int LogfileBakCnt() const override { return 60; }
    void PrepareLogDir() override
    {
        ASSERT_TRUE(fs::create_directory(MountPoint()));
        std::string strWhy;
        const int nRet = m_oFs.Mount(MountPoint(), MountOptions(), strWhy);
        if (nRet == 1)
            GTEST_SKIP() << "a small file system cannot be mounted here: " << strWhy;
        ASSERT_EQ(nRet, 0) << "small file system: " << strWhy << " failed";
    }
    virtual std::string MountOptions() const { return "size=2m,mode=0777"; }
    std::string LogDir() const override { return m_oFs.Path(MountPoint()) + "/logs"; }
    std::string FsPath(const std::string& strName) const { return m_oFs.Path(MountPoint()) + "/" + strName; }
    std::string FillerPath() const { return m_oFs.Path(MountPoint()) + "/filler"; }

    std::map<std::pair<uint32_t, uint32_t>, Bytes> Journals()
    {
        std::map<std::pair<uint32_t, uint32_t>, Bytes> map;
        for (const auto& stCore : AllCores())
            EXPECT_EQ(ReadCoreJournal(Sim(), stCore.first, stCore.second, map[stCore]), 0);
        return map;
    }
    /// Until every core's files hold its whole journal; the bound only keeps a broken collector from hanging.
    void WaitWritten()
    {
        const auto mapJournal = Journals();
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (const auto& [stCore, vJournal] : mapJournal)
        {
            while (WrittenPayload(BinFiles(stCore.first, stCore.second)) < vJournal.size())
            {
                ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "core " << stCore.second << " is not written";
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

private:
    std::string MountPoint() const { return Dir() + "/mnt"; }
    CSmallFs m_oFs;
};

/// The same with a handful of inodes: a tree can be left with no room to be made.
class CNoInodeTest : public CFullDiskTest
{
protected:
    std::string MountOptions() const override { return "size=2m,nr_inodes=32,mode=0777"; }
};

} // namespace

// The inodes used up at the start (the base and its lock there from an earlier run): the tree cannot
// be made, which is said with its real cause, and it is made on a later pass once there is room;
// every byte is then in a file or said lost.
TEST_F(CNoInodeTest, ATreeThatCannotBeMadeAtTheStartIsMadeLater)
{
    fs::create_directories(LogDir());
    std::ofstream(LogDir() + "/.qklogger.lock") << "";
    fs::permissions(LogDir() + "/.qklogger.lock", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> vFill;
    for (int i = 0;; ++i)
    {
        const std::string strPath = FsPath("fill" + std::to_string(i));
        const int nFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (nFd < 0)
            break;
        ::close(nFd);
        vFill.push_back(strPath);
    }
    ASSERT_FALSE(vFill.empty());
    fs::remove(vFill.back());   // one left: the start's check of the base makes and removes a file
    vFill.pop_back();

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapSome;
    for (const auto& stCore : AllCores())
        mapSome[stCore] = 0x3000;
    StartCollector();
    WriteAndDrain(mapSome);
    for (const std::string& strPath : vFill)
        fs::remove(strPath);
    WriteAndDrain(mapSome);
    EXPECT_EQ(StopCollector(), 0);   // a stop writes what its workers hold

    const std::string strOut = Output();
    for (const auto& [nSeq, nCore] : AllCores())
    {
        SCOPED_TRACE("core " + std::to_string(nCore));
        Bytes vJournal;
        ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vJournal), 0);
        const uint64_t nLogged = WrittenPayload(BinFiles(nSeq, nCore));
        EXPECT_GE(nLogged, 0x3000u) << "the tree was not made later";
        EXPECT_EQ(nLogged + SaidLost(strOut, nCore, ".*"), vJournal.size());
        EXPECT_EQ(SaidLost(strOut, nCore, ".*No such file or directory.*"), 0u) << "said with another cause";
        EXPECT_EQ(SaidLost(strOut, nCore, ".*No space left on device.*"), vJournal.size() - nLogged);
    }
}

TEST_F(CFullDiskTest, LossIsSaidFilesHoldWholeChunksAndWritingResumes)
{
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapSome;
    for (const auto& stCore : AllCores())
        mapSome[stCore] = 0x3000;
    mapSome[{0, 0}] = 0x40000;   // rotates twice

    StartCollector();
    WriteAndDrain(mapSome);
    WaitWritten();
    const auto mapBefore = Journals();

    // Full: every core's next chunk (8 KiB, more than the slack of its file's last page) fails.
    ASSERT_GT(Fill(FillerPath()), 0u);
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapFull;
    for (const auto& stCore : AllCores())
        mapFull[stCore] = 0x2000;
    WriteAndDrain(mapFull);
    const auto mapDuring = Journals();
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (const auto& stCore : AllCores())
    {
        // A core's first failed write is said at once.
        while (SaidLost(Output(), stCore.second, R"(not written to its log file \(.*: No space left on device\))") == 0)
        {
            ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "no loss said for core " << stCore.second;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Room again: whole chunks follow.
    ASSERT_TRUE(fs::remove(FillerPath()));
    WriteAndDrain(mapSome);
    EXPECT_EQ(StopCollector(), 0);

    const std::string strOut = Output();
    for (const auto& stCore : AllCores())
    {
        const auto [nSeq, nCore] = stCore;
        SCOPED_TRACE("core " + std::to_string(nCore));
        const Bytes vJournal = QksimJournal(HostDir(), nSeq, nCore);
        const size_t nBefore = mapBefore.at(stCore).size();
        const size_t nDuring = mapDuring.at(stCore).size();
        ASSERT_GT(nDuring, nBefore);
        ASSERT_GE(vJournal.size(), nDuring);
        Bytes vExpect(vJournal.begin(), vJournal.begin() + static_cast<long>(nBefore));
        vExpect.insert(vExpect.end(), vJournal.begin() + static_cast<long>(nDuring), vJournal.end());

        std::vector<T_CHUNK> vChunks;
        for (const std::string& strFile : BinFiles(nSeq, nCore))
        {
            std::vector<T_CHUNK> vFile = Chunks(strFile);   // every byte of every file in a whole chunk
            std::move(vFile.begin(), vFile.end(), std::back_inserter(vChunks));
        }
        Bytes vLogged;
        uint32_t nStart = 0;
        Bytes vOwn;
        ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vOwn, &nStart), 0);
        uint32_t nPos = nStart;
        for (const T_CHUNK& st : vChunks)
        {
            if (vLogged.size() == nBefore)
                nPos += static_cast<uint32_t>(nDuring - nBefore);   // the chunk lost to the full disk
            EXPECT_EQ(st.nTag, LOG_BLOCKEND_NOLOG_TAG);
            EXPECT_EQ(st.nOffset, nPos & 0xFFF);
            nPos += static_cast<uint32_t>(st.vPayload.size());
            vLogged.insert(vLogged.end(), st.vPayload.begin(), st.vPayload.end());
        }
        EXPECT_TRUE(vLogged == vExpect) << vLogged.size() << " bytes logged, " << vExpect.size() << " expected";
        EXPECT_EQ(SaidLost(strOut, nCore, "not written to its log file"), nDuring - nBefore);
    }
    EXPECT_GT(BinFiles(0, 0).size(), 2u) << "core 0's log rotated";
}
