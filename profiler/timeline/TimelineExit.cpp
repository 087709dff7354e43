#include "TimelineExit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "device/SMI.h"
#include "driver/ChannelRecords.h"

namespace {

// Never destroyed: a collector thread may take the exit while the main thread runs the exit-time
// destructors.
struct T_FATAL_EXIT
{
    std::mutex mtxExit;     // taken by the first fatal caller and never given back
    std::mutex mtxTraces;   // the traces on and the work
    std::vector<std::pair<qktools::CSMI*, uint32_t>> vTraces;
    std::function<void()> fnWork;
};

T_FATAL_EXIT& FatalExit()
{
    static T_FATAL_EXIT& t = *new T_FATAL_EXIT;
    return t;
}

} // namespace

void NoteTraceOn(qktools::CSMI* pSmi, uint32_t nCore)
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxTraces);
    t.vTraces.emplace_back(pSmi, nCore);
}

void NoteTraceOff(qktools::CSMI* pSmi, uint32_t nCore)
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxTraces);
    for (auto it = t.vTraces.begin(); it != t.vTraces.end(); ++it)
        if (it->first == pSmi && it->second == nCore)
        {
            t.vTraces.erase(it);
            break;
        }
}

void SetFatalExitWork(std::function<void()> fnWork)
{
    T_FATAL_EXIT& t = FatalExit();
    std::lock_guard lk(t.mtxTraces);
    t.fnWork = std::move(fnWork);
}

void ExitWithCause(int nCode)
{
    T_FATAL_EXIT& t = FatalExit();
    t.mtxExit.lock();
    std::printf("\npid %d exit. cause code: %d .\n", static_cast<int>(::getpid()), nCode);
    std::fflush(stdout);
    {
        // Held to the end: a collector that ends meanwhile must not let its channel go under us.
        t.mtxTraces.lock();
        // The card stops tracing for a collector that is gone, and what was collected is kept.
        for (const auto& [pSmi, nCore] : t.vTraces)
            pSmi->AccessCoreMemory(nullptr, 0, qktools::TRACE_OFF, nCore, 0);
        try
        {
            if (t.fnWork)
                t.fnWork();
        }
        catch (...)
        {
            // The exit goes on: its status says more than what could not be written.
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(nCode & 0xFF);
}
