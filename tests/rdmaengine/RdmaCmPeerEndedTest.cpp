// The software connection manager hears that a connected peer's process ended while the id of that
// connection is being destroyed on another thread. The end is held at the moment the id has been
// found (the device's hold rule); the destroy must wait for the id's state and QP to be written,
// never free them under it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "EngineRunSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

bool Exists(const std::string& s) { return ::access(s.c_str(), F_OK) == 0; }

void WaitExists(const std::string& s)
{
    while (!Exists(s)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Touch(const std::string& s) { std::ofstream oOut(s); }

char TaskState(pid_t nTid)
{
    std::ifstream oIn("/proc/self/task/" + std::to_string(nTid) + "/stat");
    std::string s;
    std::getline(oIn, s);
    const size_t n = s.rfind(')');
    return n != std::string::npos && n + 2 < s.size() ? s[n + 2] : '?';
}

int Faults(const char* pcRules)
{
    void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
    auto pfn = pvLib ? reinterpret_cast<int (*)(const char*)>(::dlsym(pvLib, "qksim_rdma_set_faults")) : nullptr;
    return pfn != nullptr && pfn(pcRules) >= 1 ? 0 : 1;
}

sockaddr_in Loopback(int nPort)
{
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_port = htons(static_cast<uint16_t>(nPort));
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return st;
}

int NextEvent(rdma_event_channel* pCh, rdma_cm_event_type eWant, rdma_cm_id** ppId = nullptr)
{
    rdma_cm_event* pEv = nullptr;
    if (rdma_get_cm_event(pCh, &pEv) != 0) return 1;
    const bool bOk = pEv->event == eWant;
    if (ppId != nullptr) *ppId = pEv->id;
    rdma_ack_cm_event(pEv);
    return bOk ? 0 : 2;
}

class RdmaCmPeerEndedTest : public CSimFixture
{
};

TEST_F(RdmaCmPeerEndedTest, DestroyWaitsForTheEndOfItsPeer)
{
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    const std::string strDir = Dir();
    CSide oServer(strDir, "server", [&]() -> int {
        if (rdma_interfaces_init(1) != 0 || Faults("hold peer_ended 1") != 0) return 30;
        rdma_event_channel* pCh = rdma_create_event_channel();
        rdma_cm_id* pListen = nullptr;
        if (pCh == nullptr || rdma_create_id(pCh, &pListen, nullptr, RDMA_PS_TCP) != 0) return 31;
        sockaddr_in stAddr = Loopback(nPort);
        if (rdma_bind_addr(pListen, reinterpret_cast<sockaddr*>(&stAddr)) != 0 || rdma_listen(pListen, 1) != 0) return 32;
        rdma_cm_id* pId = nullptr;
        if (NextEvent(pCh, RDMA_CM_EVENT_CONNECT_REQUEST, &pId) != 0) return 33;
        rdma_conn_param stParam{};
        if (rdma_accept(pId, &stParam) != 0) return 34;
        Touch(strDir + "/accepted");
        WaitExists(strDir + "/killed");
        rdma_cm_event* pEv = nullptr;
        std::thread oEnd([&] { rdma_get_cm_event(pCh, &pEv); });
        WaitExists(strDir + "/rdma/held-peer_ended");
        std::atomic<pid_t> nTid{0};
        std::atomic<bool> bDestroyed{false};
        std::thread oDestroy([&] {
            nTid = static_cast<pid_t>(::gettid());
            rdma_destroy_id(pId);
            bDestroyed = true;
        });
        // Until the destroy has run through, or sleeps on the held end.
        while (!bDestroyed && (nTid == 0 || TaskState(nTid) != 'S')) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Touch(strDir + "/rdma/release-peer_ended");
        oEnd.join();
        oDestroy.join();
        if (pEv == nullptr || pEv->event != RDMA_CM_EVENT_DISCONNECTED) return 35;
        rdma_ack_cm_event(pEv);
        rdma_destroy_id(pListen);
        rdma_destroy_event_channel(pCh);
        return 0;
    });
    ASSERT_TRUE(WaitServerListening(strDir, nPort, true)) << oServer.Err();
    CSide oClient(strDir, "client", [&]() -> int {
        if (rdma_interfaces_init(1) != 0) return 40;
        rdma_event_channel* pCh = rdma_create_event_channel();
        rdma_cm_id* pId = nullptr;
        if (pCh == nullptr || rdma_create_id(pCh, &pId, nullptr, RDMA_PS_TCP) != 0) return 41;
        sockaddr_in stAddr = Loopback(nPort);
        if (rdma_resolve_addr(pId, nullptr, reinterpret_cast<sockaddr*>(&stAddr), 2000) != 0) return 42;
        if (NextEvent(pCh, RDMA_CM_EVENT_ADDR_RESOLVED) != 0) return 43;
        if (rdma_resolve_route(pId, 2000) != 0 || NextEvent(pCh, RDMA_CM_EVENT_ROUTE_RESOLVED) != 0) return 44;
        rdma_conn_param stParam{};
        if (rdma_connect(pId, &stParam) != 0) return 45;
        ::pause();   // connected until the test kills it
        return 46;
    });
    while (!Exists(strDir + "/accepted"))
    {
        ASSERT_EQ(::kill(oServer.Pid(), 0), 0) << oServer.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    oClient.Kill();
    Touch(strDir + "/killed");
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_EQ(oServer.Err().find("Sanitizer"), std::string::npos) << oServer.Err();
}

}  // namespace
