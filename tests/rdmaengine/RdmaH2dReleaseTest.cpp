// The host/device test's failures on the software RDMA device: each failing step ends the test with
// its result and leaves no socket, device context, dma-buf descriptor or memory behind, and the
// request keeps no number of a descriptor that is already closed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "../rdmatest/RdmaTestSupport.h"
#include "SimTestFixture.h"
#include "driver/BandwidthGetters.h"
#include "driver/SysPort.h"
#include "driver/TelemetryRecords.h"
#include "rdmatest/RdmaH2d.h"

namespace {

using namespace qktest;
using namespace qktools::sim;

enum class EPeer
{
    None,          // nothing listens
    Silent,        // accepts, then waits for the test side to go away
    Closes,        // accepts and closes at once
    Garbage,       // answers the connection data with a block that is not one
    WrongMarker,   // valid connection data, then another byte than "Q"
};

struct T_H2D_FAULT_CASE
{
    const char* pcName;
    int nType;
    const char* pcFault;   // armed in the test side's software device
    EPeer ePeer;
    int nExpect;           // the test's result
    const char* pcLine;    // what it logs at ERROR
    uint64_t nHostLen = 0; // the request's host_len; 0: half the host buffer
};

void PrintTo(const T_H2D_FAULT_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

// The peer's side of one connection, by the case's behaviour.
void Peer(int nListen, EPeer ePeer)
{
    const int nFd = ::accept(nListen, nullptr, nullptr);
    if (nFd < 0) return;
    char acBlock[RDMA_H2D_SYNC_BLOCK] = {};
    if (ePeer == EPeer::Garbage || ePeer == EPeer::WrongMarker)
    {
        if (ReadAll(nFd, acBlock, sizeof(acBlock)))
        {
            if (ePeer == EPeer::Garbage)
                std::strcpy(acBlock, "0x1000-0x2-zz");
            else
            {
                T_RDMA_CON_DATA st{};
                T_RDMA_CON_DATA stMine{};
                // The test side's own queue pair as the peer: its moves to RTR and RTS succeed.
                if (parse_con_data(acBlock, &stMine) == 0) st = stMine;
                format_con_data(st, acBlock, sizeof(acBlock));
            }
            (void)!::write(nFd, acBlock, sizeof(acBlock));
            char c = 0;
            if (ePeer == EPeer::WrongMarker && ReadAll(nFd, &c, 1)) (void)!::write(nFd, "X", 1);
        }
    }
    if (ePeer != EPeer::Closes)
        while (::read(nFd, acBlock, sizeof(acBlock)) > 0) {}
    ::close(nFd);
}

class RdmaH2dReleaseTest : public CSimFixture, public testing::WithParamInterface<T_H2D_FAULT_CASE> {};

TEST_P(RdmaH2dReleaseTest, FailedStepReleasesEverything)
{
    const T_H2D_FAULT_CASE& c = GetParam();
    const int nPort = FreePort();
    ASSERT_GT(nPort, 0);
    int nListen = -1;
    if (c.ePeer != EPeer::None)
    {
        nListen = ListenOn(nPort);
        ASSERT_GE(nListen, 0);
    }
    std::vector<uint8_t> vHost(2 * 8192, 0x3C);
    const uint32_t nDie = DieIndex();
    T_CHILD stChild = StartInChild([&](int nExtra) {
        qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::ERROR);
        load_ibverbs();
        void* pvLib = ::dlopen("libibverbs.so", RTLD_LAZY | RTLD_NOLOAD);
        auto pfnFaults = pvLib ? reinterpret_cast<int (*)(const char*)>(::dlsym(pvLib, "qksim_rdma_set_faults")) : nullptr;
        if (pfnFaults == nullptr) return 30;
        pfnFaults(c.pcFault);
        T_RDMA_USER_PARA stPara{};
        stPara.type = c.nType;
        stPara.iters = 3;
        std::strcpy(stPara.dev_name, "qkrdma0");
        stPara.host_addr = vHost.data();
        stPara.host_len = c.nHostLen != 0 ? c.nHostLen : vHost.size() / 2;
        stPara.die_index = nDie;
        stPara.card_addr = 0x500000;
        stPara.buf_size_byte = 8192;
        stPara.ib_port = 1;
        stPara.is_client = 1;
        std::strcpy(stPara.server_name, "127.0.0.1");
        stPara.tcp_port = nPort;
        T_RDMA_LOOP_RESULT astResult[1];
        // The simulated host stays attached once a process has used it: not the test's descriptor.
        qktools::T_RDMA_FD_CMD stWarm{};
        stWarm.size = 4096;
        stWarm.addr = 0x500000;
        stWarm.dma_buf_fd = -1;
        if (qktools::qktools_get_rdma_fd(static_cast<int>(nDie), &stWarm) != 0 || stWarm.dma_buf_fd < 0) return 32;
        qktools::CSysPort::Close(stWarm.dma_buf_fd);
        const int nBefore = DirEntries("/proc/self/fd");
        const int nRet = rdma_h2d_write_test(&stPara, astResult);
        WriteText(nExtra, "result=" + std::to_string(nRet) + " fds=" + std::to_string(DirEntries("/proc/self/fd") - nBefore) +
                              " dma_buf_fd=" + std::to_string(stPara.dma_buf_fd) + " sock=" +
                              std::to_string(stPara.sock));
#ifdef __SANITIZE_ADDRESS__
        if (__lsan_do_recoverable_leak_check() != 0) return 31;
#endif
        return 0;
    });
    // The peer's thread starts after the fork: a child forked beside a running thread can inherit
    // a lock that thread held.
    std::thread oPeer;
    if (nListen >= 0) oPeer = std::thread(Peer, nListen, c.ePeer);
    const T_CHILD_RESULT st = WaitChild(stChild);
    if (oPeer.joinable()) oPeer.join();
    if (nListen >= 0) ::close(nListen);
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, "result=" + std::to_string(c.nExpect) + " fds=0 dma_buf_fd=" +
                             std::string(c.nType == RDMA_NIC_TEST_TYPE ? "0" : "-1") + " sock=-1")
        << st.sOut;
    EXPECT_NE(st.sOut.find(c.pcLine), std::string::npos) << st.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaH2dReleaseTest,
    testing::Values(
        T_H2D_FAULT_CASE{"NoServer", RDMA_NIC_TEST_TYPE, "", EPeer::None, -2, "[ERROR:] Connect failed!\n"},
        // Above the port's largest message (2 GiB on the software device): refused before any memory is registered.
        T_H2D_FAULT_CASE{"RequestAboveThePortsLargestMessage", RDMA_NIC_TEST_TYPE, "", EPeer::None, -1,
                         "[ERROR:] request length 0x80000001 exceeds the largest message, max_size:0x80000000\n",
                         0x80000001},
        // Exactly the largest message is taken: the test goes on to connect, to nobody (its buffer is
        // never reached).
        T_H2D_FAULT_CASE{"RequestOfExactlyThePortsLargestMessage", RDMA_NIC_TEST_TYPE, "", EPeer::None, -2,
                         "[ERROR:] Connect failed!\n", 0x80000000},
        T_H2D_FAULT_CASE{"OpenDevice", RDMA_NIC_TEST_TYPE, "fail ibv_open_device 1 12", EPeer::None, -1,
                         "[ERROR:] qk_get_ibv_handler failed, -1\n"},
        T_H2D_FAULT_CASE{"ProtectionDomain", RDMA_NIC_TEST_TYPE, "fail ibv_alloc_pd 1 12", EPeer::Silent, -1,
                         "[ERROR:] qk_ibv_alloc_pd failed, -1\n"},
        T_H2D_FAULT_CASE{"CompletionQueue", RDMA_NIC_TEST_TYPE, "fail ibv_create_cq 1 12", EPeer::Silent, -1,
                         "[ERROR:] qk_ibv_alloc_cq failed, -1\n"},
        T_H2D_FAULT_CASE{"CardMemoryRegistration", RDMA_QKCARD_TEST_TYPE, "fail ibv_reg_dmabuf_mr 1 12",
                         EPeer::Silent, -1, "[ERROR:] qk_reg_host_mr failed, -1\n"},
        T_H2D_FAULT_CASE{"QueuePair", RDMA_QKCARD_TEST_TYPE, "fail ibv_create_qp 1 12", EPeer::Silent, -1,
                         "[ERROR:] qk_ibv_create_qp failed, -1\n"},
        T_H2D_FAULT_CASE{"PeerClosesBeforeItsBlock", RDMA_QKCARD_TEST_TYPE, "", EPeer::Closes, -1,
                         "[ERROR:] exchange_con_data failed, -1\n"},
        T_H2D_FAULT_CASE{"PeerBlockOfTooFewFields", RDMA_NIC_TEST_TYPE, "", EPeer::Garbage, -1,
                         "[ERROR:] exchange_con_data failed, -1\n"},
        T_H2D_FAULT_CASE{"PeerSendsAnotherMarker", RDMA_QKCARD_TEST_TYPE, "", EPeer::WrongMarker, -1,
                         "[ERROR:] exchange_con_data failed, -1\n"}),
    [](const testing::TestParamInfo<T_H2D_FAULT_CASE>& i) { return std::string(i.param.pcName); });

}  // namespace
