// Faults the host's rules arm in this process, and the call trace a test reads.
#include "SoftDevice.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qksoftrdma
{
// ---- faults and the call trace ----
std::atomic<bool> g_bAnyFaults{false};   // posts look at the rules only when there are some

namespace
{
struct T_FAULT
{
    std::string strOp;   // a verbs call, or "wc_error"
    int nNth;
    int nValue;          // errno, or the completion status
    int nSeen;
};
std::mutex g_mtxFaults;
std::vector<T_FAULT> g_vFaults;
bool g_bFaultsLoaded = false;

void ParseFaults(const char* pcText)
{
    g_vFaults.clear();
    const char* pc = pcText;
    while (pc && *pc)
    {
        const char* pcEnd = strchr(pc, '\n');
        const std::string strLine(pc, pcEnd ? static_cast<size_t>(pcEnd - pc) : strlen(pc));
        char acWord[32] = {}, acOp[64] = {};
        int nNth = 1, nValue = 0;
        if (sscanf(strLine.c_str(), "%31s %63s %d %d", acWord, acOp, &nNth, &nValue) >= 2)
        {
            if (strcmp(acWord, "fail") == 0)
                g_vFaults.push_back({acOp, nNth, nValue != 0 ? nValue : ENOMEM, 0});
            else if (strcmp(acWord, "wc_error") == 0)
                g_vFaults.push_back({"wc_error", atoi(acOp), nNth, 0});
            else if (strcmp(acWord, "delay") == 0 && strcmp(acOp, "answers") == 0)
                g_vFaults.push_back({"delay answers", 0, nNth, 0});
            else if (strcmp(acWord, "hold") == 0)
                g_vFaults.push_back({std::string("hold ") + acOp, nNth, 0, 0});
        }
        pc = pcEnd ? pcEnd + 1 : nullptr;
    }
    g_bFaultsLoaded = true;
    g_bAnyFaults = !g_vFaults.empty();
}
}  // namespace

void LoadFaultFile()
{
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    if (g_bFaultsLoaded || g_strRegistry.empty()) return;
    g_bFaultsLoaded = true;
    FILE* pf = fopen((g_strRegistry + "/faults").c_str(), "re");
    if (!pf) return;
    std::string strText;
    char ac[256];
    while (fgets(ac, sizeof(ac), pf)) strText += ac;
    fclose(pf);
    ParseFaults(strText.c_str());
}

// "hold OP N": the N-th call of OP waits, once it has said so in the registry's file held-OP,
// until the test creates release-OP there; a race is held open at the moment a test chooses.
void HoldPoint(const char* pcOp)
{
    if (!g_bAnyFaults.load(std::memory_order_relaxed)) return;
    bool bHeld = false;
    {
        std::lock_guard<std::mutex> oLock(g_mtxFaults);
        for (T_FAULT& st : g_vFaults)
            if (st.strOp == std::string("hold ") + pcOp && ++st.nSeen == st.nNth) bHeld = true;
    }
    if (!bHeld || g_strRegistry.empty()) return;
    if (FILE* pf = fopen((g_strRegistry + "/held-" + pcOp).c_str(), "we")) fclose(pf);
    const std::string strRelease = g_strRegistry + "/release-" + pcOp;
    while (::access(strRelease.c_str(), F_OK) != 0) ::usleep(2000);
}

// With rules armed, a wait the device makes a caller do is said in the registry's file waiting-WHAT,
// so that a test can see it reached while a hold point keeps it open.
void NoteWait(const char* pcWhat)
{
    if (!g_bAnyFaults.load(std::memory_order_relaxed) || g_strRegistry.empty()) return;
    if (FILE* pf = fopen((g_strRegistry + "/waiting-" + pcWhat).c_str(), "we")) fclose(pf);
}

// 0, or the errno with which this call of op must fail.
int FaultHit(const char* pcOp)
{
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    for (T_FAULT& st : g_vFaults)
        if (st.strOp == pcOp && ++st.nSeen == st.nNth) return st.nValue;
    return 0;
}

// "delay answers MS": every write of a responder's answers waits MS first, which holds open the
// window between a request landing and its acknowledgement.
int AnswerDelayMs()
{
    if (!g_bAnyFaults.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    for (const T_FAULT& st : g_vFaults)
        if (st.strOp == "delay answers") return st.nValue;
    return 0;
}

namespace
{
std::mutex g_mtxTrace;
std::atomic<bool> g_bTrace{false};   // read without the lock by every call, set by a test
std::string g_strTrace;
}  // namespace

void Trace(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* pcFormat, ...)
{
    if (!g_bTrace.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> oLock(g_mtxTrace);
    if (!g_bTrace) return;
    char ac[256];
    va_list ap;
    va_start(ap, pcFormat);
    vsnprintf(ac, sizeof(ac), pcFormat, ap);
    va_end(ap);
    g_strTrace += ac;
    g_strTrace += '\n';
}

// Creation and release of the device's objects, so that a test can see what a failing step left.
void TraceObject(char cSign, const char* pcKind, const void* pv)
{
    Trace("%c%s %p", cSign, pcKind, pv);
}

int FaultedStatus(CContextImpl& oCtx)
{
    const uint64_t n = oCtx.nSends.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!g_bAnyFaults.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    for (const T_FAULT& st : g_vFaults)
        if (st.strOp == "wc_error" && static_cast<uint64_t>(st.nNth) == n) return st.nValue;
    return 0;
}
}  // namespace qksoftrdma

using namespace qksoftrdma;

// ---- test hooks ----
QK_EXPORT void qksim_rdma_trace_enable(int nEnable)
{
    std::lock_guard<std::mutex> oLock(g_mtxTrace);
    g_bTrace = nEnable != 0;
    g_strTrace.clear();
}

QK_EXPORT size_t qksim_rdma_trace_take(char* pcBuf, size_t nLen)
{
    std::lock_guard<std::mutex> oLock(g_mtxTrace);
    const size_t n = nLen ? std::min(nLen - 1, g_strTrace.size()) : 0;
    if (nLen)
    {
        memcpy(pcBuf, g_strTrace.data(), n);
        pcBuf[n] = '\0';
    }
    g_strTrace.clear();
    return n;
}

QK_EXPORT int qksim_rdma_set_faults(const char* pcText)
{
    InitRegistry();
    std::lock_guard<std::mutex> oLock(g_mtxFaults);
    ParseFaults(pcText);
    return static_cast<int>(g_vFaults.size());
}

QK_EXPORT void qksim_rdma_hold_point(const char* pcOp)
{
    InitRegistry();
    LoadFaultFile();
    HoldPoint(pcOp);
}

QK_EXPORT int qksim_rdma_fault_hit(const char* pcOp)
{
    InitRegistry();
    LoadFaultFile();
    return FaultHit(pcOp);
}
