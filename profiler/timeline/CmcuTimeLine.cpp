/*
 * Collects the CMCU trace of each die that has core 28 flagged on a type 0 board, with one
 * collector thread per die. In a collector the producer fills the ring and the consumer empties
 * it, stamps the records with times and sorts them into a ping list, a pong list and a list of
 * both. A model end record turns those lists into model, layer and duty events. The records must
 * carry consecutive sequence numbers; a break ends the run.
 */
#include "CmcuTimeLine.h"

#include <cstdio>
#include <cstring>

#include "StampConverter.h"
#include "TimelineExit.h"
#include "TraceRingProducer.h"
#include "device/SMI.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;

namespace {
constexpr uint32_t kCmcuCore = 28;
}

// Members are initialised in the order the class declares them, not the order written here. m_pDie
// has to precede m_strWhose, which reads it, and m_oEvents has to precede m_tSink, which moves
// from the parameter that m_oEvents copies.
CMCUTimeLine::CMCUTimeLine(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal,
                           uint64_t nRingCapacity, T_TIMELINE_SINK tSink)
    : m_pDie(std::move(pDie)), m_nIndex(nIndex), m_oEvents(nIndex, tSink), m_tSink(std::move(tSink)),
      m_strWhose(TracedCoreName(m_pDie ? m_pDie->dieindex : 0, kCmcuCore))
{
    SetStartSignal(std::move(pSignal));
    m_bReady = m_oRing.Init(nRingCapacity) == 0;
    // The callback keeps this pointer, so the object must stay at its address as long as the
    // producer can call it.
    m_pProducer = std::make_unique<CTraceRingProducer>(kCmcuProducer, m_pDie, m_nIndex, kCmcuCore, m_oRing,
                                                       [this] { NotifyStartSignal(); });
}

CMCUTimeLine::~CMCUTimeLine()
{
    m_oRing.Release();
}

int CMCUTimeLine::Start()
{
    LOG_LINE(TRACE, " begin");
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        // Only type 0 boards (kw100) are traced here.
        if (!pDev || pDev->type != 0)
            continue;
        for (const auto& pDie : pDev->vecDie)
        {
            if (!pDie || pDie->bCoreFlag[kCmcuCore] == 0)
                continue;
            if (ProfilerApp::GetInstance()->IsStopRequested())
                return 0;   // a stop during the start: no further trace is switched on
            const int32_t nIndex = static_cast<int32_t>(pDie->nIndex);
            // The lambda holds its own shared pointer to the die, so the die outlives a change of
            // the device list. A failed thread start returns -1 at once; collectors already
            // started for earlier dies are not stopped here.
            if (StartTimelineThread([pDie, nIndex](std::shared_ptr<CConditionVariable> pSignal) {
                    CmcuTimelineThread(pDie, nIndex, std::move(pSignal));
                }) != 0)
                return -1;
            LOG_LINE(TRACE, " end");
        }
    }
    return 0;
}

void CmcuTimelineThread(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal)
{
    RunCollectorThread<CMCUTimeLine>("cmcu", std::move(pDie), nIndex, std::move(pSignal));
}

int CMCUTimeLine::Run()
{
    RunTracedCore(
        *m_pDie->pSmi, kCmcuCore, [this] { m_pProducer->Anchor(); },
        [this](const std::function<bool()>& fnTraceOff) { profiler_producer(fnTraceOff); }, [this] { profiler_consumer(); });
    // m_nHeld is passed along because a record the consumer took but did not finish is no longer
    // in the ring, and would otherwise go unreported.
    SayLeftInRing(m_oRing, m_strWhose, m_nHeld);
    return 0;
}


void CMCUTimeLine::profiler_producer(const std::function<bool()>& fnTraceOff)
{
    m_pProducer->Run(fnTraceOff);
    // Marks the end of the data once the producer is done; the consumer's loop relies on it to
    // finish after the last record.
    m_oRing.EndWriting();
}

void CMCUTimeLine::profiler_consumer()
{
    uint64_t nHeld = 0;   // the record being handled: taken from the ring, in no event yet
    try
    {
        // Read once: every record of this run is converted with the same table.
        const T_CORE_TIME_DATA tTable = CoreTimeOf(m_tSink, m_nIndex);
        LogHexDump(INFO, "", 437, "cmcu consumer getCoreTimeSyncByIndex: ", &tTable, sizeof tTable);
        LogHexDump(INFO, "", 443, "cmcu consumer getCoreTimeSyncByIndex: ", &tTable, sizeof tTable);
        StampConverter oConverter(m_nIndex, m_pDie->dieindex, static_cast<int32_t>(kCmcuCore));
        uint64_t nCount = 0;
        uint32_t nPrevSn = 0;
        bool bPingOpen = false, bPongOpen = false;
        CmcuRecordList vPing, vPong, vAll;
        uint8_t abRecord[QK_CMCU_RECORD_SIZE];
        // Until the producer has ended and its last records are events: it took them from the card.
        while (TakeRecord(m_oRing, abRecord, sizeof abRecord))
        {
            nHeld = sizeof abRecord;
            T_TRACE_RECORD_HEAD tHead;
            std::memcpy(&tHead, abRecord, sizeof tHead);
            // The first record has no predecessor and may carry any number. The sum wraps in 32
            // bits, so 0 correctly follows 4294967295.
            if (nCount > 0 && nPrevSn + 1 != tHead.sn)
            {
                // The CMCU's records no longer follow each other: said as ring loss is, with what the
                // gap lost (sequence numbers count modulo 2^32), and the run ends.
                const uint32_t nMissing = tHead.sn - nPrevSn - 1;
                // Read as signed, the difference tells a gap from a step back. After 7, number 10
                // gives 2 missing records; after 10, number 7 gives -4, and a repeated number
                // gives -1, both reported as going back.
                if (static_cast<int32_t>(nMissing) >= 0)
                    std::fprintf(stderr,
                                 "[ERROR]: timeline: %s: %u records missing from its trace before sequence number "
                                 "%u; the run ends\n",
                                 m_strWhose.c_str(), nMissing, tHead.sn);
                else
                    std::fprintf(stderr,
                                 "[ERROR]: timeline: %s: its trace went back from sequence number %u to %u; the run "
                                 "ends\n",
                                 m_strWhose.c_str(), nPrevSn, tHead.sn);
                vPing.clear();
                vPong.clear();
                vAll.clear();
                // The records from the gap on are said as left in the ring when the collector ends.
                m_nHeld = nHeld;
                RequestFatalExit(TIMELINE_EXIT_CMCU_SEQUENCE);
                return;
            }
            // Called only for the record types handled below; it pairs a copy of the raw bytes
            // with the converted times.
            auto Timed = [&] {
                T_CMCU_TIMED_RECORD t{};
                t.nIndex = oConverter.Index();
                t.dieindex = oConverter.DieIndex();
                t.nCoreIndex = oConverter.CoreIndex();
                std::memcpy(t.abRecord, abRecord, sizeof abRecord);
                oConverter.Convert(t, tTable);
                return t;
            };
            const uint8_t nType = tHead.type;
            switch (nType)
            {
            case CMCU_MODEL_PING_BEGIN:
            case CMCU_MODEL_PONG_BEGIN:
            {
                CmcuRecordList& vList = nType == CMCU_MODEL_PING_BEGIN ? vPing : vPong;
                // Drops what an unfinished model left in this buffer. Its records stay in vAll and
                // still count for duty events.
                vList.clear();
                const T_CMCU_TIMED_RECORD t = Timed();
                vList.push_back(t);
                vAll.push_back(t);
                (nType == CMCU_MODEL_PING_BEGIN ? bPingOpen : bPongOpen) = true;
                break;
            }
            case CMCU_LAYER_PING_BEGIN:
            case CMCU_LAYER_PING_END:
            case CMCU_PING_WAIT:
            case CMCU_LAYER_PONG_BEGIN:
            case CMCU_LAYER_PONG_END:
            case CMCU_PONG_WAIT:
            {
                // Bit 7 of the type marks the pong buffer. Records are kept even when no model is
                // open, as when the trace begins in the middle of one.
                const T_CMCU_TIMED_RECORD t = Timed();
                ((nType & 0x80) ? vPong : vPing).push_back(t);
                vAll.push_back(t);
                break;
            }
            case CMCU_MODEL_PING_END:
            case CMCU_MODEL_PONG_END:
            {
                const bool bPing = nType == CMCU_MODEL_PING_END;
                CmcuRecordList& vList = bPing ? vPing : vPong;
                bool& bOpen = bPing ? bPingOpen : bPongOpen;
                const T_CMCU_TIMED_RECORD t = Timed();
                vList.push_back(t);
                vAll.push_back(t);
                // Without its begin record the list is no whole model, so no model event is tried.
                // The leftovers stay until the next model begin of this buffer clears them.
                if (bOpen)
                {
                    SendModelEvents(vList);
                    vList.clear();
                }
                // Duty events are sent even for a model whose begin was not seen. vAll holds both
                // buffers in order of arrival, so records of a model still open in the other
                // buffer go along.
                SendDutyEvents(vAll);
                bOpen = false;
                break;
            }
            default:
                break;   // not converted, but its sequence number counts
            }
            nPrevSn = tHead.sn;
            ++nCount;
            nHeld = 0;
        }
    }
    catch (const std::exception& e)
    {
        // Nonzero when the failure came while a record was being handled, so that Run can report
        // it.
        m_nHeld = nHeld;
        SayConsumerFailed(m_strWhose.c_str(), e);
    }
}
