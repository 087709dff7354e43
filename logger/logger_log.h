#pragma once

#include "log/LogManager.h"

/// The collector's own messages: "(file:line function)" and the text, printf-style.
/// They pass the process-wide threshold, which main sets together with the collector's
/// console logger, so both stay silent at the same level.
void LoggerLogf(int nLevel, const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));

#define LOGGER_LOG(level, fmt, ...)                                                                                    \
    LoggerLogf((level), "(%s:%d %s)" fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
