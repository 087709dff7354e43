// Each pass's report: the events taken from the event array are decoded by type into records,
// filed by die slot and pid, sorted, and printed per device and die as CMCU, PCIe and VDSP
// tables with a summary of counts.

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "TimeLineMonitor.h"
#include "device/SMI.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;

namespace {

using Value = rapidjson::Value;

// Absent or mistyped keys read as 0.
uint64_t U64(const Value& o, const char* pcKey)
{
    // FindMember may be called on an object only, so a null detail or another non-object value
    // must leave here first.
    if (!o.IsObject())
        return 0;
    const auto it = o.FindMember(pcKey);
    if (it == o.MemberEnd())
        return 0;
    if (it->value.IsUint64())
        return it->value.GetUint64();
    // A negative number fails IsUint64 and lands here; the cast keeps its bit pattern, so -1
    // becomes 2^64-1 and I32 turns it back into -1.
    if (it->value.IsInt64())
        return static_cast<uint64_t>(it->value.GetInt64());
    return 0;
}

// Keeps the low 32 bits of what U64 gives, so a larger number in the event is cut without a sign
// of it.
uint32_t U32(const Value& o, const char* pcKey)
{
    return static_cast<uint32_t>(U64(o, pcKey));
}

// Works for negative numbers because U64 passes their two's complement bits on: -5 comes back as
// -5.
int32_t I32(const Value& o, const char* pcKey)
{
    return static_cast<int32_t>(U64(o, pcKey));
}

// Gives the string under a key, or an empty one when the key is absent or holds something else.
// The stored length is used, so a zero byte inside the text does not end it.
std::string Text(const Value& o, const char* pcKey)
{
    if (!o.IsObject())
        return {};
    const auto it = o.FindMember(pcKey);
    return it != o.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                       : std::string();
}

// Gives a reference into the event's own document, or to a shared null value, so callers can hand
// the result straight to U64 or Text and get 0 or an empty text. The reference must not outlive
// the parsed document.
const Value& Detail(const Value& o)
{
    static const Value kNull;
    if (!o.IsObject())
        return kNull;
    const auto it = o.FindMember(TIMELINE_KEY_DETAIL);
    return it == o.MemberEnd() ? kNull : it->value;
}

/// Clears the record and reads the keys every decoded type carries; gives the event's detail.
template <class T>
const Value& ReadHeader(T& tRec, const Value& o)
{
    // The reset comes first because the readers below fill just the fields their event type
    // carries; the others must hold their initial values and not those of an earlier event.
    tRec = T{};
    tRec.begin_ts = U64(o, TIMELINE_KEY_BEGIN_TS);
    tRec.end_ts = U64(o, TIMELINE_KEY_END_TS);
    tRec.type = I32(o, TIMELINE_KEY_TYPE);
    tRec.sn = I32(o, TIMELINE_KEY_SN);
    tRec.pid = I32(o, TIMELINE_KEY_PID);
    // The die index packs the device number from bit 16 up and the die number in bits 8 to 15. For
    // 0x00020100 the device is 2 and the die 1; the low byte goes into neither but stays in
    // die_index, which is what FindDie and the PCIe filter compare.
    const uint32_t nDieIndex = U32(o, TIMELINE_KEY_DIE_INDEX);
    tRec.die_index = static_cast<int32_t>(nDieIndex);
    tRec.dev = nDieIndex >> 16;
    tRec.die = (nDieIndex >> 8) & 0xFF;
    return Detail(o);
}

// Chooses the detail keys ReadCmcuEvent reads. Of these four types CmcuTable prints and counts 113
// and 241.
bool IsModelType(int32_t n)
{
    return n == 112 || n == 113 || n == 240 || n == 241;
}

// The layer counterpart of IsModelType; here CmcuTable prints and counts 115 and 243.
bool IsLayerType(int32_t n)
{
    return n == 114 || n == 115 || n == 242 || n == 243;
}

bool IsHex(char c)
{
    // isxdigit is undefined for negative arguments, which a plain char above 127 can be, hence the
    // cast.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

/// Appends printf-formatted text.
void Add(std::string& str, const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));
// Builds the text in a fixed buffer, so one call adds at most 511 bytes and longer text is cut
// there. The format attribute on the declaration lets the compiler check the arguments against the
// format.
void Add(std::string& str, const char* pcFormat, ...)
{
    char acBuf[512];
    va_list ap;
    va_start(ap, pcFormat);
    const int n = std::vsnprintf(acBuf, sizeof acBuf, pcFormat, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what it stored; without the
    // limit a cut text would make append read past the buffer.
    if (n > 0)
        str.append(acBuf, std::min<size_t>(static_cast<size_t>(n), sizeof acBuf - 1));
}

// The rule under a table heading. nDashes is normally the sum of the column widths plus the blanks
// between them: the model table has 145 in nine columns and 8 blanks, hence 153. Changing a column
// width means changing this number as well.
std::string Dashes(size_t nBlanks, size_t nDashes)
{
    return std::string(nBlanks, ' ') + std::string(nDashes, '-') + "\n";
}

using Counters = std::array<uint64_t, 10>;

} // namespace

// Gives the name shown in the tables' type column. Paired numbers such as 112 and 113 share one
// name, and an unlisted number gives "unknown", so the result can be printed as it is.
std::string TimelineTypeName(int32_t nType)
{
    switch (nType)
    {
    case 4: return "host->vdsp";
    case 5: return "vdsp->host";
    case 6:
    case 7: return "opcode";
    case 8: return "vdsp->cmcu";
    case 9: return "cmcu->vdsp";
    case 17: return "pcie_msg";
    case 18: return "pcie_dma_h2d";
    case 19: return "pcie_dma_d2h";
    case 112:
    case 113: return "model-ping";
    case 114:
    case 115: return "layer-ping";
    case 240:
    case 241: return "model-pong";
    case 242:
    case 243: return "layer-pong";
    default: return "unknown";
    }
}

// The reverse of ParseReqIntSrc: 5 gives "src_vdsp3", and ParseReqIntSrc makes 5 of that again.
// The offset of 2 leaves 1 for the host and 0 for no source.
std::string ReqIntSrcName(int nSrc)
{
    if (nSrc < 1)
    {
        LOG_LINE(ERROR, " invalid req num:%d", nSrc);
        return {};
    }
    if (nSrc == 1)
        return "src_host";
    return "src_vdsp" + std::to_string(nSrc - 2);
}

// A text without a digit counts as the host, so "src_host" gives 1, and so does the empty text
// read for an absent key. "src_vdsp0" gives 2.
int ParseReqIntSrc(const std::string& strText)
{
    const auto it = std::find_if(strText.begin(), strText.end(), [](char c) { return c >= '0' && c <= '9'; });
    return it == strText.end() ? 1 : (*it - '0') + 2;
}

// Splits the time into whole seconds for the calendar part and the rest for the fraction:
// 1500000005 ns is second 1 and ".500000005". If the second cannot be converted, the date stays
// empty and just the nine digits are returned.
std::string NsToText(uint64_t nNs)
{
    const time_t tSec = static_cast<time_t>(nNs / 1000000000ULL);
    struct tm tLocal{};
    char acDate[64] = {};
    if (::localtime_r(&tSec, &tLocal))
        std::strftime(acDate, sizeof acDate, "%Y.%m.%d %H:%M:%S.", &tLocal);
    char acNs[16];
    // The zero padding is needed because the digits follow the date's dot directly: 5 ns must read
    // ".000000005", not ".5".
    std::snprintf(acNs, sizeof acNs, "%09llu", static_cast<unsigned long long>(nNs % 1000000000ULL));
    return std::string(acDate) + acNs;
}

std::string OpcodeListToText(const uint8_t* pcOpcodes)
{
    std::string str = "[";
    // The index is tested before the byte is read, so a list without a 255 stops after 32 entries.
    // The bytes 3, 7, 255 give "[3 7]".
    for (size_t i = 0; i < 32 && pcOpcodes[i] != 255; ++i)
    {
        if (i != 0)
            str += ' ';
        str += std::to_string(pcOpcodes[i]);
    }
    return str + "]";
}

// The numbers come from the member names, not from their values: a member named "op12" stores 12.
// pcDst needs room for 32 bytes, at most 31 opcodes and the ending 255.
int ParseOpcodeList(uint8_t* pcDst, const Value& oOpcodes)
{
    size_t nStored = 0;
    if (oOpcodes.IsArray())
    {
        for (const Value& oElem : oOpcodes.GetArray())
        {
            if (!oElem.IsObject())
                continue;
            for (auto it = oElem.MemberBegin(); it != oElem.MemberEnd(); ++it)
            {
                // This leaves the inner loop only; the outer one goes on, but with 31 stored it
                // adds nothing from the remaining objects.
                if (nStored == 31)   // the 255 that ends the list must still fit
                    break;
                const std::string strName(it->name.GetString(), it->name.GetStringLength());
                const size_t nAt = strName.find_first_of("0123456789");
                if (nAt == std::string::npos)
                    return -1;
                // At most two characters are converted and atoi stops at the first that is no
                // digit, so "op7x" gives 7. The result cannot exceed 99 and so cannot be mistaken
                // for the 255 that ends the list.
                pcDst[nStored++] = static_cast<uint8_t>(std::atoi(strName.substr(nAt, 2).c_str()));
            }
        }
    }
    // Reached for a value that is no array too, which then gives an empty list.
    pcDst[nStored] = 255;
    return 0;
}

bool ReadCmcuEvent(T_TIMELINE_CMCU_EVENT& tRec, const Value& o)
{
    const Value& oDetail = ReadHeader(tRec, o);
    tRec.core_id = I32(o, TIMELINE_KEY_CORE_ID);
    tRec.model_name = U32(oDetail, "model_name");
    const std::string strId = Text(oDetail, "model_id");
    // The id is read as four groups of eight characters, so more than 24 are needed for the fourth
    // group to have at least one. An absent detail or model_id gives an empty text and ends here
    // too.
    if (strId.size() <= 24)
        return false;
    for (size_t k = 0; k < 4; ++k)
    {
        // Eight hex digits fill exactly 32 bits, so the id "00000001000000020000000300000004"
        // becomes 1, 2, 3, 4. Testing the first character tells a group that is no number from one
        // whose value is 0, since strtoul returns 0 for both.
        const std::string strGroup = strId.substr(k * 8, 8);
        if (strGroup.empty() || !IsHex(strGroup[0]))
            return false;
        tRec.model_id[k] = static_cast<uint32_t>(std::strtoul(strGroup.c_str(), nullptr, 16));
    }
    if (IsModelType(tRec.type))
    {
        tRec.layer_count = U32(oDetail, "layer_count");
        tRec.batch_size = static_cast<uint16_t>(U32(oDetail, "batch_size"));
        tRec.req_int_src = static_cast<uint16_t>(ParseReqIntSrc(Text(oDetail, "req_int_src")));
        tRec.vdsp_total_msg_index = static_cast<uint16_t>(U32(oDetail, "vdsp_total_msg_index"));
    }
    else if (IsLayerType(tRec.type))
    {
        tRec.real_layer_id = I32(oDetail, "real_layer_id");
    }
    static const Value kNull;
    // The detail is surely an object by now: a null one has no model_id and was refused above. An
    // event without an "opcode" key passes the null value on, and the record gets an empty list.
    const auto it = oDetail.IsObject() ? oDetail.FindMember("opcode") : oDetail.MemberEnd();
    ParseOpcodeList(tRec.opcodes, oDetail.IsObject() && it != oDetail.MemberEnd() ? it->value : kNull);
    return true;
}

bool ReadVdspEvent(T_TIMELINE_VDSP_EVENT& tRec, const Value& o)
{
    const Value& d = ReadHeader(tRec, o);
    tRec.core_id = I32(o, TIMELINE_KEY_CORE_ID);
    // What the numbered words hold depends on the type: word3 is the ring buffer index for type 4
    // but the context id for 5 to 9, and word4 is the op id for 6 and 7 but the ring buffer index
    // for 5, 8 and 9. VdspHeader and VdspRow must follow the same assignment.
    tRec.word1 = U32(d, "data_id");
    tRec.word2 = U32(d, "stream_id");
    switch (tRec.type)
    {
    case 4: tRec.word3 = U32(d, "msg_ringbuf_index"); break;
    case 5:
        tRec.word3 = U32(d, "context_id");
        tRec.word4 = U32(d, "msg_ringbuf_index");
        break;
    case 6:
    case 7:
        tRec.word3 = U32(d, "context_id");
        tRec.word4 = U32(d, "op_id");
        tRec.loop_count = U32(d, "loop_count");
        break;
    case 8:
    case 9:
        tRec.word3 = U32(d, "context_id");
        tRec.word4 = U32(d, "msg_ringbuf_index");
        tRec.loop_index = static_cast<uint16_t>(U32(d, "loop_index"));
        tRec.total_msg_index = static_cast<uint16_t>(U32(d, "total_msg_index"));
        break;
    default: break;
    }
    return true;
}

bool ReadPcieDmaEvent(T_TIMELINE_PCIE_DMA_EVENT& tRec, const Value& o)
{
    const Value& d = ReadHeader(tRec, o);
    tRec.time1_of_driver_recv_dma_req = U64(d, "time1_of_driver_recv_dma_req");
    tRec.time2_of_host_trigger_dma = U64(d, "time2_of_host_trigger_dma");
    tRec.time3_of_dma_run = U64(d, "time3_of_dma_run");
    // The report's exec_duration column is time4 minus time3; the other three times are kept in
    // the record but not printed.
    tRec.time4_of_dma_finish = U64(d, "time4_of_dma_finish");
    tRec.time5_of_driver_notify_host_dma_done = U64(d, "time5_of_driver_notify_host_dma_done");
    tRec.dma_axi_addr = U64(d, "dma_axi_addr");
    tRec.dma_data_size = I32(d, "dma_data_size");
    return true;
}

bool ReadPcieMsgEvent(T_TIMELINE_PCIE_MSG_EVENT& tRec, const Value& o)
{
    // The message table prints begin_ts alone, so these two times stay in the record.
    const Value& d = ReadHeader(tRec, o);
    tRec.time1_of_host_send_msg = U64(d, "time1_of_host_send_msg");
    tRec.time2_of_fw_recv_msg = U64(d, "time2_of_fw_recv_msg");
    return true;
}

// Takes the monitor mutex itself, which is not recursive, so a caller must not hold it already. A
// slot past the list is ignored, while a pid seen for the first time gets its own list.
void TimeLineMonitor::AddCmcuEvent(const T_TIMELINE_CMCU_EVENT& tEvent, uint32_t nSlot, int nPid)
{
    LOG_LINE(TRACE, " begein");
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    if (nSlot < m_vecCmcu.size())
        m_vecCmcu[nSlot][nPid].push_back(tEvent);
    LOG_LINE(TRACE, " end");
}

// Follows the same rules as AddCmcuEvent, on the VDSP lists.
void TimeLineMonitor::AddVdspEvent(const T_TIMELINE_VDSP_EVENT& tEvent, uint32_t nSlot, int nPid)
{
    LOG_LINE(TRACE, " begein");
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    if (nSlot < m_vecVdsp.size())
        m_vecVdsp[nSlot][nPid].push_back(tEvent);
    LOG_LINE(TRACE, " end");
}

// PCIe records are filed by pid alone, without a die slot. The second map remembers which
// processes had PCIe events on a die, so that GetProcessList finds a process with no other events
// there.
void TimeLineMonitor::AddPcieDmaEvent(const T_TIMELINE_PCIE_DMA_EVENT& tEvent)
{
    LOG_LINE(TRACE, " begein");
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    m_mapDma[tEvent.pid].push_back(tEvent);
    m_mapPcieProcess[static_cast<uint32_t>(tEvent.die_index)].insert(tEvent.pid);
    LOG_LINE(TRACE, " end");
}

void TimeLineMonitor::AddPcieMsgEvent(const T_TIMELINE_PCIE_MSG_EVENT& tEvent)
{
    LOG_LINE(TRACE, " begein");
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    // As with DMA, the records of one pid may belong to several dies; PcieTable picks out those of
    // the die it prints.
    m_mapMsg[tEvent.pid].push_back(tEvent);
    m_mapPcieProcess[static_cast<uint32_t>(tEvent.die_index)].insert(tEvent.pid);
    LOG_LINE(TRACE, " end");
}

// Joins three sources: the CMCU and VDSP lists by die slot and the PCIe processes by die index.
// The set drops duplicates and gives ascending pids, which is the order of the report. No lock is
// taken here, since ReportText calls it with the monitor mutex held; another caller must hold that
// mutex as well.
std::vector<int> TimeLineMonitor::GetProcessList(uint32_t nSlot, uint32_t nDieIndex)
{
    std::set<int> setPid;
    if (nSlot < m_vecCmcu.size())
        for (const auto& [nPid, vec] : m_vecCmcu[nSlot])
            setPid.insert(nPid);
    if (nSlot < m_vecVdsp.size())
        for (const auto& [nPid, vec] : m_vecVdsp[nSlot])
            setPid.insert(nPid);
    if (const auto it = m_mapPcieProcess.find(nDieIndex); it != m_mapPcieProcess.end())
        setPid.insert(it->second.begin(), it->second.end());
    return std::vector<int>(setPid.begin(), setPid.end());
}

int TimeLineMonitor::DispatchEvents()
{
    LOG_LINE(TRACE, " begin");
    // The old lists go first, even when no new events came, so a report covers one pass and never
    // repeats the rows of the one before.
    ClearRecords();
    // Taking the array leaves the shared one empty for events that arrive from now on; decoding
    // then works on a private copy without holding the mutex.
    CQktoolsJson oTaken = TakeJsonArray();
    if (oTaken.IsEmpty())
        return 0;
    rapidjson::Document oDoc;
    // The iterative parser keeps its state on the heap, so deeply nested input does not use up the
    // call stack.
    oDoc.Parse<rapidjson::kParseIterativeFlag>(oTaken.ToString());
    if (oDoc.HasParseError() || !oDoc.IsArray())
        return 0;
    for (const Value& oEvent : oDoc.GetArray())
    {
        // Without this test an event lacking the type key would read as type 0.
        if (!oEvent.IsObject() || !oEvent.HasMember(TIMELINE_KEY_TYPE))
            continue;
        const int32_t nType = I32(oEvent, TIMELINE_KEY_TYPE);
        if (nType >= 4 && nType <= 9)
        {
            T_TIMELINE_VDSP_EVENT tRec;
            ReadVdspEvent(tRec, oEvent);
            // The lists are indexed by die slot, which only the die map can give; an event of a
            // die not in the map is left out and not counted in m_nBadEvents.
            if (const auto pDie = FindDie(static_cast<uint32_t>(tRec.die_index)))
                AddVdspEvent(tRec, pDie->nIndex, tRec.pid);
        }
        else if (nType == 17)
        {
            // PCIe records need no slot, so no die is looked up. One of an unlisted die is stored
            // but does not appear, as PcieTable prints rows whose die index matches the die at
            // hand.
            T_TIMELINE_PCIE_MSG_EVENT tRec;
            ReadPcieMsgEvent(tRec, oEvent);
            AddPcieMsgEvent(tRec);
        }
        else if (nType == 18 || nType == 19)
        {
            T_TIMELINE_PCIE_DMA_EVENT tRec;
            ReadPcieDmaEvent(tRec, oEvent);
            AddPcieDmaEvent(tRec);
        }
        else if ((nType >= 112 && nType <= 115) || (nType >= 240 && nType <= 243))
        {
            T_TIMELINE_CMCU_EVENT tRec;
            if (!ReadCmcuEvent(tRec, oEvent))
            {
                // One unreadable event costs only itself, not the rest of the pass.
                ++m_nBadEvents;
                // The id's text is fetched again because the record keeps just the converted
                // numbers. The sn in the message is valid although decoding failed, since
                // ReadHeader fills it before the id is checked.
                const std::string strId = Text(Detail(oEvent), "model_id");
                std::fprintf(stderr, "[ERROR]: timeline event sn %d: model_id [%s] unreadable, event skipped\n", tRec.sn,
                             strId.c_str());
                continue;
            }
            if (const auto pDie = FindDie(static_cast<uint32_t>(tRec.die_index)))
                AddCmcuEvent(tRec, pDie->nIndex, tRec.pid);
        }
    }
    LOG_LINE(TRACE, " end");
    return 0;
}

// Must run between DispatchEvents and PrintReport, because the report prints the lists in the
// order it finds them. Stable sorts keep the arrival order of events with equal begin times.
int TimeLineMonitor::SortRecords()
{
    LOG_LINE(TRACE, " begin");
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    const auto ByBegin = [](const auto& a, const auto& b) { return a.begin_ts < b.begin_ts; };
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        for (const auto& pDie : pDev->vecDie)
        {
            if (pDie->nIndex < m_vecCmcu.size())
                for (auto& [nPid, vec] : m_vecCmcu[pDie->nIndex])
                    std::stable_sort(vec.begin(), vec.end(), ByBegin);
            if (pDie->nIndex < m_vecVdsp.size())
                for (auto& [nPid, vec] : m_vecVdsp[pDie->nIndex])
                {
                    std::stable_sort(vec.begin(), vec.end(), ByBegin);
                    // The order of the two sorts matters: being stable, the second groups by type
                    // and keeps the time order within a type. Type and time pairs (8,10), (4,30),
                    // (4,20) end as (4,20), (4,30), (8,10). Printing relies on the grouping, as a
                    // new table heading starts wherever the type changes.
                    std::stable_sort(vec.begin(), vec.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
                }
        }
    }
    for (auto& [nPid, vec] : m_mapDma)
        std::stable_sort(vec.begin(), vec.end(), ByBegin);
    for (auto& [nPid, vec] : m_mapMsg)
        std::stable_sort(vec.begin(), vec.end(), ByBegin);
    LOG_LINE(TRACE, " end");
    return 0;
}

/// The report's text, built under the monitor mutex.
class CTimelineReportPrinter
{
public:
    // Keeps references to both arguments, so the monitor and the output text must outlive the
    // printer, and the monitor mutex must be held for as long as it works.
    CTimelineReportPrinter(TimeLineMonitor& oMonitor, std::string& strOut) : m_o(oMonitor), m_str(strOut) {}

    // Writes one die's section: a block for each process and, after the last of them, the summary.
    // The counters are filled while the rows are printed, so the summary counts printed rows and
    // has to come last.
    void Die(const T_DIE_INFO& tDie, const std::string& strScript)
    {
        Add(m_str, "dev%d/die%d\n", static_cast<int>(tDie.deviceid), static_cast<int>(tDie.dieid));
        std::map<int, Counters> mapCount;
        for (const int nPid : m_o.GetProcessList(tDie.nIndex, tDie.dieindex))
        {
            // A new entry starts with zeros, so a process without rows still gets a full summary.
            // The reference stays valid because map entries do not move.
            Counters& aCount = mapCount[nPid];
            Add(m_str, "    process-%d(scripts:%s)\n", nPid, strScript.c_str());
            m_str += "        cmcu\n";
            if (tDie.nIndex < m_o.m_vecCmcu.size())
                if (const auto it = m_o.m_vecCmcu[tDie.nIndex].find(nPid); it != m_o.m_vecCmcu[tDie.nIndex].end())
                    CmcuTable(it->second, aCount);
            // This looks at the pid alone, while the rows are chosen by die, so a process whose
            // PCIe traffic ran on another die gets the heading here without rows.
            if (m_o.m_mapDma.count(nPid) || m_o.m_mapMsg.count(nPid))
            {
                m_str += "\n        pcie\n";
                PcieTable(nPid, aCount, tDie);
            }
            if (tDie.nIndex < m_o.m_vecVdsp.size())
                if (const auto it = m_o.m_vecVdsp[tDie.nIndex].find(nPid);
                    it != m_o.m_vecVdsp[tDie.nIndex].end() && !it->second.empty())
                {
                    m_str += "\n        vdsp\n";
                    for (size_t i = 0; i < it->second.size(); ++i)
                    {
                        // Depends on SortRecords having grouped the list by type; types 6 and 7
                        // share a layout but still get a heading each.
                        if (i == 0 || it->second[i].type != it->second[i - 1].type)
                            VdspHeader(it->second[i].type);
                        VdspRow(it->second[i], aCount);
                    }
                }
        }
        m_str += "\n    ======================================================\n    summary\n";
        Summary(mapCount, tDie);
        m_str += "    ======================================================\n\n";
    }

private:
    void CmcuTable(const std::vector<T_TIMELINE_CMCU_EVENT>& vec, Counters& aCount)
    {
        // Remembers which heading was printed last, so it is repeated only when the kind of row
        // changes: types 113, 115, 115, 113 give a model heading, a layer heading and a model
        // heading again. Types without a row leave it as it is.
        enum { NONE, MODEL, LAYER } eLast = NONE;
        for (const T_TIMELINE_CMCU_EVENT& t : vec)
        {
            const std::string strName = TimelineTypeName(t.type);
            const std::string strBegin = NsToText(t.begin_ts), strEnd = NsToText(t.end_ts);
            // Unsigned subtraction, so the duration is meaningful only when end_ts is not below
            // begin_ts.
            const auto nDur = static_cast<unsigned long long>(t.end_ts - t.begin_ts);
            if (t.type == 113 || t.type == 241)
            {
                if (eLast != MODEL)
                {
                    Add(m_str, "           %-10s %10s %30s %30s %12s %11s %10s %12s %20s\n", "type", "model_name",
                        "begins_ts(ns)", "end_ts(ns)", "duration(ns)", "layer_count", "batch_size", "req_int_src",
                        "vdsp_total_msg_index");
                    m_str += Dashes(11, 153);
                }
                eLast = MODEL;
                Add(m_str, "           %-10s %10x %30s %30s %12llu %11u %10u %12s %20u\n", strName.c_str(), t.model_name,
                    strBegin.c_str(), strEnd.c_str(), nDur, t.layer_count, static_cast<unsigned>(t.batch_size),
                    ReqIntSrcName(t.req_int_src).c_str(), static_cast<unsigned>(t.vdsp_total_msg_index));
                ++aCount[0];
            }
            else if (t.type == 115 || t.type == 243)
            {
                if (eLast != LAYER)
                {
                    m_str += "\n";
                    Add(m_str, "               %-10s %13s %30s %30s %12s\n", "type", "real_layer_id", "begin_ts(ns)",
                        "end_ts(ns)", "duration(ns)");
                    m_str += Dashes(15, 99);
                }
                eLast = LAYER;
                Add(m_str, "               %-10s %13u %30s %30s %12llu\n", strName.c_str(),
                    static_cast<unsigned>(t.real_layer_id), strBegin.c_str(), strEnd.c_str(), nDur);
                ++aCount[1];
            }
        }
    }

    void PcieTable(int nPid, Counters& aCount, const T_DIE_INFO& tDie)
    {
        T_CORE_TIME_DATA tTime{};
        // For a slot past the table the record stays zero, which leads to the 1000 MHz label
        // below.
        if (tDie.nIndex < TimeLineMonitor::DIE_SLOTS)
            tTime = m_o.m_coretime_data[tDie.nIndex];   // the monitor mutex is held
        if (const auto it = m_o.m_mapDma.find(nPid); it != m_o.m_mapDma.end())
        {
            const uint32_t nClock = tTime.core[23].clock;
            char acLabel[64];
            // The clock is in hertz and shown in whole megahertz: 1250000000 gives
            // "exec_duration(cycle@1250MHz)", which is exactly the column's 28 characters. A clock
            // of 0 is shown as 1000, matching the 1 GHz that CompleteCoreTime assumes.
            std::snprintf(acLabel, sizeof acLabel, "exec_duration(cycle@%4dMHz)",
                          nClock == 0 ? 1000 : static_cast<int>(nClock / 1000000));
            bool bFirst = true;
            for (const T_TIMELINE_PCIE_DMA_EVENT& t : it->second)
            {
                if (static_cast<uint32_t>(t.die_index) != tDie.dieindex)
                    continue;
                // The heading waits for the first row that belongs to this die, so a pid with DMA
                // records on other dies alone prints no empty table.
                if (bFirst)
                {
                    Add(m_str, "           %-12s %30s %30s %18s %28s %14s %20s\n", "type", "begin_ts(ns)", "end_ts(ns)",
                        "total_duration(ns)", acLabel, "dma_axi_addr", "dma_data_size(byte)");
                    m_str += Dashes(11, 158);
                    bFirst = false;
                }
                Add(m_str, "           %-12s %30s %30s %18llu %28llu %14llx %20d\n", TimelineTypeName(t.type).c_str(),
                    NsToText(t.begin_ts).c_str(), NsToText(t.end_ts).c_str(),
                    static_cast<unsigned long long>(t.end_ts - t.begin_ts),
                    static_cast<unsigned long long>(t.time4_of_dma_finish - t.time3_of_dma_run),
                    static_cast<unsigned long long>(t.dma_axi_addr), t.dma_data_size);
                ++aCount[3];
                // Adds up bytes, not rows: transfers of 4096 and 8192 make 12288. Widening through
                // the signed type keeps the sign of the 32-bit size.
                aCount[4] += static_cast<uint64_t>(static_cast<int64_t>(t.dma_data_size));
            }
            m_str += "\n";
        }
        if (const auto it = m_o.m_mapMsg.find(nPid); it != m_o.m_mapMsg.end())
        {
            bool bFirst = true;
            for (const T_TIMELINE_PCIE_MSG_EVENT& t : it->second)
            {
                if (static_cast<uint32_t>(t.die_index) != tDie.dieindex)
                    continue;
                if (bFirst)
                {
                    Add(m_str, "           %-10s %30s\n", "type", "begin_ts(ns)");
                    m_str += Dashes(11, 41);
                    bFirst = false;
                }
                Add(m_str, "           %-10s %30s\n", "pcie_msg", NsToText(t.begin_ts).c_str());
                ++aCount[2];
            }
        }
    }

    void VdspHeader(int32_t nType)
    {
        // Leaves before the blank line and the flag are touched, so a type without a table has no
        // effect on the spacing.
        if (nType < 4 || nType > 9)
            return;
        // The flag lives in the monitor and not in this printer, so it carries over from die to
        // die and from pass to pass.
        if (m_o.m_bVdspHeaderSeen)
            m_str += "\n";
        m_o.m_bVdspHeaderSeen = true;
        const char* const acCommon[] = {"type", "core", "begin_ts(ns)", "end_ts(ns)", "duration(ns)"};
        switch (nType)
        {
        case 4:
            Add(m_str, "           %-12s %5s %30s %30s %12s %10s %10s %20s\n", acCommon[0], acCommon[1], acCommon[2],
                acCommon[3], acCommon[4], "data_id", "stream_id", "msg_ringbuf_index");
            m_str += Dashes(11, 158);
            break;
        case 5:
            Add(m_str, "           %-12s %5s %30s %30s %12s %10s %10s %10s %20s\n", acCommon[0], acCommon[1], acCommon[2],
                acCommon[3], acCommon[4], "data_id", "stream_id", "context_id", "msg_ringbuf_index");
            m_str += Dashes(11, 158);
            break;
        case 6:
        case 7:
            Add(m_str, "           %-12s %5s %30s %30s %12s %10s %10s %10s %10s %20s\n", acCommon[0], acCommon[1],
                acCommon[2], acCommon[3], acCommon[4], "data_id", "stream_id", "context_id", "op_id", "loop_count");
            m_str += Dashes(11, 158);
            break;
        // Types 8 and 9 are what is left here after the range check above.
        default:
            Add(m_str, "           %-12s %5s %30s %30s %12s %10s %10s %10s %10s %20s %20s\n", acCommon[0], acCommon[1],
                acCommon[2], acCommon[3], acCommon[4], "data_id", "stream_id", "context_id", "loop_index",
                "msg_ringbuf_index", "total_msg_index");
            m_str += Dashes(11, 179);
            break;
        }
    }

    // Column order and widths must match the heading VdspHeader wrote for the same type, and the
    // same types are refused.
    void VdspRow(const T_TIMELINE_VDSP_EVENT& t, Counters& aCount)
    {
        if (t.type < 4 || t.type > 9)
            return;
        const std::string strName = TimelineTypeName(t.type);
        // The number shown counts from the id of core 24: a record with exactly that id prints as
        // "vdsp0", the next one as "vdsp1".
        const std::string strCore =
            "vdsp" + std::to_string(t.core_id - static_cast<int32_t>(qktools_get_core_id(24, 0)));
        const std::string strBegin = NsToText(t.begin_ts), strEnd = NsToText(t.end_ts);
        const auto nDur = static_cast<unsigned long long>(t.end_ts - t.begin_ts);
        switch (t.type)
        {
        case 4:
            Add(m_str, "           %-12s %5s %30s %30s %12llu %10u %10u %20u\n", strName.c_str(), strCore.c_str(),
                strBegin.c_str(), strEnd.c_str(), nDur, t.word1, t.word2, t.word3);
            // The counter slots follow the summary's lines, which list vdsp2host (5) before
            // host2vdsp (6), so type 4 counts in slot 6 and type 5 in slot 5.
            ++aCount[6];
            break;
        case 5:
            Add(m_str, "           %-12s %5s %30s %30s %12llu %10u %10u %10u %20u\n", strName.c_str(), strCore.c_str(),
                strBegin.c_str(), strEnd.c_str(), nDur, t.word1, t.word2, t.word3, t.word4);
            ++aCount[5];
            break;
        case 6:
        case 7:
            Add(m_str, "           %-12s %5s %30s %30s %12llu %10u %10u %10u %10u %20u\n", strName.c_str(),
                strCore.c_str(), strBegin.c_str(), strEnd.c_str(), nDur, t.word1, t.word2, t.word3, t.word4,
                t.loop_count);
            ++aCount[9];
            break;
        default:
            // The loop index comes before word4 because the heading has loop_index ahead of
            // msg_ringbuf_index.
            Add(m_str, "           %-12s %5s %30s %30s %12llu %10u %10u %10u %10u %20u %20u\n", strName.c_str(),
                strCore.c_str(), strBegin.c_str(), strEnd.c_str(), nDur, t.word1, t.word2, t.word3,
                static_cast<unsigned>(t.loop_index), t.word4, static_cast<unsigned>(t.total_msg_index));
            ++aCount[t.type == 8 ? 7 : 8];
            break;
        }
    }

    void Summary(const std::map<int, Counters>& mapCount, const T_DIE_INFO& tDie)
    {
        // The position of a line is the index of its counter, and the table functions use these
        // indices as plain numbers. Moving or adding a line means changing the increments there
        // and the size of Counters.
        static const char* const kapcLine[10] = {
            "        model count             :%20ld\n", "        layer count             :%20ld\n",
            "        pcie_msg count          :%20ld\n", "        pcie_dma count          :%20ld\n",
            "        pcie dma data size(byte):%20ld\n", "        vdsp2host count         :%20ld\n",
            "        host2vdsp count         :%20ld\n", "        vdsp2cmcu count         :%20ld\n",
            "        cmcu2vdsp count         :%20ld\n", "        vdsp opcode count       :%20ld\n"};
        for (const auto& [nPid, aCount] : mapCount)
        {
            Add(m_str, "    dev%d/die%d/process-%d\n", static_cast<int>(tDie.deviceid), static_cast<int>(tDie.dieid), nPid);
            for (size_t i = 0; i < aCount.size(); ++i)
            {
                char acLine[96];
                // The cast matches the %ld of the formats. The longest line takes 54 bytes, 33 of
                // label, 20 of number and the line end, so it fits the buffer.
                std::snprintf(acLine, sizeof acLine, kapcLine[i], static_cast<long>(aCount[i]));
                m_str += acLine;
            }
        }
    }

    TimeLineMonitor& m_o;
    std::string& m_str;
};

// Holds the mutex while the whole text is built, so the lists and the core-time table cannot
// change between a table and its summary. It also sets m_bVdspHeaderSeen, so a second call on the
// same lists can differ from the first by one blank line.
std::string TimeLineMonitor::ReportText()
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    const std::string strScript = pApp->GetOptionFlag(OPT_SCRIPT) ? pApp->m_strScript : std::string("null");
    std::string strOut;
    std::lock_guard<std::mutex> lk(m_mtxMonitor);
    CTimelineReportPrinter oPrinter(*this, strOut);
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
        for (const auto& pDie : pDev->vecDie)
            oPrinter.Die(*pDie, strScript);
    return strOut;
}

int TimeLineMonitor::PrintReport()
{
    LOG_LINE(TRACE, " begin");
    // The text is complete and the mutex free again before anything is written, so a slow reader
    // of standard output does not hold up threads that add events.
    const std::string strText = ReportText();
    std::fwrite(strText.data(), 1, strText.size(), stdout);
    // Standard output is buffered when it goes to a pipe or a file; the flush makes the pass
    // visible at once.
    std::fflush(stdout);
    LOG_LINE(TRACE, " end");
    return 0;
}
