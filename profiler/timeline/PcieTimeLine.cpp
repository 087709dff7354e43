#include "PcieTimeLine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "TimelineExit.h"
#include "device/DeviceFileManage.h"
#include "device/Hardware.h"
#include "device/SMI.h"
#include "driver/DriverNode.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;
using namespace timeline_json;

std::set<uint32_t> PCIETimeLine::s_setDmaDie, PCIETimeLine::s_setMsgDie, PCIETimeLine::s_setAppDie;

namespace {

constexpr uint32_t kHostTraceCore = QK_TRACE_ALL_CORES;   // 29: the host's PCIe traces
constexpr uint64_t kDmaReadSize = 104857728;
constexpr uint64_t kMsgReadSize = 104857736;
constexpr uint64_t kAppReadSize = 104858088;
/// A bulk block the ring could not take whole: the same fatal end as the device rings' producers.
constexpr int kPcieRingFullExit = -4;
constexpr const char* kpcDmaTrace = "the host's pcie dma trace";
constexpr const char* kpcMsgTrace = "the host's pcie message trace";
constexpr const char* kpcAppTrace = "the host's pcie application trace";
constexpr const char* kpcDmaBandwidth = "the host's pcie dma bandwidth";

/// The summing of DMA bandwidth ends on a failure: said at once, as a failed consumer is.
void SaySummingFailed(const char* pcReason) noexcept
{
    SayThreadFailed(kpcDmaBandwidth, "summing", pcReason, "no further DMA record is summed into bandwidth events");
}

bool Running() { return ProfilerApp::GetInstance()->IsRunning(); }

} // namespace

std::string PcieMsgCmdText(uint32_t nCmd)
{
    switch (nCmd)
    {
    case 0x40185602: return "CMD_RUN_MODEL";
    case 0x40185603: return "CMD_RUN_STREAM";
    case 0x40185604: return "CMD_LOAD_MODEL";
    case 0x40185605: return "CMD_DESTROY_MODEL";
    case 0x40185606: return "CMD_LOAD_VDSP_OPERATOR";
    case 0x40185607: return "CMD_LOAD_ODSP_OPERATOR";
    default: return std::to_string(nCmd);
    }
}

uint32_t PcieMsgCoreIndex(uint32_t nMask)
{
    if (nMask & 1)
        return 28;
    for (uint32_t i = 0; i < 4; ++i)
        if (nMask & (1u << (8 + i)))
            return 24 + i;
    return 0;
}

PCIETimeLine::PCIETimeLine(std::shared_ptr<CConditionVariable> pSignal, std::shared_ptr<CHost> pHost,
                           uint64_t nRingCapacity, T_TIMELINE_SINK tSink)
    : m_pHost(std::move(pHost)), m_tSink(std::move(tSink))
{
    SetStartSignal(std::move(pSignal));
    m_bReady = m_oDmaRing.Init(nRingCapacity) == 0 && m_oMsgRing.Init(nRingCapacity) == 0 &&
               m_oAppRing.Init(nRingCapacity) == 0;
}

PCIETimeLine::~PCIETimeLine()
{
    Release();
}

int PCIETimeLine::Init()
{
    s_setDmaDie.clear();
    s_setMsgDie.clear();
    s_setAppDie.clear();
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        if (!pDev)
            continue;
        for (const auto& pDie : pDev->vecDie)
        {
            if (!pDie)
                continue;
            if (pDie->bCoreFlag[29])
                s_setDmaDie.insert(pDie->dieindex);
            if (pDie->bCoreFlag[30])
                s_setMsgDie.insert(pDie->dieindex);
            if (pDie->bCoreFlag[31])
                s_setAppDie.insert(pDie->dieindex);
        }
    }
    return 0;
}

int PCIETimeLine::Deinit()
{
    s_setDmaDie.clear();
    s_setMsgDie.clear();
    s_setAppDie.clear();
    return 0;
}

int PCIETimeLine::Start()
{
    LOG_LINE(TRACE, " begin");
    if (ProfilerCase::GetInstance()->GetBoardType() != 0 || ProfilerApp::GetInstance()->IsStopRequested())
        return 0;   // a stop during the start switches no further trace on
    std::shared_ptr<CHost> pHost = CDeviceFileManage::GetInstance()->GetHost();
    if (StartTimelineThread([pHost](std::shared_ptr<CConditionVariable> pSignal) {
            PcieTimelineThread(pHost, std::move(pSignal));
        }) != 0)
        return -1;
    LOG_LINE(TRACE, " end");
    return 0;
}

void PcieTimelineThread(std::shared_ptr<CHost> pHost, std::shared_ptr<CConditionVariable> pSignal)
{
    RunCollectorThread<PCIETimeLine>("pcie", std::move(pSignal), std::move(pHost));
}

void PCIETimeLine::Release()
{
    if (m_oBandwidth.joinable())
        m_oBandwidth.join();
    {
        std::lock_guard lk(m_mtxSamples);
        m_vSamples.clear();
    }
    m_oDmaRing.Release();
    m_oMsgRing.Release();
    m_oAppRing.Release();
    m_pHost.reset();
}

void PCIETimeLine::Run()
{
    try
    {
        LOG_LINE(TRACE, " begin");
        if (!m_pHost || !m_pHost->m_pSmi)
            return;
        CNotedTrace oOn;
        oOn.SwitchOn(*m_pHost->m_pSmi, kHostTraceCore);
        // The producers first: each consumer runs until its producer has ended.
        const std::exception_ptr pFailed =
            RunJoined({[this] { dma_producer(); }, [this] { msg_producer(); }, [this] { app_producer(); },
                       [this] { dma_consumer(); }, [this] { msg_consumer(); }, [this] { app_consumer(); }});
        // The bandwidth thread reads the samples and their mutex: it ends before the context does.
        if (m_oBandwidth.joinable())
            m_oBandwidth.join();
        SendLastBandwidthEvents();
        SayLeftInRing(m_oDmaRing, kpcDmaTrace, m_nDmaHeld);
        SayLeftInRing(m_oMsgRing, kpcMsgTrace, m_nMsgHeld);
        SayLeftInRing(m_oAppRing, kpcAppTrace, m_nAppHeld);
        m_pHost->m_pSmi->AccessCoreMemory(nullptr, 0, TRACE_OFF, kHostTraceCore, 0);
        oOn.Forget();
        // The host's channel lives as long as the process's device manager; its node is ours to close.
        m_pHost->m_pSmi->CloseNode();
        if (pFailed)
            std::rethrow_exception(pFailed);
        LOG_LINE(TRACE, " end");
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " this function crash !");
    }
}

void PCIETimeLine::Produce(const std::set<uint32_t>& setDies, uint32_t nKind, uint32_t nRecordSize, RingBuffer& oRing,
                           const char* pcWhose, bool bSignal, bool bPause)
{
    try
    {
        if (setDies.empty())
        {
            if (bSignal)
                NotifyStartSignal();
            return;
        }
        const uint64_t nSize = nKind == READ_PCIE_DMA ? kDmaReadSize : nKind == READ_PCIE_MSG ? kMsgReadSize : kAppReadSize;
        // Pages are touched only as far as the driver fills them; only the head is cleared per read.
        const qktools::CMapping oBuf =
            qktools::CMapping::Map(-1, nSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
        uint8_t* const pBuf = oBuf.Bytes();
        if (!pBuf)
        {
            // The collector goes on with the other traces: only this line tells that this one is missing.
            SayThreadFailed(pcWhose, "producer", "no memory for its read buffer", "the trace is not collected");
            if (bSignal)
                NotifyStartSignal();
            return;
        }
        bool bFirst = true;
        while (Running())
        {
            std::memset(pBuf, 0, sizeof(T_PCIE_TRACE_HEAD));
            const int nRet = m_pHost->m_pSmi->AccessCoreMemory(pBuf, static_cast<uint32_t>(nSize), nKind,
                                                               kHostTraceCore, 0);
            if (bSignal && bFirst)
            {
                NotifyStartSignal();
                bFirst = false;
            }
            T_PCIE_TRACE_HEAD tHead;
            std::memcpy(&tHead, pBuf, sizeof tHead);
            uint64_t n = nRet == 1 ? tHead.length : 0;
            if (n > nSize - sizeof tHead || n % nRecordSize != 0)
            {
                // Only whole records inside the buffer go on; a count beyond it is the driver's fault.
                const unsigned nClaimed = tHead.length;
                n = std::min<uint64_t>(n, nSize - sizeof tHead);
                n -= n % nRecordSize;
                LOG_LINE(ERROR, " pcie trace %u: block of %u bytes cut to %llu", nKind, nClaimed,
                         static_cast<unsigned long long>(n));
            }
            if (n != 0)
            {
                const uint64_t nStored = oRing.Write(pBuf + sizeof tHead, n);
                if (nStored != n)
                {
                    LOG_LINE(ERROR, " [FAIL] producer: ring_buffer.write size=%lu != %lu", static_cast<unsigned long>(nStored),
                             static_cast<unsigned long>(n));
                    ExitWithCause(kPcieRingFullExit);
                }
            }
            if (bPause)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    catch (const std::exception& e)
    {
        // The collector goes on with the other traces: only this line tells that this one stopped.
        SayThreadFailed(pcWhose, "producer", e.what(), "the trace is not collected from then on");
    }
}

void PCIETimeLine::dma_producer()
{
    m_nDmaSn = 0;
    Produce(s_setDmaDie, READ_PCIE_DMA, QK_PCIE_DMA_RECORD_SIZE, m_oDmaRing, kpcDmaTrace, true, true);
    m_oDmaRing.EndWriting();
}

void PCIETimeLine::msg_producer()
{
    Produce(s_setMsgDie, READ_PCIE_MSG, QK_PCIE_MSG_RECORD_SIZE, m_oMsgRing, kpcMsgTrace, false, true);
    m_oMsgRing.EndWriting();
}

void PCIETimeLine::app_producer()
{
    Produce(s_setAppDie, READ_PCIE_APP, QK_PCIE_APP_RECORD_SIZE, m_oAppRing, kpcAppTrace, false, false);
    m_oAppRing.EndWriting();
}

template <class T, class F>
uint64_t PCIETimeLine::Consume(const std::set<uint32_t>& setDies, RingBuffer& oRing, const char* pcWhose, F&& fnRecord)
{
    uint64_t nHeld = 0;   // the record being turned into an event: taken from the ring, in none yet
    try
    {
        if (setDies.empty())
            return 0;
        // Until the producer has ended and its last records are events: it took them from the driver.
        for (;;)
        {
            T t{};
            if (!TakeRecord(oRing, &t, sizeof t))
                break;
            nHeld = sizeof t;
            fnRecord(t);
            nHeld = 0;
        }
    }
    catch (const std::exception& e)
    {
        SayConsumerFailed(pcWhose, e);
    }
    return nHeld;
}

void PCIETimeLine::msg_consumer()
{
    uint32_t nSn = 0;
    m_nMsgHeld = Consume<T_PCIE_MSG_RECORD>(s_setMsgDie, m_oMsgRing, kpcMsgTrace, [&](const T_PCIE_MSG_RECORD& t) {
        if (s_setMsgDie.count(t.die_index))
            SendMsgEvent(t, &nSn);
    });
}

void PCIETimeLine::app_consumer()
{
    m_nAppHeld = Consume<T_PCIE_APP_RECORD>(s_setAppDie, m_oAppRing, kpcAppTrace, [&](const T_PCIE_APP_RECORD& t) {
        if (s_setAppDie.count(t.die_index))
            SendAppEvent(t);
    });
}

void PCIETimeLine::dma_consumer()
{
    if (s_setDmaDie.empty())
        return;
    std::vector<T_CORE_TIME_DATA> vTable;
    try
    {
        if (m_tSink.fnAllCoreTime)
            m_tSink.fnAllCoreTime(vTable);
    }
    catch (const std::exception& e)
    {
        // Out of the thread's body it would end the process: it fails as the consumer, and what its
        // producer copies is said at the collector's end.
        SayConsumerFailed(kpcDmaTrace, e);
        return;
    }
    try
    {
        m_oBandwidth = std::thread(&PCIETimeLine::bandwidth_monitor, this);
    }
    catch (const std::exception& e)
    {
        // The other five end with the run and Run turns the trace off.
        EndRunWithoutThread(e);
        return;
    }
    uint64_t nCount = 0;
    m_nDmaHeld = Consume<T_PCIE_DMA_RECORD>(s_setDmaDie, m_oDmaRing, kpcDmaTrace, [&](const T_PCIE_DMA_RECORD& t) {
        if (t.req_ns == 0 || t.done_ns == 0)
            return;
        if (nCount % 5000 == 0 && nCount != 0 && m_tSink.fnAllCoreTime)
            m_tSink.fnAllCoreTime(vTable);
        ++nCount;
        SendDmaEvent(t, vTable);
    });
}

uint64_t PCIETimeLine::SendLastBandwidthEvents()
{
    try
    {
        for (;;)
        {
            {
                std::lock_guard lk(m_mtxSamples);
                // A failed bandwidth thread is not resumed, as a failed consumer is not.
                if (m_vSamples.empty() || m_bSummingFailed)
                    break;
            }
            SendBandwidthEvents();   // one window, which takes at least its first sample
        }
    }
    catch (const std::exception& e)
    {
        // Ends as the collector's threads do on a failure; what it leaves is said, and the trace still
        // goes off after it.
        SaySummingFailed(e.what());
    }
    std::lock_guard lk(m_mtxSamples);
    const uint64_t nLeft = m_vSamples.size() + m_nNotSummed;
    if (nLeft != 0)
        std::fprintf(stderr, "[ERROR]: timeline: %s: %llu DMA records were not summed into bandwidth events\n",
                     kpcDmaBandwidth, static_cast<unsigned long long>(nLeft));
    return nLeft;
}

void PCIETimeLine::bandwidth_monitor()
{
    try
    {
        while (Running())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SendBandwidthEvents();
        }
    }
    catch (const std::exception& e)
    {
        SaySummingFailed(e.what());
        StopSumming();
    }
    catch (...)
    {
        // Nothing may leave a thread's body: the process would end without a word.
        SaySummingFailed("unknown exception");
        StopSumming();
    }
}

void PCIETimeLine::StopSumming()
{
    // Samples nothing sums any more would only pile up until the stop: the later ones are counted.
    std::lock_guard lk(m_mtxSamples);
    m_bSummingFailed = true;
}

int PCIETimeLine::SendMsgEvent(const T_PCIE_MSG_RECORD& t, uint32_t* pnSn)
{
    rapidjson::Document o(rapidjson::kObjectType);
    auto& a = o.GetAllocator();
    AddNamedHead(o, "pcie_msg", t.host_send_ns, t.fw_recv_ns, t.die_index, a);
    AddU32(o, "dev_id", t.dev_id, a);
    AddU32(o, "die_id", t.die_id, a);
    AddU32(o, "type", 17, a);
    AddU32(o, "sn", (*pnSn)++, a);
    AddU32(o, "pid", static_cast<uint32_t>(t.pid), a);
    AddU32(o, "core_id", CoreId(PcieMsgCoreIndex(t.core_mask)), a);
    rapidjson::Value oDetail(rapidjson::kObjectType);
    AddU64(oDetail, "time1_of_host_send_msg", t.host_send_ns, a);
    AddU64(oDetail, "time2_of_fw_recv_msg", t.fw_recv_ns, a);
    AddU32(oDetail, "msg_cmd", t.msg_cmd, a);
    AddText(oDetail, "msg_cmd_string", PcieMsgCmdText(t.msg_cmd), a);
    o.AddMember("detail", oDetail, a);
    return m_tSink.fnEmit ? m_tSink.fnEmit(o) : 0;
}

int PCIETimeLine::SendDmaEvent(const T_PCIE_DMA_RECORD& t, const std::vector<T_CORE_TIME_DATA>& vTable)
{
    if (!s_setDmaDie.count(t.die_index))
        return 0;
    const uint32_t nTicks = t.finish_tick - t.start_tick;   // modular: a wrapped tick counter counts the true distance
    const int32_t nSlot = m_tSink.fnDieSlot ? m_tSink.fnDieSlot(t.die_index) : -1;
    if (nSlot < 0)
    {
        const unsigned nDieIndex = t.die_index;
        LOG_LINE(ERROR, " get die ptr by die_index error[die_index=0x%08x]", nDieIndex);
        return -1;
    }
    const uint32_t nClock = static_cast<size_t>(nSlot) < vTable.size() ? vTable[nSlot].core[23].clock : 0;
    const uint64_t nDuration = nClock == 0 ? 0 : static_cast<uint64_t>(nTicks) * 1000000000ULL / nClock;
    rapidjson::Document o(rapidjson::kObjectType);
    auto& a = o.GetAllocator();
    AddNamedHead(o, "pcie_dma", t.req_ns, t.done_ns, t.die_index, a);
    AddU32(o, "dev_id", t.dev_id, a);
    AddU32(o, "die_id", t.die_id, a);
    AddU32(o, "sn", m_nDmaSn++, a);
    AddU32(o, "type", t.direction == 0 ? 18 : 19, a);
    AddU32(o, "pid", static_cast<uint32_t>(t.pid), a);
    rapidjson::Value oDetail(rapidjson::kObjectType);
    AddU64(oDetail, "time1_of_driver_recv_dma_req", t.req_ns, a);
    AddU64(oDetail, "time2_of_host_trigger_dma", t.trigger_ns, a);
    AddU64(oDetail, "time3_of_dma_run", t.trigger_ns, a);
    AddU64(oDetail, "time4_of_dma_finish", t.trigger_ns + nDuration, a);
    AddU64(oDetail, "time5_of_driver_notify_host_dma_done", t.done_ns, a);
    AddU64(oDetail, "dma_axi_addr", t.axi_addr, a);
    AddU32(oDetail, "dma_data_size", t.data_size, a);
    o.AddMember("detail", oDetail, a);
    if (m_tSink.fnEmit)
        m_tSink.fnEmit(o);
    std::lock_guard lk(m_mtxSamples);
    if (m_bSummingFailed)
        ++m_nNotSummed;
    else
        m_vSamples.push_back({t.req_ns, t.done_ns, t.pid, t.die_index, t.dev_id, t.die_id, t.direction, t.data_size});
    return 0;
}

int PCIETimeLine::SendAppEvent(const T_PCIE_APP_RECORD& t)
{
    rapidjson::Document o(rapidjson::kObjectType);
    auto& a = o.GetAllocator();
    AddNamedHead(o, "pcie_app", t.begin_ns, t.begin_ns + 1000000, t.die_index, a);
    AddU32(o, "type", 22, a);
    AddU32(o, "subtype", t.subtype, a);
    AddU32(o, "sn", t.sn, a);
    AddU64(o, "pid", t.pid, a);
    AddU64(o, "ns", t.ns, a);
    AddU32(o, "tid", t.tid, a);
    AddU32(o, "level", t.level, a);
    AddU32(o, "file_node_id", t.file_node_id, a);
    rapidjson::Value oDetail(rapidjson::kObjectType);
    AddU32(oDetail, "json_str_len", t.json_str_len, a);
    AddText(oDetail, "json_str", FieldText(t.json_str), a);   // a text that fills the field ends with it
    rapidjson::Value aWords(rapidjson::kArrayType);
    for (uint32_t i = 0; i < QK_PCIE_APP_JSON_SIZE / 4; ++i)
    {
        uint32_t n = 0;
        std::memcpy(&n, t.json_str + i * 4, sizeof n);
        aWords.PushBack(rapidjson::Value(n), a);
    }
    oDetail.AddMember("data_array", aWords, a);
    o.AddMember("detail", oDetail, a);
    return m_tSink.fnEmit ? m_tSink.fnEmit(o) : 0;
}

void PCIETimeLine::SendBandwidthEvents()
{
    std::lock_guard lk(m_mtxSamples);
    if (m_vSamples.empty())
        return;
    const uint64_t nBegin = m_vSamples.front().end;
    const uint64_t nEnd = nBegin + 1000000;
    struct T_SUM
    {
        uint64_t nBytes = 0;
        uint64_t nRecords = 0;
    };
    // sum[direction][pid][die index]
    std::map<int32_t, std::map<uint32_t, T_SUM>> amapTotal[2];
    size_t nUsed = 0;
    for (const T_PCIE_DMA_SAMPLE& t : m_vSamples)
    {
        if (nUsed > 0 && t.end > nEnd)
            break;
        T_SUM& tSum = amapTotal[t.direction == 0 ? 0 : 1][t.pid][t.die_index];
        tSum.nBytes += t.data_size;
        ++tSum.nRecords;
        ++nUsed;
    }
    m_vSamples.erase(m_vSamples.begin(), m_vSamples.begin() + static_cast<std::ptrdiff_t>(nUsed));
    uint64_t nEmitted = 0;   // records the window's events sent so far account for
    try
    {
        for (int nDir = 0; nDir < 2; ++nDir)
        {
            for (const auto& [nPid, mapDies] : amapTotal[nDir])
            {
                for (const auto& [nDieIndex, tSum] : mapDies)
                {
                    rapidjson::Document o(rapidjson::kObjectType);
                    auto& a = o.GetAllocator();
                    AddNamedHead(o, nDir == 0 ? "pcie_dma_h2d_bandwidth" : "pcie_dma_d2h_bandwidth", nBegin, nEnd,
                                 nDieIndex, a);
                    AddU32(o, "pid", static_cast<uint32_t>(nPid), a);
                    AddU32(o, "type", nDir == 0 ? 20 : 21, a);
                    AddU32(o, "sn", static_cast<uint32_t>(nDir), a);
                    rapidjson::Value oDetail(rapidjson::kObjectType);
                    AddU64(oDetail, "bandwidth", tSum.nBytes * 1000000000ULL / (nEnd - nBegin), a);
                    o.AddMember("detail", oDetail, a);
                    if (m_tSink.fnEmit)
                        m_tSink.fnEmit(o);
                    nEmitted += tSum.nRecords;
                }
            }
        }
    }
    catch (...)
    {
        // The window's samples are out of the list: those of the events not sent are counted as lost.
        m_nNotSummed += nUsed - nEmitted;
        throw;
    }
}
