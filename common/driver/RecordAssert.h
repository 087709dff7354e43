#pragma once

#include <bit>
#include <cstddef>
#include <type_traits>

// Records the driver and the firmware define are copied as little-endian bytes; every one pins its
// size and the offsets the other side relies on, so a layout cannot drift between library and sim.
static_assert(std::endian::native == std::endian::little, "records are copied as little-endian bytes");

#ifndef QK_RECORD_SIZE
#define QK_RECORD_SIZE(T, n) static_assert(sizeof(T) == (n) && std::is_trivially_copyable_v<T>, #T " size")
#endif
#ifndef QK_FIELD_AT
#define QK_FIELD_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")
#endif
