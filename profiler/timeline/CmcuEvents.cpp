/*
 * Turns lists of timed CMCU records into JSON events and hands each one to the sink, when it has
 * an emit function. A model list must start with a model begin and end with the model end of the
 * same buffer, ping or pong; between them lie the layers, whose inner records supply opcodes and
 * wait times. Duty events come instead from neighbouring records of a list that may mix both
 * buffers. The opcode names sit in one map shared by all instances, so InitOpcodeMap has to run
 * first, or each opcode is named "unknown(NN)".
 */
#include "CmcuEvents.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "driver/DriverNode.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"

using namespace qktools;
using namespace timeline_json;

namespace {

// Filled before the collectors start and emptied after they stop: read without a lock.
std::map<int, std::string> g_mapOpcodeName;

constexpr uint32_t kCmcuCore = 28;

// Copies the leading bytes of the raw record into a typed one. The copy avoids reading the byte
// array through a pointer of another type or alignment. T must be no larger than abRecord, which
// is not checked here.
template <class T>
T View(const T_CMCU_TIMED_RECORD& t)
{
    T tOut;
    std::memcpy(&tOut, t.abRecord, sizeof tOut);
    return tOut;
}

uint8_t TypeOf(const T_CMCU_TIMED_RECORD& t) { return t.abRecord[offsetof(T_TRACE_RECORD_HEAD, type)]; }

// Joins the four words in index order, each padded to eight hex digits: {1, 2, 3, 4} gives
// 00000001000000020000000300000004. That is 32 characters and a NUL, within the 40 bytes.
std::string ModelIdText(const uint32_t (&anId)[4])
{
    char ac[40];
    std::snprintf(ac, sizeof ac, "%08x%08x%08x%08x", anId[0], anId[1], anId[2], anId[3]);
    return ac;
}

bool IsModelPing(uint8_t nFirst, uint8_t nLast) { return nFirst == CMCU_MODEL_PING_BEGIN && nLast == CMCU_MODEL_PING_END; }
bool IsModelPong(uint8_t nFirst, uint8_t nLast) { return nFirst == CMCU_MODEL_PONG_BEGIN && nLast == CMCU_MODEL_PONG_END; }

// Treats the clock as cycles per second: 250 cycles at 500000000 give 500 ns. The multiplication
// is done in 64 bits, where even the largest 32-bit cycle count times 1000000000 fits. A zero
// clock gives 0 instead of a division by zero.
uint64_t CyclesNs(uint32_t nCycles, uint32_t nClock)
{
    return nClock == 0 ? 0 : static_cast<uint64_t>(nCycles) * 1000000000ULL / nClock;
}

} // namespace

// Takes the clock from the core-time table on every call, so callers read it once and reuse it for
// their whole loop.
uint32_t CCmcuEvents::CmcuClock()
{
    return CoreTimeOf(m_tSink, m_nIndex).core[kCmcuCore].clock;
}

// Emits the model event first, then walks the layers. A list that breaks off in the middle
// therefore returns -1 with the model event and the earlier layers already sent.
int CCmcuEvents::SendModelEvents(const CmcuRecordList& vList)
{
    const size_t n = vList.size();
    if (n < 2)
        return -1;
    const T_CMCU_TIMED_RECORD& tFirst = vList.front();
    const T_CMCU_TIMED_RECORD& tLast = vList.back();
    const bool bPing = IsModelPing(TypeOf(tFirst), TypeOf(tLast));
    if (!bPing && !IsModelPong(TypeOf(tFirst), TypeOf(tLast)))
        return -1;
    {
        const T_CMCU_MODEL_RECORD tModel = View<T_CMCU_MODEL_RECORD>(tFirst);
        // The number in the event's name comes from the end record, while the details below come
        // from the begin record.
        const uint32_t nLastName = View<T_CMCU_MODEL_RECORD>(tLast).model_name;
        rapidjson::Document o(rapidjson::kObjectType);
        auto& a = o.GetAllocator();
        char acName[64];
        std::snprintf(acName, sizeof acName, bPing ? "model-ping(%u)" : "model-pong(%u)", nLastName);
        AddNamedHead(o, acName, vList[1].time2_ns, tLast.time1_ns, tFirst.dieindex, a);
        AddU32(o, "core_id", CoreId(static_cast<uint32_t>(tFirst.nCoreIndex)), a);
        AddU32(o, "pid", tModel.head.pid, a);
        AddU32(o, "type", bPing ? 113 : 241, a);
        AddU32(o, "sn", tModel.head.sn, a);
        rapidjson::Value oDetail(rapidjson::kObjectType);
        AddText(oDetail, "model_id", ModelIdText(tModel.model_id), a);
        AddU32(oDetail, "model_name", tModel.model_name, a);
        AddU32(oDetail, "layer_count", tModel.layer_count, a);
        AddU32(oDetail, "batch_size", tModel.batch_size, a);
        AddText(oDetail, "req_int_src", GetReqIntSrc(tModel.req_int_src), a);
        AddU32(oDetail, "vdsp_total_msg_index", tModel.vdsp_total_msg_index, a);
        // A name that fills its field has no NUL: the text ends with the field.
        AddText(oDetail, "model_name_str", FieldText(tModel.model_name_str), a);
        o.AddMember("detail", oDetail, a);
        if (m_tSink.fnEmit)
            m_tSink.fnEmit(o);
    }
    // Two records are a model without layers: its model event is all there is to send.
    if (n - 1 < 2)
        return 0;
    const uint8_t nBegin = bPing ? CMCU_LAYER_PING_BEGIN : CMCU_LAYER_PONG_BEGIN;
    const uint8_t nEnd = bPing ? CMCU_LAYER_PING_END : CMCU_LAYER_PONG_END;
    // Index i stands on a layer begin and j on its end; the last index, n - 1, is the model end
    // and is never part of a layer. With model begin, layer begin, wait, layer end, layer begin,
    // layer end, model end, n is 7: the first pass has i = 1 and j = 3, the second i = 4 and j =
    // 5, and then i = 6 ends the walk with 0.
    for (size_t i = 1;;)
    {
        const T_CMCU_TIMED_RECORD& tCur = vList[i];
        if (TypeOf(tCur) != nBegin)
            return -1;
        size_t j = i + 1;
        while (j < n - 1 && TypeOf(vList[j]) != nEnd)
            ++j;
        // The layer has no end before the model end, so it gets no event.
        if (j >= n - 1)
            return -1;
        const T_CMCU_LAYER_RECORD tLayer = View<T_CMCU_LAYER_RECORD>(tCur);
        rapidjson::Document o(rapidjson::kObjectType);
        auto& a = o.GetAllocator();
        rapidjson::Value aOpcodes(rapidjson::kArrayType);
        // The opcode array is built with this document's allocator because it is moved into the
        // document's detail object below; memory from another allocator could be gone before the
        // event is written.
        const uint64_t nWait = CollectOpcodes(vList, i, j, aOpcodes, a);
        char acName[64];
        std::snprintf(acName, sizeof acName, bPing ? "layer-ping(%u)" : "layer-pong(%u)", tLayer.real_layer_id);
        AddU64(o, "begin_ts", vList[i + 1].time2_ns, a);
        // The time spent in the layer's wait records is taken off the end, so the event's length
        // leaves it out.
        AddU64(o, "end_ts", vList[j].time1_ns - nWait, a);
        AddText(o, "cat", kpcCat, a);
        AddText(o, "name", acName, a);
        AddU32(o, "die_index", tCur.dieindex, a);
        AddU32(o, "core_id", CoreId(static_cast<uint32_t>(tCur.nCoreIndex)), a);
        AddU32(o, "pid", tLayer.head.pid, a);
        AddU32(o, "type", bPing ? 115 : 243, a);
        AddU32(o, "sn", tLayer.head.sn, a);
        rapidjson::Value oDetail(rapidjson::kObjectType);
        AddText(oDetail, "model_id", ModelIdText(tLayer.model_id), a);
        AddU32(oDetail, "model_name", tLayer.model_name, a);
        AddU32(oDetail, "real_layer_id", tLayer.real_layer_id, a);
        oDetail.AddMember("opcode", aOpcodes, a);
        AddU32(oDetail, "pipeline_id", tLayer.pipeline_id, a);
        AddU32(oDetail, "group_id", tLayer.group_id, a);
        AddU32(oDetail, "group_flag", tLayer.group_flag, a);
        AddU32(oDetail, "batch_id", tLayer.batch_id, a);
        o.AddMember("detail", oDetail, a);
        if (m_tSink.fnEmit)
            m_tSink.fnEmit(o);
        i = j + 1;
        if (i >= n - 1)
            return 0;
    }
}

// Reads each record between i and j as a wait record without testing its type. With j = i + 1
// there is nothing between them: the array stays empty and the wait is 0.
uint64_t CCmcuEvents::CollectOpcodes(const CmcuRecordList& vList, size_t i, size_t j, rapidjson::Value& aOpcodes,
                                     rapidjson::Document::AllocatorType& a)
{
    const uint32_t nClock = CmcuClock();
    uint64_t nWait = 0;
    for (size_t k = i + 1; k < j && k + 1 < vList.size(); ++k)
    {
        const T_CMCU_WAIT_RECORD tRec = View<T_CMCU_WAIT_RECORD>(vList[k]);
        uint32_t nCount = tRec.opcode_count;
        if (nCount > QK_CMCU_OPCODE_BYTES)
        {
            // The record holds no more opcode bytes than this; what the count claims beyond is not there.
            const uint32_t nSn = tRec.head.sn;
            LOG_LINE(ERROR, " opcode_count %u of record sn=%u above %u, cut to the record", nCount, nSn,
                     QK_CMCU_OPCODE_BYTES);
            nCount = QK_CMCU_OPCODE_BYTES;
        }
        for (uint32_t nPos = 0; nPos < nCount;)
        {
            const uint8_t nOp = tRec.opcodes[nPos];
            rapidjson::Value oEntry(rapidjson::kObjectType);
            const std::string strName = GetOpcodeName(nOp);
            // Each opcode becomes an object of its own with the name as key and an empty value, so
            // order and repeats survive. The key is copied into the allocator because strName ends
            // with this pass.
            oEntry.AddMember(rapidjson::Value(strName.c_str(), static_cast<rapidjson::SizeType>(strName.size()), a),
                             rapidjson::Value(""), a);
            aOpcodes.PushBack(oEntry, a);
            // A poll is followed by operand bytes, which are skipped or they would be listed as
            // opcodes. A poll cut off by the end of the record moves nPos past nCount, and the
            // loop ends before another read.
            nPos += nOp == QK_CMCU_OP_POLL ? 1 + QK_CMCU_POLL_OPERANDS : 1;
        }
        // A wait is the gap from this record's time1_ns to the next one's time2_ns plus the cycles
        // the record itself counts. Index k + 1 may be j, the layer end.
        nWait += vList[k + 1].time2_ns - vList[k].time1_ns + CyclesNs(tRec.wait_cycles, nClock);
    }
    return nWait;
}

// Each record but the last opens a span that the next record closes. An empty list or a single
// record gives no event and returns 0.
int CCmcuEvents::SendDutyEvents(CmcuRecordList& vList)
{
    // Read outside the try below, so a failed read leaves the function instead of counting as a
    // dropped event.
    const uint32_t nClock = CmcuClock();
    uint64_t nWait = 0;
    uint64_t nDropped = 0;
    for (size_t i = 1; i < vList.size(); ++i)
    {
        const T_CMCU_TIMED_RECORD& tP = vList[i - 1];
        const T_CMCU_TIMED_RECORD& tQ = vList[i];
        // Without bit 7, ping and pong records of a kind compare equal, so one test serves both
        // buffers.
        const uint8_t nKind = TypeOf(tP) & 0x7F;
        if (nKind == (CMCU_PING_WAIT & 0x7F))
        {
            // A wait gets no event of its own; its time is kept until a layer end opens a span.
            // Ping and pong waits add to the same sum.
            nWait += tQ.time2_ns - tP.time1_ns + CyclesNs(View<T_CMCU_WAIT_RECORD>(tP).wait_cycles, nClock);
            continue;
        }
        const char* pcName = nullptr;
        uint32_t nType = 0;
        switch (TypeOf(tP))
        {
        case CMCU_MODEL_PING_BEGIN: case CMCU_MODEL_PING_END: pcName = "duty(model-ping)"; nType = 117; break;
        case CMCU_LAYER_PING_BEGIN: case CMCU_LAYER_PING_END: pcName = "duty(layer-ping)"; nType = 118; break;
        case CMCU_MODEL_PONG_BEGIN: case CMCU_MODEL_PONG_END: pcName = "duty(model-pong)"; nType = 245; break;
        case CMCU_LAYER_PONG_BEGIN: case CMCU_LAYER_PONG_END: pcName = "duty(layer-pong)"; nType = 246; break;
        default: continue;   // the consumer lists no other kind
        }
        uint64_t nBegin = tP.time1_ns;
        if (nKind == (CMCU_LAYER_PING_END & 0x7F))
        {
            // The span after a layer end starts earlier by the waits gathered so far: with waits
            // of 300 and 200 ns and time1_ns at 10000, it begins at 9500. The sum then restarts,
            // so no wait is counted twice.
            nBegin -= nWait;
            nWait = 0;
        }
        try
        {
            const T_TRACE_RECORD_HEAD tHeadP = View<T_TRACE_RECORD_HEAD>(tP);
            const T_TRACE_RECORD_HEAD tHeadQ = View<T_TRACE_RECORD_HEAD>(tQ);
            rapidjson::Document o(rapidjson::kObjectType);
            auto& a = o.GetAllocator();
            AddText(o, "cat", kpcCat, a);
            AddU64(o, "begin_ts", nBegin, a);
            AddU64(o, "end_ts", tQ.time2_ns, a);
            AddU32(o, "die_index", tP.dieindex, a);
            AddU32(o, "core_id", CoreId(static_cast<uint32_t>(tP.nCoreIndex)), a);
            AddU32(o, "pid", tHeadP.pid, a);
            AddText(o, "name", pcName, a);
            AddU32(o, "type", nType, a);
            AddU32(o, "sn", tHeadQ.sn, a);
            if (m_tSink.fnEmit)
                m_tSink.fnEmit(o);
        }
        catch (const std::exception&)
        {
            // The run's other duty events still go; only the count tells that this one is missing.
            ++nDropped;
        }
    }
    // Emptied on a failure too: a run left in the list would be sent again with the next one.
    vList.clear();
    if (nDropped == 0)
        return 0;
    if (m_tSink.fnDropped)
        m_tSink.fnDropped(nDropped);
    return -1;
}

// Stricter than SendModelEvents: a wait record inside a layer fails here, because a begin must be
// followed directly by its end. Six records pass when 1,2 and 3,4 are such pairs. With an odd
// count the last begin would pair with the model end, so the result is -1; two records, a model
// without layers, pass.
int CCmcuEvents::CheckModel(const CmcuRecordList& vList)
{
    const size_t n = vList.size();
    if (n < 2)
        return -1;
    const uint8_t nFirst = TypeOf(vList.front());
    const uint8_t nLast = TypeOf(vList.back());
    const bool bPing = IsModelPing(nFirst, nLast);
    if (!bPing && !IsModelPong(nFirst, nLast))
        return -1;
    const uint8_t nBegin = bPing ? CMCU_LAYER_PING_BEGIN : CMCU_LAYER_PONG_BEGIN;
    const uint8_t nEnd = bPing ? CMCU_LAYER_PING_END : CMCU_LAYER_PONG_END;
    for (size_t i = 1; i < n - 1; i += 2)
        if (TypeOf(vList[i]) != nBegin || i + 1 >= n || TypeOf(vList[i + 1]) != nEnd)
            return -1;
    return 0;
}

int CCmcuEvents::InitOpcodeMap()
{
    LOG_LINE(TRACE, " begin");
    // The assignment replaces the whole map, so calling this again leaves no stale names.
    g_mapOpcodeName = {{0, "configure_csr"},
                       {1, "configure_csr_range"},
                       {10, "enable/clear_csr"},
                       {11, "enable/clear_csr_cache"},
                       {12, "csr_rc"},
                       {13, "csr_wc"},
                       {20, "send_message"},
                       {21, "receive_message"},
                       {30, "poll"},
                       {31, "poll_or"},
                       {32, "wait"},
                       {40, "set_val"},
                       {50, "substitue_input/output_address"},
                       {51, "suggest_substitue_address"},
                       {60, "jump"},
                       {61, "suggest_jump_to_handle_another_picture"},
                       {62, "count"}};
    LOG_LINE(TRACE, " end");
    return 0;
}

int CCmcuEvents::ClearOpcodeMap()
{
    LOG_LINE(TRACE, " begin");
    g_mapOpcodeName.clear();
    LOG_LINE(TRACE, " end");
    return 0;
}

std::string CCmcuEvents::GetOpcodeName(int nOpcode)
{
    // Uses find because operator[] would insert missing numbers into a map that is read without a
    // lock. Opcode 0 gives "configure_csr(00)" and 99 gives "unknown(99)".
    const auto it = g_mapOpcodeName.find(nOpcode);
    char ac[128];
    std::snprintf(ac, sizeof ac, "%s(%02d)", it != g_mapOpcodeName.end() ? it->second.c_str() : "unknown", nOpcode);
    return ac;
}

std::string CCmcuEvents::GetReqIntSrc(int nSrc)
{
    if (nSrc == 1)
        return "src_host";
    // The vdsp numbers start at 2: source 2 is "src_vdsp0" and source 5 is "src_vdsp3".
    if (nSrc >= 2)
    {
        char ac[32];
        std::snprintf(ac, sizeof ac, "src_vdsp%d", nSrc - 2);
        return ac;
    }
    LOG_LINE(ERROR, " invalid req num:%d", nSrc);
    return "";
}
