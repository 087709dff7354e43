#include "TimelineExit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void ExitWithCause(int nCode)
{
    std::printf("\npid %d exit. cause code: %d .\n", static_cast<int>(::getpid()), nCode);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(nCode & 0xFF);
}
