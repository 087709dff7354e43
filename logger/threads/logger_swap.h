#pragma once

#include <shared_mutex>

/// Separates the users of the per-core loggers from their replacement at the day roll:
/// writes and flushes hold it shared for the lookup and the use, the replacement holds it
/// exclusively, so no logger is freed while a worker writes to it.
std::shared_mutex& LoggerSwapMutex() noexcept;
