#pragma once

#include <cstdint>

namespace qktools {

/// DMA transfers between a die's memory and a host buffer. The driver's capability word (both low
/// bits set) chooses the driver-copy path, else the dma-buf path. 0 or the driver's non-negative
/// result; -1 for bad arguments or no node; the failing request's negative result otherwise.
/// A read on the dma-buf path keeps its buffer mapped for the die's next read (the DMA start then
/// names the read's own page-rounded size, at most the buffer's); a failed read keeps none.
/// Safe to call from several threads at once.
int qktools_dma_read(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
/// Address and length must be multiples of 4 KiB.
int qktools_dma_write(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);
/// A span of whole pages is copied by the driver straight into pvBuf (on a failure its content is
/// then undefined); any other goes through a page-rounded bounce buffer kept by the thread.
int qktools_dma_trans_read(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_dma_trans_write(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);

/// Releases the dma-bufs kept mapped between reads; the next read allocates afresh. Done when the
/// device model starts or is taken down and when a change of cards is seen; a process done with
/// card memory may call it.
void qktools_dma_release_buffers();

/// Piecewise transfers of at most 4 MiB per request; any buffer alignment, length a multiple of 4.
int qktools_read_mem(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_write_mem(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_read_mem2(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex);
int qktools_write_mem2(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex);

} // namespace qktools
