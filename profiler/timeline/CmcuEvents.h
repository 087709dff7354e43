#pragma once

// The CMCU's model, layer and duty events, built from lists of timed records, and the opcode names
// a layer event lists.

#include <string>
#include <vector>

#include "CollectorSink.h"
#include "TimelineTimedRecords.h"

using CmcuRecordList = std::vector<T_CMCU_TIMED_RECORD>;

class CCmcuEvents
{
public:
    CCmcuEvents(int32_t nIndex, T_TIMELINE_SINK tSink) : m_nIndex(nIndex), m_tSink(std::move(tSink)) {}

    /// A complete model (begin ... end of one buffer): its model event, then one event per layer.
    /// 0 when the list was a whole model with whole layers; -1 otherwise (what was emitted stays).
    int SendModelEvents(const CmcuRecordList& vList);
    /// Opcode names of the records strictly between indexes i and j into aOpcodes; the wait in ns.
    uint64_t CollectOpcodes(const CmcuRecordList& vList, size_t i, size_t j, rapidjson::Value& aOpcodes,
                            rapidjson::Document::AllocatorType& a);
    /// One duty event per consecutive pair of records not starting with a wait; empties the list.
    /// 0; -1 when the sink threw on some of them: those are counted as dropped (fnDropped), the
    /// others sent. A failed core-time read is thrown, as in SendModelEvents.
    int SendDutyEvents(CmcuRecordList& vList);
    /// 0 when the list is a model whose records 1,2 / 3,4 / ... are layer begin/end pairs.
    static int CheckModel(const CmcuRecordList& vList);

    static int InitOpcodeMap();
    static int ClearOpcodeMap();
    /// "name(NN)" of an operation number, "unknown(NN)" for one the table lacks.
    static std::string GetOpcodeName(int nOpcode);
    /// "src_host", "src_vdspN", or "" (with an ERROR line) for a number below 1.
    static std::string GetReqIntSrc(int nSrc);

private:
    uint32_t CmcuClock();

    int32_t m_nIndex;
    T_TIMELINE_SINK m_tSink;
};
