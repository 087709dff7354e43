#pragma once

#include <cstddef>

namespace qktools {

/// The most an argument of a command line may hold, in bytes: a path's limit. The option parser
/// recurses once per character of an argument, so a much longer one exhausts the stack.
constexpr size_t MAX_ARGUMENT_BYTES = 4096;

/// The position of the first argument after argv[0] longer than MAX_ARGUMENT_BYTES, 0 when none is.
int FindOverlongArgument(int argc, char* const argv[]) noexcept;

} // namespace qktools
