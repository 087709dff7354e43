// A failure injected at each creation step of the verbs resources in turn: everything created
// before it is released, in reverse order, and nothing leaks. The software device records every
// creation and release; the record must unwind like a stack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace qktest;

struct T_FAULT_CASE
{
    const char* pcName;
    const char* pcFault;   // the host's fault switch
    int nCreatedBefore;    // objects alive when the step fails
    int nEventDriven;
    int nNoLock;
    int nUseSrq;
};

std::ostream& operator<<(std::ostream& os, const T_FAULT_CASE& st) { return os << st.pcName; }

class RdmaTeardownTest : public qktools::sim::CSimFixture, public ::testing::WithParamInterface<T_FAULT_CASE>
{
};

// "ok" when every release undoes the latest live creation and none is left; else the first
// line out of order, or what stayed alive. The count of creations before the first release.
std::string Unwinds(const std::string& strTrace, int& nCreatedBefore)
{
    std::vector<std::string> vLive;
    std::istringstream is(strTrace);
    nCreatedBefore = -1;
    for (std::string s; std::getline(is, s);)
    {
        if (s.empty() || (s[0] != '+' && s[0] != '-')) continue;
        if (s[0] == '+')
        {
            vLive.push_back(s.substr(1));
            continue;
        }
        if (nCreatedBefore < 0) nCreatedBefore = static_cast<int>(vLive.size());
        if (vLive.empty() || vLive.back() != s.substr(1)) return "out of order: " + s;
        vLive.pop_back();
    }
    if (nCreatedBefore < 0) nCreatedBefore = static_cast<int>(vLive.size());
    return vLive.empty() ? "ok" : "alive: " + vLive.back();
}

int FailingSetUp(const T_FAULT_CASE& tc, int nExtra)
{
    test_params p = EngineParams(SERVER, RC, SEND);
    p.qp_count = 2;
    p.event_driven = tc.nEventDriven;
    p.no_lock = tc.nNoLock;
    p.use_srq = tc.nUseSrq;
    test_context c;
    if (rdma_interfaces_init(1) != 0) return 2;
    auto pfnEnable = Hook<void (*)(int)>("qksim_rdma_trace_enable");
    auto pfnTake = Hook<size_t (*)(char*, size_t)>("qksim_rdma_trace_take");
    if (pfnEnable == nullptr || pfnTake == nullptr) return 3;
    pfnEnable(1);
    memset(&c, 0, sizeof(c));
    ibv_device* pDev = nullptr;
    {
#if defined(__SANITIZE_ADDRESS__)
        // The device list is never freed (the loader offers no call for it): once a run, not a
        // failure path's leak.
        __lsan::ScopedDisabler oListNotFreed;
#endif
        pDev = find_ib_device(&p.ib_dev);
    }
    if (pDev == nullptr) return 4;
    c.context = open_ib_device(pDev, &p);
    int nStep = 5;
    if (c.context != nullptr && check_comp_vector(c.context, &p) == 0 && alloc_test_arrays(&c, &p) == 0)
        nStep = create_test_resources(&c, &p) != 0 ? 7 : 0;
    // What the caller does after the failed step: the device and the arrays are its own.
    if (c.context != nullptr) ibv_close_device(c.context);
    free_test_arrays(&c, &p);
    free(p.ib_dev);
    std::vector<char> vTrace(1 << 16);
    pfnTake(vTrace.data(), vTrace.size());
    WriteText(nExtra, std::to_string(nStep) + "\n" + vTrace.data());
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) return 9;
#endif
    return 0;
}

TEST_P(RdmaTeardownTest, EarlierStepsReleasedInReverse)
{
    const T_FAULT_CASE tc = GetParam();
    std::filesystem::create_directories(Dir() + "/rdma");
    std::ofstream(Dir() + "/rdma/faults") << tc.pcFault << "\n";
    const T_CHILD_RESULT st = RunInChild([&](int nExtra) { return FailingSetUp(tc, nExtra); });
    ASSERT_EQ(st.nStatus, 0) << st.sOut << st.sErr;
    const size_t nEol = st.sExtra.find('\n');
    ASSERT_NE(nEol, std::string::npos);
    EXPECT_EQ(st.sExtra.substr(0, nEol), "7") << "the resources step must fail\n" << st.sErr;
    int nCreated = 0;
    EXPECT_EQ(Unwinds(st.sExtra.substr(nEol + 1), nCreated), "ok") << st.sExtra;
    EXPECT_EQ(nCreated, tc.nCreatedBefore) << st.sExtra;
}

// The creation order: completion channels, PD, thread domain, parent domain, one MR per QP
// buffer, send and receive CQs, SRQ, then each QP and its move to INIT.
INSTANTIATE_TEST_SUITE_P(
    Steps, RdmaTeardownTest,
    ::testing::Values(T_FAULT_CASE{"SecondCompChannel", "fail ibv_create_comp_channel 2 12", 1, 1, 0, 0},
                      T_FAULT_CASE{"Pd", "fail ibv_alloc_pd 1 12", 0, 0, 0, 0},
                      T_FAULT_CASE{"PdAfterChannels", "fail ibv_alloc_pd 1 12", 2, 1, 0, 0},
                      T_FAULT_CASE{"Td", "fail ibv_alloc_td 1 12", 1, 0, 1, 0},
                      T_FAULT_CASE{"ParentDomain", "fail ibv_alloc_parent_domain 1 12", 2, 0, 1, 0},
                      T_FAULT_CASE{"Mr", "fail ibv_reg_mr 1 12", 1, 0, 0, 0},
                      T_FAULT_CASE{"SendCq", "fail ibv_create_cq_ex 1 12", 2, 0, 0, 0},
                      T_FAULT_CASE{"RecvCq", "fail ibv_create_cq_ex 2 12", 3, 0, 0, 0},
                      T_FAULT_CASE{"RecvCqOfTheFallback", "fail ibv_create_cq_ex 1 95\nfail ibv_create_cq 2 12", 3, 0, 0, 0},
                      T_FAULT_CASE{"Srq", "fail ibv_create_srq 1 12", 4, 0, 0, 1},
                      T_FAULT_CASE{"FirstQp", "fail ibv_create_qp_ex 1 12", 4, 0, 0, 0},
                      T_FAULT_CASE{"SecondQp", "fail ibv_create_qp_ex 2 12", 5, 0, 0, 0},
                      T_FAULT_CASE{"SecondQpToInit", "fail ibv_modify_qp 2 22", 6, 0, 0, 0},
                      T_FAULT_CASE{"EverythingWithSrqAndDomains", "fail ibv_modify_qp 2 22", 11, 1, 1, 1}),
    [](const auto& stInfo) { return std::string(stInfo.param.pcName); });

}  // namespace
