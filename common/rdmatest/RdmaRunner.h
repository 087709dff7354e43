#pragma once
// The library's entry to its RDMA tests: the engine's write bandwidth test or the host/device test.
#include <cstdint>
#include <string>
#include <vector>

#include "rdmatest/RdmaH2d.h"

inline constexpr int RDMA_ARG_SLOTS = 64;
inline constexpr int RDMA_ARG_SLOT_SIZE = 32;
inline constexpr int RDMA_EXTRA_ARG_SIZE = 1024;
// The engine's command line holds at least seven fixed arguments.
inline constexpr int RDMA_EXTRA_ARGS_MAX = RDMA_ARG_SLOTS - 7;

// The caller's request, packed; extra_argv holds extra_argc texts.
struct __attribute__((packed)) T_RDMA_TEST_PARAM
{
    uint64_t card_addr;
    uint32_t die_index;
    uint64_t size;
    uint32_t iters;
    int32_t is_client;
    char server_name[32];
    int32_t type;
    char dev_name[RDMA_DEV_NAME_SIZE];
    int32_t tcp_port;
    int32_t run_infinitely;
    int32_t extra_argc;
    char extra_argv[RDMA_EXTRA_ARGS_MAX][RDMA_EXTRA_ARG_SIZE];
};

// Runs one test; -1 when the runner itself fails (a request that does not fit, no device, no memory,
// a missing library), else the test's own result.
int rdma_test_run(uint64_t unused, T_RDMA_TEST_PARAM* param, T_RDMA_LOOP_RESULT* result);

// The engine's command line the runner builds, checked against its 64 slots of 32 bytes; also
// writes the chosen device name back. 0, or -1 with the reason logged.
int rdma_build_engine_args(T_RDMA_TEST_PARAM* param, std::vector<std::string>& args);

// The engine test the runner drives; tests may put another function in its place.
using rdma_engine_fn = int (*)(int argc, char* argv[]);
rdma_engine_fn rdma_set_engine_function(rdma_engine_fn pfn);
