// The runner with the names it reads and writes back, on the software RDMA device: a request whose
// name has no terminator, and a first device whose name does not fit the request's field, are
// refused before either test runs, and the request is left as it came.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../rdmatest/RdmaTestSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaRunner.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

class RdmaRunnerDeviceTest : public CSimFixture
{
protected:
    // The host/device test's request of a client whose server never answers (nothing listens).
    static std::unique_ptr<T_RDMA_TEST_PARAM> Request(int nType)
    {
        auto p = std::make_unique<T_RDMA_TEST_PARAM>();
        std::memset(p.get(), 0, sizeof(T_RDMA_TEST_PARAM));
        p->type = nType;
        p->size = 8192;
        p->card_addr = 0x400000;
        p->is_client = 1;
        std::strcpy(p->server_name, "127.0.0.1");
        p->tcp_port = 1;
        return p;
    }
    // Runs the request in a child; its standard output, and "same" when the request came back as it went.
    T_CHILD_RESULT Run(const T_RDMA_TEST_PARAM& stSent)
    {
        return RunInChild([&](int nExtra) {
            qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::ERROR);
            auto p = std::make_unique<T_RDMA_TEST_PARAM>(stSent);
            T_RDMA_LOOP_RESULT astResult[1];
            const int nRet = rdma_test_run(0, p.get(), astResult);
            WriteText(nExtra, std::to_string(nRet) + (std::memcmp(p.get(), &stSent, sizeof(stSent)) == 0 ? " same" : " changed"));
            return 0;
        });
    }
};

TEST_F(RdmaRunnerDeviceTest, FirstDeviceNameThatDoesNotFitTheRequestIsRefused)
{
    const std::string strLong(40, 'n');
    std::filesystem::create_directories(Dir() + "/rdma");
    std::ofstream(Dir() + "/rdma/device-name") << strLong << "\n";
    for (int nType : {1, 2})
    {
        SCOPED_TRACE(nType);
        const T_CHILD_RESULT st = Run(*Request(nType));
        EXPECT_EQ(st.nStatus, 0) << st.sErr;
        EXPECT_EQ(st.sExtra, "-1 same") << st.sOut;
        EXPECT_NE(st.sOut.find(strLong), std::string::npos) << st.sOut;
    }
}

// What the runner returns, and what the caller reads, when a test cannot run: the engine test
// gets the name as given and returns its own failure (1); the host/device test looks the name up
// itself (-1), and a client without a server ends with -2.
struct T_FAILED_RUN_CASE
{
    const char* pcName;
    int nType;
    const char* pcDevice;
    const char* pcExtra;    // result, and whether the request came back as sent
    const char* pcOut;      // standard output ends with this
    const char* pcErr;      // standard error holds this
};

void PrintTo(const T_FAILED_RUN_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaRunnerFailedRunTest : public RdmaRunnerDeviceTest, public testing::WithParamInterface<T_FAILED_RUN_CASE> {};

TEST_P(RdmaRunnerFailedRunTest, ResultAndMessage)
{
    const T_FAILED_RUN_CASE& c = GetParam();
    auto p = Request(c.nType);
    std::strcpy(p->dev_name, c.pcDevice);
    const T_CHILD_RESULT st = Run(*p);
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, c.pcExtra) << st.sOut << st.sErr;
    const std::string sOutTail(c.pcOut);
    EXPECT_TRUE(st.sOut.size() >= sOutTail.size() && st.sOut.compare(st.sOut.size() - sOutTail.size(), sOutTail.size(), sOutTail) == 0)
        << st.sOut;
    EXPECT_NE(st.sErr.find(c.pcErr), std::string::npos) << st.sErr;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaRunnerFailedRunTest,
    testing::Values(T_FAILED_RUN_CASE{"EngineWithAnUnknownDevice", 1, "nosuchdev", "1 same", "",
                                      " Unable to find the Infiniband/RoCE device\n"},
                    T_FAILED_RUN_CASE{"HostDeviceWithAnUnknownDevice", 2, "nosuchdev", "-1 same",
                                      "[ERROR] Can not find ifname nosuchdev.\n", ""},
                    T_FAILED_RUN_CASE{"HostDeviceClientWithoutAServer", 2, "", "-2 changed", "[ERROR:] Connect failed!\n", ""}),
    [](const testing::TestParamInfo<T_FAILED_RUN_CASE>& i) { return std::string(i.param.pcName); });

TEST_F(RdmaRunnerDeviceTest, UnterminatedDeviceNameIsRefusedBeforeTheHostDeviceTestLooksForIt)
{
    auto p = Request(2);
    std::memset(p->dev_name, 'd', sizeof(p->dev_name));
    const T_CHILD_RESULT st = Run(*p);
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "-1 same");
    EXPECT_EQ(st.sOut, "[ERROR:] rdma_test_run: dev_name or server_name does not end within its field\n");
}

}  // namespace
