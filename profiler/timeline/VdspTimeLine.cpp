/*
 * Turns the trace records of cores 24 to 27 into JSON timeline events, with a separate collector
 * thread for each flagged core. In each collector a producer copies the card's ring into m_oRing,
 * while a consumer takes the records out one at a time, converts their stamps to nanoseconds and
 * passes the finished events to the sink. The producer closes m_oRing when its run ends, which
 * lets the consumer drain what is left and stop. Records must be handled in ring order, because an
 * operation's start is kept until its end record completes the event.
 */
#include "VdspTimeLine.h"

#include <cstdio>
#include <cstring>

#include "StampConverter.h"
#include "TraceRingProducer.h"
#include "device/SMI.h"
#include "driver/DriverNode.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;
using namespace timeline_json;

// The name is built from m_pDie because pDie has already been moved from, so m_pDie must be
// declared before m_strWhose. A null die gets index 0 here, but Run dereferences the pointer.
VDSPTimeLine::VDSPTimeLine(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal,
                           int32_t nCore, uint64_t nRingCapacity, T_TIMELINE_SINK tSink)
    : m_pDie(std::move(pDie)), m_nIndex(nIndex), m_nCore(nCore), m_tSink(std::move(tSink)),
      m_strWhose(TracedCoreName(m_pDie ? m_pDie->dieindex : 0, static_cast<uint32_t>(nCore)))
{
    SetStartSignal(std::move(pSignal));
    m_bReady = m_oRing.Init(nRingCapacity) == 0;
    // The producer keeps a reference to m_oRing and its callback captures this, so the collector
    // must stay at one address for as long as the producer lives.
    m_pProducer = std::make_unique<CTraceRingProducer>(kVdspProducer, m_pDie, m_nIndex, static_cast<uint32_t>(m_nCore), m_oRing,
                                                       [this] { NotifyStartSignal(); });
}

VDSPTimeLine::~VDSPTimeLine()
{
    m_oRing.Release();
}

// Returns -1 at the first thread that cannot be started and does not stop the ones begun before
// it; a requested stop returns 0.
int VDSPTimeLine::Start()
{
    LOG_LINE(TRACE, " begin");
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        if (!pDev || pDev->type != 0)
            continue;
        for (const auto& pDie : pDev->vecDie)
        {
            for (int32_t nCore = 24; nCore <= 27; ++nCore)
            {
                if (!pDie || pDie->bCoreFlag[nCore] == 0)
                    continue;
                if (ProfilerApp::GetInstance()->IsStopRequested())
                    return 0;   // a stop during the start: no further trace is switched on
                const int32_t nIndex = static_cast<int32_t>(pDie->nIndex);
                // The closure's share of the die goes while its thread still counts as alive.
                if (StartTimelineThread([pDie, nIndex, nCore](std::shared_ptr<CConditionVariable> pSignal) {
                        VdspTimelineThread(pDie, nIndex, std::move(pSignal), nCore);
                    }) != 0)
                    return -1;
            }
        }
    }
    LOG_LINE(TRACE, " end");
    return 0;
}

void VdspTimelineThread(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal,
                        int32_t nCore)
{
    RunCollectorThread<VDSPTimeLine>("vdsp core " + std::to_string(nCore), std::move(pDie), nIndex, std::move(pSignal),
                                     nCore);
}

int VDSPTimeLine::Run()
{
    // Anchor's result is ignored on purpose: if the position cannot be read now, the producer's
    // first pass takes it.
    RunTracedCore(*m_pDie->pSmi, static_cast<uint32_t>(m_nCore), [this] { m_pProducer->Anchor(); },
                  [this](const std::function<bool()>& fnTraceOff) { profiler_producer(fnTraceOff); },
                  [this] { profiler_consumer(); });
    // m_nHeld covers a record that had left the ring when the consumer failed; the ring's own
    // contents would miss it.
    SayLeftInRing(m_oRing, m_strWhose, m_nHeld);
    return 0;
}


void VDSPTimeLine::profiler_producer(const std::function<bool()>& fnTraceOff)
{
    m_pProducer->Run(fnTraceOff);
    // Must follow the producer's last pass: the consumer's loop ends only once writing has ended
    // and the ring is drained.
    m_oRing.EndWriting();
}

void VDSPTimeLine::profiler_consumer()
{
    uint64_t nHeld = 0;   // the record being turned into an event: taken from the ring, in none yet
    try
    {
        // Read once, so every record of the run is converted against the same table.
        const T_CORE_TIME_DATA tTable = CoreTimeOf(m_tSink, m_nIndex);
        LogHexDump(WARN, "", 401, "vdsp consumer getCoreTimeSyncByIndex: ", &tTable, sizeof tTable);
        LogHexDump(WARN, "", 405, "vdsp consumer getCoreTimeSyncByIndex: ", &tTable, sizeof tTable);
        StampConverter oConverter(m_nIndex, m_pDie->dieindex, m_nCore);
        // Until the producer has ended and its last records are events: it took them from the card.
        for (;;)
        {
            T_VDSP_TIMED_RECORD t{};
            if (!TakeRecord(m_oRing, &t.tRecord, sizeof t.tRecord))
                break;
            // From here until SendEvent returns the record exists only in t, so an exception in
            // between, such as one from Convert, must count it as held.
            nHeld = sizeof t.tRecord;
            t.nIndex = m_nIndex;
            t.dieindex = m_pDie->dieindex;
            t.nCoreIndex = m_nCore;
            oConverter.Convert(t, tTable);
            SendEvent(t);
            // Cleared even when SendEvent returns -1, since that record was already logged or
            // reported as dropped.
            nHeld = 0;
        }
    }
    catch (const std::exception& e)
    {
        m_nHeld = nHeld;
        SayConsumerFailed(m_strWhose.c_str(), e);
    }
}

// Returns 0 for an event passed on or a start that was kept, and -1 for an end without its start
// or for an exception, including one thrown by the sink.
int VDSPTimeLine::SendEvent(const T_VDSP_TIMED_RECORD& tTimed)
{
    try
    {
        LOG_LINE(TRACE, " begin");
        const T_VDSP_RECORD r = tTimed.tRecord;
        const uint8_t nType = r.head.type;
        const uint64_t nTime1 = tTimed.time1_ns;
        // A start yields no event by itself. A second start replaces the first, whose end will
        // then no longer match unless both carry the same data_id.
        if (nType == VDSP_OP_START)
        {
            m_tOpStart = r;
            m_nOpStartNs = nTime1;
            m_bOpPending = true;
            return 0;
        }
        // A mismatch leaves the kept start in place: with start 7 pending, an end 9 is refused,
        // and a later end 7 still produces its event.
        if (nType == VDSP_OP_END && (!m_bOpPending || r.data_id != m_tOpStart.data_id))
        {
            // Without a start the kept record is empty: an end must not match it and start at 0 ns.
            const unsigned nEnd = r.data_id, nStart = m_bOpPending ? m_tOpStart.data_id : 0;
            LOG_LINE(ERROR, " vdsp opcode_end_data_id(%u) not match with opcode_start_data_id(%u)", nEnd, nStart);
            return -1;
        }
        rapidjson::Document o(rapidjson::kObjectType);
        auto& a = o.GetAllocator();
        AddText(o, "cat", kpcCat, a);
        AddU32(o, "die_index", m_pDie->dieindex, a);
        AddU32(o, "core_id", CoreId(static_cast<uint32_t>(m_nCore)), a);
        AddU32(o, "pid", r.head.pid, a);
        AddU32(o, "type", nType, a);
        AddU32(o, "sn", r.head.sn, a);
        const char* pcName = nullptr;
        // An unlisted type leaves pcName null; its event still goes out, but without name, times
        // or detail.
        switch (nType)
        {
        case VDSP_HOST2VDSP: pcName = "host2vdsp(%u)"; break;
        case VDSP_VDSP2HOST: pcName = "vdsp2host(%u)"; break;
        case VDSP_OP_END: pcName = "opcode(%u)"; break;
        case VDSP_VDSP2CMCU: pcName = "vdsp2cmcu(%u)"; break;
        case VDSP_CMCU2VDSP: pcName = "cmcu2vdsp(%u)"; break;
        default: break;
        }
        if (pcName)
        {
            char acName[64];
            std::snprintf(acName, sizeof acName, pcName, r.data_id);
            AddText(o, "name", acName, a);
            AddU64(o, "begin_ts", nType == VDSP_OP_END ? m_nOpStartNs : nTime1, a);
            // Records other than operations mark a single moment, so they get a fixed width of
            // 100000 ns: one at 5000000 ends at 5100000. An operation runs from its start record's
            // time to its end record's.
            AddU64(o, "end_ts", nType == VDSP_OP_END ? nTime1 : nTime1 + 100000, a);
            rapidjson::Value oDetail(rapidjson::kObjectType);
            AddU32(oDetail, "data_id", r.data_id, a);
            AddU32(oDetail, "stream_id", r.stream_id, a);
            switch (nType)
            {
            case VDSP_HOST2VDSP:
                AddU32(oDetail, "msg_ringbuf_index", r.word32, a);
                break;
            case VDSP_VDSP2HOST:
                AddU32(oDetail, "context_id", r.word32, a);
                AddU32(oDetail, "msg_ringbuf_index", r.word36, a);
                break;
            case VDSP_OP_END:
                AddU32(oDetail, "context_id", r.word32, a);
                AddU32(oDetail, "op_id", r.word36, a);
                AddU32(oDetail, "loop_count", r.word40, a);
                break;
            default:   // 8, 9
                AddU32(oDetail, "context_id", r.word32, a);
                AddU32(oDetail, "msg_ringbuf_index", r.word36, a);
                // word40 packs two 16-bit values: 0x00030002 gives loop_index 2 and
                // total_msg_index 3.
                AddU32(oDetail, "loop_index", r.word40 & 0xFFFF, a);
                AddU32(oDetail, "total_msg_index", r.word40 >> 16, a);
                break;
            }
            // AddMember moves oDetail into the document and leaves it null, so its fields must all
            // be added before this.
            o.AddMember("detail", oDetail, a);
        }
        // The document is local and gone after the return, so a sink must not keep a reference to
        // it.
        if (m_tSink.fnEmit)
            m_tSink.fnEmit(o);
        LOG_LINE(TRACE, " end");
        return 0;
    }
    catch (const std::exception&)
    {
        // The consumer goes on with the next record; only the count tells that this event is missing.
        if (m_tSink.fnDropped)
            m_tSink.fnDropped(1);
        return -1;
    }
}
