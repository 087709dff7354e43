// The timeline collectors end to end: the simulated firmware writes its trace rings (qksim trace) while
// the test-only program runs `timeline`, and the report is compared with what the firmware journaled.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "SimTraceFirmware.h"
#include "driver/ChannelRecords.h"
#include "driver/RequestCodes.h"

using namespace qktest;
namespace fs = std::filesystem;

namespace {

const std::string kstrQksimTool = QK_BINARY_DIR "/sim/qksim";

/// One die's block of one pass of the report.
struct T_DIE_BLOCK
{
    std::vector<uint32_t> vModels;          // model_name of each model row, in order
    std::vector<uint64_t> vModelNs, vLayerNs;
    std::string strCmcuRows;                // 'M' per model row, 'L' per layer row, in report order
    std::vector<std::string> vVdspTypes;    // type column of each VDSP row, in order
    std::vector<uint64_t> vDmaAxi;          // dma_axi_addr of each PCIe DMA row, in order
    uint64_t nDmaBytes = 0;                 // their dma_data_size, summed
    size_t nMsgRows = 0;
    std::map<std::string, uint64_t> mapSummary;   // "model count" -> value

    /// A summary line's value; 0 when the pass printed no summary for the process.
    uint64_t Summary(const std::string& strName) const
    {
        const auto it = mapSummary.find(strName);
        return it == mapSummary.end() ? 0 : it->second;
    }
};

/// The dev0/die<nDie> block of every pass.
std::vector<T_DIE_BLOCK> DieBlocks(const std::string& strOut, uint32_t nDie = 0)
{
    std::vector<T_DIE_BLOCK> v;
    std::istringstream oIn(strOut);
    std::string str;
    bool bIn = false;
    const std::string strDie = "dev0/die" + std::to_string(nDie);
    const std::regex oModel(R"(^ {11}model-ping +([0-9a-f]+) .* ([0-9]+) +[0-9]+ +[0-9]+ +\S+ +[0-9]+$)");
    const std::regex oLayer(R"(^ {15}layer-ping +[0-9]+ .* ([0-9]+)$)");
    const std::regex oVdsp(R"(^ {11}(host->vdsp|vdsp->host|opcode|vdsp->cmcu|cmcu->vdsp) +vdsp[0-3] )");
    const std::regex oDma(R"(^ {11}pcie_dma_(h2d|d2h) +\S+ \S+ +\S+ \S+ +[0-9]+ +[0-9]+ +([0-9a-f]+) +(-?[0-9]+)$)");
    const std::regex oMsg(R"(^ {11}pcie_msg +\S+ \S+$)");
    const std::regex oCount(R"(^ {8}(.*\S) *:\s*([0-9]+)$)");
    std::smatch m;
    while (std::getline(oIn, str))
    {
        if (str.rfind("dev", 0) == 0 && str.find("/die") != std::string::npos && str.find("process") == std::string::npos)
        {
            bIn = str == strDie;
            if (bIn)
                v.emplace_back();
            continue;
        }
        if (!bIn)
            continue;
        if (std::regex_match(str, m, oModel))
        {
            v.back().vModels.push_back(static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)));
            v.back().vModelNs.push_back(std::stoull(m[2]));
            v.back().strCmcuRows += 'M';
        }
        else if (std::regex_match(str, m, oLayer))
        {
            v.back().vLayerNs.push_back(std::stoull(m[1]));
            v.back().strCmcuRows += 'L';
        }
        else if (std::regex_search(str, m, oVdsp))
            v.back().vVdspTypes.push_back(m[1]);
        else if (std::regex_match(str, m, oDma))
        {
            v.back().vDmaAxi.push_back(std::stoull(m[2], nullptr, 16));
            v.back().nDmaBytes += std::stoull(m[3]);
        }
        else if (std::regex_match(str, m, oMsg))
            ++v.back().nMsgRows;
        else if (std::regex_match(str, m, oCount))
            v.back().mapSummary[m[1]] += std::stoull(m[2]);
    }
    return v;
}

/// The model and layer rows of every pass, passes parted by '|'.
std::string CmcuRows(const std::vector<T_DIE_BLOCK>& vBlocks)
{
    std::string str;
    for (const T_DIE_BLOCK& b : vBlocks)
        str += (str.empty() ? "" : "|") + b.strCmcuRows;
    return str;
}

/// dma_axi_addr of every DMA record the driver queue took for die nDie of card 0, in order.
std::vector<uint64_t> JournalDmaAxi(const std::string& strHost, uint32_t nDie)
{
    auto pHost = qktools::sim::CSimHost::Attach(strHost);
    std::vector<uint8_t> v;
    qktools::sim::ReadPcieJournal(*pHost, qktools::READ_PCIE_DMA, v);
    qktools::sim::CSimHost::Forget(strHost);
    std::vector<uint64_t> vAxi;
    for (size_t n = 0; n + sizeof(qktools::T_PCIE_DMA_RECORD) <= v.size(); n += sizeof(qktools::T_PCIE_DMA_RECORD))
    {
        qktools::T_PCIE_DMA_RECORD t;
        std::memcpy(&t, v.data() + n, sizeof t);
        if (t.dev_id == 0 && t.die_id == nDie)
            vAxi.push_back(t.axi_addr);
    }
    return vAxi;
}

/// model_name of every model end the CMCU of die 0 wrote, in order.
std::vector<uint32_t> JournalModels(const std::string& strHost)
{
    auto pHost = qktools::sim::CSimHost::Attach(strHost);
    std::vector<uint8_t> v;
    qktools::sim::ReadTraceJournal(*pHost, 0, 28, v);
    qktools::sim::CSimHost::Forget(strHost);
    std::vector<uint32_t> vModels;
    for (size_t n = 0; n + qktools::QK_CMCU_RECORD_SIZE <= v.size(); n += qktools::QK_CMCU_RECORD_SIZE)
    {
        qktools::T_CMCU_MODEL_RECORD t;
        std::memcpy(&t, v.data() + n, sizeof t);
        if (t.head.type == qktools::CMCU_MODEL_PING_END)
            vModels.push_back(t.model_name);
    }
    return vModels;
}

/// What fnTake takes of each event (nullopt: the event is passed over) in the JSON result files
/// under strRoot, file after file in the order they were written; false when a file is no JSON array
/// (yet: the program may be writing it).
bool ReadReported(const std::string& strRoot, const std::function<std::optional<uint32_t>(const rapidjson::Value&)>& fnTake,
                  std::vector<uint32_t>& vOut, std::string* pstrBad = nullptr)
{
    std::vector<std::pair<unsigned long, fs::path>> vFiles;
    std::error_code ec;
    if (fs::exists(strRoot, ec))
        for (const auto& oEntry : fs::recursive_directory_iterator(strRoot))
            if (oEntry.path().extension() == ".json")
            {
                const std::string strStem = oEntry.path().stem().string();
                vFiles.emplace_back(std::stoul(strStem.substr(strStem.rfind('_') + 1)), oEntry.path());
            }
    std::sort(vFiles.begin(), vFiles.end());
    vOut.clear();
    bool bAllRead = true;
    for (const auto& [nSeq, oPath] : vFiles)
    {
        std::ifstream oIn(oPath, std::ios::binary);
        const std::string strText((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
        rapidjson::Document oDoc;
        oDoc.Parse(strText.c_str());
        if (oDoc.HasParseError() || !oDoc.IsArray())
        {
            bAllRead = false;
            if (pstrBad)
                *pstrBad = oPath.string();
            continue;
        }
        for (const rapidjson::Value& o : oDoc.GetArray())
            if (const std::optional<uint32_t> on = fnTake(o))
                vOut.push_back(*on);
    }
    return bAllRead;
}

/// Takes the "sn" of the events of a die index and core id (the PCIe events carry no core id).
auto SnOf(uint32_t nDieIndex, uint32_t nCoreId)
{
    return [nDieIndex, nCoreId](const rapidjson::Value& o) -> std::optional<uint32_t> {
        if (o.HasMember("sn") && o.HasMember("core_id") && o["die_index"].GetUint() == nDieIndex &&
            o["core_id"].GetUint() == nCoreId)
            return o["sn"].GetUint();
        return std::nullopt;
    };
}

/// The "sn" of every event of a die index and core id in the JSON result files under strRoot, once
/// the program has ended: every file must be a JSON array.
std::vector<uint32_t> ReportedSn(const std::string& strRoot, uint32_t nDieIndex, uint32_t nCoreId)
{
    std::vector<uint32_t> vSn;
    std::string strBad;
    EXPECT_TRUE(ReadReported(strRoot, SnOf(nDieIndex, nCoreId), vSn, &strBad)) << strBad;
    return vSn;
}

/// The dies ("devD/dieN", as the passes head them) for which the run's output so far shows host->vdsp
/// events of all four VDSP cores.
std::set<std::string> DiesShowingEveryVdsp(const std::string& strOut)
{
    std::map<std::string, std::set<std::string>> mapCores;
    std::istringstream oIn(strOut);
    std::string strLine;
    std::string strDie;
    while (std::getline(oIn, strLine))
    {
        if (strLine.rfind("dev", 0) == 0 && strLine.find("/die") != std::string::npos)
        {
            strDie = strLine;
            continue;
        }
        std::istringstream oWords(strLine);
        std::string strType;
        std::string strCore;
        if (!strDie.empty() && oWords >> strType >> strCore && strType == "host->vdsp")
            mapCores[strDie].insert(strCore);
    }
    std::set<std::string> setDies;
    for (const auto& [strName, setCores] : mapCores)
        if (setCores.size() >= 4)
            setDies.insert(strName);
    return setDies;
}

/// The sequence number of every record a VDSP core of die nSeq wrote that makes an event (all but
/// the operation starts), in order.
std::vector<uint32_t> JournalVdspSn(const std::string& strHost, uint32_t nSeq, uint32_t nCore)
{
    auto pHost = qktools::sim::CSimHost::Attach(strHost);
    std::vector<uint8_t> v;
    qktools::sim::ReadTraceJournal(*pHost, nSeq, nCore, v);
    qktools::sim::CSimHost::Forget(strHost);
    std::vector<uint32_t> vSn;
    for (size_t n = 0; n + qktools::QK_VDSP_RECORD_SIZE <= v.size(); n += qktools::QK_VDSP_RECORD_SIZE)
    {
        qktools::T_TRACE_RECORD_HEAD h;
        std::memcpy(&h, v.data() + n, sizeof h);
        if (h.type != qktools::VDSP_OP_START)
            vSn.push_back(h.sn);
    }
    return vSn;
}

const std::string kstrOverwritten = "bytes of trace records overwritten in the card's ring before they were read";

class CTimelineCollectors : public ::testing::Test
{
protected:
    void SetUp() override { Qksim({"create", Host(), "--preset", "kw100"}); }
    std::string Host() const { return m_oDir.Dir() + "/host"; }
    std::vector<std::string> Env(const std::vector<std::string>& vecMore = {}) const
    {
        std::vector<std::string> vec{"QKPROFILER_TEST_LOCK=" + m_oDir.Dir() + "/qkprofiler.pid",
                                     "QKPROFILER_TEST_RESULT=" + m_oDir.Dir() + "/result/"};
        vec.insert(vec.end(), vecMore.begin(), vecMore.end());
        return HostEnv(Host(), vec);
    }
    /// The scripted firmware, running until the test ends.
    std::unique_ptr<CChildProcess> Firmware(const std::vector<std::string>& vecArgs)
    {
        std::vector<std::string> vec{kstrQksimTool, "trace", Host(), "--seconds", "60"};
        vec.insert(vec.end(), vecArgs.begin(), vecArgs.end());
        return std::make_unique<CChildProcess>(HostRun(vec, HostEnv("")));
    }

    CTempDir m_oDir;
};

TEST_F(CTimelineCollectors, PingModelsAndVdspTrafficMatchWhatTheFirmwareWrote)
{
    auto pFirmware = Firmware({});
    const CChildResult t = RunProgram(HostRun({kstrQkprofilerTest, "--loop", "3,1000", "timeline"}, Env()));
    pFirmware.reset();
    ASSERT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    const std::vector<T_DIE_BLOCK> vBlocks = DieBlocks(t.strOut);
    // The three passes (the first may be empty while the firmware starts), and the stop's when
    // events arrived after the last one.
    ASSERT_GE(vBlocks.size(), 3u) << t.strOut;
    ASSERT_LE(vBlocks.size(), 4u) << t.strOut;
    std::vector<uint32_t> vSeen;
    for (size_t nBlock = 0; nBlock < vBlocks.size(); ++nBlock)
    {
        const T_DIE_BLOCK& b = vBlocks[nBlock];
        // A pass that took nothing of die 0 (a first pass before the firmware has written, a stop
        // whose late events are another die's) has an empty summary: Summary reads 0 there, so its
        // rows must be none as well.
        const std::string strWhere = "block " + std::to_string(nBlock) + " of\n" + t.strOut;
        // The summary counts exactly the rows of its pass; every duration is the scripted one.
        EXPECT_EQ(b.Summary("model count"), b.vModels.size()) << strWhere;
        EXPECT_EQ(b.Summary("layer count"), b.vLayerNs.size()) << strWhere;
        for (const uint64_t n : b.vModelNs)
            EXPECT_EQ(n, qktools::sim::QK_SIM_MODEL_NS);
        for (const uint64_t n : b.vLayerNs)
            EXPECT_EQ(n, qktools::sim::QK_SIM_LAYER_NS);
        const auto Count = [&](const char* pc) { return std::count(b.vVdspTypes.begin(), b.vVdspTypes.end(), pc); };
        EXPECT_EQ(b.Summary("host2vdsp count"), static_cast<uint64_t>(Count("host->vdsp"))) << strWhere;
        EXPECT_EQ(b.Summary("vdsp2host count"), static_cast<uint64_t>(Count("vdsp->host"))) << strWhere;
        EXPECT_EQ(b.Summary("vdsp opcode count"), static_cast<uint64_t>(Count("opcode"))) << strWhere;
        EXPECT_EQ(b.Summary("vdsp2cmcu count"), static_cast<uint64_t>(Count("vdsp->cmcu"))) << strWhere;
        EXPECT_EQ(b.Summary("cmcu2vdsp count"), static_cast<uint64_t>(Count("cmcu->vdsp"))) << strWhere;
        // Grouped by type: host->vdsp (4), vdsp->host (5), opcode (7), vdsp->cmcu (8), cmcu->vdsp (9).
        const std::vector<std::string> vOrder{"host->vdsp", "vdsp->host", "opcode", "vdsp->cmcu", "cmcu->vdsp"};
        EXPECT_TRUE(std::is_sorted(b.vVdspTypes.begin(), b.vVdspTypes.end(), [&](const auto& a, const auto& c) {
            return std::find(vOrder.begin(), vOrder.end(), a) < std::find(vOrder.begin(), vOrder.end(), c);
        }));
        vSeen.insert(vSeen.end(), b.vModels.begin(), b.vModels.end());
    }
    ASSERT_GE(vSeen.size(), 10u) << t.strOut;
    EXPECT_GT(vBlocks[1].vVdspTypes.size(), 0u);
    // Every model is followed by its one layer. The collector emits a model's layer event just after
    // its model event, so a pass may take the model and leave the layer to the next pass or to the
    // stop's table (to lead its rows).
    std::string strRows = CmcuRows(vBlocks);
    strRows.erase(std::remove(strRows.begin(), strRows.end(), '|'), strRows.end());
    EXPECT_TRUE(std::regex_match(strRows, std::regex("(ML)*"))) << CmcuRows(vBlocks);
    // Every model the firmware finished from the first reported one to the last is reported, once.
    const std::vector<uint32_t> vJournal = JournalModels(Host());
    const auto it = std::find(vJournal.begin(), vJournal.end(), vSeen.front());
    ASSERT_NE(it, vJournal.end());
    EXPECT_EQ(std::vector<uint32_t>(it, it + static_cast<std::ptrdiff_t>(vSeen.size())), vSeen);
}

// A die the firmware leaves idle still has its block in every pass, with the summary header and no
// process under it: a pass's summary may be empty while another die's rows are full.
TEST_F(CTimelineCollectors, AnIdleDiePrintsAnEmptySummary)
{
    auto pFirmware = Firmware({"--die", "1"});
    const CChildResult t = RunProgram(HostRun({kstrQkprofilerTest, "--loop", "2,1000", "timeline"}, Env()));
    pFirmware.reset();
    ASSERT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    const std::vector<T_DIE_BLOCK> vIdle = DieBlocks(t.strOut, 0), vBusy = DieBlocks(t.strOut, 1);
    ASSERT_GE(vIdle.size(), 2u) << t.strOut;
    ASSERT_EQ(vIdle.size(), vBusy.size()) << t.strOut;
    size_t nBusyModels = 0;
    for (size_t i = 0; i < vIdle.size(); ++i)
    {
        EXPECT_TRUE(vIdle[i].mapSummary.empty() && vIdle[i].vModels.empty() && vIdle[i].vVdspTypes.empty())
            << "pass " << i << " of\n" << t.strOut;
        EXPECT_EQ(vBusy[i].Summary("model count"), vBusy[i].vModels.size()) << "pass " << i << " of\n" << t.strOut;
        nBusyModels += vBusy[i].vModels.size();
    }
    EXPECT_GT(nBusyModels, 0u) << t.strOut;
}

TEST_F(CTimelineCollectors, FailedRingReadsLoseNoRecord)
{
    // Every third ring data read and every fifth position read of the card fails.
    Qksim({"fault", Host(), "--kind", "errno", "--code", "0xA152", "--flag", "4", "--when", "every", "-n", "3"});
    Qksim({"fault", Host(), "--kind", "errno", "--code", "0xA152", "--flag", "2", "--when", "every", "-n", "5"});
    auto pFirmware = Firmware({"--cores", "28"});
    const CChildResult t = RunProgram(HostRun({kstrQkprofilerTest, "--loop", "3,1000", "timeline"}, Env()));
    pFirmware.reset();
    ASSERT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    std::vector<uint32_t> vSeen;
    for (const T_DIE_BLOCK& b : DieBlocks(t.strOut))
        vSeen.insert(vSeen.end(), b.vModels.begin(), b.vModels.end());
    ASSERT_GE(vSeen.size(), 10u) << t.strOut;
    for (size_t i = 1; i < vSeen.size(); ++i)
        EXPECT_EQ(vSeen[i], vSeen[i - 1] + 1) << "model lost or repeated after " << vSeen[i - 1];
}

// A core whose ring positions cannot be read before its trace is switched on starts where the
// writer is at its first pass: the records written in between are neither copied nor counted,
// and that is said, once.
TEST_F(CTimelineCollectors, PositionsUnreadableAtTheSwitchAreSaid)
{
    Qksim({"fault", Host(), "--kind", "errno", "--code", "0xA152", "--flag", "2", "--when", "once"});
    auto pFirmware = Firmware({"--cores", "28"});
    const CChildResult t = RunProgram(HostRun({kstrQkprofilerTest, "--loop", "2,1000", "timeline"}, Env()));
    pFirmware.reset();
    ASSERT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    const std::string strSaid = "could not be read when its trace was switched on";
    const size_t nAt = t.strErr.find(strSaid);
    EXPECT_NE(nAt, std::string::npos) << t.strErr;
    EXPECT_EQ(t.strErr.find(strSaid, nAt + 1), std::string::npos) << t.strErr;
}

struct T_FATAL_CASE
{
    const char* pcName;
    std::vector<std::string> vecFirmware;
    int nStatus;
    int nCause;
    const char* pcSaid;   // the cause on standard error after "die_index 0x... core 28: ", a regular expression
};

class CTimelineFatal : public CTimelineCollectors, public ::testing::WithParamInterface<T_FATAL_CASE>
{
};

TEST_P(CTimelineFatal, EndsTheProcessWithItsCauseTracesOffAndEventsWritten)
{
    auto pFirmware = Firmware(GetParam().vecFirmware);
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "20,1000", "timeline"}, Env()));
    const int nStatus = oRun.Wait();
    pFirmware.reset();
    EXPECT_EQ(nStatus, GetParam().nStatus) << oRun.Output() << oRun.Error();
    EXPECT_NE(oRun.Output().find("\npid " + std::to_string(oRun.Pid()) + " exit. cause code: " +
                              std::to_string(GetParam().nCause) + " .\n"),
              std::string::npos)
        << oRun.Output();
    EXPECT_TRUE(std::regex_search(oRun.Error(), std::regex(" core 28: " + std::string(GetParam().pcSaid) + "\n")))
        << oRun.Error();
    // The card no longer traces for a collector that is gone, and the events taken before the end
    // (long before the fifth pass's file) are in a file, each a record the firmware wrote.
    EXPECT_EQ(TraceSwitches(Host()), std::vector<bool>(12, false));
    std::vector<fs::path> vFiles;
    for (const auto& oEntry : fs::recursive_directory_iterator(m_oDir.Dir() + "/result/"))
        if (oEntry.path().extension() == ".json")
            vFiles.push_back(oEntry.path());
    ASSERT_EQ(vFiles.size(), 1u);
    const std::vector<uint32_t> vReported = ReportedSn(m_oDir.Dir() + "/result/", 0, 0);
    std::vector<uint8_t> vJournal;
    {
        auto pHost = qktools::sim::CSimHost::Attach(Host());
        qktools::sim::ReadTraceJournal(*pHost, 0, 28, vJournal);
        qktools::sim::CSimHost::Forget(Host());
    }
    for (const uint32_t nSn : vReported)
        EXPECT_LT(nSn * size_t{qktools::QK_CMCU_RECORD_SIZE}, vJournal.size()) << "sn " << nSn << " never written";
}

const T_FATAL_CASE kaFatal[] = {
    {"SkippedCmcuSequenceNumber", {"--cores", "28", "--die", "0", "--skip-sn-after", "5"}, 253, -3,
     "1 records missing from its trace before sequence number [0-9]+; the run ends"},
    {"BurstBeyondOneReadBetweenPasses", {"--cores", "28", "--die", "0", "--burst", "600000", "--burst-after", "5"}, 255, -1,
     "[0-9]+ bytes of trace records overwritten in the card's ring before they were read"},
};

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineFatal, ::testing::ValuesIn(kaFatal),
                         [](const auto& o) { return std::string(o.param.pcName); });

struct T_THREAD_FAIL_CASE
{
    const char* pcName;
    const char* pcFail;   // QKTEST_FAIL_THREAD: the depth of the creating threads and the call that fails
};

class CTimelineThreadFailure : public CTimelineCollectors, public ::testing::WithParamInterface<T_THREAD_FAIL_CASE>
{
};

// Threads run out when a machine is in trouble, which is when a maintenance tool is run. A collector
// whose own thread or one of whose threads cannot be had ends the run with one error line: the
// threads already started, its own and the earlier collectors', end and are joined, no core is left
// tracing, and what was taken is kept (the canned collector, started first, emits an event that the
// JSON result must hold).
TEST_P(CTimelineThreadFailure, EndsTheRunWithAnErrorAndEveryTraceOff)
{
    const std::string strEvents = m_oDir.Dir() + "/events.json";
    std::ofstream(strEvents) << R"([{"name":"host2vdsp","cat":"__checkpointtimelinedata","begin_ts":1000000005,)"
                                R"("end_ts":1000002005,"die_index":0,"type":4,"sn":7,"pid":77,"core_id":513,)"
                                R"("detail":{"data_id":1,"stream_id":2,"msg_ringbuf_index":3}}])";
    // The sanitizer build's runtime refuses to run behind a preloaded library unless told.
    const CChildResult t = RunProgram(HostRun(
        {kstrQkprofilerTest, "--json", "--loop", "3,1000", "timeline"},
        Env({"QKPROFILER_TEST_PCIE_TRACE=1", "QKPROFILER_TEST_EVENTS=" + strEvents, "LD_PRELOAD=" QK_FAIL_THREAD_LIB,
             std::string("QKTEST_FAIL_THREAD=") + GetParam().pcFail, "ASAN_OPTIONS=verify_asan_link_order=0"})));
    EXPECT_EQ(t.nSignal, 0) << t.strErr;
    EXPECT_EQ(t.nStatus, 100) << t.strOut << t.strErr;
    const std::string strLine = "[ERROR]: timeline: a collector thread could not be started (Resource temporarily "
                                "unavailable); the run ends\n";
    EXPECT_NE(t.strErr.find(strLine), std::string::npos) << t.strErr;
    EXPECT_EQ(t.strErr.find("[ERROR]: timeline: "), t.strErr.rfind("[ERROR]: timeline: ")) << t.strErr;
    EXPECT_EQ(TraceSwitches(Host()), std::vector<bool>(12, false));
    EXPECT_EQ(ReportedSn(m_oDir.Dir() + "/result/", 0, 513), std::vector<uint32_t>{7});
}

// The main thread (depth 0) starts the collectors' own threads: the canned collector's, then one per
// traced VDSP core (die 0's cores 24-27, then die 1's), one per die's CMCU, and the PCIe collector's.
// Each collector's own thread (depth 1) starts its threads in this order: a VDSP or CMCU core's
// producer, then consumer; the PCIe collector's three producers (DMA, message, application), then its
// three consumers, the DMA consumer (depth 2) starting the bandwidth thread. A VDSP core starts first,
// so the failure of a first or second thread is always a VDSP core's.
const T_THREAD_FAIL_CASE kaThreadFail[] = {
    {"SecondVdspCollector", "0:3"},
    {"FirstCmcuCollector", "0:10"},
    {"PcieCollector", "0:12"},
    {"FirstVdspProducer", "1:1"},
    {"FirstVdspConsumer", "1:2"},
    {"PcieApplicationProducer", "1:3"},
    {"PcieDmaConsumer", "1:4"},
    {"PcieMessageConsumer", "1:5"},
    {"PcieApplicationConsumer", "1:6"},
    {"PcieBandwidthThread", "2:1"},
};

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineThreadFailure, ::testing::ValuesIn(kaThreadFail),
                         [](const auto& o) { return std::string(o.param.pcName); });

struct T_LOSS_CASE
{
    const char* pcName;
    uint32_t nCore;        // 24 (VDSP) or 28 (CMCU) of die 0
    uint32_t nPlaced;      // filler records written before the run: where the writer starts
    uint32_t nSteady;      // VDSP batches or ping models written one after another during the run
    uint32_t nBurst;       // records written at once once the report holds the steady ones
    int64_t nLostBytes;    // said overwritten, the run ending 255; -1: the collector keeps up
};

/// What a loss case compares of core nCore of die 0 (24 or 28): of a VDSP core the sequence number of
/// every record but the operation starts (each makes an event), of the CMCU the model_name of every
/// model it finished.
std::optional<uint32_t> JournalView(uint32_t nCore, const uint8_t* pbRecord)
{
    qktools::T_CMCU_MODEL_RECORD t;
    std::memcpy(&t, pbRecord, nCore == 28 ? sizeof t : sizeof t.head);
    if (nCore == 28)
        return t.head.type == qktools::CMCU_MODEL_PING_END ? std::optional<uint32_t>(uint32_t{t.model_name}) : std::nullopt;
    return t.head.type != qktools::VDSP_OP_START ? std::optional<uint32_t>(uint32_t{t.head.sn}) : std::nullopt;
}
std::optional<uint32_t> ReportedView(uint32_t nCore, const rapidjson::Value& o)
{
    if (nCore != 28)
        return SnOf(0, 512 + nCore - 24)(o);
    if (o.HasMember("core_id") && o["die_index"].GetUint() == 0 && o["core_id"].GetUint() == 0 && o.HasMember("name") &&
        std::string(o["name"].GetString()).rfind("model-ping(", 0) == 0)
        return o["detail"]["model_name"].GetUint();
    return std::nullopt;
}

/// JournalView of the records core nCore of die 0 wrote from record nFrom on, in order; without the
/// newest one when bButNewest.
std::vector<uint32_t> JournalViews(qktools::sim::CSimHost& oHost, uint32_t nCore, size_t nFrom, bool bButNewest)
{
    std::vector<uint8_t> v;
    qktools::sim::ReadTraceJournal(oHost, 0, nCore, v);
    const uint32_t nSize = qktools::sim::TraceRecordSize(nCore);
    size_t nEnd = v.size() / nSize;
    if (bButNewest && nEnd > 0)
        --nEnd;
    std::vector<uint32_t> vOut;
    for (size_t n = nFrom; n < nEnd; ++n)
        if (const std::optional<uint32_t> on = JournalView(nCore, v.data() + n * nSize))
            vOut.push_back(*on);
    return vOut;
}

/// The first nRecords records of nGroups VDSP batches or ping models from group nFirst on, in the
/// core's time from now, one after another (0: every record of the groups).
std::vector<qktools::sim::T_SIM_TRACE_ITEM> Groups(uint32_t nCore, uint32_t nFirst, uint32_t nGroups,
                                                   size_t nRecords = 0)
{
    const uint64_t nNow = qktools::sim::ClockNs(CLOCK_MONOTONIC);
    std::vector<qktools::sim::T_SIM_TRACE_ITEM> v;
    for (uint32_t i = nFirst; i < nFirst + nGroups && (nRecords == 0 || v.size() < nRecords); ++i)
    {
        const uint64_t nEnd = nNow + (i - nFirst + 1) * qktools::sim::QK_SIM_MODEL_NS;
        auto vGroup = nCore == 28 ? qktools::sim::PingModelRecords(i, nEnd) : qktools::sim::VdspBatchRecords(i, nEnd);
        v.insert(v.end(), vGroup.begin(), vGroup.end());
    }
    if (nRecords != 0 && v.size() > nRecords)
        v.resize(nRecords);
    return v;
}

/// Until fn holds; the bound is only reached by a hang.
bool Until(const std::function<bool()>& fn)
{
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!fn() && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fn();
}

class CTimelineLoss : public CTimelineCollectors, public ::testing::WithParamInterface<T_LOSS_CASE>
{
protected:
    void TearDown() override
    {
        m_pHost.reset();
        qktools::sim::CSimHost::Forget(Host());
    }
    qktools::sim::CSimHost& Sim()
    {
        if (!m_pHost)
            m_pHost = qktools::sim::CSimHost::Attach(Host());
        return *m_pHost;
    }
    /// Writes the records as the core's firmware; all of them, or the test fails.
    void Write(uint32_t nCore, std::vector<qktools::sim::T_SIM_TRACE_ITEM> v, bool bAtOnce = false)
    {
        ASSERT_EQ(qktools::sim::WriteTraceRecords(Sim(), 0, nCore, v, false, bAtOnce), static_cast<int>(v.size()));
    }

    std::shared_ptr<qktools::sim::CSimHost> m_pHost;
};

// The firmware writes while the collector runs: records written in steps it keeps up with, then a
// burst at once. The collector has by then passed on everything but the newest record, which it
// keeps back while the trace is on: a burst that leaves that record in the ring is copied whole; one
// that overwrites it ends the run (255) with the record's bytes said lost. What the report holds of
// the core is, in order, every event record the firmware wrote, or with a loss every one before the
// burst.
TEST_P(CTimelineLoss, NothingLostUnsaid)
{
    const T_LOSS_CASE& c = GetParam();
    const uint32_t nRecordSize = qktools::sim::TraceRecordSize(c.nCore);
    if (c.nPlaced != 0)
    {
        ASSERT_EQ(qktools::sim::SetTraceEnabled(Sim(), 0, c.nCore, true), 0);
        ASSERT_NO_FATAL_FAILURE(Write(c.nCore, qktools::sim::FillerRecords(c.nCore, uint64_t{c.nPlaced} * nRecordSize, 0)));
        ASSERT_EQ(qktools::sim::SetTraceEnabled(Sim(), 0, c.nCore, false), 0);
    }
    const std::string strResult = m_oDir.Dir() + "/result/";
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "0,100", "timeline"}, Env()));
    const auto Gone = [&oRun] {   // ended, not yet reaped
        std::ifstream oStat("/proc/" + std::to_string(oRun.Pid()) + "/stat");
        std::string strPid, strName, strState;
        return !(oStat >> strPid >> strName >> strState) || strState == "Z";
    };
    ASSERT_TRUE(Until([&] { return qktools::sim::TraceEnabled(Sim(), 0, c.nCore) || Gone(); }));
    ASSERT_FALSE(Gone()) << oRun.Output() << oRun.Error();
    for (uint32_t i = 0; i < c.nSteady; ++i)
        ASSERT_NO_FATAL_FAILURE(Write(c.nCore, Groups(c.nCore, i, 1)));
    // The newest record, which the collector keeps back, ends the last model. Once the report holds
    // everything before it, the collector has copied all but that record.
    ASSERT_NO_FATAL_FAILURE(Write(c.nCore, qktools::sim::FillerRecords(c.nCore, nRecordSize, 0)));
    const std::vector<uint32_t> vSteady = JournalViews(Sim(), c.nCore, c.nPlaced, true);
    ASSERT_FALSE(vSteady.empty());
    const auto fnView = [&c](const rapidjson::Value& o) { return ReportedView(c.nCore, o); };
    std::vector<uint32_t> vReported;
    ASSERT_TRUE(Until([&] { return (ReadReported(strResult, fnView, vReported) && vReported.size() >= vSteady.size()) || Gone(); }));
    ASSERT_EQ(vReported, vSteady) << oRun.Output() << oRun.Error();
    if (c.nBurst != 0)
    {
        ASSERT_NO_FATAL_FAILURE(Write(c.nCore, Groups(c.nCore, c.nSteady, c.nBurst, c.nBurst), true));
    }
    if (c.nLostBytes < 0)
        oRun.Signal(SIGINT);
    const int nStatus = oRun.Wait(std::chrono::minutes(5));
    const std::vector<uint32_t> vJournal = JournalViews(Sim(), c.nCore, c.nPlaced, false);
    std::string strBad;
    EXPECT_TRUE(ReadReported(strResult, fnView, vReported, &strBad)) << strBad;
    if (c.nLostBytes < 0)
    {
        EXPECT_EQ(nStatus, 0) << oRun.Output() << oRun.Error();
        EXPECT_EQ(oRun.Error().find(kstrOverwritten), std::string::npos) << oRun.Error();
        if (c.nBurst != 0)
        {
            EXPECT_GT(vJournal.size(), vSteady.size() + 1) << "the burst makes events";
        }
        EXPECT_EQ(vReported, vJournal);
    }
    else
    {
        EXPECT_EQ(nStatus, 255) << oRun.Output() << oRun.Error();
        EXPECT_NE(oRun.Error().find(" " + std::to_string(c.nLostBytes) + " " + kstrOverwritten), std::string::npos)
            << oRun.Error();
        EXPECT_NE(oRun.Output().find(" exit. cause code: -1 .\n"), std::string::npos) << oRun.Output();
        EXPECT_EQ(vReported, vSteady);
    }
}

constexpr uint32_t kVdspRingRecords = qktools::QK_VDSP_RING_END / qktools::QK_VDSP_RECORD_SIZE;
constexpr uint32_t kCmcuRingRecords = qktools::QK_CMCU_RING_END / qktools::QK_CMCU_RECORD_SIZE;

const T_LOSS_CASE kaLoss[] = {
    // A lap less a little in steps, over the ring's end.
    {"FastSteadyWriter", 24, kVdspRingRecords - 500, (kVdspRingRecords - 100) / 6, 0, -1},
    {"RingLessOneRecordAtOnce", 24, 0, 3, kVdspRingRecords - 1, -1},
    {"WholeRingAtOnce", 24, 0, 3, kVdspRingRecords, qktools::QK_VDSP_RECORD_SIZE},
    {"CmcuWholeRingAtOnce", 28, 0, 3, kCmcuRingRecords, qktools::QK_CMCU_RECORD_SIZE},
};

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineLoss, ::testing::ValuesIn(kaLoss),
                         [](const auto& o) { return std::string(o.param.pcName); });

// A stop while the collectors switch their traces on (the driver holds each switch 300 ms) ends the
// start there: no further trace is switched on, those on are switched off, and the run ends as the
// signal does. Ten traces are switched one after the other without the stop.
TEST_F(CTimelineCollectors, StopDuringTheStartSwitchesNoFurtherTraceOn)
{
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(pHost, nullptr);
    qktools::sim::T_SIM_FAULT tHold;
    tHold.strKind = "delay";
    tHold.nCode = qktools::QK_IOC_CORE_ACCESS;
    tHold.onFlag = qktools::TRACE_ON;
    tHold.strWhen = "always";
    tHold.nValue = 300000;
    const uint32_t nHold = pHost->AddFault(tHold);
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "0,1000", "timeline"}, Env()));
    ASSERT_TRUE(Eventually([&] { return pHost->FaultFired(nHold) >= 1 || oRun.Ended(); }));
    oRun.Signal(SIGTERM);
    EXPECT_EQ(oRun.Wait(std::chrono::minutes(2)), 0) << oRun.Output() << oRun.Error();
    // The switch under way when the stop came, and at most the one its thread had begun.
    EXPECT_LE(pHost->FaultFired(nHold), 2u) << "traces were switched on after the stop";
    EXPECT_EQ(TraceSwitches(Host()), std::vector<bool>(12, false));
    pHost->ClearFaults();
    qktools::sim::CSimHost::Forget(Host());
}

struct T_HANGUP_CASE
{
    const char* pcName;
    size_t nPasses;   // passes shown before the signal: before or after the fifth pass's JSON file
    int nSignal;
    int nShellStatus;   // a plain stop's own 0; any other signal's 128 + N
};

void PrintTo(const T_HANGUP_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CTimelineHangup : public CTimelineCollectors, public ::testing::WithParamInterface<T_HANGUP_CASE>
{
};

// Every signal whose default ends a process (a closed terminal, a pipe whose reader left, a stray
// SIGUSR1 or SIGALRM ...) ends a run as a stop first: the traces go off, the last passes copy what the
// firmware wrote up to then, and every record is in the JSON; then a plain stop (a hang-up, an
// interrupt, a quit, a terminate) ends with a stop's status, any other signal as it would have ended it.
// A fault signal sent by another process (kill -ABRT, -SEGV, -TRAP, -SYS) is such a request to end too.
// The run has no end of its own: only the stop ends it, within the stop's bound.
TEST_P(CTimelineHangup, EndsTheRunAsAStop)
{
    // A sent fault signal ends the process as it would, which dumps no core here.
    rlimit tCore{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &tCore), 0);
    tCore.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &tCore), 0);
    auto pFirmware = Firmware({});
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "0,1000", "timeline"}, Env()));
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(5);   // reached only by a hang
    while (DieBlocks(oRun.Output()).size() < GetParam().nPasses && !oRun.Ended() &&
           std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(DieBlocks(oRun.Output()).size(), GetParam().nPasses) << oRun.Output() << oRun.Error();
    const auto tSignal = std::chrono::steady_clock::now();
    oRun.Signal(GetParam().nSignal);
    oRun.Wait(std::chrono::seconds(90));
    const auto tTaken = std::chrono::steady_clock::now() - tSignal;
    pFirmware.reset();
    ASSERT_FALSE(oRun.KilledAtBound()) << "the signal did not end the run";
    EXPECT_LT(tTaken, std::chrono::seconds(30)) << "the run ended after the stop's bound";
    ASSERT_EQ(oRun.ShellStatus(), GetParam().nShellStatus) << oRun.Output() << oRun.Error();
    EXPECT_EQ(oRun.Error().find("[ERROR]"), std::string::npos) << oRun.Error();
    EXPECT_EQ(TraceSwitches(Host()), std::vector<bool>(12, false));
    std::vector<uint32_t> vDieIndex;
    {
        auto pHost = qktools::sim::CSimHost::Attach(Host());
        for (const qktools::sim::T_SIM_DIE& t : pHost->Config()->Dies())
            vDieIndex.push_back(t.nDieIndex);
        qktools::sim::CSimHost::Forget(Host());
    }
    for (uint32_t nSeq = 0; nSeq < vDieIndex.size(); ++nSeq)
        for (uint32_t nCore = 24; nCore < 28; ++nCore)
        {
            const std::vector<uint32_t> vJournal = JournalVdspSn(Host(), nSeq, nCore);
            EXPECT_FALSE(vJournal.empty()) << "die " << nSeq << " core " << nCore;
            EXPECT_EQ(ReportedSn(m_oDir.Dir() + "/result/", vDieIndex[nSeq], 512 + nCore - 24), vJournal)
                << "die " << nSeq << " core " << nCore;
        }
}

const T_HANGUP_CASE kaHangup[] = {
    {"BeforeTheFirstJsonFile", 2, SIGHUP, 0}, {"AfterTheFirstJsonFile", 6, SIGHUP, 0},
    {"Interrupt", 2, SIGINT, 0},             {"Quit", 2, SIGQUIT, 0},
    {"Terminate", 2, SIGTERM, 0},            {"User1", 2, SIGUSR1, 138},
    {"User2", 2, SIGUSR2, 140},              {"Alarm", 2, SIGALRM, 142},
    {"BrokenPipe", 2, SIGPIPE, 141},
    // Sent by another process, not raised by a fault: a stop, then the signal's own end.
    {"SentAbort", 2, SIGABRT, 128 + SIGABRT}, {"SentSegv", 2, SIGSEGV, 128 + SIGSEGV},
    {"SentTrap", 2, SIGTRAP, 128 + SIGTRAP},  {"SentSys", 2, SIGSYS, 128 + SIGSYS},
};

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineHangup, ::testing::ValuesIn(kaHangup),
                         [](const auto& o) { return std::string(o.param.pcName); });

struct T_CARD_CHANGE_CASE
{
    const char* pcName;
    const char* pcCards;                 // qksim create --cards
    std::vector<std::string> vecChange;  // the qksim command after the host, once the first pass is shown
    uint32_t nStaying;                   // dies, from the host's first, the change leaves in place
    int nStatus;
};

class CTimelineCardChange : public CTimelineCollectors, public ::testing::WithParamInterface<T_CARD_CHANGE_CASE>
{
protected:
    void SetUp() override {}   // each case makes its own host
};

// A change of cards during a run restarts the collectors on the new set of cards. The cards that stay
// lose nothing: every VDSP record their firmware wrote is in the JSON result, in order. When the only
// card goes, the run ends (100), and what it took before is in the JSON all the same.
TEST_P(CTimelineCardChange, CardsThatStayLoseNothing)
{
    const T_CARD_CHANGE_CASE& c = GetParam();
    Qksim({"create", Host(), "--preset", "kw100", "--cards", c.pcCards});
    std::vector<uint32_t> vDieIndex;
    {
        auto pHost = qktools::sim::CSimHost::Attach(Host());
        for (const qktools::sim::T_SIM_DIE& t : pHost->Config()->Dies())
            vDieIndex.push_back(t.nDieIndex);
        qktools::sim::CSimHost::Forget(Host());
    }
    ASSERT_GE(vDieIndex.size(), c.nStaying);
    auto pFirmware = Firmware({});
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "6,1000", "timeline"}, Env()));
    // Once every collector has switched its trace on (cores 24-28 of every die; not 29, the PCIe
    // traces), the run's six passes are all ahead, and the change is seen after one of them. The bound
    // is only reached by a hang.
    const auto AllTracing = [&] {
        const std::vector<bool> v = TraceSwitches(Host(), static_cast<uint32_t>(vDieIndex.size()));
        for (size_t i = 0; i < v.size(); ++i)
            if (i % 6 != 5 && !v[i])
                return false;
        return true;
    };
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!AllTracing() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(AllTracing()) << oRun.Output() << oRun.Error();
    // Something of every die is taken before the change: a card that goes keeps only what a pass
    // took before, and on a loaded machine the traces may be on well before the firmware has
    // written, or a producer copied, the first records.
    while (DiesShowingEveryVdsp(oRun.Output()).size() < vDieIndex.size() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(DiesShowingEveryVdsp(oRun.Output()).size(), vDieIndex.size()) << oRun.Output() << oRun.Error();
    std::vector<std::string> vecChange{c.vecChange.front(), Host()};
    vecChange.insert(vecChange.end(), c.vecChange.begin() + 1, c.vecChange.end());
    Qksim(vecChange);
    // The collectors start twice: a loaded machine may take long.
    const int nStatus = oRun.Wait(std::chrono::minutes(5));
    pFirmware.reset();
    ASSERT_EQ(nStatus, c.nStatus) << oRun.Output() << oRun.Error();
    // The program saw the change: a pass after it shows the new set of cards, or the run ended for the
    // lack of one.
    const std::string strOut = oRun.Output();
    if (c.nStatus == 0)
    {
        // A plugged card is the second one; an unplugged one's passes are followed by passes without it.
        const size_t nLastDev1 = strOut.rfind("\ndev1/die0\n");
        ASSERT_NE(nLastDev1, std::string::npos) << strOut;
        if (c.vecChange.front() == "unplug")
        {
            EXPECT_NE(strOut.find("\ndev0/die0\n", nLastDev1), std::string::npos) << strOut;
        }
    }
    else
    {
        EXPECT_NE(strOut.find("No card found"), std::string::npos) << strOut;
    }
    for (uint32_t nSeq = 0; nSeq < c.nStaying; ++nSeq)
        for (uint32_t nCore = 24; nCore < 28; ++nCore)
        {
            const std::vector<uint32_t> vReported =
                ReportedSn(m_oDir.Dir() + "/result/", vDieIndex[nSeq], 512 + nCore - 24);
            const std::vector<uint32_t> vJournal = JournalVdspSn(Host(), nSeq, nCore);
            if (c.nStatus == 0)
            {
                EXPECT_EQ(vReported, vJournal) << "die " << nSeq << " core " << nCore;
                continue;
            }
            // A card that is gone can no longer be read: what it wrote after the last pass is not
            // collected (and that is said), all before is.
            ASSERT_FALSE(vReported.empty()) << "die " << nSeq << " core " << nCore << "\n" << oRun.Error();
            ASSERT_LE(vReported.size(), vJournal.size());
            EXPECT_EQ(vReported, std::vector<uint32_t>(vJournal.begin(), vJournal.begin() + static_cast<std::ptrdiff_t>(
                                                                                               vReported.size())))
                << "die " << nSeq << " core " << nCore;
        }
}

const T_CARD_CHANGE_CASE kaCardChange[] = {
    {"UnplugTheOtherCard", "2", {"unplug", "--dev", "1"}, 2, 0},
    {"PlugASecondCard", "1", {"plug", "--preset", "kw100"}, 2, 0},
    {"UnplugTheOnlyCard", "1", {"unplug", "--dev", "0"}, 2, 100},
};

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineCardChange, ::testing::ValuesIn(kaCardChange),
                         [](const auto& o) { return std::string(o.param.pcName); });

TEST_F(CTimelineCollectors, PcieTracesWithTheirCoreFlags)
{
    auto pFirmware = Firmware({"--cores", "28", "--pcie", "4"});
    const CChildResult t =
        RunProgram(HostRun({kstrQkprofilerTest, "--json", "--loop", "3,1000", "timeline"},
                           Env({"QKPROFILER_TEST_PCIE_TRACE=1"})));
    pFirmware.reset();
    ASSERT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    EXPECT_NE(t.strOut.find("           pcie_dma_h2d "), std::string::npos) << t.strOut;
    EXPECT_NE(t.strOut.find("           pcie_dma_d2h "), std::string::npos);
    EXPECT_NE(t.strOut.find("           pcie_msg   "), std::string::npos);
    // The PCIe trace is switched on last, and the firmware writes its traffic only from then on; how
    // much of it a pass shows depends on the machine's speed. Over the passes the rows are the driver
    // queue's records of that die, each once, in order.
    for (uint32_t nDie = 0; nDie < 2; ++nDie)
    {
        const std::vector<T_DIE_BLOCK> vBlocks = DieBlocks(t.strOut, nDie);
        ASSERT_GE(vBlocks.size(), 3u) << t.strOut;   // and the stop's
        ASSERT_LE(vBlocks.size(), 4u) << t.strOut;
        std::vector<uint64_t> vSeen;
        for (size_t i = 0; i < vBlocks.size(); ++i)
        {
            const T_DIE_BLOCK& b = vBlocks[i];
            EXPECT_EQ(b.Summary("pcie_dma count"), b.vDmaAxi.size()) << "die " << nDie << " pass " << i;
            EXPECT_EQ(b.Summary("pcie dma data size(byte)"), b.nDmaBytes) << "die " << nDie << " pass " << i;
            EXPECT_EQ(b.Summary("pcie_msg count"), b.nMsgRows) << "die " << nDie << " pass " << i;
            vSeen.insert(vSeen.end(), b.vDmaAxi.begin(), b.vDmaAxi.end());
        }
        ASSERT_FALSE(vSeen.empty()) << "die " << nDie << "\n" << t.strOut;
        const std::vector<uint64_t> vJournal = JournalDmaAxi(Host(), nDie);
        ASSERT_LE(vSeen.size(), vJournal.size()) << "die " << nDie;
        EXPECT_EQ(std::vector<uint64_t>(vJournal.begin(), vJournal.begin() + static_cast<std::ptrdiff_t>(vSeen.size())), vSeen)
            << "die " << nDie;
    }
    std::string strJson;
    for (const auto& oEntry : fs::recursive_directory_iterator(m_oDir.Dir() + "/result/"))
        if (oEntry.path().extension() == ".json")
        {
            std::ifstream oIn(oEntry.path(), std::ios::binary);
            strJson.append(std::istreambuf_iterator<char>(oIn), std::istreambuf_iterator<char>());
        }
    EXPECT_NE(strJson.find("\"pcie_dma_h2d_bandwidth\""), std::string::npos);
    EXPECT_NE(strJson.find("\"pcie_dma_d2h_bandwidth\""), std::string::npos);
    EXPECT_NE(strJson.find("\"name\":\"pcie_app\""), std::string::npos);
}

// A PCIe trace whose producer cannot have its read buffer (the machine is out of memory) is missing from
// the whole run while the other traces are collected: that is said, once.
TEST_F(CTimelineCollectors, PcieTraceWithoutItsReadBufferIsSaid)
{
    auto pFirmware = Firmware({"--cores", "28", "--pcie", "4"});
    // 104857728 bytes: the DMA trace's read buffer, a size no other mapping of the run has.
    const CChildResult t = RunProgram(HostRun(
        {kstrQkprofilerTest, "--loop", "3,1000", "timeline"},
        Env({"QKPROFILER_TEST_PCIE_TRACE=1", "LD_PRELOAD=" QK_FAIL_MMAP_LIB, "QKTEST_FAIL_MMAP=104857728",
             "ASAN_OPTIONS=verify_asan_link_order=0"})));
    pFirmware.reset();
    EXPECT_EQ(t.nSignal, 0) << t.strErr;
    ASSERT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    EXPECT_EQ(t.strErr, "[ERROR]: timeline: the host's pcie dma trace: the producer failed (no memory for its read "
                        "buffer); the trace is not collected\n");
    EXPECT_EQ(t.strOut.find("           pcie_dma_"), std::string::npos) << t.strOut;
    EXPECT_NE(t.strOut.find("           pcie_msg   "), std::string::npos) << t.strOut;
}

} // namespace

// A run killed while it wrote a JSON file leaves its hidden temporary; the next run removes the
// temporaries of the timeline's result names in the directories of runs whose process is gone, and
// says so. A live run's directory, and any other file, is left alone.
TEST_F(CTimelineCollectors, StaleJsonTemporariesOfEndedRunsAreRemovedAtStart)
{
    char acDate[16] = {};
    const std::time_t nNow = std::time(nullptr);
    std::tm tLocal{};
    ASSERT_NE(::localtime_r(&nNow, &tLocal), nullptr);
    ASSERT_GT(std::strftime(acDate, sizeof acDate, "%Y%m%d", &tLocal), 0u);
    // A process id that no process has: a child that has ended and been reaped.
    const pid_t nGone = ::fork();
    ASSERT_GE(nGone, 0);
    if (nGone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(nGone, nullptr, 0), nGone);
    const std::string strBase = m_oDir.Dir() + "/result/" + acDate + "/timeline/";
    const std::string strGone = strBase + "20261218.014149.pid" + std::to_string(nGone);
    const std::string strLive = strBase + "20261218.014150.pid" + std::to_string(::getpid());
    std::filesystem::create_directories(strGone);
    std::filesystem::create_directories(strLive);
    for (const std::string& strFile : {strGone + "/.20261218.014149_3.json.fa4ff6fe", strGone + "/20261218.014149_1.json",
                                       strGone + "/.notes.fa4ff6fe", strLive + "/.20261218.014150_1.json.0badcafe"})
        std::ofstream(strFile) << "{";
    const CChildResult t = RunProgram(HostRun({kstrQkprofilerTest, "--json", "--loop", "1,100", "timeline"}, Env()));
    EXPECT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    EXPECT_FALSE(std::filesystem::exists(strGone + "/.20261218.014149_3.json.fa4ff6fe"));
    EXPECT_TRUE(std::filesystem::exists(strGone + "/20261218.014149_1.json"));
    EXPECT_TRUE(std::filesystem::exists(strGone + "/.notes.fa4ff6fe"));
    EXPECT_TRUE(std::filesystem::exists(strLive + "/.20261218.014150_1.json.0badcafe"));
    EXPECT_NE((t.strOut + t.strErr)
                  .find("[WARNING]: removed 1 stale temporary result file of earlier runs that ended while writing "
                        "them (" + strGone + "/.20261218.014149_3.json.fa4ff6fe)\n"),
              std::string::npos)
        << t.strErr;
}

// Only a JSON result's own temporary is taken for one: hidden files of the same shape in an ended
// run's directory that are no such temporary (another kind of file's, as a tool beside the run may
// leave) are not the run's to remove, and stay unsaid.
TEST_F(CTimelineCollectors, HiddenFilesThatAreNoJsonTemporaryStay)
{
    const pid_t nGone = ::fork();
    ASSERT_GE(nGone, 0);
    if (nGone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(nGone, nullptr, 0), nGone);
    char acDate[16] = {};
    const std::time_t nNow = std::time(nullptr);
    std::tm tLocal{};
    ASSERT_NE(::localtime_r(&nNow, &tLocal), nullptr);
    ASSERT_GT(std::strftime(acDate, sizeof acDate, "%Y%m%d", &tLocal), 0u);
    const std::string strGone =
        m_oDir.Dir() + "/result/" + acDate + "/timeline/20261218.014149.pid" + std::to_string(nGone);
    std::filesystem::create_directories(strGone);
    const std::vector<std::string> vKept = {strGone + "/.20261218.014149_3.csv.fa4ff6fe",
                                            strGone + "/.20261218.014149_3.jsonl.fa4ff6fe"};
    for (const std::string& strFile : vKept)
        std::ofstream(strFile) << "{";
    const CChildResult t = RunProgram(HostRun({kstrQkprofilerTest, "--json", "--loop", "1,100", "timeline"}, Env()));
    EXPECT_EQ(t.nStatus, 0) << t.strOut << t.strErr;
    for (const std::string& strFile : vKept)
        EXPECT_TRUE(std::filesystem::exists(strFile)) << strFile;
    EXPECT_EQ((t.strOut + t.strErr).find("stale temporary"), std::string::npos) << t.strErr;
}
