#pragma once

#include <cstdint>

namespace qktools {

// Reads through the pcie fetch that need no device object.

/// Version text of the die nDieIndex into the first 4,096 bytes of pvBuf.
/// @return the fetch result; -5 for a null buffer or nLen below 4,096; -6 when the fetch fails.
int qktools_get_version_info(int nDieIndex, void* pvBuf, uint32_t nLen);
/// Guest driver version of the die into the first 2,048 bytes of pvBuf; -5 below 2,048, -6 as above.
int qktools_get_guest_driver_version(int nDieIndex, void* pvBuf, uint32_t nLen);
/// The production version text, NUL-terminated, into pcBuf (nLen bytes, cleared first).
/// @return the fetch result; -5 for a null buffer or nLen below 64; -6 when the fetch fails or the
/// text does not fit (a reply without a terminator in its 4,096 bytes never fits).
int qktools_get_production_version(char* pcBuf, uint32_t nLen);
/// The device id answer of the fetch into *pnId; -5 for a null pointer, -6 when the fetch fails.
int qktools_get_device_id(int nDevice, uint32_t* pnId);

} // namespace qktools
