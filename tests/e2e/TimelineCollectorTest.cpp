// The timeline collectors end to end: the simulated firmware writes its trace rings (qksim trace) while
// the test-only program runs `timeline`, and the report is compared with what the firmware journaled.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "SimTraceFirmware.h"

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

/// The "sn" of every event of a die index and core id in the JSON result files under strRoot, file
/// after file in the order they were written (the PCIe events, which carry no core id, are passed over).
std::vector<uint32_t> ReportedSn(const std::string& strRoot, uint32_t nDieIndex, uint32_t nCoreId)
{
    std::vector<std::pair<unsigned long, fs::path>> vFiles;
    if (fs::exists(strRoot))
        for (const auto& oEntry : fs::recursive_directory_iterator(strRoot))
            if (oEntry.path().extension() == ".json")
            {
                const std::string strStem = oEntry.path().stem().string();
                vFiles.emplace_back(std::stoul(strStem.substr(strStem.rfind('_') + 1)), oEntry.path());
            }
    std::sort(vFiles.begin(), vFiles.end());
    std::vector<uint32_t> vSn;
    for (const auto& [nSeq, oPath] : vFiles)
    {
        std::ifstream oIn(oPath, std::ios::binary);
        const std::string strText((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
        rapidjson::Document oDoc;
        oDoc.Parse(strText.c_str());
        EXPECT_TRUE(!oDoc.HasParseError() && oDoc.IsArray()) << oPath;
        if (oDoc.HasParseError() || !oDoc.IsArray())
            continue;
        for (const rapidjson::Value& o : oDoc.GetArray())
            if (o.HasMember("sn") && o.HasMember("core_id") && o["die_index"].GetUint() == nDieIndex &&
                o["core_id"].GetUint() == nCoreId)
                vSn.push_back(o["sn"].GetUint());
    }
    return vSn;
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
    // The three passes, and the stop's when events arrived after the last one.
    ASSERT_GE(vBlocks.size(), 3u) << t.strOut;
    ASSERT_LE(vBlocks.size(), 4u) << t.strOut;
    std::vector<uint32_t> vSeen;
    for (const T_DIE_BLOCK& b : vBlocks)
    {
        // The summary counts exactly the rows of its pass; every duration is the scripted one.
        EXPECT_EQ(b.mapSummary.at("model count"), b.vModels.size());
        EXPECT_EQ(b.mapSummary.at("layer count"), b.vLayerNs.size());
        for (const uint64_t n : b.vModelNs)
            EXPECT_EQ(n, qktools::sim::QK_SIM_MODEL_NS);
        for (const uint64_t n : b.vLayerNs)
            EXPECT_EQ(n, qktools::sim::QK_SIM_LAYER_NS);
        const auto Count = [&](const char* pc) { return std::count(b.vVdspTypes.begin(), b.vVdspTypes.end(), pc); };
        EXPECT_EQ(b.mapSummary.at("host2vdsp count"), static_cast<uint64_t>(Count("host->vdsp")));
        EXPECT_EQ(b.mapSummary.at("vdsp2host count"), static_cast<uint64_t>(Count("vdsp->host")));
        EXPECT_EQ(b.mapSummary.at("vdsp opcode count"), static_cast<uint64_t>(Count("opcode")));
        EXPECT_EQ(b.mapSummary.at("vdsp2cmcu count"), static_cast<uint64_t>(Count("vdsp->cmcu")));
        EXPECT_EQ(b.mapSummary.at("cmcu2vdsp count"), static_cast<uint64_t>(Count("cmcu->vdsp")));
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
    std::vector<std::string> vecFirmware;
    bool bMayKeepUp;   // a collector that keeps up loses nothing; one that cannot ends 255, said
};

class CTimelineLoss : public CTimelineCollectors, public ::testing::WithParamInterface<T_LOSS_CASE>
{
};

// What the collector reports of VDSP core 24 of die 0 is, from the first record the firmware wrote
// after the trace was switched on, every record it wrote, in order; a loss ends the run and is said.
TEST_P(CTimelineLoss, NothingLostUnsaid)
{
    auto pFirmware = Firmware(GetParam().vecFirmware);
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "3,1000", "timeline"}, Env()));
    const int nStatus = oRun.Wait();
    pFirmware.reset();
    if (GetParam().bMayKeepUp && nStatus == 0)
    {
        EXPECT_EQ(oRun.Error().find(kstrOverwritten), std::string::npos) << oRun.Error();
    }
    else
    {
        EXPECT_EQ(nStatus, 255) << oRun.Output() << oRun.Error();
        EXPECT_NE(oRun.Error().find(kstrOverwritten), std::string::npos) << oRun.Error();
        EXPECT_NE(oRun.Output().find(" exit. cause code: -1 .\n"), std::string::npos) << oRun.Output();
    }
    const std::vector<uint32_t> vReported = ReportedSn(m_oDir.Dir() + "/result/", 0, 512);
    const std::vector<uint32_t> vJournal = JournalVdspSn(Host(), 0, 24);
    if (nStatus == 0 && std::find(GetParam().vecFirmware.begin(), GetParam().vecFirmware.end(), "24") !=
                            GetParam().vecFirmware.end())
    {
        ASSERT_FALSE(vReported.empty()) << oRun.Output();
    }
    ASSERT_LE(vReported.size(), vJournal.size());
    EXPECT_EQ(vReported, std::vector<uint32_t>(vJournal.begin(), vJournal.begin() + static_cast<std::ptrdiff_t>(vReported.size())));
}

const T_LOSS_CASE kaLoss[] = {
    {"FastSteadyWriter", {"--cores", "24", "--die", "0", "--period-ms", "2"}, true},
    {"RingLessOneRecordAtOnce", {"--cores", "24", "--die", "0", "--burst", "524160", "--burst-after", "5"}, true},
    {"WholeRingAtOnce", {"--cores", "24", "--die", "0", "--burst", "524240", "--burst-after", "5"}, false},
    {"CmcuWholeRingAtOnce", {"--cores", "28", "--die", "0", "--burst", "524260", "--burst-after", "5"}, false},
};

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineLoss, ::testing::ValuesIn(kaLoss),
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
