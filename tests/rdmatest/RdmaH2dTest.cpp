// The host/device write test's own steps against a simulated host: the request's checks before the
// driver is touched, card memory filled by the driver's DMA, the connection-data text and the
// side channel's exchange.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "SimTestFixture.h"
#include "driver/BandwidthGetters.h"
#include "driver/RequestCodes.h"
#include "driver/SysPort.h"
#include "driver/TelemetryRecords.h"
#include "rdmatest/RdmaH2d.h"

namespace {

using namespace qktools;
using namespace qktools::sim;

class RdmaH2dSimTest : public CSimFixture
{
protected:
    T_RDMA_USER_PARA Para(int nType, uint64_t nSize, uint64_t nCardAddr)
    {
        T_RDMA_USER_PARA st{};
        st.type = nType;
        st.host_addr = m_vHost.data();
        st.host_len = m_vHost.size() / 2;
        st.die_index = DieIndex();
        st.card_addr = nCardAddr;
        st.buf_size_byte = nSize;
        st.ib_port = 1;
        std::strcpy(st.dev_name, "qk_rxe0");
        return st;
    }
    std::string Logged(const std::function<void()>& fn)
    {
        CLogManager::GetInstance()->GetConfig()->SetLevel(ERROR);
        testing::internal::CaptureStdout();
        fn();
        const std::string s = testing::internal::GetCapturedStdout();
        CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
        return s;
    }
    std::vector<uint8_t> m_vHost = std::vector<uint8_t>(2 * 16384);
};

struct T_CHECK_CASE
{
    const char* pcName;
    int nType;
    uint64_t nSize;
    uint64_t nCardAddr;
    bool bNoHost;
    const char* pcLog;
    uint64_t nHostLen = 0;   // half the host buffer as the request states it; 0: the buffer's own
};

class RdmaH2dCheckTest : public RdmaH2dSimTest, public testing::WithParamInterface<T_CHECK_CASE> {};

void PrintTo(const T_CHECK_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

// Refused before the driver, a device or a peer is touched: no request reaches the driver.
TEST_P(RdmaH2dCheckTest, RefusedBeforeTheDriverIsOpened)
{
    const T_CHECK_CASE& c = GetParam();
    T_RDMA_USER_PARA st = Para(c.nType, c.nSize, c.nCardAddr);
    if (c.bNoHost) st.host_addr = nullptr;
    if (c.nHostLen != 0) st.host_len = c.nHostLen;
    T_RDMA_LOOP_RESULT astResult[1] = {{1, 2, 3.0}};
    // A driver that cannot be opened: a check made after the open would never be reached.
    Fault("node_unopenable", 0, EACCES);
    const std::string s = Logged([&] { EXPECT_EQ(rdma_h2d_write_test(&st, astResult), -1); });
    EXPECT_EQ(s, c.pcLog);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(astResult[0].bandwidth, 0.0);
}

const T_CHECK_CASE g_astChecks[] = {
    {"Type3SizeNotAligned", 3, 4097, 0x200000, false, "[ERROR:] dma_write_buf size must be align with 4K Byte"},
    {"Type3AddressNotAligned", 3, 4096, 0x200010, false, "[ERROR:] dma_write_buf address must be align with 4K Byte"},
    {"Type3SizeBeyondTheHostBuffer", 3, 36864, 0x200000, false,
     "[ERROR:] dma_write_buf size 0x9000 exceeds the host buffer\n"},
    {"Type3WithoutHostBuffer", 3, 4096, 0x200000, true, ""},   // a DEBUG line only
    {"Type2AboveTheLargestRegion", 2, 0x7C0000001, 0x200000, false,
     "[ERROR:] mr size is out of range, size:0x7c0000001, max_size:0x7c0000000\n"},
    {"Type2EmptyRegion", 2, 0, 0x200000, false, "[ERROR:] mr size is out of range, size:0x0, max_size:0x7c0000000\n"},
    {"Type1WithoutHostBuffer", 1, 4096, 0, true, "[ERROR:] user_para host buffer is not set\n"},
    // One write request's length must fit its 32-bit scatter length.
    {"Type1RequestAbove32Bits", 1, 4096, 0, false,
     "[ERROR:] request length 0x100000000 exceeds the largest message, max_size:0xffffffff\n", 0x100000000},
    {"Type2RequestAbove32Bits", 2, 0x100000000, 0x200000, false,
     "[ERROR:] request length 0x100000000 exceeds the largest message, max_size:0xffffffff\n"},
    {"UnknownType", 4, 4096, 0, false, "[ERROR:] user_para->type 4 is not a test type\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, RdmaH2dCheckTest, testing::ValuesIn(g_astChecks),
                         [](const testing::TestParamInfo<T_CHECK_CASE>& i) { return std::string(i.param.pcName); });

// Each logged line ends with its own line end: a line that runs into the next one is unreadable.
TEST_F(RdmaH2dSimTest, DebugLinesOfTheCardMemoryPreparationEndTheirLine)
{
    T_RDMA_USER_PARA st = Para(3, 4096, 0x200000);
    Fault("node_unopenable", 0, EACCES);
    CLogManager::GetInstance()->GetConfig()->SetLevel(DEBUG);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rdma_pre_handle(&st), -1);
    const std::string s = testing::internal::GetCapturedStdout();
    CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
    EXPECT_EQ(s.rfind("[DEBUG:] -------------------------test type: H2D_RDMA_REMOTE_TYPE------------------\n[", 0), 0u)
        << s;
    const std::string sLast = "\n[DEBUG:] can not open qktools.\n";
    EXPECT_EQ(s.find(sLast), s.size() - sLast.size()) << s;
}

TEST_F(RdmaH2dSimTest, UnterminatedNamesAreRefused)
{
    T_RDMA_USER_PARA st = Para(1, 4096, 0);
    std::memset(st.dev_name, 'd', sizeof(st.dev_name));
    T_RDMA_LOOP_RESULT astResult[1];
    EXPECT_EQ(rdma_h2d_write_test(&st, astResult), -1);
    st = Para(1, 4096, 0);
    std::memset(st.server_name, 's', sizeof(st.server_name));
    EXPECT_EQ(rdma_h2d_write_test(&st, astResult), -1);
}

TEST_F(RdmaH2dSimTest, Type3FillsCardMemoryThroughTheDriversDma)
{
    for (size_t i = 0; i < m_vHost.size(); ++i) m_vHost[i] = static_cast<uint8_t>(i * 7 + 1);
    T_RDMA_USER_PARA st = Para(3, 8192, 0x300000);
    ASSERT_EQ(rdma_pre_handle(&st), 0);
    EXPECT_EQ(st.type, 2);
    EXPECT_LE(st.dma_buf_fd, 0);   // the DMA buffer is closed: its number is not kept
    std::vector<uint8_t> vCard(8192);
    ASSERT_EQ(Sim().ReadCard(Die(0), 0x300000, vCard.data(), vCard.size()), 0);
    EXPECT_EQ(vCard, std::vector<uint8_t>(m_vHost.begin(), m_vHost.begin() + 8192));
    EXPECT_EQ(Sent(QK_IOC_DMA_ALLOC).size(), 1u);
    EXPECT_EQ(Sent(QK_IOC_DMA_START).size(), 1u);
}

TEST_F(RdmaH2dSimTest, Type3DriverFailuresEndThePreparationAndReleaseTheBuffer)
{
    for (uint32_t nCode : {QK_IOC_DMA_ALLOC, QK_IOC_DMA_START})
    {
        SCOPED_TRACE(nCode);
        Fault("errno", nCode, EIO);
        T_RDMA_USER_PARA st = Para(3, 4096, 0x300000);
        EXPECT_EQ(rdma_pre_handle(&st), -EIO);
        EXPECT_EQ(st.type, nCode == QK_IOC_DMA_START ? 2 : 3);
        EXPECT_EQ(CSimHost::OpenFdCount(), 0u);
        Sim().ClearFaults();
    }
}

// What a peer writes into card memory exported for RDMA is in the die's memory once the export is
// released, as the host/device test's server leaves it.
TEST_F(RdmaH2dSimTest, CardMemoryExportCarriesWritesIntoTheDie)
{
    T_RDMA_FD_CMD stCmd{};
    stCmd.size = 8192;
    stCmd.addr = 0x400000;
    stCmd.dma_buf_fd = -1;
    ASSERT_EQ(qktools_get_rdma_fd(static_cast<int>(DieIndex()), &stCmd), 0);
    ASSERT_GE(stCmd.dma_buf_fd, 0);
    void* pv = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, stCmd.dma_buf_fd, 0);
    ASSERT_NE(pv, MAP_FAILED);
    std::memset(pv, 0x5A, 8192);
    ::munmap(pv, 8192);
    CSysPort::Close(stCmd.dma_buf_fd);
    std::vector<uint8_t> vCard(8192);
    ASSERT_EQ(Sim().ReadCard(Die(0), 0x400000, vCard.data(), vCard.size()), 0);
    EXPECT_EQ(vCard, std::vector<uint8_t>(8192, 0x5A));
}

TEST(RdmaH2dConDataTest, TextRoundTripsInAZeroPaddedBlock)
{
    T_RDMA_CON_DATA st{};
    st.addr = 0x7f00deadbeef;
    st.rkey = 0x1234;
    st.qp_num = 0x11;
    st.lid = 0xabcd;
    for (int i = 0; i < 16; ++i) st.gid[i] = static_cast<uint8_t>(0xf0 + i);
    char acBlock[RDMA_H2D_SYNC_BLOCK];
    std::memset(acBlock, 'z', sizeof(acBlock));
    const int nLen = format_con_data(st, acBlock, sizeof(acBlock));
    EXPECT_STREQ(acBlock, "0x7f00deadbeef-0x1234-0x11-0xabcd-f0-f1-f2-f3-f4-f5-f6-f7-f8-f9-fa-fb-fc-fd-fe-ff");
    EXPECT_EQ(std::string(acBlock + nLen, sizeof(acBlock) - static_cast<size_t>(nLen)),
              std::string(sizeof(acBlock) - static_cast<size_t>(nLen), '\0'));
    T_RDMA_CON_DATA stBack{};
    ASSERT_EQ(parse_con_data(acBlock, &stBack), 0);
    EXPECT_EQ(std::memcmp(&st, &stBack, sizeof(st)), 0);
    // A block cut short of its twenty fields is refused, whatever came before.
    acBlock[nLen - 6] = '\0';
    EXPECT_EQ(parse_con_data(acBlock, &stBack), -1);
    EXPECT_EQ(parse_con_data("", &stBack), -1);
}

TEST(RdmaH2dSyncTest, WholeBlocksBothWaysAndThePeersEndIsAFailure)
{
    int an[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, an), 0);
    std::vector<char> vMine(RDMA_H2D_SYNC_BLOCK, 'a'), vTheirs(RDMA_H2D_SYNC_BLOCK, 'b');
    std::vector<char> vGotMine(RDMA_H2D_SYNC_BLOCK), vGotTheirs(RDMA_H2D_SYNC_BLOCK);
    int nPeer = -9;
    std::thread oPeer([&] { nPeer = sock_sync_data(an[1], RDMA_H2D_SYNC_BLOCK, vTheirs.data(), vGotTheirs.data()); });
    EXPECT_EQ(sock_sync_data(an[0], RDMA_H2D_SYNC_BLOCK, vMine.data(), vGotMine.data()), 0);
    oPeer.join();
    EXPECT_EQ(nPeer, 0);
    EXPECT_EQ(vGotMine, vTheirs);
    EXPECT_EQ(vGotTheirs, vMine);
    // The peer sends half a block and goes away: the exchange fails instead of waiting for ever.
    ASSERT_EQ(::write(an[1], vTheirs.data(), 256), 256);
    ::close(an[1]);
    EXPECT_EQ(sock_sync_data(an[0], RDMA_H2D_SYNC_BLOCK, vMine.data(), vGotMine.data()), -1);
    ::close(an[0]);
}

}  // namespace
