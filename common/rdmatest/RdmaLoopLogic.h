#pragma once
// The measurement loops' bookkeeping that needs no device: which posts are signalled, what a
// completion stands for, how a QP's scatter address walks its slots, and the software rate limiter.
#include <cstdint>

// With a single-request list one post in cq_mod is signalled. Before a post: true when the flag is
// to be cleared (never for the last post of an iteration run).
inline bool rdma_unsignal_before_post(uint64_t scnt, int cq_mod, uint64_t iters, bool timed)
{
    if (cq_mod <= 1 || scnt % static_cast<uint64_t>(cq_mod) != 0) return false;
    return timed || scnt + 1 != iters;
}

// After a post, with scnt already counting it: true when the next post is to be signalled.
inline bool rdma_signal_after_post(uint64_t scnt, int cq_mod, uint64_t iters, bool timed)
{
    if (cq_mod > 0 && scnt % static_cast<uint64_t>(cq_mod) == static_cast<uint64_t>(cq_mod - 1)) return true;
    return !timed && scnt + 1 == iters;
}

// Requests one send completion accounts for; with cq_mod_remainder never past iters.
inline uint64_t rdma_completion_credit(uint64_t ccnt, int cq_mod, uint64_t iters, bool remainder)
{
    const uint64_t c = static_cast<uint64_t>(cq_mod);
    if (remainder && ccnt + c > iters) return iters > ccnt ? iters - ccnt : 0;
    return c;
}

// Address step of a message slot: the size in whole cache lines, at least one line.
inline uint64_t rdma_slot_step(uint64_t size, int cache_line)
{
    const uint64_t nLine = cache_line > 0 ? static_cast<uint64_t>(cache_line) : 64;
    const uint64_t nStep = (size + nLine - 1) / nLine * nLine;
    return nStep == 0 ? nLine : nStep;
}

// Slots walk only when two messages fit the stride.
inline bool rdma_slot_walks(int slot_stride, uint64_t size)
{
    return slot_stride > 0 && static_cast<uint64_t>(slot_stride) / 2 >= size;
}

// The address after a post: the next slot, or back to base when count (the posts so far,
// this one included) completes a stride.
inline uint64_t rdma_slot_next(uint64_t addr, uint64_t base, uint64_t count, int slot_stride, uint64_t step)
{
    const uint64_t nSlots = step == 0 ? 1 : static_cast<uint64_t>(slot_stride) / step;
    if (nSlots == 0 || count % nSlots == 0) return base;
    return addr + step;
}

// Software rate limiter of the bandwidth and burst-latency senders: bursts of burst_size messages,
// one every gap cycles. Ticks are compared by their modular difference, so a counter that wraps
// between two bursts neither opens one early nor holds the next back.
struct rdma_rate_limiter
{
    uint64_t gap_cycles = 0;
    uint64_t opened_at = 0;   // the tick the last burst opened at
    int burst_size = 1;
    int in_burst = 0;
    bool open = false;
    bool started = false;     // a burst has opened

    // Before a QP's posts: false when the QP is to be skipped this pass.
    bool begin(uint64_t now)
    {
        if (open) return true;
        if (started && now - opened_at < gap_cycles) return false;
        opened_at = now;
        started = true;
        open = true;
        in_burst = 0;
        return true;
    }
    // After a post of n requests.
    void count(int n)
    {
        in_burst += n;
        if (in_burst >= burst_size) open = false;
    }
};

// Packets per second of a rate limit, truncated: 0 when the units are unknown, and 0 for a limit
// below one packet a second.
uint64_t rdma_rate_pps(double rate_limit, uint64_t size, int units, bool* known_units);
// Sets the limiter's gap from the clock in MHz: 0, or -1 with the reason printed.
int rdma_rate_limiter_init(rdma_rate_limiter* limiter, double rate_limit, uint64_t size, int units, int burst_size,
                           double mhz);
