#pragma once
// The host/device RDMA write test: one RC queue pair between two hosts, the client writing host or
// card memory into the server's memory batch by batch. It has its own small verbs loader and its
// own TCP exchange, apart from the bandwidth engine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ibv_context;
struct ibv_pd;
struct ibv_cq;
struct ibv_mr;
struct ibv_qp;
struct ibv_wc;

enum
{
    RDMA_NIC_TEST_TYPE = 1,      // host buffer
    RDMA_QKCARD_TEST_TYPE = 2,   // card memory exported as a dma-buf
    H2D_RDMA_REMOTE_TYPE = 3,    // host buffer copied into card memory, then as type 2
};

inline constexpr int RDMA_H2D_CQ_SIZE = 128;
inline constexpr int RDMA_H2D_MAX_SEND_WR = 128;
inline constexpr int RDMA_H2D_MAX_RECV_WR = 64;
inline constexpr int RDMA_H2D_GID_INDEX = 3;
inline constexpr uint8_t RDMA_H2D_IB_PORT = 1;
inline constexpr int RDMA_H2D_SYNC_BLOCK = 512;   // the text block of the connection data
inline constexpr uint64_t RDMA_H2D_MAX_MR_SIZE = 0x7C0000000ULL;
inline constexpr size_t RDMA_DEV_NAME_SIZE = 36;

struct T_RDMA_USER_PARA
{
    int32_t type;
    uint64_t iters;   // writes 0 .. iters
    char dev_name[RDMA_DEV_NAME_SIZE];
    void* host_addr;
    uint64_t host_len;   // half the host buffer
    uint32_t die_index;
    uint64_t card_addr;
    uint64_t buf_size_byte;
    int32_t dma_buf_fd;   // 0 or below: none
    uint32_t ib_port;
    int32_t is_client;
    char server_name[48];
    int32_t tcp_port;
    int32_t sock;
};

struct __attribute__((packed)) T_RDMA_CON_DATA
{
    uint64_t addr;
    uint32_t rkey;
    uint32_t qp_num;
    uint16_t lid;
    uint8_t gid[16];
};
static_assert(sizeof(T_RDMA_CON_DATA) == 34, "connection data is packed");

// One batch; entry 0 also ends with the best batch. Bandwidth in 2^30 bits per second.
struct T_RDMA_LOOP_RESULT
{
    uint64_t start_us;
    uint64_t end_us;
    double bandwidth;
};

// The test's resources; each is released only when set.
struct T_RDMA_RESOURCES
{
    int32_t type;
    void* host_addr;
    uint64_t host_len;
    uint32_t die_index;
    uint64_t card_addr;
    uint64_t buf_size_byte;
    uint8_t ib_port;
    int cq_size;
    int mr_flags;   // the memory region's access
    int qp_flags;   // what the peer may do through the queue pair
    int gid_index;
    uint16_t lid;
    ibv_context* ctx;
    ibv_pd* pd;
    ibv_cq* cq;
    ibv_mr* mr;
    ibv_qp* qp;
    T_RDMA_CON_DATA remote;
};

// Loader: throws qktools::CTextException when libibverbs cannot be opened; 0 otherwise.
int load_ibverbs();
// Seam for tests: the file names load_ibverbs tries (the plain name, then the versioned one).
struct rdma_lib_names;
rdma_lib_names* load_ibverbs_names();
// True when every function the test calls was found.
bool ibverbs_loaded();
int get_ibv_device_count();
// Names in 10-byte slots, each cut to 9 characters.
void get_ibv_device_names(char* names);
// The devices' whole names.
std::vector<std::string> get_ibv_device_list_names();
uint64_t get_time_us();
int print_connect_flag();
int rdma_connect_flag_value();

int sock_connect(const char* server_name, int port);
// 0 when the whole block went out and the peer's whole block came back; else the failing
// call's negative result, -1 when the peer closed first.
int sock_sync_data(int sock, int xfer_size, const char* local_data, char* remote_data);

int rdma_pre_handle(T_RDMA_USER_PARA* user_para);
int qk_get_ibv_handler(T_RDMA_RESOURCES* res, const char* dev_name);
int qk_reg_host_mr(T_RDMA_RESOURCES* res, T_RDMA_USER_PARA* user_para);
int exchange_con_data(T_RDMA_RESOURCES* res, T_RDMA_USER_PARA* user_para);
// The connection-data line and its parse: 0 when all 20 fields were read.
int format_con_data(const T_RDMA_CON_DATA& con, char* block, size_t size);
int parse_con_data(const char* block, T_RDMA_CON_DATA* con);
// The request's own checks, made before any device, driver or peer is touched: 0 or -1.
int check_h2d_request(const T_RDMA_USER_PARA* user_para);

int rdma_h2d_write_test(T_RDMA_USER_PARA* user_para, T_RDMA_LOOP_RESULT* result);
