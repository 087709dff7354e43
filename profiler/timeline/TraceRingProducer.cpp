#include "TraceRingProducer.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "TimelineExit.h"
#include "device/SMI.h"
#include "driver/ChannelRecords.h"
#include "log/LogManager.h"
#include "profiler_app.h"

using namespace qktools;

const T_TRACE_PRODUCER_KIND kVdspProducer{false, QK_VDSP_RECORD_SIZE, QK_VDSP_RING_END, TIMELINE_EXIT_VDSP_RING_FULL};
const T_TRACE_PRODUCER_KIND kCmcuProducer{true, QK_CMCU_RECORD_SIZE, QK_CMCU_RING_END, TIMELINE_EXIT_CMCU_RING_FULL};

static_assert(TraceCopyEnd(800, 800, 80, QK_VDSP_RING_END) == 800);               // nothing new
static_assert(TraceCopyEnd(800, 880, 80, QK_VDSP_RING_END) == 800);               // only the newest record
static_assert(TraceCopyEnd(800, 0, 80, QK_VDSP_RING_END) == 524160);              // the newest sits at the end
static_assert(TraceCopyEnd(880, 0, 220, QK_CMCU_RING_END) == 524040);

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
      m_fnStarted(std::move(fnStarted)), m_vRead(TRACE_MAX_SPAN), m_vPositions(QK_TRACE_RPWP_SIZE)
{
}

void CTraceRingProducer::Run()
{
    try
    {
        while (Pass())
        {
        }
        return;
    }
    catch (const std::exception& e)
    {
        LOG_LINE(ERROR, " the function crash !  %s", e.what());
    }
    LOG_LINE(TRACE, " <<<== profiler_producer [%d] end pid=%d thread_id=%llu", m_nIndex, ::getpid(), ThreadId());
}

/// A device read failed: the pass ends where it is and the next pass tries again from the same
/// positions, so the bytes it would have read are read then (unless the writer laps us meanwhile,
/// which the span check reports).
void CTraceRingProducer::SkipPass(const char* pcWhat)
{
    ++m_nFailedReads;
    if (!m_bReadFailing)
    {
        const unsigned nDieIndex = m_pDie ? m_pDie->dieindex : 0;
        LOG_LINE(ERROR, " [FAIL] die_index=0x%08x core %u: %s read failed, retried in the next pass", nDieIndex,
                 m_nCore, pcWhat);
    }
    m_bReadFailing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool CTraceRingProducer::Pass()
{
    if (!ProfilerApp::GetInstance()->IsRunning())
    {
        LOG_LINE(TRACE, " <<<== profiler_producer [%d] end pid=%d thread_id=%llu", m_nIndex, ::getpid(), ThreadId());
        return false;
    }
    const unsigned long long ullLoop = m_nLoop;
    char acPrefix[32] = "";
    if (m_tKind.bCmcu)
        std::snprintf(acPrefix, sizeof acPrefix, " [# %10llu]", ullLoop);

    std::fill(m_vPositions.begin(), m_vPositions.end(), 0);
    if (!m_pDie || !m_pDie->pSmi ||
        m_pDie->pSmi->AccessCoreMemory(m_vPositions.data(), QK_TRACE_RPWP_SIZE, READ_RPWP, m_nCore, 0) != 1)
    {
        SkipPass("position");
        return true;
    }
    if (!m_tKind.bCmcu)
        LogHexDump(DEBUG, "", 129, "vdsp rpwp: ", m_vPositions.data(), QK_TRACE_RPWP_SIZE);
    T_TRACE_RPWP tPos;
    std::memcpy(&tPos, m_vPositions.data() + m_nCore * sizeof tPos, sizeof tPos);
    const unsigned long long ullFwRp = tPos.fw_rp;
    const unsigned long long ullFwWp = tPos.fw_wp;
    const uint32_t nFwRp = static_cast<uint32_t>(tPos.fw_rp);
    const uint32_t nFwWp = static_cast<uint32_t>(tPos.fw_wp);
    const uint32_t nSize = m_tKind.nRecordSize;
    const uint32_t nEnd = m_tKind.nRingEnd;
    if (nFwWp > nEnd || nFwWp % 4 != 0)
    {
        // Never ask the card for bytes outside the ring, nor for a chunk longer than the read buffer.
        LOG_LINE(ERROR, "%s [FAIL] fw_wp 0x%x outside the ring (end 0x%x), pass skipped", acPrefix, nFwWp, nEnd);
        SkipPass("position");
        return true;
    }
    m_bReadFailing = false;

    if (m_nLoop == 0)
    {
        // The first pass takes the writer's position, its wrap count included: what was written before
        // the start is neither copied nor counted as lost.
        m_nLastRp = nFwWp;
        m_nSavedRp = nFwRp;
        m_nReadLap = nFwRp;
        if (m_fnStarted)
            m_fnStarted();
        m_nLoop = 1;
        return true;
    }

    const uint32_t nThisWp = TraceCopyEnd(m_nLastRp, nFwWp, nSize, nEnd);
    // The lap this pass's end belongs to: the held-back newest record may be the last of the lap before.
    const uint32_t nThisLap = nFwRp - (nThisWp != nFwWp && nFwWp < nSize ? 1 : 0);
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

    // How far the writer has gone since our last copy, its laps counted: beyond one read's span the
    // bytes in between are overwritten or unreadable, and the collector's data cannot be trusted.
    const int64_t nDistance = static_cast<int64_t>(static_cast<int32_t>(nThisLap - m_nReadLap)) * nEnd +
                              static_cast<int64_t>(nThisWp) - static_cast<int64_t>(m_nLastRp);
    const bool bWrapped = m_nLastRp > nThisWp;
    if (nDistance > static_cast<int64_t>(TRACE_MAX_SPAN) ||
        (bWrapped && m_nLastRp - nThisWp > TRACE_MAX_SPAN))
    {
        if (!bWrapped)
            LOG_LINE(ERROR, "%s [FAIL] wp ( 0x%x ) - last_rp ( 0x%x ) > max size( 0x%x ) fw_rp=0x%llx", acPrefix, nThisWp,
                     m_nLastRp, TRACE_MAX_SPAN, ullFwRp);
        else
            LOG_LINE(ERROR, "%s [FAIL] last_rp( 0x%x ) - wp( 0x%x ) > max size( 0x%x fw_rp=0x%llx )", acPrefix, m_nLastRp,
                     nThisWp, TRACE_MAX_SPAN, ullFwRp);
        ExitWithCause(TIMELINE_EXIT_RING_SPAN);
    }

    if (m_nLastRp < nThisWp)
    {
        if (!CopyChunk(m_nLastRp, nThisWp - m_nLastRp, 1, nThisWp, tPos.fw_rp, tPos.fw_wp))
            return true;
    }
    else if (bWrapped)
    {
        if (m_nLastRp != nEnd)
        {
            if (!CopyChunk(m_nLastRp, nEnd - m_nLastRp, 2, nThisWp, tPos.fw_rp, tPos.fw_wp))
                return true;
            // Copied up to the end: a failure of the next chunk must not copy this one again.
            m_nLastRp = 0;
            m_nReadLap = nThisLap;
        }
        if (nThisWp != 0 && !CopyChunk(0, nThisWp, 3, nThisWp, tPos.fw_rp, tPos.fw_wp))
            return true;
    }
    else
    {
        LOG_LINE(TRACE, " [# %10llu] rp==wp no data", ullLoop);
    }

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
    if (!m_tKind.bCmcu)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_nLastRp = nThisWp;
    m_nReadLap = nThisLap;
    return true;
}

bool CTraceRingProducer::CopyChunk(uint32_t nFrom, uint32_t nLen, int nCase, uint32_t nThisWp, uint64_t nFwRp,
                                   uint64_t nFwWp)
{
    if (nLen == 0 || nLen > m_vRead.size())
        return true;   // the span checks keep this from happening; never read past the buffer
    std::memset(m_vRead.data(), 0, nLen);
    if (m_pDie->pSmi->AccessCoreMemory(m_vRead.data(), nLen, READ_DATA, m_nCore, nFrom) != 1)
    {
        SkipPass("data");
        return false;
    }
    const uint32_t nHead = SnAt(m_vRead, QK_TRACE_RECORD_SN_AT);
    const uint32_t nTail = SnAt(m_vRead, (nLen >= m_tKind.nRecordSize ? nLen - m_tKind.nRecordSize : 0) + QK_TRACE_RECORD_SN_AT);
    const uint32_t nCheck = m_nCheckSnLastTail;
    const unsigned long long ullRp = nFwRp, ullWp = nFwWp;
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
    const uint64_t nStored = m_oRing.Write(m_vRead.data(), nLen);
    if (nStored != nLen)
    {
        LOG_LINE(ERROR, "%s [FAIL] producer: ring_buffer.write size=%lu != ( this_wp( 0x%x ) - last_rp( 0x%x ) )=%u fw_rp=0x%llx",
                 acPrefix, static_cast<unsigned long>(nStored), nChunkEnd, nLastRp, nLen, ullRp);
        ExitWithCause(m_tKind.nRingFullExit);
    }
    return true;
}
