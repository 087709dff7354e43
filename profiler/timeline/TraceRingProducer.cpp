#include "TraceRingProducer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "CollectorSink.h"
#include "TimelineExit.h"
#include "device/SMI.h"
#include "driver/ChannelRecords.h"
#include "log/LogManager.h"
#include "profiler_app.h"

using namespace qktools;

const T_TRACE_PRODUCER_KIND kVdspProducer{false, QK_VDSP_RECORD_SIZE, QK_VDSP_RING_END, TIMELINE_EXIT_VDSP_RING_FULL};
const T_TRACE_PRODUCER_KIND kCmcuProducer{true, QK_CMCU_RECORD_SIZE, QK_CMCU_RING_END, TIMELINE_EXIT_CMCU_RING_FULL};

static_assert(TraceAhead(800, 3, 800, 4, QK_VDSP_RING_END) == QK_VDSP_RING_END);    // a whole lap is not "no data"
static_assert(TraceAhead(QK_VDSP_RING_END, 3, 80, 4, QK_VDSP_RING_END) == 80);     // resting at the end is the next lap's 0
static_assert(TraceAhead(800, 0, 800, 0xFFFFFFFF, QK_VDSP_RING_END) == -static_cast<int64_t>(QK_VDSP_RING_END));
static_assert(TraceCopyEnd(800, 880 - 800, 80, QK_VDSP_RING_END) == 800);          // only the newest record

namespace {

unsigned long long ThreadId() { return static_cast<unsigned long long>(::pthread_self()); }

uint32_t SnAt(const std::vector<uint8_t>& v, uint32_t nAt)
{
    uint32_t n = 0;
    if (nAt + sizeof n <= v.size())
        std::memcpy(&n, v.data() + nAt, sizeof n);
    return n;
}

} // namespace

CTraceRingProducer::CTraceRingProducer(const T_TRACE_PRODUCER_KIND& tKind, std::shared_ptr<T_DIE_INFO> pDie,
                                       int32_t nIndex, uint32_t nCore, RingBuffer& oRing, std::function<void()> fnStarted)
    : m_tKind(tKind), m_pDie(std::move(pDie)), m_nIndex(nIndex), m_nCore(nCore), m_oRing(oRing),
      m_fnStarted(std::move(fnStarted)), m_strWhose(TracedCoreName(m_pDie ? m_pDie->dieindex : 0, nCore)),
      m_vRead(TRACE_MAX_SPAN), m_vPositions(QK_TRACE_RPWP_SIZE)
{
}

void CTraceRingProducer::Run(const std::function<bool()>& fnTraceOff)
{
    try
    {
        die_trace_passes::Serve(*this, m_pDie, fnTraceOff);
        return;
    }
    catch (const std::exception& e)
    {
        // The copy ends here for the rest of the run: its collector ends too and switches the trace off.
        char acLoss[80] = "the core's trace is not collected";
        if (m_bAnchored)
            std::snprintf(acLoss, sizeof acLoss, "the core's trace is not collected from ring offset 0x%x on",
                          static_cast<unsigned>(m_nLastRp));
        SayThreadFailed(m_strWhose.c_str(), "producer", e.what(), acLoss);
    }
    LOG_LINE(TRACE, " <<<== profiler_producer [%d] end pid=%d thread_id=%llu", m_nIndex, ::getpid(), ThreadId());
}

/// A device read failed: the pass ends where it is and, 1 ms later, the next pass tries again from the same
/// positions, so the bytes it would have read are read then (unless the writer laps us meanwhile,
/// which the next pass finds and reports).
void CTraceRingProducer::SkipPass(const char* pcWhat)
{
    ++m_nFailedReads;
    m_bPassFailed = true;
    if (!m_bReadFailing)
    {
        const unsigned nDieIndex = m_pDie ? m_pDie->dieindex : 0;
        LOG_LINE(ERROR, " [FAIL] die_index=0x%08x core %u: %s read failed, retried in the next pass", nDieIndex,
                 m_nCore, pcWhat);
    }
    m_bReadFailing = true;
    if (++m_nFailedInRow == REPEATED_FAILURES && !m_bFailingSaid)
    {
        m_bFailingSaid = true;
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: %u reads of its trace ring in a row failed (%llu "
                     "so far); they are retried, and nothing it writes is collected meanwhile\n",
                     m_pDie ? m_pDie->dieindex : 0, m_nCore, m_nFailedInRow,
                     static_cast<unsigned long long>(m_nFailedReads));
    }
    m_tLastPause = TRACE_PAUSE;
}

bool CTraceRingProducer::ReadPositions(T_TRACE_RPWP& tPos, const char* pcPrefix, bool bDump)
{
    std::fill(m_vPositions.begin(), m_vPositions.end(), 0);
    if (!m_pDie || !m_pDie->pSmi ||
        m_pDie->pSmi->AccessCoreMemory(m_vPositions.data(), QK_TRACE_RPWP_SIZE, READ_RPWP, m_nCore, 0) != 1)
    {
        SkipPass("position");
        return false;
    }
    return TakePositions(tPos, pcPrefix, bDump);
}

bool CTraceRingProducer::TakePositions(T_TRACE_RPWP& tPos, const char* pcPrefix, bool bDump)
{
    if (bDump && !m_tKind.bCmcu)
        LogHexDump(DEBUG, "", 129, "vdsp rpwp: ", m_vPositions.data(), QK_TRACE_RPWP_SIZE);
    std::memcpy(&tPos, m_vPositions.data() + m_nCore * sizeof tPos, sizeof tPos);
    const uint32_t nFwWp = static_cast<uint32_t>(tPos.fw_wp);
    if (nFwWp > m_tKind.nRingEnd || nFwWp % 4 != 0)
    {
        // Never ask the card for bytes outside the ring, nor for a chunk longer than the read buffer.
        LOG_LINE(ERROR, "%s [FAIL] fw_wp 0x%x outside the ring (end 0x%x), pass skipped", pcPrefix, nFwWp, m_tKind.nRingEnd);
        SkipPass("position");
        return false;
    }
    m_bReadFailing = false;
    return true;
}

int64_t CTraceRingProducer::Ahead(const T_TRACE_RPWP& tPos) const noexcept
{
    return TraceAhead(m_nLastRp, m_nReadLap, static_cast<uint32_t>(tPos.fw_wp), static_cast<uint32_t>(tPos.fw_rp),
                      m_tKind.nRingEnd);
}

bool CTraceRingProducer::Anchor()
{
    T_TRACE_RPWP tPos;
    if (!ReadPositions(tPos, "", false))
        return false;
    // The writer's position, its wrap count included: what was written before it is neither copied
    // nor counted as lost.
    m_nLastRp = static_cast<uint32_t>(tPos.fw_wp);
    m_nSavedRp = static_cast<uint32_t>(tPos.fw_rp);
    m_nReadLap = m_nSavedRp;
    m_bAnchored = true;
    return true;
}

void CTraceRingProducer::Lost(int64_t nAhead, const T_TRACE_RPWP& tPos, const char* pcPrefix, bool bDuringRead)
{
    const unsigned nDieIndex = m_pDie ? m_pDie->dieindex : 0;
    const unsigned long long ullFwRp = tPos.fw_rp;
    const unsigned nFwWp = static_cast<uint32_t>(tPos.fw_wp);
    const unsigned nLastRp = m_nLastRp;
    const long long llAhead = nAhead;
    if (nAhead > static_cast<int64_t>(TRACE_MAX_SPAN))
    {
        if (nLastRp < nFwWp)
            LOG_LINE(ERROR, "%s [FAIL] wp ( 0x%x ) - last_rp ( 0x%x ) > max size( 0x%x ) fw_rp=0x%llx", pcPrefix, nFwWp,
                     nLastRp, TRACE_MAX_SPAN, ullFwRp);
        else
            LOG_LINE(ERROR, "%s [FAIL] last_rp( 0x%x ) - wp( 0x%x ) > max size( 0x%x fw_rp=0x%llx )", pcPrefix, nLastRp,
                     nFwWp, TRACE_MAX_SPAN, ullFwRp);
    }
    if (nAhead < 0)
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: the trace ring's write position went back %lld bytes "
                     "(lap %llu offset 0x%x, copied up to offset 0x%x); its records cannot be trusted\n",
                     nDieIndex, m_nCore, -llAhead, ullFwRp, nFwWp, nLastRp);
    else
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: %lld bytes of trace records overwritten in the "
                     "card's ring before they were read%s\n",
                     nDieIndex, m_nCore, llAhead - static_cast<long long>(m_tKind.nRingEnd),
                     bDuringRead ? " (the writer overtook the read)" : "");
    m_bFatal = true;
    m_nFatalSaid = nAhead < 0 ? -1 : nAhead - static_cast<int64_t>(m_tKind.nRingEnd);
    RequestFatalExit(TIMELINE_EXIT_RING_SPAN);
}

void CTraceRingProducer::FatalEnd(bool bTraceOff)
{
    const unsigned nDieIndex = m_pDie ? m_pDie->dieindex : 0;
    // With the trace off the writer's position is final: everything past the copy, less what the
    // cause said and what the RingBuffer took of the last pass, is what the run lacks.
    T_TRACE_RPWP tEnd{};
    bool bRead = false;
    for (int i = 0; i < 3 && !bRead && bTraceOff && m_nFatalSaid >= 0; ++i)
    {
        std::fill(m_vPositions.begin(), m_vPositions.end(), 0);
        bRead = m_pDie && m_pDie->pSmi &&
                m_pDie->pSmi->AccessCoreMemory(m_vPositions.data(), QK_TRACE_RPWP_SIZE, READ_RPWP, m_nCore, 0) == 1;
        if (bRead)
            std::memcpy(&tEnd, m_vPositions.data() + m_nCore * sizeof tEnd, sizeof tEnd);
    }
    if (!bRead)
    {
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: the run ended; the records written after ring "
                     "offset 0x%x are not collected\n",
                     nDieIndex, m_nCore, static_cast<unsigned>(m_nLastRp));
        return;
    }
    const int64_t nRest = Ahead(tEnd) - m_nFatalSaid - static_cast<int64_t>(m_nPassStored);
    if (nRest > 0)
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: the run ended; %lld more bytes of trace records, "
                     "written until its trace went off, are not collected\n",
                     nDieIndex, m_nCore, static_cast<long long>(nRest));
}

uint32_t CTraceRingProducer::CopyLength(int64_t nAhead) const noexcept
{
    if (m_bTraceOff)
        return nAhead > 0 ? static_cast<uint32_t>(nAhead) : 0;
    return TraceCopyLength(nAhead, m_tKind.nRecordSize);
}

void CTraceRingProducer::LastPass(bool bTraceOff)
{
    if (m_bFatal)
    {
        FatalEnd(bTraceOff);
        return;
    }
    m_bLastPass = true;
    m_bTraceOff = bTraceOff;
    m_bHavePositions = false;   // read before the trace went off
    constexpr int kTries = 3;
    for (int i = 0; i < kTries; ++i)
    {
        Pass();
        if (!m_bPassFailed || m_bFatal)
            break;
    }
    if (m_bFatal)
    {
        FatalEnd(bTraceOff);
        return;
    }
    const unsigned nDieIndex = m_pDie ? m_pDie->dieindex : 0;
    if (m_bPassFailed)
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: the card could not be read after the trace was "
                     "switched off; the records written after ring offset 0x%x are not collected\n",
                     nDieIndex, m_nCore, static_cast<unsigned>(m_nLastRp));
    else if (!bTraceOff)
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: the trace could not be switched off; the records "
                     "written after ring offset 0x%x are not collected\n",
                     nDieIndex, m_nCore, static_cast<unsigned>(m_nLastRp));
}

bool CTraceRingProducer::Pass()
{
    const bool bOn = Step(nullptr);
    if (bOn && m_tLastPause.count() != 0)
        std::this_thread::sleep_for(m_tLastPause);
    return bOn;
}

bool CTraceRingProducer::Step(const uint8_t* pbTable)
{
    if (m_bFatal)
        return false;
    m_bPassFailed = false;
    m_nPassStored = 0;
    m_tLastPause = std::chrono::microseconds{0};
    if (!m_bLastPass && !ProfilerApp::GetInstance()->IsRunning())
    {
        LOG_LINE(TRACE, " <<<== profiler_producer [%d] end pid=%d thread_id=%llu", m_nIndex, ::getpid(), ThreadId());
        return false;
    }
    const unsigned long long ullLoop = m_nLoop;
    char acPrefix[32] = "";
    if (m_tKind.bCmcu)
        std::snprintf(acPrefix, sizeof acPrefix, " [# %10llu]", ullLoop);

    T_TRACE_RPWP tPos;
    if (pbTable)
    {
        std::memcpy(m_vPositions.data(), pbTable, QK_TRACE_RPWP_SIZE);
        if (!TakePositions(tPos, acPrefix, true))
            return true;
    }
    else if (m_bHavePositions)
        tPos = m_tPositions;   // read as the last pass ended, which went on at once
    else if (!ReadPositions(tPos, acPrefix, true))
        return true;
    m_bHavePositions = false;
    const unsigned long long ullFwRp = tPos.fw_rp;
    const unsigned long long ullFwWp = tPos.fw_wp;
    const uint32_t nFwRp = static_cast<uint32_t>(tPos.fw_rp);
    const uint32_t nEnd = m_tKind.nRingEnd;

    if (!m_bAnchored)
    {
        // No position before the trace was switched on: the writer's current one. What it wrote
        // since the switch is neither copied nor counted, so that is said.
        std::fprintf(stderr,
                     "[ERROR]: timeline: die_index 0x%08x core %u: the trace ring's positions could not be read when "
                     "its trace was switched on; the records written before offset 0x%x are not collected\n",
                     m_pDie ? m_pDie->dieindex : 0, m_nCore, static_cast<unsigned>(static_cast<uint32_t>(tPos.fw_wp)));
        m_nLastRp = static_cast<uint32_t>(tPos.fw_wp);
        m_nSavedRp = nFwRp;
        m_nReadLap = nFwRp;
        m_bAnchored = true;
        if (m_fnStarted)
            m_fnStarted();
        m_nLoop = 1;
        return true;
    }
    if (m_nLoop == 0 && m_fnStarted)
        m_fnStarted();

    const int64_t nAhead = Ahead(tPos);
    const uint32_t nCopy = CopyLength(nAhead);
    const uint32_t nThisWp = m_nLastRp + nCopy >= nEnd ? m_nLastRp + nCopy - nEnd : m_nLastRp + nCopy;
    if (nFwRp != m_nSavedRp)
    {
        const unsigned nSaved = m_nSavedRp;
        const unsigned nLastRp = m_nLastRp;
        if (m_tKind.bCmcu)
            LOG_LINE(INFO, "%s cmcu_buffer_loop_check: rp ( 0x%x ) fw_rp ( 0x%llx ) fw_wp ( 0x%llx) last_rp (0x%x)",
                     acPrefix, nSaved, ullFwRp, ullFwWp, nLastRp);
        else
            LOG_LINE(INFO, " vdsp_buffer_loop_check: rp ( 0x%x ) fw_rp ( 0x%llx ) fw_wp ( 0x%llx)", nSaved, ullFwRp, ullFwWp);
        const uint32_t d = nFwRp - m_nSavedRp;
        if (d > 1 || (d == 1 && tPos.fw_wp > m_nLastRp))
        {
            if (m_tKind.bCmcu)
                LOG_LINE(WARN, "%s [FAIL] cmcu_buffer_loop_check: overwrite %d times. wp=0x%x rp=0x%x. data lost.", acPrefix,
                         static_cast<int>(d), nThisWp, nSaved);
            else
                LOG_LINE(WARN, " [FAIL] vdsp_buffer_loop_check: overwrite %d times. data lost.", static_cast<int>(d));
        }
        m_nSavedRp = nFwRp;
    }

    // Up to a whole ring's span is still in the ring and is copied; beyond it the oldest records
    // were overwritten before they were read.
    if (nAhead < 0 || nAhead > static_cast<int64_t>(nEnd))
    {
        Lost(nAhead, tPos, acPrefix, false);
        return false;
    }
    m_nEmptyPasses = nCopy == 0 ? m_nEmptyPasses + 1 : 0;
    int64_t nBacklog = 0;   // bytes the writer is ahead once this pass has copied
    if (nCopy == 0)
    {
        LOG_LINE(TRACE, " [# %10llu] rp==wp no data", ullLoop);
    }
    else
    {
        const uint32_t nFirst = std::min(nCopy, nEnd - m_nLastRp);
        const uint32_t nSecond = nCopy - nFirst;
        if ((nFirst != 0 && m_pDie->pSmi->AccessCoreMemory(m_vRead.data(), nFirst, READ_DATA, m_nCore, m_nLastRp) != 1) ||
            (nSecond != 0 && m_pDie->pSmi->AccessCoreMemory(m_vRead.data() + nFirst, nSecond, READ_DATA, m_nCore, 0) != 1))
        {
            SkipPass("data");
            return true;
        }
        // The writer may have lapped the copy while it was read: then the bytes are a newer lap's,
        // and none of them may be passed on.
        T_TRACE_RPWP tAfter;
        if (!ReadPositions(tAfter, acPrefix, false))
            return true;
        const int64_t nAfter = Ahead(tAfter);
        if (nAfter < nAhead || nAfter > static_cast<int64_t>(nEnd))
        {
            Lost(nAfter < nAhead ? nAfter - nAhead : nAfter, tAfter, acPrefix, true);
            return false;
        }
        if (nFirst != 0 && !PassOn(0, m_nLastRp, nFirst, nSecond != 0 ? 2 : 1, nThisWp, tPos))
            return false;
        if (nSecond != 0 && !PassOn(nFirst, 0, nSecond, 3, nThisWp, tPos))
            return false;
        if (m_nLastRp + nCopy >= nEnd)
            ++m_nReadLap;
        m_nLastRp = nThisWp;
        m_tPositions = tAfter;
        nBacklog = Ahead(tAfter);
    }

    m_nFailedInRow = 0;
    ++m_nLoop;
    if (m_nLoop % 5000 == 0)
    {
        const unsigned nDieIndex = m_pDie->dieindex;
        const unsigned long long ullNewLoop = m_nLoop;
        const unsigned long ulSize = m_oRing.Size();
        const unsigned long ulCapacity = m_oRing.Capacity();
        if (m_tKind.bCmcu)
            LOG_LINE(WARN, " producer cmcu: die_index=0x%08x loop=%llu last_rp=0x%08x ringbuf_size=%lu capacity=%lu thread_id=%llu",
                     nDieIndex, ullNewLoop, nThisWp, ulSize, ulCapacity, ThreadId());
        else
            LOG_LINE(WARN, " producer vdsp: die_index=0x%08x loop=%llu last_rp=0x%08x ringbuf_size=%lu capacity=%lu thread_id=%llu",
                     nDieIndex, ullNewLoop, nThisWp, ulSize, ulCapacity, ThreadId());
    }
    // Between passes the producer holds nothing, the die's channel least of all.
    m_tLastPause = m_bLastPass ? std::chrono::microseconds{0} : TracePause(m_tKind.bCmcu, m_nEmptyPasses, nBacklog, nEnd);
    if (m_tLastPause.count() == 0)
        m_bHavePositions = nCopy != 0;   // the table read after the copy is still current: no second read
    return true;
}

bool CTraceRingProducer::PassOn(uint32_t nBufAt, uint32_t nFrom, uint32_t nLen, int nCase, uint32_t nThisWp,
                                const T_TRACE_RPWP& tPos)
{
    const uint8_t* pbChunk = m_vRead.data() + nBufAt;
    const uint32_t nHead = SnAt(m_vRead, nBufAt + QK_TRACE_RECORD_SN_AT);
    const uint32_t nTail = SnAt(m_vRead, nBufAt + (nLen >= m_tKind.nRecordSize ? nLen - m_tKind.nRecordSize : 0) + QK_TRACE_RECORD_SN_AT);
    const uint32_t nCheck = m_nCheckSnLastTail;
    const unsigned long long ullRp = tPos.fw_rp, ullWp = tPos.fw_wp;
    const unsigned long long ullLoop = m_nLoop;
    char acPrefix[32] = "";
    if (m_tKind.bCmcu)
        std::snprintf(acPrefix, sizeof acPrefix, " [# %10llu]", ullLoop);
    const uint32_t nLastRp = nCase == 3 ? 0 : nFrom;
    const uint32_t nChunkEnd = nCase == 2 ? m_tKind.nRingEnd : nThisWp;
    switch (nCase)
    {
    case 1:
        LOG_LINE(WARN, " read data done. 1(rp<wp) wp=0x%x last_rp=0x%x this_wp=0x%x head->sn=0x%x tail->sn=0x%x check_sn_last_tail=0x%x RRP=0x%llx WWP=0x%llx ",
                 nThisWp, nLastRp, nChunkEnd, nHead, nTail, nCheck, ullRp, ullWp);
        break;
    case 2:
        LOG_LINE(WARN, " read data done. 2(rp-->end) wp=0x%x last_rp=0x%x this_wp=0x%x head->sn=0x%x tail->sn=0x%x check_sn_last_tail=0x%x  RRP=0x%llx WWP=0x%llx  ",
                 nThisWp, nLastRp, nChunkEnd, nHead, nTail, nCheck, ullRp, ullWp);
        break;
    default:
        LOG_LINE(WARN, " read data done 3(0-->wp): wp=0x%x last_rp=0x%x this_wp=0x%x head->sn=0x%x tail->sn=0x%x check_sn_last_tail=0x%x  RRP=0x%llx WWP=0x%llx ",
                 nThisWp, nLastRp, nChunkEnd, nHead, nTail, nCheck, ullRp, ullWp);
        break;
    }
    if (nCheck != 0 && nCheck + 1 != nHead)
    {
        switch (nCase)
        {
        case 1:
            LOG_LINE(ERROR, "%s [FAIL] last_tail+1 != curr_head. 1(rp<wp) wp=0x%x last_rp=0x%x  this_wp=0x%x head->sn=0x%x tail->sn=0x%x check_sn_last_tail=0x%x RRP=0x%llx WWP=0x%llx ",
                     acPrefix, nThisWp, nLastRp, nChunkEnd, nHead, nTail, nCheck, ullRp, ullWp);
            break;
        case 2:
            LOG_LINE(ERROR, "%s [FAIL] last_tail+1 != curr_head. 2(rp-->end) wp=0x%x last_rp=0x%x  this_wp=0x%x head->sn=0x%x tail->sn=0x%x check_sn_last_tail=0x%x  RRP=0x%llx WWP=0x%llx ",
                     acPrefix, nThisWp, nLastRp, nChunkEnd, nHead, nTail, nCheck, ullRp, ullWp);
            break;
        default:
            LOG_LINE(ERROR, "%s [FAIL] last_tail+1 != curr_head. 3(0-->wp) wp=0x%x last_rp=0x%x  this_wp=0x%x head->sn=0x%x tail->sn=0x%x check_sn_last_tail=0x%x  RRP=0x%llx WWP=0x%llx ",
                     acPrefix, nThisWp, nLastRp, nChunkEnd, nHead, nTail, nCheck, ullRp, ullWp);
            break;
        }
    }
    m_nCheckSnLastTail = nTail;
    const uint64_t nStored = m_oRing.Write(pbChunk, nLen);
    m_nPassStored += nStored;
    if (nStored != nLen)
    {
        LOG_LINE(ERROR, "%s [FAIL] producer: ring_buffer.write size=%lu != ( this_wp( 0x%x ) - last_rp( 0x%x ) )=%u fw_rp=0x%llx",
                 acPrefix, static_cast<unsigned long>(nStored), nChunkEnd, nLastRp, nLen, ullRp);
        m_bFatal = true;
        m_nFatalSaid = 0;
        RequestFatalExit(m_tKind.nRingFullExit);
        return false;
    }
    return true;
}

namespace die_trace_passes {
namespace {

/// One producer served by its die's passes.
struct T_SERVED
{
    CTraceRingProducer* pProducer;
    const std::function<bool()>* pfnTraceOff;
    bool bDone = false;           // under the die's mutex: its thread may return
    bool bEnded = false;          // the leader's own: ended in this round
    std::exception_ptr pFailure;  // set before bDone
};

/// The passes of one die's producers. One of the threads in Serve leads: it takes every producer's
/// pass in turn and waits; the others sleep until their producer is done or no one leads. Once
/// every ring of the die has stayed empty for the longest pause, the leader parks: it sleeps until
/// woken, and the watcher, one thread for every die, reads the parked dies' position tables at the
/// longest pause and wakes a die whose writers moved. An idle host then costs one wake-up per
/// longest pause, not one per die.
class CDiePasses
{
public:
    void Serve(CTraceRingProducer& oProducer, const std::shared_ptr<T_DIE_INFO>& pDie,
               const std::function<bool()>& fnTraceOff);
    void Wake();
    /// The watcher's look at a parked die: its leader is woken when a served core's positions are
    /// not those its last pass saw, when the table cannot be read (its producers then say so), or
    /// when the run flag reads 0.
    void Watch();

private:
    void Lead(std::unique_lock<std::mutex>& lk, const T_SERVED& tMine, const std::shared_ptr<T_DIE_INFO>& pDie);
    /// One producer's pass, or, once the run flag read 0, its end (bEnded): the trace off and its last pass.
    static void PassOf(T_SERVED& t, const uint8_t* pbTable);
    /// Takes tMine out, should Serve end by a failure of its own.
    void Leave(const T_SERVED& tMine, bool bLeading) noexcept;

    std::mutex m_mtx;
    std::condition_variable m_cvLeader;   // the leader's pause: a producer came, or a stop
    std::condition_variable m_cvServed;   // the others: a producer is done, or no one leads
    std::vector<T_SERVED*> m_vServed;
    bool m_bLeading = false;
    bool m_bWake = false;   // a producer came, or a stop: the leader's wait ends
    // While parked: the die (its leader holds a share, and stays until a look at it has ended), and
    // the table and cores its last pass saw.
    T_DIE_INFO* m_pParked = nullptr;
    bool m_bLooking = false;
    std::vector<uint32_t> m_vParkedCores;
    uint8_t m_abSeen[QK_TRACE_RPWP_SIZE] = {};
};

std::atomic<uint64_t> g_nLongestWaits{0};
std::atomic<uint64_t> g_nLooks{0};
std::atomic<uint32_t> g_nParked{0};
std::atomic<uint32_t> g_nParkedCores{0};

/// The one thread that watches the parked dies. Never destroyed: it may wait while the process ends.
class CWatcher
{
public:
    static CWatcher& Get()
    {
        static CWatcher& o = *new CWatcher;
        return o;
    }
    /// Whether a die may park: false when the thread could not be had, and the dies pause as before.
    bool Park() noexcept;
    void Unpark() noexcept;

private:
    void Run();

    std::mutex m_mtx;
    std::condition_variable m_cv;
    uint32_t m_nParked = 0;
    bool m_bStarted = false;
    bool m_bFailed = false;
};

// Never destroyed: a producer may still be served while the process ends.
struct T_DIES
{
    std::mutex mtx;
    std::map<const T_DIE_INFO*, std::weak_ptr<CDiePasses>> mDies;
};

T_DIES& Dies()
{
    static T_DIES& t = *new T_DIES;
    return t;
}

void CDiePasses::PassOf(T_SERVED& t, const uint8_t* pbTable)
{
    try
    {
        if (t.pProducer->Step(pbTable))
            return;
        if (*t.pfnTraceOff)
            t.pProducer->LastPass((*t.pfnTraceOff)());
    }
    catch (...)
    {
        // Said on the producer's own thread, which ends with it; the die's other producers go on.
        t.pFailure = std::current_exception();
    }
    t.bEnded = true;
}

void CDiePasses::Lead(std::unique_lock<std::mutex>& lk, const T_SERVED& tMine, const std::shared_ptr<T_DIE_INFO>& pDie)
{
    uint8_t abTable[QK_TRACE_RPWP_SIZE];
    std::vector<T_SERVED*> vRound;
    while (!tMine.bDone)
    {
        m_bWake = false;
        vRound = m_vServed;
        lk.unlock();
        // One table for every producer of the die; should it fail, each reads its own, so that a
        // failure is counted and retried as each producer's own.
        bool bTable = false;
        try
        {
            bTable = pDie && pDie->pSmi &&
                     pDie->pSmi->AccessCoreMemory(abTable, QK_TRACE_RPWP_SIZE, READ_RPWP,
                                                  vRound.front()->pProducer->Core(), 0) == 1;
        }
        catch (...)
        {
            // A shared table read that throws is one not read: each producer reads its own, as for a failed read.
        }
        auto tPause = TRACE_IDLE_PAUSE_MOST;
        for (T_SERVED* p : vRound)
        {
            PassOf(*p, bTable ? abTable : nullptr);
            if (!p->bEnded)
                tPause = std::min(tPause, p->pProducer->LastPause());
        }
        lk.lock();
        const size_t nServed = m_vServed.size();
        m_vServed.erase(std::remove_if(m_vServed.begin(), m_vServed.end(),
                                       [](T_SERVED* p) { return p->bDone = p->bEnded; }),
                        m_vServed.end());
        if (m_vServed.size() != nServed)
            m_cvServed.notify_all();
        if (tMine.bDone)
            break;
        if (tPause.count() == 0 || m_bWake)
            continue;
        if (tPause == TRACE_IDLE_PAUSE_MOST)
            g_nLongestWaits.fetch_add(1, std::memory_order_relaxed);
        if (tPause == TRACE_IDLE_PAUSE_MOST && bTable && !m_vServed.empty() && CWatcher::Get().Park())
        {
            std::memcpy(m_abSeen, abTable, sizeof abTable);
            m_vParkedCores.clear();
            for (const T_SERVED* p : m_vServed)
                m_vParkedCores.push_back(p->pProducer->Core());
            m_pParked = pDie.get();
            const auto nCores = static_cast<uint32_t>(m_vParkedCores.size());
            g_nParkedCores.fetch_add(nCores, std::memory_order_relaxed);
            g_nParked.fetch_add(1, std::memory_order_relaxed);
            m_cvLeader.wait(lk, [this] { return m_bWake && !m_bLooking; });
            g_nParked.fetch_sub(1, std::memory_order_relaxed);
            g_nParkedCores.fetch_sub(nCores, std::memory_order_relaxed);
            m_pParked = nullptr;
            CWatcher::Get().Unpark();
        }
        else
            m_cvLeader.wait_for(lk, tPause, [this] { return m_bWake; });
    }
    m_bLeading = false;
    m_cvServed.notify_all();   // a producer still served leads from here
}

void CDiePasses::Serve(CTraceRingProducer& oProducer, const std::shared_ptr<T_DIE_INFO>& pDie,
                       const std::function<bool()>& fnTraceOff)
{
    T_SERVED tMine{&oProducer, &fnTraceOff, false, false, nullptr};
    std::unique_lock<std::mutex> lk(m_mtx);
    m_vServed.push_back(&tMine);
    m_bWake = true;   // its first pass gives the start signal: not after a pause
    m_cvLeader.notify_one();
    bool bLeading = false;
    try
    {
        while (!tMine.bDone)
        {
            if (!m_bLeading)
            {
                m_bLeading = bLeading = true;
                Lead(lk, tMine, pDie);
                bLeading = false;
            }
            else
                m_cvServed.wait(lk);
        }
    }
    catch (...)
    {
        // Whatever ends the wait, the producer leaves the round before it passes on: the others must not wait for it.
        if (lk.owns_lock())
            lk.unlock();
        Leave(tMine, bLeading);
        throw;
    }
    lk.unlock();
    if (tMine.pFailure)
        std::rethrow_exception(tMine.pFailure);
}

void CDiePasses::Leave(const T_SERVED& tMine, bool bLeading) noexcept
{
    std::lock_guard<std::mutex> lk(m_mtx);
    // Those whose end a failed leader took are done all the same.
    m_vServed.erase(std::remove_if(m_vServed.begin(), m_vServed.end(),
                                   [&tMine](T_SERVED* p) { return (p->bDone = p->bEnded) || p == &tMine; }),
                    m_vServed.end());
    if (bLeading)
        m_bLeading = false;
    m_cvServed.notify_all();
}

void CDiePasses::Wake()
{
    std::lock_guard<std::mutex> lk(m_mtx);
    m_bWake = true;
    m_cvLeader.notify_one();
}

void CDiePasses::Watch()
{
    T_DIE_INFO* pDie = nullptr;
    uint32_t nFirstCore = 0;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (!m_pParked || m_bWake || m_vParkedCores.empty())
            return;
        // A run flag cleared without WakeAll (a signal's stop) is seen here, as a pause would have.
        if (!ProfilerApp::GetInstance()->IsRunning())
        {
            m_bWake = true;
            m_cvLeader.notify_one();
            return;
        }
        // The read is made without the lock, so that a stop or a new producer need not wait for it.
        m_bLooking = true;
        pDie = m_pParked;
        nFirstCore = m_vParkedCores.front();
    }
    uint8_t abTable[QK_TRACE_RPWP_SIZE];
    bool bTable = false;
    try
    {
        bTable = pDie->pSmi && pDie->pSmi->AccessCoreMemory(abTable, sizeof abTable, READ_RPWP, nFirstCore, 0) == 1;
    }
    catch (...)
    {
        // A table read that throws is one not read: the parked cores count as moved and are woken, the safe side.
    }
    std::lock_guard<std::mutex> lk(m_mtx);
    m_bLooking = false;
    bool bMoved = !bTable;
    for (const uint32_t nCore : m_vParkedCores)
        bMoved = bMoved || std::memcmp(abTable + nCore * sizeof(T_TRACE_RPWP), m_abSeen + nCore * sizeof(T_TRACE_RPWP),
                                       sizeof(T_TRACE_RPWP)) != 0;
    if (bMoved)
        m_bWake = true;
    if (m_bWake)
        m_cvLeader.notify_one();   // also a leader woken meanwhile, which waited for the look to end
    g_nLooks.fetch_add(1, std::memory_order_relaxed);
}

bool CWatcher::Park() noexcept
{
    std::lock_guard<std::mutex> lk(m_mtx);
    if (!m_bStarted && !m_bFailed)
    {
        try
        {
            std::thread([this] { Run(); }).detach();
            m_bStarted = true;
        }
        catch (const std::exception&)
        {
            m_bFailed = true;   // no thread to spare: every die keeps waking by itself
        }
    }
    if (!m_bStarted)
        return false;
    if (m_nParked++ == 0)
        m_cv.notify_one();
    return true;
}

void CWatcher::Unpark() noexcept
{
    std::lock_guard<std::mutex> lk(m_mtx);
    --m_nParked;
}

void CWatcher::Run()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lk(m_mtx);
            m_cv.wait(lk, [this] { return m_nParked != 0; });
        }
        std::this_thread::sleep_for(TRACE_IDLE_PAUSE_MOST);
        std::vector<std::shared_ptr<CDiePasses>> v;
        try
        {
            T_DIES& t = Dies();
            std::lock_guard<std::mutex> lk(t.mtx);
            v.reserve(t.mDies.size());
            for (const auto& [pKey, wp] : t.mDies)
                if (auto p = wp.lock())
                    v.push_back(std::move(p));
        }
        catch (const std::exception&)
        {
            // Tried again at the next pause.
        }
        for (const auto& p : v)
            p->Watch();
    }
}

} // namespace

void Serve(CTraceRingProducer& oProducer, const std::shared_ptr<T_DIE_INFO>& pDie, const std::function<bool()>& fnTraceOff)
{
    std::shared_ptr<CDiePasses> pPasses;
    {
        T_DIES& t = Dies();
        std::lock_guard<std::mutex> lk(t.mtx);
        std::weak_ptr<CDiePasses>& wp = t.mDies[pDie.get()];
        pPasses = wp.lock();
        if (!pPasses)
        {
            pPasses = std::make_shared<CDiePasses>();
            wp = pPasses;
        }
        // Dies gone since are forgotten: their passes ended with their last producer.
        for (auto it = t.mDies.begin(); it != t.mDies.end();)
            it = it->second.expired() ? t.mDies.erase(it) : std::next(it);
    }
    pPasses->Serve(oProducer, pDie, fnTraceOff);
}

void WakeAll() noexcept
{
    try
    {
        std::vector<std::shared_ptr<CDiePasses>> v;
        {
            T_DIES& t = Dies();
            std::lock_guard<std::mutex> lk(t.mtx);
            for (const auto& [pKey, wp] : t.mDies)
                if (auto p = wp.lock())
                    v.push_back(std::move(p));
        }
        for (const auto& p : v)
            p->Wake();
    }
    catch (const std::exception&)
    {
        // Without memory for the list the producers still end, after their pause.
    }
}

T_DIE_PASSES_STATS Stats() noexcept
{
    return {g_nLongestWaits.load(std::memory_order_relaxed), g_nLooks.load(std::memory_order_relaxed),
            g_nParked.load(std::memory_order_relaxed), g_nParkedCores.load(std::memory_order_relaxed)};
}

} // namespace die_trace_passes
