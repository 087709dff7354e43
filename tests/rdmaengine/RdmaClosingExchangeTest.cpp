// The side channel's closing exchange over the connection manager when the peer leaves at once
// after its last message, and the device's posts to a queue pair in the error state that the
// peer's leaving makes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaOob.h"

namespace {

using namespace qktest;

bool Exists(const std::string& strPath) { return ::access(strPath.c_str(), F_OK) == 0; }

int QpState(ibv_qp* pQp)
{
    ibv_qp_attr st{};
    ibv_qp_init_attr stInit{};
    return ibv_query_qp(pQp, &st, IBV_QP_STATE, &stInit) == 0 ? st.qp_state : -1;
}

// One side of the channel over the connection manager, connected: 0 or the failing step's number.
int ConnectOverCm(int nRole, int nPort, test_context& c, test_params& p, oob_comm& comm)
{
    p = EngineParams(nRole, RC, WRITE);
    p.oob_over_cm = 1;
    p.port = static_cast<uint32_t>(nPort);
    p.server_host = nRole == CLIENT ? const_cast<char*>("127.0.0.1") : nullptr;
    strcpy(p.version, "6.23");
    if (const int n = OpenAndCreate(c, p); n != 0) return n;
    if (comm_struct_create(&comm, &p) != 0) return 10;
    int nRet = 1;
    for (int i = 0; i < 500 && (nRet = oob_connect(&comm)) != 0 && nRole == CLIENT; ++i) usleep(10000);
    return nRet != 0 ? 11 : 0;
}

int (*g_pfnFaults)(const char*) = nullptr;

// The closing race: the client has sent its last record and looks for the server's answer; it is
// held after the empty look that precedes its check on the peer, while the server answers and
// leaves. Its check then hears the peer leave (its queue pair goes to error) and its last look finds
// the answer: the exchange completed, and nothing may fail it afterwards.
class RdmaClosingExchangeTest : public qktools::sim::CSimFixture {};

TEST_F(RdmaClosingExchangeTest, PeerLeavingRightAfterItsLastAnswerFailsNothing)
{
    std::filesystem::create_directories(Dir() + "/rdma");
    const int nPort = FreePort();
    int anGo[2];
    ASSERT_EQ(::pipe(anGo), 0);
    T_CHILD stServer = StartInChild([&](int) {
        ::close(anGo[1]);
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = ConnectOverCm(SERVER, nPort, c, p, comm); n != 0) return n;
        qp_dest stPeer{};
        if (cm_recv_dest(&stPeer, &comm) != 0) return 20;
        char cGo = 0;
        if (::read(anGo[0], &cGo, 1) != 1) return 21;   // the client is held before its check
        qp_dest stMine{};
        stMine.qpn = 0x123;
        if (cm_send_dest(&stMine, &comm) != 0) return 22;
        comm_struct_release(&comm, &p);   // leaves at once: the disconnect goes out
        return 0;
    });
    T_CHILD stClient = StartInChild([&](int nExtra) {
        ::close(anGo[0]);
        ::close(anGo[1]);
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "600", 1);
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = ConnectOverCm(CLIENT, nPort, c, p, comm); n != 0) return n;
        g_pfnFaults = Hook<int (*)(const char*)>("qksim_rdma_set_faults");
        if (g_pfnFaults == nullptr) return 3;
        // Armed once the last record has gone: the looks of the answer's wait are the ones counted.
        comm.released = [] { g_pfnFaults(("hold empty_poll " + std::to_string(RDMA_CM_EMPTY_POLLS_PER_PEER_CHECK)).c_str()); };
        qp_dest stMine{};
        qp_dest stPeer{};
        const int nRet = oob_exchange_dest_close(&comm, &stMine, &stPeer);
        // Nothing was re-armed after the last message: no receive of it completes, flushed or not.
        test_context* pSide = comm.oob_ctx;
        ibv_wc stWc{};
        const int nLeft = ibv_poll_cq(pSide->recv_cq != nullptr ? pSide->recv_cq : pSide->send_cq, 1, &stWc);
        WriteText(nExtra, std::to_string(nRet) + " qpn=" + std::to_string(stPeer.qpn) +
                              " state=" + std::to_string(QpState(pSide->qps[0])) + " after=" + std::to_string(nLeft));
        return 0;
    });
    ::close(anGo[0]);
    const auto fnRuns = [](const T_CHILD& st) {
        siginfo_t stInfo{};
        return ::waitid(P_PID, static_cast<id_t>(st.nPid), &stInfo, WEXITED | WNOHANG | WNOWAIT) != 0 || stInfo.si_pid == 0;
    };
    const std::string strHeld = Dir() + "/rdma/held-empty_poll";
    while (!Exists(strHeld) && fnRuns(stClient)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool bHeld = Exists(strHeld);
    ASSERT_EQ(::write(anGo[1], "g", 1), 1);
    ::close(anGo[1]);
    const T_CHILD_RESULT stS = WaitChild(stServer);
    std::ofstream(Dir() + "/rdma/release-empty_poll");
    const T_CHILD_RESULT stC = WaitChild(stClient);
    ASSERT_TRUE(bHeld) << stC.sErr;
    ASSERT_EQ(stS.nStatus, 0) << stS.sErr;
    ASSERT_EQ(stC.nStatus, 0) << stC.sErr;
    // The race happened: the client heard the peer leave (its pair in error) and still had the answer.
    EXPECT_EQ(stC.sExtra, "0 qpn=291 state=" + std::to_string(IBV_QPS_ERR) + " after=0") << stC.sErr;
    EXPECT_EQ(stC.sErr.find("ibv_post_recv failed"), std::string::npos) << stC.sErr;
}

// A queue pair in error takes receives and completes each with a flush, as a kernel device does;
// one in reset still refuses them.
class RdmaErrorStatePostTest : public qktools::sim::CSimFixture {};

TEST_F(RdmaErrorStatePostTest, ReceivesPostedInErrorAreFlushed)
{
    const T_CHILD_RESULT st = RunInChild([&](int nExtra) {
        test_params p = EngineParams(SERVER, RC, WRITE);
        test_context c;
        if (const int n = OpenAndCreate(c, p); n != 0) return n;
        ibv_qp_attr stAttr{};
        stAttr.qp_state = IBV_QPS_ERR;
        if (ibv_modify_qp(c.qps[0], &stAttr, IBV_QP_STATE) != 0) return 20;
        ibv_sge stSge{reinterpret_cast<uintptr_t>(c.bufs[0]), 8, c.mrs[0]->lkey};
        ibv_recv_wr astWr[2]{};
        astWr[0] = {41, &astWr[1], &stSge, 1};
        astWr[1] = {42, nullptr, &stSge, 1};
        ibv_recv_wr* pBad = nullptr;
        const int nPost = ibv_post_recv(c.qps[0], astWr, &pBad);
        const std::vector<ibv_wc> v = PollN(c.recv_cq != nullptr ? c.recv_cq : c.send_cq, 2);
        std::string s = std::to_string(nPost) + ":";
        // Appended in place: GCC 12 at -O3 takes a sum of temporaries here for an overflowing copy.
        for (const ibv_wc& w : v)
            s.append(" ")
                .append(std::to_string(w.wr_id))
                .append("/")
                .append(std::to_string(w.status))
                .append("/")
                .append(std::to_string(w.opcode))
                .append(w.qp_num == c.qps[0]->qp_num ? "" : "/other-qp");
        stAttr.qp_state = IBV_QPS_RESET;
        if (ibv_modify_qp(c.qps[0], &stAttr, IBV_QP_STATE) != 0) return 21;
        s.append(" reset:").append(std::to_string(ibv_post_recv(c.qps[0], astWr, &pBad)));
        WriteText(nExtra, s);
        return destroy_test_resources(&c, &p) == 0 ? 0 : 22;
    });
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "0: 41/" + std::to_string(IBV_WC_WR_FLUSH_ERR) + "/" + std::to_string(IBV_WC_RECV) + " 42/" +
                             std::to_string(IBV_WC_WR_FLUSH_ERR) + "/" + std::to_string(IBV_WC_RECV) +
                             " reset:" + std::to_string(EINVAL));
}

}  // namespace
