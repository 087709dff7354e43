#pragma once
// The RDMA libraries' declarations for the engine, which never links them: every function it calls
// by name is ours, a forwarding function through a slot the loader fills (RdmaInterfaces.cpp).
#include <infiniband/verbs.h>
#include <infiniband/mlx5dv.h>
#include <rdma/rdma_cma.h>
extern "C" {
#include <pci/pci.h>
}

// The headers route these through inline wrappers that read the context's internals; the engine
// calls the forwarding functions directly, so a slot holds the whole behaviour.
#undef ibv_get_device_list
#undef ibv_query_port
#undef ibv_reg_mr

#include "rdmatest/RdmaSymbols.inc"

// Hidden: the executable never offers these names to the libraries it opens, so rdma-core's own
// calls between its libraries always reach rdma-core.
#define QK_RDMA_DECLARE_HIDDEN(lib, ret, name, params, args) \
    extern "C" __attribute__((visibility("hidden"))) ret name params;
QK_RDMA_SYMBOLS(QK_RDMA_DECLARE_HIDDEN)
#undef QK_RDMA_DECLARE_HIDDEN

// The slots: null until the loader resolves them; tests may install their own functions.
namespace qkrdma
{
#define QK_RDMA_DECLARE_SLOT(lib, ret, name, params, args) extern ret(*g_pfn_##name) params;
QK_RDMA_SYMBOLS(QK_RDMA_DECLARE_SLOT)
#undef QK_RDMA_DECLARE_SLOT
}  // namespace qkrdma
