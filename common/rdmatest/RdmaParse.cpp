#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaRawEth.h"

#include <getopt.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log/Owners.h"

namespace
{
constexpr int LETTER_SLOTS = 52;
constexpr int LONG_FLAG_FIRST = 52;
constexpr int OPTION_COUNT = 126;

// Long options that answer through a flag, in table order (entries 52-125).
enum
{
    L_FORCE_LINK = 52, L_REMOTE_MAC, L_LOCAL_MAC, L_REMOTE_IP, L_LOCAL_IP, L_REMOTE_PORT, L_LOCAL_PORT,
    L_RUN_INFINITELY, L_REPORT_GBITS, L_USE_SRQ, L_NO_LOCK, L_USE_NULL_MR, L_REPORT_BOTH, L_REVERSED,
    L_PKEY_INDEX, L_TCP, L_BURST_SIZE, L_TYPICAL_PKT_SIZE, L_RATE_LIMIT, L_RATE_LIMIT_TYPE, L_RATE_UNITS,
    L_OUTPUT, L_CPU_UTIL, L_OUT_JSON, L_OUT_JSON_FILE, L_LATENCY_GAP, L_FLOW_LABEL, L_RETRY_COUNT,
    L_DONT_XCHG_VERSIONS, L_PAYLOAD_FILE_PATH, L_USE_CUDA, L_USE_CUDA_BUS_ID, L_USE_CUDA_DMABUF, L_USE_ROCM,
    L_USE_NEURON, L_USE_NEURON_DMABUF, L_USE_HL, L_USE_MLU, L_MMAP, L_MMAP_OFFSET, L_IPV6, L_IPV6_ADDR,
    L_RAW_IPV6, L_REPORT_PER_PORT, L_ODP, L_USE_HUGEPAGES, L_USE_OLD_POST_SEND, L_PROMISCUOUS, L_SNIFFER,
    L_RAW_MCAST, L_MR_PER_QP, L_DLID, L_TCLASS, L_WAIT_DESTROY, L_FLOWS, L_FLOWS_BURST, L_REPLY_EVERY,
    L_PERFORM_WARM_UP, L_VLAN_EN, L_VLAN_PCP, L_RECV_POST_LIST, L_AES_XTS, L_ENCRYPT_ON_TX, L_SIG_BEFORE,
    L_AES_BLOCK_SIZE, L_KEK_PATH, L_CREDENTIALS_PATH, L_DATA_ENC_KEYS_NUMBER, L_DATA_ENC_KEY_APP_PATH,
    L_LOG_DCI_STREAMS, L_LOG_ACTIVE_DCI_STREAMS, L_DISABLE_PCIE_RELAXED, L_BIND_SOURCE_IP, L_WRITE_WITH_IMM,
    L_END
};
static_assert(L_END == OPTION_COUNT, "126 long options");

int g_anLongFlag[OPTION_COUNT - LONG_FLAG_FIRST];

#define QK_FLAG(idx) &g_anLongFlag[(idx) - LONG_FLAG_FIRST], 1
const struct option g_astLongOptions[OPTION_COUNT + 1] = {
    {"port", 1, nullptr, 'p'}, {"ib-dev", 1, nullptr, 'd'}, {"ib-port", 1, nullptr, 'i'}, {"mtu", 1, nullptr, 'm'},
    {"size", 1, nullptr, 's'}, {"iters", 1, nullptr, 'n'}, {"tx-depth", 1, nullptr, 't'},
    {"qp-timeout", 1, nullptr, 'u'}, {"sl", 1, nullptr, 'S'}, {"gid-index", 1, nullptr, 'x'},
    {"all", 0, nullptr, 'a'}, {"CPU-freq", 0, nullptr, 'F'}, {"connection", 1, nullptr, 'c'},
    {"qp", 1, nullptr, 'q'}, {"events", 0, nullptr, 'e'}, {"vector", 1, nullptr, 'X'},
    {"inline_size", 1, nullptr, 'I'}, {"outs", 1, nullptr, 'o'}, {"mcg", 0, nullptr, 'g'},
    {"comm_rdma_cm", 0, nullptr, 'z'}, {"rdma_cm", 0, nullptr, 'R'}, {"tos", 1, nullptr, 'T'},
    {"hop_limit", 1, nullptr, 'L'}, {"help", 0, nullptr, 'h'}, {"MGID", 1, nullptr, 'M'},
    {"rx-depth", 1, nullptr, 'r'}, {"bidirectional", 0, nullptr, 'b'}, {"cq-mod", 1, nullptr, 'Q'},
    {"noPeak", 0, nullptr, 'N'}, {"version", 0, nullptr, 'V'}, {"report-cycles", 0, nullptr, 'C'},
    {"report-histogrm", 0, nullptr, 'H'}, {"report-unsorted", 0, nullptr, 'U'},
    {"atomic_type", 1, nullptr, 'A'}, {"dualport", 0, nullptr, 'O'}, {"post_list", 1, nullptr, 'l'},
    {"duration", 1, nullptr, 'D'}, {"margin", 1, nullptr, 'f'}, {"source_mac", 1, nullptr, 'B'},
    {"dest_mac", 1, nullptr, 'E'}, {"dest_ip", 1, nullptr, 'J'}, {"source_ip", 1, nullptr, 'j'},
    {"dest_port", 1, nullptr, 'K'}, {"source_port", 1, nullptr, 'k'}, {"ethertype", 1, nullptr, 'Y'},
    {"limit_bw", 1, nullptr, 'w'}, {"limit_msgrate", 1, nullptr, 'y'}, {"server", 0, nullptr, 'Z'},
    {"client", 0, nullptr, 'P'}, {"mac_fwd", 0, nullptr, 'v'}, {"use_rss", 0, nullptr, 'G'},
    {"report-counters", 1, nullptr, 'W'},
    {"force-link", 1, QK_FLAG(L_FORCE_LINK)}, {"remote_mac", 1, QK_FLAG(L_REMOTE_MAC)},
    {"local_mac", 1, QK_FLAG(L_LOCAL_MAC)}, {"remote_ip", 1, QK_FLAG(L_REMOTE_IP)},
    {"local_ip", 1, QK_FLAG(L_LOCAL_IP)}, {"remote_port", 1, QK_FLAG(L_REMOTE_PORT)},
    {"local_port", 1, QK_FLAG(L_LOCAL_PORT)}, {"run_infinitely", 0, QK_FLAG(L_RUN_INFINITELY)},
    {"report_gbits", 0, QK_FLAG(L_REPORT_GBITS)}, {"use-srq", 0, QK_FLAG(L_USE_SRQ)},
    {"no_lock", 0, QK_FLAG(L_NO_LOCK)}, {"use-null-mr", 0, QK_FLAG(L_USE_NULL_MR)},
    {"report-both", 0, QK_FLAG(L_REPORT_BOTH)}, {"reversed", 0, QK_FLAG(L_REVERSED)},
    {"pkey_index", 1, QK_FLAG(L_PKEY_INDEX)}, {"tcp", 0, QK_FLAG(L_TCP)},
    {"burst_size", 1, QK_FLAG(L_BURST_SIZE)}, {"typical_pkt_size", 1, QK_FLAG(L_TYPICAL_PKT_SIZE)},
    {"rate_limit", 1, QK_FLAG(L_RATE_LIMIT)}, {"rate_limit_type", 1, QK_FLAG(L_RATE_LIMIT_TYPE)},
    {"rate_units", 1, QK_FLAG(L_RATE_UNITS)}, {"output", 1, QK_FLAG(L_OUTPUT)},
    {"cpu_util", 0, QK_FLAG(L_CPU_UTIL)}, {"out_json", 0, QK_FLAG(L_OUT_JSON)},
    {"out_json_file", 1, QK_FLAG(L_OUT_JSON_FILE)}, {"latency_gap", 1, QK_FLAG(L_LATENCY_GAP)},
    {"flow_label", 1, QK_FLAG(L_FLOW_LABEL)}, {"retry_count", 1, QK_FLAG(L_RETRY_COUNT)},
    {"dont_xchg_versions", 0, QK_FLAG(L_DONT_XCHG_VERSIONS)},
    {"payload_file_path", 1, QK_FLAG(L_PAYLOAD_FILE_PATH)}, {"use_cuda", 1, QK_FLAG(L_USE_CUDA)},
    {"use_cuda_bus_id", 1, QK_FLAG(L_USE_CUDA_BUS_ID)}, {"use_cuda_dmabuf", 0, QK_FLAG(L_USE_CUDA_DMABUF)},
    {"use_rocm", 1, QK_FLAG(L_USE_ROCM)}, {"use_neuron", 1, QK_FLAG(L_USE_NEURON)},
    {"use_neuron_dmabuf", 0, QK_FLAG(L_USE_NEURON_DMABUF)}, {"use_hl", 1, QK_FLAG(L_USE_HL)},
    {"use_mlu", 1, QK_FLAG(L_USE_MLU)}, {"mmap", 1, QK_FLAG(L_MMAP)},
    {"mmap-offset", 1, QK_FLAG(L_MMAP_OFFSET)}, {"ipv6", 0, QK_FLAG(L_IPV6)},
    {"ipv6-addr", 0, QK_FLAG(L_IPV6_ADDR)}, {"raw_ipv6", 0, QK_FLAG(L_RAW_IPV6)},
    {"report-per-port", 0, QK_FLAG(L_REPORT_PER_PORT)}, {"odp", 0, QK_FLAG(L_ODP)},
    {"use_hugepages", 0, QK_FLAG(L_USE_HUGEPAGES)}, {"use_old_post_send", 0, QK_FLAG(L_USE_OLD_POST_SEND)},
    {"promiscuous", 0, QK_FLAG(L_PROMISCUOUS)}, {"sniffer", 0, QK_FLAG(L_SNIFFER)},
    {"raw_mcast", 0, QK_FLAG(L_RAW_MCAST)}, {"mr_per_qp", 0, QK_FLAG(L_MR_PER_QP)},
    {"dlid", 1, QK_FLAG(L_DLID)}, {"tclass", 1, QK_FLAG(L_TCLASS)},
    {"wait_destroy", 1, QK_FLAG(L_WAIT_DESTROY)}, {"flows", 1, QK_FLAG(L_FLOWS)},
    {"flows_burst", 1, QK_FLAG(L_FLOWS_BURST)}, {"reply_every", 1, QK_FLAG(L_REPLY_EVERY)},
    {"perform_warm_up", 0, QK_FLAG(L_PERFORM_WARM_UP)}, {"vlan_en", 0, QK_FLAG(L_VLAN_EN)},
    {"vlan_pcp", 1, QK_FLAG(L_VLAN_PCP)}, {"recv_post_list", 1, QK_FLAG(L_RECV_POST_LIST)},
    {"aes_xts", 0, QK_FLAG(L_AES_XTS)}, {"encrypt_on_tx", 0, QK_FLAG(L_ENCRYPT_ON_TX)},
    {"sig_before", 0, QK_FLAG(L_SIG_BEFORE)}, {"aes_block_size", 1, QK_FLAG(L_AES_BLOCK_SIZE)},
    {"kek_path", 1, QK_FLAG(L_KEK_PATH)}, {"credentials_path", 1, QK_FLAG(L_CREDENTIALS_PATH)},
    {"data_enc_keys_number", 1, QK_FLAG(L_DATA_ENC_KEYS_NUMBER)},
    {"data_enc_key_app_path", 1, QK_FLAG(L_DATA_ENC_KEY_APP_PATH)},
    {"log_dci_streams", 1, QK_FLAG(L_LOG_DCI_STREAMS)},
    {"log_active_dci_streams", 1, QK_FLAG(L_LOG_ACTIVE_DCI_STREAMS)},
    {"disable_pcie_relaxed", 0, QK_FLAG(L_DISABLE_PCIE_RELAXED)},
    {"bind_source_ip", 1, QK_FLAG(L_BIND_SOURCE_IP)}, {"write_with_imm", 0, QK_FLAG(L_WRITE_WITH_IMM)},
    {nullptr, 0, nullptr, 0},
};
#undef QK_FLAG

const char* const SHORT_OPTIONS = "w:y:p:d:i:m:s:n:t:u:S:x:c:q:I:o:M:r:Q:A:l:D:f:B:T:L:E:J:j:K:k:X:W:aFegzRvhbNVCHUOZP";

bool Flag(int nIdx) { return g_anLongFlag[nIdx - LONG_FLAG_FIRST] != 0; }

char* Copy(const char* pc) { return pc != nullptr ? strdup(pc) : nullptr; }

// The number rule: the whole text is a number in base 0.
bool ReadNumber(const char* pcLabel, const char* pcText, const char* pcType, long& nOut)
{
    char* pcEnd = nullptr;
    errno = 0;
    const long n = strtol(pcText, &pcEnd, 0);
    if (pcText[0] == '\0' || pcEnd == nullptr || *pcEnd != '\0' || errno == ERANGE)
    {
        fprintf(stderr, " %s argument %s should be %s\n", pcLabel, pcText, pcType);
        return false;
    }
    nOut = n;
    return true;
}

// Ranges compare unsigned, so a negative value fails the upper bound.
bool InRange(const char* pcLabel, long nValue, long nLow, long nHigh)
{
    const auto nU = static_cast<unsigned long>(nValue);
    if (nU < static_cast<unsigned long>(nLow) || nU > static_cast<unsigned long>(nHigh))
    {
        fprintf(stderr, " %s should be between %ld and %ld\n", pcLabel, nLow, nHigh);
        return false;
    }
    return true;
}

bool InRangeLu(const char* pcLabel, unsigned long nValue, unsigned long nLow, unsigned long nHigh)
{
    if (nValue < nLow || nValue > nHigh)
    {
        fprintf(stderr, " %s should be between %lu and %lu\n", pcLabel, nLow, nHigh);
        return false;
    }
    return true;
}

bool NonNegative(const char* pcLabel, long nValue)
{
    if (nValue < 0)
    {
        fprintf(stderr, " %s must be non-negative %s\n", pcLabel, "int");
        return false;
    }
    return true;
}

bool Positive(const char* pcLabel, long nValue)
{
    if (nValue <= 0)
    {
        fprintf(stderr, " %s must be positive\n", pcLabel);
        return false;
    }
    return true;
}

// Reads an int option into its field; false when the text or the value is refused.
bool IntOption(const char* pcLabel, int32_t& nField)
{
    long n = 0;
    if (!ReadNumber(pcLabel, optarg, "int", n)) return false;
    nField = static_cast<int32_t>(n);
    return true;
}

bool IntInRange(const char* pcLabel, int32_t& nField, long nLow, long nHigh)
{
    return IntOption(pcLabel, nField) && InRange(pcLabel, nField, nLow, nHigh);
}

// -s: a number in base 0 with an optional K or M; the caller's text stays untouched. Anything else
// after the number is refused rather than read as a size of a few bytes.
bool ReadSize(const char* pcText, uint64_t& nSize)
{
    char* pcEnd = nullptr;
    errno = 0;
    const long long n = strtoll(pcText, &pcEnd, 0);
    unsigned long long nMul = 1;
    if (pcEnd != nullptr && *pcEnd == 'K' && pcEnd[1] == '\0')
        nMul = 1024;
    else if (pcEnd != nullptr && *pcEnd == 'M' && pcEnd[1] == '\0')
        nMul = 1048576;
    else if (pcEnd == nullptr || *pcEnd != '\0')
        nMul = 0;
    const bool bOk = nMul != 0 && errno != ERANGE && pcEnd != pcText && n >= 1 &&
                     static_cast<unsigned long long>(n) <= static_cast<unsigned long long>(RDMA_MAX_SIZE) / nMul;
    if (!bOk)
    {
        fprintf(stderr, " Message Size should be between %d and %d\n", 1, RDMA_MAX_SIZE);
        return false;
    }
    nSize = static_cast<uint64_t>(n) * nMul;
    return true;
}

void SetDefaults(test_params* p)
{
    p->port = RDMA_DEFAULT_PORT;
    p->ib_port = 1;
    p->second_ib_port = 2;
    p->port_link_layer = LINK_UNSET;
    p->port_link_layer2 = LINK_UNSET;
    p->size = p->test_kind == KIND_BW ? 65536 : 2;
    p->tx_depth = (p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD) ? 128 : 1;
    p->qp_timeout = 14;
    if (p->conn_type != RawEth) p->conn_type = RC;
    p->rx_depth = (p->verb == SEND || p->verb == WRITE || p->verb == WRITE_IMM) ? 512 : 1;
    p->iters = (p->test_kind == KIND_BW && (p->verb == WRITE || p->verb == WRITE_IMM)) ? 5000 : 1000;
    p->cq_mod = 100;
    p->duration = 5;
    p->margin = -1;
    p->tos = -1;
    p->hop_limit = 64;
    p->gid_index = -1;
    p->second_gid_index = -1;
    p->inline_size = -1;
    p->qp_count = 1;
    p->post_list = 1;
    p->recv_post_list = 1;
    p->data_enc_keys_number = 1;
    p->report_units = 1;
    p->flows = 1;
    p->flows_burst = 1;
    p->reply_every = 1;
    p->vlan_pcp = 1;
    p->rate_units = UNITS_GBPS;
    p->rate_limit_type = RATE_DISABLED;
    p->output = OUTPUT_FULL;
    p->retry_count = 7;
    p->ai_family = 2;   // AF_INET
    p->mem_kind = MEM_HOST;
    p->mem_factory = host_mem_ops;
    p->eth_header_printer = print_eth_header;
    p->out_json_file_name = strdup(RDMA_DEFAULT_JSON_FILE);
    if (p->report_opts != nullptr)
    {
        if (p->test_kind == KIND_LAT) *p->report_opts = {};
        else if (p->test_kind == KIND_FLOW_RATE) p->report_opts->cycles = 0;
    }
    if (p->verb == ATOMIC)
    {
        p->atomic_type = FETCH_AND_ADD;
        p->size = 8;
    }
    if (p->conn_type == RawEth) p->role = ROLE_UNSET;

    long nLine = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    if (nLine == 0)
    {
        if (const qktools::FilePtr pFile{fopen("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size", "r")})
        {
            char acLine[10] = {};
            nLine = fgets(acLine, sizeof(acLine), pFile.get()) != nullptr ? strtol(acLine, nullptr, 10) : 0;
        }
    }
    p->cache_line_size = nLine < 1 ? 64 : static_cast<int32_t>(nLine);
    const long nPage = sysconf(_SC_PAGESIZE);
    p->page_size = nPage < 1 ? 4096 : static_cast<int32_t>(nPage);
}

void Usage(const char* pcArgv0, const test_params* p)
{
    print_usage(pcArgv0, p->verb, p->test_kind, p->conn_type);
    if (p->conn_type == RawEth) print_raw_eth_usage(p->test_kind);
}

bool ReadMac(const char* pcText, uint8_t* pnOut) { return parse_mac_address(pcText, pnOut) == 0; }

// One short option; 0 to go on, else the parser's result (1, 10, 11).
int HandleLetter(test_params* p, int c, const char* pcArgv0)
{
    long n = 0;
    switch (c)
    {
    case 'a': p->run_mode = RUN_EVERY_SIZE; return 0;
    case 'A':
        if (p->verb != ATOMIC)
        {
            fputs(" You are not running the atomic_lat/bw test!\n", stderr);
            fputs(" To change the atomic action type, you must run one of the atomic tests\n", stderr);
            return 1;
        }
        if (strcmp(optarg, "CMP_AND_SWAP") == 0) p->atomic_type = CMP_AND_SWAP;
        else if (strcmp(optarg, "FETCH_AND_ADD") == 0) p->atomic_type = FETCH_AND_ADD;
        else
        {
            fputs(" Invalid Atomic type! please choose from {CMP_AND_SWAP,FETCH_AND_ADD}\n", stderr);
            rdma_exit(1);
        }
        return 0;
    case 'b':
        if (p->test_kind == KIND_LAT)
        {
            fputs(" Bidirectional is only available in BW test\n", stderr);
            return 1;
        }
        p->duplex = 1;
        return 0;
    case 'B':
        p->raw_eth_new_style = 1;
        p->source_mac_given = 1;
        return ReadMac(optarg, p->source_mac) ? 0 : 1;
    case 'c':
    {
        if (p->conn_type == RawEth) return 0;
        static const char* const apcTypes[] = {"RC", "UC", "UD", "RawEth", "XRC", "DC"};
        int nType = -1;
        for (int i = 0; i < 6; ++i)
            if (strcmp(optarg, apcTypes[i]) == 0) nType = i;
        if (nType == UC && (p->verb == READ || p->verb == ATOMIC))
        {
            fputs(" UC connection not possible in READ/ATOMIC verbs\n", stderr);
            rdma_exit(1);
        }
        if (nType == UD && p->verb != SEND)
        {
            fputs(" UD connection only possible in SEND verb\n", stderr);
            rdma_exit(1);
        }
        if (strcmp(optarg, "SRD") == 0)
        {
            fputs(" SRD not detected in libibverbs\n", stderr);
            rdma_exit(1);
        }
        if (nType < 0)
        {
            fputs(" Invalid Connection type. Please choose from {RC,UC,UD,XRC,DC,SRD}\n", stderr);
            rdma_exit(1);
        }
        p->conn_type = nType;
        return 0;
    }
    case 'C':
        if (p->test_kind != KIND_LAT)
        {
            fputs(" Available only on Latency tests\n", stderr);
            return 1;
        }
        if (p->report_opts != nullptr) p->report_opts->cycles = 1;
        return 0;
    case 'd': p->ib_dev = Copy(optarg); return 0;
    case 'D':
        if (!IntOption("Duration period", p->duration) || !Positive("Duration period", p->duration)) return 1;
        p->test_type = BY_DURATION;
        return 0;
    case 'e':
        if (p->verb == WRITE || p->verb == WRITE_IMM)
        {
            fputs(" Events feature not available on WRITE verb\n", stderr);
            return 1;
        }
        p->event_driven = 1;
        return 0;
    case 'E':
        p->raw_eth_new_style = 1;
        p->dest_mac_given = 1;
        return ReadMac(optarg, p->dest_mac) ? 0 : 1;
    case 'f': return IntOption("Margin", p->margin) && NonNegative("Margin", p->margin) ? 0 : 1;
    case 'F': p->ignore_cpu_freq = 1; return 0;
    case 'g':
        if (p->verb != SEND)
        {
            fputs(" MultiCast feature only available on SEND verb\n", stderr);
            return 1;
        }
        p->mcast_group = 1;
        return 0;
    case 'G': fputs("RSS isn't supported\n", stderr); return 1;
    case 'h': Usage(pcArgv0, p); return 11;
    case 'H':
        if (p->test_kind == KIND_BW)
        {
            fputs(" Available only on Latency tests\n", stderr);
            return 1;
        }
        if (p->report_opts != nullptr) p->report_opts->histogram = 1;
        return 0;
    case 'i':
        if (!ReadNumber("IB Port", optarg, "uint8_t", n)) return 1;
        p->ib_port = static_cast<uint8_t>(n);
        if (p->ib_port < 1)
        {
            fprintf(stderr, "IB Port can't be less than %d\n", 1);
            return 1;
        }
        return 0;
    case 'I':
        if (!IntInRange("Max inline", p->inline_size, 0, 1024)) return 1;
        if (p->verb == READ || p->verb == ATOMIC)
        {
            fputs(" Inline feature not available on READ/Atomic verbs\n", stderr);
            return 1;
        }
        return 0;
    case 'j':
        p->raw_eth_new_style = 1;
        p->client_ip_given = 1;
        p->client_ip_text = Copy(optarg);
        return 0;
    case 'J':
        p->raw_eth_new_style = 1;
        p->server_ip_given = 1;
        p->server_ip_text = Copy(optarg);
        return 0;
    case 'k':
        p->raw_eth_new_style = 1;
        p->client_port_given = 1;
        return IntOption("Client Port", p->client_port) ? 0 : 1;
    case 'K':
        p->raw_eth_new_style = 1;
        p->server_port_given = 1;
        return IntOption("Server Port", p->server_port) ? 0 : 1;
    case 'l': return IntOption("Send Post List size", p->post_list) ? 0 : 1;
    case 'L': return IntInRange("Hop Limit", p->hop_limit, 0, 255) ? 0 : 1;
    case 'm': return IntOption("MTU", p->mtu) ? 0 : 1;
    case 'M': p->mgid_text = Copy(optarg); return 0;
    case 'n':
        if (!ReadNumber("Iteration num", optarg, "uint64_t", n)) return 1;
        p->iters = static_cast<uint64_t>(n);
        return InRangeLu("Iteration num", p->iters, 5, 4294967296UL) ? 0 : 1;
    case 'N':
        if (p->test_kind == KIND_LAT)
        {
            fputs(" NoPeak only valid for BW tests\n", stderr);
            return 1;
        }
        p->skip_peak = 1;
        return 0;
    case 'o':
        if (!IntOption("Outstanding Reads", p->max_outstanding_reads)) return 1;
        if (p->verb != READ && p->verb != ATOMIC)
        {
            fputs(" Setting Outstanding reads only available on READ verb\n", stderr);
            return 1;
        }
        return 0;
    case 'O':
        p->ib_port = 1;
        p->second_ib_port = 2;
        p->dualport = 1;
        return 0;
    case 'p':
    {
        int32_t nPort = 0;
        if (!IntOption("Port", nPort)) return 1;
        p->port = static_cast<uint32_t>(nPort);
        return 0;
    }
    case 'P': p->role = CLIENT; return 0;
    case 'q':
        if (p->test_kind != KIND_BW)
        {
            fputs(" Multiple QPs only available on bw tests\n", stderr);
            return 1;
        }
        return IntInRange("num of Qps", p->qp_count, 1, 16384) ? 0 : 1;
    case 'Q':
        p->cq_mod_given = 1;
        return IntInRange("CQ moderation", p->cq_mod, 1, 1024) ? 0 : 1;
    case 'r':
        if (!IntInRange(" Rx depth", p->rx_depth, 1, 16384)) return 1;
        if ((p->verb == READ || p->verb == ATOMIC) && p->rx_depth >= 2)
        {
            fputs(" On RDMA verbs rx depth can be only 1\n", stderr);
            return 1;
        }
        return 0;
    case 'R': p->cm_connect_qps = 1; return 0;
    case 's':
        if (!ReadSize(optarg, p->size)) return 1;
        p->requested_size = 1;
        return 0;
    case 'S':
        if (!ReadNumber("Service Level", optarg, "uint8_t", n)) return 1;
        p->sl = static_cast<uint8_t>(n);
        if (p->sl > 15)
        {
            fprintf(stderr, " Only %d Service levels\n", 15);
            return 1;
        }
        if (p->conn_type == RawEth) p->raw_eth_qos = 1;
        return 0;
    case 't': return IntInRange("Tx depth", p->tx_depth, 1, 15000) ? 0 : 1;
    case 'T': return IntInRange("TOS", p->tos, 0, 255) ? 0 : 1;
    case 'u':
        if (!ReadNumber("QP Timeout", optarg, "uint8_t", n)) return 1;
        p->qp_timeout = static_cast<uint8_t>(n);
        return 0;
    case 'U':
        if (p->test_kind == KIND_BW)
        {
            fputs(" is Available only on Latency tests\n", stderr);
            return 1;
        }
        if (p->report_opts != nullptr) p->report_opts->unsorted = 1;
        return 0;
    case 'v': p->mac_fwd = 1; return 0;
    case 'V': printf("Version: %s\n", p->version); return 10;
    case 'w':
        p->bw_limit_on = 1;
        p->limit_bw = strtof(optarg, nullptr);
        if (p->limit_bw < 0)
        {
            fputs(" Invalid Minimum BW Limit\n", stderr);
            return 1;
        }
        return 0;
    case 'W':
    {
        port_counters* pstList = nullptr;
        if (parse_counter_list(optarg, &pstList) != 0)
        {
            fputs("Failed to parse the performance counter list\n", stderr);
            return 1;
        }
        p->port_counters = pstList;
        return 0;
    }
    case 'x':
        if (!ReadNumber("Gid index", optarg, "uint8_t", n)) return 1;
        p->gid_index = static_cast<uint8_t>(n);
        p->gid_index_given = 1;
        return InRangeLu("Gid index", static_cast<unsigned long>(p->gid_index), 0, 64) ? 0 : 1;
    case 'X':
        if (p->verb == WRITE || p->verb == WRITE_IMM)
        {
            fputs(" Events feature not available on WRITE verb\n", stderr);
            return 1;
        }
        p->comp_vector_given = 1;
        return IntInRange("EQN", p->comp_vector, 0, 2048) ? 0 : 1;
    case 'y':
        p->msgrate_limit_on = 1;
        p->limit_msgrate = strtof(optarg, nullptr);
        if (p->limit_msgrate < 0)
        {
            fputs(" Invalid Minimum msgRate Limit\n", stderr);
            return 1;
        }
        return 0;
    case 'Y':
        p->ethertype_given = 1;
        if (strlen(optarg) != 6)
        {
            fputs("invalid ethertype length\n", stderr);
            fputs(" Invalid ethertype value\n", stderr);
            return 1;
        }
        p->ethertype = static_cast<uint16_t>(strtoul(optarg, nullptr, 16));
        if (p->ethertype == 0)
        {
            fputs(" Invalid ethertype value\n", stderr);
            return 1;
        }
        return 0;
    case 'z': p->oob_over_cm = 1; return 0;
    case 'Z': p->role = SERVER; return 0;
    default: break;
    }
    return 1;
}

bool IsMemoryTypeOption(int nIdx)
{
    return nIdx == L_MMAP || nIdx == L_USE_MLU || nIdx == L_USE_ROCM || nIdx == L_USE_NEURON || nIdx == L_USE_HL;
}

bool Uint16Option(const char* pcLabel, int32_t& nField)
{
    long n = 0;
    if (!ReadNumber(pcLabel, optarg, "uint16_t", n)) return false;
    nField = static_cast<uint16_t>(n);
    return true;
}

bool Uint32Option(const char* pcLabel, int32_t& nField)
{
    long n = 0;
    if (!ReadNumber(pcLabel, optarg, "uint32_t", n)) return false;
    nField = static_cast<int32_t>(static_cast<uint32_t>(n));
    return true;
}

// One long option answering through its flag; 0 to go on, 1 refused.
int HandleLong(test_params* p, int nIdx)
{
    if (p->mem_kind != MEM_HOST &&
        (IsMemoryTypeOption(nIdx) || ((nIdx == L_USE_CUDA || nIdx == L_USE_CUDA_BUS_ID) && p->mem_kind != MEM_CUDA)))
    {
        fputs(" Can't use multiple memory types\n", stderr);
        return 1;
    }
    long n = 0;
    int32_t nTmp = 0;
    switch (nIdx)
    {
    case L_PKEY_INDEX: return IntOption("Pkey index", p->pkey_index) ? 0 : 1;
    case L_RATE_LIMIT:
        p->rate_limit_text = Copy(optarg);
        p->rate_limit = strtod(optarg, nullptr);
        if (p->rate_limit_type == RATE_DISABLED) p->rate_limit_type = RATE_HW;
        if (p->rate_limit <= 0)
        {
            fputs(" Rate limit must be non-negative floating point number\n", stderr);
            return 1;
        }
        return 0;
    case L_BURST_SIZE: return IntOption("Burst size", p->burst_size) && NonNegative("Burst size", p->burst_size) ? 0 : 1;
    case L_TYPICAL_PKT_SIZE: return IntInRange("Typical pkt size", p->typical_pkt_size, 0, 65535) ? 0 : 1;
    case L_RATE_UNITS:
        if (strcmp(optarg, "M") == 0) p->rate_units = UNITS_MBPS;
        else if (strcmp(optarg, "g") == 0) p->rate_units = UNITS_GBPS;
        else if (strcmp(optarg, "p") == 0) p->rate_units = UNITS_PPS;
        else
        {
            fputs(" Invalid rate limit units. Please use M,g or p\n", stderr);
            return 1;
        }
        return 0;
    case L_RATE_LIMIT_TYPE:
        p->rate_limit_on = 1;
        if (strcmp(optarg, "SW") == 0) p->rate_limit_type = RATE_SW;
        else if (strcmp(optarg, "HW") == 0) p->rate_limit_type = RATE_HW;
        else if (strcmp(optarg, "PP") == 0) p->rate_limit_type = RATE_PP;
        else
        {
            fputs(" Invalid rate limit type flag. Please use HW, SW or PP.\n", stderr);
            return 1;
        }
        return 0;
    case L_OUTPUT:
        if (strcmp(optarg, "bandwidth") == 0) p->output = OUTPUT_BANDWIDTH;
        else if (strcmp(optarg, "message_rate") == 0) p->output = OUTPUT_MESSAGE_RATE;
        else if (strcmp(optarg, "latency") == 0) p->output = OUTPUT_LATENCY;
        else
        {
            fputs(" Invalid verbosity level output flag. Please use bandwidth, latency, message_rate\n", stderr);
            return 1;
        }
        return 0;
    case L_LATENCY_GAP: return IntOption("Latency gap time", p->latency_gap) && NonNegative("Latency gap time", p->latency_gap) ? 0 : 1;
    case L_USE_CUDA:
        if (!IntOption("CUDA device", p->cuda_gpu) || !NonNegative("CUDA device", p->cuda_gpu)) return 1;
        p->mem_kind = MEM_CUDA;
        p->mem_factory = nullptr;
        return 0;
    case L_USE_CUDA_BUS_ID:
        p->cuda_bus_id = Copy(optarg);
        printf("Got PCIe address of: %s\n", p->cuda_bus_id);
        p->mem_kind = MEM_CUDA;
        p->mem_factory = nullptr;
        return 0;
    case L_USE_CUDA_DMABUF:
        if (p->mem_kind != MEM_CUDA)
        {
            fputs("CUDA DMA-BUF cannot be used without CUDA\n", stderr);
            return 1;
        }
        p->use_cuda_dmabuf = 1;
        return 0;
    case L_USE_ROCM:
        if (!IntOption("ROCm device", p->rocm_gpu) || !NonNegative("ROCm device", p->rocm_gpu)) return 1;
        p->mem_kind = MEM_ROCM;
        p->mem_factory = nullptr;
        return 0;
    case L_USE_NEURON:
        p->neuron_core = static_cast<int32_t>(strtol(optarg, nullptr, 0));
        if (p->neuron_core < 0)
        {
            fprintf(stderr, "Invalid Neuron Core ID %d\n", p->neuron_core);
            return 1;
        }
        p->mem_kind = MEM_NEURON;
        p->mem_factory = nullptr;
        return 0;
    case L_USE_NEURON_DMABUF:
        if (p->mem_kind != MEM_NEURON)
        {
            fputs("Neuron DMA-BUF cannot be used without Neuron device\n", stderr);
            return 1;
        }
        p->use_neuron_dmabuf = 1;
        return 0;
    case L_USE_HL:
        p->hl_bus_id = Copy(optarg);
        p->mem_kind = MEM_HL;
        p->mem_factory = nullptr;
        return 0;
    case L_USE_MLU:
        if (!IntOption("MLU device", p->mlu_device) || !NonNegative("MLU device", p->mlu_device)) return 1;
        p->mem_kind = MEM_MLU;
        p->mem_factory = nullptr;
        return 0;
    case L_FLOW_LABEL:
        if (!IntOption("flow label", p->flow_label)) return 1;
        if (p->conn_type == RawEth && p->flow_label < 0)
        {
            fputs(" flow label must be non-negative for RawEth\n", stderr);
            return 1;
        }
        return 0;
    case L_RETRY_COUNT: return IntOption("Retry Count", p->retry_count) && NonNegative("Retry Count", p->retry_count) ? 0 : 1;
    case L_MMAP:
        p->mmap_file = Copy(optarg);
        p->mem_kind = MEM_MMAP;
        p->mem_factory = mmap_mem_ops;
        return 0;
    case L_OUT_JSON_FILE:
        free(p->out_json_file_name);
        p->out_json_file_name = Copy(optarg);
        return 0;
    case L_MMAP_OFFSET:
        if (!ReadNumber("mmap offset", optarg, "unsigned long", n)) return 1;
        p->mmap_offset = static_cast<uint64_t>(n);
        return 0;
    case L_DLID:
        if (!ReadNumber("dlid", optarg, "uint16_t", n)) return 1;
        p->dlid = static_cast<uint16_t>(n);
        return 0;
    case L_TCLASS:
        if (!ReadNumber("traffic class", optarg, "uint16_t", n)) return 1;
        p->ipv6_tclass = static_cast<uint8_t>(n);
        return 0;
    case L_WAIT_DESTROY: return Uint32Option("wait_destroy", p->wait_destroy) ? 0 : 1;
    case L_FLOWS:
        if (!Uint16Option("flows", p->flows)) return 1;
        if (p->flows == 0)
        {
            fputs("Invalid flows value. Please set a positive number\n", stderr);
            return 1;
        }
        return 0;
    case L_FLOWS_BURST:
        if (!Uint16Option("flows burst", p->flows_burst)) return 1;
        if (p->flows_burst == 0)
        {
            fputs("Invalid burst flow value. Please set a positive number\n", stderr);
            return 1;
        }
        return 0;
    case L_FORCE_LINK:
        if (strncasecmp(optarg, "IB", 2) == 0) p->port_link_layer = 1;
        else if (strncasecmp(optarg, "Ethernet", 8) == 0) p->port_link_layer = 2;
        else
        {
            p->port_link_layer = LINK_REJECTED;
            fputs("Invalid link layer value should be IB or ETHERNET.\n", stderr);
            return 1;
        }
        return 0;
    case L_REMOTE_MAC:
        p->raw_eth_old_style = 1;
        p->dest_mac_given = 1;
        return ReadMac(optarg, p->remote_mac) ? 0 : 1;
    case L_LOCAL_MAC:
        p->raw_eth_old_style = 1;
        p->source_mac_given = 1;
        return ReadMac(optarg, p->local_mac) ? 0 : 1;
    case L_REMOTE_IP:
        p->raw_eth_old_style = 1;
        p->client_ip_given = 1;
        p->remote_ip_text = Copy(optarg);
        return 0;
    case L_LOCAL_IP:
        p->raw_eth_old_style = 1;
        p->server_ip_given = 1;
        p->local_ip_text = Copy(optarg);
        return 0;
    case L_BIND_SOURCE_IP:
        p->source_ip_given = 1;
        p->source_ip = Copy(optarg);
        return 0;
    case L_PAYLOAD_FILE_PATH:
        p->payload_given = 1;
        p->payload_file_path = Copy(optarg);
        return 0;
    case L_REMOTE_PORT:
        p->raw_eth_old_style = 1;
        p->client_port_given = 1;
        return IntOption("remote port", p->remote_port) ? 0 : 1;
    case L_LOCAL_PORT:
        p->raw_eth_old_style = 1;
        p->server_port_given = 1;
        return IntOption("local port", p->local_port) ? 0 : 1;
    case L_REPLY_EVERY: return Uint32Option("reply_every", p->reply_every) ? 0 : 1;
    case L_VLAN_PCP:
        if (!Uint32Option("VLAN PCP", p->vlan_pcp)) return 1;
        p->vlan_en = 1;
        return InRangeLu("VLAN PCP", static_cast<uint32_t>(p->vlan_pcp), 0, 8) ? 0 : 1;
    case L_RECV_POST_LIST: return IntOption("Receive Post List size", p->recv_post_list) ? 0 : 1;
    case L_AES_BLOCK_SIZE: return Uint16Option("aes_block_size", p->aes_block_size) ? 0 : 1;
    case L_DATA_ENC_KEYS_NUMBER: return Uint16Option("data_enc_keys_number", p->data_enc_keys_number) ? 0 : 1;
    case L_KEK_PATH: p->kek_path = Copy(optarg); return 0;
    case L_DATA_ENC_KEY_APP_PATH: p->data_enc_key_app_path = Copy(optarg); return 0;
    case L_CREDENTIALS_PATH: p->credentials_path = Copy(optarg); return 0;
    case L_LOG_DCI_STREAMS:
        if (!Uint16Option("log_dci_streams", nTmp)) return 1;
        p->log_dci_streams = static_cast<uint16_t>(nTmp);
        return 0;
    case L_LOG_ACTIVE_DCI_STREAMS:
        if (!Uint16Option("log_active_dci_streams", nTmp)) return 1;
        p->log_active_dci_streams = static_cast<uint16_t>(nTmp);
        return 0;
    case L_WRITE_WITH_IMM:
        if (!((p->test_kind == KIND_LAT || p->test_kind == KIND_BW) && p->verb == WRITE))
        {
            fputs("Write_with_imm can only be used with write_lat and write_bw tests\n", stderr);
            return 1;
        }
        p->verb = WRITE_IMM;
        return 0;
    case L_AES_XTS: p->aes_xts = 1; return 0;
    case L_ENCRYPT_ON_TX: p->encrypt_on_tx = 1; return 0;
    case L_SIG_BEFORE: p->sig_before = 1; return 0;
    default: return 0;   // flags without an argument are copied once the loop ends
    }
}

void CopyFlagsAfterLoop(test_params* p)
{
    if (Flag(L_TCP)) p->tcp = 1;
    if (Flag(L_RUN_INFINITELY)) p->run_mode = RUN_ENDLESS;
    if (Flag(L_USE_SRQ)) p->use_srq = 1;
    if (Flag(L_NO_LOCK)) p->no_lock = 1;
    if (Flag(L_USE_NULL_MR)) p->use_null_mr = 1;
    if (Flag(L_REPORT_GBITS)) p->report_units = 0;
    if (Flag(L_DONT_XCHG_VERSIONS)) p->dont_xchg_versions = 1;
    if (Flag(L_DISABLE_PCIE_RELAXED)) p->disable_pcie_relaxed = 1;
    if (Flag(L_REPORT_BOTH)) p->report_both = 1;
    if (Flag(L_REVERSED)) p->reverse_roles = 1;
    if (Flag(L_CPU_UTIL)) p->cpu_util = 1;
    if (Flag(L_OUT_JSON)) p->out_json = 1;
    if (Flag(L_REPORT_PER_PORT)) p->report_per_port = 1;
    if (Flag(L_IPV6)) p->ipv6 = 1;
    if (Flag(L_IPV6_ADDR)) p->ai_family = 10;   // AF_INET6
    if (Flag(L_ODP)) p->on_demand_paging = 1;
    if (Flag(L_USE_HUGEPAGES)) p->use_hugepages = 1;
    if (Flag(L_USE_OLD_POST_SEND)) p->use_old_post_send = 1;
    if (Flag(L_PROMISCUOUS)) p->promisc_mode = 1;
    if (Flag(L_SNIFFER)) p->sniffer_mode = 1;
    if (Flag(L_RAW_MCAST)) p->raw_mcast = 1;
    if (Flag(L_MR_PER_QP)) p->mr_per_qp = 1;
    if (Flag(L_PERFORM_WARM_UP)) p->perform_warm_up = 1;
    if (Flag(L_VLAN_EN))
    {
        p->vlan_en = 1;
        p->eth_header_printer = print_eth_header_vlan;
    }
}

bool g_bActiveDciGiven = false;
bool g_bRawIpv6 = false;
}  // namespace

bool rdma_parse_active_dci_given() { return g_bActiveDciGiven; }
bool rdma_parse_raw_ipv6() { return g_bRawIpv6; }

int parse_test_args(test_params* user_param, char* argv[], int argc)
{
    // The scanner and the flag ints are process-wide: start every parse from a clean state.
    optind = 0;
    opterr = 1;
    memset(g_anLongFlag, 0, sizeof(g_anLongFlag));
    g_bActiveDciGiven = false;
    g_bRawIpv6 = false;

    SetDefaults(user_param);
    int* pnCount = rdma_alloc_or_exit<int>(OPTION_COUNT + 1);
    const char* pcArgv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    int nResult = 0;
    while (nResult == 0)
    {
        int nIndex = -1;
        const int c = getopt_long(argc, argv, SHORT_OPTIONS, g_astLongOptions, &nIndex);
        if (c == -1) break;
        if (c == '?')
        {
            fputs(" Invalid Command or flag.\n", stderr);
            fputs(" Please check command line and run again.\n\n", stderr);
            Usage(pcArgv0, user_param);
            nResult = 1;
            break;
        }
        int nSlot = -1;
        if (c >= 'A' && c <= 'Z') nSlot = c - 'A';
        else if (c >= 'a' && c <= 'z') nSlot = 26 + (c - 'a');
        else if (c == 0 && nIndex >= LONG_FLAG_FIRST && nIndex < OPTION_COUNT) nSlot = nIndex;
        if (nSlot < 0) continue;
        if (pnCount[nSlot]++ > 0)
        {
            if (nSlot < LETTER_SLOTS) fprintf(stderr, " Duplicated argument: -%c \n", c);
            else fprintf(stderr, " Duplicated argument: %s \n", g_astLongOptions[nIndex].name);
            nResult = 1;
            break;
        }
        if (c != 0)
        {
            nResult = HandleLetter(user_param, c, pcArgv0);
        }
        else
        {
            if (nIndex == L_LOG_ACTIVE_DCI_STREAMS) g_bActiveDciGiven = true;
            nResult = HandleLong(user_param, nIndex);
            // An argument once handled clears its int; flags without one stay set until the loop ends.
            if (g_astLongOptions[nIndex].has_arg != 0) g_anLongFlag[nIndex - LONG_FLAG_FIRST] = 0;
        }
    }
    free(pnCount);
    if (nResult != 0) return nResult;
    CopyFlagsAfterLoop(user_param);
    g_bRawIpv6 = Flag(L_RAW_IPV6);
    return complete_test_params(user_param, argc, argv, optind);
}

int parse_mac_address(const char* text, uint8_t* out)
{
    if (text == nullptr || strlen(text) != 17)
    {
        fputs("invalid MAC length\n", stderr);
        return 1;
    }
    if (out == nullptr)
    {
        fputs("invalid  output addr array\n", stderr);
        return 1;
    }
    char acCopy[18];
    memcpy(acCopy, text, sizeof(acCopy));
    char* apcFields[17];
    int nFields = 0;
    char* pcSave = nullptr;
    for (char* pc = strtok_r(acCopy, ":", &pcSave); pc != nullptr && nFields < 17; pc = strtok_r(nullptr, ":", &pcSave))
        apcFields[nFields++] = pc;
    if (nFields != 6)
    {
        fputs("MAC address longer than six fields\n", stderr);
        return 1;
    }
    uint8_t anMac[6];
    for (int nField = 0; nField < 6; ++nField)
    {
        for (const char* pc = apcFields[nField]; *pc != '\0'; ++pc)
        {
            if (!isxdigit(static_cast<unsigned char>(*pc)))
            {
                fprintf(stderr, "Non-digit character %c (%0x) detected in field %d\n", *pc,
                        static_cast<unsigned>(static_cast<unsigned char>(*pc)), nField);
                return 1;
            }
        }
        const unsigned long nValue = strtoul(apcFields[nField], nullptr, 16);
        if (nValue >= 256)
        {
            fprintf(stderr, "field %d value %X out of range\n", nField, static_cast<unsigned>(nValue));
            return 1;
        }
        anMac[nField] = static_cast<uint8_t>(nValue);
    }
    memcpy(out, anMac, sizeof(anMac));
    return 0;
}

void free_test_params(test_params* p)
{
    char** appc[] = {&p->ib_dev, &p->server_host, &p->credentials_path, &p->kek_path, &p->data_enc_key_app_path,
                     &p->mgid_text, &p->payload_file_path, &p->cuda_bus_id, &p->hl_bus_id, &p->mmap_file,
                     &p->rate_limit_text, &p->out_json_file_name, &p->source_ip, &p->local_ip_text,
                     &p->remote_ip_text, &p->server_ip_text, &p->client_ip_text};
    for (char** ppc : appc)
    {
        free(*ppc);
        *ppc = nullptr;
    }
    close_port_counters(static_cast<port_counters*>(p->port_counters));
    p->port_counters = nullptr;
}
