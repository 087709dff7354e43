#pragma once

#include <cstdint>

#include "driver/TransRecords.h"

namespace qktools {

/// The pcie fetch (one query, named by the block's flag). The caller owns the block and its buffers.
/// @return -1 when the node cannot be opened; the negated errno of a failed request (EPERM counts as
/// success); else the driver's errcode when the request returned 0, or the request's positive result.
int qktools_ioctl_pcie_fetch_once(T_SMI_IOCTL_TRANS_DATA* pstData);

/// The smi fetch of one management message: input_buf holds head and payload, output_buf receives the
/// output head and the joined reply data. Judge it by the result, errcode and the output head's flag.
int qktools_ioctl_fetch_once(T_SMI_IOCTL_TRANS_DATA* pstData);
/// The block protocol behind qktools_ioctl_fetch_once.
/// @return -1 (node), -14 (payload not a multiple of 4), -EINVAL for a null block or an input shorter
/// than a head, -EFAULT for an unreadable head, the negated errno of a failed block, else the last
/// request's result.
int qktools_ioctl_fetch_blocks(T_SMI_IOCTL_TRANS_DATA* pstData);

/// One management read (command 0x21) of nLen bytes into pvOut; 0, or -14 for any failure.
int qktools_smi_fetch_buf_once(uint32_t nDieIndex, uint64_t nAddress, void* pvOut, uint32_t nLen, uint32_t nUnit);

/// Copy the 16-byte head into / out of a buffer; 16, or -1 for a null pointer or a buffer below 16.
int qktools_pack_cmdreq(const T_SMI_CMD_REQ* pstReq, void* pvBuf, uint32_t nBufSize);
int qktools_extract_cmdreq(T_SMI_CMD_REQ* pstReq, const void* pvBuf, uint32_t nBufSize);

/// One smi fetch request with the block as given (no cutting, no refill); permissive.
int qktools_smi_fetch_raw(T_SMI_IOCTL_TRANS_DATA* pstData);
int qktools_smi_fetch_raw_fd(int nFd, T_SMI_IOCTL_TRANS_DATA* pstData);

} // namespace qktools
