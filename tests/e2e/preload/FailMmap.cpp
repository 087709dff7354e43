// Test-only, preloaded into a program (LD_PRELOAD): a mapping fails as it does on a machine out of
// memory. QKTEST_FAIL_MMAP="N" makes every mmap of exactly N bytes fail with ENOMEM; other lengths
// map as always, so that one buffer of a known size can be refused.

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>

namespace {

using FnMmap = void* (*)(void*, size_t, int, int, int, off_t);

size_t g_nFail = 0;   // none

// Read once the program's environment is there: a sanitizer's runtime maps memory before it is.
__attribute__((constructor)) void ReadFailLength()
{
    const char* pc = std::getenv("QKTEST_FAIL_MMAP");
    g_nFail = pc ? static_cast<size_t>(std::strtoull(pc, nullptr, 10)) : 0;
}

} // namespace

extern "C" void* mmap(void* pvAddr, size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset) noexcept
{
    static const FnMmap s_fnNext = reinterpret_cast<FnMmap>(::dlsym(RTLD_NEXT, "mmap"));
    if (!s_fnNext || (g_nFail != 0 && nLen == g_nFail))
    {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return s_fnNext(pvAddr, nLen, nProt, nFlags, nFd, nOffset);
}
