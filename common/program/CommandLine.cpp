/*
 * Measures arguments with a bounded strnlen: 4096 bytes pass, 4097 give the argument's position.
 */
#include "program/CommandLine.h"

#include <cstring>

namespace qktools {

int FindOverlongArgument(int argc, char* const argv[]) noexcept
{
    for (int i = 1; argv && i < argc; ++i)
        if (argv[i] && ::strnlen(argv[i], MAX_ARGUMENT_BYTES + 1) > MAX_ARGUMENT_BYTES)
            return i;
    return 0;
}

} // namespace qktools
