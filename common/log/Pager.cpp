/*
 * Shows a head and a list of lines in the terminal, page by page, and repeats this with fresh
 * lines until stopped or for one round. ShowPaged drives the loop and turns exceptions into -1;
 * ShowOnce asks the source for the lines, splits them by the current terminal height and repeats
 * the head on each page.
 */
#include "log/Pager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "log/LogManager.h"

namespace qktools {

namespace {
// Terminal escape sequences: cursor to row 1, column 1, then erase the whole screen.
constexpr const char* kpcClearScreen = "\x1b[1;1H\x1b[2J";
constexpr size_t kDefaultPageLines = 20;

size_t PageLines(size_t nHeadLines)
{
    struct winsize stSize = {};
    size_t nLines = 0;
    // The test comes before the unsigned subtraction, which would otherwise wrap. With 24 rows and
    // 3 head lines a page has 24 - 3 - 2 = 19 lines.
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &stSize) == 0 && stSize.ws_row > nHeadLines + 1)
        nLines = stSize.ws_row - nHeadLines - 2;
    // Never returns 0, because the result is used as a divisor for the page numbers.
    return nLines == 0 ? kDefaultPageLines : nLines;
}

void PrintLines(const std::vector<std::string>& vecLines)
{
    for (const std::string& strLine : vecLines)
    {
        std::fwrite(strLine.data(), 1, strLine.size(), stdout);
        std::fputc('\n', stdout);
    }
}

void PrintIndicator(size_t nPage, size_t nLines, size_t nPageLines)
{
    const size_t nPages = nLines / nPageLines + (nLines % nPageLines ? 1 : 0);
    std::printf("<%zu/%zu>\n", nPage + 1, nPages);
}

void Wait(int nSeconds)
{
    // The page may still sit in the stdio buffer, so it is flushed before the sleep.
    std::fflush(stdout);
    if (nSeconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
}

void ShowOnce(const std::vector<std::string>& vecHead, const PagerSource& fnSource, int nIntervalSeconds,
              int nNoClear)
{
    // Called before the screen is cleared: the previous page stays visible while the source works
    // or if it throws.
    const std::vector<std::string> vecBody = fnSource(0);
    if (nNoClear == 0)
        std::fputs(kpcClearScreen, stdout);
    size_t nPageLines = PageLines(vecHead.size());
    PrintLines(vecHead);
    size_t nPage = 0;
    size_t nOnPage = 0;
    for (size_t i = 0; i < vecBody.size(); ++i)
    {
        // Tested before a line is printed, not after, so a body of exactly one page does not open
        // an empty second one.
        if (nOnPage == nPageLines)
        {
            PrintIndicator(nPage, vecBody.size(), nPageLines);
            Wait(nIntervalSeconds);
            std::fputs(kpcClearScreen, stdout);
            nPageLines = PageLines(vecHead.size());
            nPage = i / nPageLines;
            PrintLines(vecHead);
            nOnPage = 0;
        }
        std::fwrite(vecBody[i].data(), 1, vecBody[i].size(), stdout);
        std::fputc('\n', stdout);
        ++nOnPage;
    }
    PrintIndicator(nPage, vecBody.size(), nPageLines);
    std::fflush(stdout);
}
} // namespace

int ShowPaged(const std::vector<std::string>& vecHead, const PagerSource& fnSource, int nIntervalSeconds, bool bOnce,
              int nNoClear)
{
    if (!fnSource)
        return -1;
    try
    {
        std::fflush(stdin); // glibc drops typed-ahead input
        for (;;)
        {
            ShowOnce(vecHead, fnSource, nIntervalSeconds, nNoClear);
            if (bOnce)
                return 0;
            Wait(nIntervalSeconds);
        }
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "pager source failed: %s\n", e.what());
    }
    catch (...)
    {
        // The source is the caller's: whatever it throws ends the pager with -1, never the program.
        LOG_PRINT(ERROR, "pager source failed\n");
    }
    return -1;
}

} // namespace qktools
