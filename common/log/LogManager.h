#pragma once

#include <cstdio>
#include <string>

#include "log/Owners.h"
#include "log/Singleton.h"

namespace qktools {

/// Thresholds: a message of level L passes when the threshold <= L; 6 silences all.
enum LogLevel : int
{
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARN = 3,
    ERROR = 4,
    FATAL = 5,
    LOG_OFF = 6,
};

/// Name of a level as it appears inside the "[%s:] " prefix; "" outside 0..5.
const char* LogLevelName(int nLevel) noexcept;

class CLogConfig
{
public:
    CLogConfig() = default;
    ~CLogConfig();
    CLogConfig(const CLogConfig&) = delete;
    CLogConfig& operator=(const CLogConfig&) = delete;

    void SetLevel(int nLevel) noexcept { m_nLevel = nLevel; }
    int GetLevel() const noexcept { return m_nLevel; }
    FILE* GetFile() const noexcept { return m_pFile.get(); }

    /// Opens the path for writing and makes it the output; the same path again changes
    /// nothing and returns null; a failed open returns the output to standard output.
    FILE* SetFile(const std::string& strPath);

    /// Ungated word dump to the output stream (standard output without one).
    void PrintWords(const unsigned int* pnWords, int nSize) const;

private:
    int m_nLevel = 0;
    std::string m_strPath;
    FilePtr m_pFile;
};

class CLogManager : public CSingleton<CLogManager>
{
public:
    CLogManager() = default;
    ~CLogManager() override;

    /// The record, created on first use; null only when allocation fails.
    CLogConfig* GetConfig() noexcept;
    int ResetConfig();
    int FreeConfig();

private:
    CLogConfig* m_pConfig = nullptr;
};

/// Current threshold; 6 (silent) when the record cannot be had.
inline int LogThreshold() noexcept
{
    const CLogConfig* pCfg = CLogManager::GetInstance()->GetConfig();
    return pCfg ? pCfg->GetLevel() : LOG_OFF;
}

inline bool LogPasses(int nLevel) noexcept { return LogThreshold() <= nLevel; }

/// Writes "[LEVEL:] " then the formatted text, as one unit, to the output stream.
void LogPrintf(int nLevel, const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));
/// Writes the formatted text and a newline to standard output, as one unit.
void LogLinef(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));

void LogHexDump(int nLevel, const char* pcName, int nLine, const char* pcTitle, const void* pvData, int nSize);
void LogWordDump(int nLevel, const char* pcName, int nLine, const char* pcTitle, const unsigned int* pnWords,
                 int nSize);
void PrintHexDump(const char* pcName, int nLine, const char* pcTitle, const void* pvData, int nSize);

} // namespace qktools

// The level test stands before any formatting: a message that does not pass costs a
// load and a compare. Arguments are printf-style and checked by the compiler.
#define LOG_PRINT(level, ...)                                                                                          \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::qktools::LogPasses(level))                                                                               \
            ::qktools::LogPrintf((level), __VA_ARGS__);                                                                \
    } while (0)

#define LOG_LINE(level, ...)                                                                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::qktools::LogPasses(level))                                                                               \
            ::qktools::LogLinef(__VA_ARGS__);                                                                          \
    } while (0)
