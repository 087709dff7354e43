// Every pairing of roles over every side channel: --reversed on both sides swaps the test's roles
// (the side naming its peer's host still connects) and the run completes; on one side only, both
// sides would be the test's server or both its client, and both refuse at once with that reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineRunSupport.h"
#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

struct T_PAIRING_CASE
{
    const char* pcName;
    const char* pcChannel;   // "" (TCP), "-z" or "-R"
    bool bServerReversed;    // the side without a host
    bool bClientReversed;    // the side naming its peer
    const char* pcRefusal;   // both sides' standard error, or null: the run completes
};

void PrintTo(const T_PAIRING_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaRolePairingTest : public CSimFixture, public testing::WithParamInterface<T_PAIRING_CASE>
{
};

TEST_P(RdmaRolePairingTest, ConnectsOrRefusesAtOnce)
{
    const T_PAIRING_CASE& c = GetParam();
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    const auto Args = [&](bool bReversed, bool bHost) {
        std::vector<std::string> v = {"qkrdma", "-d", "qkrdma0", "-F", "-s", "4096", "-n", "200", "-p", std::to_string(nPort)};
        if (*c.pcChannel) v.push_back(c.pcChannel);
        if (bReversed) v.push_back("--reversed");
        if (bHost) v.push_back("127.0.0.1");
        return v;
    };
    // A wait on the peer must not be what ends a refused pairing.
    const auto Run = [&](std::vector<std::string> v) {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "600", 1);
        return RunEngine(std::move(v));
    };
    CSide oServer(Dir(), "server", [&] { return Run(Args(c.bServerReversed, false)); });
    ASSERT_TRUE(WaitServerListening(Dir(), nPort, *c.pcChannel != '\0')) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return Run(Args(c.bClientReversed, true)); });
    const int nClient = oClient.Wait(std::chrono::seconds(kSideBoundSeconds));
    const int nServer = oServer.Wait(std::chrono::seconds(kSideBoundSeconds));
    if (c.pcRefusal == nullptr)
    {
        EXPECT_EQ(nClient, 0) << oClient.Err();
        EXPECT_EQ(nServer, 0) << oServer.Err();
        // The write test's figures are shown by both: the sender's own, and its receiver's copy.
        EXPECT_EQ(ResultLines(oClient.Out(), 4096), 1) << oClient.Out();
        EXPECT_EQ(ResultLines(oServer.Out(), 4096), 1) << oServer.Out();
        return;
    }
    EXPECT_EQ(nClient, 1) << oClient.Err();
    EXPECT_EQ(nServer, 1) << oServer.Err();
    EXPECT_NE(oClient.Err().find(c.pcRefusal), std::string::npos) << oClient.Err();
    EXPECT_NE(oServer.Err().find(c.pcRefusal), std::string::npos) << oServer.Err();
}

constexpr const char* kBothClients = " Both sides are the test's client: give --reversed to both sides or to neither\n";
constexpr const char* kBothServers = " Both sides are the test's server: give --reversed to both sides or to neither\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaRolePairingTest,
    testing::Values(T_PAIRING_CASE{"BothReversedTcp", "", true, true, nullptr},
                    T_PAIRING_CASE{"BothReversedCmChannel", "-z", true, true, nullptr},
                    T_PAIRING_CASE{"BothReversedCmQps", "-R", true, true, nullptr},
                    T_PAIRING_CASE{"ServerReversedTcp", "", true, false, kBothClients},
                    T_PAIRING_CASE{"ServerReversedCmChannel", "-z", true, false, kBothClients},
                    T_PAIRING_CASE{"ClientReversedTcp", "", false, true, kBothServers},
                    T_PAIRING_CASE{"ClientReversedCmQps", "-R", false, true, kBothServers}),
    [](const testing::TestParamInfo<T_PAIRING_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
