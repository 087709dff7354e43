// Completion queues and channels, and the memory regions requests are moved from and into.
#include "SoftDevice.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace qksoftrdma
{
namespace
{
// ---- completions ----
// The channel's pipe: its read end is the channel's descriptor, the write end follows the record.
void RaiseEvent(ibv_comp_channel* pCh, ibv_cq* pCq)
{
    int nWrite = -1;
    memcpy(&nWrite, pCh + 1, sizeof(int));
    ssize_t n;
    do n = ::write(nWrite, &pCq, sizeof(pCq));
    while (n < 0 && errno == EINTR);
}
}  // namespace

void PushWc(ibv_cq* pCq, const ibv_wc& stWc)
{
    if (pCq == nullptr) return;
    T_SOFT_CQ* p = Cq(pCq);
    bool bNotify = false;
    pthread_mutex_lock(&p->cqx.mutex);
    p->pQueue->push_back(stWc);
    p->nQueued.store(p->pQueue->size(), std::memory_order_release);
    if (p->bArmed && p->cqx.channel != nullptr)
    {
        p->bArmed = false;
        bNotify = true;
    }
    pthread_mutex_unlock(&p->cqx.mutex);
    if (bNotify) RaiseEvent(p->cqx.channel, pCq);
}


int PollCq(ibv_cq* pCq, int nEntries, ibv_wc* pWc)
{
    T_SOFT_CQ* p = Cq(pCq);
    if (p->nQueued.load(std::memory_order_acquire) == 0)
    {
        // A polling caller reads the answers that came itself, as a card's completions need no
        // thread of the host to wake: the requester's completions follow without a hand-over.
        CContextImpl& oCtx = *Ctx(pCq->context)->pImpl;
        oCtx.nPolls.store(oCtx.nPolls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        size_t nAnswers = 0;
        {
            std::lock_guard oLock(oCtx.mtxLinks);
            for (T_LINK* pLink : oCtx.vOut) nAnswers += ConsumeAnswers(oCtx, *pLink);
        }
        // Answers are going out: the receive completions they acknowledge follow in this pass.
        // The wait is said from inside it, so that a test holding the pass open sees a caller in it.
        if (p->nQueued.load(std::memory_order_acquire) == 0)
            for (bool bSaid = false; oCtx.nAnswering.load() != 0; sched_yield())
                if (!std::exchange(bSaid, true)) NoteWait("answers");
        if (p->nQueued.load(std::memory_order_acquire) == 0)
        {
            // A test holds a caller after an empty look, where a loaded host may take it off its core.
            if (g_bAnyFaults.load(std::memory_order_relaxed)) HoldPoint("empty_poll");
            return 0;
        }
    }
    int n = 0;
    pthread_mutex_lock(&p->cqx.mutex);
    while (n < nEntries && !p->pQueue->empty())
    {
        pWc[n++] = p->pQueue->front();
        p->pQueue->pop_front();
    }
    p->nQueued.store(p->pQueue->size(), std::memory_order_relaxed);
    pthread_mutex_unlock(&p->cqx.mutex);
    return n;
}

// As on a real device the arm is one-shot and looks ahead only: completions already queued raise
// no event, so a consumer re-arms and then drains the queue.

// A caller that arms will sleep rather than poll: the progress thread reads the answers again.
int ReqNotifyCq(ibv_cq* pCq, int)
{
    T_SOFT_CQ* p = Cq(pCq);
    pthread_mutex_lock(&p->cqx.mutex);
    p->bArmed = true;
    pthread_mutex_unlock(&p->cqx.mutex);
    CContextImpl& oCtx = *Ctx(pCq->context)->pImpl;
    oCtx.nArms.fetch_add(1);
    WakeProgress(oCtx);
    return 0;
}

// ---- memory ----
// The host address of [addr, addr+len) of a local key's region: a dma-buf region is reached
// through its mapping, any other one at the address itself.
char* RegionPointer(const T_SOFT_MR& st, uint64_t nAddr, uint64_t nLen, int nNeed)
{
    const uint64_t nBase = st.nIova;
    if (nAddr < nBase || nLen > st.mr.length || nAddr - nBase > st.mr.length - nLen) return nullptr;
    if (nNeed != 0 && (st.nAccess & nNeed) != nNeed) return nullptr;
    if (st.pvMap) return static_cast<char*>(st.pvMap) + (nAddr - nBase);
    return reinterpret_cast<char*>(nAddr);
}

char* LocalPointer(CContextImpl& oCtx, uint32_t nKey, uint64_t nAddr, uint64_t nLen, int nNeed)
{
    auto it = oCtx.mapMrs.find(nKey);
    return it == oCtx.mapMrs.end() ? nullptr : RegionPointer(*it->second, nAddr, nLen, nNeed);
}

// The mover's copies of the last local region and remote key it used, so that a stream of requests
// takes no lock for them. Keys are never reused; a deregistration moves nMrGen and so ends the local
// copy (remote keys stay known once read, as without the copy).
const T_SOFT_MR* MoverRegion(CContextImpl& oCtx, uint32_t nKey)
{
    T_MOVER_CACHE& st = oCtx.stMover;
    const uint64_t nGen = oCtx.nMrGen.load(std::memory_order_acquire);
    if (st.bLocal && st.nLocalGen == nGen && st.stLocal.mr.lkey == nKey) return &st.stLocal;
    std::lock_guard oLock(oCtx.mtx);
    auto it = oCtx.mapMrs.find(nKey);
    if (it == oCtx.mapMrs.end()) return nullptr;
    st.stLocal = *it->second;
    st.nLocalGen = oCtx.nMrGen.load(std::memory_order_relaxed);
    st.bLocal = true;
    return &st.stLocal;
}

bool RegistryWrite(uint32_t nKey, const T_SOFT_MR& st)
{
    if (g_strRegistry.empty()) return true;
    const std::string strPath = g_strRegistry + "/mr/" + std::to_string(nKey);
    FILE* pf = fopen(strPath.c_str(), "we");
    if (!pf) return false;
    fprintf(pf, "%d %llu %llu %d %s\n", static_cast<int>(::getpid()), static_cast<unsigned long long>(st.nIova),
            static_cast<unsigned long long>(st.mr.length), st.nAccess, st.pvMap ? "dmabuf" : "host");
    return fclose(pf) == 0;
}

bool RemoteKey(CContextImpl& oCtx, uint32_t nKey, T_REMOTE_MR& stOut)
{
    T_MOVER_CACHE& stCache = oCtx.stMover;
    if (stCache.bRemote && stCache.nRemoteKey == nKey)
    {
        stOut = stCache.stRemote;
        return true;
    }
    auto fnKeep = [&] {
        stCache.nRemoteKey = nKey;
        stCache.stRemote = stOut;
        stCache.bRemote = true;
    };
    {
        std::lock_guard oLock(oCtx.mtx);
        auto it = oCtx.mapRemote.find(nKey);
        if (it != oCtx.mapRemote.end())
        {
            stOut = it->second;
            fnKeep();
            return true;
        }
    }
    FILE* pf = fopen((g_strRegistry + "/mr/" + std::to_string(nKey)).c_str(), "re");
    if (!pf) return false;
    int nPid = 0;
    unsigned long long nAddr = 0, nLen = 0;
    int nAccess = 0;
    const int nRead = fscanf(pf, "%d %llu %llu %d", &nPid, &nAddr, &nLen, &nAccess);
    fclose(pf);
    if (nRead != 4) return false;
    stOut = {nAddr, nLen, nAccess};
    fnKeep();
    std::lock_guard oLock(oCtx.mtx);
    oCtx.mapRemote[nKey] = stOut;
    return true;
}
}  // namespace qksoftrdma
