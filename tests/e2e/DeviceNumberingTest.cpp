// One device number per card on a host that mixes the two families: qkprofiler's tables, -d and
// fmon, qklogger's log tree and --dump -d name every card by the same number, and that number
// reaches that card.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProfilerTestSupport.h"
#include "QkloggerHostSupport.h"
#include "SimTestData.h"
#include "TempDir.h"
#include "tools_logger_dump.h"

using qktools::sim::T_SIM_HOST_DESC;

namespace {

const std::string kstrQkprofiler = QK_PROFILER;
const std::string kstrQklogger = qktest::QkloggerPath();
constexpr uint32_t knRing = 0x100000;

/// One card of `qksim create --preset mixed --cards 2` (host order QK1L, KX100, QK1L, KX100).
struct T_CARD_CASE
{
    const char* pcName;
    const char* pcSerial;
    int nNumber;        // the number both programs give it: KW100-family cards first
    uint32_t nDieSeq;   // its die 0 in host order
    qktools::EBoardFamily eFamily;
};

void PrintTo(const T_CARD_CASE& t, std::ostream* pOut) { *pOut << t.pcName; }

const T_CARD_CASE kaCards[] = {
    {"FirstQk1l", "QKSIM000001", 0, 0, qktools::EBoardFamily::KW100},
    {"SecondQk1l", "QKSIM000003", 1, 3, qktools::EBoardFamily::KW100},
    {"FirstKx100", "QKSIM000002", 2, 2, qktools::EBoardFamily::KX100},
    {"SecondKx100", "QKSIM000004", 3, 5, qktools::EBoardFamily::KX100},
};

class CMixedHost : public qktest::CKeyedLogHost
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("mixed", 2); }

    qktest::T_CHILD_RUN RunOf(const std::string& strProgram, const std::vector<std::string>& vecArgs) const
    {
        qktest::T_CHILD_RUN st;
        st.vArgv = {strProgram};
        st.vArgv.insert(st.vArgv.end(), vecArgs.begin(), vecArgs.end());
        st.ovEnv = Env();
        st.strDir = m_strWork;
        return st;
    }

    qktest::CChildResult Run(const std::string& strProgram, const std::vector<std::string>& vecArgs) const
    {
        return qktest::RunProgram(RunOf(strProgram, vecArgs));
    }
};

/// The device number of every serial in a device table of `qkprofiler list`.
std::map<std::string, int> NumbersBySerial(const std::string& strTable)
{
    std::map<std::string, int> m;
    const std::regex oRow(R"((^|\n)(\d+)\s+\S+\s+(QKSIM\d+)\s)");
    for (auto it = std::sregex_iterator(strTable.begin(), strTable.end(), oRow); it != std::sregex_iterator(); ++it)
        m[(*it)[3].str()] = std::stoi((*it)[2].str());
    return m;
}

size_t CountOf(const std::string& strText, const std::string& strPiece)
{
    size_t n = 0;
    for (size_t nAt = strText.find(strPiece); nAt != std::string::npos; nAt = strText.find(strPiece, nAt + 1))
        ++n;
    return n;
}

/// The device and die levels of qklogger's tree below the day: "dev0/die0" and so on.
std::set<std::string> DieDirs(const std::string& strBase)
{
    std::set<std::string> setDies;
    for (const std::string& str : qktest::DirsBelow(strBase))
        if (std::count(str.begin(), str.end(), '/') == 2)
            setDies.insert(str.substr(str.find('/') + 1));
    return setDies;
}

class CMixedHostCard : public CMixedHost, public ::testing::WithParamInterface<T_CARD_CASE>
{
};

/// One block of fmon's table: "dev:die" of its head and the labels of its rows, in order.
struct T_FMON_BLOCK
{
    std::string strHead;
    std::vector<std::string> vRows;
};

std::vector<T_FMON_BLOCK> FmonBlocks(const std::string& strOut)
{
    std::vector<T_FMON_BLOCK> v;
    const std::regex oHead(R"(^Time\(D:D-\s*(\d+):(\d+)\s*\) :)");
    std::istringstream oIn(strOut);
    for (std::string str; std::getline(oIn, str);)
    {
        std::smatch m;
        if (std::regex_search(str, m, oHead))
            v.push_back({m[1].str() + ":" + m[2].str(), {}});
        else if (!v.empty() && str.find(':') != std::string::npos)
            v.back().vRows.push_back(str.substr(0, str.find_last_not_of(' ', str.find(':') - 1) + 1));
    }
    return v;
}

// The rows of a KX100 device's block: its AI core and two VDSPs, nothing of the KW100 family's DSPs.
const std::vector<std::string> kvKx100Rows = {
    "ai_util",          "vdsp0_util",       "vdsp1_util",       "vdsp->ai@ai",
    "host->vdsp0@host", "host->vdsp1@host", "vdsp0->host@host", "vdsp1->host@host",
    "host->vdsp0@vdsp", "host->vdsp1@vdsp", "vdsp0->host@vdsp", "vdsp1->host@vdsp"};

} // namespace

TEST_F(CMixedHost, ListNumbersEveryCardOnceKw100CardsFirst)
{
    const qktest::CChildResult tRun = Run(kstrQkprofiler, {"list"});
    ASSERT_EQ(tRun.nStatus, 0) << tRun.strOut;
    std::map<std::string, int> mExpected;
    for (const T_CARD_CASE& t : kaCards)
        mExpected[t.pcSerial] = t.nNumber;
    EXPECT_EQ(NumbersBySerial(tRun.strOut), mExpected) << tRun.strOut;
}

TEST_F(CMixedHost, LogTreeHasOneDeviceLevelPerCardNumber)
{
    qktest::T_CHILD_RUN st = RunOf(kstrQklogger, {});
    st.strOutFile = Dir() + "/qklogger.out";
    qktest::CChildProcess oRun(std::move(st));
    const std::string strBase = Dir() + "/logs";
    // The KW100 cards' two dies each, die 0 of each KX100 card's first function.
    const std::set<std::string> setExpected{"dev0/die0", "dev0/die1", "dev1/die0", "dev1/die1", "dev2/die0", "dev3/die0"};
    EXPECT_TRUE(qktest::Eventually([&] { return DieDirs(strBase).size() >= setExpected.size(); })) << oRun.Output();
    oRun.Signal(SIGTERM);
    EXPECT_EQ(oRun.Wait(), 0) << oRun.Output();
    EXPECT_EQ(DieDirs(strBase), setExpected);
}

TEST_P(CMixedHostCard, SameNumberSelectsTheCardInBothPrograms)
{
    const T_CARD_CASE& t = GetParam();
    const std::string strNumber = std::to_string(t.nNumber);

    const qktest::CChildResult tList = Run(kstrQkprofiler, {"-d", strNumber, "list"});
    ASSERT_EQ(tList.nStatus, 0) << tList.strOut;
    EXPECT_NE(tList.strOut.find(t.pcSerial), std::string::npos) << tList.strOut;
    EXPECT_EQ(CountOf(tList.strOut, "QKSIM"), 1u) << "only this card: " << tList.strOut;

    // fmon: the card's blocks alone, in its own family's form.
    const qktest::CChildResult tFmon = Run(kstrQkprofiler, {"-d", strNumber, "fmon", "--loop", "1,0"});
    ASSERT_EQ(tFmon.nStatus, 0) << tFmon.strOut;
    const bool bKx = t.eFamily == qktools::EBoardFamily::KX100;
    EXPECT_EQ(CountOf(tFmon.strOut, "Time(D:D-"), bKx ? 1u : 2u) << tFmon.strOut;
    EXPECT_EQ(tFmon.strOut.find("vdsp1_util") != std::string::npos, bKx) << tFmon.strOut;
    EXPECT_EQ(tFmon.strOut.find("dsp3_util") != std::string::npos, !bKx) << tFmon.strOut;

    // qklogger --dump -d: the ring of this card's die 0, not another card's.
    const auto spanMap = DumpMapOf(t.eFamily);
    const T_DUMP_MAP_ROW& tRow = spanMap.front();
    for (const T_CARD_CASE& tOther : kaCards)
    {
        if (tOther.eFamily != t.eFamily)
            continue;
        const std::vector<uint8_t> v = qktools::sim::Pattern(knRing, 100 + tOther.nDieSeq);
        ASSERT_EQ(Sim().WriteCard(Die(tOther.nDieSeq), tRow.ulAddr, v.data(), v.size()), 0);
    }
    const qktest::CChildResult tDump = Run(kstrQklogger, {"--dump", tRow.szName, "-d", strNumber, "--outfile", "ring.bin"});
    ASSERT_EQ(tDump.nStatus, 0) << tDump.strOut;
    EXPECT_NE(tDump.strOut.find("device id            : " + strNumber + "\n"), std::string::npos) << tDump.strOut;
    EXPECT_EQ(Deciphered("ring.bin"), qktools::sim::Pattern(knRing, 100 + t.nDieSeq));
}
INSTANTIATE_TEST_SUITE_P(Cards, CMixedHostCard, ::testing::ValuesIn(kaCards),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// Without -d fmon shows every card once, the KW100 family first: each KW100 die under its card's
// number and its die, then each KX100 card as one device of its own form, all under the number -d
// takes.
TEST_F(CMixedHost, FmonWithoutADeviceShowsEveryCardOnceKw100First)
{
    const qktest::CChildResult tFmon = Run(kstrQkprofiler, {"fmon", "--loop", "1,0"});
    ASSERT_EQ(tFmon.nStatus, 0) << tFmon.strOut;
    std::vector<std::string> vExpected;
    for (const T_CARD_CASE& t : kaCards)
    {
        if (t.eFamily == qktools::EBoardFamily::KX100)
        {
            vExpected.push_back(std::to_string(t.nNumber) + ":0");
            continue;
        }
        for (const char* pcDie : {"0", "1"})
            vExpected.push_back(std::to_string(t.nNumber) + ":" + pcDie);
    }
    const std::vector<T_FMON_BLOCK> vBlocks = FmonBlocks(tFmon.strOut);
    std::vector<std::string> vHeads;
    for (const T_FMON_BLOCK& t : vBlocks)
        vHeads.push_back(t.strHead);
    ASSERT_EQ(vHeads, vExpected) << tFmon.strOut;
    for (size_t i = 0; i < vBlocks.size(); ++i)
    {
        SCOPED_TRACE(i);
        const std::vector<std::string>& vRows = vBlocks[i].vRows;
        if (i >= 4)
        {
            EXPECT_EQ(vRows, kvKx100Rows) << tFmon.strOut;
            continue;
        }
        for (const char* pcRow : {"ai_util", "dsp0_util", "dsp1_util", "dsp2_util", "dsp3_util", "dsp->ai@ai"})
            EXPECT_NE(std::find(vRows.begin(), vRows.end(), pcRow), vRows.end()) << pcRow << "\n" << tFmon.strOut;
        EXPECT_TRUE(std::none_of(vRows.begin(), vRows.end(), [](const std::string& s) { return s.find("vdsp") != std::string::npos; }))
            << tFmon.strOut;
    }
}

namespace {

/// A mixed host after a KW100 card was plugged: the driver numbers it after the KX100 card, the tools
/// before it.
class CPluggedMixedHost : public CMixedHost
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("mixed", 1); }
    void SetUp() override
    {
        CMixedHost::SetUp();
        ASSERT_EQ(qktest::RunQksim({"plug", Dir(), "--preset", "kw100", "--serial", "QKSIM000009"}).nStatus, 0);
    }
};

/// A view and the "dev:die" titles it gives every card of that host.
struct T_TITLE_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;
    const char* pcTitle;   // matches a titled line; groups 1 and 2 are its card and die
    std::set<std::string> setTitles;
};

void PrintTo(const T_TITLE_CASE& t, std::ostream* pOut) { *pOut << t.pcName; }

// The KW100 card first (0), the plugged KW100 card (1), the KX100 card last (2).
const std::set<std::string> kDies = {"0:0", "0:1", "1:0", "1:1", "2:0"};
const T_TITLE_CASE kaTitleCases[] = {
    {"Fmon", {"fmon", "--loop", "1,0"}, R"(^Time\(D:D-\s*(\d+):(\d+)\s*\) :)", kDies},
    {"VideoChannels", {"video", "0"}, R"(^\[\s*\d+\]\s+(\d+):(\d+):)", kDies},
    {"VideoUtilisation", {"video", "5"}, R"(^\s*(\d+):(\d+|-)\s+(N/A|[\d.]+%)$)", kDies},
};

class CPluggedMixedHostView : public CPluggedMixedHost, public ::testing::WithParamInterface<T_TITLE_CASE>
{
};

} // namespace

TEST_F(CPluggedMixedHost, ListNumbersThePluggedKw100CardBeforeTheKx100Card)
{
    const qktest::CChildResult tRun = Run(kstrQkprofiler, {"list"});
    ASSERT_EQ(tRun.nStatus, 0) << tRun.strOut;
    const std::map<std::string, int> mExpected{{"QKSIM000001", 0}, {"QKSIM000009", 1}, {"QKSIM000002", 2}};
    EXPECT_EQ(NumbersBySerial(tRun.strOut), mExpected) << tRun.strOut;
}

// Every view titles each card with the number list gives it, and -d with that number shows that card's
// titles alone.
TEST_P(CPluggedMixedHostView, TitlesEveryCardWithItsListNumber)
{
    const T_TITLE_CASE& t = GetParam();
    const qktest::CChildResult tAll = Run(kstrQkprofiler, t.vArgs);
    ASSERT_EQ(tAll.nStatus, 0) << tAll.strOut;
    EXPECT_EQ(qktest::TitlesOf(tAll.strOut, t.pcTitle), t.setTitles) << tAll.strOut;
    for (const char* pcCard : {"0", "1", "2"})
    {
        SCOPED_TRACE(pcCard);
        std::vector<std::string> vArgs = {"-d", pcCard};
        vArgs.insert(vArgs.end(), t.vArgs.begin(), t.vArgs.end());
        const qktest::CChildResult tOne = Run(kstrQkprofiler, vArgs);
        ASSERT_EQ(tOne.nStatus, 0) << tOne.strOut;
        std::set<std::string> setCard;
        for (const std::string& str : t.setTitles)
            if (str.substr(0, str.find(':')) == pcCard)
                setCard.insert(str);
        EXPECT_EQ(qktest::TitlesOf(tOne.strOut, t.pcTitle), setCard) << tOne.strOut;
    }
}
INSTANTIATE_TEST_SUITE_P(Views, CPluggedMixedHostView, ::testing::ValuesIn(kaTitleCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
