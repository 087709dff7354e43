#pragma once
// The parameter record of the RDMA test engine and the services that fill and check it.
#include <cstdint>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct mem_backend;
struct test_params;
struct ibv_context;

enum { SEND = 0, WRITE = 1, WRITE_IMM = 2, READ = 3, ATOMIC = 4 };
enum { KIND_LAT = 0, KIND_BW = 1, KIND_LAT_UNDER_LOAD = 2, KIND_FLOW_RATE = 3 };
enum { RC = 0, UC = 1, UD = 2, RawEth = 3, XRC = 4, DC = 5, SRD = 6 };
enum { SERVER = 0, CLIENT = 1, ROLE_UNSET = 2 };
enum { RUN_ONE_SIZE = 0, RUN_EVERY_SIZE = 1, RUN_ENDLESS = 2 };
enum { BY_ITERATIONS = 0, BY_DURATION = 1 };
enum { CMP_AND_SWAP = 0, FETCH_AND_ADD = 1 };
enum { MEM_HOST = 0, MEM_MMAP = 1, MEM_CUDA = 2, MEM_ROCM = 3, MEM_NEURON = 4, MEM_HL = 5, MEM_MLU = 6 };
enum { RATE_HW = 0, RATE_SW = 1, RATE_PP = 2, RATE_DISABLED = 3 };
enum { UNITS_MBPS = 0, UNITS_GBPS = 1, UNITS_PPS = 2 };
enum { OUTPUT_FULL = -1, OUTPUT_BANDWIDTH = 0, OUTPUT_MESSAGE_RATE = 1, OUTPUT_LATENCY = 2 };
enum : uint8_t { LINK_UNSET = 254, LINK_REJECTED = 255 };

inline constexpr int RDMA_MAX_SIZE = 2147483647;
inline constexpr int RDMA_DEFAULT_PORT = 18515;
inline constexpr const char* RDMA_DEFAULT_JSON_FILE = "rurazuri_out.json";

struct report_opts
{
    int unsorted;
    int histogram;
    int cycles;
};

using mem_factory_fn = mem_backend* (*)(test_params*);
using eth_header_printer_fn = void (*)(void* frame, mem_backend* backend);

struct test_params
{
    uint32_t port;
    char* ib_dev;
    char* server_host;
    uint8_t ib_port;
    uint8_t second_ib_port;
    int32_t mtu;
    int32_t active_mtu;
    uint64_t size;
    int requested_size;
    uint64_t iters;
    uint64_t iters_by_port[2];
    uint64_t previous_iters;
    uint8_t* qp_port_map;
    uint16_t log_dci_streams;
    uint16_t log_active_dci_streams;
    uint16_t aes_xts;
    uint16_t encrypt_on_tx;
    uint16_t sig_before;
    int32_t aes_block_size;
    int32_t data_enc_keys_number;
    char* credentials_path;
    char* kek_path;
    char* data_enc_key_app_path;
    int32_t tx_depth;
    uint8_t qp_timeout;
    uint8_t sl;
    int32_t gid_index;
    int32_t second_gid_index;
    int gid_index_given;
    uint8_t source_mac[6];
    uint8_t dest_mac[6];
    int source_mac_given;
    int dest_mac_given;
    uint8_t server_ipv6[16];
    uint8_t client_ipv6[16];
    uint8_t local_ipv6[16];
    uint8_t remote_ipv6[16];
    uint8_t local_mac[6];
    uint8_t remote_mac[6];
    uint32_t client_ip;
    uint32_t server_ip;
    int server_ip_given;
    int client_ip_given;
    uint32_t local_ip;
    uint32_t remote_ip;
    int32_t server_port;
    int32_t client_port;
    int tcp;
    int server_port_given;
    int client_port_given;
    int32_t local_port;
    int32_t remote_port;
    int raw_eth_new_style;
    int raw_eth_old_style;
    uint16_t ethertype;
    int ethertype_given;
    int ignore_cpu_freq;
    int conn_type;
    int use_null_mr;
    int32_t qp_count;
    int event_driven;
    int32_t comp_vector;
    int comp_vector_given;
    int32_t inline_size;
    int32_t max_outstanding_reads;
    int32_t rx_depth;
    int duplex;
    int skip_peak;
    int32_t cq_mod;
    int cq_mod_remainder;
    int cq_mod_given;
    int dualport;
    int32_t post_list;
    int32_t recv_post_list;
    int32_t duration;
    int use_srq;
    int no_lock;
    int is_xrc;
    int srq_present;
    int32_t tos;
    int32_t hop_limit;
    int32_t margin;
    int bw_limit_met;
    int msgrate_limit_met;
    int bw_limit_on;
    int msgrate_limit_on;
    float limit_bw;
    float limit_msgrate;
    uint32_t rem_ud_qpn;
    uint32_t rem_ud_qkey;
    uint8_t port_link_layer;
    uint8_t port_link_layer2;
    int role;
    int32_t side;
    int verb;
    int test_kind;
    int atomic_type;
    int test_type;
    int32_t state;
    int32_t sockfd;
    char version[16];
    char peer_version[16];
    uint64_t* post_stamps;
    uint64_t* completion_stamps;
    // A receiver's start: the instant before its answer in the side channel's sync released its
    // sender (0: none, the receiver starts on entry to its loop).
    uint64_t receiver_start;
    int mcast_group;
    int oob_over_cm;
    int reverse_roles;
    int cm_connect_qps;
    char* mgid_text;
    uint32_t region_size;
    int32_t pkey_index;
    int raw_eth_qos;
    int payload_given;
    char* payload_file_path;
    char* payload_bytes;
    int32_t payload_length;
    int mem_kind;
    mem_factory_fn mem_factory;
    int32_t cuda_gpu;
    char* cuda_bus_id;
    int use_cuda_dmabuf;
    int32_t rocm_gpu;
    int32_t neuron_core;
    int use_neuron_dmabuf;
    char* hl_bus_id;
    int32_t mlu_device;
    char* mmap_file;
    uint64_t mmap_offset;
    int run_mode;
    int32_t transport_type;
    int32_t report_units;
    struct report_opts* report_opts;   // the caller's; may be null for KIND_BW
    int mac_fwd;
    int report_both;
    char* rate_limit_text;
    double rate_limit;
    int32_t hw_rate_code;
    int32_t burst_size;
    int32_t typical_pkt_size;
    int rate_units;
    int rate_limit_type;
    int rate_limit_on;
    int output;
    int cpu_util;
    int out_json;
    char* out_json_file_name;
    int cpu_util_enable;
    int64_t cpu_user_start;
    int64_t cpu_user_end;
    int64_t cpu_idle_start;
    int64_t cpu_idle_end;
    int32_t latency_gap;
    int32_t flow_label;
    int32_t retry_count;
    int dont_xchg_versions;
    int ipv6;
    int raw_ipv6;
    int32_t ai_family;
    int report_per_port;
    int on_demand_paging;
    int use_hugepages;
    int use_old_post_send;
    int promisc_mode;
    int sniffer_mode;
    int watchdog_expired;
    int raw_mcast;
    int32_t page_size;
    int32_t cache_line_size;
    int mr_per_qp;
    uint16_t dlid;
    uint8_t ipv6_tclass;
    int32_t wait_destroy;
    int32_t flows;
    int32_t flows_burst;
    int32_t reply_every;
    int perform_warm_up;
    int vlan_en;
    int32_t vlan_pcp;
    eth_header_printer_fn eth_header_printer;
    int disable_pcie_relaxed;
    void* port_counters;
    char* source_ip;
    int source_ip_given;
    int ah_created;
    int unsolicited_mode;
    // Address texts of the raw Ethernet options, converted once the options are known.
    char* local_ip_text;
    char* remote_ip_text;
    char* server_ip_text;
    char* client_ip_text;
    // The ports' link rate as the verbs report it (Gb/s, both ports of a dual-port run); 0 when
    // unknown. No figure of this device can pass it.
    double port_rate_gbps;
};

// Option parser: 0 complete, 1 refused (message printed), 10 version, 11 help.
int parse_test_args(test_params* user_param, char* argv[], int argc);
int parse_mac_address(const char* text, uint8_t* out);
void print_usage(const char* argv0, int verb, int test_kind, int conn_type);
void print_raw_eth_usage(int test_kind);
// The parser's options as its table holds them: long name and letter (0 for long-only ones).
std::vector<std::pair<std::string, int>> rdma_option_table();

// Completion of the record once every option is read; the parser's last step.
int complete_test_params(test_params* user_param, int argc, char* argv[], int first_positional);
int resolve_raw_eth_addresses(test_params* user_param);
// What the last parse saw of two options that the completion reads.
bool rdma_parse_active_dci_given();
bool rdma_parse_raw_ipv6();
// The separator line that frames tables and precedes many refusals.
void print_separator();
int check_flows(test_params* user_param);
void free_test_params(test_params* user_param);

// Device checks against the opened device.
int check_link_layer(ibv_context* context, test_params* user_param);
int check_ib_mtu(ibv_context* context, uint8_t ib_port, int mtu);
int check_eth_mtu(test_params* user_param);
int device_kind_of(ibv_context* context);
int check_out_reads(ibv_context* context, test_params* user_param);
int check_pkey_index(ibv_context* context, int pkey_index);
int lookup_hw_rate(const char* text);
void print_hw_rates();
int parse_link_layer(const char* text);
const char* link_layer_name(int link_layer);
const char* transport_name(int transport);
int parse_ipv4(const char* text, uint32_t* out);
int parse_ipv6(const char* text, uint8_t* out);
int always_one();

inline constexpr int RDMA_HW_RATE_ROWS = 22;
struct rdma_hw_rate
{
    const char* text;
    int code;
};
extern const rdma_hw_rate g_astRdmaHwRates[RDMA_HW_RATE_ROWS];
