/*
 * Turns the time stamps and counts of a finished RDMA test into bandwidth, latency or
 * flow-insertion figures, and prints them as a table line and, on request, as a JSON file. The raw
 * material is the cycle counts in post_stamps and completion_stamps of test_params; the clock rate
 * from rdma_report_mhz converts them to time. For bandwidth, report_bw_measurement first checks
 * that there is something to measure, then print_bw_result computes the figures and print_bw_line
 * shows them, adding the peer's results when given. A peer's results should pass peer_bw_measured
 * and peer_bw_plausible before they are added. The latency and flow reports take their samples
 * straight from the stamps, and sort them unless the run was timed by duration. The JSON is
 * written in pieces, so the order of the writes is what makes the file well formed.
 */
#include "rdmatest/RdmaReport.h"

#include "rdmatest/RdmaCpuMhz.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaVerbs.h"

#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Replacement source of the clock rate, set through rdma_set_mhz_function. While it is null,
// rdma_report_mhz measures the CPU instead.
rdma_mhz_fn g_pfnMhz = nullptr;

// These tables are indexed directly by the enumerators, so their order must follow the enums. The
// lookups below take ATOMIC, FETCH_AND_ADD and SRD as the last valid index; a new enumerator after
// one of those needs both a new string and a new bound.
const char* const g_apcVerb[] = {"Send", "RDMA_Write", "RDMA_Write_imm", "RDMA_Read", "Atomic"};
const char* const g_apcAtomic[] = {"CMP_AND_SWAP", "FETCH_AND_ADD"};
const char* const g_apcConn[] = {"RC", "UC", "UD", "RawEth", "XRC", "DC", "SRD"};
// Indexed by aes_block_size, 0 to 4; the banner checks the range itself and shows 0 for an index
// outside it.
const int g_anAesBlock[] = {512, 520, 4048, 4096, 4160};

const char* VerbName(int n) { return n >= 0 && n <= ATOMIC ? g_apcVerb[n] : "Unknown"; }
const char* AtomicName(int n) { return n >= 0 && n <= FETCH_AND_ADD ? g_apcAtomic[n] : "Unknown"; }
const char* ConnName(int n) { return n >= 0 && n <= SRD ? g_apcConn[n] : "Unknown"; }
const char* OnOff(int n) { return n ? "ON" : "OFF"; }
const char* ExchangeMethod(const test_params* p) { return p->oob_over_cm ? "rdma_cm" : "Ethernet"; }

// The MTU in bytes. Raw Ethernet keeps a byte count in active_mtu, while the other connection
// types keep the verbs code, where 1 stands for 256 bytes: code 5 gives 1 << 12, which is 4096.
unsigned long MtuShown(const test_params* p)
{
    if (p->conn_type == RawEth) return static_cast<unsigned long>(p->active_mtu);
    return 1UL << (p->active_mtu + 7);
}

// Bytes in one reported unit: a MiB, or a gigabit taken as 1e9 / 8 bytes. Dividing bytes per
// second by one of them gives MiB/s or Gb/s.
constexpr double UNIT_MIB = 1048576.0;
constexpr double UNIT_GBIT = 125000000.0;

double BandwidthUnit(const test_params* p) { return p->report_units == 1 ? UNIT_MIB : UNIT_GBIT; }

// The most a run can move, in the run's unit: the ports' link rate, each way of a duplex run. A port
// of unknown rate is taken at the fastest standard one (twelve lanes of 106.25 Gb/s).
double PortBound(const test_params* p)
{
    constexpr double kFastestGbps = 12 * 106.25;
    // A known rate is used as it stands, and just the fallback is doubled for two ports, so
    // port_rate_gbps has to cover both ports of a dual-port run already.
    const double dGbps = p->port_rate_gbps > 0 ? p->port_rate_gbps : kFastestGbps * (p->dualport ? 2 : 1);
    // Gigabits become bytes per second and then the run's unit: 100 Gb/s is 12.5e9 bytes/s, shown
    // as 100 in Gb/s or about 11921 in MiB/s. A duplex run gets twice that.
    return dGbps * 1e9 / 8 / BandwidthUnit(p) * (p->duplex ? 2 : 1);
}

// A figure above the link's rate counts messages that arrived before the clock started (a receiver
// descheduled at its start): printed as the run gave it, and said to be none.
void SayAboveThePort(const test_params* p, const bw_results& st)
{
    const double dBound = PortBound(p);
    const double dFigure = std::max(st.bw_peak, st.bw_avg);
    // Written as a negated comparison so that a NaN figure returns here as well, without a
    // message.
    if (!(dFigure > dBound)) return;
    fprintf(stderr, " The bandwidth %.2f %s of size %llu is not a measurement: it is above the port's rate of %.2f %s\n",
            dFigure, p->report_units == 1 ? "MiB/s" : "Gb/s", static_cast<unsigned long long>(st.size), dBound,
            p->report_units == 1 ? "MiB/s" : "Gb/s");
}

// The words of the test's title in order, for example Send, Bidirectional, BW, Test. The banner
// joins them with blanks and the JSON with underscores, so both name the test alike.
std::vector<std::string> TitleWords(const test_params* p)
{
    std::vector<std::string> v{VerbName(p->verb)};
    if (p->verb == ATOMIC) v.emplace_back(AtomicName(p->atomic_type));
    if (p->test_kind == KIND_BW)
    {
        if (p->duplex) v.emplace_back("Bidirectional");
        if (p->post_list > 1) v.emplace_back("Post List");
        v.emplace_back("BW");
    }
    else if (p->test_kind == KIND_LAT)
    {
        v.emplace_back("Latency");
    }
    if (p->mac_fwd) v.emplace_back("forwarding");
    if (p->mcast_group) v.emplace_back("Multicast");
    v.emplace_back("Test");
    return v;
}

// Writes the whole string, going on from nDone after a short write. An error or a zero return ends
// the loop silently, so the callers cannot tell that the file was cut short.
void WriteAll(int fd, const std::string& s)
{
    for (size_t nDone = 0; nDone < s.size();)
    {
        const ssize_t n = ::write(fd, s.data() + nDone, s.size() - nDone);
        if (n <= 0) return;
        nDone += static_cast<size_t>(n);
    }
}

// printf into a string.
template <class... A>
std::string Fmt(const char* pcFormat, A... a)
{
    // The first pass measures the text without the terminator, the second fills a buffer with one
    // byte more for it, and the resize drops that byte again. Empty output and a format error both
    // give an empty string.
    const int n = snprintf(nullptr, 0, pcFormat, a...);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n) + 1, '\0');
    snprintf(s.data(), s.size(), pcFormat, a...);
    s.resize(static_cast<size_t>(n));
    return s;
}

// A figure for the JSON file: a NaN or an infinity would make the file unreadable, so it becomes null.
std::string JsonNum(const char* pcFormat, double d)
{
    return std::isfinite(d) ? Fmt(pcFormat, d) : std::string("null");
}

std::string JsonText(const char* pc)
{
    std::string s = "\"";
    for (const char* q = pc != nullptr ? pc : ""; *q != '\0'; ++q)
    {
        const auto c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\') s += '\\', s += static_cast<char>(c);
        else if (c < 0x20) s += Fmt("\\u%04x", c);
        else s += static_cast<char>(c);
    }
    return s + "\"";
}

// Collects the members of one JSON object. The separator goes in front of a member unless it is
// the first, so the text never ends in a comma. Keys and values are inserted as given: a string
// value must have been through JsonText and a floating-point one through JsonNum, or the file may
// not parse.
class CJsonMembers
{
public:
    void Add(const char* pcKey, const std::string& sValue, bool bLeadingBlank = false)
    {
        if (!m_s.empty()) m_s += ",\n";
        if (bLeadingBlank) m_s += " ";
        m_s += "\"";
        m_s += pcKey;
        m_s += "\": ";
        m_s += sValue;
    }
    const std::string& Text() const { return m_s; }

private:
    std::string m_s;
};

// Opens the result file; -1 (and the message) when it cannot be written.
int OpenJson(const test_params* p)
{
    const char* pcPath = p->out_json_file_name != nullptr ? p->out_json_file_name : RDMA_DEFAULT_JSON_FILE;
    // O_TRUNC makes each report replace the one before it, so after several reports to the same
    // path the file holds the last one. The mode gives a newly created file to its owner alone.
    const int fd = ::open(pcPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fprintf(stderr, "failed to open %s\n", pcPath);
    return fd;
}

// Begins with the comma that separates it from the member before, so it has to follow at least one
// member. With or without the figure it ends the line, ready for the closing brace.
std::string CpuJson(const test_params* p)
{
    return p->cpu_util_enable ? ",\n\"CPU_util\": " + JsonNum("%.2f", cpu_util_figure(p)) + "\n" : std::string("\n");
}

// Also ends the table line, which the report formats leave open for this column; it must be called
// even when CPU use is not measured.
void PrintCpuColumn(const test_params* p)
{
    if (p->cpu_util_enable) printf("\t    %-3.2f\n", cpu_util_figure(p));
    else printf("\n");
}

// The clock of a report; a clock of 0 cannot give a figure, whatever -F says.
double ReportMhz(const test_params* p)
{
    const double dMhz = rdma_report_mhz(p->ignore_cpu_freq);
    // The negated comparison refuses a NaN clock as well as zero and negative ones. The callers
    // divide by the result or multiply with it, so nothing is returned that they would have to
    // check.
    if (!(dMhz > 0))
    {
        fputs("Can't produce a report\n", stderr);
        rdma_exit(1);
    }
    return dMhz;
}

// Lists the samples numbered from 1, each divided by d, the cycles per shown unit. The order is
// the caller's: unsorted dumps must be made before the sort.
void PrintDump(const char* pcUnit, const uint64_t* pn, size_t n, double d)
{
    printf("#, %s\n", pcUnit);
    for (size_t i = 0; i < n; ++i) printf("%d, %g\n", static_cast<int>(i + 1), static_cast<double>(pn[i]) / d);
}

}  // namespace

// ---------------------------------------------------------------- shared pieces

uint64_t rdma_cycles_now()
{
    // Reads the CPU's time stamp counter. The result is meaningful only as a difference from
    // another reading of that counter, and becomes time through the clock rate in MHz, that is,
    // cycles per microsecond.
    return __rdtsc();
}

// Installs another clock source and hands back the previous one, so a caller can put it back
// afterwards. Passing null returns to measuring.
rdma_mhz_fn rdma_set_mhz_function(rdma_mhz_fn fn)
{
    const rdma_mhz_fn pfnOld = g_pfnMhz;
    g_pfnMhz = fn;
    return pfnOld;
}

double rdma_report_mhz(int ignore_cpu_freq)
{
    return g_pfnMhz != nullptr ? g_pfnMhz(ignore_cpu_freq) : measure_cpu_mhz(ignore_cpu_freq);
}

// The share of user time in user plus idle time, in percent: 30 ticks of user and 70 of idle give
// 30. When neither counter moved the result is 0, which avoids a division by zero.
double cpu_util_figure(const test_params* p)
{
    const int64_t nUser = p->cpu_user_end - p->cpu_user_start;
    const int64_t nIdle = p->cpu_idle_end - p->cpu_idle_start;
    if (nUser + nIdle == 0) return 0;
    const float f = static_cast<float>(nUser) / static_cast<float>(nUser + nIdle) * 100.0f;
    return static_cast<double>(f);
}

// Says whether the machine has a PCI device from the id list below, which the banner and the JSON
// take as a sign that the CPU does not cope with relaxed ordering. A 0 can also mean that libpci's
// functions or its access handle were not available, so it does not prove the opposite.
int pcie_relaxed_probe_matches()
{
    if (qkrdma::g_pfn_pci_alloc == nullptr || qkrdma::g_pfn_pci_init == nullptr ||
        qkrdma::g_pfn_pci_scan_bus == nullptr || qkrdma::g_pfn_pci_fill_info == nullptr ||
        qkrdma::g_pfn_pci_cleanup == nullptr)
        return 0;
    pci_access* pstAcc = pci_alloc();
    if (pstAcc == nullptr) return 0;
    pci_init(pstAcc);
    pci_scan_bus(pstAcc);
    int nMatch = 0;
    for (pci_dev* pstDev = pstAcc->devices; pstDev != nullptr; pstDev = pstDev->next)
    {
        // The vendor and device ids are read after this call because PCI_FILL_IDENT is what asks
        // libpci to fill them in.
        pci_fill_info(pstDev, PCI_FILL_IDENT | PCI_FILL_BASES | PCI_FILL_CLASS);
        if (pstDev->vendor_id == 0x8086 &&
            ((pstDev->device_id >= 0x6f01 && pstDev->device_id <= 0x6f0e) || pstDev->device_id == 0x2f01))
        {
            nMatch = 1;
            // Leaves the loop rather than the function, so that the cleanup below still releases
            // the access handle and its device list.
            break;
        }
    }
    pci_cleanup(pstAcc);
    return nMatch;
}

// Ascending order for qsort. The values are compared, not subtracted, because a 64-bit difference
// does not fit the int result: two samples 2^32 cycles apart would come out as equal.
int compare_cycles(const void* a, const void* b)
{
    const uint64_t x = *static_cast<const uint64_t*>(a);
    const uint64_t y = *static_cast<const uint64_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---------------------------------------------------------------- configuration table

void print_test_banner(test_params* p)
{
    if (p->output != OUTPUT_FULL) return;
    print_separator();
    // The title is indented by 20 blanks and a blank follows each word, so the last one is taken
    // off again before printing.
    std::string sTitle(20, ' ');
    for (const std::string& s : TitleWords(p)) sTitle += s + " ";
    sTitle.pop_back();
    printf("%s\n", sTitle.c_str());
    if (p->event_driven) printf(" Test with events. Using %s_comp%d\n", p->ib_dev, p->comp_vector);
    if (p->mcast_group) printf(" MultiCast runs on UD!\n");
    printf(" Dual-port       : %s\t\tDevice         : %s\n", OnOff(p->dualport), p->ib_dev);
    printf(" Number of qps   : %d\t\tTransport type : %s\n", p->qp_count, transport_name(p->transport_type));
    printf(" Connection type : %s\t\tUsing SRQ      : %s\n", ConnName(p->conn_type), OnOff(p->use_srq));
    printf(" PCIe relax order: %s\t\tLock-free      : %s\n", p->disable_pcie_relaxed ? "OFF" : "ON", OnOff(p->no_lock));
    // The probe scans the PCI bus, so it is tested second and skipped when relaxed ordering is
    // already off.
    if (!p->disable_pcie_relaxed && pcie_relaxed_probe_matches())
    {
        printf(" WARNING: CPU is not PCIe relaxed ordering compliant.\n");
        printf(" WARNING: You should disable PCIe RO with `--disable_pcie_relaxed` for both server and client.\n");
    }
    printf(" ibv_wr* API     : %s\n", p->use_old_post_send ? "OFF" : "ON");
    if (p->role == CLIENT || p->duplex) printf(" TX depth        : %d\n", p->tx_depth);
    if (p->post_list > 1) printf(" Post List       : %d\n", p->post_list);
    if (p->recv_post_list > 1) printf(" Recv Post List  : %d\n", p->recv_post_list);
    if ((p->verb == SEND || p->verb == WRITE_IMM) && (p->role == SERVER || p->duplex))
        printf(" RX depth        : %d\n", p->rx_depth);
    if (p->log_dci_streams != 0) printf(" DCS num streams : %d\n", p->log_dci_streams);
    if (p->log_active_dci_streams != 0) printf(" DCS active num streams : %d\n", p->log_active_dci_streams);
    if (p->aes_xts)
    {
        printf(" Number of data encryption keys  : %d\n", p->data_enc_keys_number);
        const int nBlock = p->aes_block_size >= 0 && p->aes_block_size <= 4 ? g_anAesBlock[p->aes_block_size] : 0;
        printf(" Block Size      : %d\n", nBlock);
    }
    if (p->test_kind == KIND_BW) printf(" CQ Moderation   : %d\n", p->cq_mod);
    printf(" Mtu             : %lu[B]\n", MtuShown(p));
    printf(" Link type       : %s\n", link_layer_name(static_cast<int8_t>(p->port_link_layer)));
    if (p->mac_fwd == 1) printf(" Buffer size     : %d[B]\n", static_cast<int>(p->region_size / 2));
    if (p->gid_index != -1) printf(" GID index       : %d\n", p->gid_index);
    if (p->dualport == 1 && p->second_gid_index != -1) printf(" GID index2      : %d\n", p->second_gid_index);
    if (p->verb == READ || p->verb == ATOMIC) printf(" Outstand reads  : %d\n", p->max_outstanding_reads);
    else printf(" Max inline data : %d[B]\n", p->inline_size);
    printf(" rdma_cm QPs\t : %s\n", OnOff(p->cm_connect_qps));
    // The line is left open here because the TOS and, on a server, the waiting notice may still
    // follow; the newline below the block ends it in each case.
    printf(" Data ex. method : %s", ExchangeMethod(p));
    if (p->cm_connect_qps)
    {
        if (p->tos != -1) printf(" \tTOS    : %d", p->tos);
        if (p->role == SERVER)
        {
            printf("\n");
            print_separator();
            printf(" Waiting for client rdma_cm QP to connect\n");
            printf(" Please run the same command with the IB/RoCE interface IP");
        }
    }
    printf("\n");
    print_separator();
}

// Writes the test_info member including a trailing comma. The caller must have written the opening
// brace before and must write another member after it, which the reports do with results. The
// conditions mirror those of print_test_banner, so a setting that is added to one usually belongs
// in the other.
void print_json_test_info(int fd, test_params* p)
{
    CJsonMembers o;
    std::string sTest;
    // Takes a copy of each word because it is edited: a word such as "Post List" has a blank of
    // its own, which must become an underscore too. The result reads like Send_Post_List_BW_Test.
    for (std::string s : TitleWords(p))
    {
        for (char& c : s)
            if (c == ' ') c = '_';
        sTest += (sTest.empty() ? "" : "_") + s;
    }
    o.Add("test", JsonText(sTest.c_str()));
    // The device name goes through a printf format here, where null is not allowed, hence the
    // substitute. JsonText copes with null by itself.
    if (p->event_driven)
        o.Add("Test with events", JsonText(Fmt("Using_%s_comp%d", p->ib_dev != nullptr ? p->ib_dev : "", p->comp_vector).c_str()));
    if (p->mcast_group) o.Add("MultiCast_runs", JsonText("on_UD"), true);
    o.Add("Dual_port", JsonText(OnOff(p->dualport)));
    o.Add("Device", JsonText(p->ib_dev));
    o.Add("Number_of_qps", Fmt("%d", p->qp_count));
    o.Add("Transport_type", JsonText(transport_name(p->transport_type)));
    o.Add("Connection_type", JsonText(ConnName(p->conn_type)));
    o.Add("Using_SRQ", JsonText(OnOff(p->use_srq)));
    o.Add("PCIe_relax_order", JsonText(p->disable_pcie_relaxed ? "OFF" : "ON"));
    if (!p->disable_pcie_relaxed && pcie_relaxed_probe_matches())
    {
        o.Add("WARNING1", JsonText("CPU is not PCIe relaxed ordering compliant"));
        o.Add("WARNING2", JsonText("You should disable PCIe RO with --disable_pcie_relaxed for both server and client"));
    }
    o.Add("ibv_wr_API", JsonText(p->use_old_post_send ? "OFF" : "ON"));
    if (p->role == CLIENT || p->duplex) o.Add("TX_depth", Fmt("%d", p->tx_depth));
    if (p->post_list > 1) o.Add("Post_List", Fmt("%d", p->post_list));
    if (p->recv_post_list > 1) o.Add("Recv_Post_List", Fmt("%d", p->recv_post_list));
    if ((p->verb == SEND || p->verb == WRITE_IMM) && (p->role == SERVER || p->duplex))
        o.Add("RX_depth", Fmt("%d", p->rx_depth));
    if (p->test_kind == KIND_BW) o.Add("CQ_Moderation", Fmt("%d", p->cq_mod));
    o.Add("Mtu", Fmt("%lu", MtuShown(p)));
    o.Add("Link_type", JsonText(link_layer_name(static_cast<int8_t>(p->port_link_layer))));
    if (p->mac_fwd == 1) o.Add("Buffer_size", Fmt("%d", static_cast<int>(p->region_size / 2)));
    if (p->gid_index != -1) o.Add("GID_index", Fmt("%d", p->gid_index));
    if (p->dualport == 1 && p->second_gid_index != -1) o.Add("GID_index2", Fmt("%d", p->second_gid_index));
    if (p->verb == READ || p->verb == ATOMIC) o.Add("Outstand_reads", Fmt("%d", p->max_outstanding_reads));
    else o.Add("Max_inline_data", Fmt("%d", p->inline_size));
    o.Add("rdma_cm_QPs", JsonText(OnOff(p->cm_connect_qps)));
    if (p->mem_kind == MEM_CUDA) o.Add("cuda_device", Fmt("%d", p->cuda_gpu));
    o.Add("Use_ROCm_memory", JsonText(p->mem_kind == MEM_ROCM ? "ON" : "OFF"));
    o.Add("Data_ex_method", JsonText(ExchangeMethod(p)));
    if (p->cm_connect_qps && p->tos != -1) o.Add("TOS", Fmt("%d", p->tos));
    WriteAll(fd, "\"test_info\": {\n" + o.Text() + "\n},\n");
}

// ---------------------------------------------------------------- bandwidth

void print_bw_result(test_params* p, bw_results* my_bw_rep)
{
    // Without a result to fill, the figures go into a temporary one that is released at the end.
    // They are then seen only if this function prints the line itself.
    bw_results* pstRep = my_bw_rep;
    if (pstRep == nullptr)
    {
        pstRep = rdma_alloc_or_exit<bw_results>(1);
    }
    uint64_t n = p->iters;
    // An endless run reports one interval at a time: it ends now, at the stamp taken here, and
    // covers the messages since previous_iters. The first post stamp has to be the start of that
    // interval.
    if (p->run_mode == RUN_ENDLESS)
    {
        p->completion_stamps[0] = rdma_cycles_now();
        n = p->iters - p->previous_iters;
    }
    uint64_t q = static_cast<uint64_t>(p->qp_count);
    // A duplex DC or XRC run counts half of its queue pairs: 8 pairs at 1000 iterations make 4000
    // messages. report_bw_measurement and peer_bw_plausible halve in the same way, and the three
    // must stay in step or good peer results would be refused.
    if ((p->conn_type == DC || p->is_xrc) && p->duplex) q /= 2;
    const uint64_t* ps = p->post_stamps;
    const uint64_t* cs = p->completion_stamps;

    // The first message's own time is the starting value for the search below, which looks for the
    // fewest cycles per message.
    uint64_t nMin = cs[0] - ps[0];
    if (!p->skip_peak)
    {
        // Settings of zero or less count as one here, so that the search gets a usable completion
        // group and posting step.
        const uint64_t nMod = p->cq_mod > 0 ? static_cast<uint64_t>(p->cq_mod) : 1;
        const uint64_t nStep = p->post_list > 0 ? static_cast<uint64_t>(p->post_list) : 1;
        nMin = rdma_peak_cycles(ps, cs, q * n, nMod, nStep, nMin);
    }

    const double cps = ReportMhz(p) * 1e6;
    // An endless duplex run prints its own figures without adding the peer's, so other verbs than
    // SEND count their traffic twice to cover both directions.
    const uint64_t nFactor = p->duplex && p->run_mode == RUN_ENDLESS && p->verb != SEND ? 2 : 1;
    const uint64_t nBytes = nFactor * p->size;
    // In a run by duration iters is already the total over the queue pairs, while in a run by
    // iterations it is the count for one pair.
    const uint64_t nMsgs = p->test_type == BY_DURATION ? n : n * q;
    // Without peak figures the end of the run is in the first completion stamp, otherwise it is
    // the stamp of the last message. The test for zero messages keeps nMsgs - 1 from wrapping to a
    // huge index.
    const uint64_t nCycles = p->skip_peak || nMsgs == 0 ? cs[0] - ps[0] : cs[nMsgs - 1] - ps[0];
    const double dUnit = BandwidthUnit(p);
    // Stamps that did not move (a coarse or stopped counter) give no figure, rather than inf or NaN.
    const auto fnPer = [](double dNum, double dDen) { return dDen > 0 ? dNum / dDen : 0.0; };
    // Bytes times cycles per second, over unit times cycles. For 1000 messages of 125000 bytes in
    // 20,000,000 cycles at 2000 MHz, the window is 0.01 s, which gives 12.5e9 bytes/s or 100 Gb/s;
    // fnRate gives 0.1 million messages per second for the same run.
    const auto fnBw = [&](uint64_t nCount) {
        return fnPer(static_cast<double>(nBytes) * static_cast<double>(nCount) * cps, dUnit * static_cast<double>(nCycles));
    };
    const auto fnRate = [&](uint64_t nCount) {
        return fnPer(static_cast<double>(nCount) * cps * static_cast<double>(nFactor), 1e6 * static_cast<double>(nCycles));
    };
    pstRep->bw_avg = fnBw(nMsgs);
    pstRep->msg_rate_avg = fnRate(nMsgs);
    // Each port's figures use its own message count but the window of the whole run, so the two
    // ports add up to the average when their counts add up to nMsgs.
    pstRep->bw_avg_port1 = fnBw(p->iters_by_port[0]);
    pstRep->msg_rate_port1 = fnRate(p->iters_by_port[0]);
    pstRep->bw_avg_port2 = fnBw(p->iters_by_port[1]);
    pstRep->msg_rate_port2 = fnRate(p->iters_by_port[1]);
    if (p->skip_peak)
    {
        pstRep->bw_peak = 0;
    }
    else
    {
        // nMin is the cycles of one message, so no message count appears: 125000 bytes at 2e9
        // cycles per second and 20000 cycles per message give 100 Gb/s.
        const auto nNum = static_cast<uint64_t>(static_cast<double>(nBytes) * cps);
        const uint64_t nDen = nMin * static_cast<uint64_t>(dUnit);
        pstRep->bw_peak = fnPer(static_cast<double>(nNum), static_cast<double>(nDen));
    }
    pstRep->size = p->size;
    // The total over the queue pairs, not the per-pair setting; peer_bw_plausible compares the
    // peer's value with the same product.
    pstRep->iters = nMsgs;
    pstRep->sl = p->sl;

    // A line is printed now when this side's figures stand alone. In the remaining duplex runs
    // nothing is printed, and the caller is left to pass both sides' results to print_bw_line.
    if (!p->duplex || ((p->verb == SEND || p->verb == WRITE_IMM) && p->test_type == BY_DURATION) ||
        p->run_mode == RUN_ENDLESS || p->conn_type == RawEth)
        print_bw_line(p, pstRep, nullptr);
    if (my_bw_rep == nullptr) free(pstRep);
}

// Returns 1 after reporting through print_bw_result, or 0 with the reason on stderr when the run
// gives no figure to report.
int report_bw_measurement(test_params* p, bw_results* my_bw_rep)
{
    uint64_t q = static_cast<uint64_t>(p->qp_count);
    if ((p->conn_type == DC || p->is_xrc) && p->duplex) q /= 2;
    uint64_t nMsgs = p->test_type == BY_DURATION ? p->iters : p->iters * q;
    // An endless run is judged interval by interval, each ending now.
    if (p->run_mode == RUN_ENDLESS)
    {
        nMsgs = p->iters - p->previous_iters;
        if (p->completion_stamps != nullptr) p->completion_stamps[0] = rdma_cycles_now();
    }
    const char* pcWhy = nullptr;
    // The message count is tested first because the stamp test uses nMsgs - 1 as an index. That
    // second test uses <= rather than equality: an end before the start would otherwise wrap to an
    // enormous unsigned cycle count and look like a very slow run.
    if (nMsgs == 0)
        pcWhy = " Failed: no message completed within the measured window, no bandwidth can be reported\n";
    else if (p->post_stamps != nullptr && p->completion_stamps != nullptr &&
             (p->skip_peak ? p->completion_stamps[0] : p->completion_stamps[nMsgs - 1]) <= p->post_stamps[0])
        pcWhy = " Failed: the measurement took no time, no bandwidth can be reported\n";
    if (pcWhy == nullptr)
    {
        print_bw_result(p, my_bw_rep);
        return 1;
    }
    fputs(pcWhy, stderr);
    *my_bw_rep = bw_results{};
    my_bw_rep->size = p->size;
    my_bw_rep->sl = p->sl;
    return 0;
}

int peer_bw_measured(const bw_results* rem_bw_rep)
{
    // A count of zero is how a side tells the other that it had nothing to measure. It is caught
    // here with a message of its own instead of being added to this side's figures.
    if (rem_bw_rep->iters != 0) return 1;
    fputs(" Failed: the peer completed no message within its measured window, no bandwidth can be reported\n", stderr);
    return 0;
}

// Checks that results received from the peer fit this run before they are used. The text buffer
// doubles as the verdict: the first failed check writes its reason there, and later ones are
// skipped once it is not empty. Runs by duration and endless runs may end with different counts on
// the two sides, so their counts are not compared.
int peer_bw_plausible(const test_params* p, const bw_results* r)
{
    uint64_t q = static_cast<uint64_t>(p->qp_count);
    if ((p->conn_type == DC || p->is_xrc) && p->duplex) q /= 2;
    char ac[160] = {};
    if (r->size != p->size)
        snprintf(ac, sizeof(ac), "size %llu, this run's is %llu", static_cast<unsigned long long>(r->size),
                 static_cast<unsigned long long>(p->size));
    else if (p->test_type != BY_DURATION && p->run_mode != RUN_ENDLESS && r->iters != p->iters * q)
        snprintf(ac, sizeof(ac), "%llu iterations, this run's are %llu", static_cast<unsigned long long>(r->iters),
                 static_cast<unsigned long long>(p->iters * q));
    // The four bandwidths must stay first: the check against the port's rate walks indexes 0 to 3
    // and would otherwise compare message rates with a bandwidth. This check also comes before the
    // others because comparisons with a NaN are false and would let it through.
    const struct
    {
        const char* pcName;
        double d;
    } astRates[] = {{"peak bandwidth", r->bw_peak},        {"average bandwidth", r->bw_avg},
                    {"port 1 bandwidth", r->bw_avg_port1}, {"port 2 bandwidth", r->bw_avg_port2},
                    {"message rate", r->msg_rate_avg},     {"port 1 message rate", r->msg_rate_port1},
                    {"port 2 message rate", r->msg_rate_port2}};
    // A negative zero is no measurement either: this side's own figures are never one.
    for (const auto& st : astRates)
        if (ac[0] == '\0' && !(std::isfinite(st.d) && st.d >= 0 && !std::signbit(st.d)))
            snprintf(ac, sizeof(ac), "%s %g", st.pcName, st.d);
    // One run's figures agree among themselves: each bandwidth is its message rate times the size
    // (to rounding), and an iteration run's average is at most its peak, the best window of all.
    const double dPerRate = 1e6 * static_cast<double>(p->size) / BandwidthUnit(p);
    const struct
    {
        const char* pcName;
        double dBw;
        double dRate;
    } astPairs[] = {{"average bandwidth", r->bw_avg, r->msg_rate_avg},
                    {"port 1 bandwidth", r->bw_avg_port1, r->msg_rate_port1},
                    {"port 2 bandwidth", r->bw_avg_port2, r->msg_rate_port2}};
    // Two figures differ when they are more than a millionth of the larger apart, which leaves
    // room for rounding. Two zeros count as equal, so an unused port passes.
    const auto Apart = [](double a, double b) { return std::fabs(a - b) > 1e-6 * std::max(std::fabs(a), std::fabs(b)); };
    for (const auto& st : astPairs)
        if (ac[0] == '\0' && Apart(st.dBw, st.dRate * dPerRate))
            snprintf(ac, sizeof(ac), "%s %g is not the message rate %g times the size", st.pcName, st.dBw, st.dRate);
    // No figure passes the link: a peer's above it is forged or broken. Each message rate agrees with
    // its bandwidth by now, so bounding the bandwidths bounds the rates for the run's size as well.
    const double dBound = PortBound(p);
    const char* pcUnit = p->report_units == 1 ? "MiB/s" : "Gb/s";
    for (size_t i = 0; i < 4; ++i)
        if (ac[0] == '\0' && astRates[i].d > dBound)
            snprintf(ac, sizeof(ac), "%s %g %s above the port's rate of %.2f %s", astRates[i].pcName, astRates[i].d, pcUnit,
                     dBound, pcUnit);
    // Messages moved in a window that took time give a rate: zeros for them are no measurement.
    if (ac[0] == '\0' && r->iters > 0 && !(r->bw_avg > 0 && r->msg_rate_avg > 0))
        snprintf(ac, sizeof(ac), "average bandwidth %g and message rate %g for %llu messages", r->bw_avg, r->msg_rate_avg,
                 static_cast<unsigned long long>(r->iters));
    // A peak of 0 means that it was not measured, so there is nothing to compare the average with.
    // Apart forgives an average that exceeds the peak by rounding alone.
    if (ac[0] == '\0' && p->test_type != BY_DURATION && p->run_mode != RUN_ENDLESS && r->bw_peak > 0 &&
        r->bw_avg > r->bw_peak && Apart(r->bw_avg, r->bw_peak))
        snprintf(ac, sizeof(ac), "average bandwidth %g above the peak %g", r->bw_avg, r->bw_peak);
    if (ac[0] == '\0') return 1;
    fprintf(stderr, " Failed: the peer's results cannot be this run's (%s)\n", ac);
    return 0;
}

// Prints one result line, and the JSON file if asked for. With s given, the bandwidths and rates
// of both sides are added on a copy, so r and s keep their own values; size, count and service
// level come from r.
void print_bw_line(test_params* p, bw_results* r, bw_results* s)
{
    // Figures below 0.1 Gb/s would show as little more than zeros with two decimals, so they get
    // six. The choice is made from r alone, before the peer's share is added.
    const bool bSix = r->bw_avg < 0.1 && p->report_units == 0;
    bw_results st = *r;
    if (s != nullptr)
    {
        st.bw_peak += s->bw_peak;
        st.bw_avg += s->bw_avg;
        st.bw_avg_port1 += s->bw_avg_port1;
        st.bw_avg_port2 += s->bw_avg_port2;
        st.msg_rate_avg += s->msg_rate_avg;
        st.msg_rate_port1 += s->msg_rate_port1;
        st.msg_rate_port2 += s->msg_rate_port2;
    }
    // Limits are judged on the sum in a duplex run and on the single result otherwise; SEND is
    // also judged when a duplex result is printed alone. A limit that is off counts as met. The
    // flags are set here and not cleared, so one line that passes is enough.
    if ((s != nullptr && p->duplex) || (s == nullptr && (!p->duplex || p->verb == SEND)))
    {
        if (!(p->bw_limit_on == 1 && st.bw_avg < p->limit_bw)) p->bw_limit_met = 1;
        if (!(p->msgrate_limit_on && st.msg_rate_avg < p->limit_msgrate)) p->msgrate_limit_met = 1;
    }
    const auto nSize = static_cast<unsigned long>(st.size);
    const auto nIters = static_cast<unsigned long>(st.iters);

    if (p->out_json)
    {
        const int fd = OpenJson(p);
        // A file that cannot be opened costs the JSON alone; the line on standard output is still
        // printed.
        if (fd >= 0)
        {
            WriteAll(fd, "{\n");
            print_json_test_info(fd, p);
            CJsonMembers o;
            if (p->output == OUTPUT_BANDWIDTH)
            {
                o.Add("bw_avg", JsonNum("%lf", st.bw_avg));
            }
            else if (p->output == OUTPUT_MESSAGE_RATE)
            {
                o.Add("msgRate_avg", JsonNum("%lf", st.msg_rate_avg));
            }
            else
            {
                // The raw Ethernet QoS table keeps two decimals even for small figures, in line
                // with the text output below.
                const char* pcBw = !p->raw_eth_qos && bSix ? "%.6lf" : "%.2lf";
                o.Add("MsgSize", Fmt("%lu", nSize));
                if (p->raw_eth_qos) o.Add("sl", Fmt("%d", static_cast<int>(st.sl)));
                o.Add("n_iterations", Fmt("%lu", nIters));
                o.Add("BW_peak", JsonNum(pcBw, st.bw_peak));
                o.Add("BW_average", JsonNum(pcBw, st.bw_avg));
                o.Add("MsgRate", JsonNum("%.6lf", st.msg_rate_avg));
            }
            WriteAll(fd, "\"results\": {\n" + o.Text() + CpuJson(p) + "}\n}\n");
            ::close(fd);
        }
    }

    // The order decides the format: the single-figure outputs come first and print a bare number
    // for scripts, then QoS and per-port tables, and the six-decimal form applies to the plain
    // table alone.
    if (p->output == OUTPUT_BANDWIDTH) printf("%lf\n", st.bw_avg);
    else if (p->output == OUTPUT_MESSAGE_RATE) printf("%lf\n", st.msg_rate_avg);
    else if (p->raw_eth_qos)
        printf(" %-7lu    %d           %lu           %-7.2lf            %-7.2lf                  %-7.6lf\n", nSize,
               static_cast<int>(st.sl), nIters, st.bw_peak, st.bw_avg, st.msg_rate_avg);
    else if (p->report_per_port)
        printf(" %-7lu    %-10lu     %-7.2lf            %-7.2lf\t\t   %-7.6lf        %-7.2lf            %-7.6lf              "
               "%-7.2lf            %-7.6lf",
               nSize, nIters, st.bw_peak, st.bw_avg, st.msg_rate_avg, st.bw_avg_port1, st.msg_rate_port1,
               st.bw_avg_port2, st.msg_rate_port2);
    else if (bSix)
        printf(" %-7lu    %lu           %-7.6lf            %-7.6lf            %-7.6lf", nSize, nIters, st.bw_peak,
               st.bw_avg, st.msg_rate_avg);
    else
        printf(" %-7lu    %-10lu       %-7.2lf            %-7.2lf\t\t     %-7.6lf", nSize, nIters, st.bw_peak, st.bw_avg,
               st.msg_rate_avg);
    if (p->output == OUTPUT_FULL)
    {
        fflush(stdout);
        PrintCpuColumn(p);
    }
    if (p->port_counters != nullptr) read_port_counters(static_cast<port_counters*>(p->port_counters));
    SayAboveThePort(p, st);
}

// ---------------------------------------------------------------- latency

void print_json_lat_results(int fd, test_params* p, int p99, int p999, const uint64_t* samples, int measure_cnt,
                            double median, double stdev, double average, double divisor)
{
    // The samples must be sorted ascending, since the minimum is read from index 0. measure_cnt,
    // p99 and p999 are indexes into them, not counts, and divisor is the cycles per shown unit.
    // The brace written last closes results; the caller closes the file's outer object.
    std::string s = "\"results\": {\n";
    if (p->output == OUTPUT_LATENCY)
    {
        s += "\"avg_lat\": " + JsonNum("%lf", average) + "\n";
    }
    else
    {
        CJsonMembers o;
        o.Add("MsgSize", Fmt("%lu", static_cast<unsigned long>(p->size)));
        o.Add("n_iterations", Fmt("%lu", static_cast<unsigned long>(p->iters)));
        o.Add("t_min", JsonNum("%.2f", static_cast<double>(samples[0]) / divisor));
        o.Add("t_max", JsonNum("%.2f", static_cast<double>(samples[measure_cnt]) / divisor));
        o.Add("t_typical", JsonNum("%.2f", median));
        o.Add("t_avg", JsonNum("%.2f", average));
        o.Add("t_stdev", JsonNum("%.2f", stdev));
        o.Add("percentile_99", JsonNum("%.2f", static_cast<double>(samples[p99]) / divisor));
        o.Add("percentile_99.9", JsonNum("%.2f", static_cast<double>(samples[p999]) / divisor));
        s += o.Text() + CpuJson(p);
    }
    WriteAll(fd, s + "}\n");
}

void print_lat_report(test_params* p)
{
    if (p->test_kind != KIND_LAT && p->test_kind != KIND_LAT_UNDER_LOAD)
    {
        fputs("print report LAT is support in LAT and LAT_BY_BW tests only\n", stderr);
        rdma_exit(1);
    }
    const uint64_t nReply = p->reply_every > 0 ? static_cast<uint64_t>(p->reply_every) : 1;
    // A plain latency run takes the gaps between successive post stamps, one fewer than the
    // stamps: 1000 iterations give 999 samples. Under load there is one sample for every
    // reply_every messages, from its post to its completion.
    const size_t n = p->test_kind == KIND_LAT ? (p->iters > 0 ? p->iters - 1 : 0) : p->iters / nReply;
    // The statistics leave out the two largest samples and need one more.
    if (n < 3)
    {
        fputs(" Not enough samples to produce a latency report\n", stderr);
        return;
    }
    uint64_t* pn = rdma_alloc_or_exit<uint64_t>(n);
    const bool bCycles = p->report_opts != nullptr && p->report_opts->cycles;
    // With cycles asked for, the clock rate is not needed and is not fetched, so such a report
    // does not depend on it.
    const double dBase = bCycles ? 1.0 : ReportMhz(p);
    const char* pcUnit = bCycles ? "cycles" : "usec";
    for (size_t i = 0; i < n; ++i)
        pn[i] = p->test_kind == KIND_LAT ? p->post_stamps[i + 1] - p->post_stamps[i] : p->completion_stamps[i] - p->post_stamps[i];
    // READ and ATOMIC samples stand as they are, while those of the other verbs are round trips of
    // which half is shown. At 2000 MHz, 8000 cycles are 4 usec for a READ and 2 usec for a SEND.
    const double d = dBase * (p->verb == READ || p->verb == ATOMIC ? 1 : 2);
    const bool bUnsorted = p->report_opts != nullptr && p->report_opts->unsorted;
    const bool bHistogram = p->report_opts != nullptr && p->report_opts->histogram;
    // Has to come before the sort, which destroys the order in which the samples were taken.
    if (bUnsorted) PrintDump(pcUnit, pn, n, d);
    qsort(pn, n, sizeof(uint64_t), compare_cycles);
    // The statistics use the first m of the sorted samples. With n = 7, m is 5 and the median is
    // index 2; with n = 6, m is 4 and it is the mean of indexes 1 and 2.
    const size_t m = n - 2;
    const uint64_t nMedian = m % 2 == 1 ? pn[m / 2] : (pn[m / 2 - 1] + pn[m / 2]) / 2;
    double dSum = 0;
    for (size_t i = 0; i < m; ++i) dSum += static_cast<double>(pn[i]) / d;
    const double dAvg = dSum / static_cast<double>(m);
    double dSquares = 0;
    for (size_t i = 0; i < m; ++i)
    {
        const double dDiff = std::trunc(dAvg - static_cast<double>(pn[i]) / d);
        dSquares += dDiff * dDiff;
    }
    const double dStdev = std::sqrt(dSquares / static_cast<double>(m));
    // Rounding up can give m itself: 50 kept samples give ceil(49.5) = 50. That is still inside
    // the array, because m is n - 2, and it is the same sample that is shown as the maximum.
    const auto nP99 = static_cast<size_t>(std::ceil(static_cast<double>(m) * 0.99));
    const auto nP999 = static_cast<size_t>(std::ceil(static_cast<double>(m) * 0.999));
    if (bHistogram) PrintDump(pcUnit, pn, m, d);
    // A dump has pushed the table's heading far up the output, so the heading is printed again
    // right above the result line.
    if ((bUnsorted || bHistogram) && p->output == OUTPUT_FULL)
    {
        print_separator();
        if (p->test_type == BY_DURATION) printf(" #bytes        #iterations       t_avg[usec]    tps average");
        else
            printf(" #bytes #iterations    t_min[usec]    t_max[usec]  t_typical[usec]    t_avg[usec]    t_stdev[usec]   99%% "
                   "percentile[usec]   99.9%% percentile[usec] ");
        printf(p->cpu_util_enable ? "    CPU_Util[%%]\n" : "\n");
    }
    const double dMedian = static_cast<double>(nMedian) / d;
    if (p->out_json)
    {
        const int fd = OpenJson(p);
        if (fd >= 0)
        {
            WriteAll(fd, "{\n");
            print_json_test_info(fd, p);
            // The index n - 2 makes the second largest sample the reported maximum, here as in the
            // text line below, so a single outlier does not show.
            print_json_lat_results(fd, p, static_cast<int>(nP99), static_cast<int>(nP999), pn, static_cast<int>(n - 2),
                                   dMedian, dStdev, dAvg, d);
            WriteAll(fd, "}\n");
            ::close(fd);
        }
    }
    if (p->output == OUTPUT_LATENCY)
    {
        printf("%lf\n", dAvg);
    }
    else
    {
        printf(" %-7lu %lu          %-7.2f        %-7.2f      %-7.2f  \t       %-7.2f     \t%-7.2f\t\t%-7.2f \t\t%-7.2f",
               static_cast<unsigned long>(p->size), static_cast<unsigned long>(p->iters), static_cast<double>(pn[0]) / d,
               static_cast<double>(pn[n - 2]) / d, dMedian, dAvg, dStdev, static_cast<double>(pn[nP99]) / d,
               static_cast<double>(pn[nP999]) / d);
        PrintCpuColumn(p);
    }
    if (p->port_counters != nullptr) read_port_counters(static_cast<port_counters*>(p->port_counters));
    free(pn);
}

// Writes the results member of a timed latency run, which has no single samples and therefore
// gives just the average and the transactions per second. As in print_json_lat_results, the caller
// writes the outer braces.
void print_json_lat_duration_results(int fd, test_params* p, double average, double tps)
{
    std::string s = "\"results\": {\n";
    if (p->output == OUTPUT_LATENCY)
    {
        s += "\"t_avg\": " + JsonNum("%lf", average) + "\n";
    }
    else
    {
        CJsonMembers o;
        o.Add("MsgSize", Fmt("%lu", static_cast<unsigned long>(p->size)));
        o.Add("n_iterations", Fmt("%lu", static_cast<unsigned long>(p->iters)));
        o.Add("t_avg", JsonNum("%.2f", average));
        o.Add("tps_average", JsonNum("%.2f", tps));
        s += o.Text() + CpuJson(p);
    }
    WriteAll(fd, s + "}\n");
}

// A timed run has one window, from the first post stamp to the first completion stamp, and iters
// exchanges in it. The one-way average is halved for verbs other than READ and ATOMIC, the
// transaction rate is not: 100000 exchanges of SEND in 2e9 cycles at 2000 MHz take one second,
// giving 5 usec and 100000 per second.
void print_lat_duration_report(test_params* p)
{
    const double dMhz = ReportMhz(p);
    const double dCycles = static_cast<double>(p->completion_stamps[0] - p->post_stamps[0]);
    const double dIters = static_cast<double>(p->iters);
    const double dAvg = dCycles / dMhz / (p->verb == READ || p->verb == ATOMIC ? 1 : 2) / dIters;
    const double dTps = dIters / (dCycles / (dMhz * 1e6));
    if (p->out_json)
    {
        const int fd = OpenJson(p);
        if (fd >= 0)
        {
            WriteAll(fd, "{\n");
            print_json_test_info(fd, p);
            print_json_lat_duration_results(fd, p, dAvg, dTps);
            WriteAll(fd, "}\n");
            ::close(fd);
        }
    }
    if (p->output == OUTPUT_LATENCY)
    {
        printf("%lf\n", dAvg);
    }
    else
    {
        printf(" %-7lu       %lu            %-7.2f        %-7.2f", static_cast<unsigned long>(p->size),
               static_cast<unsigned long>(p->iters), dAvg, dTps);
        PrintCpuColumn(p);
    }
    if (p->port_counters != nullptr) read_port_counters(static_cast<port_counters*>(p->port_counters));
}

// ---------------------------------------------------------------- flow-rule insertion rate

void print_fs_rate_report(test_params* p)
{
    const bool bCycles = p->report_opts != nullptr && p->report_opts->cycles;
    const double dMhz = ReportMhz(p);
    const double a = bCycles ? 1.0 : dMhz;
    const double b = bCycles ? dMhz : 1e6;
    const char* pcUnit = bCycles ? "cycles" : "usec";
    double dAvg = 0;
    double dRate = 0;
    double dMin = 0;
    double dMax = 0;
    double dTypical = 0;
    uint64_t* pn = nullptr;
    if (p->test_type == BY_DURATION)
    {
        const uint64_t nCycles = p->completion_stamps[0] - p->post_stamps[0];
        // The division is done in whole cycles before the conversion, so the fraction of a cycle
        // is dropped. A run without iterations gives an average of 0.
        dAvg = static_cast<double>(p->iters > 0 ? nCycles / p->iters : 0) / a;
        dRate = static_cast<double>(p->iters) / (static_cast<double>(nCycles) / (b * a));
    }
    else
    {
        const size_t n = p->flows > 0 ? static_cast<size_t>(p->flows) : 0;
        pn = rdma_alloc_or_exit<uint64_t>(n);
        // One sample per flow rule, from its own pair of stamps. Unlike the latency report, the
        // statistics here keep the largest samples too.
        for (size_t i = 0; i < n; ++i) pn[i] = p->completion_stamps[i] - p->post_stamps[i];
        if (p->report_opts != nullptr && p->report_opts->unsorted) PrintDump(pcUnit, pn, n, a);
        qsort(pn, n, sizeof(uint64_t), compare_cycles);
        uint64_t nSum = 0;
        for (size_t i = 0; i < n; ++i) nSum += pn[i];
        // Without samples there is no median, minimum or maximum to read, so the figures keep the
        // zeros they started with.
        if (n > 0)
        {
            const uint64_t nMedian = n % 2 == 1 ? pn[n / 2] : (pn[n / 2 - 1] + pn[n / 2]) / 2;
            dAvg = static_cast<double>(nSum / n) / a;
            dTypical = static_cast<double>(nMedian) / a;
            dMin = static_cast<double>(pn[0]) / a;
            dMax = static_cast<double>(pn[n - 1]) / a;
            // The rate counts the time spent in the insertions themselves, not the time between
            // them. In usec mode, 1000 rules that took 4,000,000 cycles at 2000 MHz average 2 usec
            // each and give 500000 flows per second.
            dRate = static_cast<double>(n) / (static_cast<double>(nSum) / (b * a));
        }
        if (p->report_opts != nullptr && p->report_opts->histogram) PrintDump(pcUnit, pn, n, a);
    }
    if (p->output == OUTPUT_FULL)
    {
        print_separator();
        if (p->test_type == BY_DURATION) printf(" #flows\t\tfs_avg_time[usec]    \tfps[flow per sec]");
        else
            printf(" #flows\tfs_min_time[usec]\tfs_max_time[usec]\tfs_typical_time[usec]\tfs_avg_time[usec]\tfps[flow per sec]");
        printf(p->cpu_util_enable ? "    CPU_Util[%%]\n" : "\n");
    }
    if (p->output == OUTPUT_LATENCY)
    {
        printf("%lf\n", dAvg);
    }
    else
    {
        const auto nIters = static_cast<unsigned long>(p->iters);
        if (p->test_type == BY_DURATION) printf("%lu               %-7.2f\t\t%-7.2f", nIters, dAvg, dRate);
        else
            printf("%lu          %-7.2f        \t\t%-7.2f      \t%-7.2f  \t       \t\t%-7.2f     \t%-7.2f", nIters, dMin, dMax,
                   dTypical, dAvg, dRate);
        PrintCpuColumn(p);
    }
    // pn is still null after a run by duration, which free accepts.
    free(pn);
}
