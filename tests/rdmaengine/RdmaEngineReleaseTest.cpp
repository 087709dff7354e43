// What a whole engine run leaves in its process: after a successful run, with the side channel over
// TCP, over the connection manager, or with the test's queue pairs connected by it, and after a run
// whose measurement fails on either side, each process ends with its result and holds the
// descriptors and threads it held before.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "ChildProcess.h"
#include "EngineRunSupport.h"
#include "EngineTestSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaWriteBw.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

// The engine once, after the libraries and the connection manager's one shared device context are
// in place (they stay for the process's life); "fds=N threads=M" of what the run left behind.
int RunAndCount(std::vector<std::string> vArgs, const char* pcFault = "")
{
    if (rdma_interfaces_init(1) != 0) return 30;
    void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
    auto pfnCm = pvLib ? reinterpret_cast<void* (*)()>(::dlsym(pvLib, "qksim_rdma_cm_context")) : nullptr;
    if (pfnCm == nullptr || pfnCm() == nullptr) return 31;
    auto pfnFaults = reinterpret_cast<int (*)(const char*)>(::dlsym(pvLib, "qksim_rdma_set_faults"));
    if (pfnFaults == nullptr) return 32;
    pfnFaults(pcFault);
    const int nFds = DirEntries("/proc/self/fd");
    const int nThreads = DirEntries("/proc/self/task");
    std::vector<char*> v;
    for (std::string& s : vArgs) v.push_back(s.data());
    v.push_back(nullptr);
    const int nRet = write_bw_test_main(static_cast<int>(vArgs.size()), v.data());
    // A joined thread can still be listed for a moment after its join returns: what is left is
    // what is still there once that moment has passed.
    qktest::Eventually([&] { return DirEntries("/proc/self/task") <= nThreads; }, std::chrono::milliseconds(2000));
    std::fprintf(stderr, "left: fds=%d threads=%d\n", DirEntries("/proc/self/fd") - nFds,
                 DirEntries("/proc/self/task") - nThreads);
#ifdef __SANITIZE_ADDRESS__
    __lsan_do_recoverable_leak_check();   // its report goes to standard error
#endif
    return nRet;
}

struct T_RELEASE_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;   // both sides
    const char* pcClientFault = "";   // armed in the client's software device (its N-th send fails)
    int nClient = 0;                  // the client's result
    const char* pcServerFault = "";   // armed in the server's
    int nServer = 0;                  // the server's result
};

void PrintTo(const T_RELEASE_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

constexpr std::chrono::seconds kEndWithin(kSideBoundSeconds);

// A failed results exchange ends the process from inside the run (status 1), leaving nothing to count.
bool EndedInAnExchange(const std::string& strErr)
{
    return strErr.find("left: ") == std::string::npos &&
           strErr.find(" Failed to exchange data between server and clients\n") != std::string::npos;
}

class RdmaEngineReleaseTest : public CSimFixture, public testing::WithParamInterface<T_RELEASE_CASE>
{
};

TEST_P(RdmaEngineReleaseTest, RunLeavesNothingBehind)
{
    const T_RELEASE_CASE& c = GetParam();
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    std::vector<std::string> vArgs = {"qkrdma", "-d", "qkrdma0", "-F", "-p", std::to_string(nPort)};
    vArgs.insert(vArgs.end(), c.vArgs.begin(), c.vArgs.end());
    CSide oServer(Dir(), "server", [&] { return RunAndCount(vArgs, c.pcServerFault); });
    const bool bCm = std::find(c.vArgs.begin(), c.vArgs.end(), "-z") != c.vArgs.end() ||
                     std::find(c.vArgs.begin(), c.vArgs.end(), "-R") != c.vArgs.end();
    ASSERT_TRUE(WaitServerListening(Dir(), nPort, bCm)) << oServer.Err();
    std::vector<std::string> vClient = vArgs;
    vClient.push_back("127.0.0.1");
    CSide oClient(Dir(), "client", [&] { return RunAndCount(vClient, c.pcClientFault); });
    // A side that never ends is stopped and fails the case instead of holding up the suite.
    EXPECT_EQ(oClient.Wait(kEndWithin), c.nClient) << oClient.Out() << oClient.Err();
    if (!EndedInAnExchange(oClient.Err()))
    {
        EXPECT_NE(oClient.Err().find("left: fds=0 threads=0\n"), std::string::npos) << oClient.Err();
    }
    EXPECT_EQ(LeaksBeyondTheDeviceList(oClient.Err()), "") << oClient.Err();
    EXPECT_EQ(oServer.Wait(kEndWithin), c.nServer) << oServer.Out() << oServer.Err();
    if (!EndedInAnExchange(oServer.Err()))
    {
        EXPECT_NE(oServer.Err().find("left: fds=0 threads=0\n"), std::string::npos) << oServer.Err();
    }
    EXPECT_EQ(LeaksBeyondTheDeviceList(oServer.Err()), "") << oServer.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaEngineReleaseTest,
    testing::Values(T_RELEASE_CASE{"SideChannelOverTcp", {"-s", "4096", "-n", "50"}},
                    T_RELEASE_CASE{"SideChannelOverTheConnectionManager", {"-s", "4096", "-n", "50", "-z"}},
                    T_RELEASE_CASE{"QueuePairsConnectedByTheConnectionManager", {"-s", "4096", "-n", "50", "-R"}},
                    T_RELEASE_CASE{"FailedLoopOverTcp", {"-s", "4096", "-n", "50"}, "wc_error 30 12", 1, "", 1},
                    T_RELEASE_CASE{"FailedLoopOverTheConnectionManager", {"-s", "4096", "-n", "50", "-z"}, "wc_error 30 12", 1, "", 1},
                    // With the queue pairs connected by the connection manager a failed side must
                    // not wait for a disconnect that its peer, held in a sync, never makes.
                    T_RELEASE_CASE{"FailedClientLoopWithCmQueuePairs", {"-s", "4096", "-n", "50", "-R"}, "wc_error 30 12", 1, "", 1},
                    T_RELEASE_CASE{"FailedServerLoopWithCmQueuePairs", {"-s", "4096", "-n", "50", "-R", "-b"}, "", 1, "wc_error 30 12", 1}),
    [](const testing::TestParamInfo<T_RELEASE_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
