#pragma once

#include <rapidjson/document.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TimelineCollectors.h"
#include "TimelineTypes.h"
#include "driver/ChannelRecords.h"
#include "log/QktoolsJson.h"
#include "log/Singleton.h"
#include "log/UdpSocket.h"
#include "profiler_records.h"

/// The process-wide object of the timeline collector: the die map and the per-die core-time table
/// the collectors share, the event sink (UDP channel, message queue, accumulated event array), the
/// decoded lists each pass's report is built from, and the enable/disable/query commands.
class TimeLineMonitor : public qktools::CSingleton<TimeLineMonitor>
{
public:
    static constexpr uint32_t DIE_SLOTS = 256;             // rows of the core-time table
    static constexpr uint32_t SEND_BUFFER_SIZE = 65536;    // one datagram
    static constexpr uint32_t DATAGRAM_HEAD = 8;           // u32 0, u32 text length
    static constexpr uint32_t MAX_DATAGRAM = 65507;        // the largest UDP payload over IPv4
    static constexpr size_t QUEUE_CAPACITY = 500000;

    TimeLineMonitor();
    ~TimeLineMonitor() override;

    // Lifecycle (TimeLineMonitor.cpp).
    int Init();
    int Deinit();
    /// Starts the collectors in order; the first failure ends the chain and the run (EndRunUnstarted).
    /// 0, or -1.
    int Start();
    /// One pass of the main loop: decode, sort and print what arrived since the last pass.
    int Update();
    /// Once the collectors have ended: a last pass for the events that arrived after the last one (what
    /// the collectors drained at the stop); nothing printed when none of them has a table. 0.
    int UpdateAfterStop();
    void BuildDieMap();
    int ReadCoreTime();
    /// Copies the whole core-time table; a buffer below its size ends the process with status 100.
    int GetCoreTimeData(void* pvDst, size_t nLen);
    /// Copies one die slot's record. 0, or -1 for a slot past the table (nothing copied).
    int getCoreTimeSyncByIndex(qktools::T_CORE_TIME_DATA* pDst, uint32_t nSlot);
    /// The die of a die index; null when the map has none (the map is never changed by a lookup).
    std::shared_ptr<T_DIE_INFO> FindDie(uint32_t nDieIndex) const;
    void Reset();
    void ClearRecords();
    void ClearJsonArray();
    /// The events accumulated so far; the array is left empty, so each event is taken once.
    qktools::CQktoolsJson TakeJsonArray();
    bool IsInit() const { return m_bInit; }

    /// The collectors driven by Init, Start and Deinit; the program's by default.
    void SetCollectors(std::vector<T_TIMELINE_COLLECTOR> vecCollectors) { m_vecCollectors = std::move(vecCollectors); }
    void AddCollector(T_TIMELINE_COLLECTOR tCollector, bool bFirst = false)
    {
        m_vecCollectors.insert(bFirst ? m_vecCollectors.begin() : m_vecCollectors.end(), std::move(tCollector));
    }

    // The trace switches (TimeLineCommands.cpp); they need neither Init nor Start.
    int EnableTimeline();
    int DisableTimeline();
    int QueryTimeline();

    // The event sink (TimeLineSink.cpp).
    int SendToJson(const rapidjson::Value& oEvent);
    int UdpOpen();
    int UdpClose();
    int UdpSend(const std::string& strText);
    int UdpSendRaw(const void* pvBuf, int nLen);
    int UdpRecv(void* pvBuf, int nSize);
    int PutMessage(const std::string& strText);
    int TakeMessage(void* pvBuf, int nLen);
    int TakeAllMessages(std::vector<std::string>& vecOut);
    /// The channel's port: the configured one, else QK_UDP_DEFAULT_PORT.
    int UdpPort() const { return m_oUdp.m_nPort; }
    /// Events that could not leave: oversized datagrams, datagrams without an open channel, datagrams
    /// that reached no receiver (as far as last counted), entries of a full queue, entries nobody took
    /// before the de-init, and those a collector's emit threw on.
    uint64_t DroppedEvents() const;
    /// Events a collector dropped because the emit threw (no memory), it going on with the next.
    void CountDroppedEvents(uint64_t nEvents) noexcept { m_nEmitDropped.fetch_add(nEvents, std::memory_order_relaxed); }
    /// Empties the queue at the de-init, counting what nobody took as dropped and saying it on
    /// standard error. The number dropped.
    uint64_t DropUntakenMessages();
    /// Datagrams that reached no receiver as far as the program can see: sends that failed (one the
    /// receiving side refused is told on a later send, or at this call) and, while the program holds
    /// the port itself, those its own socket had no room for.
    uint64_t UdpSendFailures();
    /// Once per pass: the failed sends since those last said, on standard error, when there are any.
    void ReportUdpFailures();
    /// At the de-init, once nothing sends any more: the datagrams still in the program's own socket
    /// (it holds the port itself, and nothing took them) reached no receiver and count as failed.
    void CountUnreadOwnDatagrams();
    /// Tests may make the queue smaller.
    void SetQueueCapacity(size_t nCapacity) { m_nQueueCapacity = nCapacity; }

    // Decoding, sorting and the report (TimeLineReport.cpp).
    int DispatchEvents();
    int SortRecords();
    int PrintReport();
    /// The text PrintReport prints for the lists as they stand.
    std::string ReportText();
    void AddCmcuEvent(const T_TIMELINE_CMCU_EVENT& tEvent, uint32_t nSlot, int nPid);
    void AddVdspEvent(const T_TIMELINE_VDSP_EVENT& tEvent, uint32_t nSlot, int nPid);
    void AddPcieDmaEvent(const T_TIMELINE_PCIE_DMA_EVENT& tEvent);
    void AddPcieMsgEvent(const T_TIMELINE_PCIE_MSG_EVENT& tEvent);
    std::vector<int> GetProcessList(uint32_t nSlot, uint32_t nDieIndex);
    /// Events the passes since the Init could not decode (and skipped).
    uint64_t BadEvents() const { return m_nBadEvents; }

private:
    friend class CTimelineReportPrinter;
    void ClearRecordsLocked();
    int SwitchTimeline(int nMode);

public:
    bool m_bInit = false;
    mutable std::mutex m_mtxMonitor;   // core-time table, event array, decoded lists
    std::unique_ptr<uint8_t[]> m_pSendBuffer;
    std::map<int, std::shared_ptr<T_DIE_INFO>> m_mapDie;

    qktools::CUdpSocket m_oUdp;
    mutable std::mutex m_mtxQueue;
    std::condition_variable m_cvQueueAdded;
    std::condition_variable m_cvQueueRemoved;
    std::deque<std::string> m_dqQueue;
    size_t m_nQueueCapacity = QUEUE_CAPACITY;

    std::array<qktools::T_CORE_TIME_DATA, DIE_SLOTS> m_coretime_data{};
    bool m_bUdpOpen = false;
    qktools::CQktoolsJson m_oEvents;

    std::vector<std::map<int, std::vector<T_TIMELINE_CMCU_EVENT>>> m_vecCmcu;
    std::vector<std::map<int, std::vector<T_TIMELINE_VDSP_EVENT>>> m_vecVdsp;
    std::map<int, std::vector<T_TIMELINE_PCIE_DMA_EVENT>> m_mapDma;
    std::map<int, std::vector<T_TIMELINE_PCIE_MSG_EVENT>> m_mapMsg;
    std::map<uint32_t, std::set<int>> m_mapPcieProcess;
    bool m_bVdspHeaderSeen = false;   // no blank line before the first VDSP header of the run

private:
    std::vector<T_TIMELINE_COLLECTOR> m_vecCollectors;
    uint64_t m_nUdpDropped = 0;     // under m_mtxMonitor
    uint64_t m_nUdpClosedDropped = 0;   // under m_mtxMonitor: of those, the ones without an open channel
    uint64_t m_nUdpFailed = 0;      // under m_mtxMonitor, own socket's drops included
    uint32_t m_nOwnDropsSeen = 0;   // under m_mtxMonitor: the own socket's drop counter when last read
    uint64_t m_nUdpFailedSaid = 0;  // main thread
    uint64_t m_nQueueDropped = 0;   // under m_mtxQueue
    std::atomic<uint64_t> m_nEmitDropped{0};   // no lock: counted where the emit failed, maybe for no memory
    uint64_t m_nBadEvents = 0;      // main thread only
};

/// Completes a driver's core-time record: clocks of 0 become 1 GHz, and the host sync times of
/// cores 24-28 are derived from core 23's by their tick distance (100 ns a tick).
void CompleteCoreTime(qktools::T_CORE_TIME_DATA& tData);

// The report's pieces, free so they can be checked alone (TimeLineReport.cpp).
/// "src_host" for 1, "src_vdsp%d" (number - 2) from 2 on; empty below 1.
std::string ReqIntSrcName(int nSrc);
/// 1 for a text without a decimal digit, else its first digit + 2.
int ParseReqIntSrc(const std::string& strText);
/// Local time "%Y.%m.%d %H:%M:%S." and the nanoseconds in nine digits.
std::string NsToText(uint64_t nNs);
/// "[", the bytes up to the first 255 (at most 32) in decimal, blank-separated, "]".
std::string OpcodeListToText(const uint8_t* pcOpcodes);
/// The opcode numbers of the "opcode" array, 255 after the last. 0, or -1 for a name without a digit.
int ParseOpcodeList(uint8_t* pcDst, const rapidjson::Value& oOpcodes);
/// Fill a record from an event; false when the event cannot be decoded (the record is then unusable).
bool ReadCmcuEvent(T_TIMELINE_CMCU_EVENT& tRec, const rapidjson::Value& oEvent);
bool ReadVdspEvent(T_TIMELINE_VDSP_EVENT& tRec, const rapidjson::Value& oEvent);
bool ReadPcieDmaEvent(T_TIMELINE_PCIE_DMA_EVENT& tRec, const rapidjson::Value& oEvent);
bool ReadPcieMsgEvent(T_TIMELINE_PCIE_MSG_EVENT& tRec, const rapidjson::Value& oEvent);
