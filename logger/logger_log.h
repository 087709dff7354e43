#pragma once

#include <cstdio>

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

/// How an operation's boundary tells of the exception it caught before it returns its failure value.
enum class EAbnormalReturn
{
    Log,         // "(file:line function) the function is abnomal return. " at ERROR
    LogBare,     // the same without the trailing blank, as the teardowns have always logged it
    Print,       // "the function is abnomal return. " on standard output, no line break
    PrintLine,   // the same ended by a line break
};

/// The one home of the boundary's text; its misspelling is the tool's own and stays.
inline void AbnormalReturn(EAbnormalReturn eHow, const char* pcFile, int nLine, const char* pcFunc) noexcept
{
    static constexpr const char* kpcText = "the function is abnomal return.";
    switch (eHow)
    {
    case EAbnormalReturn::Log:
    case EAbnormalReturn::LogBare:
        LoggerLog(qktools::ERROR, "(%s:%d %s) %s%s", pcFile, nLine, pcFunc, kpcText,
                  eHow == EAbnormalReturn::Log ? " " : "");
        break;
    case EAbnormalReturn::Print:
    case EAbnormalReturn::PrintLine:
        std::printf("%s %s", kpcText, eHow == EAbnormalReturn::PrintLine ? "\n" : "");
        break;
    }
}

#define LOGGER_ABNORMAL_RETURN(how) AbnormalReturn(EAbnormalReturn::how, __FILE_NAME__, __LINE__, __func__)
