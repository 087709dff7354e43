#pragma once
// Every place where the engine ends the process goes through here, so one caller can change what
// "end" means (a test's child process, or a later caller that wants an error return).
#include <cstddef>

using rdma_exit_fn = void (*)(int status);

[[noreturn]] void rdma_exit(int status);
// Installs the function rdma_exit calls (std::exit when null); returns the previous one. If the
// installed function returns, the process still ends.
rdma_exit_fn rdma_set_exit_function(rdma_exit_fn pfnExit);

// n zeroed elements (at least one), or " Cannot Allocate" and the end of the process.
void* rdma_calloc_or_exit(size_t count, size_t size);
template <class T>
T* rdma_alloc_or_exit(size_t count)
{
    return static_cast<T*>(rdma_calloc_or_exit(count, sizeof(T)));
}
