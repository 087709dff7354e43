#pragma once
// Raw Ethernet tests: frames with optional VLAN tag, IPv4/IPv6 and UDP/TCP headers, receive
// flow-steering rules, and the tables that print them.
#include <cstddef>
#include <cstdint>

struct test_params;
struct test_context;
struct mem_backend;
struct ibv_flow_attr;

struct raw_eth_addr
{
    uint8_t mac[6];
    uint32_t ip;        // network order
    uint8_t ipv6[16];
    int port;
};

inline constexpr int RAW_ETH_IPV4_HEADER_BYTES = 20;
inline constexpr int RAW_ETH_IPV6_HEADER_BYTES = 40;
inline constexpr int RAW_ETH_UDP_HEADER_BYTES = 8;
inline constexpr int RAW_ETH_TCP_HEADER_BYTES = 20;

void build_eth_header(void* buf, const uint8_t* src_mac, const uint8_t* dst_mac, uint16_t eth_type, mem_backend* backend);
void build_ipv4_header(void* header, uint32_t src_ip, uint32_t dst_ip, uint8_t protocol, uint16_t length, uint8_t ttl, int tos);
void build_ipv6_header(void* header, const uint8_t* src_ip, const uint8_t* dst_ip, uint8_t protocol, uint32_t pkt_size,
                       uint8_t hop_limit, int tcp_udp, int tcp);
void build_udp_header(void* header, int src_port, int dst_port, uint32_t size);
void build_tcp_header(void* header, int src_port, int dst_port);
// The standard one's-complement checksum of an IPv4 header (its checksum field counted as is).
uint16_t ipv4_header_checksum(const void* header, size_t length);

// The EtherType of a frame of the message size, and the protocol of its transport header.
uint16_t raw_eth_type(const test_params* user_param, uint64_t msg_size);
int raw_eth_protocol(const test_params* user_param);

void build_raw_packet(void* buf, const raw_eth_addr* local, const raw_eth_addr* remote, test_params* user_param,
                      mem_backend* backend, uint16_t eth_type, int protocol, int print, uint32_t length, int flow_index);
// Frames into a send buffer laid out as flows of flow_region_bytes each (the test kind decides
// how many frames a flow gets).
void fill_raw_frames(test_params* user_param, mem_backend* backend, void* buf, uint64_t flow_region_bytes,
                     uint64_t msg_size, int cache_line, const raw_eth_addr* local, const raw_eth_addr* remote);

// The same over the test's send buffer and geometry.
void fill_raw_packets(test_context* ctx, test_params* user_param, void* buf, const raw_eth_addr* local,
                      const raw_eth_addr* remote);
// Sends every received frame back with its MAC addresses swapped: 0, 1 on failure, 15 when a
// receive could not be posted.
int run_forward_loop(test_context* ctx, test_params* user_param);

int flow_rule_size(const test_params* user_param, int ip_present, int tcp_udp_present);
void build_flow_rule(ibv_flow_attr** rule, test_params* user_param, int first_port, int second_port);
void build_raw_flows(ibv_flow_attr*** rules, test_params* user_param, int count);
void set_up_raw_flows(ibv_flow_attr*** rules, test_params* user_param, raw_eth_addr* local, raw_eth_addr* remote);

void print_eth_header(void* frame, mem_backend* backend);
void print_eth_header_vlan(void* frame, mem_backend* backend);
void print_ipv4_header(const void* header);
void print_ipv6_header(const void* header);
void print_udp_header(const void* header);
void print_tcp_header(const void* header);
// The frame is read through the back-end when one is given, else as host memory.
void print_raw_packet(void* frame, test_params* user_param, mem_backend* backend = nullptr);
void print_flow_spec(const ibv_flow_attr* rule, test_params* user_param);
