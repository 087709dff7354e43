/*
 * Prints the command-line help for the RDMA tests to stdout. One function writes the general help,
 * choosing option lines by verb, test kind and whether the connection is raw Ethernet; the other
 * writes the extra block for raw Ethernet. They share no state and neither calls the other, so the
 * caller decides whether to print both. Apart from the port and the JSON file name, the defaults
 * shown are literals in this code, so a default changed elsewhere has to be changed here too.
 */
#include "rdmatest/RdmaParams.h"

#include <cstdio>

namespace
{
// Groups the two write verbs where their help is the same: the connection types, the default
// iteration count and the latency block. They still differ below: WRITE_IMM gets the receive queue
// option, WRITE gets --write_with_imm.
bool IsWriteLike(int nVerb) { return nVerb == WRITE || nVerb == WRITE_IMM; }
}

// Only prints; it neither checks its arguments nor ends the process. conn_type matters just as raw
// Ethernet or not, so an RC and a DC test of the same verb and kind get the same text.
void print_usage(const char* argv0, int verb, int test_kind, int conn_type)
{
    const bool bRaw = conn_type == RawEth;
    const bool bBw = test_kind == KIND_BW;
    // The load test shares the post lists, the send queue depth and the rate limiter with the
    // bandwidth test, but not options guarded by bBw alone, such as -b, -N or -Q.
    const bool bBwOrLoad = bBw || test_kind == KIND_LAT_UNDER_LOAD;
    const bool bFlowRate = test_kind == KIND_FLOW_RATE;
    // READ and ATOMIC get their data back from the remote side, so they have a limit on
    // outstanding requests (-o) and no inline send size (-I).
    const bool bReadAtomic = verb == READ || verb == ATOMIC;
    // Decides which of two places prints the common latency and post-send lines further down; both
    // places must use this same flag.
    const bool bLatWrite = test_kind == KIND_LAT && IsWriteLike(verb);
    printf("Usage:\n");
    // A flow rate test has no client form, so the <host> line is left out.
    if (bFlowRate)
    {
        printf("  %s             run a server to measure FS rate \n", argv0);
    }
    else
    {
        printf("  %s            start a server and wait for connection\n", argv0);
        printf("  %s <host>     connect to server at <host>\n", argv0);
    }
    printf("\nOptions:\n");

    // An atomic operation works on a fixed 8-byte operand, so ATOMIC gets neither the size sweep
    // here nor -s below. The sweep's upper end, 2^23, is 8388608 bytes or 8 MiB.
    if (verb != ATOMIC && !bRaw) printf("  -a, --all  Run sizes from 2 till 2^23\n");
    if (verb == ATOMIC) printf("  -A, --atomic_type=<type>  type of atomic operation from {CMP_AND_SWAP,FETCH_AND_ADD} (default FETCH_AND_ADD)\n");
    if (bBw) printf("  -b, --bidirectional  Measure bidirectional bandwidth (default unidirectional)\n");
    if (!bRaw)
    {
        // The list shrinks with what the transports can carry: UD has sends but no RDMA writes,
        // and UC has writes but no reads or atomics. A READ test therefore falls to the last line,
        // RC/XRC/DC.
        if (verb == SEND) printf("  -c, --connection=<RC/XRC/UC/UD/DC/SRD>  Connection type RC/XRC/UC/UD/DC/SRD (default RC)\n");
        else if (IsWriteLike(verb)) printf("  -c, --connection=<RC/XRC/UC/DC>  Connection type RC/XRC/UC/DC (default RC)\n");
        else printf("  -c, --connection=<RC/XRC/DC>  Connection type RC/XRC/DC (default RC)\n");
        // The value is a base-2 logarithm: 3 asks for 8 channels. These lines and the AES ones
        // below depend on neither verb nor chosen connection type, only on not being raw Ethernet.
        printf("      --log_dci_streams=<log_num_dci_stream_channels>  Use DCI streams, log2 of the channels (default 0)\n");
        printf("      --log_active_dci_streams=<log_num_active_dci_stream_channels>  Active DCI stream channels (default log_num_dci_stream_channels)\n");
        printf("      --aes_xts  Run the traffic through AES-XTS encryption\n");
        printf("      --encrypt_on_tx  Encrypt on the sending side\n");
        printf("      --sig_before  Put the signature before the data\n");
        printf("      --aes_block_size=<512,520,4048,4096,4160>  Size of the AES block (default 512)\n");
        printf("      --data_enc_keys_number=<number>  Number of data encryption keys (default 1)\n");
        printf("      --kek_path  Path of the key encryption key file\n");
        printf("      --credentials_path  Path of the credentials file\n");
        printf("      --data_enc_key_app_path  Path of the data encryption key application\n");
    }
    if (test_kind == KIND_LAT) printf("  -C, --report-cycles  report times in cpu cycle units (default microseconds)\n");
    printf("  -d, --ib-dev=<dev>  Use IB device <dev> (default first device found)\n");
    printf("  -D, --duration  Run test for a customized period of seconds.\n");
    // Neither write verb is in this condition, so a write test's help offers no event mode.
    if ((verb == SEND || bReadAtomic) && !bRaw)
    {
        printf("  -e, --events  Sleep on CQ events (default poll)\n");
        printf("  -X, --vector=<completion vector>  Set <completion vector> used for events\n");
    }
    // The margin is cut from both ends of a timed run: start_duration_timer samples for duration -
    // 2 * margin. A duration of 10 with the margin of 2 shown here measures 10 - 4 = 6 seconds.
    printf("  -f, --margin  measure results within margins. (default=2sec)\n");
    printf("  -F, --CPU-freq  Do not show a warning even if cpufreq_ondemand module is loaded, and cpu-freq is not on max.\n");
    // This holds under the same condition as -M further down, which names the group's MGID. Change
    // both together, or the text here points to an option that isn't listed.
    if (verb == SEND && !bFlowRate)
    {
        printf("  -g, --mcg  Send messages to multicast group with 1 QP attached to it.\n");
        printf("             When no MGID is given, a default one is used.\n");
        printf("             Use -M to choose the MGID.\n");
    }
    printf("  -h, --help  Show this help screen.\n");
    // The same three kinds get -U below, which implies -H; keep the two conditions equal.
    if (test_kind == KIND_LAT || test_kind == KIND_LAT_UNDER_LOAD || bFlowRate)
        printf("  -H, --report-histogram  Print out all results (default print summary only)\n");
    printf("  -i, --ib-port=<port>  Use port <port> of IB device (default %d)\n", 1);
    if (!bReadAtomic) printf("  -I, --inline_size=<size>  Max size of message to be sent in inline\n");
    if (bBwOrLoad)
    {
        printf("  -l, --post_list=<list size>  Post list of send WQEs of <list size> size (instead of single post)\n");
        printf("      --recv_post_list=<list size>  Post list of receive WQEs of <list size> size (instead of single post)\n");
    }
    if (!bFlowRate)
    {
        printf("  -L, --hop_limit=<hop_limit>  Set hop limit value (ttl for IPv4 RawEth QP). Values 0-255 (default %d)\n", 64);
        // The format takes the whole description as its argument because the ranges differ: raw
        // Ethernet counts frame bytes up to jumbo size, the others use the InfiniBand MTU steps
        // from 256 to 4096.
        printf("  -m, --mtu=<mtu>  %s\n", bRaw ? " MTU size : 64 - 9600 (default port mtu)" : " MTU size : 256 - 4096 (default port mtu)");
        if (verb == SEND) printf("  -M, --MGID=<multicast_gid>  In multicast, uses <multicast_gid> as the group MGID.\n");
    }
    // && binds tighter than ?:, so 5000 needs both a bandwidth test and a write verb. A WRITE
    // latency test and a SEND bandwidth test both show 1000.
    printf("  -n, --iters=<iters>  Number of exchanges (at least %d, default %d)\n", 5, bBw && IsWriteLike(verb) ? 5000 : 1000);
    if (bBw) printf("  -N, --noPeak  Skip peak BW calculation (valid only for BW tests)\n");
    if (bReadAtomic) printf("  -o, --outs=<num>  num of outstanding read/atom(default max of device)\n");
    if (bBw && !bRaw) printf("  -O, --dualport  Run test in dual-port mode.\n");
    printf("  -p, --port=<port>  Listen on/connect to port <port> (default %d)\n", RDMA_DEFAULT_PORT);
    printf("  -q, --qp=<num of qp's>  Num of qp's(default %d)\n", 1);
    if (bBw) printf("  -Q, --cq-mod  Generate Cqe only after <--cq-mod> completion\n");
    // SEND and WRITE_IMM are the verbs that consume a receive request on the remote side, so a
    // receive queue depth means nothing for the others. The first printf has no newline: the two
    // calls make one line.
    if ((verb == SEND || verb == WRITE_IMM) && !bFlowRate)
    {
        printf("  -r, --rx-depth=<dep>  Rx queue size (default %d).", 512);
        printf(" If using srq, rx-depth controls max-wr size of the srq\n");
    }
    if (!bRaw) printf("  -R, --rdma_cm  Connect QPs with rdma_cm and run test on those QPs\n");
    // Only KIND_LAT shows 2 bytes. Latency under load shows 65536, like the bandwidth test.
    if (verb != ATOMIC) printf("  -s, --size=<size>  Size of message to exchange (default %d)\n", test_kind == KIND_LAT ? 2 : 65536);
    if (!bFlowRate)
    {
        printf("  -S, --sl=<sl>  SL (default %d)\n", 0);
        if (bBwOrLoad) printf("  -t, --tx-depth=<dep>  Size of tx queue (default %d)\n", 128);
        printf("  -T, --tos=<tos value>  Set <tos_value> to RDMA-CM QPs. available only with -R flag. values 0-255 (default off)\n");
    }
    // The exponent makes small steps large: the default of 14 gives 4 * 16384 = 65536 usec, about
    // 66 ms, and 15 doubles that.
    printf("  -u, --qp-timeout=<timeout>  QP timeout, timeout value is 4 usec * 2 ^(timeout), default %d\n", 14);
    if (test_kind == KIND_LAT || test_kind == KIND_LAT_UNDER_LOAD || bFlowRate)
        printf("  -U, --report-unsorted  (implies -H) print out unsorted results (default sorted)\n");
    printf("  -V, --version  Display version number\n");
    if (bBw) printf("  -w, --limit_bw=<value>  Set verifier limit for bandwidth\n");
    printf("  -W, --report-counters=<list of counter names>  Report performance counter change (example: \"counter1,counter2\")\n");
    if (!bRaw) printf("  -x, --gid-index=<index>  Test uses GID with GID index (Default : IB - no gid . ETH - 0)\n");
    if (bBw) printf("  -y, --limit_msgrate=<value>  Set verifier limit for Msg Rate\n");
    if (!bRaw) printf("  -z, --comm_rdma_cm  Communicate with rdma_cm module to exchange data - use regular QPs\n");
    printf("\n");

    // From here to the end of this function the options have long names only, so the alphabetical
    // order of the short letters no longer guides where a line goes.
    printf("      --out_json  Save the report in a json file\n");
    printf("      --out_json_file=<file>  Name of the report json file. (Default: %s in the working directory) \n", RDMA_DEFAULT_JSON_FILE);
    // duration_poll takes the two /proc/stat samples as a timed run enters and leaves its sampling
    // state, which is why the option is tied to duration mode.
    printf("      --cpu_util  Show CPU Utilization in report, valid only in Duration mode \n");
    if (!bFlowRate) printf("      --dlid  Set a Destination LID instead of getting it from the other side.\n");
    if (!bRaw) printf("      --dont_xchg_versions  Do not exchange versions and MTU with other side \n");
    if (!bFlowRate) printf("      --force-link=<value>  Force the link(s) to a specific type: IB or Ethernet.\n");
    if (verb == SEND) printf("      --use-srq  Use a Shared Receive Queue. --rx-depth controls max-wr size of the SRQ \n");
    printf("      --no_lock  Do not take locks around the post and poll calls\n");
    if (!bRaw)
    {
        printf("      --ipv6  Use IPv6 GID. Default is IPv4\n");
        printf("      --ipv6-addr  Use IPv6 address for parameters negotiation. Default is IPv4\n");
        printf("      --bind_source_ip  Source IP of the interface used for connection establishment. By default taken from routing table.\n");
    }
    if (test_kind == KIND_LAT) printf("      --latency_gap=<delay_time>  delay time between each post send\n");
    if (!bRaw)
    {
        printf("      --mmap=file  Use an mmap'd file as the buffer for testing P2P transfers.\n");
        printf("      --mmap-offset=<offset>  Use an mmap'd file as the buffer for testing P2P transfers.\n");
    }
    if (bBw) printf("      --mr_per_qp  Create memory region for each qp.\n");
    printf("      --odp  Use On Demand Paging instead of Memory Registration.\n");
    printf("      --output=<units>  Set verbosity output level: bandwidth , message_rate, latency \n");

    // This block and the next are arranged so that the common lines appear exactly once. A non-raw
    // write latency test prints them here and skips the next block; other non-raw tests print just
    // the payload option here; raw Ethernet skips this block and gets them from the next. A line
    // added to one list usually belongs in the other too.
    if (!bRaw)
    {
        if (bLatWrite)
        {
            printf(" Latency measurement is Average calculation \n");
            printf("      --use_old_post_send  Use old post send flow (ibv_post_send).\n");
            printf("      --perform_warm_up  Perform some iterations before start measuring in order to warming-up memory cache, valid in Atomic, Read and Write BW tests\n");
            printf("      --pkey_index=<pkey index>  PKey index to use for QP\n");
            printf("      --retry_count=<value>  Set retry count value in rdma_cm mode\n");
        }
        else
        {
            printf("      --payload_file_path=<payload_txt_file_path>  Set the payload by passing a txt file containing a pattern in the next form(little endian): '0xaaaaaaaa, 0xbbbbbbbb, ...' \n");
        }
    }
    if (bRaw || !bLatWrite)
    {
        printf(" Latency measurement is Average calculation \n");
        printf("      --use_old_post_send  Use old post send flow (ibv_post_send).\n");
        // A flow rate test keeps the old post-send option, and --retry_count when not raw, but
        // drops the warm-up, the partition key and the bandwidth report options.
        if (!bFlowRate)
        {
            printf("      --perform_warm_up  Perform some iterations before start measuring in order to warming-up memory cache, valid in Atomic, Read and Write BW tests\n");
            printf("      --pkey_index=<pkey index>  PKey index to use for QP\n");
            if (bBw)
            {
                printf("      --report-both  Report RX & TX results separately on Bidirectional BW tests\n");
                printf("      --report_gbits  Report Max/Average BW of test in Gbit/sec (instead of MiB/sec)\n");
                printf("        Note: MiB=2^20 byte, while Gb=10^9 bits. Use these formulas for conversion:\n");
                // The factor is 10^9 / 8388608 = 119.2, so 100 Gbit/s is about 11920 MiB/s.
                printf("        Factor=10^9/(2^20*8)=119.2; MiB=Gb_result * factor; Gb=MiB_result / factor\n");
                // Raw Ethernet also reaches this branch, so it must be ruled out again. The result
                // is the condition under which -O, the dual-port mode this option reports on, is
                // listed.
                if (!bRaw) printf("      --report-per-port  Report BW data on both ports when running Dualport and Duration mode\n");
                printf("      --reversed  Reverse traffic direction - Server send to client\n");
                // The periodic printing is report_thread in RdmaTimed.cpp: it sleeps the given
                // seconds, calls report_once and starts over, with no exit of its own.
                printf("      --run_infinitely  Run test forever, print results every <duration> seconds\n");
            }
        }
        if (!bRaw) printf("      --retry_count=<value>  Set retry count value in rdma_cm mode\n");
    }
    if (!bFlowRate)
    {
        printf("      --tclass=<value>  Set the Traffic Class in GRH (if GRH is in use)\n");
        // Raw Ethernet is left out because print_raw_eth_usage has its own --flow_label line;
        // without the test, a caller printing both texts would list the option twice.
        if (!bRaw) printf("      --flow_label=<value>  Set the flow label in GRH (if GRH is in use)\n");
        printf("      --use_hugepages  Use Hugepages instead of contig, memalign allocations.\n");
    }
    if (verb == WRITE || verb == WRITE_IMM || verb == READ)
        printf("      --use-null-mr  Allocate a null memory region for the client with ibv_alloc_null_mr.\n");
    // The whole block is shared by both kinds, so a bandwidth test's help also shows the closing
    // note about latency under load.
    if (bBwOrLoad)
    {
        // destroy_test_resources does this wait before its first release, so the objects are still
        // there to inspect meanwhile.
        printf("      --wait_destroy=<seconds>  Wait <seconds> before destroying allocated resources (QP/CQ/PD/MR..)\n");
        printf("      --disable_pcie_relaxed  Disable PCIe relaxed ordering\n");
        printf("\n Rate Limiter:\n");
        printf("      --burst_size=<size>  Set the amount of messages to send in a burst when using rate limiter\n");
        printf("      --typical_pkt_size=<bytes>  Set the size of packet to send in a burst. Only supports PP rate limiter\n");
        printf("      --rate_limit=<rate>  Set the maximum rate of sent packages. default unit is [Gbps]. use --rate_units to change that.\n");
        printf("      --rate_units=<units>  [Mgp] Set the units for rate limit to MiBps (M), Gbps (g) or Kpps (p). default is Gbps (g).\n");
        printf("        Note (1): pps not supported with HW limit.\n");
        printf("        Note (2): When using PP rate_units is forced to Kbps.\n");
        printf("      --rate_limit_type=<type>  [HW/SW/PP] Limit the QP's by HW, PP or by SW. Disabled by default. When rate_limit is not specified HW limit is Default.\n");
        printf("        Note: in Latency under load test SW rate limit is forced\n");
    }
    // Offered for WRITE alone, as a WRITE_IMM test already uses that verb. Latency under load does
    // not get it.
    if ((test_kind == KIND_LAT || bBw) && verb == WRITE) printf("      --write_with_imm  Use write-with-immediate verb instead of write\n");
    printf("\n");
}

// Adds to the general help rather than replacing it: it prints no usage header and takes no verb.
// Its short letters, such as -B, -J or -P, don't clash with those of print_usage; a new letter
// must be free in both functions.
void print_raw_eth_usage(int test_kind)
{
    printf("  Raw Ethernet options :\n");
    printf("  -B, --source_mac  source MAC address by this format XX:XX:XX:XX:XX:XX **MUST** be entered \n");
    printf("  -E, --dest_mac  destination MAC address by this format XX:XX:XX:XX:XX:XX **MUST** be entered \n");
    // The queue pair count must be a power of two, and the clients match it: -q 4 is x = 2 and
    // goes with four clients. The default of 2 is x = 1.
    printf("  -G, --use_rss  use RSS on server side. need to open 2^x qps (using -q flag. default is -q 2). open 2^x clients that transmit to this server\n");
    printf("  -J, --dest_ip  destination ip address by this format X.X.X.X for IPv4 or X:X:X:X:X:X for IPv6 (using to send packets with IP header)\n");
    printf("  -j, --source_ip  source ip address by this format X.X.X.X for IPv4 or X:X:X:X:X:X for IPv6 (using to send packets with IP header)\n");
    printf("  -K, --dest_port  destination port number (using to send packets with UDP header as default, or you can use --tcp flag to send TCP Header)\n");
    printf("  -k, --source_port  source port number (using to send packets with UDP header as default, or you can use --tcp flag to send TCP Header)\n");
    printf("  -Y, --ethertype  ethertype value in the ethernet frame by this format 0xXXXX\n");
    printf("  -Z, --server  choose server side for the current machine (--server/--client must be selected )\n");
    printf("      --vlan_en  insert vlan tag in ethernet header.\n");
    // The priority field of a VLAN tag has three bits, hence 0 to 7. The value 8 fits no tag and
    // so can stand for a priority that changes from packet to packet.
    printf("      --vlan_pcp  specify vlan_pcp value for vlan tag, 0~7. 8 means different vlan_pcp for each packet\n");
    // As in print_usage, a flow rate test runs as a server only, so the client switch and the
    // traffic options are dropped while -Z above stays.
    if (test_kind != KIND_FLOW_RATE)
    {
        printf("  -P, --client  choose client side for the current machine (--server/--client must be selected)\n");
        printf("  -v, --mac_fwd  run mac forwarding test \n");
        printf("      --flows  set number of TCP/UDP flows, starting from <src_port, dst_port>. \n");
        printf("      --flows_burst  set number of burst size per TCP/UDP flow. \n");
        printf("      --promiscuous  run promiscuous mode.\n");
        printf("      --reply_every  in latency test, receiver pong after number of received pings\n");
        printf("      --sniffer  run sniffer mode.\n");
        printf("      --flow_label  IPv6 flow label\n");
    }
    // Replaces the UDP header that -K and -k assume by default, so it goes together with the
    // addresses from -J and -j and those two ports.
    printf("      --tcp  send TCP Packets. must include IP and Ports information.\n");
    printf("      --raw_ipv6  send IPv6 Packets.\n");
    if (test_kind == KIND_BW) printf("      --raw_mcast  send raw multicast packets.\n");
    printf("\n");
}
