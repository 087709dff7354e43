/*
 * Ends the process on fatal errors: output is flushed first, then an installed hook may take over,
 * and std::exit follows if the hook returns. The allocator uses the same path, so its callers
 * never see a null pointer.
 */
#include "rdmatest/RdmaExit.h"

#include "program/CheckedStdout.h"

#include <cstdio>
#include <cstdlib>

namespace
{
rdma_exit_fn g_pfnExit = nullptr;
}

void rdma_exit(int status)
{
    // Every end here is a failure already; a lost output is still said.
    (void)qktools::StdoutFailed();
    fflush(stderr);
    if (g_pfnExit != nullptr) g_pfnExit(status);
    std::exit(status);
}

rdma_exit_fn rdma_set_exit_function(rdma_exit_fn pfnExit)
{
    rdma_exit_fn pfnOld = g_pfnExit;
    g_pfnExit = pfnExit;
    return pfnOld;
}

void* rdma_calloc_or_exit(size_t count, size_t size)
{
    void* pv = calloc(count > 0 ? count : 1, size > 0 ? size : 1);
    if (pv == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    return pv;
}
