#pragma once
// The out-of-band side channel of the RDMA engine: server and client agree on versions, sizes, the
// MTU and one destination record per queue pair before the traffic, and swap results after it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "rdmatest/RdmaContext.h"   // qp_dest, test_context and the address helpers

struct bw_results
{
    uint64_t size;
    uint64_t iters;
    double bw_peak;
    double bw_avg;
    double bw_avg_port1;
    double bw_avg_port2;
    double msg_rate_avg;
    double msg_rate_port1;
    double msg_rate_port2;
    uint32_t sl;
};

struct oob_comm
{
    test_context* oob_ctx;     // the RDMA CM channel's resources; null on TCP
    test_params* oob_params;   // the channel's copy of the test's parameters
    // How long one wait for the peer may last, in ms: 0 the setting (oob_peer_wait_ms), below 0
    // no bound (across the peer's measurement, whose length this side cannot know).
    int64_t wait_ms = 0;
    int64_t wait_run_ms = 0;   // the part of wait_ms that is the run's duration, said apart
    // Where the side that answers second in an exchange stamps the instant before its answer, the
    // last one before which its peer cannot have sent anything that follows the exchange; or null.
    uint64_t* release_stamp = nullptr;
    void (*released)() = nullptr;   // called as soon as that answer has gone out; or null
    // The exchange under way is the channel's last: its receive is not re-armed, since the peer
    // may already be disconnecting and no message follows it.
    bool closing = false;
};

// A peer that stops sending would hold this side for ever: every wait of the side channel for its
// peer ends after QKTOOLS_RDMA_PEER_TIMEOUT seconds (60 without it), with a message saying so.
// A wait on the side channel over the connection manager looks whether its peer left once per so
// many empty looks at its queue: the channel costs a system call.
inline constexpr unsigned RDMA_CM_EMPTY_POLLS_PER_PEER_CHECK = 1024;
inline constexpr int RDMA_PEER_WAIT_DEFAULT_S = 60;
inline constexpr int RDMA_PEER_WAIT_MAX_S = 86400;
int64_t oob_peer_wait_ms();
// A number of seconds from 1 to RDMA_PEER_WAIT_MAX_S in environment variable name, else
// default_s (a value that is not one is said once, through said).
int64_t rdma_setting_seconds(const char* name, int default_s, std::atomic<bool>* said);
// The end of one wait, in CLOCK_MONOTONIC ms (INT64_MAX: none), and the check made while waiting:
// true, after the message, once the deadline has passed.
struct oob_deadline
{
    int64_t at_ms;
    int64_t bound_ms;
    int64_t run_ms = 0;   // of bound_ms, the run's duration; the rest is the setting
    // What did not come, said at the end in place of the side channel's words (the bound then
    // counts from the peer's first answer); or null.
    const char* waited_for = nullptr;
};
// The deadline of one wait of the channel (of the setting, with no channel given).
oob_deadline oob_wait_deadline(const oob_comm* comm);
int64_t oob_now_ms();
bool oob_deadline_passed(const oob_deadline& deadline);

// Largest page and cache-line sizes a side accepts from its peer: each value sizes buffers that
// this side allocates and fills. Both sides keep the larger page, as each walks the other's buffer
// in page-sized slots; 256 KiB is the largest page any Linux machine runs with, so a peer can
// never make this side allocate more than a real machine of larger pages would.
inline constexpr uint32_t RDMA_PEER_PAGE_SIZE_MAX = 1U << 18;
inline constexpr uint32_t RDMA_PEER_CACHE_LINE_MAX = 4096;

struct port_counter
{
    int fd;
    char* name;
    int64_t prev;
    int64_t cur;
};

struct port_counters
{
    char* text;       // the option text (a copy)
    int count;        // names in it
    port_counter* counters;
};

// Key lines: the TCP form of a destination record, including the terminating NUL.
inline constexpr size_t RDMA_KEY_LINE_BYTES = 59;
inline constexpr size_t RDMA_KEY_LINE_GID_BYTES = 108;
inline constexpr int RDMA_DEST_BYTES = 56;

int comm_struct_create(oob_comm* comm, test_params* user_param);
void comm_struct_release(oob_comm* comm, test_params* user_param);
int oob_connect(oob_comm* comm);
int tcp_server_connect(oob_comm* comm);
int tcp_client_connect(oob_comm* comm);
// The stream addresses of host:port in the channel's family (a passive lookup for a listener); 1
// after the message when they cannot be had.
int oob_lookup(const test_params* user_param, const char* host, int port, bool passive, addrinfo** res);

int oob_exchange_dest(oob_comm* comm, qp_dest* my_dest, qp_dest* rem_dest);
int oob_exchange_dest_close(oob_comm* comm, qp_dest* my_dest, qp_dest* rem_dest);
int oob_exchange_block(oob_comm* comm, const void* my_data, void* rem_data, size_t size);
int tcp_exchange_block(oob_comm* comm, const void* my_data, void* rem_data, size_t size);
int tcp_send_dest(const qp_dest* my_dest, oob_comm* comm);
int ethernet_read_keys(qp_dest* rem_dest, oob_comm* comm);
int tcp_send_block(int sockfd, const void* data, size_t size);
int ethernet_read_data(int sockfd, void* data, size_t size);

// The RDMA CM channel: its own one-QP resources, connected through the connection manager.
int cm_comm_create(oob_comm* comm, test_params* user_param);
void cm_comm_release(oob_comm* comm);
int rdma_client(test_context* ctx, test_params* user_param);
int rdma_server(test_context* ctx, test_params* user_param);
// rdma_client with its channel and id made anew for each of up to 10 tries.
int rdma_client_retry(test_context* ctx, test_params* user_param);
int cm_send_dest(const qp_dest* my_dest, oob_comm* comm);
int cm_recv_dest(qp_dest* rem_dest, oob_comm* comm);
int cm_send_block(const void* data, oob_comm* comm, size_t size);
int cm_recv_block(void* data, oob_comm* comm, size_t size);
int cm_exchange_block(oob_comm* comm, const void* my_data, void* rem_data, size_t size);
// One event of a connection-manager channel, waited for until the deadline (INT64_MAX: none): 0
// with the event; 1 when the channel failed (errno says why); 2 at the deadline, after its message.
int cm_get_event_within(rdma_event_channel* channel, rdma_cm_event** event, const oob_deadline& deadline);
// The private data of the side channel's connect request. The test QPs' listener of a server with
// -R listens on the port its side channel came by: a second client's side-channel request that
// reaches it is told apart by this and refused, never taken for a test QP.
inline constexpr char RDMA_CM_OOB_TAG[] = "qktools-oob";
// True once the channel's connection is down (the peer disconnected, or its process ended). Other
// events are taken and let go; the channel is read without blocking.
bool cm_peer_gone(test_context* ctx);

// Key line text of a record (buffer of RDMA_KEY_LINE_BYTES or RDMA_KEY_LINE_GID_BYTES by gid_index)
// and its parse: 0 when the text holds exactly the fields of its form, else 1.
void format_key_line(const qp_dest* dest, char* line, size_t size);
int parse_key_line(const char* line, size_t length, int with_gid, qp_dest* dest);
// The big-endian wire form of the record (RDMA CM channel).
void dest_to_wire(const qp_dest* dest, uint8_t* wire);
void dest_from_wire(const uint8_t* wire, qp_dest* dest);

void oob_exchange_version(oob_comm* comm, test_params* user_param);
void check_peer_version(test_params* user_param);
void oob_exchange_sys_info(oob_comm* comm, test_params* user_param);
int oob_agree_mtu_size(ibv_context* context, test_params* user_param, oob_comm* comm);
// check_link_layer with the MTU choice and message-size clamps of the agreement, without a peer.
int verify_link_and_mtu(ibv_context* context, test_params* user_param);
void oob_exchange_results(oob_comm* comm, bw_results* my_results, bw_results* rem_results, float peer_version);
// The peer's version text as a number: 0 when none was exchanged.
double peer_version_number(const test_params* user_param);

int set_local_dest(test_context* ctx, test_params* user_param, qp_dest* my_dest);
int choose_gid_index(ibv_context* context, int ipv6, int gid_tbl_len, uint8_t port);
void print_dest(const qp_dest* dest, oob_comm* comm);
int gid_types_differ(const qp_dest* my_dest, const qp_dest* rem_dest);
int gid_is_ipv4(const uint8_t* gid);
int gid_type_rank(uint32_t gid_type);
double swap_double(double value);

int parse_counter_list(const char* text, port_counters** counters);
int open_port_counters(port_counters* counters, const char* ib_dev, int port);
void read_port_counters(port_counters* counters);
void close_port_counters(port_counters* counters);
// Counter files live under this directory; tests point it elsewhere.
void set_port_counters_root(const char* root);
