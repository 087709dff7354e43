// RingBuffer throughput: one producer and one consumer thread move 1 GiB through a ring of the
// collectors' capacity, in 64 KiB and in 80-byte writes (a VDSP record), set beside memcpy of the
// same bytes in the same chunks into a region of the same size in the same run.
// Goal: at least 50% of memcpy for 64 KiB writes. A timed tool, not a test; run an optimised build.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "RingBuffer.h"

namespace {

constexpr uint64_t kTotal = 1ULL << 30;
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// Best time of kRounds to move kTotal bytes through the ring in nChunk writes and reads.
double RingSeconds(RingBuffer& oRing, uint64_t nChunk)
{
    std::vector<uint8_t> vecSrc(nChunk, 0x5A), vecDst(nChunk);
    const uint64_t nChunks = kTotal / nChunk;
    double dBest = 1e30;
    for (int r = 0; r < kRounds; ++r)
    {
        const auto t0 = std::chrono::steady_clock::now();
        std::thread oProducer([&] {
            for (uint64_t n = 0; n < nChunks;)
            {
                if (oRing.Capacity() - oRing.Size() < nChunk)   // whole records only, as the producers write
                {
                    std::this_thread::yield();
                    continue;
                }
                n += oRing.Write(vecSrc.data(), nChunk) == nChunk;
            }
        });
        uint64_t nSum = 0;
        for (uint64_t n = 0; n < nChunks;)
        {
            if (oRing.Read(vecDst.data(), nChunk) != nChunk)
            {
                std::this_thread::yield();
                continue;
            }
            nSum += vecDst[nChunk - 1];
            ++n;
        }
        oProducer.join();
        dBest = std::min(dBest, Seconds(t0));
        if (nSum != nChunks * 0x5A)
            std::fprintf(stderr, "ring lost data\n");
    }
    return dBest;
}

/// Best time of kRounds to memcpy kTotal bytes in nChunk copies into a region of nRegion bytes.
double MemcpySeconds(uint8_t* pcRegion, uint64_t nRegion, uint64_t nChunk)
{
    std::vector<uint8_t> vecSrc(nChunk, 0x5A);
    const uint64_t nChunks = kTotal / nChunk;
    double dBest = 1e30;
    for (int r = 0; r < kRounds; ++r)
    {
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t nAt = 0;
        for (uint64_t n = 0; n < nChunks; ++n)
        {
            if (nAt + nChunk > nRegion)
                nAt = 0;
            std::memcpy(pcRegion + nAt, vecSrc.data(), nChunk);
            nAt += nChunk;
        }
        asm volatile("" : : "r"(pcRegion) : "memory");
        dBest = std::min(dBest, Seconds(t0));
    }
    return dBest;
}

} // namespace

int main()
{
    RingBuffer oRing;
    if (oRing.Init(RingBuffer::TIMELINE_CAPACITY) != 0)
    {
        std::fprintf(stderr, "cannot reserve the ring\n");
        return 1;
    }
    const uint64_t nRegion = RingBuffer::TIMELINE_CAPACITY;
    std::unique_ptr<uint8_t[]> pRegion(new uint8_t[nRegion]);
    std::memset(pRegion.get(), 0, nRegion);   // both sides start with their pages present
    {
        std::vector<uint8_t> vecWarm(1 << 20);   // and the ring's: one full lap
        for (uint64_t n = 0; n < nRegion; n += vecWarm.size())
        {
            oRing.Write(vecWarm.data(), std::min<uint64_t>(vecWarm.size(), nRegion - n));
            oRing.Read(vecWarm.data(), std::min<uint64_t>(vecWarm.size(), nRegion - n));
        }
    }
    std::printf("%-10s %14s %14s %10s\n", "write", "ring GiB/s", "memcpy GiB/s", "ring/memcpy");
    for (const uint64_t nChunk : {uint64_t{65536}, uint64_t{80}})
    {
        const double dRing = RingSeconds(oRing, nChunk);
        const double dCopy = MemcpySeconds(pRegion.get(), nRegion, nChunk);
        const double dGiB = static_cast<double>(kTotal / nChunk * nChunk) / (1ULL << 30);
        std::printf("%-10s %14.2f %14.2f %9.0f%%", nChunk == 65536 ? "64 KiB" : "80 B", dGiB / dRing, dGiB / dCopy,
                    100.0 * dCopy / dRing);
        if (nChunk == 65536)
            std::printf("   goal: at least 50%% of memcpy: %s", dCopy / dRing >= 0.5 ? "met" : "NOT met");
        std::printf("\n");
    }
    return 0;
}
