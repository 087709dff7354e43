// Throughput of every cipher path on 1 MiB buffers, in bytes per second (shown as MB/s by
// the counters); the public operations are measured too, with the path they pick here. Goal: each
// public operation at least 80 % of the fastest path of its direction on this processor, since the
// dispatch exists to pick that path (the margin is the noise between two measurements).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "RateReporter.h"
#include "log/Aes.h"
#include "log/AesPaths.h"

using namespace qktools;

namespace {

constexpr int kBufferBytes = 1 << 20;

std::vector<uint8_t> RandomBuffer(size_t n)
{
    std::mt19937 oGen(42);
    std::vector<uint8_t> ab(n);
    for (auto& b : ab)
        b = static_cast<uint8_t>(oGen());
    return ab;
}

// nPath: an EAesPath, or -1 for the public operation.
void BM_Aes(benchmark::State& oState, int nPath, bool bEncrypt)
{
    if (nPath == static_cast<int>(EAesPath::AesNi) && AesNiOps() == nullptr)
    {
        oState.SkipWithError("processor without AES-NI");
        return;
    }
    const std::vector<uint8_t> abKey = RandomBuffer(16);
    std::vector<uint8_t> abIn = RandomBuffer(kBufferBytes);
    std::vector<uint8_t> abOut(kBufferBytes);
    for (auto _ : oState)
    {
        int nRet = 0;
        if (nPath < 0)
            nRet = (bEncrypt ? AesEncrypt : AesDecrypt)(abKey.data(), 16, abIn.data(), abOut.data(), kBufferBytes);
        else
            nRet = (bEncrypt ? AesEncryptOn : AesDecryptOn)(static_cast<EAesPath>(nPath), abKey.data(), 16,
                                                             abIn.data(), abOut.data(), kBufferBytes);
        if (nRet != 0)
        {
            oState.SkipWithError("cipher refused the buffer");
            return;
        }
        benchmark::DoNotOptimize(abOut.data());
        benchmark::ClobberMemory();
    }
    oState.SetBytesProcessed(static_cast<int64_t>(oState.iterations()) * kBufferBytes);
}

constexpr int kRef = static_cast<int>(EAesPath::Reference);
constexpr int kTable = static_cast<int>(EAesPath::Table);
constexpr int kNi = static_cast<int>(EAesPath::AesNi);

BENCHMARK_CAPTURE(BM_Aes, Reference_Encrypt, kRef, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes, Reference_Decrypt, kRef, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes, Table_Encrypt, kTable, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes, Table_Decrypt, kTable, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes, AesNi_Encrypt, kNi, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes, AesNi_Decrypt, kNi, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes, AesEncrypt, -1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes, AesDecrypt, -1, false)->Unit(benchmark::kMillisecond);

constexpr double kdGoalShare = 0.8;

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
    for (const char* pcDirection : {"Encrypt", "Decrypt"})
    {
        double dFastest = 0;
        for (const char* pcPath : {"Reference", "Table", "AesNi"})
            dFastest = std::max(dFastest, oReporter.Rate(std::string("BM_Aes/") + pcPath + "_" + pcDirection));
        const double dPublic = oReporter.Rate(std::string("BM_Aes/Aes") + pcDirection);
        if (dFastest == 0 || dPublic == 0)
            continue;   // filtered out
        std::printf("Aes%s %.0f MB/s, fastest path %.0f MB/s (%.0f %%); goal: at least %.0f %% of the fastest path: %s\n",
                    pcDirection, dPublic / 1e6, dFastest / 1e6, 100 * dPublic / dFastest, 100 * kdGoalShare,
                    dPublic >= kdGoalShare * dFastest ? "met" : "NOT met");
    }
    return 0;
}
