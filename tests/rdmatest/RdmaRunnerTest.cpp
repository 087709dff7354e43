// The test runner: the engine's command line it builds from a request, the checks that refuse a
// request before anything runs, and its boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RdmaTestSupport.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaRunner.h"

namespace {

// Shared by the tests: a refused run never reaches the engine and leaves the old contents here, so
// a test clears this before a run whose arguments it checks.
std::vector<std::string> g_vSeen;
int g_nEngineResult = 0;

// Stands in for the real engine and copies the arguments into strings, so they can be compared
// after the runner has returned. The 99 matches no expected result, so an argv without its closing
// null pointer fails the result check.
int RecordingEngine(int argc, char* argv[])
{
    g_vSeen.assign(argv, argv + argc);
    return argv[argc] == nullptr ? g_nEngineResult : 99;
}

struct T_RUNNER_CASE
{
    const char* pcName;
    uint64_t nSize;
    const char* pcDev;
    int nClient;
    const char* pcServer;
    int nInfinite;
    std::vector<std::string> vExtra;
    int nExpect;                       // the runner's result
    std::vector<std::string> vArgs;    // what the engine got; empty when it never ran
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of the raw bytes of the struct.
void PrintTo(const T_RUNNER_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

std::unique_ptr<T_RDMA_TEST_PARAM> Request(const T_RUNNER_CASE& c)
{
    auto p = std::make_unique<T_RDMA_TEST_PARAM>();
    std::memset(p.get(), 0, sizeof(T_RDMA_TEST_PARAM));
    p->type = 1;
    p->size = c.nSize;
    // The record is zeroed: a name of the field's size fills it without a terminator.
    std::memcpy(p->dev_name, c.pcDev, std::min(std::strlen(c.pcDev), sizeof(p->dev_name)));
    p->is_client = c.nClient;
    // Unlike the device name, this copy stops one byte short, so the zeroed record always leaves a
    // terminator.
    std::memcpy(p->server_name, c.pcServer, std::min(std::strlen(c.pcServer), sizeof(p->server_name) - 1));
    p->run_infinitely = c.nInfinite;
    // The count is stored uncapped while the loop below stops at the array's end, so a case can
    // announce more arguments than the record holds without writing past it.
    p->extra_argc = static_cast<int32_t>(c.vExtra.size());
    for (size_t i = 0; i < c.vExtra.size() && i < RDMA_EXTRA_ARGS_MAX; ++i)
        std::memcpy(p->extra_argv[i], c.vExtra[i].c_str(), std::min<size_t>(c.vExtra[i].size(), RDMA_EXTRA_ARG_SIZE - 1));
    return p;
}

class RdmaRunnerArgsTest : public testing::TestWithParam<T_RUNNER_CASE> {};

TEST_P(RdmaRunnerArgsTest, EngineGetsTheBuiltCommandLine)
{
    const T_RUNNER_CASE& c = GetParam();
    auto p = Request(c);
    // Without this, a refused case would be compared with the arguments of the case before it.
    g_vSeen.clear();
    g_nEngineResult = 0;
    const rdma_engine_fn pfnOld = rdma_set_engine_function(RecordingEngine);
    const int nRet = rdma_test_run(0, p.get(), nullptr);
    // Restored before the checks, so the recording engine does not stay installed for later tests.
    rdma_set_engine_function(pfnOld);
    EXPECT_EQ(nRet, c.nExpect);
    EXPECT_EQ(g_vSeen, c.vArgs);
}

// These strings must stay above the case table: it keeps their c_str() pointers, and objects in
// one source file are initialized in order of definition.
const std::string k31(31, 'x');
const std::string k32(32, 'x');
const std::string k36(36, 'd');
const std::vector<std::string> k55(55, "-x");

std::vector<std::string> Fixed(const std::string& strDev, std::vector<std::string> vMore = {})
{
    // The first element is the empty program name. The size is fixed at 65536, so a case with
    // another size has to spell out its whole list.
    std::vector<std::string> v = {"", "-s", "65536", "-F", "-d", strDev, "--report_gbits"};
    v.insert(v.end(), vMore.begin(), vMore.end());
    return v;
}

std::vector<std::string> With55()
{
    // Seven fixed arguments plus --run_infinitely and the server address make 9, and the 55 extras
    // bring the total to exactly 64. One more extra gives the 65 that the table expects to be
    // refused.
    std::vector<std::string> v = Fixed("qk0", {"--run_infinitely", "10.0.0.2"});
    v.insert(v.end(), k55.begin(), k55.end());
    return v;
}

// Refused cases pair -1 with an empty list, which proves that the engine was not called. Names are
// tried on both sides of the limit: 31 characters pass, 32 do not, and 36 leave the device field
// without a terminator.
const T_RUNNER_CASE g_astRunnerCases[] = {
    {"Server", 65536, "qk0", 0, "", 0, {}, 0, Fixed("qk0")},
    {"OtherThanOneIsAServer", 65536, "qk0", 2, "10.0.0.2", 0, {}, 0, Fixed("qk0")},
    {"ClientEndlessWithExtras", 65536, "qk0", 1, "10.0.0.2", 1, {"-D", "3"}, 0,
     Fixed("qk0", {"--run_infinitely", "10.0.0.2", "-D", "3"})},
    {"LargestSize", UINT64_MAX, "qk0", 0, "", 0, {}, 0,
     {"", "-s", "18446744073709551615", "-F", "-d", "qk0", "--report_gbits"}},
    {"ThirtyOneCharactersFit", 65536, k31.c_str(), 1, k31.c_str(), 0, {k31}, 0, Fixed(k31, {k31, k31})},
    {"AllSixtyFourSlots", 65536, "qk0", 1, "10.0.0.2", 1, k55, 0, With55()},
    {"SixtyFiveArgumentsRefused", 65536, "qk0", 1, "10.0.0.2", 1, std::vector<std::string>(56, "-x"), -1, {}},
    {"ExtraArgumentOfThirtyTwoRefused", 65536, "qk0", 0, "", 0, {k32}, -1, {}},
    {"DeviceNameOfThirtyTwoRefused", 65536, k32.c_str(), 0, "", 0, {}, -1, {}},
    {"UnterminatedDeviceNameRefused", 65536, k36.c_str(), 0, "", 0, {}, -1, {}},
};

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, RdmaRunnerArgsTest, testing::ValuesIn(g_astRunnerCases),
                         [](const testing::TestParamInfo<T_RUNNER_CASE>& i) { return std::string(i.param.pcName); });

TEST(RdmaRunnerTest, EngineResultPassesThroughAndNegativeCountIsRefused)
{
    auto p = Request({"", 4096, "qk0", 0, "", 0, {}, 0, {}});
    const rdma_engine_fn pfnOld = rdma_set_engine_function(RecordingEngine);
    // A nonzero value other than -1 shows that the result comes from the engine and not from a
    // refusal. The table test sets this back to 0 for itself.
    g_nEngineResult = 1;
    EXPECT_EQ(rdma_test_run(0, p.get(), nullptr), 1);
    p->extra_argc = -1;
    g_vSeen.clear();
    EXPECT_EQ(rdma_test_run(0, p.get(), nullptr), -1);
    EXPECT_TRUE(g_vSeen.empty());
    rdma_set_engine_function(pfnOld);
}

// Without a device the runner has no name to give: it refuses instead of running without one.
TEST(RdmaRunnerTest, NoDeviceAndNoNameRefusesBothTests)
{
    const auto st = qktest::RunInChild([](int) {
        rdma_set_engine_function(RecordingEngine);
        auto p = std::make_unique<T_RDMA_TEST_PARAM>();
        std::memset(p.get(), 0, sizeof(T_RDMA_TEST_PARAM));
        p->type = 1;
        p->size = 65536;
        // Each failing step returns its own number, so the status tells which call went wrong.
        if (rdma_test_run(0, p.get(), nullptr) != -1 || !g_vSeen.empty()) return 10;
        T_RDMA_LOOP_RESULT astResult[1];
        p->type = 2;
        if (rdma_test_run(0, p.get(), astResult) != -1) return 11;
        std::strcpy(p->dev_name, "qk_device_long_name");
        if (rdma_test_run(0, p.get(), astResult) != -1) return 12;
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sOut << st.sErr;
    // One line per call, in order: type 1 without a name, type 2 without a name, then type 2 with
    // a name that matches no device. The empty name explains the space before the full stop.
    EXPECT_EQ(st.sOut,
              "[ERROR] Can not find an RDMA device.\n"
              "[ERROR] Can not find ifname .\n"
              "[ERROR] Can not find ifname qk_device_long_name.\n");
}

// A loader failure is the runner's failure, not an exception in its caller.
TEST(RdmaRunnerTest, MissingLibibverbsIsCaughtAtTheBoundary)
{
    const auto st = qktest::RunInChild([](int) {
        *load_ibverbs_names() = {"/nonexistent/qk/libibverbs.so", nullptr};
        auto p = std::make_unique<T_RDMA_TEST_PARAM>();
        std::memset(p.get(), 0, sizeof(T_RDMA_TEST_PARAM));
        p->size = 4096;
        T_RDMA_LOOP_RESULT astResult[1];
        // Both test types must turn the failed load into -1; an exception escaping from either
        // would keep the child from returning 0.
        for (int nType : {1, 2})
        {
            p->type = nType;
            // Gives 11 for type 1 and 12 for type 2.
            if (rdma_test_run(0, p.get(), astResult) != -1) return 10 + nType;
        }
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sOut << st.sErr;
}

}  // namespace
