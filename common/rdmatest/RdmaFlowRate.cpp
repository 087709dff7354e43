// The flow-rule insertion-rate loop: how fast steering rules can be attached to the test's QPs.
#include <cerrno>
#include <cstdio>
#include <vector>

#include "rdmatest/RdmaLoopSupport.h"
#include "rdmatest/RdmaRawEth.h"

using namespace qkloop;

// An iteration run makes one pass and stamps each creation before and after. A timed run repeats
// the passes over the same rules until the timer ends, and counts only creations made in
// SAMPLE_STATE.
int flow_rate_loop(test_context* ctx, test_params* p)
{
    const bool bTimed = Timed(p);
    const int n = p->qp_count;
    int c = 0;
    if (bTimed)
    {
        // The rules per QP shrink as the ports grow: with both ports at 10000, c is 111072. Ports
        // too large for the formula are caught by the check below.
        c = 131072 - p->server_port - p->client_port;
        start_duration_timer(p);
    }
    else
    {
        c = static_cast<int>(p->iters);
        p->flows = n * c;
    }
    if (c <= 0 || n <= 0)
    {
        fputs("Unable to set up flow rules\n", stderr);
        return 1;
    }
    ibv_flow_attr** ppRules = nullptr;
    build_raw_flows(&ppRules, p, c);
    if (ppRules == nullptr)
    {
        fputs("Unable to set up flow rules\n", stderr);
        return 1;
    }
    // Every rule created, over all QPs and passes: each is destroyed at the end.
    std::vector<ibv_flow*> vCreated;
    int nResult = 0;
    uint64_t nCount = 0, nStamp = 0;
    bool bEnd = false;
    do
    {
        for (int q = 0; q < n && !bEnd && nResult == 0; ++q)
        {
            for (int j = 0; j < c; ++j)
            {
                // Both stamps of one rule share the index nStamp, which moves on only after the
                // creation succeeded.
                if (!bTimed)
                    p->post_stamps[nStamp] = Cycles();
                else if (duration_poll(p) == END_STATE)
                {
                    bEnd = true;
                    break;
                }
                // The rules lie QP after QP: with c = 100, rule 5 of QP 1 is entry 105.
                ibv_flow* pFlow = ibv_create_flow(ctx->qps[q], ppRules[static_cast<size_t>(q) * static_cast<size_t>(c) + static_cast<size_t>(j)]);
                if (pFlow == nullptr)
                {
                    perror("error");
                    fputs("Couldn't attach QP\n", stderr);
                    nResult = 1;
                    break;
                }
                vCreated.push_back(pFlow);
                if (!bTimed)
                    p->completion_stamps[nStamp++] = Cycles();
                else if (p->state == SAMPLE_STATE)
                    ++nCount;
            }
        }
        if (bTimed && duration_poll(p) == END_STATE) bEnd = true;
    } while (bTimed && !bEnd && nResult == 0);
    // A timed run has no count given in advance, so the sampled creations become its iteration
    // count.
    if (bTimed) p->iters = nCount;
    // This also runs after a failed creation, so rules attached before it are removed. A failed
    // destroy is reported but leaves the result as it was.
    for (ibv_flow* pFlow : vCreated)
    {
        if (ibv_destroy_flow(pFlow) != 0)
        {
            perror("error");
            fputs("Couldn't destroy flow\n", stderr);
        }
    }
    for (size_t i = 0; i < static_cast<size_t>(n) * static_cast<size_t>(c); ++i) free(ppRules[i]);
    free(ppRules);
    return nResult;
}
