/*
 * Declares the function table through which test buffers are allocated, freed and copied, and the
 * two records that extend it with the settings of host memory or a mapped file.
 */
#pragma once
// Test buffers of the RDMA engine: host memory (optionally huge pages) or a mapped file.
#include <cstddef>
#include <cstdint>

struct test_params;

struct mem_backend
{
    int (*backend_init)(mem_backend* backend);
    int (*backend_destroy)(mem_backend* backend);
    int (*backend_alloc)(mem_backend* backend, uint64_t alignment, uint64_t size, int* dmabuf_fd,
                         uint64_t* dmabuf_offset, void** addr, bool* can_init);
    int (*backend_free)(mem_backend* backend, int dmabuf_fd, void* addr, uint64_t size);
    void* (*copy_in)(void* dst, const void* src, size_t length);
    void* (*copy_out)(void* dst, const void* src, size_t length);
    void* (*copy_within)(void* dst, const void* src, size_t length);
};

struct host_mem_backend
{
    // Has to remain the first member, because the backend functions cast a mem_backend pointer
    // straight to the enclosing record.
    mem_backend base;
    int use_hugepages;
};

struct mmap_mem_backend
{
    // First for the same reason as in host_mem_backend.
    mem_backend base;
    char* mmap_file;
    uint64_t mmap_offset;
};

mem_backend* host_mem_ops(test_params* params);
mem_backend* mmap_mem_ops(test_params* params);
int hugepage_alloc(uint64_t alignment, uint64_t size, void** addr);

inline constexpr uint64_t RDMA_HUGEPAGE_SIZE = 2ULL * 1024 * 1024;
