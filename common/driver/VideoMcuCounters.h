#pragma once

// The video MCUs' busy/total counter pairs in a die's AI-utilisation block (flag 9), and the clock
// slots of the management clock list that pace them.

#include <array>
#include <cstdint>

namespace qktools {

struct T_VIDEO_MCU_PAIR
{
    uint32_t nBusyAt;    // byte offset of the busy count
    uint32_t nTotalAt;   // byte offset of the total count
};

inline constexpr std::array<T_VIDEO_MCU_PAIR, 3> kaKw100VideoDec = {{{184, 188}, {192, 196}, {200, 204}}};
inline constexpr std::array<T_VIDEO_MCU_PAIR, 4> kaKw100VideoEnc = {{{208, 212}, {216, 220}, {224, 228}, {232, 236}}};
inline constexpr std::array<T_VIDEO_MCU_PAIR, 4> kaKx100VideoEnc = {{{56, 60}, {64, 68}, {72, 76}, {80, 84}}};
inline constexpr std::array<T_VIDEO_MCU_PAIR, 2> kaKx100VideoDec = {{{188, 192}, {196, 200}}};

/// Positions of the video clocks in the clock list (kw100: unit 0xFFF, 12 values; kx100: 0x1FFFFFF, 25).
struct T_VIDEO_CLOCK_SLOTS
{
    uint32_t nVclk, nDclk, nEclk;
};
inline constexpr T_VIDEO_CLOCK_SLOTS kKw100VideoClocks{2, 4, 3};
inline constexpr T_VIDEO_CLOCK_SLOTS kKx100VideoClocks{0, 4, 7};

} // namespace qktools
