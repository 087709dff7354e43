// The collectors that TimeLineMonitor initialises, starts and de-initialises, in that order.
// The VDSP, CMCU and PCIe collectors register here.

#include "TimelineCollectors.h"

std::vector<T_TIMELINE_COLLECTOR> TimelineCollectors()
{
    return {};
}
