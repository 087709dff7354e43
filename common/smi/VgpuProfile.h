#pragma once

// vGPU profile names: by the card's DDR size and the number of enabled VFs.

#include <cstdint>

namespace qktools {

inline constexpr uint64_t QK_DDR_24G = 0x600000000ULL;
inline constexpr uint64_t QK_DDR_32G = 0x800000000ULL;
inline constexpr uint64_t QK_DDR_64G = 0x1000000000ULL;
inline constexpr uint32_t QK_VGPU_PROFILE_ROWS = 8;   // 0 to 7 enabled VFs

/// The profile a card of nCardDdrSize bytes offers with nVfNumber VFs enabled; "N/A" for a DDR size
/// without a table (logged) and for a VF count past the table.
const char* VgpuProfileName(uint64_t nCardDdrSize, uint32_t nVfNumber);
/// The vGPU type shown beside the name: the same table.
const char* VgpuProfileType(uint64_t nCardDdrSize, uint32_t nVfNumber);

} // namespace qktools
