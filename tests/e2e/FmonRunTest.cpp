// qkprofiler fmon against simulated hosts whose dies run at set loads and message rates.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "SimPerfCounters.h"
#include "driver/RequestCodes.h"

using namespace qktest;

namespace {

const std::string kstrDash = std::string(41, '-') + "\n";

/// The complete blocks of a die in the order printed.
std::vector<std::string> Blocks(const std::string& strOut, const std::string& strTitle)
{
    std::vector<std::string> v;
    for (size_t nAt = strOut.find(strTitle); nAt != std::string::npos; nAt = strOut.find(strTitle, nAt + 1))
    {
        const size_t nEnd = strOut.find(kstrDash, nAt);
        if (nEnd == std::string::npos)
            break;
        v.push_back(strOut.substr(nAt, nEnd - nAt));
    }
    return v;
}

/// The two columns of a row, as printed.
std::pair<std::string, std::string> Row(const std::string& strBlock, const std::string& strLabel)
{
    const size_t nAt = strBlock.find("\n" + strLabel + ":");
    if (nAt == std::string::npos)
        return {"missing", "missing"};
    std::istringstream oIn(strBlock.substr(nAt + strLabel.size() + 2, strBlock.find('\n', nAt + 1) - nAt));
    std::string a, b;
    oIn >> a >> b;
    return {a, b};
}

uint64_t Count(const std::string& str)
{
    return str.empty() || str[0] < '0' || str[0] > '9' ? ~0ULL : std::stoull(str);
}

bool Near(uint64_t n, uint64_t nWant)
{
    return n + 5 >= nWant && n <= nWant + 5;
}

/// A count over one of the host's own windows: on a loaded machine a sample can come a few
/// milliseconds late, so the window holds up to 2 % more or fewer messages.
bool NearOverHostWindow(uint64_t n, uint64_t nWant)
{
    return n <= nWant * 2 && n * 50 >= nWant * 49 && n * 50 <= nWant * 51;
}

/// The first column of a row of the last of the blocks, empty without blocks.
std::string LastOf(const std::vector<std::string>& vBlocks, const std::string& strLabel)
{
    return vBlocks.empty() ? std::string() : Row(vBlocks.back(), strLabel).first;
}

using CFmonHost = CProfilerHostTest;

} // namespace

TEST_F(CFmonHost, Kw100DieAtSetLoadsAndRates)
{
    Create({"--preset", "kw100"});
    Set({"--die", "0", "--ai-load", "37.5", "--dsp-load", "50", "--msg-rate", "1000", "--odsp-bitmap", "0x41"});
    const CChildResult tRun = Run({"fmon", "--loop", "6,1000"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    const std::vector<std::string> v = Blocks(tRun.strOut, "Time(D:D- 0:0 )");
    ASSERT_EQ(v.size(), 6u) << tRun.strOut;
    // The first pass comes before any sample: its figures are measured over nothing.
    EXPECT_EQ(Row(v[0], "ai_util         "), std::make_pair(std::string("N/A"), std::string("N/A")));
    EXPECT_EQ(Row(v[0], "host-> dsp0@host"), std::make_pair(std::string("N/A"), std::string("N/A")));
    // From the third pass on, both windows hold samples; the 1 GHz total counter wraps every 4.3 s
    // without a spike.
    for (size_t i = 2; i < v.size(); ++i)
    {
        EXPECT_EQ(Row(v[i], "ai_util         "), std::make_pair(std::string("37.50%"), std::string("37.50%"))) << v[i];
        EXPECT_EQ(Row(v[i], "dsp0_util       "), std::make_pair(std::string("50.00%"), std::string("50.00%"))) << v[i];
        EXPECT_TRUE(NearOverHostWindow(Count(Row(v[i], "host-> dsp0@host").first), 1000)) << v[i];
        EXPECT_TRUE(Near(Count(Row(v[i], "host-> dsp0@dsp ").first), 1000)) << v[i];
    }
    // ODSPs 0 and 6 only: DSP 4 padded, DSP 10 not.
    const std::string& s = v.back();
    EXPECT_NE(s.find("\ndsp4_util       :"), std::string::npos) << s;
    EXPECT_NE(s.find("\ndsp10_util      :"), std::string::npos) << s;
    EXPECT_NE(s.find("\nhost-> dsp4@host:"), std::string::npos) << s;
    EXPECT_NE(s.find("\nhost->dsp10@host:"), std::string::npos) << s;
    EXPECT_NE(s.find("\ndsp10->host@dsp :"), std::string::npos) << s;
    for (const char* pc : {"dsp5", "dsp6", "dsp7", "dsp8", "dsp9", "dsp11"})
        EXPECT_EQ(s.find(pc), std::string::npos) << pc << "\n" << s;
    // The other die keeps its own (default, changing) loads.
    const std::vector<std::string> vOther = Blocks(tRun.strOut, "Time(D:D- 0:1 )");
    ASSERT_EQ(vOther.size(), 6u) << tRun.strOut;
    EXPECT_NE(Row(vOther[2], "ai_util         ").first, "0.00%");
}

/// A row of a block and what the simulator was set to make it show. A count over the host's own
/// window ("@host") may be a few percent off; one the firmware's clock measures is exact.
struct T_FMON_ROW
{
    const char* pcLabel;
    uint64_t nWant;
    bool bHostWindow;
};

struct T_FMON_CASE
{
    const char* pcName;
    std::vector<std::string> vCreate, vSet;
    const char* pcTitle;
    std::vector<std::pair<const char*, const char*>> vUtil;
    std::vector<T_FMON_ROW> vCount;
};

// Every rate differs from every other, so a row that reads a neighbour's counter shows the wrong one.
const T_FMON_CASE kaFmonCases[] = {
    {"Kx100",
     {"--preset", "kx100"},
     {"--ai-load", "25", "--dsp-load", "40,60", "--ai-msg-rate", "700", "--msg-rate", "1000,2000", "--reply-rate",
      "3000,4000"},
     "Time(D:D- 0:0 )",
     {{"ai_util         ", "25.00%"}, {"vdsp0_util      ", "40.00%"}, {"vdsp1_util      ", "60.00%"}},
     {{"vdsp->ai@ai     ", 700, false},
      {"host->vdsp0@host", 1000, true},
      {"host->vdsp1@host", 2000, true},
      {"vdsp0->host@host", 3000, true},
      {"vdsp1->host@host", 4000, true},
      {"host->vdsp0@vdsp", 1000, false},
      {"host->vdsp1@vdsp", 2000, false},
      {"vdsp0->host@vdsp", 3000, false},
      {"vdsp1->host@vdsp", 4000, false}}},
    {"Kw100",
     {"--preset", "kw100", "--dies", "1"},
     {"--ai-load", "25", "--dsp-load", "10,20,30,40,50,55,60,65,70,75,80,85", "--ai-msg-rate", "700", "--msg-rate",
      "1000,1100,1200,1300,1400,1500,1600,1700,1800,1900,2000,2100", "--reply-rate",
      "3000,3100,3200,3300,3400,3500,3600,3700,3800,3900,4000,4100", "--odsp-bitmap", "0x41"},
     "Time(D:D- 0:0 )",
     {{"ai_util         ", "25.00%"},
      {"dsp0_util       ", "10.00%"},
      {"dsp1_util       ", "20.00%"},
      {"dsp2_util       ", "30.00%"},
      {"dsp3_util       ", "40.00%"},
      {"dsp4_util       ", "50.00%"},
      {"dsp10_util      ", "80.00%"}},
     {{"dsp->ai@ai      ", 700, false},
      {"host-> dsp0@host", 1000, true},
      {"host-> dsp1@host", 1100, true},
      {"host-> dsp2@host", 1200, true},
      {"host-> dsp3@host", 1300, true},
      {"host-> dsp4@host", 1400, true},
      {"host->dsp10@host", 2000, true},
      {"host-> dsp0@dsp ", 1000, false},
      {"host-> dsp1@dsp ", 1100, false},
      {"host-> dsp2@dsp ", 1200, false},
      {"host-> dsp3@dsp ", 1300, false},
      {"host-> dsp4@dsp ", 1400, false},
      {"host->dsp10@dsp ", 2000, false},
      {"dsp0 ->host@host", 3000, true},
      {"dsp1 ->host@host", 3100, true},
      {"dsp2 ->host@host", 3200, true},
      {"dsp3 ->host@host", 3300, true},
      {"dsp4 ->host@host", 3400, true},
      {"dsp10->host@host", 4000, true},
      {"dsp0 ->host@dsp ", 3000, false},
      {"dsp1 ->host@dsp ", 3100, false},
      {"dsp2 ->host@dsp ", 3200, false},
      {"dsp3 ->host@dsp ", 3300, false},
      {"dsp4 ->host@dsp ", 3400, false},
      {"dsp10->host@dsp ", 4000, false}}},
};

void PrintTo(const T_FMON_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CFmonRowsTest : public CProfilerHostTest, public ::testing::WithParamInterface<T_FMON_CASE>
{
};

// Each row shows the counter of its own unit and direction.
TEST_P(CFmonRowsTest, EveryRowShowsWhatItsUnitWasSetTo)
{
    const T_FMON_CASE& c = GetParam();
    Create(c.vCreate);
    Set(c.vSet);
    const CChildResult tRun = Run({"fmon", "--loop", "3,1000"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    const std::vector<std::string> v = Blocks(tRun.strOut, c.pcTitle);
    ASSERT_EQ(v.size(), 3u) << tRun.strOut;
    const std::string& s = v.back();
    for (const auto& [pcLabel, pcWant] : c.vUtil)
        EXPECT_EQ(Row(s, pcLabel).first, pcWant) << pcLabel << "\n" << s;
    for (const T_FMON_ROW& r : c.vCount)
    {
        const uint64_t n = Count(Row(s, r.pcLabel).first);
        EXPECT_TRUE(r.bHostWindow ? NearOverHostWindow(n, r.nWant) : Near(n, r.nWant))
            << r.pcLabel << " shows " << n << ", set to " << r.nWant << "\n" << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Fmon, CFmonRowsTest, ::testing::ValuesIn(kaFmonCases),
                         [](const ::testing::TestParamInfo<T_FMON_CASE>& i) { return std::string(i.param.pcName); });

// A die whose counters cannot be read gets no sample: its figures are measured over nothing, which is
// said and fails the run; the other die is measured as before.
TEST_F(CFmonHost, UnreadableDieHasNoFigures)
{
    Create({"--preset", "kw100"});
    Set({"--die", "0", "--ai-load", "37.5"});
    Qksim({"fault", Host(), "--kind", "errno", "--errno", "5", "--code", "0xA119", "--flag", "8", "--die",
           "0x01000001", "--when", "always"});
    const CChildResult tRun = Run({"fmon", "--loop", "4,1000"});
    EXPECT_EQ(tRun.nStatus, 1);
    EXPECT_EQ(tRun.strErr,
              "[ERROR]: fmon: counters of die 0:1 unreadable: no new sample of it until they can be read\n");
    const std::vector<std::string> v = Blocks(tRun.strOut, "Time(D:D- 0:0 )");
    const std::vector<std::string> vFailed = Blocks(tRun.strOut, "Time(D:D- 0:1 )");
    ASSERT_EQ(v.size(), 4u) << tRun.strOut;
    ASSERT_EQ(vFailed.size(), 4u) << tRun.strOut;
    EXPECT_EQ(Row(v.back(), "ai_util         "), std::make_pair(std::string("37.50%"), std::string("37.50%")));
    for (const std::string& s : vFailed)
        for (const char* pcLabel : {"ai_util         ", "dsp0_util       ", "dsp->ai@ai      ", "host-> dsp0@host"})
            EXPECT_EQ(Row(s, pcLabel), std::make_pair(std::string("N/A"), std::string("N/A"))) << pcLabel << "\n" << s;
}

TEST_F(CFmonHost, FiveSecondWindowOnceFull)
{
    Create({"--preset", "kw100", "--dies", "1"});
    Set({"--msg-rate", "1000"});
    auto pRun = Start({"fmon", "--loop", "0,500"});
    ASSERT_TRUE(Eventually([&] {
        const auto v = Blocks(pRun->Output(), "Time(D:D- 0:0 )");
        return !v.empty() && Near(Count(Row(v.back(), "host-> dsp0@host").second), 5000);
    })) << pRun->Output();
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_EQ(pRun->Error(), "");
}

TEST_F(CFmonHost, BusyAboveTotalIsFullLoad)
{
    Create({"--preset", "kw100", "--dies", "1"});
    // A firmware whose busy count runs ahead of its total: qksim takes no load over 100 %, the host's
    // description does.
    const auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_TRUE(pHost);
    ASSERT_EQ(qktools::sim::SetPerfSettings(*pHost, 0, -1, R"({"ai_load":1500000})"), 0);
    const CChildResult tRun = Run({"fmon", "--loop", "4,1000"});
    EXPECT_EQ(tRun.nStatus, 0);
    const std::vector<std::string> v = Blocks(tRun.strOut, "Time(D:D- 0:0 )");
    ASSERT_EQ(v.size(), 4u) << tRun.strOut;
    EXPECT_EQ(Row(v.back(), "ai_util         "), std::make_pair(std::string("100.00%"), std::string("100.00%")));
}

TEST_F(CFmonHost, Kx100UtilisationMoves)
{
    Create({"--preset", "kx100"});
    auto pRun = Start({"fmon", "--loop", "0,500"});
    ASSERT_TRUE(Eventually([&] { return Blocks(pRun->Output(), "Time(D:D- 0:0 )").size() >= 8; })) << pRun->Output();
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0);
    const std::vector<std::string> v = Blocks(pRun->Output(), "Time(D:D- 0:0 )");
    std::vector<std::string> vUtil;
    for (size_t i = 2; i < v.size(); ++i)
        vUtil.push_back(Row(v[i], "ai_util         ").first);
    EXPECT_EQ(std::count(vUtil.begin(), vUtil.end(), "0.00%"), 0) << pRun->Output();
    EXPECT_GT(std::set<std::string>(vUtil.begin(), vUtil.end()).size(), 1u) << pRun->Output();
    EXPECT_NE(Row(v.back(), "vdsp1_util      ").first, "0.00%");
}

TEST_F(CFmonHost, Kx100HostOfVfsOnly)
{
    Create({"--preset", "kx100", "--vfs", "2"});
    Set({"--vf-only", "1"});
    const CChildResult tRun = Run({"fmon"});
    EXPECT_EQ(tRun.nStatus, 100) << "nothing measured is a refusal";
    EXPECT_EQ(tRun.strOut, "Find no PF and exit!\n");
}

TEST_F(CFmonHost, PhysicalFunctionSelectionRefused)
{
    Create({"--preset", "kw100"});
    const CChildResult tRun = Run({"fmon", "-n", "0"});
    EXPECT_EQ(tRun.nStatus, 100);
    EXPECT_EQ(tRun.strOut, "[ERROR]: Option [--pfnid] not support for command [fmon].\n\n");
}

TEST_F(CFmonHost, SigintDuringALongPauseEndsTheRun)
{
    Create({"--preset", "kw100"});
    auto pRun = Start({"fmon", "--loop", "0,600000"});
    ASSERT_TRUE(Eventually([&] { return pRun->Output().find(kstrDash) != std::string::npos; })) << pRun->Output();
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(pRun->GroupGone());
}

TEST_F(CFmonHost, PlugAndUnplugKeepTheHistoryOfTheCardsThatStay)
{
    Create({"--preset", "kw100", "--dies", "1"});
    Set({"--ai-load", "40"});
    auto pRun = Start({"fmon", "--loop", "0,300"});
    const auto LastUtil = [&](const std::string& strTitle) {
        const auto v = Blocks(pRun->Output(), strTitle);
        return v.empty() ? std::string() : Row(v.back(), "ai_util         ").first;
    };
    ASSERT_TRUE(Eventually([&] { return LastUtil("Time(D:D- 0:0 )") == "40.00%"; })) << pRun->Output();
    Qksim({"plug", Host(), "--preset", "kw100", "--dies", "1"});
    Set({"--card", "1", "--ai-load", "60"});
    ASSERT_TRUE(Eventually([&] { return LastUtil("Time(D:D- 1:0 )") == "60.00%"; })) << pRun->Output();
    // The plugged card has no history yet.
    const std::string strOut = pRun->Output();
    const size_t nPlugged = strOut.find("Time(D:D- 1:0 )");
    EXPECT_NE(strOut.find("ai_util         :        N/A        N/A", nPlugged), std::string::npos) << strOut;
    // Taken before the unplug: on a busy machine the restart may print before qksim has ended.
    const size_t nBefore = pRun->Output().size();
    Qksim({"unplug", Host(), "--dev", "0"});
    // The card left is card 0 of the list now, titled so; its figures go on from its own samples.
    const std::string strHead = "Time(D:D- 0:0 ) :         1s         5s\nai_util         : ";
    ASSERT_TRUE(Eventually([&] {
        const std::string str = pRun->Output().substr(nBefore);
        const size_t nAfter = str.find(strHead + "    60.00%     60.00%");
        return nAfter != std::string::npos && str.find("Time(D:D- 1:0 )", nAfter) == std::string::npos &&
               Blocks(str.substr(nAfter), "Time(D:D- 0:0 )").size() >= 3;
    })) << pRun->Output();
    EXPECT_EQ(pRun->Output().find(strHead + "       N/A", nBefore), std::string::npos) << pRun->Output();
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_EQ(pRun->Error(), "");
}

// A KW100 card plugged into a mixed host comes before the KX100 card in the list: the KX100 card's
// number and its place in the die list change, its figures go on from its own last sample, and the
// plugged card, now numbered as the KX100 card was, starts with none.
TEST_F(CFmonHost, ACardRenumberedByAPlugKeepsItsOwnHistory)
{
    Create({"--preset", "mixed"});   // the QK1L card (0, two dies), the KX100 card (1)
    Set({"--card", "0", "--ai-load", "20", "--ai-msg-rate", "1000"});
    Set({"--card", "1", "--ai-load", "40", "--ai-msg-rate", "3000"});
    auto pRun = Start({"fmon", "--loop", "0,300"});
    // Both cards' 1 s windows full.
    ASSERT_TRUE(Eventually([&] {
        const std::string str = pRun->Output();
        return Near(Count(LastOf(Blocks(str, "Time(D:D- 1:0 )"), "vdsp->ai@ai     ")), 3000) &&
               Near(Count(LastOf(Blocks(str, "Time(D:D- 0:1 )"), "dsp->ai@ai      ")), 1000);
    })) << pRun->Output();
    Qksim({"plug", Host(), "--preset", "kw100", "--dies", "1"});
    Set({"--card", "2", "--ai-load", "60"});
    // The change has happened once the KX100 card is titled 2.
    ASSERT_TRUE(Eventually([&] {
        const std::string str = pRun->Output();
        const size_t nKx = str.find("Time(D:D- 2:0 )");
        return nKx != std::string::npos && Blocks(str.substr(nKx), "Time(D:D- 2:0 )").size() >= 3 &&
               LastOf(Blocks(str, "Time(D:D- 1:0 )"), "ai_util         ") == "60.00%";
    })) << pRun->Output();
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0);
    EXPECT_EQ(pRun->Error(), "");
    // From the first pass that titles the KX100 card 2 on.
    const std::string strAll = pRun->Output();
    const std::string strAfter = strAll.substr(strAll.rfind("Time(D:D- 0:0 )", strAll.find("Time(D:D- 2:0 )")));
    const auto vKx = Blocks(strAfter, "Time(D:D- 2:0 )");
    const auto vPlugged = Blocks(strAfter, "Time(D:D- 1:0 )");
    ASSERT_FALSE(vPlugged.empty()) << strAll;
    EXPECT_EQ(Row(vPlugged[0], "ai_util         "), std::make_pair(std::string("N/A"), std::string("N/A"))) << strAll;
    for (const std::string& strBlock : vKx)
    {
        EXPECT_EQ(Row(strBlock, "ai_util         "), std::make_pair(std::string("40.00%"), std::string("40.00%")))
            << strBlock;
        EXPECT_TRUE(Near(Count(Row(strBlock, "vdsp->ai@ai     ").first), 3000)) << strBlock;
    }
    for (const char* pcTitle : {"Time(D:D- 0:0 )", "Time(D:D- 0:1 )"})
        for (const std::string& strBlock : Blocks(strAfter, pcTitle))
        {
            EXPECT_EQ(Row(strBlock, "ai_util         "), std::make_pair(std::string("20.00%"), std::string("20.00%")))
                << strBlock;
            EXPECT_TRUE(Near(Count(Row(strBlock, "dsp->ai@ai      ").first), 1000)) << strBlock;
        }
}

// A stop while a sampler is stuck in a driver call (the die's counter fetch, the one request a
// sampler sends, held by the driver for good) waits for it no longer than its bound: the device and
// the call that holds it are named and the run ends with 1 (not all of the stop could be done),
// instead of when the driver lets the call go.
TEST_F(CFmonHost, StopWhileASamplerIsStuckEndsWithinTheBoundAndNamesTheCall)
{
    constexpr auto kBoundAndMargin = std::chrono::seconds(30 + 20);
    Create({"--preset", "kw100", "--dies", "1"});
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(pHost, nullptr);
    qktools::sim::T_SIM_FAULT tHold;
    tHold.strKind = "delay";
    tHold.nCode = qktools::QK_IOC_PCIE_FETCH;
    tHold.strWhen = "once";
    tHold.nAfter = 20;
    tHold.nValue = qktools::sim::QK_SIM_DELAY_MAX_US;
    const uint32_t nHold = pHost->AddFault(tHold);
    auto pRun = Start({"fmon", "--loop", "0,500"});
    ASSERT_TRUE(Eventually([&] { return pHost->FaultFired(nHold) != 0 || pRun->Ended(); })) << pRun->Output();
    ASSERT_FALSE(pRun->Ended()) << pRun->Output() << pRun->Error();
    const auto tStop = std::chrono::steady_clock::now();
    pRun->Signal(SIGTERM);
    pRun->Wait(std::chrono::minutes(3));   // the bound (30 s) is far below this wait
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    pHost->ClearFaults();
    ASSERT_FALSE(pRun->KilledAtBound()) << "the stop waited for the driver call";
    EXPECT_LT(tTaken, kBoundAndMargin);
    EXPECT_EQ(pRun->ShellStatus(), 1) << pRun->Output() << pRun->Error();   // a stop that could not end its samplers
    EXPECT_NE(pRun->Error().find("[ERROR]: the samplers of dev 0 had not ended 30 s after the run stopped (its driver "
                                 "request PCIE_FETCH 0xA119 has not returned); the run ends without them\n"),
              std::string::npos)
        << pRun->Error();
    pHost.reset();
    qktools::sim::CSimHost::Forget(Host());
}

// The samplers' wait is the stop's bound put to use: it ends at the bound and says itself what it
// leaves, and the library's watchdog leaves the end to it, also when that end takes a moment (its
// naming of the held call, on the main thread, is held three seconds past the bound).
TEST_F(CFmonHost, StuckSamplersAreNamedByFmonsOwnEndEvenWhenItIsSlow)
{
    Create({"--preset", "kw100", "--dies", "1"});
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_NE(pHost, nullptr);
    qktools::sim::T_SIM_FAULT tHold;
    tHold.strKind = "delay";
    tHold.nCode = qktools::QK_IOC_PCIE_FETCH;
    tHold.strWhen = "once";
    tHold.nAfter = 20;
    tHold.nValue = qktools::sim::QK_SIM_DELAY_MAX_US;
    const uint32_t nHold = pHost->AddFault(tHold);
    const std::string strGate = m_oDir.Dir() + "/hold";
    CChildProcess oRun(HostRun({kstrQkprofiler, "fmon", "--loop", "0,500"},
                               HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath(), "LD_PRELOAD=" QK_HOLD_FORMAT_LIB,
                                                "QKTEST_HOLD_GATE=" + strGate, "QKTEST_HOLD_FORMAT=0x%X",
                                                "QKTEST_HOLD_MAIN_ONLY=1", "QKTEST_HOLD_FORMAT_US=3000000",
                                                "ASAN_OPTIONS=verify_asan_link_order=0"})));
    ASSERT_TRUE(Eventually([&] { return pHost->FaultFired(nHold) != 0 || oRun.Ended(); })) << oRun.Output();
    ASSERT_FALSE(oRun.Ended()) << oRun.Output() << oRun.Error();
    const auto tStop = std::chrono::steady_clock::now();
    oRun.Signal(SIGTERM);
    // From now on the main thread's next naming of a request is held: the stop's own, at the bound.
    std::ofstream(strGate) << "held\n";
    oRun.Wait(std::chrono::minutes(3));   // the bound (30 s) is far below this wait
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    pHost->ClearFaults();
    ASSERT_FALSE(oRun.KilledAtBound()) << "the stop waited for the driver call";
    EXPECT_TRUE(std::filesystem::exists(strGate + ".held")) << "the stop's end was not held";
    EXPECT_LT(tTaken, std::chrono::seconds(30 + 20));
    EXPECT_EQ(oRun.ShellStatus(), 1) << oRun.Error();
    EXPECT_NE(oRun.Error().find("[ERROR]: the samplers of dev 0 had not ended 30 s after the run stopped (its driver "
                                "request PCIE_FETCH 0xA119 has not returned); the run ends without them\n"),
              std::string::npos)
        << oRun.Error();
    EXPECT_EQ(oRun.Error().find("the run had not ended"), std::string::npos) << oRun.Error();
    pHost.reset();
    qktools::sim::CSimHost::Forget(Host());
}
