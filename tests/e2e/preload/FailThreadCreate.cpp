// Test-only, preloaded into a program (LD_PRELOAD): thread creation fails as it does on a machine out
// of threads or memory. QKTEST_FAIL_THREAD="D:N" makes the Nth pthread_create (from 1) of every thread
// at depth D fail with EAGAIN; the main thread is at depth 0, a thread it starts at 1, and so on.
// Counting per thread, not per process, names the same call however the threads interleave.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

using FnPthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct T_FAIL_RULE
{
    int nDepth = -1;   // none
    int nCall = 0;
};

struct T_THREAD_START
{
    void* (*fnStart)(void*);
    void* pvArg;
    int nDepth;
};

thread_local int t_nDepth = 0;
thread_local int t_nCalls = 0;

T_FAIL_RULE ReadRule()
{
    T_FAIL_RULE t;
    const char* pc = std::getenv("QKTEST_FAIL_THREAD");
    if (!pc || std::sscanf(pc, "%d:%d", &t.nDepth, &t.nCall) != 2)
        t.nDepth = -1;
    return t;
}

void* StartAtDepth(void* pv)
{
    const T_THREAD_START t = *static_cast<T_THREAD_START*>(pv);
    std::free(pv);
    t_nDepth = t.nDepth;
    return t.fnStart(t.pvArg);
}

} // namespace

extern "C" int pthread_create(pthread_t* pThread, const pthread_attr_t* pAttr, void* (*fnStart)(void*), void* pvArg)
{
    static const FnPthreadCreate s_fnNext = reinterpret_cast<FnPthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    static const T_FAIL_RULE s_tRule = ReadRule();
    if (!s_fnNext)
        return EAGAIN;
    if (t_nDepth == s_tRule.nDepth && ++t_nCalls == s_tRule.nCall)
        return EAGAIN;
    auto* pStart = static_cast<T_THREAD_START*>(std::malloc(sizeof(T_THREAD_START)));
    if (!pStart)
        return EAGAIN;
    *pStart = T_THREAD_START{fnStart, pvArg, t_nDepth + 1};
    const int nRet = s_fnNext(pThread, pAttr, &StartAtDepth, pStart);
    if (nRet != 0)
        std::free(pStart);
    return nRet;
}
