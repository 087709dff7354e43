// The stand-in vendor extension library: the software device is no such card, so every entry
// point answers "not supported" (a null object or EOPNOTSUPP), the answer on which the engine
// falls back to the common verbs.
#include <infiniband/mlx5dv.h>

#include <cerrno>

#define QK_EXPORT extern "C" __attribute__((visibility("default")))

QK_EXPORT mlx5dv_mkey* mlx5dv_create_mkey(mlx5dv_mkey_init_attr*)
{
    errno = EOPNOTSUPP;
    return nullptr;
}

QK_EXPORT ibv_qp* mlx5dv_create_qp(ibv_context*, ibv_qp_init_attr_ex*, mlx5dv_qp_init_attr*)
{
    errno = EOPNOTSUPP;
    return nullptr;
}

QK_EXPORT int mlx5dv_crypto_login(ibv_context*, mlx5dv_crypto_login_attr*) { return EOPNOTSUPP; }

QK_EXPORT mlx5dv_dek* mlx5dv_dek_create(ibv_context*, mlx5dv_dek_init_attr*)
{
    errno = EOPNOTSUPP;
    return nullptr;
}

QK_EXPORT int mlx5dv_dek_destroy(mlx5dv_dek*) { return EOPNOTSUPP; }
QK_EXPORT int mlx5dv_destroy_mkey(mlx5dv_mkey*) { return EOPNOTSUPP; }
QK_EXPORT int mlx5dv_devx_general_cmd(ibv_context*, const void*, size_t, void*, size_t) { return EOPNOTSUPP; }

QK_EXPORT ibv_context* mlx5dv_open_device(ibv_device*, mlx5dv_context_attr*)
{
    errno = EOPNOTSUPP;
    return nullptr;
}

QK_EXPORT mlx5dv_qp_ex* mlx5dv_qp_ex_from_ibv_qp_ex(ibv_qp_ex*)
{
    errno = EOPNOTSUPP;
    return nullptr;
}
