// qklogger against a simulated host whose MCUs write known streams: after it has run and stopped,
// every core's .bin files, deciphered by openssl, give back exactly what the core wrote.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "SimMcuLog.h"
#include "SimHost.h"
#include "TempDir.h"
#include "driver/RequestCodes.h"
#include "driver/TraceRecord.h"
#include "log/Aes.h"
#include "tools_logger_cores.h"

using namespace qktools::sim;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kacKeyHex[] = "00112233445566778899aabbccddeeff";

uint32_t U32At(const Bytes& v, size_t nAt)
{
    uint32_t n;
    std::memcpy(&n, v.data() + nAt, 4);
    return n;
}

/// The number of a card's device level ("dev" and the number): the KW100-family cards count from 0
/// in host order, the other cards follow them; the driver's own device ids play no part.
uint32_t CardNumber(const CSimConfig& oCfg, uint32_t nCard)
{
    const std::vector<T_SIM_CARD>& vCards = oCfg.Cards();
    const bool bKw = vCards.at(nCard).eFamily == qktools::EBoardFamily::KW100;
    uint32_t n = 0;
    for (uint32_t c = 0; c < vCards.size(); ++c)
    {
        const bool bOtherKw = vCards[c].eFamily == qktools::EBoardFamily::KW100;
        n += (bKw ? bOtherKw && c < nCard : bOtherKw || c < nCard) ? 1 : 0;
    }
    return n;
}

/// Standard output of a program that must succeed.
Bytes CommandOutput(const std::vector<std::string>& vArgv)
{
    qktest::T_CHILD_SPEC stSpec;
    stSpec.vArgv = vArgv;
    stSpec.eStderr = qktest::EStderr::Test;
    const qktest::CChildResult stRun = qktest::RunProgram(stSpec);
    EXPECT_EQ(stRun.nStatus, 0) << vArgv[0] << " " << (vArgv.size() > 1 ? vArgv[1] : "");
    Bytes v(stRun.strOut.size());
    if (!v.empty())
        std::memcpy(v.data(), stRun.strOut.data(), v.size());   // megabytes: not a byte at a time
    return v;
}

/// qksim's journal of one core: exactly what it wrote.
Bytes QksimJournal(const std::string& strHost, uint32_t nSeq, uint32_t nCore)
{
    return CommandOutput({qktest::QksimPath(), "journal", strHost, "--die", std::to_string(nSeq), "--core", std::to_string(nCore)});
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
    const Bytes vPlain = CommandOutput({"openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", kacKeyHex, "-in", strPath});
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
    /// Makes the log base ready before the configuration names it; may skip the test.
    virtual void PrepareLogDir() {}
    virtual std::string LogDir() const { return m_strDir + "/logs"; }

    void SetUp() override
    {
        m_strDir = qktest::MakeTempDir("qklogger-e2e-");
        ASSERT_FALSE(m_strDir.empty());
        std::string strError;
        ASSERT_EQ(CSimHost::Create(HostDir(), Desc(), strError), 0) << strError;
        m_pHost = CSimHost::Attach(HostDir());
        ASSERT_NE(m_pHost, nullptr);
        PrepareLogDir();
        if (HasFatalFailure() || IsSkipped())
            return;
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
    const std::string& Dir() const { return m_strDir; }
    CSimHost& Sim() { return *m_pHost; }

    void StartCollector(const std::vector<std::string>& vArgs = {},
                        const std::vector<std::pair<std::string, std::string>>& vEnv = {})
    {
        ASSERT_TRUE(!m_pCollector || m_pCollector->Ended());
        qktest::T_CHILD_SPEC stSpec;
        stSpec.vArgv = {"qklogger"};
        stSpec.vArgv.insert(stSpec.vArgv.end(), vArgs.begin(), vArgs.end());
        stSpec.strProgram = qktest::QkloggerPath();
        stSpec.vSetEnv = {{"QKTOOLS_SIM", HostDir()}, {"QKLOG_CFG_NAME", m_strDir + "/qklog.json"}};
        stSpec.vSetEnv.insert(stSpec.vSetEnv.end(), vEnv.begin(), vEnv.end());
        stSpec.strOutFile = OutFile();
        stSpec.bAppend = true;   // one account of every run of the test
        m_pCollector = std::make_unique<qktest::CChildProcess>(std::move(stSpec));
        ASSERT_TRUE(m_pCollector->Started());
    }
    /// SIGTERM, then the exit status.
    int StopCollector(int nSignal = SIGTERM)
    {
        if (!m_pCollector || m_pCollector->Ended())
            return -1;
        m_pCollector->Signal(nSignal);
        return WaitCollector();
    }
    /// The exit status of a collector that ends by itself; -1 when it ended by a signal or had to
    /// be killed (the bound only keeps a hang from blocking the suite).
    int WaitCollector()
    {
        if (!m_pCollector || m_pCollector->Ended())
            return -1;
        const int nStatus = m_pCollector->Wait(std::chrono::seconds(90));
        if (m_pCollector->KilledAtBound())
            ADD_FAILURE() << "the collector did not end";
        return nStatus;
    }
    std::string OutFile() const { return m_strDir + "/qklogger.out"; }
    /// What the collector has written to its standard output and error so far.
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

    /// The core's file below its device directory: "/die0/smcu/smcu_0.bin".
    std::string CoreFileTail(uint32_t nSeq, uint32_t nCore)
    {
        const T_SIM_DIE& stDie = Sim().Config()->Dies().at(nSeq);
        const T_CORE_SLOT& stSlot = CoreColumnsOf(stDie.eFamily)[nCore];
        const std::string strName = std::string(stSlot.pcType) + "_" + std::to_string(stSlot.nInstance) + ".bin";
        return "/die" + std::to_string(stDie.nDieId) + "/" + stSlot.pcType + "/" + strName;
    }

    /// The .bin files of a core, oldest first (file.N ... file.1, file), under "dev" and its id or, under
    /// --hotplug, the card's serial number (and the id, when another card has the same serial).
    std::vector<std::string> BinFiles(uint32_t nSeq, uint32_t nCore)
    {
        const T_SIM_DIE& stDie = Sim().Config()->Dies().at(nSeq);
        const std::string strTail = CoreFileTail(nSeq, nCore);
        const std::string strCard = std::to_string(CardNumber(*Sim().Config(), stDie.nCard));
        const std::string& strSerial = Sim().Config()->Cards().at(stDie.nCard).strSerial;
        const std::string astrDev[] = {"/dev" + strCard, "/" + strSerial, "/" + strSerial + "-dev" + strCard};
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
        return CoreColumnsOf(stDie.eFamily)[nCore].usCoreId;
    }

    /// Every core: the heads are sound and the payloads, in order, are the core's journal (its tail
    /// when older rotated files are gone); the card's read position is its write position.
    void ExpectLogsEqualJournals(bool bWholeJournal)
    {
        const std::vector<std::pair<uint32_t, uint32_t>> vCores = AllCores();
        for (const auto& [nSeq, nCore] : vCores)
        {
            SCOPED_TRACE("die " + std::to_string(nSeq) + " core " + std::to_string(nCore));
            const T_SIM_DIE& stDie = Sim().Config()->Dies().at(nSeq);
            uint32_t nStart = 0;
            Bytes vJournal;
            ASSERT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, vJournal, &nStart), 0);
            // The tool's journal is the same bytes; one core shows it (a checked process start per core
            // would cost more than the collector's whole run on a busy machine).
            if (std::pair{nSeq, nCore} == vCores.front())
            {
                ASSERT_EQ(QksimJournal(HostDir(), nSeq, nCore), vJournal);
            }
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
    std::unique_ptr<qktest::CChildProcess> m_pCollector;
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

struct T_START_FAIL_CASE
{
    const char* pcName;
    const char* pcFail;   // QKTEST_FAIL_THREAD: the main thread (depth 0) and its call that fails
};

/// Two workers and two polled dies: the main thread starts the workers, then one poll thread a die.
class CThreadStartFailureTest : public CCollectorTest, public ::testing::WithParamInterface<T_START_FAIL_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }
    std::string ExtraConfig() const override { return ", \"thread_num\": 2"; }
};

} // namespace

// A collector short of one of its threads would leave cores uncollected, or hand chunks to a worker
// that never writes them. It ends at the start instead, says why, and has read nothing: the data
// stays in the rings for the next run. The second thread of its kind fails, so that one is already
// running and must be ended for the process to end.
TEST_P(CThreadStartFailureTest, EndsTheStartWithAnErrorAndReadsNothing)
{
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapRead;
    for (const auto& stCore : AllCores())
    {
        ASSERT_GE(AppendCoreLog(Sim(), stCore.first, stCore.second, 0x1800), 0);
        mapRead[stCore] = Ring(stCore.first, stCore.second).nRead;
    }
    // The sanitizer build's runtime refuses to run behind a preloaded library unless told.
    StartCollector({}, {{"LD_PRELOAD", QK_FAIL_THREAD_LIB},
                        {"QKTEST_FAIL_THREAD", GetParam().pcFail},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(WaitCollector(), 1);
    const std::string strOut = Output();
    EXPECT_NE(strOut.find("[ERROR] a collection thread could not be started (Resource temporarily unavailable)\n"),
              std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("[ERROR] start logger error. \n"), std::string::npos) << strOut;
    for (const auto& [stCore, nRead] : mapRead)
    {
        SCOPED_TRACE("die " + std::to_string(stCore.first) + " core " + std::to_string(stCore.second));
        EXPECT_EQ(Ring(stCore.first, stCore.second).nRead, nRead);
        for (const std::string& strFile : BinFiles(stCore.first, stCore.second))
            EXPECT_EQ(fs::file_size(strFile), 0u) << strFile;
    }
}

const T_START_FAIL_CASE kaStartFail[] = {
    {"Worker", "0:2"},
    {"PollThread", "0:4"},
};

INSTANTIATE_TEST_SUITE_P(Collector, CThreadStartFailureTest, ::testing::ValuesIn(kaStartFail),
                         [](const auto& o) { return std::string(o.param.pcName); });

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

/// Sums of the bytes that the loss lines of a core say, by cause text.
uint64_t SaidLost(const std::string& strOut, uint32_t nCore, const std::string& strCause)
{
    const std::regex oLine(R"(\[WARNING\] dev \d+ die \d+ core )" + std::to_string(nCore)
                           + R"( \([a-z_0-9]+\) lost (\d+) bytes of log(?: in \d+ events)?: )" + strCause);
    uint64_t nSum = 0;
    for (auto it = std::sregex_iterator(strOut.begin(), strOut.end(), oLine); it != std::sregex_iterator(); ++it)
        nSum += std::stoull((*it)[1].str());
    return nSum;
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
        const int nRet = m_oFs.Mount(MountPoint(), "size=2m,mode=0777", strWhy);
        if (nRet == 1)
            GTEST_SKIP() << "a small file system cannot be mounted here: " << strWhy;
        ASSERT_EQ(nRet, 0) << "small file system: " << strWhy << " failed";
    }
    std::string LogDir() const override { return m_oFs.Path(MountPoint()) + "/logs"; }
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

} // namespace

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

// Every stop signal, a hangup too, writes what the workers still hold before the collector ends:
// their chunks' read positions are already written back, and the card will not give them again.
TEST_F(CCollectorTest, EveryStopSignalWritesWhatWasRead)
{
    for (const int nSignal : {SIGINT, SIGQUIT, SIGHUP})
    {
        SCOPED_TRACE(strsignal(nSignal));
        StartCollector();
        WriteAndDrain({{{0, 0}, 100000}});
        EXPECT_EQ(StopCollector(nSignal), 0);
        ExpectLogsEqualJournals(true);
    }
}

namespace {

/// Two cards that report the same serial number.
class CSharedSerialTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kx100", 2);
        for (T_SIM_CARD_DESC& stCard : st.vCards)
            stCard.strSerial = "DUP1";
        return st;
    }
};

} // namespace

// Directories named by serial number: two cards in one directory would write and rotate the same
// files under each other, and one card's log was lost. Each card keeps its own.
TEST_F(CSharedSerialTest, CardsWithOneSerialKeepTheirOwnLogs)
{
    StartCollector({"--sn_as_pathname"});
    WriteAndDrain({{{0, 0}, 150000}, {{1, 0}, 150000}});
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
    EXPECT_FALSE(BinFiles(0, 0).empty());
    EXPECT_FALSE(BinFiles(1, 0).empty());
}

namespace {

class COverrunTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
};

} // namespace

TEST_F(COverrunTest, OverwrittenBytesAreSaidAndAreWhatTheFileLacks)
{
    // Three rings' worth before anyone reads: the firmware laps the collector.
    CommandOutput({qktest::QksimPath(), "run", HostDir(), "--die", "0", "--cores", "0", "--bytes", "3000000", "--outrun"});
    StartCollector();
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (SaidLost(Output(), 0, "overwritten in the card's ring before they were read") == 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "no overrun said";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(false);
    const Bytes vJournal = QksimJournal(HostDir(), 0, 0);
    uint64_t nLogged = 0;
    for (const std::string& strFile : BinFiles(0, 0))
        for (const T_CHUNK& st : Chunks(strFile))
            nLogged += st.vPayload.size();
    ASSERT_LT(nLogged, vJournal.size());
    EXPECT_EQ(SaidLost(Output(), 0, "overwritten in the card's ring before they were read"), vJournal.size() - nLogged);
}

// The firmware laps the collector while it copies a ring: the slots it reaches during the copy
// hold newer bytes than the span's front, which must not reach the file as the older ones.
TEST_F(COverrunTest, BytesOverwrittenDuringTheReadNeverPassAsTheOlderOnes)
{
    StartCollector();
    CommandOutput({qktest::QksimPath(), "run", HostDir(), "--die", "0", "--cores", "0", "--rate", "50000000", "--seconds",
                   "2", "--outrun"});
    WriteAndDrain();   // read up to the write position: every byte is then logged or said lost
    EXPECT_EQ(StopCollector(), 0);
    uint32_t nStart = 0;
    Bytes vJournal;
    ASSERT_EQ(ReadCoreJournal(Sim(), 0, 0, vJournal, &nStart), 0);
    // Each chunk is the journal's bytes from some place on (its records are numbered, so its first
    // bytes find that place), after the previous chunk's.
    auto itFrom = vJournal.cbegin();
    size_t nChunks = 0;
    uint64_t nLogged = 0;
    for (const std::string& strFile : BinFiles(0, 0))
        for (const T_CHUNK& st : Chunks(strFile))
        {
            const auto nKey = static_cast<long>(std::min<size_t>(st.vPayload.size(), 256));
            const auto it = std::search(itFrom, vJournal.cend(), st.vPayload.begin(), st.vPayload.begin() + nKey);
            ASSERT_NE(it, vJournal.cend()) << "chunk " << nChunks << " is not in the journal";
            const size_t nAt = static_cast<size_t>(it - vJournal.cbegin());
            ASSERT_LE(nAt + st.vPayload.size(), vJournal.size());
            EXPECT_TRUE(std::equal(st.vPayload.begin(), st.vPayload.end(), it))
                << "chunk " << nChunks << " at journal byte " << nAt << " holds other bytes than the journal";
            EXPECT_EQ(st.nOffset, (nStart + nAt) & 0xFFF);
            itFrom = it + static_cast<long>(st.vPayload.size());
            nLogged += st.vPayload.size();
            ++nChunks;
        }
    EXPECT_GT(nChunks, 0u);
    EXPECT_EQ(SaidLost(Output(), 0, "overwritten in the card's ring before they were read"), vJournal.size() - nLogged);
}

namespace {

/// One worker for every core, so that a stalled write holds up all of them.
class CBackpressureTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    std::string ExtraConfig() const override { return ", \"thread_num\": 1"; }
};

} // namespace

// A worker that cannot keep up holds its cores' data in the card's rings rather than reading and
// dropping it: with its queue full, the rings fill up and the firmware (which does not overwrite
// unread data here) waits; once the worker goes on, every byte reaches its file, and no loss is said.
TEST_F(CBackpressureTest, StalledWorkerLeavesDataInTheRingsAndLosesNothing)
{
    // Core 0's file is a pipe nobody reads yet: the worker stalls on it and its queue fills.
    const time_t tNow = std::time(nullptr);
    struct tm tmLocal{};
    ::localtime_r(&tNow, &tmLocal);
    char acDay[16] = {};
    std::strftime(acDay, sizeof acDay, "%Y%m%d", &tmLocal);
    const std::string strPipe = LogDir() + "/" + acDay + "/dev" + std::to_string(CardNumber(*Sim().Config(), 0))
                                + CoreFileTail(0, 0);
    fs::create_directories(fs::path(strPipe).parent_path());
    ASSERT_EQ(::mkfifo(strPipe.c_str(), 0600), 0);

    // From Drain on, the pipe is read into a buffer until the collector has stopped, however the
    // test ends: the worker goes on and the stop ends.
    struct CPipeReader
    {
        explicit CPipeReader(std::string str) : strPipe(std::move(str)) {}
        std::string strPipe;
        Bytes vRead;
        std::atomic<bool> bEnded{false};
        std::thread oReader;
        int nPipe = -1;
        ~CPipeReader() { End(); }
        void Drain()
        {
            nPipe = ::open(strPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            oReader = std::thread([this] {
                std::vector<uint8_t> v(65536);
                for (;;)
                {
                    const ssize_t n = nPipe < 0 ? -1 : ::read(nPipe, v.data(), v.size());
                    if (n > 0)
                        vRead.insert(vRead.end(), v.begin(), v.begin() + n);
                    else if (bEnded)
                        return;
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        void End()
        {
            bEnded = true;
            if (oReader.joinable())
                oReader.join();
            if (nPipe >= 0)
                ::close(nPipe);
            nPipe = -1;
        }
    } oPipe(strPipe);
    struct CStopOnExit
    {
        CPipeReader& oPipe;
        std::function<int()> fnStop;
        ~CStopOnExit()
        {
            if (!fnStop)
                return;
            if (!oPipe.oReader.joinable())
                oPipe.Drain();
            fnStop();
        }
    } oStopOnExit{oPipe, [this] { return StopCollector(); }};

    StartCollector();
    // Every core writes until its ring is full: with the worker's queue full, nothing more is read.
    std::map<std::pair<uint32_t, uint32_t>, bool> mapFull;
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (mapFull.size() < AllCores().size())
    {
        ASSERT_EQ(Output().find("bytes of log"), std::string::npos) << "a loss while the rings still had room";
        ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << mapFull.size() << " rings full";
        for (const auto& stCore : AllCores())
        {
            const int64_t n = AppendCoreLog(Sim(), stCore.first, stCore.second, 0x10000);
            ASSERT_GE(n, 0);
            if (n < 0x10000)
                mapFull[stCore] = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    oPipe.Drain();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    oStopOnExit.fnStop = nullptr;
    oPipe.End();
    // What went through the pipe takes its place as core 0's file.
    ASSERT_TRUE(fs::remove(strPipe));
    std::ofstream(strPipe, std::ios::binary).write(reinterpret_cast<const char*>(oPipe.vRead.data()),
                                                   static_cast<std::streamsize>(oPipe.vRead.size()));
    ExpectLogsEqualJournals(true);
    EXPECT_EQ(Output().find("bytes of log"), std::string::npos) << "no loss is said";
}
