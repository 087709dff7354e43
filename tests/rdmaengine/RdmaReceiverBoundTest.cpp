// An iteration receiver whose sender stopped sending mid-run gives up after
// QKTOOLS_RDMA_RECEIVE_TIMEOUT seconds without a message, with its cause said once. The sender
// sends 200 messages of the receiver's million, says its line, and is stopped (SIGSTOP): its side
// channel stays open, so only the receiver's own bound can end it.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "EngineRunSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaWriteBw.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

// Matches may overlap, since each search resumes one character past the start of the last match:
// "aa" is found twice in "aaa".
size_t Count(const std::string& s, const std::string& strWhat)
{
    size_t n = 0;
    for (size_t nAt = s.find(strWhat); nAt != std::string::npos; nAt = s.find(strWhat, nAt + 1)) ++n;
    return n;
}

struct T_STOPPED_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;   // both sides
    // Scales the expected totals, as -n counts messages for each queue pair; it must agree with
    // any -q in vArgs.
    int nQps;
    int nStatus;                      // the receiver's
};

void PrintTo(const T_STOPPED_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaReceiverBoundTest : public CSimFixture, public testing::WithParamInterface<T_STOPPED_CASE>
{
};

TEST_P(RdmaReceiverBoundTest, StoppedSenderEndsTheReceiverWithOneCause)
{
    const T_STOPPED_CASE& c = GetParam();
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    std::vector<std::string> v = {"qkrdma", "-d", "qkrdma0", "-F", "--write_with_imm", "-s", "4096",
                                  "-p", std::to_string(nPort)};
    v.insert(v.end(), c.vArgs.begin(), c.vArgs.end());
    // Copied before either count is added, so the two sides differ only in -n and in the client's
    // host argument.
    std::vector<std::string> vClient = v;
    v.insert(v.end(), {"-n", "1000000"});
    vClient.insert(vClient.end(), {"-n", "200", "127.0.0.1"});
    // The timeout is set inside the server's callable, so the client runs without it.
    CSide oServer(Dir(), "server", [&] {
        ::setenv("QKTOOLS_RDMA_RECEIVE_TIMEOUT", "3", 1);
        return RunEngine(v);
    });
    ASSERT_TRUE(WaitListening(nPort)) << oServer.Err();
    CSide oClient(Dir(), "client", [&] { return RunEngine(vClient); });
    // The client's result line shows that its 200 messages per queue pair are done; stopping it
    // earlier could leave the receiver's total short.
    while (ResultLines(oClient.Out(), 4096) < 1)
    {
        // Signal 0 delivers nothing and only asks whether the pid still exists.
        ASSERT_EQ(::kill(oClient.Pid(), 0), 0) << oClient.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(oClient.Pid(), SIGSTOP), 0);
    EXPECT_EQ(oServer.Wait(), c.nStatus) << oServer.Err();
    const std::string strErr = oServer.Err();
    // The text says 120 seconds although this run's bound is 3; the line checked below carries the
    // bound in force.
    EXPECT_EQ(Count(strErr, " Did not get Message for 120 Seconds, exiting..\n Total Received="), 1U) << strErr;
    // With four queue pairs this expects 800 received of 4000000 required.
    const std::string strCounts = "Total Received=" + std::to_string(200 * c.nQps) +
                                  ", Total Iters Required=" + std::to_string(1000000 * c.nQps) + "\n";
    // Joined to the counts in one search, so the reason must follow them directly.
    EXPECT_NE(strErr.find(strCounts + " No message arrived for 3 s (QKTOOLS_RDMA_RECEIVE_TIMEOUT, 60 s by default)\n"),
              std::string::npos)
        << strErr;
    EXPECT_EQ(ResultLines(oServer.Out(), 4096), 0) << oServer.Out();
    // Still stopped, the client cannot end by itself.
    oClient.Kill();
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaReceiverBoundTest,
                         testing::Values(T_STOPPED_CASE{"Rc", {}, 1, 1}, T_STOPPED_CASE{"RcFourQps", {"-q", "4"}, 4, 1},
                                         T_STOPPED_CASE{"Uc", {"-c", "UC"}, 1, 1},
                                         T_STOPPED_CASE{"Xrc", {"-c", "XRC"}, 1, 1}),
                         [](const testing::TestParamInfo<T_STOPPED_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
