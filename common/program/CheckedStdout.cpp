#include "program/CheckedStdout.h"
#include "program/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qktools {

namespace {

std::atomic<int> g_nStdoutError{0};
std::atomic<bool> g_bReported{false};
const char* g_pcPrefix = "";

ssize_t WriteStdout(void*, const char* pcData, size_t nLen)
{
    size_t nDone = 0;
    while (nDone < nLen)
    {
        const ssize_t nRet = ::write(STDOUT_FILENO, pcData + nDone, nLen - nDone);
        if (nRet > 0)
        {
            nDone += static_cast<size_t>(nRet);
            continue;
        }
        if (nRet < 0 && errno == EINTR)
            continue;
        int nNone = 0;
        (void)g_nStdoutError.compare_exchange_strong(nNone, nRet < 0 ? errno : EIO);
        return -1;   // the stream marks its error; what it held is dropped
    }
    return static_cast<ssize_t>(nLen);
}

/// A closed descriptor 0-2 is taken by /dev/null opened for reading only.
void HoldClosedStdio() noexcept
{
    for (int nFd = STDIN_FILENO; nFd <= STDERR_FILENO; ++nFd)
    {
        if (::fcntl(nFd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int nNull = ::open("/dev/null", O_RDONLY);   // the lowest free number: nFd itself
        if (nNull >= 0 && nNull != nFd)
            (void)::close(nNull);
    }
}

} // namespace

void WatchStdout(const char* pcPrefix) noexcept
{
    g_pcPrefix = pcPrefix ? pcPrefix : "";
    HoldClosedStdio();
    const cookie_io_functions_t tIo{nullptr, WriteStdout, nullptr, nullptr};
    FILE* pOut = ::fopencookie(nullptr, "w", tIo);
    if (!pOut)
        return;   // the C library's own stream stays: its errors are still seen, only not named
    (void)std::setvbuf(pOut, nullptr, _IOLBF, 0);   // a line reaches a pipe as it is printed
    (void)std::fflush(stdout);
    stdout = pOut;
}

bool StdoutFailed() noexcept
{
    (void)std::fflush(stdout);
    if (!std::ferror(stdout))
        return false;
    // A pipe whose reader went away while SIGPIPE is at its default: the process ends by SIGPIPE
    // after its stop, and that says it as it always has.
    const bool bSaidBySignal = g_nStdoutError.load() == EPIPE && StopSignal() == SIGPIPE;
    if (!bSaidBySignal && !g_bReported.exchange(true))
    {
        const int nErr = g_nStdoutError.load();
        std::fprintf(stderr, "%scannot write to standard output: %s\n", g_pcPrefix,
                     nErr != 0 ? std::strerror(nErr) : "write error");
    }
    return true;
}

} // namespace qktools
