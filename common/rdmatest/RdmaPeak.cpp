// The peak of a bandwidth run: the least time per message over every window of messages, from the
// post of its first to the completion of its last. Every pair of a post and a later completion
// is a window, so the pairs are not tried one by one (quadratic in the run's messages, half a
// minute after a run of a million): the best window ending at each completion is found on the
// upper hull of the posts before it, the completions taken in the order of their posts.
#include "rdmatest/RdmaReport.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{
using Wide = __int128;

// A post i is the point (i - 1, ps[i]), a completion k the point (k, cs[k]): the time per message
// of the window from post i to completion k is the slope between them.
struct T_POINT
{
    int64_t nX;
    uint64_t nY;
};

// Positive when a, b, c turn counter-clockwise.
Wide Cross(const T_POINT& a, const T_POINT& b, const T_POINT& c)
{
    return static_cast<Wide>(b.nX - a.nX) * (static_cast<Wide>(c.nY) - static_cast<Wide>(a.nY)) -
           (static_cast<Wide>(b.nY) - static_cast<Wide>(a.nY)) * static_cast<Wide>(c.nX - a.nX);
}

// Whether the slope from b to q is at least the one from a to q (both left of q, b right of a).
bool NotSteeper(const T_POINT& a, const T_POINT& b, const T_POINT& q)
{
    return (static_cast<Wide>(q.nY) - static_cast<Wide>(b.nY)) * static_cast<Wide>(q.nX - a.nX) >=
           (static_cast<Wide>(q.nY) - static_cast<Wide>(a.nY)) * static_cast<Wide>(q.nX - b.nX);
}

// The windows one by one, for stamps whose posts do not come in order (no hull then holds).
uint64_t PeakByPairs(const uint64_t* ps, const uint64_t* cs, uint64_t N, uint64_t nMod, uint64_t nStep, uint64_t nMin)
{
    for (uint64_t i = 0; i < N; i += nStep)
    {
        for (uint64_t k = (i / nMod + 1) * nMod - 1; k < N; k += nMod)
        {
            const uint64_t c = (cs[k] - ps[i]) / (k - i + 1);
            if (c < nMin) nMin = c;
        }
        if (N % nMod != 0)
        {
            const uint64_t c = (cs[N - 1] - ps[i]) / (N - i);
            if (c < nMin) nMin = c;
        }
    }
    return nMin;
}
}  // namespace

uint64_t rdma_peak_cycles(const uint64_t* ps, const uint64_t* cs, uint64_t N, uint64_t nMod, uint64_t nStep,
                          uint64_t nMin)
{
    if (N == 0) return nMin;
    nMod = std::max<uint64_t>(nMod, 1);
    nStep = std::max<uint64_t>(nStep, 1);
    const uint64_t nPosts = (N + nStep - 1) / nStep;
    for (uint64_t j = 1; j < nPosts; ++j)
        if (ps[j * nStep] < ps[(j - 1) * nStep]) return PeakByPairs(ps, cs, N, nMod, nStep, nMin);

    // Each completion a window may end at, with the number of posts that may start it: those not
    // after it, and not stamped after it (a stamp that did not move forward gives no window).
    struct T_QUERY
    {
        uint64_t nPosts;
        uint64_t k;
    };
    std::vector<T_QUERY> vQueries;
    vQueries.reserve(static_cast<size_t>(N / nMod + 1));
    const auto fnAdd = [&](uint64_t k) {
        uint64_t nLow = 0, nHigh = std::min(k / nStep + 1, nPosts);   // posts i <= k
        while (nLow < nHigh)   // the first post stamped after the completion
        {
            const uint64_t nMid = nLow + (nHigh - nLow) / 2;
            if (ps[nMid * nStep] <= cs[k]) nLow = nMid + 1;
            else nHigh = nMid;
        }
        if (nLow > 0) vQueries.push_back({nLow, k});
    };
    for (uint64_t k = nMod - 1; k < N; k += nMod) fnAdd(k);
    if (N % nMod != 0) fnAdd(N - 1);
    std::sort(vQueries.begin(), vQueries.end(), [](const T_QUERY& a, const T_QUERY& b) { return a.nPosts < b.nPosts; });

    std::vector<T_POINT> vHull;   // upper hull of the posts added so far, left to right
    uint64_t nAdded = 0;
    for (const T_QUERY& q : vQueries)
    {
        for (; nAdded < q.nPosts; ++nAdded)
        {
            const uint64_t i = nAdded * nStep;
            const T_POINT stP{static_cast<int64_t>(i) - 1, ps[i]};
            while (vHull.size() >= 2 && Cross(vHull[vHull.size() - 2], vHull.back(), stP) >= 0) vHull.pop_back();
            vHull.push_back(stP);
        }
        // Along the upper hull the slope to the completion falls, then rises: the least is where
        // the next vertex stops lowering it.
        const T_POINT stQ{static_cast<int64_t>(q.k), cs[q.k]};
        size_t nLow = 0, nHigh = vHull.size() - 1;
        while (nLow < nHigh)
        {
            const size_t nMid = nLow + (nHigh - nLow) / 2;
            if (NotSteeper(vHull[nMid], vHull[nMid + 1], stQ)) nHigh = nMid;
            else nLow = nMid + 1;
        }
        const T_POINT& stBest = vHull[nLow];
        const uint64_t c = (cs[q.k] - stBest.nY) / static_cast<uint64_t>(stQ.nX - stBest.nX);
        if (c < nMin) nMin = c;
    }
    return nMin;
}
