// Memory registrations in the simulated host's registry (rdma/mr) outlive no process: a run refused
// in its side channel over the connection manager takes its own back as it ends, and those of a
// process that ended without deregistering are taken back by the next process to open the device.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EngineRunSupport.h"
#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

// The records left, each as "key: record", for a failure's message.
std::string RegistryText(const std::string& strHost)
{
    std::string s;
    std::error_code ec;
    for (const auto& oEntry : std::filesystem::directory_iterator(strHost + "/rdma/mr", ec))
    {
        std::ifstream oIn(oEntry.path());
        std::string strLine;
        std::getline(oIn, strLine);
        s += oEntry.path().filename().string() + ": " + strLine + "\n";
    }
    return s;
}

size_t RegistryEntries(const std::string& strHost)
{
    size_t n = 0;
    std::error_code ec;
    for (const auto& oEntry : std::filesystem::directory_iterator(strHost + "/rdma/mr", ec))
    {
        (void)oEntry;
        ++n;
    }
    return n;
}

class RdmaLeftRegistrationsTest : public CSimFixture {};

// Both sides of a -z run whose roles clash refuse in the side channel and end through exit: the
// side channel's own region (registered before the refusal) is not left behind.
TEST_F(RdmaLeftRegistrationsTest, RunRefusedInTheCmSideChannelLeavesNone)
{
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    const auto RunOf = [&](bool bClient) {
        T_CHILD_RUN st;
        st.strProgram = QK_RDMA_TEST_PROGRAM;
        st.vArgv = {"qkrdma_test", "-d", "qkrdma0", "-F", "-s", "4096", "-n", "200", "-p", std::to_string(nPort), "-z"};
        if (!bClient) st.vArgv.push_back("--reversed");   // both sides the test's client: refused by both
        if (bClient) st.vArgv.push_back("127.0.0.1");
        st.eStderr = EStderr::Apart;
        const char* pcAsan = std::getenv("ASAN_OPTIONS");
        st.vSetEnv = {{"ASAN_OPTIONS", std::string(pcAsan ? pcAsan : "") + ":detect_leaks=0"},
                      {"QKTOOLS_RDMA_PEER_TIMEOUT", "600"}};
        return st;
    };
    CChildProcess oServer(RunOf(false));
    ASSERT_TRUE(oServer.Started());
    ASSERT_TRUE(WaitServerListening(Dir(), nPort, true)) << oServer.Error();
    CChildProcess oClient(RunOf(true));
    ASSERT_TRUE(oClient.Started());
    oClient.Wait(std::chrono::seconds(kSideBoundSeconds));
    oServer.Wait(std::chrono::seconds(kSideBoundSeconds));
    EXPECT_EQ(oClient.ShellStatus(), 1) << oClient.Error();
    EXPECT_EQ(oServer.ShellStatus(), 1) << oServer.Error();
    const char* pcRefusal = " Both sides are the test's client: give --reversed to both sides or to neither\n";
    ASSERT_NE(oClient.Error().find(pcRefusal), std::string::npos) << oClient.Error();
    ASSERT_NE(oServer.Error().find(pcRefusal), std::string::npos) << oServer.Error();
    EXPECT_EQ(RegistryEntries(Dir()), 0u) << RegistryText(Dir()) << "server " << oServer.Pid() << ", client "
                                          << oClient.Pid();
}

// A process that registered regions and ended without a word (as a kill does): the next process
// to open the device takes them back and says so; a live process's registration stays.
TEST_F(RdmaLeftRegistrationsTest, RegistrationsOfAnEndedProcessAreTakenBackAndSaid)
{
    const T_CHILD_RESULT stGone = RunInChild([&](int) {
        test_params p = EngineParams(SERVER, RC, WRITE);
        test_context c;
        if (const int n = OpenAndCreate(c, p); n != 0) return n;
        ::_exit(0);   // no deregistration, no exit handlers
    });
    ASSERT_EQ(stGone.nStatus, 0) << stGone.sErr;
    const size_t nLeft = RegistryEntries(Dir());
    ASSERT_GT(nLeft, 0u);
    // A live process's record: this test's own.
    std::ofstream(Dir() + "/rdma/mr/999999999") << ::getpid() << " 4096 4096 7 host\n";
    const T_CHILD_RESULT stNext = RunInChild([&](int) {
        test_params p = EngineParams(SERVER, RC, WRITE);
        test_context c;
        if (const int n = OpenAndCreate(c, p); n != 0) return n;
        return destroy_test_resources(&c, &p) == 0 ? 0 : 20;
    });
    ASSERT_EQ(stNext.nStatus, 0) << stNext.sErr;
    EXPECT_NE(stNext.sErr.find("qkrdma0: took back " + std::to_string(nLeft) + " memory registration" +
                               (nLeft == 1 ? "" : "s") + " of processes that ended\n"),
              std::string::npos)
        << stNext.sErr;
    EXPECT_EQ(RegistryEntries(Dir()), 1u);
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/rdma/mr/999999999"));
}

}  // namespace
