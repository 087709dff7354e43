#pragma once

#include <string>

/// Adds to the timeline collectors one that emits the events of the JSON array file once at start.
void AddCannedTimelineCollector(const std::string& strEventsPath);
