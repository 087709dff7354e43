#pragma once
// Run-time loading of the RDMA libraries and a few operating-system utilities beside it.
#include <cstdint>
#include <csignal>
#include <sys/types.h>

// 0 when all four libraries are open and every slot is set, else -1; restartable after a failure.
int rdma_interfaces_init(uint64_t mode);

int rdma_is_root();
int rdma_kill(pid_t pid, int sig);

// Seam for tests: the file names tried per library (the plain name first, then the versioned one
// that Debian's runtime packages ship) and how many opens and look-ups the loader has made.
enum { RDMA_LIB_IBVERBS = 0, RDMA_LIB_MLX5 = 1, RDMA_LIB_PCI = 2, RDMA_LIB_RDMACM = 3, RDMA_LIB_COUNT = 4 };
struct rdma_lib_names
{
    const char* file;        // named in the failure message
    const char* versioned;   // tried when the file is missing; may be null
};
rdma_lib_names* rdma_interfaces_lib_names();
struct rdma_interfaces_counts
{
    int opens;
    int lookups;
};
rdma_interfaces_counts rdma_interfaces_get_counts();
bool rdma_interfaces_lib_open(int lib);
