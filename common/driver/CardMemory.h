#pragma once

#include <cstdint>

namespace qktools {

/// DMA transfers between a die's memory and a host buffer. The driver's capability word (both low
/// bits set) chooses the driver-copy path, else the dma-buf path. 0 or the driver's non-negative
/// result; -1 for bad arguments or no node; the failing request's negative result otherwise.
int qktools_dma_read(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
/// Address and length must be multiples of 4 KiB.
int qktools_dma_write(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_dma_trans_read(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_dma_trans_write(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);

/// Piecewise transfers of at most 4 MiB per request; any buffer alignment, length a multiple of 4.
int qktools_read_mem(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_write_mem(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_read_mem2(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_write_mem2(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);

} // namespace qktools
