/*
 * Stores an exception's message and turns the call stack at its construction into text, one line
 * per frame. Both constructors end in the same capture, which prefers a demangled C++ name and
 * falls back to the raw symbol line.
 */
#include "log/TextException.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>

#include "log/Owners.h"

namespace qktools {

namespace {
constexpr int kMaxFrames = 200;
} // namespace

CTextException::CTextException(const char* pcText) : m_strMessage(pcText ? pcText : "")
{
    CaptureStackTrace();
}

CTextException::CTextException(const std::string& strText) : m_strMessage(strText)
{
    CaptureStackTrace();
}

void CTextException::CaptureStackTrace()
{
    void* apvFrames[kMaxFrames];
    const int nFrames = ::backtrace(apvFrames, kMaxFrames);
    // One malloc block holds the pointer array and its strings, so freeing the array frees the
    // lines too.
    MallocPtr<char*> pLines(::backtrace_symbols(apvFrames, nFrames));
    if (!pLines)
        return;

    for (int i = 0; i < nFrames; ++i)
    {
        const char* pcLine = pLines.get()[i];
        char acName[128] = {};
        bool bDone = false;
        // From "app(_ZN1A1fEv+0x1c)" this skips "app", then "(", and keeps "_ZN1A1fEv". A line
        // without an underscore after the parenthesis yields no name and takes the fallback.
        if (std::sscanf(pcLine, "%*[^(]%*[^_]%127[^)+]", acName) == 1)
        {
            int nStatus = -1;
            MallocPtr<char> pDemangled(abi::__cxa_demangle(acName, nullptr, nullptr, &nStatus));
            if (nStatus == 0 && pDemangled)
            {
                m_strStackTrace += pDemangled.get();
                bDone = true;
            }
        }
        if (!bDone)
        {
            char acToken[128] = {};
            if (std::sscanf(pcLine, "%127s", acToken) == 1)
                m_strStackTrace += acToken;
            else
                m_strStackTrace += pcLine;
        }
        m_strStackTrace += '\n';
    }
}

} // namespace qktools
