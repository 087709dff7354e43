// qklogger against a simulated host whose MCUs write known streams: after it has run and stopped,
// every core's .bin files, deciphered by openssl, give back exactly what the core wrote.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../../logger/tools_logger_cores.h"
#include "SimMcuLog.h"
#include "SimHost.h"
#include "driver/RequestCodes.h"
#include "driver/TraceRecord.h"

using namespace qktools::sim;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kstrQklogger = std::string(QK_BINARY_DIR) + "/logger/qklogger";
const std::string kstrQksim = std::string(QK_BINARY_DIR) + "/sim/qksim";
constexpr char kacKeyHex[] = "00112233445566778899aabbccddeeff";

uint32_t U32At(const Bytes& v, size_t nAt)
{
    uint32_t n;
    std::memcpy(&n, v.data() + nAt, 4);
    return n;
}

/// Output of a command line (no outside text reaches it: only paths this test made).
Bytes CommandOutput(const std::string& strCmd)
{
    Bytes v;
    FILE* pf = ::popen(strCmd.c_str(), "r");
    if (!pf)
        return v;
    uint8_t ab[65536];
    for (size_t n; (n = std::fread(ab, 1, sizeof ab, pf)) > 0;)
        v.insert(v.end(), ab, ab + n);
    EXPECT_EQ(::pclose(pf), 0) << strCmd;
    return v;
}

struct T_CHUNK
{
    uint32_t nTag;
    uint32_t nCoreCode;
    uint32_t nOffset;
    Bytes vPayload;
};

/// The chunks of one .bin file, deciphered by openssl (not by the library's own cipher).
std::vector<T_CHUNK> Chunks(const std::string& strPath)
{
    const Bytes vPlain = CommandOutput("openssl enc -d -aes-128-ecb -nopad -K " + std::string(kacKeyHex) + " -in '" + strPath + "'");
    std::vector<T_CHUNK> v;
    size_t nAt = 0;
    while (nAt + 16 <= vPlain.size())
    {
        T_CHUNK st{U32At(vPlain, nAt), U32At(vPlain, nAt + 4), U32At(vPlain, nAt + 8), {}};
        const uint32_t nLen = U32At(vPlain, nAt + 12);
        EXPECT_LE(nLen, 0x100000u) << strPath;
        EXPECT_GT(nLen, 0u) << strPath;
        const size_t nPadded = (nLen + 15) & ~size_t{15};
        if (nLen == 0 || nLen > 0x100000u || nAt + 16 + nPadded > vPlain.size())
        {
            ADD_FAILURE() << strPath << ": chunk at " << nAt << " runs past the file";
            break;
        }
        st.vPayload.assign(vPlain.begin() + static_cast<long>(nAt + 16), vPlain.begin() + static_cast<long>(nAt + 16 + nLen));
        EXPECT_TRUE(std::all_of(vPlain.begin() + static_cast<long>(nAt + 16 + nLen),
                                vPlain.begin() + static_cast<long>(nAt + 16 + nPadded), [](uint8_t b) { return b == 0; }));
        v.push_back(std::move(st));
        nAt += 16 + nPadded;
    }
    EXPECT_EQ(nAt, vPlain.size()) << strPath << " ends inside a chunk";
    return v;
}

/// One simulated host, a configuration and a log tree in a temporary directory.
class CCollectorTest : public ::testing::Test
{
protected:
    virtual T_SIM_HOST_DESC Desc() const
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kx100", 1);
        st.vCards.push_back(T_SIM_HOST_DESC::Preset("kw100", 1)->vCards[0]);   // families mixed
        return st;
    }
    virtual int LogfileSize() const { return 64 << 20; }
    virtual int LogfileBakCnt() const { return 3; }
    virtual std::string ExtraConfig() const { return ""; }

    void SetUp() override
    {
        const char* pcTmp = std::getenv("TMPDIR");
        std::string strTemplate = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qklogger-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_strDir = strTemplate;
        std::string strError;
        ASSERT_EQ(CSimHost::Create(HostDir(), Desc(), strError), 0) << strError;
        m_pHost = CSimHost::Attach(HostDir());
        ASSERT_NE(m_pHost, nullptr);
        std::ofstream(m_strDir + "/log.key") << kacKeyHex << "\n";
        std::ofstream(m_strDir + "/qklog.json") << "{\"log_base_path\": \"" << LogDir() << "\", \"each_logfile_size\": "
                                                << LogfileSize() << ", \"logfile_bak_cnt\": " << LogfileBakCnt()
                                                << ", \"log_key_file\": \"" << m_strDir << "/log.key\"" << ExtraConfig()
                                                << "}\n";
    }
    void TearDown() override
    {
        StopCollector();
        const std::string strOut = Output();
        EXPECT_EQ(strOut.find("Sanitizer"), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("runtime error"), std::string::npos) << strOut;
        if (HasFailure())
            std::cout << "qklogger's output:\n" << strOut.substr(strOut.size() > 20000 ? strOut.size() - 20000 : 0) << "\n";
        m_pHost.reset();
        CSimHost::Forget(HostDir());
        std::error_code ec;
        fs::remove_all(m_strDir, ec);
    }

    std::string HostDir() const { return m_strDir + "/host"; }
    std::string LogDir() const { return m_strDir + "/logs"; }
    CSimHost& Sim() { return *m_pHost; }

    void StartCollector(const std::vector<std::string>& vArgs = {})
    {
        ASSERT_LT(m_nPid, 0);
        const std::string strOut = OutFile();
        std::vector<char*> vArgv{const_cast<char*>("qklogger")};
        for (const std::string& str : vArgs)
            vArgv.push_back(const_cast<char*>(str.c_str()));
        vArgv.push_back(nullptr);
        m_nPid = ::fork();
        if (m_nPid == 0)
        {
            ::setenv("QKTOOLS_SIM", HostDir().c_str(), 1);
            ::setenv("QKLOG_CFG_NAME", (m_strDir + "/qklog.json").c_str(), 1);
            std::FILE* pf = std::freopen(strOut.c_str(), "a", stdout);
            (void)pf;
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execv(kstrQklogger.c_str(), vArgv.data());
            ::_exit(127);
        }
        ASSERT_GT(m_nPid, 0);
    }
    /// SIGTERM, then the exit status.
    int StopCollector()
    {
        if (m_nPid < 0)
            return -1;
        ::kill(m_nPid, SIGTERM);
        return WaitCollector();
    }
    /// The exit status of a collector that ends by itself; -1 when it ended by a signal or had to
    /// be killed (the bound only keeps a hang from blocking the suite).
    int WaitCollector()
    {
        if (m_nPid < 0)
            return -1;
        int nWait = 0;
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (::waitpid(m_nPid, &nWait, WNOHANG) != m_nPid)
        {
            if (std::chrono::steady_clock::now() > tGiveUp)
            {
                ADD_FAILURE() << "the collector did not end";
                ::kill(m_nPid, SIGKILL);
                while (::waitpid(m_nPid, &nWait, 0) < 0 && errno == EINTR)
                {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_nPid = -1;
        return WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    }
    std::string OutFile() const { return m_strDir + "/qklogger.out"; }
    std::string Output() const
    {
        std::ifstream oIn(OutFile());
        return std::string((std::istreambuf_iterator<char>(oIn)), {});
    }

    std::vector<std::pair<uint32_t, uint32_t>> AllCores()
    {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (const T_SIM_DIE& st : Sim().Config()->Dies())
            for (uint32_t i = 0; i < CoreCount(st); ++i)
                v.emplace_back(st.nSeq, i);
        return v;
    }
    T_SIM_CORE_RING Ring(uint32_t nSeq, uint32_t nCore)
    {
        T_SIM_CORE_RING st{};
        EXPECT_EQ(CoreRing(Sim(), nSeq, nCore, st), 0);
        return st;
    }

    /// Writes nBytes more to each listed core while the collector drains the rings, then waits until
    /// every core of the host has been read up to its write position. The bound only keeps a broken
    /// collector from hanging the test.
    void WriteAndDrain(const std::map<std::pair<uint32_t, uint32_t>, uint32_t>& mapBytes = {})
    {
        std::map<std::pair<uint32_t, uint32_t>, uint64_t> mapLeft(mapBytes.begin(), mapBytes.end());
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (;;)
        {
            bool bBusy = false;
            for (auto& [stCore, nLeft] : mapLeft)
            {
                if (nLeft == 0)
                    continue;
                const int64_t n = AppendCoreLog(Sim(), stCore.first, stCore.second, std::min<uint64_t>(nLeft, 0x10000));
                ASSERT_GE(n, 0);
                nLeft -= std::min<uint64_t>(nLeft, static_cast<uint64_t>(n));
                bBusy = true;
            }
            for (const auto& [nSeq, nCore] : AllCores())
            {
                const T_SIM_CORE_RING st = Ring(nSeq, nCore);
                bBusy = bBusy || st.nRead != st.nWrite;
            }
            if (!bBusy)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "the collector stopped draining the rings";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    /// The .bin files of a core, oldest first (file.N ... file.1, file).
    std::vector<std::string> BinFiles(uint32_t nSeq, uint32_t nCore)
    {
        const T_SIM_DIE& stDie = Sim().Config()->Dies().at(nSeq);
        const auto& aCores = stDie.nBoardType == QK_BOARD_KX100 ? std::span<const T_CORE_SLOT>(kaKX100Cores)
                                                                 : std::span<const T_CORE_SLOT>(kaKW100Cores);
        const T_CORE_SLOT& stSlot = aCores[nCore];
        const std::string strName = std::string(stSlot.pcType) + "_" + std::to_string(stSlot.nInstance) + ".bin";
        const std::string strTail = "/die" + std::to_string(stDie.nDieId) + "/" + stSlot.pcType + "/" + strName;
        // The device level: "dev" and its id, or the card's serial number under --hotplug.
        const std::string astrDev[] = {"/dev" + std::to_string(stDie.nDevId),
                                       "/" + Sim().Config()->Cards().at(stDie.nCard).strSerial};
        std::vector<std::string> v;
        std::error_code ec;
        for (const auto& oDay : fs::directory_iterator(LogDir(), ec))
        {
            for (const std::string& strDev : astrDev)
            {
                const std::string strBase = oDay.path().string() + strDev + strTail;
                for (int i = 64; i >= 1; --i)
                    if (fs::exists(strBase + "." + std::to_string(i)))
                        v.push_back(strBase + "." + std::to_string(i));
                if (fs::exists(strBase))
                    v.push_back(strBase);
            }
        }
        return v;
    }

    static uint16_t CoreCode(const T_SIM_DIE& stDie, uint32_t nCore)
    {
        return stDie.nBoardType == QK_BOARD_KX100 ? kaKX100Cores[nCore].usCoreId : kaKW100Cores[nCore].usCoreId;
    }

    /// Every core: the heads are sound and the payloads, in order, are the core's journal (its tail
    /// when older rotated files are gone); the card's read position is its write position.
    void ExpectLogsEqualJournals(bool bWholeJournal)
    {
        for (const auto& [nSeq, nCore] : AllCores())
        {
            SCOPED_TRACE("die " + std::to_string(nSeq) + " core " + std::to_string(nCore));
            const T_SIM_DIE& stDie = Sim().Config()->Dies().at(nSeq);
            const Bytes vJournal = CommandOutput(kstrQksim + " journal " + HostDir() + " --die " + std::to_string(nSeq)
                                                 + " --core " + std::to_string(nCore));
            uint32_t nStart = 0;
            Bytes vOwn;
            ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vOwn, &nStart), 0);
            ASSERT_EQ(vJournal, vOwn);
            std::vector<T_CHUNK> vChunks;
            for (const std::string& strFile : BinFiles(nSeq, nCore))
            {
                // Parsed from its first byte: a file that is not empty begins with a chunk head.
                std::vector<T_CHUNK> vFile = Chunks(strFile);
                std::move(vFile.begin(), vFile.end(), std::back_inserter(vChunks));
            }
            Bytes vLogged;
            for (const T_CHUNK& st : vChunks)
                vLogged.insert(vLogged.end(), st.vPayload.begin(), st.vPayload.end());
            ASSERT_LE(vLogged.size(), vJournal.size());
            // Each chunk's head: the tag, the core's id code and the offset of its first byte in its ring page.
            uint32_t nPos = nStart + static_cast<uint32_t>(vJournal.size() - vLogged.size());
            for (const T_CHUNK& st : vChunks)
            {
                EXPECT_EQ(st.nTag, LOG_BLOCKEND_NOLOG_TAG);
                EXPECT_EQ(st.nCoreCode, CoreCode(stDie, nCore));
                EXPECT_EQ(st.nOffset, nPos & 0xFFF);
                nPos += static_cast<uint32_t>(st.vPayload.size());
            }
            if (bWholeJournal)
            {
                EXPECT_EQ(vLogged.size(), vJournal.size());
            }
            EXPECT_TRUE(std::equal(vLogged.begin(), vLogged.end(), vJournal.end() - static_cast<long>(vLogged.size())))
                << "payloads differ from the journal";
            const T_SIM_CORE_RING stRing = Ring(nSeq, nCore);
            EXPECT_EQ(stRing.nRead, stRing.nWrite);
        }
    }

private:
    std::string m_strDir;
    std::shared_ptr<CSimHost> m_pHost;
    pid_t m_nPid = -1;
};

} // namespace

TEST_F(CCollectorTest, EveryCoresBinaryLogIsItsJournalAcrossWrapsRestartsAndFaults)
{
    // Rings at interesting places: a 512 KiB ring about to wrap, positions about to pass 2^32.
    ASSERT_EQ(ResetCoreRing(Sim(), 0, 3, true, 0x7F000), 0);
    ASSERT_EQ(ResetCoreRing(Sim(), 2, 5, false, 0xFFFF8000), 0);
    ASSERT_EQ(ResetCoreRing(Sim(), 1, 28, true, 0xFFFFF000), 0);
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapFirst;
    for (const auto& stCore : AllCores())
        mapFirst[stCore] = 0x1800;
    mapFirst[{0, 3}] = 0x140000;
    mapFirst[{2, 5}] = 0x120000;
    mapFirst[{1, 28}] = 0x90000;

    StartCollector();
    WriteAndDrain(mapFirst);
    EXPECT_EQ(StopCollector(), 0);

    // Written while no collector runs: read after the restart.
    for (const auto& stCore : AllCores())
        ASSERT_GE(AppendCoreLog(Sim(), stCore.first, stCore.second, 0x900), 0);
    // The restarted collector meets failing status reads, DMA transfers and write-backs. The count of
    // status reads is shared by the three poll threads, which pause alike: a period of 3 could fail
    // the same die's read for ever, so it is prime to 3.
    for (const auto& [nCode, nEvery] : {std::pair{qktools::QK_IOC_LOG_STATUS, 7u}, {qktools::QK_IOC_DMA_START, 5u}, {qktools::QK_IOC_WRITE_MEM, 4u}})
    {
        T_SIM_FAULT st;
        st.strKind = "errno";
        st.nCode = nCode;
        st.nErrno = EIO;
        st.strWhen = "every";
        st.nEvery = nEvery;
        ASSERT_NE(Sim().AddFault(st), 0u);
    }
    StartCollector();
    WriteAndDrain({{{0, 3}, 0x30000}, {{2, 5}, 0x50000}, {{1, 0}, 0x2345}});
    EXPECT_EQ(StopCollector(), 0);
    ASSERT_EQ(Sim().ClearFaults(), 0);

    ExpectLogsEqualJournals(true);
}

namespace {

/// Small files and few of them: a busy core's log rotates.
class CRotationTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    int LogfileSize() const override { return 204800; }
    int LogfileBakCnt() const override { return 2; }
};

} // namespace

TEST_F(CRotationTest, RotatedFilesEachBeginWithAChunkAndKeepTheJournalsTail)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x180000}, {{0, 9}, 0x8000}});
    EXPECT_EQ(StopCollector(), 0);
    const std::vector<std::string> vFiles = BinFiles(0, 0);
    EXPECT_EQ(vFiles.size(), 3u) << "the current file and logfile_bak_cnt rotated ones";
    ExpectLogsEqualJournals(false);
    EXPECT_EQ(BinFiles(0, 9).size(), 1u);
}

namespace {

/// A quarter of a megabyte waits in every core's ring of a four-die host when the collector starts,
/// so that its first passes take a while; meanwhile the last core of every die keeps writing small pieces, so
/// that its poll passes again at once and reads it twice within a millisecond. One worker per core:
/// no worker queue comes near its bound, whose drops are counted losses, not the subject here.
class CBusyHostTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100-4die", 1); }
    std::string ExtraConfig() const override { return ", \"thread_num\": 116"; }

    void SetUp() override
    {
        CCollectorTest::SetUp();
        if (HasFatalFailure())
            return;
        for (const auto& [nSeq, nCore] : AllCores())
        {
            if (IsBusyCore(nSeq, nCore))
                continue;
            ASSERT_GE(AppendCoreLog(Sim(), nSeq, nCore, kFillBytes), kFillBytes);
        }
    }
    void TearDown() override
    {
        StopWriting();
        CCollectorTest::TearDown();
    }

    bool IsBusyCore(uint32_t nSeq, uint32_t nCore) { return nCore + 1 == CoreCount(Sim().Config()->Dies().at(nSeq)); }

    /// The busy cores write kBusyBytes each, as fast as their rings take it.
    void StartWriting()
    {
        m_oWriter = std::thread([this] {
            std::vector<std::pair<uint32_t, uint32_t>> vBusy;
            for (const auto& [nSeq, nCore] : AllCores())
                if (IsBusyCore(nSeq, nCore))
                    vBusy.emplace_back(nSeq, nCore);
            std::map<std::pair<uint32_t, uint32_t>, int64_t> mapLeft;
            for (const auto& stCore : vBusy)
                mapLeft[stCore] = kBusyBytes;
            while (!m_bStopWriting)
            {
                bool bWrote = false;
                bool bLeft = false;
                for (auto& [stCore, nLeft] : mapLeft)
                {
                    if (nLeft <= 0)
                        continue;
                    bLeft = true;
                    const int64_t n = AppendCoreLog(Sim(), stCore.first, stCore.second, 0x800);
                    if (n < 0)
                        return;
                    nLeft -= n;
                    bWrote = bWrote || n > 0;
                }
                if (!bLeft)
                    return;
                if (!bWrote)   // full rings: no collector is reading
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void StopWriting()
    {
        m_bStopWriting = true;
        if (m_oWriter.joinable())
            m_oWriter.join();
    }
    /// Waits until the busy cores have written all they have.
    void FinishWriting()
    {
        if (m_oWriter.joinable())
            m_oWriter.join();
    }

    /// Waits until the output holds nCount start-up banners (each closed by its second rule).
    void WaitBanners(size_t nCount)
    {
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            const std::string strOut = Output();
            size_t nRules = 0;
            for (size_t nAt = 0; (nAt = strOut.find("-----------------------------------------------\n", nAt)) != std::string::npos; ++nAt)
                ++nRules;
            if (nRules >= 2 * nCount)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << strOut;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    /// Waits until nCores of the other cores have been read since Refill, or since the start (the
    /// passes are then under way).
    void WaitCoresRead(int nCores)
    {
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            int nRead = 0;
            for (const auto& [nSeq, nCore] : AllCores())
                nRead += !IsBusyCore(nSeq, nCore) && Ring(nSeq, nCore).nRead != m_mapRefillAt[{nSeq, nCore}];
            if (nRead >= nCores)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << nRead << " cores read";
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    /// Once the other cores are drained, another kFillBytes for each of them.
    void Refill()
    {
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const auto& [nSeq, nCore] : AllCores())
        {
            if (IsBusyCore(nSeq, nCore))
                continue;
            while (Ring(nSeq, nCore).nRead != Ring(nSeq, nCore).nWrite)
            {
                ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "the collector stopped draining the rings";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_mapRefillAt[{nSeq, nCore}] = Ring(nSeq, nCore).nWrite;
        }
        for (const auto& [nSeq, nCore] : AllCores())
        {
            if (IsBusyCore(nSeq, nCore))
                continue;
            ASSERT_GE(AppendCoreLog(Sim(), nSeq, nCore, kFillBytes), kFillBytes);
        }
    }

    /// Every write-back of a read position takes kSlowWriteUs longer: a pass over a die's filled cores
    /// then lasts longer than the 0.5 s in which the collector notices a change of cards.
    void SlowWriteBacks()
    {
        T_SIM_FAULT st;
        st.strKind = "delay";
        st.nCode = qktools::QK_IOC_WRITE_MEM;
        st.nValue = kSlowWriteUs;
        ASSERT_NE(Sim().AddFault(st), 0u);
    }

    static constexpr int64_t kFillBytes = 256 << 10;
    static constexpr int64_t kBusyBytes = 512 << 10;
    static constexpr int64_t kSlowWriteUs = 30000;

private:
    std::thread m_oWriter;
    std::atomic<bool> m_bStopWriting{false};
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_mapRefillAt;   // read positions before a refill
};

struct T_STOP_CASE
{
    const char* pcName;
    int nCoresRead;   // stop once this many cores have been read; 0: nDelayMs after the banner
    int nDelayMs;
};

void PrintTo(const T_STOP_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

const T_STOP_CASE kaStopCases[] = {
    {"AtTheFirstCoreRead", 1, 0},
    {"AfterTenCoresRead", 10, 0},
    {"HalfTheCoresRead", 56, 0},
    {"AllButAFewRead", 108, 0},
    {"AtTheBanner", 0, 0},
    {"200msAfterTheBanner", 0, 200},
    {"600msAfterTheBanner", 0, 600},
};

class CStopDuringPassTest : public CBusyHostTest, public ::testing::WithParamInterface<T_STOP_CASE>
{
};

} // namespace

// A stop in the middle of the passes: whatever a pass had read reaches its file, whatever it had not
// read stays on the card for the next run, and the two runs together hold every byte, in order.
TEST_P(CStopDuringPassTest, NextRunCompletesEveryCoresLog)
{
    StartCollector();
    StartWriting();
    if (GetParam().nCoresRead > 0)
    {
        WaitCoresRead(GetParam().nCoresRead);
    }
    else
    {
        WaitBanners(1);   // a stop before the signal handlers are in place would only kill it
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().nDelayMs));
    }
    EXPECT_EQ(StopCollector(), 0);

    StartCollector();
    WaitBanners(2);
    FinishWriting();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

INSTANTIATE_TEST_SUITE_P(Stop, CStopDuringPassTest, ::testing::ValuesIn(kaStopCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A change of cards ends the run in the middle of the passes (the collector's loop returns and the
// run stops as a signal would stop it); the next run finds every byte that was not yet read.
TEST_F(CBusyHostTest, CardChangeDuringPassesLosesNothing)
{
    SlowWriteBacks();
    StartCollector();
    StartWriting();
    WaitCoresRead(4);
    ASSERT_GT(Sim().BumpCardChangeCount(), 0u);
    EXPECT_EQ(WaitCollector(), 0);
    EXPECT_NE(Output().find("[Warning] The hot swap behavior was found, beginning to reinit!"), std::string::npos);

    StartCollector();
    WaitBanners(2);
    FinishWriting();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

// Under --hotplug the supervisor starts a new worker after each change of cards: two restarts
// during the passes (the other cores written again before the second), one run, nothing lost.
TEST_F(CBusyHostTest, HotplugRestartsDuringPassesLoseNothing)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    SlowWriteBacks();
    StartCollector({"--hotplug"});
    StartWriting();
    for (size_t nRestart = 1; nRestart <= 2; ++nRestart)
    {
        if (nRestart > 1)
            Refill();
        WaitCoresRead(4);
        ASSERT_GT(Sim().BumpCardChangeCount(), 0u);
        WaitBanners(nRestart + 1);   // the next worker's
    }
    FinishWriting();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}
