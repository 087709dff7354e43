// Device checks against fake port and device attributes installed in the loader's slots: this host
// has no RDMA device, and the checks see only what the verbs calls return.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

// Holds the answers that the checks will get. A test fills g_stFake and calls a check, and the
// three fake functions hand the values out through the loader's slots. The test then compares the
// check's return value, the parameters it changed and the text it printed. Because the state is
// shared, a test that runs several cases must reset it or overwrite every value the next case
// reads.
struct T_FAKE_DEVICE
{
    int nPortRet = 0;
    ibv_port_attr stPort{};
    int nDeviceRet = 0;
    ibv_device_attr stDevice{};
    // The vendor command fails unless a test sets this to 0, so the device's plain attributes
    // decide the read limit by default.
    int nDevxRet = -1;
    uint8_t nDevxByte53 = 0;
};
// The fakes are plain functions with no user argument, so they can reach their answers only
// through a global.
T_FAKE_DEVICE g_stFake;

// A whole figure as the reports print its integer part.
std::string Num(double d) { return std::to_string(static_cast<long long>(d)); }

// The port number is ignored, so both ports of a dual-port run report the same attributes.
int FakeQueryPort(ibv_context*, uint8_t, _compat_ibv_port_attr* pst)
{
    // The parameter has the verbs library's compatibility type, so the bytes are copied instead of
    // assigned. The copy is as long as a full ibv_port_attr, and the caller's buffer must have
    // that much room. It is made even when the query is set to fail.
    std::memcpy(pst, &g_stFake.stPort, sizeof(g_stFake.stPort));
    return g_stFake.nPortRet;
}
int FakeQueryDevice(ibv_context*, ibv_device_attr* pst)
{
    *pst = g_stFake.stDevice;
    return g_stFake.nDeviceRet;
}
int FakeDevx(ibv_context*, const void*, size_t, void* pvOut, size_t nOut)
{
    // Only this byte is written, and only if the caller's buffer reaches it; the rest of the
    // buffer stays as the caller left it.
    if (nOut > 53) static_cast<uint8_t*>(pvOut)[53] = g_stFake.nDevxByte53;
    return g_stFake.nDevxRet;
}

class RdmaDeviceCheckTest : public testing::Test
{
protected:
    // The slots are process-wide, so their old values are saved before the fakes go in and
    // TearDown puts them back. Swapping the save and the install would make the fakes permanent
    // for later tests.
    void SetUp() override
    {
        m_pfnPort = qkrdma::g_pfn_ibv_query_port;
        m_pfnDevice = qkrdma::g_pfn_ibv_query_device;
        m_pfnDevx = qkrdma::g_pfn_mlx5dv_devx_general_cmd;
        qkrdma::g_pfn_ibv_query_port = FakeQueryPort;
        qkrdma::g_pfn_ibv_query_device = FakeQueryDevice;
        qkrdma::g_pfn_mlx5dv_devx_general_cmd = FakeDevx;
        Reset();
    }
    // A fresh healthy port and device, and a fresh record.
    void Reset()
    {
        // Assigning {} restores the member initialisers too, so the port and device queries
        // succeed again and the vendor command fails again.
        g_stFake = {};
        g_stFake.stPort.state = IBV_PORT_ACTIVE;
        g_stFake.stPort.link_layer = IBV_LINK_LAYER_INFINIBAND;
        g_stFake.stPort.active_mtu = IBV_MTU_2048;
        g_stFake.stDevice.vendor_id = 0x2c9;
        g_stFake.stDevice.vendor_part_id = 4115;   // kind 10
        g_stFake.stDevice.max_qp_rd_atom = 16;
        g_stFake.stDevice.max_pkeys = 4;
        m_stDevice.transport_type = IBV_TRANSPORT_IB;
        // The checks receive only the context, so the transport type must be reachable through its
        // device pointer.
        m_stContext.device = &m_stDevice;
        // Zeroing comes first because it would wipe the settings below. Those are the fields whose
        // starting value must not be 0: for example, 0 is a real GID index and a real inline size,
        // so "not given" is -1.
        std::memset(&m_stParams, 0, sizeof(m_stParams));
        m_stParams.ib_port = 1;
        m_stParams.second_ib_port = 2;
        m_stParams.port_link_layer = LINK_UNSET;
        m_stParams.port_link_layer2 = LINK_UNSET;
        m_stParams.gid_index = -1;
        m_stParams.second_gid_index = -1;
        m_stParams.inline_size = -1;
        m_stParams.verb = WRITE;
        m_stParams.test_kind = KIND_LAT;
        m_stParams.conn_type = RC;
    }
    void TearDown() override
    {
        qkrdma::g_pfn_ibv_query_port = m_pfnPort;
        qkrdma::g_pfn_ibv_query_device = m_pfnDevice;
        qkrdma::g_pfn_mlx5dv_devx_general_cmd = m_pfnDevx;
    }
    // Runs the check and returns its result, with what it wrote to stderr in sErr. Stdout is left
    // alone, so a test that expects output there captures it around this call. The stderr capture
    // is closed before returning, which lets a caller start its own afterwards.
    int CheckLinkLayer(std::string& sErr)
    {
        testing::internal::CaptureStderr();
        const int nRet = check_link_layer(&m_stContext, &m_stParams);
        sErr = testing::internal::GetCapturedStderr();
        return nRet;
    }

    decltype(qkrdma::g_pfn_ibv_query_port) m_pfnPort = nullptr;
    decltype(qkrdma::g_pfn_ibv_query_device) m_pfnDevice = nullptr;
    decltype(qkrdma::g_pfn_mlx5dv_devx_general_cmd) m_pfnDevx = nullptr;
    ibv_device m_stDevice{};
    ibv_context m_stContext{};
    test_params m_stParams{};
};

TEST_F(RdmaDeviceCheckTest, PortRefusals)
{
    struct T_CASE
    {
        int nQueryRet;
        ibv_port_state eState;
        uint8_t nLink;
        const char* pcErr;
    };
    // Each row spoils one thing on an otherwise healthy port. The whole text is compared, so both
    // the specific reason and the closing line must appear, in that order. Link layer 3 is neither
    // InfiniBand (1) nor Ethernet (2).
    const T_CASE astCases[] = {
        {-1, IBV_PORT_ACTIVE, 1, " Unable to query port 1 attributes\n Couldn't set the link layer\n"},
        {0, IBV_PORT_DOWN, 1, " Port number 1 state is Down\n Couldn't set the link layer\n"},
        {0, IBV_PORT_ACTIVE_DEFER, 1, " Port number 1 state is Active Defer\n Couldn't set the link layer\n"},
        {0, IBV_PORT_ACTIVE, 3, "Link layer on port 1 is Unknown\n Couldn't set the link layer\n"},
    };
    for (const T_CASE& c : astCases)
    {
        Reset();
        g_stFake.nPortRet = c.nQueryRet;
        g_stFake.stPort.state = c.eState;
        g_stFake.stPort.link_layer = c.nLink;
        std::string sErr;
        EXPECT_EQ(CheckLinkLayer(sErr), 1);
        EXPECT_EQ(sErr, c.pcErr);
    }
}

TEST_F(RdmaDeviceCheckTest, EthernetPortChoosesGidZeroAndRawEthNeedsEthernet)
{
    g_stFake.stPort.link_layer = IBV_LINK_LAYER_ETHERNET;
    std::string sErr;
    EXPECT_EQ(CheckLinkLayer(sErr), 0);
    EXPECT_EQ(m_stParams.port_link_layer, IBV_LINK_LAYER_ETHERNET);
    // Reset left the index at -1, so this 0 was chosen by the check.
    EXPECT_EQ(m_stParams.gid_index, 0);

    // The first check stored its link layer and GID index in the parameters. Reset clears them and
    // also turns the fake port back into an InfiniBand one, which is what RawEth must be refused
    // on.
    Reset();
    m_stParams.conn_type = RawEth;
    EXPECT_EQ(CheckLinkLayer(sErr), 1);
    EXPECT_EQ(sErr, " Raw Etherent test can only run on Ethernet link! exiting ...\n");
}

// The port's link rate, lanes times a lane's rate, from the verbs' width and speed codes; a code the
// table does not know leaves the rate unknown (0), which the bounds take as the fastest port.
TEST_F(RdmaDeviceCheckTest, PortRateFromWidthAndSpeedCodes)
{
    // Width codes do not follow the lane count: 16 means 2X while 8 means 12X. So {16, 16} is 2
    // lanes of 14.0625, giving 28.125, and {8, 8} is 12 lanes of 10.3125, giving 123.75.
    const struct
    {
        uint8_t nWidth;
        uint8_t nSpeed;
        double dGbps;
    } astCases[] = {
        {1, 1, 2.5},           // 1X SDR
        {2, 2, 20},            // 4X DDR
        {4, 4, 80},            // 8X QDR
        {8, 8, 123.75},        // 12X FDR10
        {16, 16, 28.125},      // 2X FDR
        {2, 32, 103.125},      // 4X EDR
        {2, 64, 212.5},        // 4X HDR
        {1, 128, 106.25},      // 1X NDR
        {8, 128, 1275},        // 12X NDR, the fastest
        {3, 1, 0},             // no such width
        {1, 3, 0},             // no such speed
        {0, 0, 0},
    };
    for (const auto& c : astCases)
    {
        Reset();
        g_stFake.stPort.active_width = c.nWidth;
        g_stFake.stPort.active_speed = c.nSpeed;
        std::string sErr;
        // An unknown width or speed is not an error: the check still succeeds and only the rate
        // stays 0.
        EXPECT_EQ(CheckLinkLayer(sErr), 0);
        // Exact comparison of doubles works here because every expected rate is a binary fraction
        // that a double holds without rounding.
        EXPECT_EQ(m_stParams.port_rate_gbps, c.dGbps) << "width " << int(c.nWidth) << " speed " << int(c.nSpeed);
    }
}

// A dual-port run moves over both links and a duplex run each way: the bound on a figure is the sum
// of the ports' rates, twice that for a duplex run. Both ports are 4X FDR (56.25 Gb/s, 6705.52 MiB/s);
// a peer's figure above the bound is refused and this side's said to be no measurement.
TEST_F(RdmaDeviceCheckTest, DualPortAndDuplexRateBounds)
{
    const struct
    {
        int nDualPort;
        int nDuplex;
        double dFigure;   // MiB/s
        const char* pcBound;   // empty: within the bound
    } astCases[] = {
        {0, 0, 6000, ""},
        {0, 0, 10000, "6705.52"},
        {1, 0, 10000, ""},
        {1, 0, 17000, "13411.05"},
        {0, 1, 10000, ""},
        {0, 1, 17000, "13411.05"},
        {1, 1, 17000, ""},
        {1, 1, 27000, "26822.09"},
    };
    for (const auto& c : astCases)
    {
        Reset();
        g_stFake.stPort.active_width = 2;
        g_stFake.stPort.active_speed = 16;
        // Must be set before the link check, which is where the port rates are worked out; the
        // bounds below depend on them.
        m_stParams.dualport = c.nDualPort;
        std::string sErr;
        ASSERT_EQ(CheckLinkLayer(sErr), 0);
        m_stParams.duplex = c.nDuplex;
        m_stParams.verb = WRITE;
        m_stParams.test_kind = KIND_BW;
        m_stParams.size = 65536;
        m_stParams.iters = 2500;
        // 2 queue pairs of 2500 iterations make the 5000 messages given in the results below, so
        // the run's size and count agree with its parameters.
        m_stParams.qp_count = 2;
        m_stParams.report_units = 1;
        m_stParams.output = OUTPUT_BANDWIDTH;
        // A self-consistent run: each bandwidth is its message rate times 64 KiB.
        bw_results r{65536, 5000, c.dFigure, c.dFigure, 0, 0, c.dFigure / 62500, 0, 0, 0};
        const std::string sWhat = "dual-port " + std::to_string(c.nDualPort) + " duplex " + std::to_string(c.nDuplex) +
                                  " figure " + std::to_string(c.dFigure);
        const bool bAbove = c.pcBound[0] != '\0';

        testing::internal::CaptureStderr();
        EXPECT_EQ(peer_bw_plausible(&m_stParams, &r), bAbove ? 0 : 1) << sWhat;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  bAbove ? " Failed: the peer's results cannot be this run's (peak bandwidth " + Num(c.dFigure) +
                               " MiB/s above the port's rate of " + c.pcBound + " MiB/s)\n"
                         : std::string())
            << sWhat;

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The line still goes to stdout when the figure is above the bound. The remark goes to
        // stderr alone, so a reader of stdout gets the bare number either way.
        print_bw_line(&m_stParams, &r, nullptr);
        const std::string sNote = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), Num(c.dFigure) + ".000000\n") << sWhat;
        EXPECT_EQ(sNote, bAbove ? " The bandwidth " + Num(c.dFigure) + ".00 MiB/s of size 65536 is not a measurement: "
                                  "it is above the port's rate of " + c.pcBound + " MiB/s\n"
                                : std::string())
            << sWhat;
    }
}

TEST_F(RdmaDeviceCheckTest, DefaultInlineByTestAndDeviceKind)
{
    struct T_CASE
    {
        int nVerb;
        int nKind;
        int nConn;
        uint32_t nPart;
        int nInline;
    };
    // The default depends on the verb, the connection type and the device. Part 4115 gets 220 for
    // an RC write but 150 over DC, and 236 for an RC send but 188 over UD. The bandwidth row gets
    // 0 on the same device, and so does part 1, which is not recognised.
    const T_CASE astCases[] = {
        {WRITE, KIND_LAT, RC, 4115, 220}, {WRITE, KIND_LAT, RC, 5638, 96},  {WRITE, KIND_LAT, DC, 4115, 150},
        {SEND, KIND_LAT, UD, 4115, 188},  {SEND, KIND_LAT, RC, 4115, 236},  {SEND, KIND_LAT, RC, 5684, 128},
        {WRITE, KIND_BW, RC, 4115, 0},    {WRITE, KIND_LAT, RC, 61344, 32}, {WRITE, KIND_LAT, RC, 1, 0},
    };
    for (const T_CASE& c : astCases)
    {
        Reset();
        m_stParams.verb = c.nVerb;
        m_stParams.test_kind = c.nKind;
        m_stParams.conn_type = c.nConn;
        g_stFake.stDevice.vendor_part_id = c.nPart;
        std::string sErr;
        EXPECT_EQ(CheckLinkLayer(sErr), 0);
        EXPECT_EQ(m_stParams.inline_size, c.nInline) << c.nPart;
        // These rows leave the read count at 0 and none of them is a READ test, yet the check
        // still settles on 1.
        EXPECT_EQ(m_stParams.max_outstanding_reads, 1);
    }
}

TEST_F(RdmaDeviceCheckTest, UnknownDeviceDisablesAGivenInlineSize)
{
    g_stFake.stDevice.vendor_part_id = 1;
    // An explicit size, unlike the -1 of the other tests, is what draws the warning; the check
    // then overrides it with 0.
    m_stParams.inline_size = 64;
    testing::internal::CaptureStdout();
    std::string sErr;
    EXPECT_EQ(CheckLinkLayer(sErr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(87, '-') + "\n");
    EXPECT_EQ(sErr, "Device not recognized to implement inline feature. Disabling it\n");
    EXPECT_EQ(m_stParams.inline_size, 0);
}

TEST_F(RdmaDeviceCheckTest, OutstandingReadsAndPkeyIndex)
{
    // Both requests are over the limit: 32 reads against max_qp_rd_atom of 16, and index 5 where 4
    // keys allow 0 to 3. The reads are cut to the limit, but the key index falls back to 0 and not
    // to 3.
    m_stParams.verb = READ;
    m_stParams.max_outstanding_reads = 32;
    m_stParams.pkey_index = 5;
    testing::internal::CaptureStdout();
    std::string sErr;
    EXPECT_EQ(CheckLinkLayer(sErr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_stParams.max_outstanding_reads, 16);
    EXPECT_EQ(m_stParams.pkey_index, 0);
    EXPECT_THAT(sErr, testing::HasSubstr(" Number of outstanding reads is above max = 16\n Changing to that max value\n"));
    EXPECT_THAT(sErr, testing::HasSubstr(" Specified PKey Index, 5, greater than allowed max, 3\n Changing to 0\n"));

    // DC asks the vendor command: 2^(byte 53 & 31); a request within the limit stays.
    Reset();
    m_stParams.verb = READ;
    m_stParams.conn_type = DC;
    m_stParams.max_outstanding_reads = 8;
    g_stFake.nDevxRet = 0;
    // 0xE5 & 31 is 5, so the limit is 2^5 = 32. The upper three bits are set to show that they are
    // masked off.
    g_stFake.nDevxByte53 = 0xE5;
    EXPECT_EQ(check_out_reads(&m_stContext, &m_stParams), 8);
    // With no count requested, the limit itself is returned.
    m_stParams.max_outstanding_reads = 0;
    EXPECT_EQ(check_out_reads(&m_stContext, &m_stParams), 32);
    // When the vendor command fails, the result is the 16 from the ordinary device attributes.
    g_stFake.nDevxRet = -1;
    EXPECT_EQ(check_out_reads(&m_stContext, &m_stParams), 16);
}

TEST_F(RdmaDeviceCheckTest, IbMtu)
{
    struct T_CASE
    {
        ibv_mtu eActive;
        uint32_t nPart;
        int nRequested;
        int nCode;
        const char* pcOut;
    };
    // nCode is the verbs enum code, not a byte count, and a request of 0 means none was made. A
    // request above the active MTU, or one that is not a listed size such as 1000, ends at the
    // active MTU with a message; 1024 under an active 2048 is taken silently.
    const T_CASE astCases[] = {
        {IBV_MTU_2048, 4115, 4096, IBV_MTU_2048, "Requested mtu is higher than active mtu \nChanging to active mtu - 2048\n"},
        {IBV_MTU_2048, 4115, 1024, IBV_MTU_1024, ""},
        {IBV_MTU_4096, 4099, 0, IBV_MTU_2048, ""},   // device kind 3 keeps 2048
        {IBV_MTU_4096, 4115, 0, IBV_MTU_4096, ""},
        {IBV_MTU_1024, 4115, 1000, IBV_MTU_1024,
         " Invalid MTU - 1000 \n Please choose mtu from {256,512,1024,2048,4096}\n Will run with the port active mtu - 1024\n"},
    };
    for (const T_CASE& c : astCases)
    {
        // No Reset is needed between rows, since each row sets both attributes that vary.
        g_stFake.stPort.active_mtu = c.eActive;
        g_stFake.stDevice.vendor_part_id = c.nPart;
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_ib_mtu(&m_stContext, 1, c.nRequested), c.nCode);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pcOut);
    }
}

TEST_F(RdmaDeviceCheckTest, EthMtu)
{
    // With mtu still 0 the check picks 1518 and stores it in active_mtu. The next call asks for
    // 9601, one above the largest size accepted.
    EXPECT_EQ(check_eth_mtu(&m_stParams), 0);
    EXPECT_EQ(m_stParams.active_mtu, 1518);
    m_stParams.mtu = 9601;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_eth_mtu(&m_stParams), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Invalid MTU - 9601 \n Please choose mtu form {64, 9600}\n");
}

TEST_F(RdmaDeviceCheckTest, DeviceKinds)
{
    struct T_CASE
    {
        uint32_t nVendor;
        uint32_t nPart;
        int nKind;
    };
    // The part number is read together with the vendor: an unlisted part gives 32 under 0x8086 but
    // 0 under 0x1425. The rows with vendor 0 show parts that are known by their number alone.
    const T_CASE astCases[] = {
        {0x1425, 0x4000, 6}, {0x1425, 0x6001, 14}, {0x1425, 0xb000, 7}, {0x1425, 0x7000, 0}, {0x8086, 0x37d1, 22},
        {0x8086, 0x1234, 32}, {0x15b3, 4099, 3},   {0x15b3, 4104, 8},   {0, 5848, 23},        {0, 61347, 24},
        {0, 41519, 30},       {0, 4131, 31},       {0, 12345, 0},
    };
    for (const T_CASE& c : astCases)
    {
        g_stFake.stDevice.vendor_id = c.nVendor;
        g_stFake.stDevice.vendor_part_id = c.nPart;
        EXPECT_EQ(device_kind_of(&m_stContext), c.nKind) << c.nVendor << "/" << c.nPart;
    }
    // A failed query gives -1, which callers can tell apart from 0, the kind of an unlisted
    // device.
    g_stFake.nDeviceRet = -1;
    EXPECT_EQ(device_kind_of(&m_stContext), -1);
}

// These lookups work on text and codes alone, so they need neither the fixture nor the fakes.
TEST(RdmaRateTableTest, TextsAndCodes)
{
    EXPECT_EQ(lookup_hw_rate("25"), 15);
    EXPECT_EQ(lookup_hw_rate("MAX"), 0);
    EXPECT_EQ(lookup_hw_rate("600"), 22);
    testing::internal::CaptureStderr();
    // An unsupported rate returns -1, since 0 is already the code for "MAX". It also prints the
    // accepted rates, of which one line is checked below.
    EXPECT_EQ(lookup_hw_rate("26"), -1);
    const std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_THAT(sErr, testing::StartsWith("\x1b[31mThe input value for hw rate limit is not supported\x1b[0m"));
    EXPECT_THAT(sErr, testing::HasSubstr("\t\t\t 2.5 Gbps \t\t\n"));
    EXPECT_EQ(parse_link_layer("ethernet"), 2);
    // Only the full name is accepted, not a prefix of it.
    EXPECT_EQ(parse_link_layer("eth"), -1);
    EXPECT_STREQ(link_layer_name(0x81), "Unknown");
    EXPECT_STREQ(link_layer_name(2), "Ethernet");
}

}  // namespace
