#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

} // namespace
