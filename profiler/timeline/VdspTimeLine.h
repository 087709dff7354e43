#pragma once

// The VDSP collector: per traced VDSP core (24-27) a producer copying the core's trace ring and a
// consumer turning its 80-byte records into message and operation events.

#include <functional>
#include <memory>
#include <string>

#include "ConditionVariable.h"
#include "RingBuffer.h"
#include "TraceRingProducer.h"
#include "CollectorSink.h"
#include "TimelineTimedRecords.h"
#include "profiler_records.h"

class VDSPTimeLine : public CTimelineContext
{
public:
    /// Fails (IsReady false) when the ring storage cannot be had.
    VDSPTimeLine(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal,
                 int32_t nCore, uint64_t nRingCapacity = RingBuffer::TIMELINE_CAPACITY,
                 T_TIMELINE_SINK tSink = MonitorTimelineSink());
    ~VDSPTimeLine();
    bool IsReady() const noexcept { return m_bReady; }

    static int Init() { return 0; }
    static int Deinit() { return 0; }
    /// One collector thread per traced VDSP core of every kw100 die; -1 when one gave no start signal.
    static int Start();

    /// Trace on, the producer until the run flag clears and the consumer until it has turned what the
    /// producer copied into events, trace off.
    int Run();
    /// The producer's thread; fnTraceOff switches the core's trace off before its last pass.
    void profiler_producer(const std::function<bool()>& fnTraceOff = nullptr);
    void profiler_consumer();
    /// Builds and emits the event of one record; -1 for an unmatched operation end, and for an event
    /// that could not be built or emitted, which is counted as dropped (fnDropped).
    int SendEvent(const T_VDSP_TIMED_RECORD& tRecord);

    RingBuffer& Ring() { return m_oRing; }

private:
    std::shared_ptr<T_DIE_INFO> m_pDie;
    int32_t m_nIndex;
    int32_t m_nCore;
    RingBuffer m_oRing;
    std::unique_ptr<CTraceRingProducer> m_pProducer;
    T_TIMELINE_SINK m_tSink;
    std::string m_strWhose;                     // TracedCoreName, made up front: a failure may be no memory
    uint64_t m_nHeld = 0;                       // bytes of the record the consumer held when it failed
    bool m_bReady = false;
    bool m_bOpPending = false;                  // an operation start was seen
    uint64_t m_nOpStartNs = 0;
    qktools::T_VDSP_RECORD m_tOpStart{};
};

void VdspTimelineThread(std::shared_ptr<T_DIE_INFO> pDie, int32_t nIndex, std::shared_ptr<CConditionVariable> pSignal,
                        int32_t nCore);
