// The video utilisation maths on crafted reads: a 64 MiB buffer holding one run of one process
// whose records all name the same channel, the shape that makes a record-by-record match
// quadratic. Goal: under 100 ms a call for the per-VF computation (two 64 MiB reads) and for the
// per-process one (the channel copies of two 64 MiB share-memory reads).
// Usage: bench_video_util [RUNS]   (default 5; the median is printed)

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "driver/TelemetryRecords.h"
#include "driver/VideoShareRecords.h"
#include "log/LogManager.h"
#include "telemetry/ShmVideoUtil.h"
#include "telemetry/VfVideoUtil.h"

using namespace qktools;

namespace {

constexpr size_t kBufSize = size_t{64} << 20;
constexpr double kGoalMs = 100.0;

qktools_filter Channel(uint32_t nStamp, uint32_t nTotal)
{
    qktools_filter st{};
    st.channel.chnFlag = 1;
    st.channel.eModuleType = QK_VIDEO_DECODER;
    st.channel.dec.decStamp = nStamp;
    st.channel.dec.dwTotalCycle = nTotal;
    st.channel.dec.dwMcuCCount = nTotal * 2;
    return st;
}

/// A VF read (head, then records) or a share-memory read (records only) of one run filling the buffer.
std::vector<uint8_t> Crafted(size_t nHead, uint32_t nStep)
{
    std::vector<uint8_t> v(kBufSize);
    if (nHead)
    {
        const qktools_vf_perf_info_t stHead{0, 1, 0x2};
        std::memcpy(v.data(), &stHead, sizeof stHead);
    }
    const size_t nRecords = (kBufSize - nHead) / QK_FILTER_SIZE - 1;
    qktools_filter stRun{};
    stRun.header.marker_a = stRun.header.marker_b = QK_FILTER_PROCESS_MARKER;
    stRun.header.pid = 7;
    stRun.header.vf_index = 1;
    stRun.header.data_len = static_cast<uint32_t>(nRecords * QK_FILTER_SIZE);
    std::memcpy(v.data() + nHead, &stRun, sizeof stRun);
    for (size_t k = 1; k <= nRecords; ++k)
    {
        const qktools_filter st = Channel(static_cast<uint32_t>(k * nStep), static_cast<uint32_t>(k * nStep));
        std::memcpy(v.data() + nHead + k * QK_FILTER_SIZE, &st, sizeof st);
    }
    return v;
}

double CpuMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct T_TIMES
{
    double dWall, dCpu;
};

/// Medians of the wall time and of the CPU time the call took (on a shared machine the wall time
/// also counts the waits for a core).
T_TIMES MedianMs(int nRuns, const std::function<void()>& fn)
{
    std::vector<double> vWall, vCpu;
    for (int i = 0; i < nRuns; ++i)
    {
        const auto t0 = std::chrono::steady_clock::now();
        const double dCpu0 = CpuMs();
        fn();
        vCpu.push_back(CpuMs() - dCpu0);
        vWall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(vWall.begin(), vWall.end());
    std::sort(vCpu.begin(), vCpu.end());
    return {vWall[vWall.size() / 2], vCpu[vCpu.size() / 2]};
}

} // namespace

int main(int argc, char** argv)
{
    const int nRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
    const std::vector<uint8_t> vOldVf = Crafted(QK_VF_PERF_HEAD, 1), vNewVf = Crafted(QK_VF_PERF_HEAD, 2);
    auto pSet = std::make_unique<T_VF_VIDEO_UTIL_SET>();
    const T_TIMES tVf = MedianMs(nRuns, [&] {
        std::memset(pSet.get(), 0, offsetof(T_VF_VIDEO_UTIL_SET, vf) + 2 * sizeof(T_VF_VIDEO_UTIL));
        CalVfVideoUtil(vOldVf, vNewVf, pSet.get(), 1050, 1000, 1100, 8, 0, false);
    });

    const std::vector<uint8_t> vOldShm = Crafted(0, 1), vNewShm = Crafted(0, 2);
    const std::vector<qktools_filter> vOld = GetShmProcessChannels(vOldShm, 7, 0, 0);
    const std::vector<qktools_filter> vNew = GetShmProcessChannels(vNewShm, 7, 0, 0);
    auto pDie = std::make_unique<T_DIE_VIDEO_UTIL>();
    const T_TIMES tProcess = MedianMs(nRuns, [&] {
        pDie->process_count = 0;
        CalProcessVideoUtil(vOld, vNew, 7, 0, 0, 0, 0, 1050, 1000, 1100, *pDie, false);
    });

    std::printf("crafted 64 MiB reads, one run of %zu records of one channel, median of %d calls\n\n",
                vOld.size(), nRuns);
    std::printf("%-28s %12s %12s %12s\n", "computation", "cpu ms/call", "wall ms/call", "goal");
    std::printf("%-28s %12.2f %12.2f %12s\n", "CalVfVideoUtil", tVf.dCpu, tVf.dWall, "< 100 ms");
    std::printf("%-28s %12.2f %12.2f %12s\n", "CalProcessVideoUtil", tProcess.dCpu, tProcess.dWall, "< 100 ms");
    const bool bMet = tVf.dCpu < kGoalMs && tProcess.dCpu < kGoalMs;
    std::printf("\ngoal (each call under 100 ms of CPU time): %s\n", bMet ? "met" : "NOT met");
    return 0;
}
