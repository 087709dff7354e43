#pragma once

#include <cstdint>

#include "driver/MemoryRecords.h"

namespace qktools {

/// Switches an open descriptor to a category; permissive. A negative fd gives the negated errno of
/// that moment.
int qktools_set_category(int nFd, T_CATEGORY_CMD* pstCategory);

/// Reads a die's share memory (category 6) into pvBuf, which holds nMaxLen bytes: the 72-byte request
/// form first, the 56-byte one when that fails. @return the data length n (the data moved to the start
/// of pvBuf); 0 when the category cannot be set; -1 without a node or when both forms fail; a negative
/// length from the driver as it is; -EOVERFLOW when the driver reports more than nMaxLen - 4 bytes (the
/// data is then not moved); -EINVAL when nMaxLen cannot even hold the length word.
int qktools_read_device_sharedmem_once(void* pvBuf, uint32_t nMaxLen, uint32_t nDieWord);

/// Share memory (info type 0, die word from the record's second u32, or 0) or per-VF video performance
/// (info type 1). -1 for a null buffer, a zero length or another info type.
int qktools_get_sharememory(uint32_t nDieIndex, int nInfoType, void* pvBuf, uint32_t nMaxLen, const void* pvRecord);

/// Reset events (category 7), filtered in place: 1 keeps codes 0 and 1, 2 keeps 12..47 and 62..70,
/// any other type keeps all. The driver's count is bounded by the list's capacity. Permissive; -1 no node.
int qktools_get_reset_event(T_RESET_EVENT_LIST* pstList, int nFilterType);
/// Raw reset-event buffer after category 7; permissive; 0 without a node.
int qktools_get_reset_event_raw(void* pvBuf);
/// Raw reset-event buffer on the caller's descriptor (no category sent); plain; -1 for a negative fd.
int qktools_get_reset_event_fd(int nFd, void* pvBuf);

/// The die's log status block (category 4) into the buffer at nBufAddr; permissive; -1 no node.
int qktools_get_log_status(uint64_t nBufAddr, uint32_t nDieIndex);
inline int qktools_get_log_status(void* pvBuf, uint32_t nDieIndex)
{
    return qktools_get_log_status(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pvBuf)), nDieIndex);
}

} // namespace qktools
