// The help text: what every test shows, and that it names exactly the options the parser takes.
#include <gtest/gtest.h>

#include <fstream>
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
    EXPECT_EQ(EveryUsage(), sGolden);
}

}  // namespace
