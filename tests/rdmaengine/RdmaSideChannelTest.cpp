// The side channel with real resources: two engine processes on the software RDMA device agree
// over TCP on 127.0.0.1, or over the connection manager's own queue pair, fill their destination
// records from their queue pairs, exchange them and connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"
#include "rdmatest/RdmaOob.h"

namespace {

using namespace qktest;

int QpState(ibv_qp* pQp)
{
    ibv_qp_attr st{};
    ibv_qp_init_attr stInit{};
    return ibv_query_qp(pQp, &st, IBV_QP_STATE, &stInit) == 0 ? st.qp_state : -1;
}

// One side: 0, or the number of the step that failed. Writes what it saw to the extra descriptor.
int Side(bool bCm, int nRole, int nPort, int nMtu, int nExtra)
{
    test_params p = EngineParams(nRole, RC, WRITE);
    p.oob_over_cm = bCm ? 1 : 0;
    p.qp_count = 2;
    p.port = static_cast<uint32_t>(nPort);
    p.mtu = nMtu;
    p.server_host = nRole == CLIENT ? const_cast<char*>("127.0.0.1") : nullptr;
    strcpy(p.version, "6.23");
    test_context c;
    if (const int n = OpenAndCreate(c, p); n != 0) return n;
    oob_comm comm{};
    if (comm_struct_create(&comm, &p) != 0) return 10;
    int nRet = 1;
    for (int i = 0; i < 500 && (nRet = oob_connect(&comm)) != 0 && nRole == CLIENT; ++i) usleep(10000);
    if (nRet != 0) return 11;
    oob_exchange_version(&comm, &p);
    check_peer_version(&p);
    oob_exchange_sys_info(&comm, &p);
    if (oob_agree_mtu_size(c.context, &p, &comm) != 0) return 12;
    std::vector<qp_dest> vMine(2);
    std::vector<qp_dest> vPeer(2);
    if (set_local_dest(&c, &p, vMine.data()) != 0) return 13;
    bool bMine = true;
    const uint64_t nSlot = std::max<uint64_t>(static_cast<uint64_t>(c.slot_stride), c.msg_size);
    for (int i = 0; i < 2; ++i)
    {
        const qp_dest& d = vMine[static_cast<size_t>(i)];
        bMine = bMine && d.qpn == c.qps[i]->qp_num && d.rkey == c.mrs[0]->rkey && d.psn <= 0xffffff &&
                d.vaddr == reinterpret_cast<uintptr_t>(c.bufs[0]) + nSlot * static_cast<uint64_t>(i + 2) &&
                d.lid == port_lid(c.context, 1) && d.gid_index == -1;
        if (oob_exchange_dest(&comm, &vMine[static_cast<size_t>(i)], &vPeer[static_cast<size_t>(i)]) != 0) return 14;
    }
    if (connect_qps(&c, vPeer.data(), &p, vMine.data()) != 0) return 15;
    // The peer's view of our first record, as the closing exchange sees it.
    qp_dest stEcho{};
    if (oob_exchange_dest(&comm, &vPeer[0], &stEcho) != 0) return 16;
    const bool bEcho = stEcho.qpn == vMine[0].qpn && stEcho.psn == vMine[0].psn && stEcho.vaddr == vMine[0].vaddr;
    if (oob_exchange_dest_close(&comm, &vMine[0], &vPeer[0]) != 0) return 17;
    WriteText(nExtra, std::string(bMine ? "records" : "wrong-records") + " " + (bEcho ? "echo" : "no-echo") +
                          " mtu=" + std::to_string(p.active_mtu) + " state=" + std::to_string(QpState(c.qps[1])));
    comm_struct_release(&comm, &p);
    return destroy_test_resources(&c, &p) == 0 ? 0 : 18;
}

class RdmaSideChannelTest : public qktools::sim::CSimFixture, public testing::WithParamInterface<bool> {};

TEST_P(RdmaSideChannelTest, RecordsFromQueuePairsReachThePeer)
{
    const bool bCm = GetParam();
    const int nPort = FreePort();
    T_CHILD stServer = StartInChild([&](int nExtra) { return Side(bCm, SERVER, nPort, 2048, nExtra); });
    T_CHILD stClient = StartInChild([&](int nExtra) { return Side(bCm, CLIENT, nPort, 1024, nExtra); });
    const T_CHILD_RESULT stC = WaitChild(stClient);
    const T_CHILD_RESULT stS = WaitChild(stServer);
    ASSERT_EQ(stS.nStatus, 0) << stS.sOut << stS.sErr;
    ASSERT_EQ(stC.nStatus, 0) << stC.sOut << stC.sErr;
    EXPECT_EQ(stS.sExtra, "records echo mtu=3 state=" + std::to_string(IBV_QPS_RTR));
    EXPECT_EQ(stC.sExtra, "records echo mtu=3 state=" + std::to_string(IBV_QPS_RTS));
}

INSTANTIATE_TEST_SUITE_P(Channels, RdmaSideChannelTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Cm" : "Tcp"; });


// A peer that connects over the connection manager and then sends nothing, holding the connection:
// the other side's wait for its version ends at the bound, with the reason.
class RdmaSideChannelSilentPeerTest : public qktools::sim::CSimFixture {};

TEST_F(RdmaSideChannelSilentPeerTest, WaitOverTheConnectionManagerEndsAtItsBound)
{
    const int nPort = FreePort();
    int anHold[2];
    ASSERT_EQ(::pipe(anHold), 0);
    auto fnSetUp = [nPort](int nRole, test_context& c, test_params& p, oob_comm& comm) {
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
    };
    T_CHILD stReal = StartInChild([&](int) {
        ::close(anHold[0]);
        ::close(anHold[1]);
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "1", 1);
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = fnSetUp(SERVER, c, p, comm); n != 0) return n;
        oob_exchange_version(&comm, &p);
        return 0;
    });
    T_CHILD stSilent = StartInChild([&](int) {
        ::close(anHold[1]);
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = fnSetUp(CLIENT, c, p, comm); n != 0) return n;
        char cByte;
        while (::read(anHold[0], &cByte, 1) > 0) {}   // until the test lets go
        return 0;
    });
    ::close(anHold[0]);
    const T_CHILD_RESULT stR = WaitChildWithin(stReal, std::chrono::seconds(120));
    ::close(anHold[1]);
    const T_CHILD_RESULT stS = WaitChildWithin(stSilent, std::chrono::seconds(120));
    EXPECT_EQ(stR.nStatus, 1) << stR.sErr;
    EXPECT_NE(stR.sErr.find(" The peer did not answer on the side channel within 1 s (QKTOOLS_RDMA_PEER_TIMEOUT)\n"),
              std::string::npos)
        << stR.sErr;
    EXPECT_NE(stR.sErr.find(" Failed to exchange data between server and clients\n"), std::string::npos) << stR.sErr;
    EXPECT_EQ(stS.nStatus, 0) << stS.sErr;
}

}  // namespace
