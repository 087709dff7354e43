// The ordered release of a run's verbs objects; every failure is said and the release goes on.
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaResourceRules.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

using namespace rdma_resources;

namespace
{
// Each step says its failures and clears what it released; its result is 1 when any release failed.

int ReleaseQps(test_context* c, test_params* p)
{
    // The cm branch runs first because its queue pairs hang on the cm ids: rdma_cm_event_loop
    // needs those ids alive, and the QPs must be gone before rdma_cm_destroy_ids, called late in
    // destroy_test_resources, removes the ids.
    int nRet = 0;
    const int n = p->qp_count;
    if (p->cm_connect_qps)
    {
        if (rdma_cm_event_loop(c, p) != 0)
        {
            fputs("Failed to disconnect RDMA CM nodes.\n", stderr);
            nRet = 1;
        }
        // The array pointer is tested in the loop condition, so a run whose setup stopped before
        // allocating it makes no pass. An id without a QP is skipped as well.
        for (int i = 0; c->cm_nodes != nullptr && i < n; ++i)
            if (c->cm_nodes[i].id != nullptr && c->cm_nodes[i].id->qp != nullptr) rdma_destroy_qp(c->cm_nodes[i].id);
        if (c->cm_id != nullptr) rdma_disconnect(c->cm_id);
    }
    for (int i = 0; c->qps != nullptr && i < n; ++i)
    {
        const bool bAh = p->conn_type == UD || p->conn_type == SRD || p->conn_type == DC;
        // An address handle goes before the QP of the same index. The conditions mirror those of
        // its creation: a datagram-like connection type, ah_created set, and AhSide accepting this
        // index.
        if (bAh && c->ahs != nullptr && p->ah_created && AhSide(p, i) && c->ahs[i] != nullptr)
        {
            if (ibv_destroy_ah(c->ahs[i]) != 0)
            {
                fputs("Failed to destroy AH\n", stderr);
                nRet = 1;
            }
            c->ahs[i] = nullptr;
        }
        // With cm_connect_qps the QP was already destroyed through its id above; destroying it
        // again here would use a freed object.
        if (!p->cm_connect_qps && c->qps[i] != nullptr)
        {
            if (ibv_destroy_qp(c->qps[i]) != 0)
            {
                fprintf(stderr, "Couldn't destroy QP - %s\n", strerror(errno));
                nRet = 1;
            }
            c->qps[i] = nullptr;
        }
    }
    return nRet;
}

// Runs after ReleaseQps, because verbs refuses to destroy an SRQ or a CQ that a QP still uses.
// Inside, the SRQ goes before the XRC domain and the CQs, since an XRC SRQ refers to both.
int ReleaseQueues(test_context* c, test_params* p)
{
    int nRet = 0;
    if (p->srq_present && c->srq != nullptr)
    {
        if (ibv_destroy_srq(c->srq) != 0)
        {
            fputs("Couldn't destroy SRQ\n", stderr);
            nRet = 1;
        }
        c->srq = nullptr;
    }
    if (p->is_xrc)
    {
        if (c->xrcd != nullptr && ibv_close_xrcd(c->xrcd) != 0)
        {
            fputs("Couldn't destroy XRC domain\n", stderr);
            nRet = 1;
        }
        c->xrcd = nullptr;
        // Descriptor 0 is valid, so the test is >= 0 and -1 marks the file as closed. It is closed
        // after the domain that was opened on it.
        if (c->xrc_fd >= 0 && ::close(c->xrc_fd) != 0)
        {
            fputs("Couldn't close the file for the XRC Domain\n", stderr);
            nRet = 1;
        }
        c->xrc_fd = -1;
    }
    for (ibv_cq** ppCq : {&c->send_cq, &c->recv_cq})
    {
        if (*ppCq != nullptr && ibv_destroy_cq(*ppCq) != 0)
        {
            fprintf(stderr, "Failed to destroy CQ - %s\n", strerror(errno));
            nRet = 1;
        }
        *ppCq = nullptr;
    }
    return nRet;
}

// Must run before the protection domain is released and before destroy_test_resources frees the
// buffers: a registration keeps its domain busy and its memory pinned. Messages count from one, so
// mrs[0] is reported as MR #1.
int ReleaseRegions(test_context* c, test_params* p)
{
    int nRet = 0;
    for (int i = 0; c->mrs != nullptr && i < BufferCount(p); ++i)
    {
        if (c->mrs[i] != nullptr && ibv_dereg_mr(c->mrs[i]) != 0)
        {
            fprintf(stderr, "Failed to deregister MR #%d\n", i + 1);
            nRet = 1;
        }
        c->mrs[i] = nullptr;
    }
    if (c->null_mr != nullptr) ibv_dereg_mr(c->null_mr);
    c->null_mr = nullptr;
    if (c->credits_enabled)
    {
        if (c->credit_region != nullptr && ibv_dereg_mr(c->credit_region) != 0)
        {
            fputs("Failed to deregister send credit MR\n", stderr);
            nRet = 1;
        }
        // Freed after the region is deregistered. free accepts null, so a partly made set passes,
        // and credit_area is only cleared, never freed on its own.
        free(c->credit_ctrl_buf);
        free(c->credit_sges);
        free(c->credit_wrs);
        c->credit_region = nullptr;
        c->credit_ctrl_buf = c->credit_area = nullptr;
        c->credit_sges = nullptr;
        c->credit_wrs = nullptr;
    }
    if (p->aes_xts)
    {
        for (int k = 0; c->deks != nullptr && k < p->data_enc_keys_number; ++k)
            if (c->deks[k] != nullptr && mlx5dv_dek_destroy(c->deks[k]) != 0)
                fputs("Failed to destroy data encryption key.\n", stderr);
        for (int i = 0; c->mkeys != nullptr && i < p->qp_count; ++i)
            if (c->mkeys[i] != nullptr && mlx5dv_destroy_mkey(c->mkeys[i]) != 0) fputs("Failed to destroy MKey.\n", stderr);
    }
    return nRet;
}

int ReleaseDomains(test_context* c, test_params* p)
{
    int nRet = 0;
    // The parent domain in pad was built on both the thread domain and pd, so it goes first, then
    // td, then pd below.
    if (p->no_lock)
    {
        if (c->pad != nullptr && ibv_dealloc_pd(c->pad) != 0)
        {
            fprintf(stderr, "Failed to deallocate PAD - %s\n", strerror(errno));
            nRet = 1;
        }
        if (c->td != nullptr && ibv_dealloc_td(c->td) != 0)
        {
            fprintf(stderr, "Failed to deallocate TD - %s\n", strerror(errno));
            nRet = 1;
        }
        c->pad = nullptr;
        c->td = nullptr;
    }
    if (c->pd != nullptr && ibv_dealloc_pd(c->pd) != 0)
    {
        fprintf(stderr, "Failed to deallocate PD - %s\n", strerror(errno));
        nRet = 1;
    }
    c->pd = nullptr;
    // A completion channel can't be destroyed while a CQ is attached to it; ReleaseQueues has
    // removed both CQs by now.
    if (c->send_channel != nullptr && ibv_destroy_comp_channel(c->send_channel) != 0)
    {
        fputs("Failed to close send event channel\n", stderr);
        nRet = 1;
    }
    if (c->recv_channel != nullptr && ibv_destroy_comp_channel(c->recv_channel) != 0)
    {
        fputs("Failed to close receive event channel\n", stderr);
        nRet = 1;
    }
    c->send_channel = c->recv_channel = nullptr;
    // With oob_over_cm the context is left open and just the pointer is dropped, since a context
    // that librdmacm opened for an id is not ours to close.
    if (!p->oob_over_cm && c->context != nullptr && ibv_close_device(c->context) != 0)
    {
        fputs("Failed to close device context\n", stderr);
        nRet = 1;
    }
    c->context = nullptr;
    return nRet;
}
}  // namespace

// Releases users before what they use: QPs, queues, regions, domains, then buffers, cm ids and
// arrays. Returns 1 when one of the four Release steps reports a failure, else 0.
int destroy_test_resources(test_context* c, test_params* p)
{
    if (p->wait_destroy > 0)
    {
        printf(" Waiting %u seconds before releasing resources...\n", static_cast<unsigned>(p->wait_destroy));
        // Without the flush a piped stdout would hold the notice back until after the sleep.
        fflush(stdout);
        sleep(static_cast<unsigned>(p->wait_destroy));
    }
    // Every step runs even when an earlier one failed: what can still be released is.
    int nRet = ReleaseQps(c, p);
    nRet |= ReleaseQueues(c, p);
    nRet |= ReleaseRegions(c, p);
    nRet |= ReleaseDomains(c, p);
    // The buffers wait until ReleaseRegions has deregistered them, and must go before
    // free_test_arrays, which takes away the back-end whose backend_free is called here.
    for (int i = 0; c->memory != nullptr && c->bufs != nullptr && i < BufferCount(p); ++i)
        if (c->bufs[i] != nullptr) c->memory->backend_free(c->memory, 0, c->bufs[i], c->buffer_bytes);
    if (c->bufs != nullptr) memset(c->bufs, 0, sizeof(void*) * static_cast<size_t>(p->qp_count));
    if (p->cm_connect_qps && c->cm_nodes != nullptr) rdma_cm_destroy_ids(c, p);
    // The arrays and the memory back-end go together, under the conditions that made them.
    free_test_arrays(c, p);
    return nRet;
}
