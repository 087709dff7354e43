// Test-only, preloaded into qklogger (LD_PRELOAD): while the file named by QKTEST_HOLD_GATE exists, a
// write to a core's .bin file is held, so that a test can end the collector at a chosen point of a
// write: before any of its bytes are in the file, or, with QKTEST_HOLD_TORN set, after the first half
// of them (the file then ends in a torn chunk). The first write held makes the file
// QKTEST_HOLD_GATE.held, which the test waits for.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using FnWrite = ssize_t (*)(int, const void*, size_t);

const char* g_pcGate = nullptr;
const char* g_pcName = nullptr;
bool g_bTorn = false;
bool g_bOnce = false;
std::atomic<bool> g_bHeldOne{false};

__attribute__((constructor)) void ReadHoldSettings()
{
    g_pcGate = std::getenv("QKTEST_HOLD_GATE");
    g_pcName = std::getenv("QKTEST_HOLD_NAME");
    g_bTorn = std::getenv("QKTEST_HOLD_TORN") != nullptr;
    g_bOnce = std::getenv("QKTEST_HOLD_ONCE") != nullptr;
}

bool IsHeldFile(int nFd)
{
    char acLink[64];
    std::snprintf(acLink, sizeof acLink, "/proc/self/fd/%d", nFd);
    char acPath[4096];
    const ssize_t n = ::readlink(acLink, acPath, sizeof acPath - 1);
    if (n <= 0)
        return false;
    acPath[n] = '\0';
    if (g_pcName)
        return std::strstr(acPath, g_pcName) != nullptr;
    return n > 4 && std::memcmp(acPath + n - 4, ".bin", 4) == 0;
}

bool GateOpen()
{
    return ::access(g_pcGate, F_OK) != 0;
}

} // namespace

extern "C" ssize_t write(int nFd, const void* pvBuf, size_t nLen)
{
    static const FnWrite s_fnNext = reinterpret_cast<FnWrite>(::dlsym(RTLD_NEXT, "write"));
    if (!g_pcGate || nLen < 2 || GateOpen() || !IsHeldFile(nFd) || (g_bOnce && g_bHeldOne.exchange(true)))
        return s_fnNext(nFd, pvBuf, nLen);
    const ssize_t nFirst = g_bTorn ? s_fnNext(nFd, pvBuf, nLen / 2) : 0;
    const std::string strHeld = std::string(g_pcGate) + ".held";
    const int nMark = ::open(strHeld.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (nMark >= 0)
        ::close(nMark);
    while (!GateOpen())   // the test ends the process here
        ::usleep(1000);
    return g_bTorn ? nFirst : s_fnNext(nFd, pvBuf, nLen);
}
