/*
 * Keeps one process-wide integer in a relaxed atomic: access is race-free but orders no other
 * memory.
 */
#include "device/RuntimeHotplug.h"

#include <atomic>

namespace qktools {

namespace {
std::atomic<int> g_nHotplugFlag{0};
} // namespace

void SetHotplugFlag(int nValue)
{
    g_nHotplugFlag.store(nValue, std::memory_order_relaxed);
}

int GetHotplugFlag()
{
    return g_nHotplugFlag.load(std::memory_order_relaxed);
}

} // namespace qktools
