// A timeline run that a collector ends for lost data: every record copied before the end is in the
// JSON, and standard error says exactly how many bytes of what the firmware wrote are not.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "SimTraceFirmware.h"
#include "driver/RequestCodes.h"

using namespace qktest;
namespace fs = std::filesystem;

namespace {

const std::string kstrQksimTool = QK_BINARY_DIR "/sim/qksim";

/// The "sn" of every event of die index nDieIndex that carries one, in every JSON file under strRoot.
std::set<uint32_t> EventSn(const std::string& strRoot, uint32_t nDieIndex)
{
    std::set<uint32_t> set;
    for (const auto& oEntry : fs::recursive_directory_iterator(strRoot))
    {
        if (oEntry.path().extension() != ".json")
            continue;
        std::ifstream oIn(oEntry.path(), std::ios::binary);
        const std::string strText((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
        rapidjson::Document oDoc;
        oDoc.Parse(strText.c_str());
        EXPECT_TRUE(!oDoc.HasParseError() && oDoc.IsArray()) << oEntry.path();
        if (oDoc.HasParseError() || !oDoc.IsArray())
            continue;
        for (const rapidjson::Value& o : oDoc.GetArray())
            if (o.HasMember("sn") && o["die_index"].GetUint() == nDieIndex)
                set.insert(o["sn"].GetUint());
    }
    return set;
}

/// The bytes of trace records of strCore ("die_index 0x... core C") that standard error says the run lacks.
uint64_t SaidMissing(const std::string& strErr, const std::string& strCore)
{
    const std::regex oLine("\\[ERROR\\]: timeline: " + strCore + ": .*?([0-9]+) (more )?bytes of trace records");
    uint64_t n = 0;
    std::istringstream oIn(strErr);
    std::smatch m;
    for (std::string str; std::getline(oIn, str);)
        if (std::regex_search(str, m, oLine))
            n += std::stoull(m[1]);
    return n;
}

struct T_FATAL_END_CASE
{
    const char* pcName;
    uint32_t nReadsBefore;   // ring reads of the core that go through before the held one
};

class CTimelineFatalEnd : public ::testing::TestWithParam<T_FATAL_END_CASE>
{
protected:
    void SetUp() override { Qksim({"create", Host(), "--preset", "kw100"}); }
    std::string Host() const { return m_oDir.Dir() + "/host"; }

    CTempDir m_oDir;
};

// One ring data read is held while the firmware laps the ring twice; once let go, the copy finds
// the writer too far ahead and the run ends with 255.
TEST_P(CTimelineFatalEnd, EveryRecordIsInTheJsonOrInTheLossSaid)
{
    constexpr uint32_t kCore = 24;
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(pHost, nullptr);
    qktools::sim::T_SIM_FAULT tHold;
    tHold.strKind = "delay";
    tHold.nCode = qktools::QK_IOC_CORE_ACCESS;
    tHold.onFlag = qktools::READ_DATA;
    tHold.strWhen = "once";
    tHold.nAfter = GetParam().nReadsBefore;
    tHold.nValue = 600000000;   // until cleared
    const uint32_t nHold = pHost->AddFault(tHold);
    CChildProcess oFirmware(HostRun({kstrQksimTool, "trace", Host(), "--seconds", "120", "--die", "0", "--cores",
                                     std::to_string(kCore), "--period-ms", "1", "--rate", "2000000"},
                                    HostEnv("")));
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "60,1000", "timeline"},
                               HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + m_oDir.Dir() + "/qkprofiler.pid",
                                                "QKPROFILER_TEST_RESULT=" + m_oDir.Dir() + "/result/"})));
    const std::string strJournal = qktools::sim::TraceJournalPath(Host(), 0, kCore);
    const auto JournalSize = [&] {
        std::error_code ec;
        const auto n = fs::file_size(strJournal, ec);
        return ec ? 0 : static_cast<size_t>(n);
    };
    // The bounds are only reached by a hang.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pHost->FaultFired(nHold) == 0 && std::chrono::steady_clock::now() < tEnd && !oRun.Ended())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(pHost->FaultFired(nHold), 0u) << oRun.Output() << oRun.Error();
    const size_t nAtHold = JournalSize();
    while (JournalSize() < nAtHold + 2 * qktools::QK_VDSP_RING_END && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(JournalSize(), nAtHold + 2 * qktools::QK_VDSP_RING_END);
    pHost->ClearFaults();
    const int nStatus = oRun.Wait();
    ASSERT_EQ(nStatus, 255) << oRun.Output() << oRun.Error();
    EXPECT_NE(oRun.Output().find("\npid " + std::to_string(oRun.Pid()) + " exit. cause code: -1 .\n"), std::string::npos);
    // The collectors switched their traces off: the journal is final.
    EXPECT_EQ(TraceSwitches(Host(), 1), std::vector<bool>(6, false));
    std::vector<uint8_t> vJournal;
    qktools::sim::ReadTraceJournal(*pHost, 0, kCore, vJournal);
    const std::set<uint32_t> setSn = EventSn(m_oDir.Dir() + "/result/", pHost->Config()->Dies().at(0).nDieIndex);
    const uint32_t nSize = qktools::QK_VDSP_RECORD_SIZE;
    // The records up to the last one in the JSON are all there (an operation start makes no event of
    // its own); every record after it is missing, and exactly those bytes are said.
    uint64_t nMissing = 0, nHoles = 0, nCopied = 0;
    const uint32_t nLast = setSn.empty() ? 0 : *setSn.rbegin();
    for (size_t n = 0; n + nSize <= vJournal.size(); n += nSize)
    {
        qktools::T_TRACE_RECORD_HEAD h;
        std::memcpy(&h, vJournal.data() + n, sizeof h);
        if (!setSn.empty() && h.sn <= nLast)
        {
            nCopied += setSn.count(h.sn);
            nHoles += h.type != qktools::VDSP_OP_START && setSn.count(h.sn) == 0;
        }
        else
            nMissing += nSize;
    }
    EXPECT_EQ(nHoles, 0u);
    EXPECT_EQ(nCopied, setSn.size()) << "events of records the firmware never wrote";
    if (GetParam().nReadsBefore != 0)
    {
        EXPECT_GT(nCopied, 0u) << "nothing was copied before the held read";
    }
    char acCore[48];
    std::snprintf(acCore, sizeof acCore, "die_index 0x%08x core %u", pHost->Config()->Dies().at(0).nDieIndex, kCore);
    EXPECT_EQ(SaidMissing(oRun.Error(), acCore), nMissing) << oRun.Error();
    oFirmware.Signal(SIGTERM);
    qktools::sim::CSimHost::Forget(Host());
}

const T_FATAL_END_CASE kaFatalEnd[] = {
    {"FirstReadHeld", 0},
    {"ReadHeldAfterCopies", 20},
};

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineFatalEnd, ::testing::ValuesIn(kaFatalEnd),
                         [](const auto& o) { return std::string(o.param.pcName); });

/// A kw100 host whose die 1 has a collector stuck in a driver call for good: die 1's position reads
/// hang from the tenth on (the collector or the watcher of parked dies then holds die 1's channel),
/// while die 0 is kept busy by its firmware. The timeline run has started on it and the read hangs.
class CTimelineStuckDie : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Qksim({"create", m_strHost, "--preset", "kw100"});
        m_pHost = qktools::sim::CSimHost::Attach(m_strHost);
        ASSERT_NE(m_pHost, nullptr);
        m_nStuckDie = m_pHost->Config()->Dies().at(1).nDieIndex;
        qktools::sim::T_SIM_FAULT tHold;
        tHold.strKind = "delay";
        tHold.nCode = qktools::QK_IOC_CORE_ACCESS;
        tHold.onFlag = qktools::READ_RPWP;
        tHold.onDieIndex = m_nStuckDie;
        tHold.strWhen = "once";
        tHold.nAfter = 10;
        tHold.nValue = qktools::sim::QK_SIM_DELAY_MAX_US;
        const uint32_t nHold = m_pHost->AddFault(tHold);
        m_pFirmware = std::make_unique<CChildProcess>(HostRun(
            {kstrQksimTool, "trace", m_strHost, "--seconds", "300", "--die", "0", "--cores", "24", "--period-ms", "1"},
            HostEnv("")));
        m_pRun = std::make_unique<CChildProcess>(
            HostRun({kstrQkprofilerTest, "--json", "--loop", "0,1000", "timeline"},
                    HostEnv(m_strHost, {"QKPROFILER_TEST_LOCK=" + m_oDir.Dir() + "/qkprofiler.pid",
                                        "QKPROFILER_TEST_RESULT=" + ResultRoot()})));
        CChildProcess& oRun = *m_pRun;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(5);   // reached only by a hang
        while ((m_pHost->FaultFired(nHold) == 0 || !qktools::sim::TraceEnabled(*m_pHost, 0, 25)) && !oRun.Ended() &&
               std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(m_pHost->FaultFired(nHold), 0u) << oRun.Output() << oRun.Error();
        ASSERT_TRUE(qktools::sim::TraceEnabled(*m_pHost, 0, 25)) << oRun.Output() << oRun.Error();
    }
    void TearDown() override
    {
        if (m_pHost)
            m_pHost->ClearFaults();
        m_pFirmware.reset();
        m_pRun.reset();
        m_pHost.reset();
        qktools::sim::CSimHost::Forget(m_strHost);
    }
    std::string ResultRoot() const { return m_oDir.Dir() + "/result/"; }
    /// Once the run has ended: the firmware and the held read are let go.
    void EndFirmware()
    {
        m_pHost->ClearFaults();
        m_pFirmware->Signal(SIGTERM);
    }

    CTempDir m_oDir;
    const std::string m_strHost = m_oDir.Dir() + "/host";
    std::shared_ptr<qktools::sim::CSimHost> m_pHost;
    uint32_t m_nStuckDie = 0;
    std::unique_ptr<CChildProcess> m_pFirmware, m_pRun;
};

// The fatal end waits for the stuck collector no longer than its bound, leaves that die's traces on,
// says so, and the process ends with the cause's status; die 0 laps a ring of its own for the cause.
TEST_F(CTimelineStuckDie, ChannelHeldByAStuckDriverCallDoesNotHoldTheExit)
{
    CChildProcess& oRun = *m_pRun;
    // A lap and two records at once: more than the ring holds.
    auto vLap = qktools::sim::FillerRecords(25, qktools::QK_VDSP_RING_END + 2 * qktools::QK_VDSP_RECORD_SIZE, 0);
    ASSERT_EQ(qktools::sim::WriteTraceRecords(*m_pHost, 0, 25, vLap, false, true), static_cast<int>(vLap.size()));
    // The bound (30 s for the collectors, a little more for the channels) is far below this wait.
    const int nStatus = oRun.Wait(std::chrono::minutes(3));
    EndFirmware();
    ASSERT_EQ(nStatus, 255) << oRun.Output() << oRun.Error();
    EXPECT_NE(oRun.Output().find("\npid " + std::to_string(oRun.Pid()) + " exit. cause code: -1 .\n"), std::string::npos)
        << oRun.Output();
    const std::string strErr = oRun.Error();
    EXPECT_NE(strErr.find("collector threads had not ended 30 s after the run ended"), std::string::npos) << strErr;
    char acStuck[64];
    std::snprintf(acStuck, sizeof acStuck, "[ERROR]: timeline: die_index 0x%08x core ", m_nStuckDie);
    EXPECT_NE(strErr.find(std::string(acStuck)), std::string::npos) << strErr;
    // The call that holds the channel is named.
    EXPECT_TRUE(std::regex_search(strErr, std::regex("its channel to the card stayed busy \\(its core-memory access "
                                                     "[A-Z_]+ of core [0-9]+ has not returned\\); its trace is left on\n")))
        << strErr;
    // Die 0's collectors ended as at a stop: its traces are off.
    const std::vector<bool> vSwitches = TraceSwitches(m_strHost);
    EXPECT_EQ(std::vector<bool>(vSwitches.begin(), vSwitches.begin() + 6), std::vector<bool>(6, false));
}

// A stop while the collector is stuck gets the bound the fatal end has: the run ends within it, die
// 0's traces go off, the events taken are written, and what could not be done is named (die 1's
// channel and the call that holds it); the status is 1, since not all of the stop could be done.
TEST_F(CTimelineStuckDie, StopWhileADriverCallHangsEndsWithinTheBound)
{
    CChildProcess& oRun = *m_pRun;
    const auto tStop = std::chrono::steady_clock::now();
    oRun.Signal(SIGTERM);
    // The bound (30 s for the collectors, a little more for the channels) is far below this wait.
    oRun.Wait(std::chrono::minutes(3));
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    EndFirmware();
    ASSERT_FALSE(oRun.KilledAtBound()) << "the stop waited for the driver call";
    // The stop's own bound (30 s, as its line says), with room for a loaded machine: twice it is not it.
    EXPECT_LT(tTaken, std::chrono::seconds(60))
        << std::chrono::duration_cast<std::chrono::seconds>(tTaken).count() << " s";
    EXPECT_EQ(oRun.ShellStatus(), 1) << oRun.Output() << oRun.Error();   // a stop that could not do all it does
    const std::string strErr = oRun.Error();
    EXPECT_NE(strErr.find("collector threads had not ended 30 s after the run stopped"), std::string::npos) << strErr;
    // The run's own end says what it leaves, while it switches the traces off: the library's bound
    // leaves the end to it, and says nothing of its own.
    EXPECT_EQ(strErr.find("the run had not ended"), std::string::npos) << strErr;
    char acStuck[64];
    std::snprintf(acStuck, sizeof acStuck, "[ERROR]: timeline: die_index 0x%08x core ", m_nStuckDie);
    EXPECT_NE(strErr.find(std::string(acStuck)), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("(its core-memory access READ_RPWP of core"), std::string::npos) << strErr;
    const std::vector<bool> vSwitches = TraceSwitches(m_strHost);
    EXPECT_EQ(std::vector<bool>(vSwitches.begin(), vSwitches.begin() + 6), std::vector<bool>(6, false));
    EXPECT_FALSE(EventSn(ResultRoot(), m_pHost->Config()->Dies().at(0).nDieIndex).empty())
        << "the events taken were not written";
}

/// A timeline run whose main thread is held for good in its first JSON write (the fifth pass's), while
/// the first trace a collector switches off is held in the driver: a stop then never reaches the run's
/// own end, and one trace stays on with its channel held.
class CTimelineHeldMain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Qksim({"create", m_strHost, "--preset", "kw100"});
        m_pHost = qktools::sim::CSimHost::Attach(m_strHost);
        ASSERT_NE(m_pHost, nullptr);
        qktools::sim::T_SIM_FAULT tHold;
        tHold.strKind = "delay";
        tHold.nCode = qktools::QK_IOC_CORE_ACCESS;
        tHold.onFlag = qktools::TRACE_OFF;
        tHold.strWhen = "once";
        tHold.nValue = qktools::sim::QK_SIM_DELAY_MAX_US;
        m_nTraceOffHold = m_pHost->AddFault(tHold);
        std::ofstream(Gate()) << "held\n";
        m_pRun = std::make_unique<CChildProcess>(HostRun(
            {kstrQkprofilerTest, "--json", "--loop", "0,200", "timeline"},
            HostEnv(m_strHost, {"QKPROFILER_TEST_LOCK=" + m_oDir.Dir() + "/qkprofiler.pid",
                                "QKPROFILER_TEST_RESULT=" + m_oDir.Dir() + "/result/", "LD_PRELOAD=" QK_HOLD_WRITE_LIB,
                                "QKTEST_HOLD_GATE=" + Gate(), "QKTEST_HOLD_NAME=.json.", "QKTEST_HOLD_ONCE=1",
                                "ASAN_OPTIONS=verify_asan_link_order=0"})));
        ASSERT_TRUE(Eventually([&] { return fs::exists(Gate() + ".held") || m_pRun->Ended(); }));
        ASSERT_FALSE(m_pRun->Ended()) << m_pRun->Output() << m_pRun->Error();
        ASSERT_TRUE(qktools::sim::TraceEnabled(*m_pHost, 0, 24));
    }
    void TearDown() override
    {
        if (m_pHost)
            m_pHost->ClearFaults();
        fs::remove(Gate());
        m_pRun.reset();
        m_pHost.reset();
        qktools::sim::CSimHost::Forget(m_strHost);
    }
    std::string Gate() const { return m_oDir.Dir() + "/hold"; }

    CTempDir m_oDir;
    const std::string m_strHost = m_oDir.Dir() + "/host";
    std::shared_ptr<qktools::sim::CSimHost> m_pHost;
    uint32_t m_nTraceOffHold = 0;
    std::unique_ptr<CChildProcess> m_pRun;
};

// A stop while the main thread is held ends at the library's bound, and the program's hook still does
// what can be done without that thread: the traces still on are tried, and the one whose channel its
// held switch-off keeps is said left on, with that call; the status is 1, as for any stop that could
// not do all it does.
TEST_F(CTimelineHeldMain, StopEndsAtTheBoundWithWhatCanBeDoneWithoutTheMainThread)
{
    CChildProcess& oRun = *m_pRun;
    const auto tStop = std::chrono::steady_clock::now();
    oRun.Signal(SIGTERM);
    ASSERT_TRUE(Eventually([&] { return m_pHost->FaultFired(m_nTraceOffHold) != 0 || oRun.Ended(); }));
    oRun.Wait(std::chrono::minutes(3));   // the bound (30 s) is far below this wait
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    m_pHost->ClearFaults();
    ASSERT_NE(m_pHost->FaultFired(m_nTraceOffHold), 0u) << "no trace's switch-off was held";
    ASSERT_FALSE(oRun.KilledAtBound()) << "the stop waited for the main thread";
    EXPECT_LT(tTaken, std::chrono::seconds(60))
        << std::chrono::duration_cast<std::chrono::seconds>(tTaken).count() << " s";
    EXPECT_EQ(oRun.ShellStatus(), 1) << oRun.Output() << oRun.Error();
    const std::string strErr = oRun.Error();
    EXPECT_NE(strErr.find("[ERROR]: the run had not ended 30 s after it stopped ("), std::string::npos) << strErr;
    EXPECT_TRUE(std::regex_search(strErr, std::regex("\\[ERROR\\]: timeline: die_index 0x[0-9a-f]{8} core [0-9]+: its "
                                                     "channel to the card stayed busy \\(its core-memory access "
                                                     "TRACE_OFF of core [0-9]+ has not returned\\); its trace is left on\n")))
        << strErr;
}

} // namespace
