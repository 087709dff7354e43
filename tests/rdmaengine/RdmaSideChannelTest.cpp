// The side channel with real resources: two engine processes on the software RDMA device agree
// over TCP on 127.0.0.1, or over the connection manager's own queue pair, fill their destination
// records from their queue pairs, exchange them and connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// A peer that connects over the connection manager and then sends nothing, holding the connection:
// the other side's wait for its version ends at the bound, with the reason.
class RdmaSideChannelSilentPeerTest : public qktools::sim::CSimFixture {};

TEST_F(RdmaSideChannelSilentPeerTest, WaitOverTheConnectionManagerEndsAtItsBound)
{
    const int nPort = FreePort();
    int anHold[2];
    ASSERT_EQ(::pipe(anHold), 0);
    auto fnSetUp = [nPort](int nRole, test_context& c, test_params& p, oob_comm& comm) {
        return ConnectOverCm(nRole, nPort, c, p, comm);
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

// A server that has the side channel's request and never accepts it (held at its accept): the
// client's connect ends at its bound, with the reason, as a TCP connect to a host that does not
// answer does.
TEST_F(RdmaSideChannelSilentPeerTest, ConnectOverTheConnectionManagerEndsAtItsBound)
{
    const int nPort = FreePort();
    T_CHILD stServer = StartInChild([&](int) {
        if (rdma_interfaces_init(1) != 0) return 30;
        void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
        auto pfnFaults = pvLib ? reinterpret_cast<int (*)(const char*)>(::dlsym(pvLib, "qksim_rdma_set_faults")) : nullptr;
        if (pfnFaults == nullptr || pfnFaults("hold rdma_accept 1") < 1) return 31;
        test_context c;
        test_params p;
        oob_comm comm{};
        return ConnectOverCm(SERVER, nPort, c, p, comm);
    });
    T_CHILD stClient = StartInChild([&](int) {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "1", 1);
        const std::string strHeld = Dir() + "/rdma/held-rdma_accept";
        // Tried until the server holds the request: before it listens, a connect is refused at once.
        for (int i = 0; i < 6000 && ::access(strHeld.c_str(), F_OK) != 0; ++i)
        {
            test_context c;
            test_params p;
            oob_comm comm{};
            p = EngineParams(CLIENT, RC, WRITE);
            p.oob_over_cm = 1;
            p.port = static_cast<uint32_t>(nPort);
            p.server_host = const_cast<char*>("127.0.0.1");
            strcpy(p.version, "6.23");
            if (const int n = OpenAndCreate(c, p); n != 0) return n;
            if (comm_struct_create(&comm, &p) != 0) return 10;
            const int nRet = oob_connect(&comm);
            comm_struct_release(&comm, &p);
            if (nRet == 0) return 12;
            if (::access(strHeld.c_str(), F_OK) == 0) return 0;   // the try the server held
            usleep(10000);
        }
        return 13;
    });
    const T_CHILD_RESULT stC = WaitChildWithin(stClient, std::chrono::seconds(120));
    ::kill(stServer.nPid, SIGKILL);   // still held: it has nothing more to show
    (void)WaitChild(stServer);
    EXPECT_EQ(stC.nStatus, 0) << stC.sErr;
    EXPECT_NE(stC.sErr.find(" The peer did not answer on the side channel within 1 s (QKTOOLS_RDMA_PEER_TIMEOUT)\n"),
              std::string::npos)
        << stC.sErr;
}

// A client child that connects over the connection manager, sends nBytes of ucByte as one block and leaves.
T_CHILD StartCmSender(int nPort, size_t nBytes, uint8_t ucByte)
{
    return StartInChild([=](int) {
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = ConnectOverCm(CLIENT, nPort, c, p, comm); n != 0) return n;
        const std::vector<uint8_t> v(nBytes, ucByte);
        return cm_send_block(v.data(), &comm, v.size()) == 0 ? 0 : 20;
    });
}

// A message over the connection manager of another length than the one awaited: what this side's
// buffer held before would be read as the peer's, so the exchange fails.
struct T_LENGTH_CASE
{
    const char* pcName;
    size_t nSent;
    bool bRecord;       // awaited as a destination record, else as a block
    size_t nAwaited;
};

void PrintTo(const T_LENGTH_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaSideChannelLengthTest : public qktools::sim::CSimFixture, public testing::WithParamInterface<T_LENGTH_CASE> {};

TEST_P(RdmaSideChannelLengthTest, OtherLengthFailsTheExchange)
{
    const T_LENGTH_CASE& tc = GetParam();
    const int nPort = FreePort();
    T_CHILD stReceiver = StartInChild([&](int nExtra) {
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = ConnectOverCm(SERVER, nPort, c, p, comm); n != 0) return n;
        qp_dest stDest{};
        uint8_t ab[RDMA_DEST_BYTES] = {};
        const int nRet = tc.bRecord ? cm_recv_dest(&stDest, &comm) : cm_recv_block(ab, &comm, tc.nAwaited);
        WriteText(nExtra, std::to_string(nRet));
        return 0;
    });
    T_CHILD stSender = StartCmSender(nPort, tc.nSent, 0x11);
    const T_CHILD_RESULT stS = WaitChild(stSender);
    const T_CHILD_RESULT stR = WaitChild(stReceiver);
    ASSERT_EQ(stS.nStatus, 0) << stS.sErr;
    ASSERT_EQ(stR.nStatus, 0) << stR.sErr;
    EXPECT_EQ(stR.sExtra, "1");
    EXPECT_NE(stR.sErr.find(" The peer sent " + std::to_string(tc.nSent) + " bytes on the rdma_cm channel, " +
                            std::to_string(tc.nAwaited) + " expected\n"),
              std::string::npos)
        << stR.sErr;
}

INSTANTIATE_TEST_SUITE_P(Table, RdmaSideChannelLengthTest,
                         testing::Values(T_LENGTH_CASE{"ShortRecord", 8, true, RDMA_DEST_BYTES},
                                         T_LENGTH_CASE{"ShortBlock", 4, false, 8},
                                         T_LENGTH_CASE{"LongBlock", 8, false, 4}),
                         [](const testing::TestParamInfo<T_LENGTH_CASE>& i) { return std::string(i.param.pcName); });

// A receiver that ends as soon as it has the message: the sender's send still completes, as a
// card acknowledges a request whatever its host does after seeing the completion. The device
// holds its answers back so that the receiver has the time to end before them, were its
// completion visible first.
class RdmaSideChannelLastMessageTest : public qktools::sim::CSimFixture {};

TEST_F(RdmaSideChannelLastMessageTest, SenderCompletesThoughTheReceiverEndsAtOnce)
{
    std::filesystem::create_directories(Dir() + "/rdma");
    std::ofstream(Dir() + "/rdma/faults") << "delay answers 300\n";
    const int nPort = FreePort();
    T_CHILD stReceiver = StartInChild([&](int nExtra) {
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = ConnectOverCm(SERVER, nPort, c, p, comm); n != 0) return n;
        auto pfnEnable = Hook<void (*)(int)>("qksim_rdma_trace_enable");
        auto pfnTake = Hook<size_t (*)(char*, size_t)>("qksim_rdma_trace_take");
        if (pfnEnable == nullptr || pfnTake == nullptr) return 3;
        pfnEnable(1);
        uint8_t ab[8] = {};
        const int nRet = cm_recv_block(ab, &comm, sizeof(ab));
        char acTrace[4096];
        pfnTake(acTrace, sizeof(acTrace));
        WriteText(nExtra, std::to_string(nRet) + (strstr(acTrace, "answers delayed 300 ms") ? " delayed" : ""));
        _exit(0);   // at once: no teardown that would give the device time to answer
    });
    T_CHILD stSender = StartInChild([&](int) {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "20", 1);
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = ConnectOverCm(CLIENT, nPort, c, p, comm); n != 0) return n;
        const std::vector<uint8_t> v(8, 0x22);
        return cm_send_block(v.data(), &comm, v.size()) == 0 ? 0 : 20;
    });
    const T_CHILD_RESULT stR = WaitChild(stReceiver);
    const T_CHILD_RESULT stS = WaitChild(stSender);
    ASSERT_EQ(stR.nStatus, 0) << stR.sErr;
    EXPECT_EQ(stR.sExtra, "0 delayed");
    EXPECT_EQ(stS.nStatus, 0) << stS.sErr;
}

}  // namespace

namespace {

bool Exists(const std::string& strPath) { return ::access(strPath.c_str(), F_OK) == 0; }

// The closing race: the sender sees its last message acknowledged and leaves while the receiver's
// device has written the acknowledgement but not yet shown the receive completion (held there by
// the device's hold point). The receiver hears the peer leave, and its last look at the queue
// must still find the message: a run that completed ends well on both sides.
class RdmaSideChannelClosingTest : public qktools::sim::CSimFixture {};

TEST_F(RdmaSideChannelClosingTest, ReceiverOfALeavingPeerStillFindsItsLastMessage)
{
    std::filesystem::create_directories(Dir() + "/rdma");
    const int nPort = FreePort();
    T_CHILD stReceiver = StartInChild([&](int nExtra) {
        ::setenv("QKTOOLS_RDMA_PEER_TIMEOUT", "600", 1);
        test_context c;
        test_params p;
        oob_comm comm{};
        if (const int n = ConnectOverCm(SERVER, nPort, c, p, comm); n != 0) return n;
        auto pfnFaults = Hook<int (*)(const char*)>("qksim_rdma_set_faults");
        if (pfnFaults == nullptr || pfnFaults("hold answers_written 1") != 1) return 3;
        uint8_t ab[8] = {};
        const int nRet = cm_recv_block(ab, &comm, sizeof(ab));
        WriteText(nExtra, std::to_string(nRet) + " " + std::to_string(ab[7]));
        return 0;
    });
    T_CHILD stSender = StartCmSender(nPort, 8, 0x22);
    const T_CHILD_RESULT stS = WaitChild(stSender);
    ASSERT_EQ(stS.nStatus, 0) << stS.sErr;
    const auto fnReceiverRuns = [&] {
        siginfo_t st{};
        return ::waitid(P_PID, static_cast<id_t>(stReceiver.nPid), &st, WEXITED | WNOHANG | WNOWAIT) != 0 || st.si_pid == 0;
    };
    // The acknowledgement the sender saw goes out before the hold is said.
    while (!Exists(Dir() + "/rdma/held-answers_written") && fnReceiverRuns())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool bHeld = Exists(Dir() + "/rdma/held-answers_written");
    // The receiver waits in its look at the queue while the completion is held, or has given up.
    while (!Exists(Dir() + "/rdma/waiting-answers") && fnReceiverRuns())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool bWaited = Exists(Dir() + "/rdma/waiting-answers");
    std::ofstream(Dir() + "/rdma/release-answers_written");
    const T_CHILD_RESULT stR = WaitChild(stReceiver);
    ASSERT_TRUE(bHeld) << stR.sErr;
    EXPECT_TRUE(bWaited) << "the receiver's look at its queue did not wait for the completion held: " << stR.sErr;
    ASSERT_EQ(stR.nStatus, 0) << stR.sErr;
    EXPECT_EQ(stR.sExtra, "0 34") << stR.sErr;
    EXPECT_EQ(stR.sErr.find("closed"), std::string::npos) << stR.sErr;
}

}  // namespace
