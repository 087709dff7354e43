// Queue pairs up to the device's max_qp and one past it: each pair of a context holds a number of
// its own, a pair past the limit is refused at creation, and the engine refuses a run that needs
// more pairs than the device allows before it reaches its peer, on each side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "EngineRunSupport.h"
#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

class RdmaQpLimitTest : public qktools::sim::CSimFixture {};

// Every pair the device allows, then one more, then one again once a pair went: the numbers of the
// live pairs never repeat, and the one past the limit is refused as a kernel device refuses it.
TEST_F(RdmaQpLimitTest, DeviceNumbersLivePairsApartAndRefusesOnePastItsLimit)
{
    const T_CHILD_RESULT st = RunInChild([&](int nExtra) {
        if (rdma_interfaces_init(1) != 0) return 2;
        test_params p = EngineParams(SERVER, RC, WRITE);
        ibv_device* pDev = find_ib_device(&p.ib_dev);
        if (pDev == nullptr) return 3;
        ibv_context* pCtx = ibv_open_device(pDev);
        if (pCtx == nullptr) return 4;
        ibv_device_attr stAttr{};
        if (ibv_query_device(pCtx, &stAttr) != 0) return 5;
        ibv_pd* pPd = ibv_alloc_pd(pCtx);
        ibv_cq* pCq = ibv_create_cq(pCtx, 16, nullptr, nullptr, 0);
        if (pPd == nullptr || pCq == nullptr) return 6;
        ibv_qp_init_attr stInit{};
        stInit.send_cq = pCq;
        stInit.recv_cq = pCq;
        stInit.qp_type = IBV_QPT_RC;
        stInit.cap.max_send_wr = 1;
        stInit.cap.max_recv_wr = 1;
        stInit.cap.max_send_sge = 1;
        stInit.cap.max_recv_sge = 1;
        std::vector<ibv_qp*> vQps;
        std::set<uint32_t> setNums;
        for (int i = 0; i < stAttr.max_qp; ++i)
        {
            ibv_qp* pQp = ibv_create_qp(pPd, &stInit);
            if (pQp == nullptr) break;
            vQps.push_back(pQp);
            setNums.insert(pQp->qp_num);
        }
        errno = 0;
        ibv_qp* pPast = ibv_create_qp(pPd, &stInit);
        const int nPastErr = errno;
        // One pair goes; the next is made again, with a number no live pair holds.
        setNums.erase(vQps[7]->qp_num);
        ibv_destroy_qp(vQps[7]);
        ibv_qp* pAgain = ibv_create_qp(pPd, &stInit);
        const bool bAgainFresh = pAgain != nullptr && setNums.count(pAgain->qp_num) == 0;
        WriteText(nExtra, "max=" + std::to_string(stAttr.max_qp) + " created=" + std::to_string(vQps.size()) +
                              " distinct=" + std::to_string(setNums.size() + 1) + " past=" +
                              (pPast == nullptr ? "refused:" + std::to_string(nPastErr) : std::string("created")) +
                               " again=" + (bAgainFresh ? "unique" : "shared"));
        if (pPast != nullptr) ibv_destroy_qp(pPast);
        if (pAgain != nullptr) ibv_destroy_qp(pAgain);
        for (size_t i = 0; i < vQps.size(); ++i)
            if (i != 7) ibv_destroy_qp(vQps[i]);
        ibv_destroy_cq(pCq);
        ibv_dealloc_pd(pPd);
        ibv_close_device(pCtx);
        return 0;
    });
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "max=4096 created=4096 distinct=4096 past=refused:" + std::to_string(ENOMEM) + " again=unique");
}

// A pair made after another went does not take the number of the one that went while others are
// free: a late packet for the pair that held it then finds no pair, not its successor.
TEST_F(RdmaQpLimitTest, FreedNumberIsNotTheNextOneHandedOut)
{
    const T_CHILD_RESULT st = RunInChild([&](int nExtra) {
        if (rdma_interfaces_init(1) != 0) return 2;
        test_params p = EngineParams(SERVER, RC, WRITE);
        ibv_device* pDev = find_ib_device(&p.ib_dev);
        if (pDev == nullptr) return 3;
        ibv_context* pCtx = ibv_open_device(pDev);
        if (pCtx == nullptr) return 4;
        ibv_pd* pPd = ibv_alloc_pd(pCtx);
        ibv_cq* pCq = ibv_create_cq(pCtx, 16, nullptr, nullptr, 0);
        if (pPd == nullptr || pCq == nullptr) return 6;
        ibv_qp_init_attr stInit{};
        stInit.send_cq = pCq;
        stInit.recv_cq = pCq;
        stInit.qp_type = IBV_QPT_RC;
        stInit.cap.max_send_wr = 1;
        stInit.cap.max_recv_wr = 1;
        stInit.cap.max_send_sge = 1;
        stInit.cap.max_recv_sge = 1;
        ibv_qp* apQp[3] = {};
        for (ibv_qp*& pQp : apQp)
            if ((pQp = ibv_create_qp(pPd, &stInit)) == nullptr) return 7;
        const uint32_t nFreed = apQp[1]->qp_num;
        ibv_destroy_qp(apQp[1]);
        apQp[1] = ibv_create_qp(pPd, &stInit);
        if (apQp[1] == nullptr) return 8;
        const uint32_t nNext = apQp[1]->qp_num;
        WriteText(nExtra, nNext == nFreed ? "freed number again"
                          : nNext == apQp[0]->qp_num || nNext == apQp[2]->qp_num ? "live number again"
                                                                                  : "fresh");
        for (ibv_qp* pQp : apQp) ibv_destroy_qp(pQp);
        ibv_destroy_cq(pCq);
        ibv_dealloc_pd(pPd);
        ibv_close_device(pCtx);
        return 0;
    });
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "fresh");
}

struct T_LIMIT_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;   // both sides
    const char* pcSaid;               // on each side's standard error
};

void PrintTo(const T_LIMIT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaQpLimitRunTest : public qktools::sim::CSimFixture, public testing::WithParamInterface<T_LIMIT_CASE> {};

// Both sides given more queue pairs than the device allows end 1 at once, each naming the limit,
// rather than wrapping the device's numbers or waiting out the side channel's bound for a peer
// that never comes.
TEST_P(RdmaQpLimitRunTest, BothSidesRefuseAtOnceNamingTheLimit)
{
    const T_LIMIT_CASE& tc = GetParam();
    const int nPort = FreePort();
    auto fnArgs = [&](bool bClient) {
        std::vector<std::string> v = {"qkrdma", "-F", "-d", "qkrdma0", "-p", std::to_string(nPort), "-n", "5", "-s", "2"};
        v.insert(v.end(), tc.vArgs.begin(), tc.vArgs.end());
        if (bClient) v.push_back("127.0.0.1");
        return v;
    };
    ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "60", 1);
    const auto tStart = std::chrono::steady_clock::now();
    CSide oServer(Dir(), "server", [&] { return RunEngine(fnArgs(false)); });
    CSide oClient(Dir(), "client", [&] { return RunEngine(fnArgs(true)); });
    const int nClient = oClient.Wait(std::chrono::seconds(100));
    const int nServer = oServer.Wait(std::chrono::seconds(100));
    const auto tTook = std::chrono::steady_clock::now() - tStart;
    ::unsetenv("QKTOOLS_RDMA_PEER_TIMEOUT");
    EXPECT_EQ(nServer, 1) << oServer.Err();
    EXPECT_EQ(nClient, 1) << oClient.Err();
    EXPECT_NE(oServer.Err().find(tc.pcSaid), std::string::npos) << oServer.Err();
    EXPECT_NE(oClient.Err().find(tc.pcSaid), std::string::npos) << oClient.Err();
    // Well inside the side channel's bound: neither side waited for the other.
    EXPECT_LT(tTook, std::chrono::seconds(50));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaQpLimitRunTest,
    testing::Values(
        T_LIMIT_CASE{"OnePastTheDevice", {"-q", "4097"},
                     " 4097 queue pairs are more than device qkrdma0 allows (max_qp 4096): give -q 4096 or fewer\n"},
        T_LIMIT_CASE{"WriteImmFourTimesTheDevice", {"--write_with_imm", "-q", "16384"},
                     " 16384 queue pairs are more than device qkrdma0 allows (max_qp 4096): give -q 4096 or fewer\n"},
        T_LIMIT_CASE{"CmWithItsSideChannel", {"-R", "-q", "4096"},
                     " 4097 queue pairs (with the side channel's over rdma_cm) are more than device qkrdma0 allows "
                     "(max_qp 4096): give -q 4095 or fewer\n"},
        // A duplex XRC run makes two pairs for each one asked for: half the device is its limit.
        T_LIMIT_CASE{"DuplexXrcTwiceItsPairs", {"-c", "XRC", "-b", "-q", "2049"},
                     " 4098 queue pairs are more than device qkrdma0 allows (max_qp 4096): give -q 2048 or fewer\n"}),
    [](const testing::TestParamInfo<T_LIMIT_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
