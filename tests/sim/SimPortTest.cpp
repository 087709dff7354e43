#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimPort.h"
#include "SimTestFixture.h"
#include "driver/DevInfoLayout.h"
#include "driver/DeviceQuery.h"
#include "driver/DriverNode.h"
#include "driver/DriverRequest.h"
#include "driver/QueryRecords.h"
#include "driver/RequestCodes.h"
#include "driver/SysPort.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

bool Has(const std::vector<std::string>& v, const std::string& str)
{
    return std::find(v.begin(), v.end(), str) != v.end();
}

/// Puts a port in force for one test and the simulator's back afterwards, whatever the test did.
class CPortInForce
{
public:
    explicit CPortInForce(CKernelPort* pPort) { CSysPort::Install(pPort); }
    ~CPortInForce() { InstallSimPort(); }
    CPortInForce(const CPortInForce&) = delete;
    CPortInForce& operator=(const CPortInForce&) = delete;
};

class CSimPortTest : public CSimFixture
{
};

TEST_F(CSimPortTest, VariableChoosesTheHostAtEveryCall)
{
    std::vector<std::string> vNames;
    ASSERT_EQ(CSysPort::ListDevNodes(vNames), 0);
    EXPECT_TRUE(Has(vNames, "qktools"));
    EXPECT_FALSE(Has(vNames, "null"));

    ::unsetenv("QKTOOLS_SIM");   // the same port now hands everything to the C library
    ASSERT_EQ(CSysPort::ListDevNodes(vNames), 0);
    EXPECT_TRUE(Has(vNames, "null"));
    EXPECT_FALSE(InstallSimPortIfSet());
    ::setenv("QKTOOLS_SIM", Dir().c_str(), 1);
    EXPECT_TRUE(InstallSimPortIfSet());
}

TEST_F(CSimPortTest, DescriptorStaysWithTheHostThatOpenedIt)
{
    const int nFd = qktools_open();
    ASSERT_GE(nFd, 0);
    ::unsetenv("QKTOOLS_SIM");
    T_DEVICE_COUNT st{};
    EXPECT_EQ(RequestChecked(nFd, QK_IOC_DEVICE_NUMBER, st), 0);
    EXPECT_EQ(st.count, 1u);
    qktools_close(nFd);   // the fixture fails the test if the host still counts it
    EXPECT_EQ(Sent(QK_IOC_DEVICE_NUMBER).size(), 1u);
}

TEST_F(CSimPortTest, LibraryAloneNeverMeetsTheSimulator)
{
    CPortInForce oDefault(nullptr);   // no program wired the simulator in
    std::vector<std::string> vNames;
    ASSERT_EQ(CSysPort::ListDevNodes(vNames), 0);
    EXPECT_TRUE(Has(vNames, "null"));
    (void)qktools_get_device_number();   // whatever this machine has, the simulated host hears nothing
    EXPECT_TRUE(Sent().empty());
}

// The driver keeps its view of a host between requests; whatever another process does to the host
// (the tool's edits, a host made over it or in its place) reaches this process's next request.
struct T_CHANGE_CASE
{
    const char* pcName;
    std::vector<std::string> vTool;   // qksim's words after the host directory
    bool bInItsPlace;                 // the old host moved away first, the new one made where it was
    int nDevices;                     // what the next request counts
};

void PrintTo(const T_CHANGE_CASE& st, std::ostream* pos)
{
    *pos << st.pcName;
}

const T_CHANGE_CASE kastChanges[] = {
    {"PlugFromTheTool", {"plug", "--preset", "kw100"}, false, 3},
    {"UnplugFromTheTool", {"unplug", "--dev", "1"}, false, 1},
    {"MissingNodeRuleFromTheTool", {"fault", "--kind", "node_missing"}, false, 0},
    {"HostCreatedOverIt", {"create", "--preset", "kx100", "--cards", "4"}, false, 4},
    {"HostCreatedInItsPlace", {"create", "--preset", "kx100", "--cards", "3"}, true, 3},
};

class CSimPortChangeTest : public CSimFixture, public ::testing::WithParamInterface<T_CHANGE_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 2); }
};

TEST_P(CSimPortChangeTest, NextRequestSeesWhatAnotherProcessDid)
{
    ASSERT_EQ(qktools_get_device_number(), 2);
    ASSERT_EQ(qktools_get_device_number(), 2);   // the host is this process's known one now
    const std::string strAway = Dir() + ".away";
    if (GetParam().bInItsPlace)
        std::filesystem::rename(Dir(), strAway);   // kept, so no file of it can lend its inode to the new host
    std::vector<std::string> vArgs = GetParam().vTool;
    vArgs.insert(vArgs.begin() + 1, Dir());
    const qktest::CChildResult stTool = qktest::RunQksim(vArgs);
    ASSERT_EQ(stTool.nStatus, 0) << stTool.strOut;
    EXPECT_EQ(qktools_get_device_number(), GetParam().nDevices);
    EXPECT_EQ(qktools_get_device_number(), GetParam().nDevices);
    std::error_code ec;
    std::filesystem::remove_all(strAway, ec);
}

// A benchmark tells a program's own time from the driver's: with QKSIM_DRIVER_TIME set, the driver's
// answers to a program are counted in the host, and only then.
TEST_F(CSimPortTest, DriverTimeIsCountedOnlyWhenAsked)
{
    const std::string strOut = Dir() + "/dump.bin";
    // One answer in eight, drawn at random, is timed: a run of a score of answers can draw none, so
    // each case takes runs until one counted, or as many as would all draw none once in 10^9.
    constexpr int kRuns = 8;
    for (const bool bCount : {false, true})
    {
        const uint64_t nBefore = Sim().DriverTime();
        std::vector<std::pair<std::string, std::string>> vEnv;
        if (bCount)
            vEnv.emplace_back("QKSIM_DRIVER_TIME", "1");
        for (int i = 0; i < kRuns && Sim().DriverTime() == nBefore; ++i)
        {
            const qktest::CChildResult stRun =
                qktest::RunProgram({qktest::QkloggerPath(), "--dump", "smcu", "--outfile", strOut}, vEnv);
            ASSERT_EQ(stRun.nStatus, 0) << stRun.strOut;
        }
        if (bCount)
            EXPECT_GT(Sim().DriverTime(), nBefore);
        else
            EXPECT_EQ(Sim().DriverTime(), nBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CSimPortChangeTest, ::testing::ValuesIn(kastChanges),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace
