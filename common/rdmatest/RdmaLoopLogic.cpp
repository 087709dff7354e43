/*
 * Turns a rate limit given in data volume or packets into whole packets per second, and from that
 * and the clock into the cycles between two bursts that the limiter in the header waits for.
 */
#include "rdmatest/RdmaLoopLogic.h"

#include <cmath>
#include <cstdio>

#include "rdmatest/RdmaParams.h"

uint64_t rdma_rate_pps(double rate_limit, uint64_t size, int units, bool* known_units)
{
    double p = 0;
    *known_units = true;
    switch (units)
    {
    // A limit of 100 with 65536-byte messages gives 100 / 65536 * 1048576 = 1600 packets.
    case UNITS_MBPS: p = size == 0 ? 0 : rate_limit / static_cast<double>(size) * 1048576.0; break;
    case UNITS_GBPS: p = size == 0 ? 0 : rate_limit / (static_cast<double>(size) * 8.0) * 1e9; break;
    case UNITS_PPS: p = rate_limit; break;
    default: *known_units = false; return 0;
    }
    if (!std::isfinite(p) || p < 1.0) return 0;
    // Converting a double beyond the integer's range is undefined, so large rates are capped
    // first.
    return p >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(p);
}

int rdma_rate_limiter_init(rdma_rate_limiter* limiter, double rate_limit, uint64_t size, int units, int burst_size,
                           double mhz)
{
    bool bKnown = true;
    const uint64_t p = rdma_rate_pps(rate_limit, size, units, &bKnown);
    if (!bKnown)
    {
        fprintf(stderr, " Failed: Unknown rate limit units\n");
        return -1;
    }
    // The gap would be infinite: no burst could ever start.
    if (p == 0 || burst_size <= 0)
    {
        fprintf(stderr, " Failed: rate limit is below one message a second\n");
        return -1;
    }
    const double dMhz = std::trunc(mhz);
    if (dMhz <= 0) fprintf(stderr, "Failed: couldn't acquire cpu frequency for rate limiter.\n");
    // At 2000 MHz, 1000000 packets in bursts of 100 give 200000 cycles.
    const double dGap = dMhz * (1e6 / (static_cast<double>(p) / burst_size));
    *limiter = rdma_rate_limiter{};
    limiter->gap_cycles = dGap > 0 && dGap < 1.8e19 ? static_cast<uint64_t>(dGap) : 0;
    limiter->burst_size = burst_size;
    return 0;
}
