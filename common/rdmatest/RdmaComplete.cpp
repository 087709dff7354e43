/*
 * Turns parsed command-line options into one consistent set of test parameters, or stops the run
 * with a message. complete_test_params drives the stages in a fixed order over one shared
 * test_params: role and depths, moderation and queues, lists and duration, connection kinds,
 * encryption, then rates and memory, and last the checks on the settled depths. Later stages read
 * values that earlier ones rewrote, so moving a stage changes what is accepted. Most bad
 * combinations end the process through rdma_exit, while a few return 1 to the caller. Some values
 * are converted in place, so a second pass over the same set would give other results.
 */
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaParams.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// A refusal that ends the process, optionally after the separator line.
[[noreturn]] void Refuse(bool bSeparator, const char* pcText, FILE* pf = stderr)
{
    // The separator goes to stdout whatever pf is, so with the default stream the line and the
    // refusal text travel separately.
    if (bSeparator) print_separator();
    fputs(pcText, pf);
    rdma_exit(1);
}

// The bound's value is printed next to its name because it may be a depth an earlier stage has
// already changed, not the number the user typed.
[[noreturn]] void RefuseListSize(const char* pcWhat, int nSize, const char* pcBound, int nBound)
{
    print_separator();
    fprintf(stderr, "%s %d must be between 1 and %s (%d)\n", pcWhat, nSize, pcBound, nBound);
    rdma_exit(1);
}

// Speaks only while the peak is still wanted, so callers run it before they set skip_peak. That
// order also keeps a run that loses its peak for several reasons to a single warning.
void PeakWarning(test_params* p)
{
    if (!p->skip_peak && p->test_kind == KIND_BW) puts(" WARNING: BW peak won't be measured in this run.");
}

// WRITE_IMM belongs to both groups: it writes to remote memory like WRITE, but its immediate data
// uses up a receive at the peer like SEND. The receive depth therefore matters for it.
bool IsSendLike(int nVerb) { return nVerb == SEND || nVerb == WRITE_IMM; }
bool IsWriteLike(int nVerb) { return nVerb == WRITE || nVerb == WRITE_IMM; }

// Parses the address texts into binary form for whichever option style is in use. Returns 1 after
// a message on the first text that does not parse; an address that was not given is skipped.
int ConvertRawAddresses(test_params* p)
{
    // One row per address: whether it was given, its text, the target for each IP version and the
    // message for a bad one. The loop below can then treat both addresses and both styles alike.
    struct T_ADDR
    {
        int nGiven;
        const char* pcText;
        uint32_t* pnV4;
        uint8_t* pnV6;
        const char* pcError;
    };
    // The old style fills the local and remote fields, the new one server and client. Both share
    // the two given flags, so server_ip_given also guards the local address and client_ip_given
    // the remote one.
    const bool bOld = p->raw_eth_old_style != 0;
    const T_ADDR astAddr[2] = {
        bOld ? T_ADDR{p->server_ip_given, p->local_ip_text, &p->local_ip, p->local_ipv6, " Invalid local IP address\n"}
             : T_ADDR{p->server_ip_given, p->server_ip_text, &p->server_ip, p->server_ipv6, " Invalid server IP address\n"},
        bOld ? T_ADDR{p->client_ip_given, p->remote_ip_text, &p->remote_ip, p->remote_ipv6, " Invalid remote IP address\n"}
             : T_ADDR{p->client_ip_given, p->client_ip_text, &p->client_ip, p->client_ipv6, " Invalid client IP address\n"},
    };
    const bool bV6 = rdma_parse_raw_ipv6();
    for (const T_ADDR& st : astAddr)
    {
        if (!st.nGiven) continue;
        // A given address without text counts as a failed parse. Success is exactly 1, so both 0
        // and a negative result from the parsers are refused.
        const int nOk = st.pcText == nullptr ? 0 : bV6 ? parse_ipv6(st.pcText, st.pnV6) : parse_ipv4(st.pcText, st.pnV4);
        if (nOk != 1)
        {
            fputs(st.pcError, stderr);
            return 1;
        }
    }
    // Set only once both addresses have passed, and also when IPv6 was chosen without giving an
    // address.
    if (bV6) p->raw_ipv6 = 1;
    return 0;
}

void MixedStyleRefusal()
{
    print_separator();
    fputs(" Invalid Command line.\nMix of source with local|remote and dest with local|remote is not supported.\n", stderr);
    fputs("For L2 tests you must enter local and remote mac  by this format --local_mac XX:XX:XX:XX:XX:XX --remote_mac XX:XX:XX:XX:XX:XX\n", stderr);
    fputs("For L3 tests You must add also local and remote ip  by this format --local_ip X.X.X.X --remote_ip X.X.X.X\n", stderr);
    fputs("For L4 you need to add also local and remote port  by this format --local_port XXXX  --remote_port XXXX\n", stderr);
    rdma_exit(1);
}

// Settles the raw Ethernet options. It may switch the test to duplex and lower cq_mod, so it has
// to run before the checks that read those fields.
void CompleteRawEth(test_params* p)
{
    p->use_old_post_send = 1;
    if (p->run_mode == RUN_EVERY_SIZE) Refuse(false, "Raw Ethernet tests do not support -a / --all flag.\n");
    if (p->oob_over_cm || p->cm_connect_qps) Refuse(false, " RDMA CM isn't supported for Raw Ethernet tests\n");
    if (p->gid_index_given) Refuse(false, " GID index isn't supported for Raw Ethernet tests\n");
    if (p->mem_kind == MEM_MMAP) Refuse(false, " mmaped files aren't supported for Raw Ethernet tests\n");
    // For raw Ethernet the role is not derived from a host name as it is for the other connection
    // types, so the user has to choose it.
    if (p->role == ROLE_UNSET) Refuse(true, " Invalid Command line.\n you must choose test side --client or --server\n");
    if (!p->source_mac_given)
        Refuse(true, " Invalid Command line.\n you must enter source mac by this format -B XX:XX:XX:XX:XX:XX\n");
    // A latency test sends from both ends, so both need a destination MAC. In the other kinds only
    // the client must name one, and not when it sends to a raw multicast group.
    if (!p->dest_mac_given && (p->test_kind == KIND_LAT || (p->role == CLIENT && !p->raw_mcast)))
        Refuse(true, " Invalid Command line.\n you must enter dest mac by this format -E XX:XX:XX:XX:XX:XX\n");
    // The ports come as a pair or not at all. The UDP check below relies on this and then asks for
    // both IP addresses as well.
    if (p->server_port_given != p->client_port_given)
        Refuse(true, " Invalid Command line.\n if you would like to send UDP header,\n you must enter server&client port --server_port X --client_port X\n");
    if (p->server_port_given && p->client_port_given && !(p->server_ip_given && p->client_ip_given))
        Refuse(true, " Invalid Command line.\nPlease provide source_ip and/or dest_ip when using UDP\n");
    if (!p->server_port_given && !p->client_port_given && p->tcp)
        Refuse(true, "Invalid Command line.\nPlease provide UDP information (IP & UDP Port src/dest) in order to use TCP\n");
    // This precedes the multicast check below, so mac_fwd together with raw multicast is refused
    // even if the user did not ask for duplex.
    if (p->mac_fwd && !p->duplex)
    {
        puts("mac_fwd should run in duplex mode only. changing to duplex mode.");
        p->duplex = 1;
    }
    if (p->mac_fwd && p->cq_mod >= p->rx_depth)
    {
        fputs(" CQ moderation can't be grater than rx depth.\n", stderr);
        p->cq_mod = std::min(p->tx_depth, p->rx_depth);
        fprintf(stderr, " Changing CQ moderation to min( rx depth , tx depth) = %d.\n", p->cq_mod);
    }
    if (p->raw_mcast && p->duplex) Refuse(false, " Multicast feature works on unidirectional traffic only\n");
    check_flows(p);
}

// Fills in the burst size, then checks and converts the limit for the chosen limiter. A burst size
// of zero or less counts as not given.
void CompleteRateLimit(test_params* p)
{
    if (p->burst_size <= 0)
    {
        if (p->rate_limit_type == RATE_SW) fprintf(stderr, " Setting burst size to tx depth = %d\n", p->tx_depth);
        // Packet pacing keeps an unset burst size as it is; the other limiter types fall back to
        // the TX depth. That depth is already bounded by the iterations, so 128 with a
        // 50-iteration run gives a burst of 50.
        if (p->rate_limit_type != RATE_PP)
        {
            p->burst_size = p->tx_depth;
            if (p->typical_pkt_size) Refuse(true, " Typical packet size only supports PP rate limiter\n");
        }
    }
    else
    {
        if (p->rate_limit_type == RATE_DISABLED && p->test_kind != KIND_LAT_UNDER_LOAD)
            Refuse(true, " Can't enable burst mode when rate limiter is off\n");
        if (p->typical_pkt_size && p->rate_limit_type != RATE_PP)
            Refuse(true, " Typical packet size only supports PP rate limiter\n");
    }
    switch (p->rate_limit_type)
    {
    case RATE_PP:
        if (p->rate_limit <= 0)
            Refuse(false, " Must specify a rate limit when using Packet Pacing.\n Please add --rate_limit=<limit>.\n");
        if (p->conn_type != RawEth) Refuse(false, "Packet Pacing is only supported for Raw Ethernet.\n");
        if (p->rate_units != UNITS_MBPS) Refuse(false, "Packet Pacing only supports MEGA_BYTE_PS.\n");
        // Converted in place, after the unit check has made sure the factor applies: a limit of 10
        // becomes 10 * 8 * 1024 = 81920.
        p->rate_limit = p->rate_limit * 8 * 1024;
        break;
    case RATE_HW:
        if (p->oob_over_cm || p->cm_connect_qps) Refuse(false, " HW rate limit isn't supported yet with rdma_cm scenarios\n");
        if (p->rate_units == UNITS_PPS)
            Refuse(true, " Failed: pps rate limit units is not supported when setting HW rate limit\n");
        if (p->rate_units != UNITS_MBPS && p->rate_units != UNITS_GBPS) Refuse(true, " Failed: Unknown rate limit units\n");
        if (p->rate_limit > 0)
        {
            // The lookup goes by the text the user typed, not the parsed number, and a negative
            // result means there is no such hardware rate. Without a positive limit hw_rate_code
            // stays as it was.
            const int nCode = lookup_hw_rate(p->rate_limit_text);
            if (nCode < 0)
            {
                print_separator();
                fputs(" Failed: Unknown rate limit value\n", stderr);
                rdma_exit(1);
            }
            p->hw_rate_code = nCode;
        }
        break;
    case RATE_SW:
        if (p->test_kind != KIND_BW || p->verb == ATOMIC || (p->verb == SEND && p->duplex))
            Refuse(true, "SW Rate limiter cann't be executed on non-BW, ATOMIC or bidirectional SEND tests\n");
        break;
    default: break;
    }
}

// Matches the output level and latency gap to the kind of test, then derives the margin of a timed
// run. Endless runs have been turned into timed ones by now, so they get a margin too.
void CompleteOutput(test_params* p)
{
    if (p->test_kind == KIND_LAT_UNDER_LOAD)
    {
        if (p->test_type == BY_DURATION) Refuse(false, "Latency under load test is currently support iteration mode only.\n");
        if (p->qp_count > 1) Refuse(false, "Multi QP is not supported in LAT under load test\n");
        if (p->duplex) Refuse(false, "Bi-Dir is not supported in LAT under load test\n");
        if (p->output != OUTPUT_LATENCY && p->output != OUTPUT_FULL) Refuse(true, " Output verbosity level for BW can be latency\n");
        if (p->latency_gap > 0) Refuse(true, " Latency gap feature is only for latency tests\n");
    }
    else
    {
        if (p->test_kind == KIND_BW && p->output == OUTPUT_LATENCY)
            Refuse(true, " Output verbosity level for BW can be: bandwidth, message_rate\n");
        if (p->test_kind == KIND_LAT && p->output != OUTPUT_FULL && p->output != OUTPUT_LATENCY)
            Refuse(true, " Output verbosity level for LAT can be: latency\n");
        if (p->latency_gap > 0 && p->test_kind != KIND_LAT) Refuse(true, " Latency gap feature is only for latency tests\n");
    }
    // A margin of -1 means it was not given. A quarter of the duration, rounded down, leaves room
    // for FinalChecks: 10 gives 2, and 10 > 2 * 2 holds.
    if (p->test_type == BY_DURATION && p->margin == -1) p->margin = p->duration / 4;
}

// The kind indexes the table directly, so the names must follow the order of the enum and reach as
// far as MEM_MLU. Any kind outside that range is reported as unknown.
const char* MemKindName(int nKind)
{
    static const char* const apc[] = {"host", "mmap", "CUDA", "ROCm", "Neuron", "Habana", "MLU"};
    return nKind >= 0 && nKind <= MEM_MLU ? apc[nKind] : "unknown";
}
}  // namespace

void print_separator()
{
    puts("---------------------------------------------------------------------------------------");
}

// Translates the old local and remote options into source and destination, server and client. It
// needs the final role: on the server the local address is the server's, on the client the remote
// one is. With no role set, just the MAC addresses are copied.
int resolve_raw_eth_addresses(test_params* p)
{
    if (p->raw_eth_new_style && p->raw_eth_old_style) MixedStyleRefusal();
    if (!p->raw_eth_old_style) return 0;
    memcpy(p->source_mac, p->local_mac, 6);
    memcpy(p->dest_mac, p->remote_mac, 6);
    if (p->role == SERVER)
    {
        p->server_ip = p->local_ip;
        p->client_ip = p->remote_ip;
        memcpy(p->server_ipv6, p->local_ipv6, 16);
        memcpy(p->client_ipv6, p->remote_ipv6, 16);
        p->server_port = p->local_port;
        p->client_port = p->remote_port;
    }
    else if (p->role == CLIENT)
    {
        p->server_ip = p->remote_ip;
        p->client_ip = p->local_ip;
        memcpy(p->server_ipv6, p->remote_ipv6, 16);
        memcpy(p->client_ipv6, p->local_ipv6, 16);
        p->server_port = p->remote_port;
        p->client_port = p->local_port;
    }
    return 0;
}

// Returns 0 or ends the process, so callers can ignore the result. A single flow needs no ports
// and no minimum count, but it cannot have a burst of 2 or more.
int check_flows(test_params* p)
{
    if (p->flows == 1)
    {
        if (p->flows_burst >= 2) Refuse(false, " Flows burst is designed to work with more then single flow\n");
        return 0;
    }
    if (!p->server_port_given) Refuse(false, " Flows feature works with UDP/TCP packets only for now\n");
    // One cycle is a full burst on each flow: 4 flows with a burst of 8 need at least 32
    // iterations. Both factors are widened first so that the product is formed in 64 bits.
    const uint64_t nCycle = static_cast<uint64_t>(p->flows) * static_cast<uint64_t>(p->flows_burst);
    if (p->test_type == BY_ITERATIONS && p->iters < nCycle)
    {
        fputs(" Current iteration number will not complete full cycle on all flows, it need to be multiple of the product between flows and flows_burst\n", stderr);
        fprintf(stderr, " Set  N*%d Iterations \n", static_cast<int>(nCycle));
        rdma_exit(1);
    }
    if (p->test_kind == KIND_FLOW_RATE) Refuse(false, "FS rate test not requiring flows parameter\n");
    if (p->duplex) Refuse(false, " Flows is currently designed to work with unidir tests only\n");
    return 0;
}

namespace
{
// Role, positional host, raw addresses and the depths an iteration count bounds.
int SettleRoleAndDepths(test_params* p, int argc, char* argv[], int first_positional)
{
    // Without its own option the active stream setting follows the total, which is why
    // CheckDcEncryptionSrd can find both set when the user gave one.
    if (!rdma_parse_active_dci_given()) p->log_active_dci_streams = p->log_dci_streams;
    // Checked before the addresses are converted, so that a mix of styles gets its own explanation
    // rather than a complaint about one address.
    if (p->raw_eth_new_style && p->raw_eth_old_style) MixedStyleRefusal();
    if (ConvertRawAddresses(p) != 0) return 1;
    const int nPositional = argc - first_positional;
    // A lone positional argument is the server's host. The copy belongs to the parameters and does
    // not depend on argv afterwards.
    if (nPositional == 1) p->server_host = strdup(argv[first_positional]);
    else if (nPositional > 1)
    {
        fputs(" Invalid Command line. Please check command rerun \n", stderr);
        return 1;
    }
    // Naming a host makes this side the client. The reversal comes next and the address
    // translation last, so local and remote are assigned by the role this side really plays.
    if (p->conn_type != RawEth) p->role = p->server_host != nullptr ? CLIENT : SERVER;
    if (p->reverse_roles) p->role = p->role == SERVER ? CLIENT : SERVER;
    resolve_raw_eth_addresses(p);
    // A plain WRITE uses up no receives at the peer, so one entry is enough.
    if (p->verb == WRITE) p->rx_depth = 1;
    if (p->run_mode != RUN_ENDLESS && p->test_type != BY_DURATION)
    {
        // A depth beyond the iteration count would never be filled: with 100 iterations a TX depth
        // of 128 becomes 100. Endless and timed runs have no such count and keep their depths.
        const auto Clamp = [p](int32_t n) { return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(n), p->iters)); };
        p->tx_depth = Clamp(p->tx_depth);
        if (IsSendLike(p->verb)) p->rx_depth = Clamp(p->rx_depth);
        if (p->conn_type == UC || p->conn_type == UD)
        {
            // A short run with a shared queue gets 100 entries even if it has fewer iterations.
            // Otherwise a depth of exactly 512 grows with the count up to 16000: 5000 iterations
            // give 5000, and 20000 give 16000.
            if (p->use_srq && p->iters <= 100) p->rx_depth = 100;
            else if (p->rx_depth == 512) p->rx_depth = static_cast<int32_t>(std::min<uint64_t>(p->iters, 16000));
        }
    }
    return 0;
}

// CQ moderation, rate limiter kind, verb restrictions, XRC/DC receive queues, AES code, dual port.
void SettleModerationAndQueues(test_params* p)
{
    // Large messages get a completion for each request unless the user set the moderation, in
    // which case the value stays and a warning is printed.
    if (p->size > 8192 && p->conn_type != UD && p->run_mode != RUN_EVERY_SIZE && !p->event_driven)
    {
        if (!p->cq_mod_given) p->cq_mod = 1;
        else if (p->cq_mod > 1)
        {
            print_separator();
            puts("Warning: Large message requested and CQ moderation enabled");
            puts("Warning: It can lead to inaccurate results");
        }
    }
    if (p->test_kind == KIND_LAT_UNDER_LOAD && p->rate_limit_type == RATE_DISABLED)
    {
        if (p->output == OUTPUT_FULL) puts("rate_limit type is forced to SW.");
        p->rate_limit_type = RATE_SW;
    }
    // tx_depth was already bounded by the iterations, so a 50-iteration run with depth 128 and
    // moderation 100 ends with both at 50.
    p->cq_mod = std::min(p->cq_mod, p->tx_depth);
    // Reads and atomics carry no payload in the request, so there is nothing to place inline. The
    // inline checks for encryption and CUDA later compare against this zero.
    if (p->verb == READ || p->verb == ATOMIC) p->inline_size = 0;
    // A run over every size is sized for 8388608 bytes (8 MiB), replacing any size given. It comes
    // before the atomic check, which therefore refuses an atomic run over every size.
    if (p->run_mode == RUN_EVERY_SIZE) p->size = 8388608;
    if (p->verb == ATOMIC)
    {
        if (p->size != 8) Refuse(true, "Message size cannot be changed for Atomic tests ");
        if (p->use_srq) Refuse(true, " Using SRQ only avavilible in SEND tests.");
    }
    else if (p->use_srq && p->verb != SEND)
        Refuse(true, " Using SRQ only avavilible in SEND tests.");
    // XRC and DC turn the shared receive queue on after the check that limits it to SEND. That
    // check thus judges only the user's own request, and XRC or DC with other verbs gets past it.
    if (p->conn_type == XRC)
    {
        if (p->cm_connect_qps) Refuse(true, " XRC does not support RDMA_CM\n");
        p->is_xrc = 1;
        p->use_srq = 1;
    }
    if (p->conn_type == DC) p->use_srq = 1;
    if (p->verb == SEND && (p->conn_type == XRC || p->conn_type == DC || p->use_srq) && p->qp_count > p->rx_depth)
        Refuse(true, " Using SRQ depth should be greater than number of QPs.");
    // The size is replaced by its code in place: 4096 becomes 3, and any size not listed becomes
    // 0. A second pass would find 3, match nothing and store 0.
    switch (p->aes_block_size)
    {
    case 520: p->aes_block_size = 1; break;
    case 4048: p->aes_block_size = 2; break;
    case 4096: p->aes_block_size = 3; break;
    case 4160: p->aes_block_size = 4; break;
    default: p->aes_block_size = 0; break;
    }
    if (p->dualport)
    {
        // Doubled here so that later checks count the queue pairs of both ports: 4 requested
        // become 8, and the receive queue's share per pair in FinalChecks is divided by 8.
        p->qp_count *= 2;
        if (p->test_kind != KIND_BW) Refuse(false, " Dual-port mode only supports BW tests.");
        if (p->mcast_group) Refuse(false, " Dual-port mode not supported in multicast feature");
        if (p->port_link_layer != LINK_UNSET) p->port_link_layer2 = p->port_link_layer;
    }
}

// Post lists and a timed run's consequences.
void CheckListsAndDuration(test_params* p)
{
    // An empty list sizes the work-request arrays at nothing: the first post would write past them.
    if (p->post_list < 1) RefuseListSize("Post list size", p->post_list, "the TX depth", p->tx_depth);
    // With iterations, the count must divide into whole lists: 1024 works with a list of 16, while
    // 1000 leaves 8 over and is refused.
    if (p->post_list > 1)
    {
        if (p->test_kind != KIND_BW && p->test_kind != KIND_LAT_UNDER_LOAD) Refuse(true, "Post list is supported in BW tests only\n");
        if (p->test_type == BY_ITERATIONS && p->iters % static_cast<uint64_t>(p->post_list) != 0)
            Refuse(true, "Number of iterations must be a multiple of post list size\n");
        // Without a given moderation there is one completion per list. A given one has to divide
        // the list evenly: 4 fits a list of 16, 5 does not.
        if (!p->cq_mod_given)
        {
            p->cq_mod = p->post_list;
            print_separator();
            puts("Post List requested - CQ moderation will be the size of the post list");
        }
        else if (p->post_list % p->cq_mod != 0)
            Refuse(true, "Post list size must be a multiple of CQ moderation\n");
    }
    if (p->recv_post_list < 1) RefuseListSize("Receive post list size", p->recv_post_list, "the RX depth", p->rx_depth);
    if (p->recv_post_list > 1)
    {
        if (p->test_kind != KIND_BW && p->test_kind != KIND_LAT_UNDER_LOAD)
            Refuse(true, "Receive post list is supported in BW tests only\n");
        if (p->test_type == BY_ITERATIONS && p->iters % static_cast<uint64_t>(p->recv_post_list) != 0)
            Refuse(true, "Number of iterations must be a multiple of receive post list size\n");
    }
    // Endless runs become timed only in CheckConnectionKinds, so they do not pass through this
    // block. That is why the peak and event rules appear again there.
    if (p->test_type == BY_DURATION)
    {
        p->iters = 0;
        PeakWarning(p);
        p->skip_peak = 1;
        if (p->event_driven) Refuse(true, "Duration mode doesn't work with events.\n");
        if (p->run_mode == RUN_EVERY_SIZE) Refuse(true, "Duration mode currently doesn't support running on all sizes.\n");
        if (p->cpu_util) p->cpu_util_enable = 1;
    }
    else if (p->cpu_util)
    {
        print_separator();
        fputs(" CPU Utilization works only with Duration mode.\n", stderr);
    }
}

// Raw Ethernet, multicast, the connection manager, TOS and hop limit, peak and endless runs.
void CheckConnectionKinds(test_params* p)
{
    // First in this stage because it can switch on duplex, which the peak and endless checks below
    // read.
    if (p->conn_type == RawEth) CompleteRawEth(p);
    if (p->mcast_group && p->gid_index == -1) p->gid_index = 0;
    if (p->cm_connect_qps)
    {
        if (p->conn_type == UC) Refuse(true, " UC is not supported in librdmacm");
        if (p->mcast_group) Refuse(true, " Rurazuri still doesn't support Multicast with rdma_cm");
        if (p->dualport) Refuse(true, " Rurazuri still doesn't support Dual Port with rdma_cm");
        // Queue pairs connected through the connection manager bring the side channel with them,
        // so later code can test oob_over_cm alone for its use.
        p->oob_over_cm = 1;
    }
    else if (p->tos != -1 && p->conn_type != RawEth)
        Refuse(false, " TOS only valid for rdma_cm based QP and RawEth QP \n", stdout);
    // 64 is the one value accepted for other connection types, so giving it explicitly is not
    // noticed.
    if (p->hop_limit != 64 && p->conn_type != RawEth) Refuse(false, " Hop limit only valid for RawEth QP \n", stdout);
    // The type changes to UD after the depths and moderation were settled, so those stages worked
    // with the type originally given. FinalChecks sees UD and applies its inline limit.
    if (p->mcast_group)
    {
        p->conn_type = UD;
        if (p->duplex) Refuse(false, "Bidirectional mode not supported in multicast\n", stdout);
        if (p->qp_count > 1) Refuse(false, "Only 1 QP supported in multicast\n", stdout);
    }
    // The server of a one-way send test only receives, so it has no posting peak to measure.
    if (p->test_kind == KIND_BW && IsSendLike(p->verb) && p->role == SERVER && !p->duplex)
    {
        PeakWarning(p);
        p->skip_peak = 1;
    }
    if (p->run_mode == RUN_ENDLESS)
    {
        PeakWarning(p);
        p->skip_peak = 1;
        // From here on the run counts as timed, so CompleteOutput derives its margin and
        // FinalChecks skips the rules tied to an iteration count.
        p->test_type = BY_DURATION;
        if (p->event_driven) Refuse(true, " run_infinitely does not support events feature yet.\n");
        if (p->test_kind == KIND_LAT) Refuse(true, " run_infinitely exists only in BW tests for now.\n");
        if (p->duplex && IsSendLike(p->verb))
            Refuse(true, " run_infinitely mode is not supported in SEND or WRITE_IMM Bidirectional BW test\n");
        if (p->rate_limit_type != RATE_DISABLED) Refuse(true, " run_infinitely does not support rate limit feature yet\n");
    }
}

// DC streams, AES-XTS, SRD and whether a shared receive queue is present.
void CheckDcEncryptionSrd(test_params* p)
{
    if (p->conn_type == DC)
    {
        if (p->use_old_post_send) Refuse(true, " DC does not support old post send flow\n");
        if (p->cm_connect_qps) Refuse(true, " DC does not support RDMA_CM\n");
        if (p->log_active_dci_streams && !p->log_dci_streams) Refuse(true, " log_dci_streams must be greater than 0\n");
    }
    else
    {
        // Tested before the active setting because that one copies this value when not given: a
        // user who set just log_dci_streams is told about the option he used.
        if (p->log_dci_streams) Refuse(true, " log_dci_streams supported only on DC\n");
        if (p->log_active_dci_streams) Refuse(true, " log_active_dci_streams supported only on DC\n");
    }
    if (p->aes_xts)
    {
        if (p->conn_type != RC) Refuse(true, " aes_xts supported only on RC\n");
        if (p->kek_path == nullptr) Refuse(true, " Please provide key encryption key file path\n");
        if (p->data_enc_key_app_path == nullptr) Refuse(true, " Please provide data encryption key app path\n");
        if (p->credentials_path == nullptr) Refuse(true, " Please provide credentials file path\n");
        if (p->use_old_post_send) Refuse(true, " aes_xts doesn't support old post send\n");
        if (p->cm_connect_qps) Refuse(true, " rdma_cm doesn't support aes_xts\n");
        if (p->test_kind == KIND_LAT && IsWriteLike(p->verb)) Refuse(true, " aes_xts isn't supported on write_lat\n");
        // A negative inline size means it is not decided yet and passes. Otherwise a message that
        // fits inline is refused: with 64-byte messages an inline size of 64 fails and 63 passes.
        if (p->inline_size >= 0 && static_cast<uint64_t>(p->inline_size) >= p->size)
            Refuse(true, " aes_xts doesn't support Inline messages\n");
    }
    else
    {
        if (p->encrypt_on_tx) Refuse(true, " encrypt_on_tx supported only when enc/dec traffic\n");
        if (p->sig_before) Refuse(true, " sig_before supported only when enc/dec traffic\n");
        if (p->credentials_path != nullptr) Refuse(true, " giving credentials path supported only with enc/dec traffic\n");
        if (p->kek_path != nullptr || p->data_enc_key_app_path != nullptr)
            Refuse(true, " giving kek path supported only with enc/dec traffic\n");
    }
    if (p->conn_type == SRD)
    {
        if (p->cm_connect_qps) Refuse(true, " SRD does not support RDMA_CM\n");
        // Overrides any moderation chosen before, including the one taken from the post list.
        p->cq_mod = 1;
        if (p->unsolicited_mode && p->verb != WRITE_IMM)
            Refuse(true, " Unsolicited write receive can only be used with write-with-immediate\n");
    }
    else if (p->unsolicited_mode)
        Refuse(true, " Unsolicited write receive is supported only for SRD\n");
    // A shared queue is needed where receives are posted: on both sides of a latency or duplex
    // test, otherwise on the server. A one-way client gets none, except with XRC, which needs it
    // on either side.
    if ((p->use_srq && (p->test_kind == KIND_LAT || p->role == SERVER || p->duplex)) || p->is_xrc) p->srq_present = 1;
}

// Rate limits, output, null regions and the memory back-end.
int CompleteLimitsAndMemory(test_params* p)
{
    // Both calls come after the connection stage, so they see its changes: the timed type of an
    // endless run and any duplex forced by mac_fwd.
    CompleteRateLimit(p);
    CompleteOutput(p);
    if (p->use_null_mr && p->verb != WRITE && p->verb != WRITE_IMM && p->verb != READ)
        Refuse(true, "Rurazuri supports using a null memory region with write/read verbs only\n");
    if (p->mem_kind == MEM_CUDA)
    {
        if (p->test_kind == KIND_LAT && IsWriteLike(p->verb))
            Refuse(true, "Rurazuri supports CUDA latency tests with read/send verbs only\n");
        // Inline data is copied by the CPU when the request is posted, which does not suit a
        // buffer in GPU memory. The comparison is the same as for encryption, and a negative size
        // passes again.
        if (p->inline_size >= 0 && static_cast<uint64_t>(p->inline_size) >= p->size)
            Refuse(true, "Rurazuri doesn't support CUDA tests with inline messages\n");
    }
    // Device memory has no back-end here: refuse it now rather than create resources without one.
    if (p->mem_factory == nullptr)
    {
        fprintf(stderr, " %s memory is not supported: no memory back-end for it\n", MemKindName(p->mem_kind));
        return 1;
    }
    return 0;
}

// Checks on the final depths, peak, margin, completion vector and the moderation remainder.
void FinalChecks(test_params* p)
{
    if (p->conn_type == UD && p->inline_size > 1024)
    {
        print_separator();
        fprintf(stderr, "Setting inline size to %d (Max inline size in UD)\n", 1024);
        p->inline_size = 1024;
    }
    if (p->report_per_port && !(p->test_type == BY_DURATION && p->dualport))
        Refuse(true, "report per port feature work only with Duration and Dualport\n");
    // An odd receive depth is rounded up, 101 to 102, so it may exceed the iteration count by one.
    // This precedes the list checks, which then use the rounded depth.
    if (IsSendLike(p->verb) && (p->rx_depth % 2) != 0 && p->run_mode == RUN_ONE_SIZE) p->rx_depth += 1;
    // A list longer than its queue is never posted (sends) or leaves no initial receive: both
    // sides would wait for ever. Judged on the final depths.
    if (p->post_list > p->tx_depth) RefuseListSize("Post list size", p->post_list, "the TX depth", p->tx_depth);
    if (IsSendLike(p->verb))
    {
        // The shared queue is split evenly among the queue pairs: 512 entries for 8 pairs leave 64
        // each, so a receive list of 65 is refused. The test for a positive count keeps the
        // division valid.
        if (p->use_srq && p->qp_count > 0 && p->recv_post_list > p->rx_depth / p->qp_count)
            RefuseListSize("Receive post list size", p->recv_post_list, "the SRQ depth per QP", p->rx_depth / p->qp_count);
        if (p->recv_post_list > p->rx_depth)
            RefuseListSize("Receive post list size", p->recv_post_list, "the RX depth", p->rx_depth);
    }
    // The limit itself still passes: 20000 iterations keep the peak, 20001 lose it with a warning.
    if (p->test_type == BY_ITERATIONS && p->iters > 20000 && !p->skip_peak && p->test_kind == KIND_BW)
    {
        PeakWarning(p);
        p->skip_peak = 1;
    }
    // Applies to each kind of run. With iterations an ungiven margin is still -1, so the bound is
    // -2 and any duration from zero up passes.
    if (p->duration <= 2 * p->margin) Refuse(true, "please check that DURATION > 2*MARGIN\n");
    if (p->comp_vector_given && !p->event_driven) Refuse(false, " Events must be enabled to select a completion vector\n");
    // A flag, not the remainder itself: 1000 iterations at a moderation of 100 leave it at 0,
    // while 128 leaves 104 over and sets it to 1. A moderation of zero is skipped because the
    // modulo would be undefined.
    p->cq_mod_remainder = 0;
    if (p->test_type == BY_ITERATIONS)
    {
        const uint64_t nMod = static_cast<uint64_t>(std::min(p->cq_mod, p->tx_depth));
        if (nMod != 0 && p->iters % nMod != 0) p->cq_mod_remainder = 1;
    }
}
}  // namespace

// Returns 1 after a message for a bad address, surplus positional arguments or a missing memory
// back-end. The stages without a result either come back with the parameters settled or end the
// process.
int complete_test_params(test_params* p, int argc, char* argv[], int first_positional)
{
    if (SettleRoleAndDepths(p, argc, argv, first_positional) != 0) return 1;
    SettleModerationAndQueues(p);
    CheckListsAndDuration(p);
    CheckConnectionKinds(p);
    CheckDcEncryptionSrd(p);
    if (CompleteLimitsAndMemory(p) != 0) return 1;
    FinalChecks(p);
    return 0;
}
