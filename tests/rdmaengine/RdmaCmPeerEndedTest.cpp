// The ends the software connection manager answers for. First: it hears that a connected peer's
// process ended while the id of that connection is being destroyed on another thread. The end is held at the moment the id has been
// found (the device's hold rule); the destroy must wait for the id's state and QP to be written,
// never free them under it. What the race leaves is checked as well as the sanitizer's word, so
// that an optimised build, where a use after free goes unseen, fails too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "EngineRunSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

// Far beyond any wait of a loaded machine: a step that has not come by then never will.
constexpr auto kHang = std::chrono::seconds(60);

bool Exists(const std::string& s) { return ::access(s.c_str(), F_OK) == 0; }

bool WaitExists(const std::string& s)
{
    const auto tEnd = std::chrono::steady_clock::now() + kHang;
    while (!Exists(s))
    {
        if (std::chrono::steady_clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Touch(const std::string& s) { std::ofstream oOut(s); }

// The span of the connection manager's library in this process, its zeroed data included: where
// its lock lives.
std::pair<uintptr_t, uintptr_t> CmLibrarySpan()
{
    Dl_info stInfo{};
    void* pvLib = ::dlopen("librdmacm.so", RTLD_LAZY | RTLD_NOLOAD);
    void* pv = pvLib != nullptr ? ::dlsym(pvLib, "rdma_destroy_id") : nullptr;
    char acReal[PATH_MAX];
    if (pv == nullptr || ::dladdr(pv, &stInfo) == 0 || ::realpath(stInfo.dli_fname, acReal) == nullptr) return {0, 0};
    std::ifstream oMaps("/proc/self/maps");
    uintptr_t nLo = 0, nHi = 0;
    for (std::string strLine; std::getline(oMaps, strLine);)
    {
        std::istringstream oLine(strLine);
        std::string strRange, strPerm, strOff, strDev, strInode, strPath;
        oLine >> strRange >> strPerm >> strOff >> strDev >> strInode >> strPath;
        const uintptr_t nStart = std::stoull(strRange.substr(0, strRange.find('-')), nullptr, 16);
        const uintptr_t nEnd = std::stoull(strRange.substr(strRange.find('-') + 1), nullptr, 16);
        if (strPath == acReal)
        {
            nLo = nLo == 0 ? nStart : std::min(nLo, nStart);
            nHi = std::max(nHi, nEnd);
        }
        else if (strPath.empty() && nHi != 0 && nStart == nHi)
            nHi = nEnd;   // the library's zeroed data past its file
    }
    return {nLo, nHi};
}

// Whether thread nTid sleeps on a lock word inside the span: a futex wait there, not any sleep.
bool SleepsOnLockIn(pid_t nTid, std::pair<uintptr_t, uintptr_t> tSpan)
{
    std::ifstream oIn("/proc/self/task/" + std::to_string(nTid) + "/syscall");
    long nCall = -1;
    std::string strWord;
    if (!(oIn >> nCall >> strWord) || nCall != SYS_futex) return false;
    const uintptr_t nAddr = std::stoull(strWord, nullptr, 16);
    return nAddr >= tSpan.first && nAddr < tSpan.second;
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

// A client's id on a channel of its own, its connect to the port sent: 0, or the failing step.
int Connect(int nPort, rdma_event_channel*& pCh, rdma_cm_id*& pId)
{
    if (rdma_interfaces_init(1) != 0) return 40;
    pCh = rdma_create_event_channel();
    if (pCh == nullptr || rdma_create_id(pCh, &pId, nullptr, RDMA_PS_TCP) != 0) return 41;
    sockaddr_in stAddr = Loopback(nPort);
    if (rdma_resolve_addr(pId, nullptr, reinterpret_cast<sockaddr*>(&stAddr), 2000) != 0) return 42;
    if (NextEvent(pCh, RDMA_CM_EVENT_ADDR_RESOLVED) != 0) return 43;
    if (rdma_resolve_route(pId, 2000) != 0 || NextEvent(pCh, RDMA_CM_EVENT_ROUTE_RESOLVED) != 0) return 44;
    rdma_conn_param stParam{};
    return rdma_connect(pId, &stParam) != 0 ? 45 : 0;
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
        // A QP of its own, which the end moves to error under the lock.
        ibv_pd* pPd = ibv_alloc_pd(pId->verbs);
        ibv_cq* pCq = pPd != nullptr ? ibv_create_cq(pId->verbs, 4, nullptr, nullptr, 0) : nullptr;
        ibv_qp_init_attr stQpAttr{};
        stQpAttr.send_cq = stQpAttr.recv_cq = pCq;
        stQpAttr.qp_type = IBV_QPT_RC;
        stQpAttr.cap.max_send_wr = stQpAttr.cap.max_recv_wr = 1;
        stQpAttr.cap.max_send_sge = stQpAttr.cap.max_recv_sge = 1;
        if (pCq == nullptr || rdma_create_qp(pId, pPd, &stQpAttr) != 0) return 47;
        ibv_qp* pQp = pId->qp;
        const uintptr_t nIdAt = reinterpret_cast<uintptr_t>(pId);
        const auto tSpan = CmLibrarySpan();
        if (tSpan.second == 0) return 38;
        rdma_conn_param stParam{};
        if (rdma_accept(pId, &stParam) != 0) return 34;
        Touch(strDir + "/accepted");
        if (!WaitExists(strDir + "/killed")) return 36;
        rdma_cm_event* pEv = nullptr;
        std::thread oEnd([&] { rdma_get_cm_event(pCh, &pEv); });
        if (!WaitExists(strDir + "/rdma/held-peer_ended"))
        {
            Touch(strDir + "/rdma/release-peer_ended");
            oEnd.join();
            return 37;
        }
        std::atomic<pid_t> nTid{0};
        std::atomic<bool> bDestroyed{false};
        std::thread oDestroy([&] {
            nTid = static_cast<pid_t>(::gettid());
            rdma_destroy_id(pId);
            bDestroyed = true;
        });
        // Until the destroy waits on the library's lock, which the held end keeps, or has run
        // through without it.
        const auto tEnd = std::chrono::steady_clock::now() + kHang;
        bool bWaited = false;
        while (!bDestroyed && !(bWaited = nTid != 0 && SleepsOnLockIn(nTid, tSpan)) &&
               std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The destroy may not have passed the end that holds the id.
        const bool bEarly = bDestroyed;
        Touch(strDir + "/rdma/release-peer_ended");
        oEnd.join();
        oDestroy.join();
        if (bEarly || !bWaited)
        {
            std::fprintf(stderr, "the destroy %s\n", bEarly ? "ran through while the end held the id" : "never waited on the lock");
            return 39;
        }
        if (pEv == nullptr || pEv->event != RDMA_CM_EVENT_DISCONNECTED || reinterpret_cast<uintptr_t>(pEv->id) != nIdAt) return 35;
        rdma_ack_cm_event(pEv);
        // The end wrote the connection's QP to error before the id went.
        ibv_qp_attr stAttr{};
        ibv_qp_init_attr stInit{};
        if (ibv_query_qp(pQp, &stAttr, IBV_QP_STATE, &stInit) != 0 || stAttr.qp_state != IBV_QPS_ERR)
        {
            std::fprintf(stderr, "the QP of the ended connection is in state %d, not in error\n", stAttr.qp_state);
            return 50;
        }
        if (ibv_destroy_qp(pQp) != 0 || ibv_destroy_cq(pCq) != 0 || ibv_dealloc_pd(pPd) != 0) return 51;
        rdma_destroy_id(pListen);
        rdma_destroy_event_channel(pCh);
        return 0;
    });
    ASSERT_TRUE(WaitServerListening(strDir, nPort, true)) << oServer.Err();
    CSide oClient(strDir, "client", [&]() -> int {
        rdma_event_channel* pCh = nullptr;
        rdma_cm_id* pId = nullptr;
        if (const int n = Connect(nPort, pCh, pId); n != 0) return n;
        ::pause();   // connected until the test kills it
        return 46;
    });
    ASSERT_TRUE(WaitExists(strDir + "/accepted")) << oServer.Err();
    oClient.Kill();
    Touch(strDir + "/killed");
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
    EXPECT_EQ(oServer.Err().find("Sanitizer"), std::string::npos) << oServer.Err();
}

// Then: a listener or a channel that ends with a connect request still queued on it answers that
// request with the reject of a service no longer listened on, as the kernel's CM does, even when
// nothing reads the channel again. The listener's process lives on, so that the end of its process
// cannot be what rejects the request.
enum class EEnd { Listener, Channel };

class RdmaCmQueuedRequestTest : public CSimFixture, public ::testing::WithParamInterface<EEnd>
{
};

TEST_P(RdmaCmQueuedRequestTest, IsRejectedWhenItsListenerEnds)
{
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    const std::string strDir = Dir();
    CSide oServer(strDir, "server", [&]() -> int {
        if (rdma_interfaces_init(1) != 0) return 30;
        rdma_event_channel* pCh = rdma_create_event_channel();
        rdma_cm_id* pListen = nullptr;
        if (pCh == nullptr || rdma_create_id(pCh, &pListen, nullptr, RDMA_PS_TCP) != 0) return 31;
        sockaddr_in stAddr = Loopback(nPort);
        if (rdma_bind_addr(pListen, reinterpret_cast<sockaddr*>(&stAddr)) != 0 || rdma_listen(pListen, 1) != 0) return 32;
        pollfd stFd{pCh->fd, POLLIN, 0};   // the request is queued, unread
        if (::poll(&stFd, 1, static_cast<int>(std::chrono::milliseconds(kHang).count())) != 1) return 33;
        if (GetParam() == EEnd::Listener)
            rdma_destroy_id(pListen);
        else
            rdma_destroy_event_channel(pCh);   // its listener with it: the id is not used again
        return WaitExists(strDir + "/finished") ? 0 : 34;
    });
    ASSERT_TRUE(WaitServerListening(strDir, nPort, true)) << oServer.Err();
    CSide oClient(strDir, "client", [&]() -> int {
        rdma_event_channel* pCh = nullptr;
        rdma_cm_id* pId = nullptr;
        if (const int n = Connect(nPort, pCh, pId); n != 0) return n;
        pollfd stFd{pCh->fd, POLLIN, 0};
        if (::poll(&stFd, 1, static_cast<int>(std::chrono::milliseconds(kHang).count())) != 1)
        {
            std::fprintf(stderr, "no answer to the request\n");
            return 46;
        }
        rdma_cm_event* pEv = nullptr;
        if (rdma_get_cm_event(pCh, &pEv) != 0) return 47;
        const bool bRejected = pEv->event == RDMA_CM_EVENT_REJECTED && pEv->status == 8;
        std::fprintf(stderr, "event %d status %d\n", static_cast<int>(pEv->event), pEv->status);
        rdma_ack_cm_event(pEv);
        rdma_destroy_id(pId);
        rdma_destroy_event_channel(pCh);
        return bRejected ? 0 : 48;
    });
    EXPECT_EQ(oClient.Wait(), 0) << oClient.Err();
    Touch(strDir + "/finished");
    EXPECT_EQ(oServer.Wait(), 0) << oServer.Err();
}

INSTANTIATE_TEST_SUITE_P(Ends, RdmaCmQueuedRequestTest, ::testing::Values(EEnd::Listener, EEnd::Channel),
                         [](const auto& o) { return std::string(o.param == EEnd::Listener ? "Listener" : "Channel"); });

// What the end of a listener took off the channel for another id of it (here a local event) is
// still read from the channel, in its order, before anything that comes later.
TEST_F(RdmaCmQueuedRequestTest, OtherMessagesOfTheChannelOutliveTheListener)
{
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    CSide oSide(Dir(), "side", [&]() -> int {
        if (rdma_interfaces_init(1) != 0) return 30;
        rdma_event_channel* pCh = rdma_create_event_channel();
        rdma_cm_id* pListen = nullptr;
        rdma_cm_id* pOther = nullptr;
        if (pCh == nullptr || rdma_create_id(pCh, &pListen, nullptr, RDMA_PS_TCP) != 0 ||
            rdma_create_id(pCh, &pOther, nullptr, RDMA_PS_TCP) != 0)
            return 31;
        sockaddr_in stAddr = Loopback(nPort);
        if (rdma_bind_addr(pListen, reinterpret_cast<sockaddr*>(&stAddr)) != 0 || rdma_listen(pListen, 1) != 0) return 32;
        if (rdma_resolve_addr(pOther, nullptr, reinterpret_cast<sockaddr*>(&stAddr), 2000) != 0) return 33;
        pollfd stFd{pCh->fd, POLLIN, 0};   // the event is queued, unread
        if (::poll(&stFd, 1, static_cast<int>(std::chrono::milliseconds(kHang).count())) != 1) return 34;
        rdma_destroy_id(pListen);
        // Nothing more comes: a channel that had lost the event would say so at once.
        if (::fcntl(pCh->fd, F_SETFL, ::fcntl(pCh->fd, F_GETFL) | O_NONBLOCK) != 0) return 35;
        rdma_cm_id* pGot = nullptr;
        if (NextEvent(pCh, RDMA_CM_EVENT_ADDR_RESOLVED, &pGot) != 0 || pGot != pOther)
        {
            std::fprintf(stderr, "the address event of the other id was lost\n");
            return 36;
        }
        rdma_destroy_id(pOther);
        rdma_destroy_event_channel(pCh);
        return 0;
    });
    EXPECT_EQ(oSide.Wait(), 0) << oSide.Err();
}

}  // namespace
