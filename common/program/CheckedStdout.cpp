#include "program/CheckedStdout.h"
#include "program/StopSignals.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qktools {

namespace {

std::atomic<int> g_nStdoutError{0};
std::atomic<bool> g_bReported{false};
const char* g_pcPrefix = "";
std::atomic<bool> g_bPipe{false};         // standard output is a pipe or socket: a write waits for room first
std::atomic<bool> g_bGaveUp{false};       // a stop gave up a blocked write: what follows is not written
std::atomic<uint64_t> g_nNotWritten{0};   // bytes not written since
std::atomic<bool> g_bSaidGaveUp{false};

/// What is left of a write a stop gave up: counted, and taken as written so that the stream keeps no
/// error (the stop's status is kept).
ssize_t GiveUp(size_t nLeft, size_t nLen) noexcept
{
    g_bGaveUp.store(true);
    g_nNotWritten.fetch_add(nLeft);
    return static_cast<ssize_t>(nLen);
}

ssize_t WriteStdout(void*, const char* pcData, size_t nLen)
{
    if (g_bGaveUp.load())
        return GiveUp(nLen, nLen);
    size_t nDone = 0;
    while (nDone < nLen)
    {
        size_t nPiece = nLen - nDone;
        if (g_bPipe.load())
        {
            // A reader that reads no more must not hold a stop: the write waits for room or for a
            // stop signal, and a piece of at most PIPE_BUF bytes never blocks once there is room.
            pollfd atPoll[2] = {{STDOUT_FILENO, POLLOUT, 0}, {StopSignalFd(), POLLIN, 0}};
            if (::poll(atPoll, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
            }
            else if (!(atPoll[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)))
                return GiveUp(nLen - nDone, nLen);
            if (nPiece > PIPE_BUF)
            {
                // Whole lines where they fit: a write given up leaves no half line behind.
                const void* pvLast = ::memrchr(pcData + nDone, '\n', PIPE_BUF);
                const char* pcLast = static_cast<const char*>(pvLast);
                nPiece = pcLast ? static_cast<size_t>(pcLast - (pcData + nDone)) + 1 : PIPE_BUF;
            }
        }
        const ssize_t nRet = ::write(STDOUT_FILENO, pcData + nDone, nPiece);
        if (nRet > 0)
        {
            nDone += static_cast<size_t>(nRet);
            // A terminal's write that the stop's signal cut short (it had written part of the piece)
            // comes back short instead of failing with EINTR: the rest would block for good.
            if (static_cast<size_t>(nRet) < nPiece && StopSignal() != 0)
                return GiveUp(nLen - nDone, nLen);
            continue;
        }
        if (nRet < 0 && errno == EINTR)
        {
            if (StopSignal() != 0)
                return GiveUp(nLen - nDone, nLen);   // a terminal held by flow control, say
            continue;
        }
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
    struct stat tStat{};
    g_bPipe.store(::fstat(STDOUT_FILENO, &tStat) == 0 && (S_ISFIFO(tStat.st_mode) || S_ISSOCK(tStat.st_mode)));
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
    if (g_bGaveUp.load() && !g_bSaidGaveUp.exchange(true))
        std::fprintf(stderr,
                     "%soutput not written: the run stopped while standard output's reader took nothing; %" PRIu64
                     " bytes were not written\n",
                     g_pcPrefix, g_nNotWritten.load());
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
