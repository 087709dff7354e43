// The help text: what every test shows, and that it names exactly the options the parser takes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "rdmatest/RdmaParams.h"

namespace {

const char* const GOLDEN = QK_SOURCE_DIR "/tests/rdmatest/data/usage.golden";

// The help of every verb, test kind and connection family, as a user would see it with -h.
std::string EveryUsage()
{
    std::string s;
    for (int nConn : {RC, RawEth})
        for (int nKind : {KIND_LAT, KIND_BW, KIND_LAT_UNDER_LOAD, KIND_FLOW_RATE})
            for (int nVerb : {SEND, WRITE, WRITE_IMM, READ, ATOMIC})
            {
                s += "==== verb " + std::to_string(nVerb) + " kind " + std::to_string(nKind) + " conn " +
                     std::to_string(nConn) + "\n";
                testing::internal::CaptureStdout();
                print_usage("qkrdma_test", nVerb, nKind, nConn);
                if (nConn == RawEth) print_raw_eth_usage(nKind);
                fflush(stdout);
                s += testing::internal::GetCapturedStdout();
            }
    return s;
}

std::string ReadFile(const char* pcPath)
{
    std::ifstream f(pcPath, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

// The help is part of the interface users and scripts read: it stays byte for byte.
TEST(RdmaUsageTest, EveryTestPrintsTheKnownText)
{
    const std::string sGolden = ReadFile(GOLDEN);
    ASSERT_FALSE(sGolden.empty()) << GOLDEN;
    std::istringstream oGot(EveryUsage()), oWant(sGolden);
    std::string sGot, sWant, sTest;
    for (int nLine = 1;; ++nLine)
    {
        const bool bGot = static_cast<bool>(std::getline(oGot, sGot));
        const bool bWant = static_cast<bool>(std::getline(oWant, sWant));
        if (!bGot && !bWant) break;
        if (bWant && sWant.rfind("====", 0) == 0) sTest = sWant;
        ASSERT_TRUE(bGot && bWant && sGot == sWant)
            << "line " << nLine << " (" << sTest << ")\n got: " << (bGot ? sGot : "(end)")
            << "\nwant: " << (bWant ? sWant : "(end)");
    }
}

// Options the parser takes that no help names: the raw Ethernet options' older spellings and the
// device-memory back-ends. Any other option without a help line is an omission.
const std::set<std::string> UNLISTED = {
    "local_ip", "local_mac", "local_port", "remote_ip", "remote_mac", "remote_port", "use_cuda", "use_cuda_bus_id",
    "use_cuda_dmabuf", "use_hl", "use_mlu", "use_neuron", "use_neuron_dmabuf", "use_rocm"};

// One home for the options: every option the help of some test names is the parser's, with the
// letter it has there, and every option of the parser is named by some help (or is a known omission).
TEST(RdmaUsageTest, TheHelpNamesExactlyTheParsersOptions)
{
    const std::string sHelp = EveryUsage();
    std::map<std::string, int> mTable;
    for (const auto& [sName, nLetter] : rdma_option_table()) mTable[sName] = nLetter;
    // The help's spelling of -H, which the parser takes too (RdmaParseTest's Histogram cases).
    const std::map<std::string, std::string> mSpelled = {{"report-histogram", "report-histogrm"}};

    std::set<std::string> sInHelp;
    const std::regex oEntry(R"(^(?:  -(\w), |      )--([A-Za-z0-9_-]+))");
    std::istringstream oIn(sHelp);
    for (std::string sLine; std::getline(oIn, sLine);)
    {
        std::smatch m;
        if (!std::regex_search(sLine, m, oEntry)) continue;
        std::string sName = m[2];
        if (auto it = mSpelled.find(sName); it != mSpelled.end()) sName = it->second;
        sInHelp.insert(sName);
        ASSERT_TRUE(mTable.count(sName)) << "the help names --" << sName << ", which the parser does not take";
        const int nLetter = m[1].matched ? m[1].str()[0] : 0;
        EXPECT_EQ(mTable[sName], nLetter) << sLine;
    }
    std::set<std::string> sUnlisted;
    for (const auto& [sName, nLetter] : mTable)
        if (!sInHelp.count(sName)) sUnlisted.insert(sName);
    EXPECT_EQ(sUnlisted, UNLISTED);
}

// The write engine's help names the options it takes beside the ones only its test uses: the
// default one, after --write_with_imm, and for raw Ethernet (its connection option included).
struct T_WRITE_HELP_CASE
{
    const char* pcName;
    int nVerb;
    int nConn;
};

void PrintTo(const T_WRITE_HELP_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaWriteHelpTest : public testing::TestWithParam<T_WRITE_HELP_CASE> {};

TEST_P(RdmaWriteHelpTest, NamesWhatAWriteTestTakes)
{
    const T_WRITE_HELP_CASE& c = GetParam();
    testing::internal::CaptureStdout();
    print_usage("qkrdma_test", c.nVerb, KIND_BW, c.nConn);
    if (c.nConn == RawEth) print_raw_eth_usage(KIND_BW);
    fflush(stdout);
    const std::string sHelp = testing::internal::GetCapturedStdout();
    for (const char* pc : {"  -M, --MGID=", "  -Z, --server", "  -P, --client", "      --tcp", "  -r, --rx-depth=",
                           "      --write_with_imm", "  -c, --connection="})
        EXPECT_NE(sHelp.find(pc), std::string::npos) << pc << " missing from\n" << sHelp;
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaWriteHelpTest,
                         testing::Values(T_WRITE_HELP_CASE{"Write", WRITE, RC},
                                         T_WRITE_HELP_CASE{"WriteWithImmediate", WRITE_IMM, RC},
                                         T_WRITE_HELP_CASE{"RawEthernet", WRITE, RawEth}),
                         [](const testing::TestParamInfo<T_WRITE_HELP_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
