#pragma once

// The CMCU collector: per die with the CMCU trace a producer copying core 28's trace ring and a consumer
// that converts the 220-byte records, groups each model's records and hands them to the event builders.

#include <functional>
#include <memory>
#include <string>

#include "CmcuEvents.h"
#include "ConditionVariable.h"
#include "RingBuffer.h"
#include "TraceRingProducer.h"
#include "profiler_records.h"

class CMCUTimeLine : public CTimelineContext
{
public:
    CMCUTimeLine(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal,
                 uint64_t nRingCapacity = RingBuffer::TIMELINE_CAPACITY, T_TIMELINE_SINK tSink = MonitorTimelineSink());
    ~CMCUTimeLine();
    bool IsReady() const noexcept { return m_bReady; }

    /// One collector thread per kw100 die with the CMCU traced; -1 when one gave no start signal.
    static int Start();
    int Run();
    /// The producer's thread; fnTraceOff switches the core's trace off before its last pass.
    void profiler_producer(const std::function<bool()>& fnTraceOff = nullptr);
    void profiler_consumer();

    int SendModelEvents(const CmcuRecordList& vList) { return m_oEvents.SendModelEvents(vList); }
    int SendDutyEvents(CmcuRecordList& vList) { return m_oEvents.SendDutyEvents(vList); }
    static int InitOpcodeMap() { return CCmcuEvents::InitOpcodeMap(); }
    static int ClearOpcodeMap() { return CCmcuEvents::ClearOpcodeMap(); }

private:
    std::shared_ptr<T_DIE_INFO> m_pDie;
    int32_t m_nIndex;
    RingBuffer m_oRing;
    std::unique_ptr<CTraceRingProducer> m_pProducer;
    CCmcuEvents m_oEvents;
    T_TIMELINE_SINK m_tSink;
    std::string m_strWhose;   // TracedCoreName, made up front: a failure may be no memory
    uint64_t m_nHeld = 0;     // bytes of the record the consumer held when it failed
    bool m_bReady = false;
};

void CmcuTimelineThread(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal);
