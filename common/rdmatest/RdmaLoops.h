#pragma once
// The engine's measurement loops: bandwidth by iterations, by duration, endlessly and in both
// directions, and the latency and flow-rule loops beside them. Each returns 0, 1 on failure, or 15
// after a failed receive repost on a QP.
struct test_context;
struct test_params;

int warm_up_sends(test_context* ctx, test_params* user_param);
int run_iter_bw(test_context* ctx, test_params* user_param);
int run_iter_bw_server(test_context* ctx, test_params* user_param);
int run_iter_bi(test_context* ctx, test_params* user_param);
int run_infinitely_bw(test_context* ctx, test_params* user_param);
int run_infinitely_bw_server(test_context* ctx, test_params* user_param);

int lat_loop_write(test_context* ctx, test_params* user_param);
int lat_loop_write_imm(test_context* ctx, test_params* user_param);
int lat_loop_one_sided(test_context* ctx, test_params* user_param);
int lat_loop_send(test_context* ctx, test_params* user_param);
int lat_loop_burst(test_context* ctx, test_params* user_param);
int lat_loop_burst_server(test_context* ctx, test_params* user_param);
int flow_rate_loop(test_context* ctx, test_params* user_param);

// The side channel a measuring side watches: its TCP socket (fd), or its connection over the
// connection manager (cm_ctx); -1 and null for none. A receiving loop that hears nothing looks at
// it now and then, and a wait for a completion event wakes for it, since a peer that closed it
// will send no more. The check says so and returns true.
void rdma_watch_side_channel(int fd, test_context* cm_ctx);
bool rdma_side_channel_closed();
// Whether the watched side channel's peer has gone, looking for up to wait_ms (a completion that a
// peer's end failed may come a moment before its channel says so); says nothing.
inline constexpr int RDMA_PEER_LEFT_WAIT_MS = 500;
bool rdma_side_channel_peer_left(int wait_ms);

inline constexpr int RDMA_LOOP_REPOST_FAILED = 15;
inline constexpr int RDMA_LOOP_CQ_BATCH = 16;
