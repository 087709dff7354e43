// Test-only, preloaded into a supervising program (LD_PRELOAD): its forked worker stops at its first
// step, the parent-death setting, until the test lets it go. QKTEST_HOLD_WORKER=PATH: the worker
// writes its process id to PATH when it is held and goes on once PATH.release exists. The first
// process to make that setting is the supervisor; any other is one of its workers.
// QKTEST_HOLD_WORKER_AT=eventfd holds the worker instead at its first eventfd call (the wake descriptor
// it makes its own after the fork), once, where its supervisor made the setting before forking it.

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

pid_t g_nSupervisor = 0;
bool g_bHeldAtEventfd = false;

bool HoldAt(const char* pcWhere)
{
    const char* pcAt = std::getenv("QKTEST_HOLD_WORKER_AT");
    return std::string(pcAt ? pcAt : "prctl") == pcWhere;
}

void HoldHere(const char* pcPath)
{
    const std::string strTmp = std::string(pcPath) + ".tmp";
    if (FILE* pf = std::fopen(strTmp.c_str(), "w"))
    {
        std::fprintf(pf, "%d\n", static_cast<int>(::getpid()));
        std::fclose(pf);
        (void)std::rename(strTmp.c_str(), pcPath);   // whole, or not there
    }
    const std::string strRelease = std::string(pcPath) + ".release";
    while (::access(strRelease.c_str(), F_OK) != 0)
        ::usleep(2000);
}

} // namespace

extern "C" int prctl(int nOption, ...)
{
    va_list ap;
    va_start(ap, nOption);
    const unsigned long n2 = va_arg(ap, unsigned long);
    const unsigned long n3 = va_arg(ap, unsigned long);
    const unsigned long n4 = va_arg(ap, unsigned long);
    const unsigned long n5 = va_arg(ap, unsigned long);
    va_end(ap);
    using FnPrctl = int (*)(int, ...);
    static const auto pfnReal = reinterpret_cast<FnPrctl>(::dlsym(RTLD_NEXT, "prctl"));
    const int nRet = pfnReal(nOption, n2, n3, n4, n5);
    const char* pcPath = std::getenv("QKTEST_HOLD_WORKER");
    if (nOption == PR_SET_PDEATHSIG && pcPath != nullptr)
    {
        if (g_nSupervisor == 0)
            g_nSupervisor = ::getpid();
        else if (::getpid() != g_nSupervisor && HoldAt("prctl"))
            HoldHere(pcPath);
    }
    return nRet;
}

extern "C" int eventfd(unsigned int nInit, int nFlags)
{
    using FnEventfd = int (*)(unsigned int, int);
    static const auto pfnReal = reinterpret_cast<FnEventfd>(::dlsym(RTLD_NEXT, "eventfd"));
    const char* pcPath = std::getenv("QKTEST_HOLD_WORKER");
    if (pcPath != nullptr && HoldAt("eventfd") && g_nSupervisor != 0 && ::getpid() != g_nSupervisor &&
        !g_bHeldAtEventfd)
    {
        g_bHeldAtEventfd = true;
        HoldHere(pcPath);
    }
    return pfnReal(nInit, nFlags);
}
