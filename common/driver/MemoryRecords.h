#pragma once

#include <cstdint>

#include "driver/RecordAssert.h"

namespace qktools {

/// dma-buf allocation, QK_IOC_DMA_ALLOC.
struct __attribute__((packed)) T_DMA_ALLOC_CMD
{
    uint32_t size;          // @0 whole pages
    int32_t dma_buf_fd;     // @4 -1 when sent; the driver writes the new dma-buf's descriptor
    uint32_t die_index;     // @8
    uint8_t reserved[20];   // @12
};
QK_RECORD_SIZE(T_DMA_ALLOC_CMD, 32);
QK_FIELD_AT(T_DMA_ALLOC_CMD, dma_buf_fd, 4);
QK_FIELD_AT(T_DMA_ALLOC_CMD, die_index, 8);

inline constexpr uint32_t QK_DMA_DIR_WRITE = 0;   // host to card
inline constexpr uint32_t QK_DMA_DIR_READ = 1;    // card to host

/// DMA between a dma-buf and card memory, QK_IOC_DMA_START.
struct __attribute__((packed)) T_DMA_START_CMD
{
    uint32_t direction;    // @0
    int32_t dma_buf_fd;    // @4
    uint64_t address;      // @8 4 KiB aligned
    uint32_t size;         // @16 as allocated
    uint32_t die_index;    // @20
    uint8_t reserved[8];   // @24
};
QK_RECORD_SIZE(T_DMA_START_CMD, 32);
QK_FIELD_AT(T_DMA_START_CMD, address, 8);
QK_FIELD_AT(T_DMA_START_CMD, size, 16);
QK_FIELD_AT(T_DMA_START_CMD, die_index, 20);

/// Driver-copy transfer, QK_IOC_DMA_TRANS.
struct __attribute__((packed)) T_DMA_TRANS_CMD
{
    uint32_t direction;   // @0
    uint64_t host_addr;   // @4
    uint64_t address;     // @12 4 KiB aligned
    uint32_t size;        // @20 whole pages
    uint32_t die_index;   // @24
    int32_t tail;         // @28 always -1
};
QK_RECORD_SIZE(T_DMA_TRANS_CMD, 32);
QK_FIELD_AT(T_DMA_TRANS_CMD, host_addr, 4);
QK_FIELD_AT(T_DMA_TRANS_CMD, address, 12);
QK_FIELD_AT(T_DMA_TRANS_CMD, size, 20);
QK_FIELD_AT(T_DMA_TRANS_CMD, die_index, 24);
QK_FIELD_AT(T_DMA_TRANS_CMD, tail, 28);

/// One piece of a piecewise transfer, QK_IOC_READ_MEM/WRITE_MEM and their twins.
struct __attribute__((packed)) T_MEM_PIECE_CMD
{
    uint32_t die_index;    // @0
    uint64_t address;      // @4
    uint32_t size;         // @12 at most QK_MEM_PIECE_MAX
    uint64_t host_addr;    // @16
    uint8_t reserved[8];   // @24
};
QK_RECORD_SIZE(T_MEM_PIECE_CMD, 32);
QK_FIELD_AT(T_MEM_PIECE_CMD, address, 4);
QK_FIELD_AT(T_MEM_PIECE_CMD, size, 12);
QK_FIELD_AT(T_MEM_PIECE_CMD, host_addr, 16);

inline constexpr uint32_t QK_MEM_PIECE_MAX = 0x400000;

/// Category record, QK_IOC_SET_CATEGORY.
struct __attribute__((packed)) T_CATEGORY_CMD
{
    uint32_t mode;        // @0
    uint32_t flags;       // @4 2 with mode 3, else 0
    uint32_t dev_id;      // @8
    uint32_t die_id;      // @12
    uint32_t die_index;   // @16
};
QK_RECORD_SIZE(T_CATEGORY_CMD, 20);
QK_FIELD_AT(T_CATEGORY_CMD, die_index, 16);

/// Share-memory read, QK_IOC_SHAREMEM_72 (older drivers take its first 56 bytes).
struct __attribute__((packed)) T_SHAREMEM_CMD
{
    uint8_t reserved0[32];   // @0
    uint32_t die_index;      // @32
    uint32_t max_len;        // @36 what the caller's buffer can take
    uint64_t buf_addr;       // @40
    uint8_t reserved1[24];   // @48
};
QK_RECORD_SIZE(T_SHAREMEM_CMD, 72);
QK_FIELD_AT(T_SHAREMEM_CMD, die_index, 32);
QK_FIELD_AT(T_SHAREMEM_CMD, max_len, 36);
QK_FIELD_AT(T_SHAREMEM_CMD, buf_addr, 40);
static_assert(offsetof(T_SHAREMEM_CMD, buf_addr) + sizeof(uint64_t) <= 56, "the 56-byte form carries the buffer");

/// One reset event: 16 bytes passed through, then the event code.
struct __attribute__((packed)) T_RESET_EVENT
{
    uint8_t data[16];   // @0
    uint32_t code;      // @16
};
QK_RECORD_SIZE(T_RESET_EVENT, 20);
QK_FIELD_AT(T_RESET_EVENT, code, 16);

/// Entries a reset-event list holds; the driver never writes more.
inline constexpr uint32_t QK_RESET_EVENT_MAX = 64;

/// Reset-event list, QK_IOC_RESET_EVENT.
struct __attribute__((packed)) T_RESET_EVENT_LIST
{
    uint32_t count;                              // @0
    T_RESET_EVENT entries[QK_RESET_EVENT_MAX];   // @4
};
QK_RECORD_SIZE(T_RESET_EVENT_LIST, 4 + 20 * QK_RESET_EVENT_MAX);
QK_FIELD_AT(T_RESET_EVENT_LIST, entries, 4);

/// Log-status request, QK_IOC_LOG_STATUS (after category 4).
struct __attribute__((packed)) T_LOG_STATUS_CMD
{
    uint32_t die_index;   // @0
    uint32_t length;      // @4 always 500
    uint32_t flags;       // @8 always 0x80000000
    uint64_t buf_addr;    // @12
};
QK_RECORD_SIZE(T_LOG_STATUS_CMD, 20);
QK_FIELD_AT(T_LOG_STATUS_CMD, buf_addr, 12);

inline constexpr uint32_t QK_LOG_STATUS_LENGTH = 500;
inline constexpr uint32_t QK_LOG_STATUS_FLAGS = 0x80000000;

} // namespace qktools
