#pragma once
// The engine's resource record and the operations that build, connect, feed and release the verbs
// objects of a run.
#include <cstdint>
#include <netdb.h>

#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaVerbs.h"

struct mem_backend;

// One destination record per QP and side, exchanged before the QPs are connected.
struct qp_dest
{
    uint16_t lid;
    int32_t max_outstanding_reads;
    uint32_t qpn;
    uint32_t psn;
    uint32_t rkey;
    uint64_t vaddr;
    uint8_t gid[16];
    uint32_t srqn;
    int32_t gid_index;
};

// A connection-manager node: one per QP of a -R run.
struct cm_node
{
    rdma_cm_id* id;
    uint32_t remote_qpn;
    uint32_t remote_qkey;
    int index;
    int connected;
};

struct test_context
{
    rdma_event_channel* cm_channel;
    rdma_addrinfo* cm_addrinfo;
    cm_node* cm_nodes;
    int cm_next_node;
    int cm_pending;
    int cm_established;
    rdma_event_channel* cm_event_channel;
    rdma_cm_id* cm_listen_id;
    rdma_cm_id* cm_id;
    ibv_context* context;
    mlx5dv_mkey** mkeys;
    mlx5dv_dek** deks;
    ibv_comp_channel* recv_channel;
    ibv_comp_channel* send_channel;
    ibv_pd* pd;
    ibv_td* td;
    ibv_pd* pad;
    ibv_mr** mrs;
    ibv_mr* null_mr;
    ibv_cq* send_cq;
    ibv_cq* recv_cq;
    void** bufs;
    ibv_ah** ahs;
    ibv_qp** qps;
    ibv_qp_ex** qps_ex;
    mlx5dv_qp_ex** qps_dv;
    int (*post_send)(test_context* ctx, int index, test_params* user_param);
    ibv_srq* srq;
    ibv_sge* send_sges;
    ibv_sge* recv_sges;
    ibv_send_wr* send_wrs;
    ibv_recv_wr* recv_wrs;
    uint64_t msg_size;
    uint64_t* local_addrs;
    uint64_t* recv_addrs;
    uint64_t* peer_addrs;
    uint32_t* remote_qpn;
    uint64_t buffer_bytes;
    uint64_t send_region_bytes;
    uint64_t flow_region_bytes;
    uint64_t* scnt;
    uint64_t* ccnt;
    uint32_t* dct_numbers;
    uint32_t* dci_stream;
    int dek_counter;
    uint32_t* credit_ctrl_buf;
    uint32_t* credit_area;
    ibv_mr* credit_region;
    ibv_sge* credit_sges;
    ibv_send_wr* credit_wrs;
    int credits_enabled;
    int credit_count;
    int cache_line;
    int slot_stride;
    int recv_posted;
    ibv_xrcd* xrcd;
    int xrc_fd;
    mem_backend* memory;
};

using post_send_fn = int (*)(test_context* ctx, int index, test_params* user_param);

// The Q_Key of every UD and SRD QP and send, and the DC access key: one constant each, both sides.
inline constexpr uint32_t RDMA_DEFAULT_QKEY = 0x11111111;
inline constexpr uint64_t RDMA_DC_KEY = 0xffeeddccbbaa9988ULL;
inline constexpr int RDMA_MAX_RECV_SGE_LEN = 3136;   // host copy of a UD connection receive
// Bytes one receive takes: a UD message lands behind the 40-byte routing header.
inline constexpr uint64_t RDMA_UD_HEADER_BYTES = 40;
inline uint64_t rdma_recv_bytes(const test_params* p)
{
    return p->size + (p->conn_type == UD ? RDMA_UD_HEADER_BYTES : 0);
}

const char* connection_name(int conn_type);
int print_errno(const char* text);

// Device, arrays and resources.
ibv_device* find_ib_device(char** name);
ibv_context* open_ib_device(ibv_device* device, test_params* user_param);
int read_credentials(uint8_t* out, test_params* user_param);
int read_data_encryption_key(uint8_t* key, test_params* user_param);
int check_comp_vector(ibv_context* context, test_params* user_param);
// 1 (said) when the run needs more queue pairs than the device allows at once, the side channel's
// own over the connection manager counted: the run is refused before it reaches its peer.
int check_qp_limit(ibv_context* context, const test_params* user_param);
int alloc_test_arrays(test_context* ctx, test_params* user_param);
void free_test_arrays(test_context* ctx, test_params* user_param);
// The context's own arrays and memory back-end (free_test_arrays without the parameters' arrays);
// also the release of the side channel's one-QP context.
void free_context_arrays(test_context* ctx);
int create_test_resources(test_context* ctx, test_params* user_param);
int create_mrs(test_context* ctx, test_params* user_param);
int create_mr(test_context* ctx, test_params* user_param, int qp_index);
int create_cqs(test_context* ctx, test_params* user_param);
int create_test_qp(test_context* ctx, test_params* user_param, int qp_index);
ibv_qp* create_transport_qp(test_context* ctx, test_params* user_param, int qp_index);
int qp_to_init(test_context* ctx, test_params* user_param, int qp_index);
int verify_odp_caps(ibv_context* context, test_params* user_param);
int verify_odp_transport_caps(int conn_type, int duplex, int role, int verb, uint32_t caps);
int verify_flow_steering(const char* dev_name);
int destroy_test_resources(test_context* ctx, test_params* user_param);
// Whether QP i sends (the first half in duplex and latency runs; all on a non-duplex client).
bool rdma_qp_sends(const test_params* user_param, int index);
// The process-wide counter of INIT moves with dualport, for a fresh run in tests.
void rdma_reset_dualport_counter();

// Connection of the QPs.
int connect_qps(test_context* ctx, qp_dest* peer_dests, test_params* user_param, qp_dest* local_dests);
uint16_t port_lid(ibv_context* context, int port);
int check_packet_pacing(test_context* ctx);
int addr_lookup(char** service, int port, const char* host, addrinfo* hints, addrinfo** res);
int set_sockaddr_port(sockaddr* addr, int port);
int rdma_cm_create_channel_id(test_context* ctx, test_params* user_param);
int rdma_cm_destroy_channel_id(test_context* ctx, test_params* user_param);
int rdma_cm_create_ids(test_context* ctx, test_params* user_param, rdma_addrinfo* hints);
int rdma_cm_destroy_ids(test_context* ctx, test_params* user_param);
void destroy_cm_qps(cm_node* nodes, test_params* user_param);
// What connect_qps would set on QP i: the RTR and RTS masks (RTS 0 when the QP stays in RTR).
void rdma_connect_masks(const test_params* user_param, int index, int* rtr_mask, int* rts_mask);

// Work requests and the post-send family.
// 0 with the routine in the slot; 1 after the refusal's message for a combination without one
// (the slot is left as it was, and the caller must not post).
int select_post_send(post_send_fn* slot, test_params* user_param);
void set_send_wrs(test_context* ctx, test_params* user_param, qp_dest* peer_dests);
void ctx_set_send_wrs(test_context* ctx, test_params* user_param, qp_dest* peer_dests);
int post_initial_recvs(test_context* ctx, test_params* user_param);
int alloc_send_credit(test_context* ctx, test_params* user_param, qp_dest* local_dests);
void set_credit_wrs(test_context* ctx, test_params* user_param, qp_dest* peer_dests);
int clean_send_credits(int outstanding, ibv_cq* send_cq, test_params* user_param);
// The number (1-35) of the routine select_post_send chooses, 0 (after the message) for none.
int post_send_routine_number(const test_params* user_param);
int verb_opcode(const test_params* user_param);

// Connection of the QPs through the connection manager (-R).
int rdma_cm_connect_all(test_context* ctx, test_params* user_param, void* comm, qp_dest* local_dests,
                        qp_dest* peer_dests);
int rdma_cm_server_connect(test_context* ctx, test_params* user_param, rdma_addrinfo* hints);
int rdma_cm_client_connect(test_context* ctx, test_params* user_param, rdma_addrinfo* hints);
int rdma_cm_client(test_context* ctx, test_params* user_param, rdma_addrinfo* hints);
int rdma_cm_get_addrinfo(test_params* user_param, rdma_addrinfo* hints, rdma_addrinfo** res);
int cm_run_connect_events(test_context* ctx, test_params* user_param);
int rdma_cm_event_loop(test_context* ctx, test_params* user_param);
// On either side, the disconnect of every connected node: a side whose run failed cannot wait in
// rdma_cm_event_loop for its peer's, as the peer may be held in a sync that never ends.
int rdma_cm_disconnect_all(test_context* ctx, test_params* user_param);
// The barrier rdma_cm_connect_all needs around the connection (the out-of-band exchange of the
// first destination records); tests and the side channel install it. Null: no barrier.
using rdma_cm_barrier_fn = int (*)(void* comm, qp_dest* local, qp_dest* remote);
void rdma_cm_set_barrier(rdma_cm_barrier_fn barrier);
