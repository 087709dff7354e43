// qktools_dma_read of 1 MiB spans from a simulated card, on the dma-buf path and the driver-copy path.
// Goal: every path and offset at least 1,000 MB/s, the rate qklogger's end-to-end goal asks of the
// whole collection (bench_collector), which a slower read would cap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RateReporter.h"
#include "SimHost.h"
#include "SimPort.h"
#include "driver/CardMemory.h"
#include "driver/DriverProperty.h"
#include "driver/LogRing.h"
#include "log/LogManager.h"

using namespace qktools;

namespace {

constexpr int kSpan = 1 << 20;
constexpr uint64_t kRingBase = LogRingFamily(EBoardFamily::KX100).nRingAddr;   // the KX100 family's MCU log rings

/// One simulated host for the whole run, with a MiB of data behind each span read.
class CBenchHost
{
public:
    CBenchHost()
    {
        const char* pcTmp = std::getenv("TMPDIR");
        std::string strTemplate = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qksim-bench-XXXXXX";
        if (!::mkdtemp(strTemplate.data()))
            std::abort();
        m_strDir = strTemplate;
        std::string strError;
        if (sim::CSimHost::Create(m_strDir, *sim::T_SIM_HOST_DESC::Preset("kx100", 1), strError) != 0)
            std::abort();
        ::setenv("QKTOOLS_SIM", m_strDir.c_str(), 1);
        sim::InstallSimPort();
        CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
        std::vector<uint8_t> v(2 * kSpan);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>(i * 131);
        if (qktools_write_mem(kRingBase, v.data(), static_cast<int>(v.size()), 0) != 0)
            std::abort();
    }
    ~CBenchHost()
    {
        sim::CSimHost::Forget(m_strDir);
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }

private:
    std::string m_strDir;
};

CBenchHost& Host()
{
    static CBenchHost oHost;
    return oHost;
}

/// state.range(0): 0 the dma-buf path, 1 the driver-copy path; range(1): offset of the span.
void BM_DmaRead1MiB(benchmark::State& state)
{
    Host();
    CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = state.range(0) ? 3 : 0;
    const uint64_t nAddress = kRingBase + static_cast<uint64_t>(state.range(1));
    std::vector<uint8_t> vBuf(kSpan);
    for (auto _ : state)
    {
        if (qktools_dma_read(nAddress, vBuf.data(), kSpan, 0) != 0)
        {
            state.SkipWithError("qktools_dma_read failed");
            break;
        }
        benchmark::DoNotOptimize(vBuf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSpan);
    state.SetLabel(state.range(0) ? "driver copy" : "dma-buf");
}

BENCHMARK(BM_DmaRead1MiB)
    ->ArgsProduct({{0, 1}, {0, 0x123}})
    ->ArgNames({"copy", "offset"})
    ->Unit(benchmark::kMicrosecond);

constexpr double kdGoalBytesPerSecond = 1000e6;

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    qkbench::CRateReporter oReporter;
    benchmark::RunSpecifiedBenchmarks(&oReporter);
    benchmark::Shutdown();
    std::printf("\n");
    for (const int nCopy : {0, 1})
        for (const int nOffset : {0, 0x123})
        {
            const double dRate = oReporter.Rate("BM_DmaRead1MiB/copy:" + std::to_string(nCopy) + "/offset:"
                                                + std::to_string(nOffset));
            if (dRate == 0)
                continue;   // filtered out
            std::printf("%s, offset %d: %.0f MB/s; goal: at least %.0f MB/s: %s\n", nCopy ? "driver copy" : "dma-buf",
                        nOffset, dRate / 1e6, kdGoalBytesPerSecond / 1e6, dRate >= kdGoalBytesPerSecond ? "met" : "NOT met");
        }
    return 0;
}
