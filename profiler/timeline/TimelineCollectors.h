#pragma once

#include <functional>
#include <string>
#include <vector>

/// One collector as TimeLineMonitor drives it. Each step may be empty.
struct T_TIMELINE_COLLECTOR
{
    std::string strName;
    std::function<int()> fnInit;     // at TimeLineMonitor::Init, in list order
    std::function<int()> fnStart;    // at TimeLineMonitor::Start, in list order; non-zero stops the rest
    std::function<int()> fnDeinit;   // at TimeLineMonitor::Deinit, in list order
};

/// The program's collectors in their start order: VDSP, CMCU, PCIe.
std::vector<T_TIMELINE_COLLECTOR> TimelineCollectors();
