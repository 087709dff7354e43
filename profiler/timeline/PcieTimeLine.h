#pragma once

// The PCIe collector: per host, three producers fetch the driver's DMA, message and application trace
// blocks and three consumers turn their records into events; a bandwidth thread sums the DMA events
// per 1 ms window. Only dies whose core flags 29 (DMA), 30 (message) and 31 (application) are set
// are traced.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ConditionVariable.h"
#include "RingBuffer.h"
#include "CollectorSink.h"
#include "driver/TimelineRecords.h"

namespace qktools {
class CHost;
}

struct T_PCIE_DMA_SAMPLE
{
    uint64_t begin;      // request time
    uint64_t end;        // done time
    int32_t pid;
    uint32_t die_index;
    uint32_t dev_id;
    uint32_t die_id;
    uint32_t direction;
    uint32_t data_size;
};
static_assert(sizeof(T_PCIE_DMA_SAMPLE) == 40);

class PCIETimeLine : public CTimelineContext
{
public:
    PCIETimeLine(std::shared_ptr<CConditionVariable> pSignal, std::shared_ptr<qktools::CHost> pHost,
                 uint64_t nRingCapacity = RingBuffer::TIMELINE_CAPACITY, T_TIMELINE_SINK tSink = MonitorTimelineSink());
    ~PCIETimeLine();
    bool IsReady() const noexcept { return m_bReady; }

    /// Fills the three die sets from the device list's core flags 29-31.
    static int Init();
    static int Deinit();
    /// On a kw100 host: the per-host thread; 0, or -1 when it gave no start signal.
    static int Start();

    void Run();
    void Release();

    void dma_producer();
    void msg_producer();
    void app_producer();
    void dma_consumer();
    void msg_consumer();
    void app_consumer();
    void bandwidth_monitor();

    int SendMsgEvent(const qktools::T_PCIE_MSG_RECORD& tRecord, uint32_t* pnSn);
    int SendDmaEvent(const qktools::T_PCIE_DMA_RECORD& tRecord, const std::vector<qktools::T_CORE_TIME_DATA>& vTable);
    int SendAppEvent(const qktools::T_PCIE_APP_RECORD& tRecord);
    /// One window of the samples. An event that cannot be sent ends it with the sink's exception; the
    /// records of the events not sent are counted as not summed.
    void SendBandwidthEvents();
    /// Once the DMA consumer and the bandwidth thread have ended: every window of the samples left,
    /// among them those of the records drained after the stop, unless the bandwidth thread failed.
    /// The DMA records no bandwidth event accounts for (a window or the thread failed) are said on
    /// standard error; their count.
    uint64_t SendLastBandwidthEvents();

    /// The die sets (tests fill them directly).
    static std::set<uint32_t> s_setDmaDie, s_setMsgDie, s_setAppDie;

private:
    /// Copies the driver's blocks of one trace into the ring until the run flag clears. A failure ends
    /// it, said as pcWhose's; the other traces go on.
    void Produce(const std::set<uint32_t>& setDies, uint32_t nKind, uint32_t nRecordSize, RingBuffer& oRing,
                 const char* pcWhose, bool bSignal, bool bPause);
    /// Turns the ring's records into events until its producer has ended and the ring is empty. A
    /// failure ends it, said as pcWhose's; the bytes of the record it then held, else 0.
    template <class T, class F>
    uint64_t Consume(const std::set<uint32_t>& setDies, RingBuffer& oRing, const char* pcWhose, F&& fnRecord);
    /// The bandwidth thread failed: it ends as a failed consumer does, and later samples are only counted.
    void StopSumming();

    std::shared_ptr<qktools::CHost> m_pHost;
    RingBuffer m_oDmaRing, m_oMsgRing, m_oAppRing;
    std::vector<T_PCIE_DMA_SAMPLE> m_vSamples;
    uint64_t m_nNotSummed = 0;         // under m_mtxSamples: DMA records in no bandwidth event
    bool m_bSummingFailed = false;     // under m_mtxSamples
    std::mutex m_mtxSamples;
    T_TIMELINE_SINK m_tSink;
    uint64_t m_nDmaHeld = 0, m_nMsgHeld = 0, m_nAppHeld = 0;   // Consume's results
    std::thread m_oBandwidth;         // joined before the context goes
    uint32_t m_nDmaSn = 0;
    bool m_bReady = false;
};

void PcieTimelineThread(std::shared_ptr<qktools::CHost> pHost, std::shared_ptr<CConditionVariable> pSignal);

/// "msg_cmd_string" of a message command.
std::string PcieMsgCmdText(uint32_t nCmd);
/// The core index a message's core mask names: bit 0 the CMCU (28), bits 8-11 VDSP0-3 (24-27), else 0.
uint32_t PcieMsgCoreIndex(uint32_t nMask);
