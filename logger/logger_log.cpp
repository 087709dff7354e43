/*
 * Formats a printf-style message into a fixed stack buffer and passes it on as one line, if its
 * level passes.
 */
#include "logger_log.h"

#include <cstdarg>
#include <cstdio>

void LoggerLogf(int nLevel, const char* pcFormat, ...)
{
    if (!qktools::LogPasses(nLevel))
        return;
    char acText[500];   // longer messages are cut, never spilled
    va_list ap;
    va_start(ap, pcFormat);
    std::vsnprintf(acText, sizeof(acText), pcFormat, ap);
    va_end(ap);
    qktools::LogLinef("%s", acText);
}
