/*
 * Formats memory as hex text on standard output, as single bytes beside their characters or as
 * 32-bit words in the host's byte order, holding the stdout lock for the whole dump.
 */
#include "log/ByteDump.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qktools {

namespace {

// Holds stdout's lock over a dump so that lines of concurrent dumps do not interleave.
class CStdoutLock
{
public:
    // The lock is recursive per thread, so the printf calls made while it is held do not block.
    CStdoutLock() noexcept { ::flockfile(stdout); }
    ~CStdoutLock() { ::funlockfile(stdout); }
    CStdoutLock(const CStdoutLock&) = delete;
    CStdoutLock& operator=(const CStdoutLock&) = delete;
};

} // namespace

void PrintHexAsciiDump(const uint8_t* data, int len)
{
    if (data == nullptr || len <= 0)
        return;
    CStdoutLock oLock;
    for (int nLine = 0; nLine < len; nLine += 16)
    {
        char acHex[16 * 3 + 1] = {};
        char acText[16 + 1] = {};
        const int nCount = len - nLine < 16 ? len - nLine : 16;
        for (int i = 0; i < nCount; ++i)
        {
            const unsigned char c = data[nLine + i];
            // Each cell's NUL is overwritten by the next cell; the last one, at offset 45, has
            // exactly the 4 bytes it needs.
            std::snprintf(acHex + 3 * i, sizeof acHex - 3 * i, "%02x ", c);
            acText[i] = std::isprint(c) ? static_cast<char>(c) : '.';
        }
        char acLine[128];
        std::snprintf(acLine, sizeof acLine, "%-64s%s \n", acHex, acText);
        std::printf("%s", acLine);
    }
}

void PrintWordDump(const char* title, const void* data, int len)
{
    CStdoutLock oLock;
    std::printf("\n%s\n", title ? title : "");
    const auto* pc = static_cast<const uint8_t*>(data);
    // A trailing part word is not shown: a len of 10 gives 2 words. A null pointer gives none,
    // leaving just the title and the ending.
    const int nWords = (pc != nullptr && len > 0) ? len / 4 : 0;
    for (int i = 0; i < nWords; ++i)
    {
        if (i % 8 == 0)
            std::printf("\n[%08lx] ", 4UL * static_cast<unsigned long>(i));
        uint32_t nWord;   // the buffer need not be word-aligned
        std::memcpy(&nWord, pc + 4 * i, sizeof nWord);
        std::printf("%08x ", nWord);
    }
    std::printf("%s\n", "\n");
}

} // namespace qktools
