#pragma once

#include "log/Log4CxxManager.h"
#include "log/LogManager.h"

/// The collector's own messages go to the default logger, "(file:line function)" first.
template <class... Args>
void LoggerLog(int nLevel, const char* pcFormat, const Args&... args) noexcept
{
    try
    {
        if (qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger())
            pLog->Log(nLevel, pcFormat, args...);
    }
    catch (...)
    {
        // a message never ends its caller
    }
}

/// Never called: lets the compiler check each message's format against its arguments.
inline void LoggerFormatCheck(const char* /*pcFormat*/, ...) __attribute__((format(printf, 1, 2)));
inline void LoggerFormatCheck(const char* /*pcFormat*/, ...) {}

#define LOGGER_LOG(level, fmt, ...)                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        if (false)                                                                                                     \
            LoggerFormatCheck("(%s:%d %s)" fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__);         \
        LoggerLog((level), "(%s:%d %s)" fmt, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__);            \
    } while (0)
