/*
 * Turns one table of verbs signatures into extern function pointers that the write test calls in
 * place of linked symbols. A new function takes one new row, and each macro applied to the table
 * then sees the same name and type. The pointers are shared by all code that includes the header,
 * and the test checks ibverbs_loaded before its first call through them. ibv_query_port is
 * declared with the compat port structure, so callers must cast their ibv_port_attr.
 */
#pragma once
// The 17 libibverbs functions of the host/device test, resolved by its own loader (load_ibverbs).
// Calls go through these pointers only; the test never names the library's functions directly.
#include <infiniband/verbs.h>

#include "rdmatest/RdmaH2d.h"

#undef ibv_get_device_list
#undef ibv_query_port
#undef ibv_reg_mr

// X(result, name, (parameters))
#define QK_H2D_VERBS(X)                                                                              \
    X(struct ibv_device**, ibv_get_device_list, (int*))                                              \
    X(void, ibv_free_device_list, (struct ibv_device**))                                             \
    X(const char*, ibv_get_device_name, (struct ibv_device*))                                        \
    X(struct ibv_context*, ibv_open_device, (struct ibv_device*))                                    \
    X(int, ibv_query_port, (struct ibv_context*, uint8_t, struct _compat_ibv_port_attr*))            \
    X(struct ibv_pd*, ibv_alloc_pd, (struct ibv_context*))                                           \
    X(struct ibv_cq*, ibv_create_cq, (struct ibv_context*, int, void*, struct ibv_comp_channel*, int)) \
    X(struct ibv_mr*, ibv_reg_mr, (struct ibv_pd*, void*, size_t, int))                              \
    X(struct ibv_mr*, ibv_reg_dmabuf_mr, (struct ibv_pd*, uint64_t, size_t, uint64_t, int, int))     \
    X(struct ibv_qp*, ibv_create_qp, (struct ibv_pd*, struct ibv_qp_init_attr*))                     \
    X(int, ibv_modify_qp, (struct ibv_qp*, struct ibv_qp_attr*, int))                                \
    X(int, ibv_query_gid, (struct ibv_context*, uint8_t, int, union ibv_gid*))                       \
    X(int, ibv_destroy_qp, (struct ibv_qp*))                                                         \
    X(int, ibv_dereg_mr, (struct ibv_mr*))                                                           \
    X(int, ibv_destroy_cq, (struct ibv_cq*))                                                         \
    X(int, ibv_dealloc_pd, (struct ibv_pd*))                                                         \
    X(int, ibv_close_device, (struct ibv_context*))

namespace qkh2d
{
extern void* g_pvIbverbs;
// The row for ibv_destroy_qp becomes extern int(*g_pfn_ibv_destroy_qp)(struct ibv_qp*). These are
// declarations only; each pointer needs exactly one definition in the program.
#define QK_H2D_DECLARE(ret, name, params) extern ret(*g_pfn_##name) params;
QK_H2D_VERBS(QK_H2D_DECLARE)
#undef QK_H2D_DECLARE
extern int g_nConnectFlag;
}  // namespace qkh2d
