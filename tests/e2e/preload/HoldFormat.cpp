// Test-only, preloaded into a program (LD_PRELOAD): once the file named by QKTEST_HOLD_GATE exists, the
// QKTEST_HOLD_FORMAT_AT-th formatting (snprintf, from 1) with the format QKTEST_HOLD_FORMAT is held
// after it has formatted, so that a test can stop a view between two of its writes, with lines
// formatted and not yet written. The hold makes the file QKTEST_HOLD_GATE.held, which the test waits
// for, and lasts while the gate exists, or QKTEST_HOLD_FORMAT_US microseconds when that is set (a
// program's own end held that long past a moment the test cannot see). QKTEST_HOLD_MAIN_ONLY counts
// the main thread's formattings alone.

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_pcGate = nullptr;
const char* g_pcFormat = nullptr;
long g_nAt = 1;
long g_nHoldUs = -1;   // -1: while the gate exists
bool g_bMainOnly = false;
std::atomic<long> g_nSeen{0};

__attribute__((constructor)) void ReadHoldSettings()
{
    g_pcGate = std::getenv("QKTEST_HOLD_GATE");
    g_pcFormat = std::getenv("QKTEST_HOLD_FORMAT");
    if (const char* pcAt = std::getenv("QKTEST_HOLD_FORMAT_AT"))
        g_nAt = std::strtol(pcAt, nullptr, 10);
    if (const char* pcUs = std::getenv("QKTEST_HOLD_FORMAT_US"))
        g_nHoldUs = std::strtol(pcUs, nullptr, 10);
    g_bMainOnly = std::getenv("QKTEST_HOLD_MAIN_ONLY") != nullptr;
}

bool Armed()
{
    return ::access(g_pcGate, F_OK) == 0 && (!g_bMainOnly || ::syscall(SYS_gettid) == ::getpid());
}

void HoldAfter(const char* pcFormat)
{
    if (!g_pcGate || !g_pcFormat || std::strcmp(pcFormat, g_pcFormat) != 0 || !Armed() ||
        g_nSeen.fetch_add(1) + 1 != g_nAt)
        return;
    const std::string strHeld = std::string(g_pcGate) + ".held";
    const int nMark = ::open(strHeld.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (nMark >= 0)
        ::close(nMark);
    if (g_nHoldUs >= 0)
    {
        timespec t{static_cast<time_t>(g_nHoldUs / 1000000), (g_nHoldUs % 1000000) * 1000};
        while (::nanosleep(&t, &t) != 0)
        {
        }
        return;
    }
    while (::access(g_pcGate, F_OK) == 0)   // a signal sent meanwhile is taken before this goes on
        ::usleep(1000);
}

} // namespace

extern "C" int snprintf(char* pcOut, size_t nSize, const char* pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    const int nRet = std::vsnprintf(pcOut, nSize, pcFormat, ap);
    va_end(ap);
    HoldAfter(pcFormat);
    return nRet;
}

// The same call as a fortified build makes it.
extern "C" int __snprintf_chk(char* pcOut, size_t nSize, int, size_t, const char* pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    const int nRet = std::vsnprintf(pcOut, nSize, pcFormat, ap);
    va_end(ap);
    HoldAfter(pcFormat);
    return nRet;
}
