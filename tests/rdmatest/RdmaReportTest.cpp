// Reports: the configuration table, bandwidth figures from cycle stamps, result lines, limit flags
// and the JSON result file. The clock is a fixed 1000 MHz through the report's seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RdmaTestSupport.h"
#include "log/QktoolsJson.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaVerbs.h"

namespace {

using testing::HasSubstr;

// At 1000 MHz a microsecond is 1000 cycles, so a cycle stamp reads as nanoseconds and the expected
// figures can be worked out by hand.
double Mhz1000(int) { return 1000.0; }
// Stands for a clock whose frequency could not be found.
double Mhz0(int) { return 0.0; }

// The 87-dash ruling line of the table, without a newline; the expected texts add their own.
const std::string g_sDash(87, '-');

// A write bandwidth client as the parser leaves it, on an IB port with a 4096-byte MTU.
test_params BaseParams()
{
    // Fields not named below stay zero, which leaves duplex, events, JSON output, limits and
    // per-port figures off. The cases change single fields from here.
    test_params p{};
    p.verb = WRITE;
    p.test_kind = KIND_BW;
    p.conn_type = RC;
    p.role = CLIENT;
    p.qp_count = 1;
    // The field is a plain char*, hence the cast; the literal behind it must not be written to.
    p.ib_dev = const_cast<char*>("mlx5_0");
    p.port_link_layer = 1;
    // An MTU code, not a byte count: the configuration table shows 5 as 4096 bytes and 1 as 256.
    p.active_mtu = 5;
    p.tx_depth = 128;
    p.rx_depth = 512;
    p.cq_mod = 100;
    p.post_list = 1;
    p.recv_post_list = 1;
    // -1 means that no index was chosen, since 0 would be a real one. The table prints its GID
    // line in the case that sets 3 and leaves it out here.
    p.gid_index = -1;
    p.second_gid_index = -1;
    p.tos = -1;
    p.output = OUTPUT_FULL;
    // 1 gives figures in MiB/s, 0 in Gb/s.
    p.report_units = 1;
    p.size = 65536;
    p.iters = 1000;
    return p;
}

// PCI stand-ins for the relaxed-ordering probe: one device list per test.
std::vector<pci_dev> g_vPci;
// The one access object the fake hands out. Its device list is relinked by SetPciDevices, so no
// real bus is scanned.
pci_access g_stPciAccess{};
// Returns the same static object on each call; nothing is allocated, which is why the cleanup fake
// may do nothing.
pci_access* FakePciAlloc() { return &g_stPciAccess; }
void FakePciNop(pci_access*) {}
// Answers with the flags it was asked for, as if each requested field had been filled; the ids
// were already set by SetPciDevices.
int FakePciFill(pci_dev*, int nFlags) { return nFlags; }

// Swaps the clock and the PCI functions for fakes and gives each test its own directory. The seams
// are globals of the process, so they are saved before the swap and put back afterwards, or later
// tests would run on the fakes.
class RdmaReportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Installs the new clock and returns the old one in the same call, so the old one is not
        // lost.
        m_pfnOldMhz = rdma_set_mhz_function(Mhz1000);
        m_pfnAlloc = qkrdma::g_pfn_pci_alloc;
        m_pfnInit = qkrdma::g_pfn_pci_init;
        m_pfnScan = qkrdma::g_pfn_pci_scan_bus;
        m_pfnFill = qkrdma::g_pfn_pci_fill_info;
        m_pfnCleanup = qkrdma::g_pfn_pci_cleanup;
        qkrdma::g_pfn_pci_alloc = FakePciAlloc;
        qkrdma::g_pfn_pci_init = FakePciNop;
        qkrdma::g_pfn_pci_scan_bus = FakePciNop;
        qkrdma::g_pfn_pci_fill_info = FakePciFill;
        qkrdma::g_pfn_pci_cleanup = FakePciNop;
        // Clears what an earlier test left in the shared list; a test that cares about the
        // processor sets its own devices.
        SetPciDevices({});
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a literal. The result points into that array and is copied into m_sDir before it
        // goes out of scope.
        char acDir[] = "/tmp/rdma-report-XXXXXX";
        m_sDir = mkdtemp(acDir);
        m_sJson = m_sDir + "/out.json";
    }
    void TearDown() override
    {
        rdma_set_mhz_function(m_pfnOldMhz);
        qkrdma::g_pfn_pci_alloc = m_pfnAlloc;
        qkrdma::g_pfn_pci_init = m_pfnInit;
        qkrdma::g_pfn_pci_scan_bus = m_pfnScan;
        qkrdma::g_pfn_pci_fill_info = m_pfnFill;
        qkrdma::g_pfn_pci_cleanup = m_pfnCleanup;
        // The file must go before the directory, since rmdir refuses one that is not empty. Where
        // a test wrote no file, unlink just fails and nothing depends on it.
        unlink(m_sJson.c_str());
        rmdir(m_sDir.c_str());
    }
    // Builds the linked device list from pairs of vendor and device id, in the order given.
    static void SetPciDevices(const std::vector<std::pair<uint16_t, uint16_t>>& vIds)
    {
        // The vector gets its full size before any link is set, because growing it later could
        // move the elements and leave the next pointers dangling.
        g_vPci.assign(vIds.size(), pci_dev{});
        for (size_t i = 0; i < vIds.size(); ++i)
        {
            g_vPci[i].vendor_id = vIds[i].first;
            g_vPci[i].device_id = vIds[i].second;
            // Links to the following element and ends the last with null: for two ids, element 0
            // points to element 1, and element 1 to nothing.
            g_vPci[i].next = i + 1 < vIds.size() ? &g_vPci[i + 1] : nullptr;
        }
        // An empty list must be a null pointer, and data() of an empty vector is not promised to
        // be one.
        g_stPciAccess.devices = g_vPci.empty() ? nullptr : g_vPci.data();
    }
    // Standard output of fn, run in a child (the report may end the process).
    static qktest::T_CHILD_RESULT Run(const std::function<void()>& fn)
    {
        // The status is 0 when fn returns; a report that ends the process itself leaves its own
        // exit status instead. Changes fn makes to variables stay in the child.
        return qktest::RunInChild([&](int) {
            fn();
            return 0;
        });
    }

    std::string m_sDir;
    // A path and no more: SetUp does not create the file, so a test can check that a report left
    // none behind.
    std::string m_sJson;

private:
    rdma_mhz_fn m_pfnOldMhz = nullptr;
    // decltype takes each type from the seam itself, so the saved pointer fits it without
    // repeating the signature.
    decltype(qkrdma::g_pfn_pci_alloc) m_pfnAlloc = nullptr;
    decltype(qkrdma::g_pfn_pci_init) m_pfnInit = nullptr;
    decltype(qkrdma::g_pfn_pci_scan_bus) m_pfnScan = nullptr;
    decltype(qkrdma::g_pfn_pci_fill_info) m_pfnFill = nullptr;
    decltype(qkrdma::g_pfn_pci_cleanup) m_pfnCleanup = nullptr;
};

// ---------------------------------------------------------------- configuration table

struct T_BANNER_CASE
{
    // Becomes part of the test's name, so it must hold letters and digits only and be unique
    // within the suite.
    const char* pcName;
    // Applied on top of BaseParams, so a case lists just the fields in which it differs.
    std::function<void(test_params&)> fnSet;
    std::vector<std::pair<uint16_t, uint16_t>> vPci;
    std::string sExpected;
};

// The parameter comes in through WithParamInterface because the fixture is already a
// testing::Test; TestWithParam would bring in a second one.
class RdmaBannerTest : public RdmaReportTest, public testing::WithParamInterface<T_BANNER_CASE> {};

TEST_P(RdmaBannerTest, GoldenText)
{
    const T_BANNER_CASE& c = GetParam();
    // Must come before Run: the child starts with a copy of the list as it is at that moment.
    SetPciDevices(c.vPci);
    test_params p = BaseParams();
    c.fnSet(p);
    // Compares the whole text, so tabs, spacing and the order of the lines count, and a line that
    // should have been left out fails the case too.
    EXPECT_EQ(Run([&] { print_test_banner(&p); }).sOut, c.sExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaBannerTest,
    testing::Values(
        T_BANNER_CASE{"WriteBwClient", [](test_params&) {}, {{0x8086, 0x6f00}},
                      g_sDash + "\n                    RDMA_Write BW Test\n"
                                " Dual-port       : OFF\t\tDevice         : mlx5_0\n"
                                " Number of qps   : 1\t\tTransport type : IB\n"
                                " Connection type : RC\t\tUsing SRQ      : OFF\n"
                                " PCIe relax order: ON\t\tLock-free      : OFF\n"
                                " ibv_wr* API     : ON\n"
                                " TX depth        : 128\n"
                                " CQ Moderation   : 100\n"
                                " Mtu             : 4096[B]\n"
                                " Link type       : IB\n"
                                " Max inline data : 0[B]\n"
                                " rdma_cm QPs\t : OFF\n"
                                " Data ex. method : Ethernet\n" +
                          g_sDash + "\n"},
        T_BANNER_CASE{"SendDuplexServerWithEventsOnEthernet",
                      [](test_params& p) {
                          // Turns on many options at once to show the lines they add or flip: the
                          // post list and RX depth lines appear, the completion vector is joined
                          // to the device name as mlx5_0_comp2, and use_old_post_send turns the
                          // ibv_wr* line to OFF.
                          p.verb = SEND;
                          p.role = SERVER;
                          p.duplex = 1;
                          p.post_list = 4;
                          p.event_driven = 1;
                          p.comp_vector = 2;
                          p.gid_index = 3;
                          p.port_link_layer = 2;
                          p.qp_count = 2;
                          p.use_srq = 1;
                          p.no_lock = 1;
                          p.use_old_post_send = 1;
                          p.disable_pcie_relaxed = 1;
                      },
                      {{0x8086, 0x6f05}},
                      g_sDash + "\n                    Send Bidirectional Post List BW Test\n"
                                " Test with events. Using mlx5_0_comp2\n"
                                " Dual-port       : OFF\t\tDevice         : mlx5_0\n"
                                " Number of qps   : 2\t\tTransport type : IB\n"
                                " Connection type : RC\t\tUsing SRQ      : ON\n"
                                " PCIe relax order: OFF\t\tLock-free      : ON\n"
                                " ibv_wr* API     : OFF\n"
                                " TX depth        : 128\n"
                                " Post List       : 4\n"
                                " RX depth        : 512\n"
                                " CQ Moderation   : 100\n"
                                " Mtu             : 4096[B]\n"
                                " Link type       : Ethernet\n"
                                " GID index       : 3\n"
                                " Max inline data : 0[B]\n"
                                " rdma_cm QPs\t : OFF\n"
                                " Data ex. method : Ethernet\n" +
                          g_sDash + "\n"},
        // The probe matches a non-compliant processor; the CM server waits for its client.
        T_BANNER_CASE{"ReadLatencyCmServerMulticast",
                      [](test_params& p) {
                          // Here the TX depth and CQ moderation lines are gone and the outstanding
                          // reads appear. The multicast flag changes the title and adds a line,
                          // while the connection type still prints as RC. The PCI list has two
                          // devices, so the probe also has to cope with one that is not a
                          // processor.
                          p.verb = READ;
                          p.test_kind = KIND_LAT;
                          p.role = SERVER;
                          p.mcast_group = 1;
                          p.cm_connect_qps = 1;
                          p.oob_over_cm = 1;
                          p.tos = 5;
                          p.max_outstanding_reads = 16;
                          p.active_mtu = 1;
                          p.aes_xts = 1;
                          p.data_enc_keys_number = 2;
                          // A code as well, which the table shows as a block size of 4096.
                          p.aes_block_size = 3;
                          p.port_link_layer = LINK_UNSET;
                      },
                      {{0x15b3, 0x1017}, {0x8086, 0x2f01}},
                      g_sDash + "\n                    RDMA_Read Latency Multicast Test\n"
                                " MultiCast runs on UD!\n"
                                " Dual-port       : OFF\t\tDevice         : mlx5_0\n"
                                " Number of qps   : 1\t\tTransport type : IB\n"
                                " Connection type : RC\t\tUsing SRQ      : OFF\n"
                                " PCIe relax order: ON\t\tLock-free      : OFF\n"
                                " WARNING: CPU is not PCIe relaxed ordering compliant.\n"
                                " WARNING: You should disable PCIe RO with `--disable_pcie_relaxed` for both server and client.\n"
                                " ibv_wr* API     : ON\n"
                                " Number of data encryption keys  : 2\n"
                                " Block Size      : 4096\n"
                                " Mtu             : 256[B]\n"
                                " Link type       : Unknown\n"
                                " Outstand reads  : 16\n"
                                " rdma_cm QPs\t : ON\n"
                                " Data ex. method : rdma_cm \tTOS    : 5\n" +
                          g_sDash + "\n Waiting for client rdma_cm QP to connect\n"
                                    " Please run the same command with the IB/RoCE interface IP\n" +
                          g_sDash + "\n"},
        T_BANNER_CASE{"NothingWithoutFullOutput", [](test_params& p) { p.output = OUTPUT_BANDWIDTH; }, {}, ""}),
    [](const testing::TestParamInfo<T_BANNER_CASE>& i) { return std::string(i.param.pcName); });

// ---------------------------------------------------------------- bandwidth figures

// 1000 messages of 1 MiB, one every millisecond at 1000 MHz; messages 500..599 went twice as fast.
struct T_STAMPS
{
    std::vector<uint64_t> vPost = std::vector<uint64_t>(1000);
    std::vector<uint64_t> vDone = std::vector<uint64_t>(1000);
    T_STAMPS()
    {
        // The first post is at 0 and the last completion at 1,000,000,000 cycles, one second, so
        // the average is 1000 MiB/s. The fast stretch leaves both ends alone and moves just the
        // peak.
        for (uint64_t k = 0; k < 1000; ++k)
        {
            vPost[k] = k * 1000000;
            vDone[k] = (k + 1) * 1000000;
            if (k >= 500 && k < 600)
            {
                // Message 500 is posted at 500,000,000 and message 599 completes at 550,000,000:
                // 100 messages at 500,000 cycles each, which is 2000 MiB/s. The stretch is exactly
                // one batch of 100, so it ends on a completion that is stamped when cq_mod is 100.
                vPost[k] = 500000000 + (k - 500) * 500000;
                vDone[k] = vPost[k] + 500000;
            }
        }
    }
};

// print_bw_result in a child: its output, and average, peak, message rate, port-1 average and
// message count on the extra descriptor.
qktest::T_CHILD_RESULT BwFigures(test_params& p)
{
    return qktest::RunInChild([&](int nExtra) {
        // The record is filled in the child's memory, which the parent cannot see; its figures
        // therefore travel as text on the extra descriptor.
        bw_results r{};
        print_bw_result(&p, &r);
        qktest::WriteText(nExtra, std::to_string(r.bw_avg) + " " + std::to_string(r.bw_peak) + " " +
                                      std::to_string(r.msg_rate_avg) + " " + std::to_string(r.bw_avg_port1) + " " +
                                      std::to_string(r.iters));
        return 0;
    });
}

TEST_F(RdmaReportTest, BandwidthFromStamps)
{
    T_STAMPS st;
    test_params p = BaseParams();
    p.size = 1048576;
    p.post_stamps = st.vPost.data();
    p.completion_stamps = st.vDone.data();
    // Port 1 carried 600 of the 1000 messages, so its share of the 1000 MiB/s average is 600. The
    // message rate is in millions a second: 1000 messages in one second are 0.001.
    p.iters_by_port[0] = 600;
    p.iters_by_port[1] = 400;
    p.output = OUTPUT_BANDWIDTH;
    const qktest::T_CHILD_RESULT stRun = BwFigures(p);
    EXPECT_EQ(stRun.sExtra, "1000.000000 2000.000000 0.001000 600.000000 1000");
    EXPECT_EQ(stRun.sOut, "1000.000000\n");

    bw_results r{};
    // Changes the shared parameters and stamps, so it has to follow the checks above. With the end
    // now at 2,000,000,000 cycles the same 1000 MiB take two seconds, and the average halves to
    // 500.
    p.skip_peak = 1;
    p.completion_stamps[0] = 2000000000;   // with the peak off, entry 0 holds the end
    EXPECT_EQ(Run([&] { print_bw_result(&p, &r); }).sOut, "500.000000\n");
}

// A figure above the port's link rate (a receiver whose clock started late counts messages that
// arrived before it) is printed as given and said on stderr to be no measurement; the stamps give
// 1000 MiB/s on average and a 2000 MiB/s peak.
TEST_F(RdmaReportTest, FigureAboveThePortIsNoMeasurement)
{
    // Port rates against the 2000 MiB/s peak. 10 Gb/s are 1,250,000,000 bytes a second, or 1192.09
    // MiB/s, so the peak is above; 20 Gb/s allow 2384.19 and pass. At 5 Gb/s the average is above
    // as well, yet the message still quotes the peak.
    const struct
    {
        double dGbps;
        const char* pcErr;
    } astCases[] = {
        {56.25, ""},
        {20, ""},   // 2384.19 MiB/s
        {10, " The bandwidth 2000.00 MiB/s of size 1048576 is not a measurement: it is above the port's rate of "
             "1192.09 MiB/s\n"},
        {5, " The bandwidth 2000.00 MiB/s of size 1048576 is not a measurement: it is above the port's rate of "
            "596.05 MiB/s\n"},
        {0, ""},   // unknown: the fastest standard port
    };
    for (const auto& c : astCases)
    {
        T_STAMPS st;
        test_params p = BaseParams();
        p.size = 1048576;
        p.post_stamps = st.vPost.data();
        p.completion_stamps = st.vDone.data();
        p.port_rate_gbps = c.dGbps;
        p.output = OUTPUT_BANDWIDTH;
        // A null record means the caller wants the printed line alone.
        const qktest::T_CHILD_RESULT stRun = Run([&] { print_bw_result(&p, nullptr); });
        EXPECT_EQ(stRun.sOut, "1000.000000\n") << c.dGbps;
        // The rate is added to the failure text, since the loop would otherwise not show which
        // case failed.
        EXPECT_EQ(stRun.sErr, c.pcErr) << c.dGbps;
    }
}

// A message completed in the cycle it was posted makes the fastest run 0 cycles; stamps that never
// moved make the whole interval 0. Neither may turn into inf or NaN.
TEST_F(RdmaReportTest, StampsThatDidNotMoveGiveNoFigure)
{
    T_STAMPS st;
    // Index 99 ends the first batch of 100. The window holding just that message now takes 0
    // cycles, which would make the peak a division by zero; the expected peak is 0, while the
    // average, taken over the whole run, stays at 1000.
    st.vDone[99] = st.vPost[99];   // a stamped completion (cq_mod 100)
    // All stamps equal, so post and completion are the same instant and the run lasts 0 cycles.
    // The bandwidth and rate figures must then be 0, but the message count is still reported.
    std::vector<uint64_t> vFlat(1000, 7);
    for (const bool bFlat : {false, true})
    {
        test_params p = BaseParams();
        p.size = 1048576;
        p.post_stamps = bFlat ? vFlat.data() : st.vPost.data();
        p.completion_stamps = bFlat ? vFlat.data() : st.vDone.data();
        // The whole run goes to port 1, so its average must equal the total in both rounds, 0
        // included.
        p.iters_by_port[0] = 1000;
        p.output = OUTPUT_BANDWIDTH;
        const qktest::T_CHILD_RESULT stRun = BwFigures(p);
        EXPECT_EQ(stRun.sExtra, bFlat ? "0.000000 0.000000 0.000000 0.000000 1000" : "1000.000000 0.000000 0.001000 1000.000000 1000");
        EXPECT_EQ(stRun.sOut, bFlat ? "0.000000\n" : "1000.000000\n");
    }
}

TEST_F(RdmaReportTest, NoClockNoReportEvenWithIgnoredFrequency)
{
    T_STAMPS st;
    // Runs with the frequency check both on and off: ignoring the CPU frequency does not make up
    // for having no clock at all.
    for (const int nIgnore : {0, 1})
    {
        test_params p = BaseParams();
        p.ignore_cpu_freq = nIgnore;
        p.post_stamps = st.vPost.data();
        p.completion_stamps = st.vDone.data();
        p.out_json = 1;
        p.out_json_file_name = const_cast<char*>(m_sJson.c_str());
        // Replaces the fixture's 1000 MHz clock before the child starts; TearDown puts the
        // original back.
        rdma_set_mhz_function(Mhz0);
        const qktest::T_CHILD_RESULT stRun = Run([&] { print_bw_result(&p, nullptr); });
        EXPECT_EQ(stRun.nStatus, 1);
        EXPECT_EQ(stRun.sErr, "Can't produce a report\n");
        EXPECT_EQ(stRun.sOut, "");
        // access gives 0 for a file that exists, so this demands that none was created: the report
        // has to stop before it opens its result file.
        EXPECT_NE(access(m_sJson.c_str(), F_OK), 0);
    }
}

// One result line: changes to the parameters and to this side's record, the exact text expected,
// and the two limit flags as they must stand afterwards.
struct T_LINE_CASE
{
    const char* pcName;
    // Changes this side's record only; the peer's is copied before this is called.
    std::function<void(test_params&, bw_results&)> fnSet;
    bool bSecond;   // a peer record is summed in
    std::string sOut;
    int nBwMet;
    int nRateMet;
};

// Shares the fake clock and temporary directory of RdmaReportTest and adds the case as its
// parameter.
class RdmaBwLineTest : public RdmaReportTest, public testing::WithParamInterface<T_LINE_CASE> {};

TEST_P(RdmaBwLineTest, LineAndLimits)
{
    const T_LINE_CASE& c = GetParam();
    test_params p = BaseParams();
    // In order: size, iterations, peak, average, the averages of ports 1 and 2, the message rate,
    // the message rates of ports 1 and 2, and the service level. The PerPort and RawEthQos lines
    // show where the later ones land.
    bw_results r{65536, 5000, 12.5, 10.0, 6, 4, 0.02, 0.012, 0.008, 3};
    // Copied before fnSet runs, so the peer keeps the plain figures: an average of 10 and a rate
    // of 0.02.
    bw_results s = r;
    c.fnSet(p, r);
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        print_bw_line(&p, &r, c.bSecond ? &s : nullptr);
        // The flags are set in the child's copy of p, so they come back as two digits: "10" would
        // mean that bandwidth met its limit and the message rate did not.
        qktest::WriteText(nExtra, std::to_string(p.bw_limit_met) + std::to_string(p.msgrate_limit_met));
        return 0;
    });
    EXPECT_EQ(st.sOut, c.sOut);
    EXPECT_EQ(st.sExtra, std::to_string(c.nBwMet) + std::to_string(c.nRateMet));
}

// Without a limit switched on, a line that is not duplex counts as meeting both, so most cases
// expect 1 and 1. The expected texts hold exact tabs and padding, since scripts may read these
// columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaBwLineTest,
    testing::Values(
        T_LINE_CASE{"Full", [](test_params&, bw_results&) {}, false,
                    " 65536      5000             12.50              10.00  \t\t     0.020000\n", 1, 1},
        T_LINE_CASE{"FullWithCpu",
                    [](test_params& p, bw_results&) {
                        // The start counters stay at 0, so the run used 30 units of user time and
                        // 90 idle: 30 of 120 is the 25.00 in the last column.
                        p.cpu_util_enable = 1;
                        p.cpu_user_end = 30;
                        p.cpu_idle_end = 90;
                    },
                    false, " 65536      5000             12.50              10.00  \t\t     0.020000\t    25.00\n", 1, 1},
        T_LINE_CASE{"Bandwidth", [](test_params& p, bw_results&) { p.output = OUTPUT_BANDWIDTH; }, false, "10.000000\n", 1, 1},
        T_LINE_CASE{"MessageRate", [](test_params& p, bw_results&) { p.output = OUTPUT_MESSAGE_RATE; }, false, "0.020000\n",
                    1, 1},
        // Gb/s below 0.1 shows six decimals; the same in MiB/s keeps two.
        T_LINE_CASE{"SixDecimals",
                    [](test_params& p, bw_results& r) {
                        // Gb/s. Peak and average are both below 0.1, where two decimals would show
                        // 0.0625 as 0.06 and lose most of the figure.
                        p.report_units = 0;
                        r.bw_avg = 0.05;
                        r.bw_peak = 0.0625;
                    },
                    false, " 65536      5000           0.062500            0.050000            0.020000\n", 1, 1},
        T_LINE_CASE{"TwoDecimalsInMiB", [](test_params&, bw_results& r) { r.bw_avg = 0.05; }, false,
                    " 65536      5000             12.50              0.05   \t\t     0.020000\n", 1, 1},
        T_LINE_CASE{"RawEthQos", [](test_params& p, bw_results&) { p.raw_eth_qos = 1; }, false,
                    " 65536      3           5000           12.50              10.00                    0.020000\n\n", 1, 1},
        T_LINE_CASE{"PerPort", [](test_params& p, bw_results&) { p.report_per_port = 1; }, false,
                    " 65536      5000           12.50              10.00  \t\t   0.020000        6.00               "
                    "0.012000              4.00               0.008000\n",
                    1, 1},
        T_LINE_CASE{"BelowBothLimits",
                    [](test_params& p, bw_results& r) {
                        // 9.99 misses the bandwidth limit of 10, and the record's message rate of
                        // 0.02 misses 0.03. The rate is judged although this output mode prints
                        // the bandwidth alone.
                        p.bw_limit_on = 1;
                        p.limit_bw = 10;
                        r.bw_avg = 9.99;
                        p.msgrate_limit_on = 1;
                        p.limit_msgrate = 0.03f;
                        p.output = OUTPUT_BANDWIDTH;
                    },
                    false, "9.990000\n", 0, 0},
        T_LINE_CASE{"AtTheLimit",
                    [](test_params& p, bw_results&) {
                        // The average equals the limit exactly and passes, so the limit itself is
                        // still good enough.
                        p.bw_limit_on = 1;
                        p.limit_bw = 10;
                        p.output = OUTPUT_BANDWIDTH;
                    },
                    false, "10.000000\n", 1, 1},
        // A duplex side's own line is not judged; the summed one is.
        T_LINE_CASE{"DuplexOwnLine",
                    [](test_params& p, bw_results&) {
                        // No limit is switched on here, yet both flags stay 0, because they are
                        // left for the summed line to set.
                        p.duplex = 1;
                        p.output = OUTPUT_BANDWIDTH;
                    },
                    false, "10.000000\n", 0, 0},
        T_LINE_CASE{"DuplexSum",
                    [](test_params& p, bw_results&) {
                        // Each side alone, at 10, would miss the limit of 15; their sum of 20
                        // meets it. The message rate has no limit and so counts as met.
                        p.duplex = 1;
                        p.bw_limit_on = 1;
                        p.limit_bw = 15;
                        p.output = OUTPUT_BANDWIDTH;
                    },
                    true, "20.000000\n", 1, 1}),
    [](const testing::TestParamInfo<T_LINE_CASE>& i) { return std::string(i.param.pcName); });

// ---------------------------------------------------------------- JSON

struct T_JSON_CASE
{
    const char* pcName;
    std::function<void(test_params&)> fnSet;
    // Produces the report. It runs after fnSet in the child, and a latency report overrides the
    // test kind there.
    std::function<void(test_params&)> fnReport;
    std::vector<const char*> vResults;   // members of "results" in order
};

// Gives the JSON cases the same figures as the line test, with no peer record to add.
void BwLine(test_params& p)
{
    bw_results r{65536, 5000, 12.5, 10.0, 6, 4, 0.02, 0.012, 0.008, 3};
    print_bw_line(&p, &r, nullptr);
}

std::vector<uint64_t> g_vLatStamps = [] {
    std::vector<uint64_t> v(100);
    // 100 rising stamps about 2000 cycles apart. The extra term makes the gaps differ: most are
    // 2030 cycles, and where i % 7 falls from 6 back to 0 the gap is 2000 - 180 = 1820. The
    // latency figures thus have some spread.
    for (size_t i = 0; i < v.size(); ++i) v[i] = i * 2000 + (i % 7) * 30;
    return v;
}();

void LatReport(test_params& p)
{
    p.test_kind = KIND_LAT;
    // The iteration count must match the number of stamps, since BaseParams' 1000 would send the
    // report past the end of these 100.
    p.iters = g_vLatStamps.size();
    p.post_stamps = g_vLatStamps.data();
    print_lat_report(&p);
}

// A timed latency run needs just one start and one end stamp: 2,000,000 cycles, or 2 ms at 1000
// MHz, for the 1000 iterations of BaseParams. The stamps are static, so the pointers left in p
// stay valid after the return.
void LatDurationReport(test_params& p)
{
    static uint64_t nPost = 1000;
    static uint64_t nDone = 2001000;
    p.test_kind = KIND_LAT;
    p.post_stamps = &nPost;
    p.completion_stamps = &nDone;
    print_lat_duration_report(&p);
}

class RdmaJsonTest : public RdmaReportTest, public testing::WithParamInterface<T_JSON_CASE> {};

TEST_P(RdmaJsonTest, FileParsesWithItsMembers)
{
    const T_JSON_CASE& c = GetParam();
    test_params p = BaseParams();
    p.out_json = 1;
    // Borrows the fixture's string, which outlives the child; the cast is there because the field
    // is not const.
    p.out_json_file_name = const_cast<char*>(m_sJson.c_str());
    c.fnSet(p);
    // The child writes the file and the parent reads it back, which works because a file, unlike
    // memory, outlives the child.
    const qktest::T_CHILD_RESULT st = Run([&] { c.fnReport(p); });
    // Stops here when the report failed, because there would be no file worth parsing; the child's
    // stderr says why.
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    qktools::CQktoolsJson oJson;
    ASSERT_TRUE(oJson.ParseFile(m_sJson.c_str()));
    // The name must come back from the parser exactly as it went in, so a quote, backslash or tab
    // in it has to be escaped when written.
    EXPECT_STREQ(oJson["test_info"]["Device"].GetString(), p.ib_dev);
    // Collected in file order. ElementsAreArray compares order and count as well, so a member that
    // is moved, missing or extra fails the case.
    std::vector<std::string> vNames;
    for (const char* pc : oJson["results"].GetMemberNames()) vNames.emplace_back(pc);
    EXPECT_THAT(vNames, testing::ElementsAreArray(c.vResults));
}

// The output mode decides the members: full output lists the size, the iterations and each figure,
// while the short modes give one figure. CPU_util comes last where CPU use is measured.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaJsonTest,
    testing::Values(
        T_JSON_CASE{"Full", [](test_params&) {}, BwLine, {"MsgSize", "n_iterations", "BW_peak", "BW_average", "MsgRate"}},
        T_JSON_CASE{"FullWithCpu", [](test_params& p) { p.cpu_util_enable = 1; }, BwLine,
                    {"MsgSize", "n_iterations", "BW_peak", "BW_average", "MsgRate", "CPU_util"}},
        T_JSON_CASE{"Bandwidth", [](test_params& p) { p.output = OUTPUT_BANDWIDTH; }, BwLine, {"bw_avg"}},
        T_JSON_CASE{"MessageRateWithCpu",
                    [](test_params& p) {
                        p.output = OUTPUT_MESSAGE_RATE;
                        p.cpu_util_enable = 1;
                    },
                    BwLine, {"msgRate_avg", "CPU_util"}},
        T_JSON_CASE{"RawEthQos", [](test_params& p) { p.raw_eth_qos = 1; }, BwLine,
                    {"MsgSize", "sl", "n_iterations", "BW_peak", "BW_average", "MsgRate"}},
        // A name with a quote and a run whose figures are not finite still give a readable file.
        T_JSON_CASE{"OddDeviceAndInfiniteFigures",
                    [](test_params& p) {
                        // A quote, a backslash and a tab, each of which would break a JSON string
                        // if it were copied as it is.
                        p.ib_dev = const_cast<char*>("dev\"\\x\t");
                        p.mcast_group = 1;
                        p.event_driven = 1;
                    },
                    [](test_params& p) {
                        // Peak, average and message rate become infinity, NaN and minus infinity.
                        // JSON has no way to write these as numbers, yet the file must parse and
                        // keep the same members.
                        bw_results r{65536, 5000, 1.0 / 0.0, 0.0 / 0.0, 0, 0, -1.0 / 0.0, 0, 0, 0};
                        print_bw_line(&p, &r, nullptr);
                    },
                    {"MsgSize", "n_iterations", "BW_peak", "BW_average", "MsgRate"}},
        T_JSON_CASE{"Latency", [](test_params&) {}, LatReport,
                    {"MsgSize", "n_iterations", "t_min", "t_max", "t_typical", "t_avg", "t_stdev", "percentile_99",
                     "percentile_99.9"}},
        T_JSON_CASE{"LatencyOnly", [](test_params& p) { p.output = OUTPUT_LATENCY; }, LatReport, {"avg_lat"}},
        T_JSON_CASE{"LatencyDuration", [](test_params& p) { p.cpu_util_enable = 1; }, LatDurationReport,
                    {"MsgSize", "n_iterations", "t_avg", "tps_average", "CPU_util"}},
        T_JSON_CASE{"LatencyDurationOnly", [](test_params& p) { p.output = OUTPUT_LATENCY; }, LatDurationReport, {"t_avg"}}),
    [](const testing::TestParamInfo<T_JSON_CASE>& i) { return std::string(i.param.pcName); });

TEST_F(RdmaReportTest, UnwritableJsonStillPrintsTheLine)
{
    test_params p = BaseParams();
    p.out_json = 1;
    // The directory in the middle does not exist, so opening the file fails. The run's result is
    // still worth having, so the loss of the file costs a message on stderr and not the line on
    // stdout.
    const std::string sPath = m_sDir + "/missing/out.json";
    p.out_json_file_name = const_cast<char*>(sPath.c_str());
    p.output = OUTPUT_BANDWIDTH;
    const qktest::T_CHILD_RESULT st = Run([&] { BwLine(p); });
    EXPECT_EQ(st.sErr, "failed to open " + sPath + "\n");
    EXPECT_EQ(st.sOut, "10.000000\n");
}

// ---------------------------------------------------------------- latency statistics

TEST_F(RdmaReportTest, LatencyStatisticsLeaveOutTheTwoLargest)
{
    // 1000 iterations: 999 ping-pong samples of 2 x (1..999) cycles at 1000 MHz; the report
    // uses the 997 smallest, so t_max and the 99.9th percentile both read sample 997.
    std::vector<uint64_t> vStamps(1000);
    uint64_t nAt = 0;
    for (size_t i = 0; i < vStamps.size(); ++i)
    {
        // The stamp is stored before the step is added, so step i is the gap between stamps i and
        // i + 1. 1000 stamps have 999 gaps, and the step added after the last stamp goes unused.
        vStamps[i] = nAt;
        // 7919 and 999 have no common factor, so the first 999 values of i give each of 1 to 999
        // exactly once. i = 0 gives a gap of 2 cycles, and i = 1 gives 926 + 1 = 927, doubled to
        // 1854.
        nAt += 2 * ((i * 7919) % 999 + 1);   // a shuffled order of 1..999
    }
    test_params p = BaseParams();
    p.test_kind = KIND_LAT;
    p.iters = 1000;
    p.post_stamps = vStamps.data();
    // The third switch asks for cycles in place of microseconds. Halving a round trip of 2 x n
    // cycles then gives n itself, so the printed figures are whole numbers.
    report_opts stOpts{0, 0, 1};
    p.report_opts = &stOpts;   // in cycles: divisor 2
    const qktest::T_CHILD_RESULT st = Run([&] { print_lat_report(&p); });
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    // min 1, max 998, median 499, average 499, stdev sqrt(sum(trunc(499-x)^2)/997), p99 989, p99.9 998.
    EXPECT_EQ(st.sOut, " 65536   1000          1.00           998.00       499.00   \t       499.00      \t287.81 \t\t989.00  "
                       "\t\t998.00 \n");
}

TEST_F(RdmaReportTest, FlowRateOfOneRule)
{
    // One rule took 5100 - 100 = 5000 cycles, which is 5 microseconds at 1000 MHz. With a single
    // sample the time columns all read 5.00, and one rule in 5 microseconds makes 200,000 a
    // second.
    uint64_t nPost = 100;
    uint64_t nDone = 5100;
    test_params p = BaseParams();
    p.test_kind = KIND_FLOW_RATE;
    // The stamps are two single variables, so one flow and one iteration are as many as the report
    // may read.
    p.flows = 1;
    p.iters = 1;
    p.post_stamps = &nPost;
    p.completion_stamps = &nDone;
    const qktest::T_CHILD_RESULT st = Run([&] { print_fs_rate_report(&p); });
    EXPECT_THAT(st.sOut, HasSubstr("\n1          5.00           \t\t5.00         \t5.00     \t       \t\t5.00        \t200000.00\n"));
}

// The write server prints its client's figures as the run's result: figures that no run of its own
// options could give are refused, with the one that gave it away.
struct T_PEER_FIGURES_CASE
{
    const char* pcName;
    std::function<void(test_params&, bw_results&)> fnChange;
    const char* pcErr;   // empty: accepted
};

// Lets the test framework name the case by its label; without it the framework would print the raw
// bytes of the structure.
void PrintTo(const T_PEER_FIGURES_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaPeerFiguresTest : public testing::TestWithParam<T_PEER_FIGURES_CASE> {};

TEST_P(RdmaPeerFiguresTest, ImpossibleFiguresAreRefused)
{
    const T_PEER_FIGURES_CASE& c = GetParam();
    test_params p{};
    // The peer has to report exactly this size, and 2500 iterations on 2 queue pairs make the 5000
    // messages expected of it. The port rate stays 0, which means unknown.
    p.size = 65536;
    p.iters = 2500;
    p.qp_count = 2;
    p.report_units = 1;   // MiB/s: 0.014404 Mpps of 64 KiB are 900.25 MiB/s
    bw_results r{65536, 5000, 1000.5, 900.25, 0, 0, 0.014404, 0, 0, 0};
    // Starts from figures that pass, so a refusal comes from what the case changed.
    c.fnChange(p, r);
    // The check returns and does not end the process, so no child is needed. The capture must be
    // closed by GetCapturedStderr right after the call, or it would swallow later messages.
    testing::internal::CaptureStderr();
    const int nRet = peer_bw_plausible(&p, &r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.pcErr);
    // The return value and the message must agree: 1 with nothing said, or 0 with a reason.
    EXPECT_EQ(nRet, c.pcErr[0] == '\0' ? 1 : 0);
}

// Some cases break several rules, so the text also fixes their order. An average of DBL_MAX is
// above the peak and the port too, but is reported as not matching rate times size. A peak of 0
// means none was measured and is accepted, while -0 is refused for its sign. A timed run may have
// an average above its peak. In Gb/s the same run averages about 7.55, below its peak of 8.
INSTANTIATE_TEST_SUITE_P(
    Table, RdmaPeerFiguresTest,
    testing::Values(
        T_PEER_FIGURES_CASE{"ThisRunsFigures", [](test_params&, bw_results&) {}, ""},
        T_PEER_FIGURES_CASE{"TimedRunAnyCount", [](test_params& p, bw_results& r) { p.test_type = BY_DURATION; r.iters = 123; }, ""},
        T_PEER_FIGURES_CASE{"LargestSize", [](test_params&, bw_results& r) { r.size = ~0ULL; },
                            " Failed: the peer's results cannot be this run's (size 18446744073709551615, this run's is 65536)\n"},
        T_PEER_FIGURES_CASE{"LargestCount", [](test_params&, bw_results& r) { r.iters = ~0ULL; },
                            " Failed: the peer's results cannot be this run's (18446744073709551615 iterations, this run's are 5000)\n"},
        T_PEER_FIGURES_CASE{"PeakNotANumber", [](test_params&, bw_results& r) { r.bw_peak = std::nan(""); },
                            " Failed: the peer's results cannot be this run's (peak bandwidth nan)\n"},
        T_PEER_FIGURES_CASE{"AverageInfinite", [](test_params&, bw_results& r) { r.bw_avg = HUGE_VAL; },
                            " Failed: the peer's results cannot be this run's (average bandwidth inf)\n"},
        T_PEER_FIGURES_CASE{"NegativeMessageRate", [](test_params&, bw_results& r) { r.msg_rate_avg = -1; },
                            " Failed: the peer's results cannot be this run's (message rate -1)\n"},
        T_PEER_FIGURES_CASE{"NegativeZeroPeak", [](test_params&, bw_results& r) { r.bw_peak = -0.0; },
                            " Failed: the peer's results cannot be this run's (peak bandwidth -0)\n"},
        T_PEER_FIGURES_CASE{"LargestAverageBesideItsPeak",
                            [](test_params&, bw_results& r) { r.bw_avg = DBL_MAX; },
                            " Failed: the peer's results cannot be this run's (average bandwidth 1.79769e+308 is not the "
                            "message rate 0.014404 times the size)\n"},
        T_PEER_FIGURES_CASE{"NoAverageBesideARate", [](test_params&, bw_results& r) { r.bw_avg = 0; r.msg_rate_avg = 0.080160; },
                            " Failed: the peer's results cannot be this run's (average bandwidth 0 is not the message "
                            "rate 0.08016 times the size)\n"},
        T_PEER_FIGURES_CASE{"PortNotRateTimesSize", [](test_params&, bw_results& r) { r.bw_avg_port1 = 5; r.msg_rate_port1 = 0.001; },
                            " Failed: the peer's results cannot be this run's (port 1 bandwidth 5 is not the message rate "
                            "0.001 times the size)\n"},
        T_PEER_FIGURES_CASE{"AverageAbovePeak",
                            [](test_params&, bw_results& r) { r.bw_peak = 800; },
                            " Failed: the peer's results cannot be this run's (average bandwidth 900.25 above the peak 800)\n"},
        T_PEER_FIGURES_CASE{"NoPeakMeasured", [](test_params&, bw_results& r) { r.bw_peak = 0; }, ""},
        T_PEER_FIGURES_CASE{"ZerosForAMovingRun",
                            [](test_params&, bw_results& r) { r = bw_results{65536, 5000, 0, 0, 0, 0, 0, 0, 0, 0}; },
                            " Failed: the peer's results cannot be this run's (average bandwidth 0 and message rate 0 for "
                            "5000 messages)\n"},
        // A self-consistent forgery passes every other check: the link's rate refuses it (an unknown
        // port's bound is twelve lanes of 106.25 Gb/s, 151,991.84 MiB/s; 4X FDR's 6,705.52 MiB/s).
        T_PEER_FIGURES_CASE{"ForgedPeak", [](test_params&, bw_results& r) { r.bw_peak = 1e300; },
                            " Failed: the peer's results cannot be this run's (peak bandwidth 1e+300 MiB/s above the "
                            "port's rate of 151991.84 MiB/s)\n"},
        T_PEER_FIGURES_CASE{"ForgedAverageAndRate",
                            [](test_params&, bw_results& r) { r.bw_peak = r.bw_avg = 1e300; r.msg_rate_avg = 1e300 / 62500; },
                            " Failed: the peer's results cannot be this run's (peak bandwidth 1e+300 MiB/s above the "
                            "port's rate of 151991.84 MiB/s)\n"},
        T_PEER_FIGURES_CASE{"ForgedPortMessageRate",
                            [](test_params&, bw_results& r) { r.msg_rate_port1 = 1e300; r.bw_avg_port1 = 1e300 * 62500; },
                            " Failed: the peer's results cannot be this run's (port 1 bandwidth 6.25e+304 MiB/s above "
                            "the port's rate of 151991.84 MiB/s)\n"},
        T_PEER_FIGURES_CASE{"AboveThisPortsRate",
                            [](test_params& p, bw_results& r) { p.port_rate_gbps = 56.25; r.bw_peak = 6800; },
                            " Failed: the peer's results cannot be this run's (peak bandwidth 6800 MiB/s above the port's "
                            "rate of 6705.52 MiB/s)\n"},
        T_PEER_FIGURES_CASE{"BelowThisPortsRate",
                            [](test_params& p, bw_results& r) { p.port_rate_gbps = 56.25; r.bw_peak = 6700; }, ""},
        T_PEER_FIGURES_CASE{"TimedRunAveragePastItsPeak",
                            [](test_params& p, bw_results& r) { p.test_type = BY_DURATION; r.bw_peak = 800; }, ""},
        T_PEER_FIGURES_CASE{"GigabitsOfTheSameRun",
                            [](test_params& p, bw_results& r) { p.report_units = 0; r.bw_avg = 0.014404 * 65536 * 8e6 / 1e9; r.bw_peak = 8; }, ""}),
    [](const testing::TestParamInfo<T_PEER_FIGURES_CASE>& i) { return std::string(i.param.pcName); });


// The peak against every window tried one by one: stamps of a run whose posts come in bursts and
// whose completions lag by varying amounts, some stamped before a later post.
struct T_PEAK_CASE
{
    const char* pcName;
    uint64_t nMessages;
    // A completion is stamped once per this many messages, and once more for the last message of
    // the run.
    uint64_t nMod;
    // A post is stamped once per this many messages, at the first of each post list.
    uint64_t nStep;
    // Fixed for each case, so a failure comes back with the same stamps on the next run.
    unsigned nSeed;
};

void PrintTo(const T_PEAK_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

// The slow reference. It tries each stamped post against each stamped completion from there on and
// keeps the least time per message, starting from nMin. A window from post i to completion k holds
// k - i + 1 messages, and the division drops the remainder, so the fast search must round the same
// way.
uint64_t PeakByEveryWindow(const std::vector<uint64_t>& ps, const std::vector<uint64_t>& cs, uint64_t N, uint64_t nMod,
                           uint64_t nStep, uint64_t nMin)
{
    // Completions without a stamp are skipped. So are those stamped before post i, because the
    // unsigned subtraction would wrap to a huge number.
    for (uint64_t i = 0; i < N; i += nStep)
        for (uint64_t k = i; k < N; ++k)
            if ((k % nMod == nMod - 1 || k == N - 1) && cs[k] >= ps[i]) nMin = std::min(nMin, (cs[k] - ps[i]) / (k - i + 1));
    return nMin;
}

class RdmaPeakTest : public testing::TestWithParam<T_PEAK_CASE> {};

// Makes a run of uneven stamps from the seed and demands that the fast search and the reference
// agree to the cycle.
TEST_P(RdmaPeakTest, LeastTimePerMessageOfAnyWindow)
{
    const T_PEAK_CASE& c = GetParam();
    // Entries that get no stamp stay 0, so a search that reads one of them by mistake gives a
    // wrong answer here.
    std::vector<uint64_t> ps(c.nMessages, 0), cs(c.nMessages, 0);
    uint64_t nSeed = c.nSeed;
    const auto fnNext = [&nSeed](uint64_t nBound) {
        // A linear congruential step; the unsigned overflow is intended and well defined. The
        // result is taken from the high bits, which vary better than the low ones, and lies
        // between 0 and nBound - 1.
        nSeed = nSeed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (nSeed >> 33) % nBound;
    };
    uint64_t nNow = 1000000;
    for (uint64_t i = 0; i < c.nMessages; i += c.nStep)
    {
        // About one post in four comes after a pause of 500 to 2499 cycles, the others after 0 to
        // 39.
        nNow += fnNext(4) == 0 ? 500 + fnNext(2000) : fnNext(40);   // bursts, and pauses between them
        ps[i] = nNow;
    }
    uint64_t nDone = 1000000;
    for (uint64_t k = 0; k < c.nMessages; ++k)
    {
        // k - k % nStep is the first message of k's post list, the one with a stamp: with a step
        // of 4, message 6 looks at post 4. The maximum keeps nDone from falling behind that post
        // or going backwards.
        nDone = std::max(nDone, ps[k - k % c.nStep]) + fnNext(60);
        // About one stamp in ten is set back by up to 299 cycles, so it can lie before a later
        // post or an earlier completion. nDone itself is not changed, so the next messages are not
        // affected.
        cs[k] = (k % c.nMod == c.nMod - 1 || k == c.nMessages - 1) ? nDone - (fnNext(10) == 0 ? fnNext(300) : 0) : 0;
    }
    // The first guess for the peak, handed to both searches. With moderated completions cs[0] is 0
    // and the subtraction wraps to a huge value, which works as a start because the first real
    // window is smaller.
    const uint64_t nStart = cs[0] - ps[0];
    EXPECT_EQ(rdma_peak_cycles(ps.data(), cs.data(), c.nMessages, c.nMod, c.nStep, nStart),
              PeakByEveryWindow(ps, cs, c.nMessages, c.nMod, c.nStep, nStart));
}

// The remainder cases end on a short batch: 3001 messages in batches of 100 leave one message at
// the end with its own stamp, and 2998 fit neither batches of 16 nor post lists of 7. OneMessage
// has a single window.
INSTANTIATE_TEST_SUITE_P(Stamps, RdmaPeakTest,
                         testing::Values(T_PEAK_CASE{"EveryCompletion", 3000, 1, 1, 1},
                                         T_PEAK_CASE{"ModeratedCompletions", 3000, 100, 1, 2},
                                         T_PEAK_CASE{"ModerationWithARemainder", 3001, 100, 1, 3},
                                         T_PEAK_CASE{"PostLists", 3000, 8, 4, 4},
                                         T_PEAK_CASE{"PostListsWithARemainder", 2998, 16, 7, 5},
                                         T_PEAK_CASE{"OneMessage", 1, 1, 1, 6}),
                         [](const testing::TestParamInfo<T_PEAK_CASE>& i) { return std::string(i.param.pcName); });

// A post stamped after the next one's (the stamps do not come in order): the posts stamped before a
// completion are then no prefix of the run, and a search that takes them for one misses a window.
// Here the best is the third message alone, whose post comes after the second's late stamp: 5.
TEST(RdmaPeakOrderTest, PostsOutOfOrderStillFindTheBestWindow)
{
    // The windows one by one: message 1 alone takes 40 cycles, messages 1 and 2 take 45 / 2 = 22,
    // all three 50 / 3 = 16, and message 3 alone 1050 - 1045 = 5. Those starting at message 2 are
    // skipped, because its post at 1100 is later than the completions at 1045 and 1050.
    const std::vector<uint64_t> ps = {1000, 1100, 1045};
    const std::vector<uint64_t> cs = {1040, 1045, 1050};
    EXPECT_EQ(rdma_peak_cycles(ps.data(), cs.data(), 3, 1, 1, cs[0] - ps[0]),
              PeakByEveryWindow(ps, cs, 3, 1, 1, cs[0] - ps[0]));
    // The number worked out by hand as well, so an error shared by the search and the reference
    // would still show.
    EXPECT_EQ(rdma_peak_cycles(ps.data(), cs.data(), 3, 1, 1, cs[0] - ps[0]), 5u);
}

// Millions of messages, each its own completion (-q 8 -n 500000 as a run stamps them): the report
// follows the measurement at once, not after every window has been tried. Posts every 10 cycles,
// completions every 20 after a 5000-cycle start: the whole run is the best window, 20 a message.
TEST(RdmaPeakLargeTest, MillionsOfMessagesOneByOne)
{
    // 8 queue pairs of 500,000 messages each. Trying each window would mean about
    // 8,000,000,000,000 steps, so a search of that kind would not finish in any useful time.
    const uint64_t N = 4000000;
    std::vector<uint64_t> ps(N), cs(N);
    for (uint64_t i = 0; i < N; ++i)
    {
        // The whole run takes 20 x (N - 1) + 5000 cycles, which is 20 a message plus 4980 spread
        // over 4,000,000 messages; the division drops that rest. Shorter or later windows carry at
        // least as much extra time per message, so none gets below 20.
        ps[i] = 10 * i;
        cs[i] = 20 * i + 5000;
    }
    EXPECT_EQ(rdma_peak_cycles(ps.data(), cs.data(), N, 1, 1, cs[0] - ps[0]), 20u);
}

}  // namespace
