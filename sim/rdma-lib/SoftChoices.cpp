// What the device chose for this process and kept: where its threads ran, whether the kernel granted
// their short time slices, how the pages of the regions were made present and where the largest
// region lies in its 2 MiB page (and whether huge pages back it). A size that runs at half speed for
// a whole process and at full speed in the next one is told apart by these; with QKSIM_RDMA_CHOICES
// naming a file, each context appends one line on closing, for a bench to print beside its figures.
#include "SoftDevice.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace qksoftrdma
{
namespace
{
std::atomic<int> g_nSlice{-1};            // 1 granted, 0 refused, -1 never asked
std::atomic<int> g_nPinned{-1};           // E_PINNED of the largest region
std::atomic<size_t> g_nLargest{0};
std::atomic<uintptr_t> g_nLargestAt{0};
std::atomic<int> g_nProgressCpu{-1};
std::atomic<int> g_nSendCpu{-1};
std::atomic<uint32_t> g_nMoves{0};

// "cpu N (core C)", or what stands for a thread that never ran.
std::string Where(int nCpu)
{
    if (nCpu < 0) return "idle";
    std::string s = "cpu " + std::to_string(nCpu) + " (core ";
    std::ifstream oIn("/sys/devices/system/cpu/cpu" + std::to_string(nCpu) + "/topology/core_id");
    std::string strCore;
    return s + (oIn >> strCore ? strCore : "?") + ")";
}

// Huge-page bytes of the mapping that holds nAt, from the process's own map.
std::string HugeKb(uintptr_t nAt)
{
    std::ifstream oIn("/proc/self/smaps");
    bool bIn = false;
    for (std::string s; std::getline(oIn, s);)
    {
        unsigned long long nFrom = 0, nTo = 0;
        if (std::sscanf(s.c_str(), "%llx-%llx ", &nFrom, &nTo) == 2 && s.find(':') > s.find(' '))
            bIn = nAt >= nFrom && nAt < nTo;
        else if (bIn && s.rfind("AnonHugePages:", 0) == 0)
            return std::to_string(std::strtoull(s.c_str() + 14, nullptr, 10));
    }
    return "?";
}

const char* PinnedName(int n)
{
    switch (n)
    {
    case PINNED_WRITE: return "write";
    case PINNED_READ: return "read";
    case PINNED_NONE: return "none";
    default: return "-";
    }
}
}  // namespace

void NoteSlice(bool bGranted) { g_nSlice.store(bGranted ? 1 : 0, std::memory_order_relaxed); }
void NoteMove() { g_nMoves.fetch_add(1, std::memory_order_relaxed); }
void NoteThreadCpu(bool bProgress)
{
    (bProgress ? g_nProgressCpu : g_nSendCpu).store(::sched_getcpu(), std::memory_order_relaxed);
}
void NoteRegion(const void* pv, size_t nLen, E_PINNED ePinned)
{
    if (nLen <= g_nLargest.load()) return;
    g_nLargest.store(nLen);
    g_nLargestAt.store(reinterpret_cast<uintptr_t>(pv));
    g_nPinned.store(ePinned);
}

void ReportChoices()
{
    const char* pcPath = std::getenv("QKSIM_RDMA_CHOICES");
    if (pcPath == nullptr || *pcPath == '\0') return;
    const int nProgress = g_nProgressCpu.load(), nSend = g_nSendCpu.load(), nHere = ::sched_getcpu();
    const uintptr_t nAt = g_nLargestAt.load();
    const int nSlice = g_nSlice.load();
    char ac[512];
    const int n = std::snprintf(
        ac, sizeof(ac),
        "pid %d: progress thread %s, send thread %s, closing thread %s, "
        "%u moves off a ringer's cpu; slice %s; largest region %zu B at +0x%llx in its 2 MiB page, pages %s, "
        "huge %s kB\n",
        static_cast<int>(::getpid()), Where(nProgress).c_str(), Where(nSend).c_str(), Where(nHere).c_str(),
        g_nMoves.load(), nSlice < 0 ? "-" : nSlice ? "short" : "kernel's", g_nLargest.load(),
        static_cast<unsigned long long>(nAt & ((2u << 20) - 1)), PinnedName(g_nPinned.load()),
        nAt != 0 ? HugeKb(nAt).c_str() : "-");
    const int nFd = ::open(pcPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (nFd < 0) return;
    if (n > 0) (void)!::write(nFd, ac, static_cast<size_t>(std::min<int>(n, sizeof(ac) - 1)));
    ::close(nFd);
}
}  // namespace qksoftrdma
