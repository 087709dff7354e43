#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qktools {

/// Runs a program without a shell: vArgs[0] is looked up on PATH and vArgs is its argument vector
/// as given, so no argument is ever parsed as shell text. Its standard input is /dev/null, its
/// standard error discarded; up to nMaxBytes of its standard output land in strOut (the rest is
/// read and dropped, so the program never blocks on a full pipe).
/// @return 0 when it ran, with its exit status in *pnStatus (-1 when a signal ended it);
/// -errno when it could not be started (-ENOENT when it is not installed), or -EINVAL for no program.
int RunProgramOutput(const std::vector<std::string>& vArgs, std::string& strOut, size_t nMaxBytes, int* pnStatus);

} // namespace qktools
