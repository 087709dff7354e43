// A receiver of counted messages descheduled as soon as its answer in the sync released its sender:
// the sender sends every message and says its figures meanwhile. The receiver's clock started before
// it released the sender, so its figure is at most the sender's; counted from after the pause,
// the messages already queued would have arrived in no time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EngineRunSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaWriteBw.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

constexpr uint64_t kSize = 4096;
std::string g_strSenderOut;   // the receiver's hook waits for its sender's result line there
std::string g_strHeld;        // and then says there that it held the receiver

void WaitForTheSender()
{
    while (ResultLines(Slurp(g_strSenderOut), kSize) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(g_strHeld) << "held\n";
}

// The average bandwidth of the result line of kSize.
double AverageOf(const std::string& strOut)
{
    std::istringstream oIn(strOut);
    for (std::string s; std::getline(oIn, s);)
    {
        std::istringstream oLine(s);
        std::string strSize;
        uint64_t nIters = 0;
        double dPeak = 0, dAvg = -1;
        if ((oLine >> strSize >> nIters >> dPeak >> dAvg) && strSize == std::to_string(kSize)) return dAvg;
    }
    return -1;
}

struct T_CLOCK_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;   // both sides
};

void PrintTo(const T_CLOCK_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaReceiverClockTest : public CSimFixture, public testing::WithParamInterface<T_CLOCK_CASE>
{
};

TEST_P(RdmaReceiverClockTest, DescheduledReceiverNeverOutrunsItsSender)
{
    const T_CLOCK_CASE& c = GetParam();
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    std::vector<std::string> v = {"qkrdma", "-d", "qkrdma0", "-F", "--write_with_imm", "-s", std::to_string(kSize),
                                  "-n", "200", "-p", std::to_string(nPort)};
    v.insert(v.end(), c.vArgs.begin(), c.vArgs.end());
    std::vector<std::string> vClient = v;
    vClient.push_back("127.0.0.1");
    g_strSenderOut = Dir() + "/client.out";
    g_strHeld = Dir() + "/receiver-held";
    CSide oServer(Dir(), "server", [&] {
        rdma_set_receiver_release_hook(WaitForTheSender);
        return RunEngine(v);
    });
    const bool bCm = std::find(v.begin(), v.end(), "-R") != v.end();
    ASSERT_TRUE(WaitServerListening(Dir(), nPort, bCm)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return RunEngine(vClient); });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    ASSERT_EQ(Slurp(g_strHeld), "held\n") << "the receiver was not held once its sender was released";
    const double dSender = AverageOf(oClient.Out());
    const double dReceiver = AverageOf(oServer.Out());
    ASSERT_GT(dSender, 0) << oClient.Out();
    ASSERT_GT(dReceiver, 0) << oServer.Out() << oServer.Err();
    EXPECT_LE(dReceiver, dSender) << oServer.Out() << oClient.Out();
    // Honest figures stay below the simulated port's advertised rate.
    EXPECT_EQ(oServer.Err().find("not a measurement"), std::string::npos) << oServer.Err();
    EXPECT_EQ(oClient.Err().find("not a measurement"), std::string::npos) << oClient.Err();
}

// A receiver whose clock runs a million million times fast gives a figure far above any port: its
// line stays, and it says the figure is no measurement, against the rate the simulated port
// advertises (twelve lanes of 106.25 Gb/s); the sender's honest figures say nothing.
double FastClock(int) { return 1e12; }

class RdmaReceiverPastThePortTest : public CSimFixture
{
};

TEST_F(RdmaReceiverPastThePortTest, FigureAboveThePortIsSaidToBeNone)
{
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    std::vector<std::string> v = {"qkrdma", "-d", "qkrdma0", "-F", "--write_with_imm", "-s", std::to_string(kSize),
                                  "-n", "200", "-p", std::to_string(nPort)};
    std::vector<std::string> vClient = v;
    vClient.push_back("127.0.0.1");
    CSide oServer(Dir(), "server", [&] {
        rdma_set_mhz_function(FastClock);
        return RunEngine(v);
    });
    ASSERT_TRUE(WaitServerListening(Dir(), nPort, false)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return RunEngine(vClient); });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_GT(AverageOf(oServer.Out()), 151991.84) << oServer.Out();
    EXPECT_NE(oServer.Err().find(" of size 4096 is not a measurement: it is above the port's rate of 151991.84 MiB/s\n"),
              std::string::npos)
        << oServer.Err();
    EXPECT_EQ(oClient.Err().find("not a measurement"), std::string::npos) << oClient.Err();
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaReceiverClockTest,
                         testing::Values(T_CLOCK_CASE{"Rc", {}}, T_CLOCK_CASE{"UcTwoQps", {"-c", "UC", "-q", "2"}},
                                         T_CLOCK_CASE{"RcOverCm", {"-R"}}),
                         [](const testing::TestParamInfo<T_CLOCK_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
