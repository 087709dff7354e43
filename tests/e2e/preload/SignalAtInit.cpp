// Test-only, preloaded into a program (LD_PRELOAD): the program sends itself SIGTERM from inside its
// own static initialisers, at the first one that registers a destructor (__cxa_atexit with the
// program's own handle), which is after the program's first initialiser and before main. A program
// whose stop handlers are in place by then takes it as a stop; else its default action ends it.
// QKTEST_SIGNAL_AT_INIT=1 arms it, once.

#include <dlfcn.h>
#include <elf.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool g_bSent = false;

/// The base of the object that holds pvAddr; null when none does.
const void* ObjectOf(const void* pvAddr)
{
    Dl_info tInfo{};
    return ::dladdr(pvAddr, &tInfo) != 0 ? tInfo.dli_fbase : nullptr;
}

bool IsTheProgramsOwn(const void* pvDso)
{
    const void* pvProgram = ObjectOf(reinterpret_cast<const void*>(::getauxval(AT_PHDR)));
    return pvProgram != nullptr && ObjectOf(pvDso) == pvProgram;
}

} // namespace

extern "C" int __cxa_atexit(void (*pfnFunc)(void*), void* pvArg, void* pvDso)
{
    using FnAtexit = int (*)(void (*)(void*), void*, void*);
    static const auto pfnReal = reinterpret_cast<FnAtexit>(::dlsym(RTLD_NEXT, "__cxa_atexit"));
    if (!g_bSent && pvDso != nullptr && IsTheProgramsOwn(pvDso))
    {
        const char* pcArm = std::getenv("QKTEST_SIGNAL_AT_INIT");
        if (pcArm != nullptr && std::strcmp(pcArm, "1") == 0)
        {
            g_bSent = true;
            (void)::kill(::getpid(), SIGTERM);
        }
    }
    return pfnReal(pfnFunc, pvArg, pvDso);
}
