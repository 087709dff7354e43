#pragma once

// What the qklogger collector tests share: a simulated host whose MCUs write known streams, qklogger
// run against it, and its .bin files deciphered by openssl and compared with what each core wrote.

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

namespace qktest_collector {

using namespace qktools::sim;
namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

constexpr char kacKeyHex[] = "00112233445566778899aabbccddeeff";

inline uint32_t U32At(const Bytes& v, size_t nAt)
{
    uint32_t n;
    std::memcpy(&n, v.data() + nAt, 4);
    return n;
}

/// The number of a card's device level ("dev" and the number): the KW100-family cards count from 0
/// in host order, the other cards follow them; the driver's own device ids play no part.
inline uint32_t CardNumber(const CSimConfig& oCfg, uint32_t nCard)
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
inline Bytes CommandOutput(const std::vector<std::string>& vArgv)
{
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = vArgv;
    stLaunch.eStderr = qktest::EStderr::Test;
    const qktest::CChildResult stRun = qktest::RunProgram(stLaunch);
    EXPECT_EQ(stRun.nStatus, 0) << vArgv[0] << " " << (vArgv.size() > 1 ? vArgv[1] : "");
    Bytes v(stRun.strOut.size());
    if (!v.empty())
        std::memcpy(v.data(), stRun.strOut.data(), v.size());   // megabytes: not a byte at a time
    return v;
}

/// qksim's journal of one core: exactly what it wrote.
inline Bytes QksimJournal(const std::string& strHost, uint32_t nSeq, uint32_t nCore)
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
inline std::vector<T_CHUNK> Chunks(const std::string& strPath)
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

/// Sums of the bytes that the loss lines of a core say, by cause text.
inline uint64_t SaidLost(const std::string& strOut, uint32_t nCore, const std::string& strCause)
{
    const std::regex oLine(R"(\[WARNING\] dev \d+ die \d+ core )" + std::to_string(nCore)
                           + R"( \([a-z_0-9]+\) lost (\d+) bytes of log(?: in \d+ events)?: )" + strCause);
    uint64_t nSum = 0;
    for (auto it = std::sregex_iterator(strOut.begin(), strOut.end(), oLine); it != std::sregex_iterator(); ++it)
        nSum += std::stoull((*it)[1].str());
    return nSum;
}

/// Whether process nPid still runs with signal nSignal waiting for a thread to take it (its
/// "ShdPnd" mask); false once it took it or ended.
inline bool SignalPending(pid_t nPid, int nSignal)
{
    std::ifstream oStatus("/proc/" + std::to_string(nPid) + "/status");
    for (std::string strLine; std::getline(oStatus, strLine);)
    {
        if (strLine.rfind("State:", 0) == 0 && strLine.find('Z') != std::string::npos)
            return false;
        if (strLine.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(strLine.substr(7), nullptr, 16) >> (nSignal - 1)) & 1u;
    }
    return false;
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
    /// Words run before qklogger's own, as a program that starts it (sets its limits, say); none: it is run itself.
    virtual std::vector<std::string> Launcher() const { return {}; }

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
        fs::permissions(m_strDir + "/log.key", fs::perms::owner_read | fs::perms::owner_write);   // a secret
        std::ofstream(m_strDir + "/qklog.json") << "{\"log_base_path\": \"" << LogDir() << "\", \"each_logfile_size\": "
                                                << LogfileSize() << ", \"logfile_bak_cnt\": " << LogfileBakCnt()
                                                << ", \"log_key_file\": \"" << m_strDir << "/log.key\"" << ExtraConfig()
                                                << "}\n";
    }
    void TearDown() override
    {
        StopCollector();
        const std::string strOut = Output() + ErrorOutput();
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
        qktest::T_CHILD_RUN stLaunch;
        stLaunch.vArgv = Launcher();
        if (stLaunch.vArgv.empty())
        {
            stLaunch.vArgv = {"qklogger"};
            stLaunch.strProgram = qktest::QkloggerPath();
        }
        else
        {
            stLaunch.vArgv.push_back(qktest::QkloggerPath());
        }
        stLaunch.vArgv.insert(stLaunch.vArgv.end(), vArgs.begin(), vArgs.end());
        stLaunch.vSetEnv = {{"QKTOOLS_SIM", HostDir()}, {"QKLOG_CFG_NAME", m_strDir + "/qklog.json"}};
        stLaunch.vSetEnv.insert(stLaunch.vSetEnv.end(), vEnv.begin(), vEnv.end());
        stLaunch.strOutFile = OutFile();
        stLaunch.bAppend = true;   // one account of every run of the test
        stLaunch.eStderr = m_eStderr;
        m_pCollector = std::make_unique<qktest::CChildProcess>(std::move(stLaunch));
        ASSERT_TRUE(m_pCollector->Started());
    }
    /// Holds in the driver the request of nCode that follows nAfter others, until the rule is
    /// cleared; the rule's id.
    uint32_t HoldNext(uint32_t nCode, uint32_t nAfter = 0)
    {
        T_SIM_FAULT tHold;
        tHold.strKind = "delay";
        tHold.nCode = nCode;
        tHold.strWhen = "once";
        tHold.nAfter = nAfter;
        tHold.nValue = QK_SIM_DELAY_MAX_US;
        return Sim().AddFault(tHold);
    }
    /// The standard error of the collectors started next goes to a file of its own (ErrorOutput),
    /// or again into the output.
    void KeepStderrApart(bool bApart = true) { m_eStderr = bApart ? qktest::EStderr::Apart : qktest::EStderr::Joined; }
    /// What the last collector started has written to standard error kept apart.
    std::string ErrorOutput() const { return m_pCollector ? m_pCollector->Error() : std::string(); }
    /// SIGTERM (or nSignal), then the exit status.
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
    /// The collector's end as a shell shows it: its exit status, or 128 + N for signal N.
    int CollectorShellStatus() const { return m_pCollector ? m_pCollector->ShellStatus() : -1; }
    /// The collector's process id; 0 when none runs.
    pid_t CollectorPid() const { return m_pCollector && !m_pCollector->Ended() ? m_pCollector->Pid() : 0; }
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
    void ExpectLogsEqualJournals(bool bWholeJournal) { ExpectFiled(bWholeJournal ? EFiled::Whole : EFiled::Tail); }

    /// Every core: the payloads are the core's journal up to the card's read position, no byte
    /// more or less, and the rest waits unread in the ring: what a stopped run took is filed, and
    /// what it had not taken is the next run's.
    void ExpectFilesHoldWhatWasRead() { ExpectFiled(EFiled::UpToRead); }

private:
    enum class EFiled
    {
        Whole,      // the whole journal, read to its end
        Tail,       // its end, older rotated files gone
        UpToRead,   // its beginning, up to the read position
    };

    void ExpectFiled(EFiled eFiled)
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
            const T_SIM_CORE_RING stRing = Ring(nSeq, nCore);
            if (eFiled == EFiled::UpToRead)
            {
                // The journal ends at the write position; what lies between the read position and
                // it was never taken.
                const uint32_t nUnread = stRing.nWrite - stRing.nRead;
                ASSERT_LE(nUnread, vJournal.size());
                EXPECT_EQ(vLogged.size(), vJournal.size() - nUnread) << "filed, of the bytes the card gave up";
                vJournal.resize(vJournal.size() - nUnread);
            }
            // Each chunk's head: the tag, the core's id code and the offset of its first byte in its ring page.
            uint32_t nPos = nStart + static_cast<uint32_t>(vJournal.size() - vLogged.size());
            for (const T_CHUNK& st : vChunks)
            {
                EXPECT_EQ(st.nTag, LOG_BLOCKEND_NOLOG_TAG);
                EXPECT_EQ(st.nCoreCode, CoreCode(stDie, nCore));
                EXPECT_EQ(st.nOffset, nPos & 0xFFF);
                nPos += static_cast<uint32_t>(st.vPayload.size());
            }
            if (eFiled == EFiled::Whole)
            {
                EXPECT_EQ(vLogged.size(), vJournal.size());
            }
            EXPECT_TRUE(std::equal(vLogged.begin(), vLogged.end(), vJournal.end() - static_cast<long>(vLogged.size())))
                << "payloads differ from the journal";
            if (eFiled != EFiled::UpToRead)
            {
                EXPECT_EQ(stRing.nRead, stRing.nWrite);
            }
        }
    }

    std::string m_strDir;
    std::shared_ptr<CSimHost> m_pHost;
    std::unique_ptr<qktest::CChildProcess> m_pCollector;
    qktest::EStderr m_eStderr = qktest::EStderr::Joined;
};

} // namespace qktest_collector
