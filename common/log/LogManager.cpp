/*
 * Writes log lines and memory dumps through stdio. LogPrintf and CLogConfig::PrintWords go to the
 * file opened with SetFile, or to standard output without one; the other writers go straight to
 * standard output. The singleton manager owns the configuration record, builds it on first request
 * and lends out bare pointers, which end with ResetConfig or FreeConfig. Writers hold the stream's
 * lock from the first to the last piece of their output, so a dump made of many printf calls comes
 * out in one block.
 */
#include "log/LogManager.h"

#include <cctype>
#include <cstdarg>
#include <new>

namespace qktools {

namespace {
constexpr char kacLevelNames[6][16] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Holds the C stream lock over a multi-call write so concurrent lines stay whole.
class CStreamLock
{
public:
    // flockfile counts nested locks of one thread, so the stdio calls made under this lock can
    // take it again without blocking.
    explicit CStreamLock(FILE* pFile) noexcept : m_pFile(pFile) { ::flockfile(m_pFile); }
    ~CStreamLock() { ::funlockfile(m_pFile); }
    CStreamLock(const CStreamLock&) = delete;
    CStreamLock& operator=(const CStreamLock&) = delete;

private:
    FILE* m_pFile;
};

FILE* OutputStream() noexcept
{
    const CLogConfig* pCfg = CLogManager::GetInstance()->GetConfig();
    FILE* pFile = pCfg ? pCfg->GetFile() : nullptr;
    return pFile ? pFile : stdout;
}

// Takes unsigned char because isprint is defined for that range and EOF; a byte of 0x80 in a
// signed char would reach it as a negative number.
char Printable(unsigned char c) noexcept { return std::isprint(c) ? static_cast<char>(c) : '.'; }
} // namespace

const char* LogLevelName(int nLevel) noexcept
{
    return (nLevel >= 0 && nLevel < 6) ? kacLevelNames[nLevel] : "";
}

CLogConfig::~CLogConfig() = default;

FILE* CLogConfig::SetFile(const std::string& strPath)
{
    // Mode "w" truncates, so opening the current path again would wipe what has been logged to it.
    if (strPath == m_strPath)
        return nullptr;
    m_pFile.reset();
    m_strPath = strPath;
    m_pFile.reset(std::fopen(strPath.c_str(), "w"));
    return m_pFile.get();
}

void CLogConfig::PrintWords(const unsigned int* pnWords, int nSize) const
{
    FILE* pOut = m_pFile ? m_pFile.get() : stdout;
    CStreamLock oLock(pOut);
    // nSize counts bytes, and a trailing partial word is dropped: 10 bytes print two words, since
    // 4*2+4 = 12 exceeds 10. The long long product cannot overflow for sizes near INT_MAX.
    for (int i = 0; pnWords && 4LL * i + 4 <= nSize; ++i)
    {
        if (i == 0)
            std::fprintf(pOut, "[%08llx] ", 0ULL);
        else if (i % 8 == 0)
            std::fprintf(pOut, "\n[%08llx] ", 4ULL * static_cast<unsigned>(i));
        std::fprintf(pOut, "%08x ", pnWords[i]);
    }
    std::fputc('\n', pOut);
}

CLogManager::~CLogManager()
{
    delete m_pConfig;
}

CLogConfig* CLogManager::GetConfig() noexcept
{
    if (!m_pConfig)
        m_pConfig = new (std::nothrow) CLogConfig();
    return m_pConfig;
}

// Deleting the old record closes its log file; the new one starts at level 0 with no file.
int CLogManager::ResetConfig()
{
    delete m_pConfig;
    m_pConfig = new (std::nothrow) CLogConfig();
    return 0;
}

int CLogManager::FreeConfig()
{
    delete m_pConfig;
    // Null makes the next GetConfig build a new record and keeps the destructor from deleting the
    // old one twice.
    m_pConfig = nullptr;
    return 0;
}

void LogPrintf(int nLevel, const char* pcFormat, ...)
{
    // Looked up once, so that the lock, the prefix and the text use the same stream.
    FILE* pOut = OutputStream();
    CStreamLock oLock(pOut);
    std::fprintf(pOut, "[%s:] ", LogLevelName(nLevel));
    va_list ap;
    va_start(ap, pcFormat);
    std::vfprintf(pOut, pcFormat, ap);
    va_end(ap);
}

void LogLinef(const char* pcFormat, ...)
{
    CStreamLock oLock(stdout);
    va_list ap;
    va_start(ap, pcFormat);
    std::vprintf(pcFormat, ap);
    va_end(ap);
    std::putchar('\n');
}

void LogHexDump(int nLevel, const char* pcName, int nLine, const char* pcTitle, const void* pvData, int nSize)
{
    if (!LogPasses(nLevel))
        return;
    const auto* pb = static_cast<const unsigned char*>(pvData);
    if (!pb)
        nSize = 0;
    CStreamLock oLock(stdout);
    std::printf("\n (%s # %d) %s  buf_size_byte=%d\n", pcName ? pcName : "", nLine, pcTitle ? pcTitle : "", nSize);
    // Room for the sixteen characters of one row's text column and the terminator.
    char acColumn[17] = {};
    int nCol = 0;
    for (int i = 0; i < nSize; ++i)
    {
        if (i % 16 == 0)
        {
            if (i > 0)
            {
                // The text column stands behind its row's hex bytes, so it is printed when the
                // next row begins; the last row's follows after the loop.
                std::printf("        %s", acColumn);
                nCol = 0;
                acColumn[0] = '\0';
            }
            std::printf("\n[%08llx] ", static_cast<unsigned long long>(i));
        }
        if (i % 4 == 0)
            std::putchar(' ');
        std::printf("%02x ", pb[i]);
        acColumn[nCol++] = Printable(pb[i]);
        acColumn[nCol] = '\0';
    }
    std::printf("        %s", acColumn);
    std::printf("\n\n");
}

void LogWordDump(int nLevel, const char* pcName, int nLine, const char* pcTitle, const unsigned int* pnWords,
                 int nSize)
{
    if (!LogPasses(nLevel))
        return;
    if (!pnWords)
        nSize = 0;
    CStreamLock oLock(stdout);
    std::printf("\n (%s # %d) %s  buf_size_byte=%d\n", pcName ? pcName : "", nLine, pcTitle ? pcTitle : "", nSize);
    for (int i = 0; 4LL * i + 4 <= nSize; ++i)
    {
        if (i % 8 == 0)
            std::printf("\n[%08llx] ", 4ULL * static_cast<unsigned>(i));
        std::printf("%08x ", pnWords[i]);
    }
    std::printf("\n\n");
}

void PrintHexDump(const char* pcName, int nLine, const char* pcTitle, const void* pvData, int nSize)
{
    const auto* pb = static_cast<const unsigned char*>(pvData);
    if (!pb)
        nSize = 0;
    CStreamLock oLock(stdout);
    std::printf("\n(%s # %d) %s buf_size_byte=%d\n", pcName ? pcName : "", nLine, pcTitle ? pcTitle : "", nSize);
    std::printf("\n        ");
    for (int k = 0; k < 8; ++k)
    {
        if (k == 4)
            std::putchar(' ');
        std::printf("   +%d", k);
    }
    for (int j = 0; j < nSize; ++j)
    {
        // The gap comes before the row break: at j = 4 it splits the row in two halves, at j = 8
        // it ends the old row before the next offset is printed.
        if (j % 4 == 0)
            std::putchar(' ');
        if (j % 8 == 0)
            std::printf("\n[%08x] ", static_cast<unsigned>(j));
        std::printf("%02X ", pb[j]);
    }
    std::printf("\n----------------------------------------------\n");
}

} // namespace qktools
