#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimDevInfo.h"
#include "SimHost.h"
#include "TempDir.h"
#include "driver/FieldText.h"

using namespace qktools;
using namespace qktools::sim;
using qktest::RunQksim;

namespace {

/// A host directory made and removed by the test; the tool is run on it as a user would.
class CCardSetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strDir = qktest::MakeTempDir("qksim-cards-");
        ASSERT_FALSE(m_strDir.empty());
    }
    void TearDown() override
    {
        CSimHost::Forget(m_strDir);
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }
    std::shared_ptr<const CSimConfig> Config()
    {
        CSimHost::Forget(m_strDir);   // the tool rewrote the host in another process
        auto pHost = CSimHost::Attach(m_strDir);
        return pHost ? pHost->Config() : nullptr;
    }

    std::string m_strDir;
};

} // namespace

TEST_F(CCardSetTest, MixedPresetGivesOneRecordPerFunction)
{
    ASSERT_EQ(RunQksim({"create", m_strDir, "--preset", "mixed"}).nStatus, 0);
    const auto pCfg = Config();
    ASSERT_NE(pCfg, nullptr);
    const auto vRec = BuildDevInfoRecords(*pCfg);
    ASSERT_EQ(vRec.size(), 4u);   // KW100 card; KX100 PF0, PF1 and a VF
    EXPECT_EQ(FamilyOf(vRec[0]), EBoardFamily::KW100);
    EXPECT_EQ(vRec[0].die_num, 2u);
    EXPECT_EQ(vRec[2].sys_cfg.pfn, 1);
    EXPECT_EQ(vRec[3].dev_vfpf_flag.is_virtfn, 1u);
    EXPECT_EQ(DeviceRecordCount(*pCfg), 4u);
}

TEST_F(CCardSetTest, UnplugAndPlugChangeCardsAndCount)
{
    ASSERT_EQ(RunQksim({"create", m_strDir, "--preset", "kw100-4die", "--cards", "2", "--driver-version", "3.1.2",
                        "--interface", "second"})
                  .nStatus,
              0);
    qktest::CChildResult stRun = RunQksim({"unplug", m_strDir});
    ASSERT_EQ(stRun.nStatus, 0);
    EXPECT_EQ(stRun.strOut, "unplugged card dev 1, card change count 1\n");
    stRun = RunQksim({"plug", m_strDir, "--preset", "kw100", "--card-type", "QK16", "--dies", "4", "--work-mode",
                      "AI-Only", "--serial", "NEW1"});
    ASSERT_EQ(stRun.nStatus, 0);
    EXPECT_EQ(stRun.strOut, "plugged card dev 1, card change count 2\n");
    EXPECT_NE(RunQksim({"unplug", m_strDir, "--dev", "9"}).nStatus, 0);

    const auto pCfg = Config();
    ASSERT_NE(pCfg, nullptr);
    EXPECT_EQ(DriverInterface(*pCfg), ESimInterface::Second);
    EXPECT_EQ(pCfg->DriverVersion()[1], 1u);
    ASSERT_EQ(pCfg->Cards().size(), 2u);
    const auto vRec = BuildDevInfoRecords(*pCfg);
    EXPECT_EQ(FieldText(vRec[1].die_info[3].bbox_type), "A002");   // the named mode's code
    EXPECT_EQ(FieldText(vRec[1].die_info[0].product_sn), "NEW1");
}

// A version part is read in decimal, leading zeros and all: "010" is ten, not octal eight.
TEST_F(CCardSetTest, DriverVersionPartsAreDecimal)
{
    ASSERT_EQ(RunQksim({"create", m_strDir, "--preset", "kw100", "--driver-version", "3.010.09"}).nStatus, 0);
    const auto pCfg = Config();
    ASSERT_NE(pCfg, nullptr);
    EXPECT_EQ(pCfg->DriverVersion()[0], 3u);
    EXPECT_EQ(pCfg->DriverVersion()[1], 10u);
    EXPECT_EQ(pCfg->DriverVersion()[2], 9u);
}

// qksim numbers cards in the driver's order (unplug --dev); show gives beside it the number the tools
// give each card, KW100-family cards first, so a card plugged after a KX100 card comes before it.
TEST_F(CCardSetTest, ShowGivesEachCardTheToolsNumber)
{
    ASSERT_EQ(RunQksim({"create", m_strDir, "--preset", "mixed"}).nStatus, 0);
    ASSERT_EQ(RunQksim({"plug", m_strDir, "--preset", "kw100", "--serial", "PLUGGED"}).nStatus, 0);
    const qktest::CChildResult stShow = RunQksim({"show", m_strDir});
    ASSERT_EQ(stShow.nStatus, 0);
    std::map<std::string, std::pair<int, int>> mBySerial;   // serial: driver's dev, tools' number
    const std::regex oRow(R"((^|\n)(\d+)\s+(\d+)\s+\d+\s+\S+\s+(\S+)\s)");
    for (auto it = std::sregex_iterator(stShow.strOut.begin(), stShow.strOut.end(), oRow); it != std::sregex_iterator(); ++it)
        mBySerial[(*it)[4].str()] = {std::stoi((*it)[2].str()), std::stoi((*it)[3].str())};
    const std::map<std::string, std::pair<int, int>> mExpected{
        {"QKSIM000001", {0, 0}}, {"QKSIM000002", {1, 2}}, {"PLUGGED", {2, 1}}};
    EXPECT_EQ(mBySerial, mExpected) << stShow.strOut;
    // A die line names its card's number too.
    EXPECT_NE(stShow.strOut.find("die_index 0x03000200 number 1\n"), std::string::npos) << stShow.strOut;
}

namespace {

struct T_SAID_CASE
{
    const char* pcName;
    bool bHostFirst;                   // a host is made before the command
    std::vector<std::string> vArgs;    // after the command word and the directory
    const char* pcSaid;                // all of standard error, DIR standing for the directory
};

void PrintTo(const T_SAID_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

class CQksimSaysLoss : public CCardSetTest, public ::testing::WithParamInterface<T_SAID_CASE>
{
};

} // namespace

// What qksim throws away without being asked to name it is said on standard error.
TEST_P(CQksimSaysLoss, SaysWhatIsGone)
{
    const T_SAID_CASE& c = GetParam();
    if (c.bHostFirst)
    {
        ASSERT_EQ(RunQksim({"create", m_strDir, "--preset", "kw100"}).nStatus, 0);
    }
    qktest::T_CHILD_RUN st;
    st.vArgv = {qktest::QksimPath(), c.vArgs.front(), m_strDir};
    st.vArgv.insert(st.vArgv.end(), c.vArgs.begin() + 1, c.vArgs.end());
    st.eStderr = qktest::EStderr::Apart;
    const qktest::CChildResult stRun = qktest::RunProgram(st);
    EXPECT_EQ(stRun.nStatus, 0) << stRun.strErr;
    std::string strSaid = c.pcSaid;
    if (const size_t nAt = strSaid.find("DIR"); nAt != std::string::npos)
        strSaid.replace(nAt, 3, m_strDir);
    EXPECT_EQ(stRun.strErr, strSaid);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CQksimSaysLoss,
    ::testing::Values(
        T_SAID_CASE{"CreateOverAHost", true, {"create"},
                    "qksim: DIR held a simulated host: it is replaced, its cards, fault rules and die memory are gone\n"},
        T_SAID_CASE{"CreateAnew", false, {"create"}, ""},
        T_SAID_CASE{"RingOfEveryCore", true, {"ring"},
                    "qksim: every ring of every die was reset: log data no collector had read is gone (--die and "
                    "--cores choose the rings)\n"},
        T_SAID_CASE{"RingOfChosenCores", true, {"ring", "--die", "0", "--cores", "0-3"}, ""}),
    [](const ::testing::TestParamInfo<T_SAID_CASE>& i) { return std::string(i.param.pcName); });
