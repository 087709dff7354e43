// The collectors that TimeLineMonitor initialises, starts and de-initialises, in that order.

#include "TimelineCollectors.h"

#include "CmcuTimeLine.h"
#include "PcieTimeLine.h"
#include "VdspTimeLine.h"

std::vector<T_TIMELINE_COLLECTOR> TimelineCollectors()
{
    return {{"vdsp", &VDSPTimeLine::Init, &VDSPTimeLine::Start, &VDSPTimeLine::Deinit},
            {"cmcu", &CMCUTimeLine::InitOpcodeMap, &CMCUTimeLine::Start, &CMCUTimeLine::ClearOpcodeMap},
            {"pcie", &PCIETimeLine::Init, &PCIETimeLine::Start, &PCIETimeLine::Deinit}};
}
