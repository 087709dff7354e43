#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace qktools {

/// Calendar date and time of an instant (ns since the epoch) at UTC+8, every number
/// without padding: "2023/11/15 6:13:20.123456789" (the fraction is the ns count).
std::string NsToTimeString(int64_t nNs);

/// Prints "name: ( ns ns) : <NsToTimeString>" and a newline; ns 0 means now.
/// @return the instant used.
uint64_t PrintTimeNs(const std::string& strName, uint64_t nNs);

/// The standard text of a thread id ("thread::id of a non-executing thread" for none).
std::string ThreadIdString(const std::thread::id& oId);
/// ThreadIdString as a number; throws std::invalid_argument for the id of no thread.
uint64_t ThreadIdNumber(const std::thread::id& oId);

/// Now in UTC as "%Y-%m-%d-%H-%M-%S".
std::string UtcTimeStamp();
/// Now in local time as "YYYY-MM-DD hh:mm:ss.mmm".
std::string LocalTimeMs();

} // namespace qktools
