// The management channel's view of firmware events: the die's error-information fetch and the
// event decoders with the die's own board type and MCU selectors.

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "device/SMI.h"
#include "driver/RequestCodes.h"
#include "driver/TelemetryFetch.h"
#include "log/LogManager.h"
#include "telemetry/EventDecode.h"
#include "telemetry/EventTables.h"
#include "telemetry/EventText.h"

namespace qktools {

namespace {

using E = EEventAct;

// AI events of a KX100 die, and components 4, 8 and 9 of a KW100 die, are counted but not decoded.
constexpr EventDispatchTable kaeKx100 = {E::Core,     E::AiKw100If0, E::Video,    E::GfxIf1,   E::PvtIf1,   E::Ddr,
                                         E::Pcie,     E::Dma,        E::MmuIf1,   E::MpuIf1,   E::OthersIf1, E::Reject11,
                                         E::Reject11, E::Reject11,   E::Reject11, E::Reject11};
// The position in a table is the component number. Here slot 3 is rejected as well as everything
// from slot 10 up, and OthersIf1 sits in slot 8, while kaeKx100 has it in slot 10 and rejects from
// slot 11. Moving an entry changes how that component's records are decoded.
constexpr EventDispatchTable kaeKw100 = {E::Core,     E::AiKw100If0, E::Video,    E::Reject10, E::PvtIf1,   E::Ddr,
                                         E::Pcie,     E::Dma,        E::OthersIf1, E::None,    E::Reject10, E::Reject10,
                                         E::Reject10, E::Reject10,   E::Reject10, E::Reject10};
// ParseErrRecord uses this table for the KX100 family. Its None in slot 1 is the AI case named
// above, and its graphics, PVT, MMU, MPU and others entries are the plain actions, not the If1
// ones GetErrInfo reaches through kaeKx100.
constexpr EventDispatchTable kaeType1 = {E::Core,     E::None,     E::Video,    E::Gfx,      E::Pvt,      E::Ddr,
                                         E::Pcie,     E::Dma,      E::Mmu,      E::Mpu,      E::Others,   E::Reject11,
                                         E::Reject11, E::Reject11, E::Reject11, E::Reject11};
// ParseErrRecord uses this table for every family except KX100. Slots 4, 8 and 9 are None, whereas
// kaeKw100 decodes 4 and 8, so the same record can give different text on the two paths.
constexpr EventDispatchTable kaeOther = {E::Core,     E::AiKw100If0, E::Video,    E::Reject10, E::None,     E::Ddr,
                                         E::Pcie,     E::Dma,        E::None,     E::None,     E::Reject10, E::Reject10,
                                         E::Reject10, E::Reject10,   E::Reject10, E::Reject10};

} // namespace

// Fetches the die's error records into ptBuf and decodes the recent ones into ptResult. Text slot
// i belongs to record i, so a record skipped for its age leaves its slot as the caller passed it,
// yet is still included in count. The counters are added to and not reset here, so they describe
// this fetch alone only if the caller zeroed them.
int CSMI::GetErrInfo(T_ERR_INFO_BUF* ptBuf, T_ERR_INFO_RESULT* ptResult, uint32_t nMaxAge)
{
    if (!ptBuf || !ptResult)
    {
        // With both pointers null the message names the buffer.
        LOG_PRINT(ERROR, "err_info %s is nullptr.", ptBuf ? "result" : "buffer");
        return -997;
    }
    const int nRet = TelemetryFetch(static_cast<int>(m_tDevinfo.die_index), PCIE_CMD_FLAG_ERROR_INFO, 0, nullptr, 0,
                                    ptBuf, sizeof *ptBuf);
    if (nRet < 0)
    {
        // The buffer holds an earlier fetch's records, or what the driver wrote before it failed the
        // request: none of them is this fetch's.
        TelemetryFailLine(__func__, nRet, static_cast<int>(m_tDevinfo.die_index));
        return nRet;
    }
    LogHexDump(DEBUG, "", __LINE__, " Data", ptBuf, static_cast<int>(sizeof *ptBuf));
    // The count byte can say up to 255 while the result has 100 slots: the first 100 are decoded and
    // the rest said, never written past the block.
    const uint32_t nCount = ptBuf->count;
    // With a count of 130, 100 records are decoded and 30 are reported as left out.
    const uint32_t nDecode = std::min(nCount, QK_ERR_INFO_SLOTS);
    if (nCount > nDecode)
        LOG_PRINT(ERROR, "die 0x%x: %u error records, %u result slots: %u not decoded.\n", m_tDevinfo.die_index,
                  nCount, QK_ERR_INFO_SLOTS, nCount - nDecode);
    // The cast loses nothing, because nDecode is at most the slot count.
    ptResult->count = static_cast<uint8_t>(nDecode);
    // The clock is read once, so every record of the fetch is judged against the same moment.
    const int64_t nNow = static_cast<int64_t>(std::time(nullptr));
    char acType[16];
    std::snprintf(acType, sizeof acType, "%u", m_nBoardType);
    for (uint32_t i = 0; i < nDecode; ++i)
    {
        const T_EVENT_RECORD stRecord = ptBuf->record[i].event;
        // The ages are compared in signed 64 bits. With nMaxAge 3600 a record 3600 seconds old is
        // kept and one of 3601 is skipped. A stamp ahead of the host clock gives a negative age
        // and is kept; unsigned arithmetic would turn it into a huge age and drop it.
        if (nNow - static_cast<int64_t>(stRecord.nTime) > static_cast<int64_t>(nMaxAge))
        {
            LOG_PRINT(DEBUG, "Skip to parser err info\n");
            continue;
        }
        // Zeroed for each record, so fields a decoder leaves alone don't carry text over from the
        // record before.
        T_EVENT_TEXT stWork{};
        // Any family other than KX100 takes the KW100 decoder. The result is used below as the
        // index of a counter.
        const int nComponent = BoardFamily(m_nBoardType) == EBoardFamily::KX100 ? ParseErrRecordKx100(&stRecord, &stWork)
                                                 : ParseErrRecordKw100(&stRecord, &stWork);
        // The head is filled whatever the decoder returned, so a record without a usable component
        // still gets one.
        FillEventHead(&stRecord, &stWork);
        stWork.szBoardType[0] = acType[0];
        ptResult->text[i] = stWork;
        // A negative or too large component has no counter, and the check keeps it from indexing
        // outside the array. Its text has already been stored.
        if (nComponent >= 0 && nComponent < static_cast<int>(QK_ERR_INFO_COUNTERS))
            ++ptResult->counter[nComponent];
    }
    // This is the fetch's own non-negative result, not the number of records decoded.
    return nRet;
}

// Returns -1 for a null argument, otherwise what DispatchEvent returns, which GetErrInfo takes as
// the component number.
int CSMI::ParseErrRecordKx100(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    // DispatchEvent takes references, so the pointers must be checked before they are
    // dereferenced.
    if (!ptRecord || !ptText)
        return -1;
    return DispatchEvent(*ptRecord, *ptText, kaeKx100, static_cast<int>(m_nBoardType), m_tSysCfg.fn_mode,
                         m_tSysCfg.decoder_sriov_en);
}

int CSMI::ParseErrRecordKw100(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    if (!ptRecord || !ptText)
        return -1;
    return DispatchEvent(*ptRecord, *ptText, kaeKw100, static_cast<int>(m_nBoardType), m_tSysCfg.fn_mode,
                         m_tSysCfg.decoder_sriov_en);
}

// Picks the table by board family itself, so callers need not choose a decoder. It uses kaeType1
// and kaeOther, not the tables of the two functions above.
int CSMI::ParseErrRecord(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    if (!ptRecord || !ptText)
        return -1;
    return DispatchEvent(*ptRecord, *ptText, BoardFamily(m_nBoardType) == EBoardFamily::KX100 ? kaeType1 : kaeOther, static_cast<int>(m_nBoardType),
                         m_tSysCfg.fn_mode, m_tSysCfg.decoder_sriov_en);
}

// This wrapper and those below add the die's selectors to a free function of the same name. The
// leading ::qktools:: is needed, since inside the class the bare name finds the member first.
void CSMI::ParseCoreEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseCoreEvent(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

void CSMI::ParseVideoEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseVideoEvent(ptRecord, ptText, static_cast<int>(m_nBoardType), m_tSysCfg.fn_mode,
                               m_tSysCfg.decoder_sriov_en);
}

void CSMI::ParseDdrEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseDdrEvent(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

void CSMI::ParsePcieEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParsePcieEvent(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

void CSMI::ParseDmaEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseDmaEvent(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

// Passes the two configuration selectors but no board type, unlike ParsePvtEventByType, which
// passes all three.
void CSMI::ParsePvtEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParsePvtEvent(ptRecord, ptText, m_tSysCfg.fn_mode, m_tSysCfg.decoder_sriov_en);
}

void CSMI::ParseAiEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseAiEvent(ptRecord, ptText, 0);
}

// Does the same as ParseAiEvent, but only for the KW100 family. For other families ptText is left
// untouched and nothing tells the caller so.
void CSMI::ParseAiEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    if (BoardFamily(m_nBoardType) == EBoardFamily::KW100)
        ::qktools::ParseAiEvent(ptRecord, ptText, 0);
}

void CSMI::ParseGfxEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseGfxEventByType(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

void CSMI::ParsePvtEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParsePvtEventByType(ptRecord, ptText, static_cast<int>(m_nBoardType), m_tSysCfg.fn_mode,
                                   m_tSysCfg.decoder_sriov_en);
}

void CSMI::ParseMmuEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseMmuEventByType(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

void CSMI::ParseMpuEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseMpuEventByType(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

void CSMI::ParseOthersEventByType(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::ParseOthersEventByType(ptRecord, ptText, static_cast<int>(m_nBoardType));
}

// The arguments match the member's own, so without the qualification this would compile and call
// itself endlessly. The same holds for the wrappers below.
void CSMI::FillEventTime(uint32_t nTime, T_EVENT_TEXT* ptText)
{
    ::qktools::FillEventTime(nTime, ptText);
}

void CSMI::FillEventSeverity(uint8_t nByte9, T_EVENT_TEXT* ptText)
{
    ::qktools::FillEventSeverity(nByte9, ptText);
}

// The Format wrappers use no member of the die, so their output doesn't depend on its board type
// or configuration.
void CSMI::FormatCoreEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::FormatCoreEvent(ptRecord, ptText);
}

void CSMI::FormatAiEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::FormatAiEvent(ptRecord, ptText);
}

void CSMI::FormatDdrEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::FormatDdrEvent(ptRecord, ptText);
}

void CSMI::FormatPcieEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::FormatPcieEvent(ptRecord, ptText);
}

void CSMI::FormatDmaEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::FormatDmaEvent(ptRecord, ptText);
}

void CSMI::FormatVideoEvent(const T_EVENT_RECORD* ptRecord, T_EVENT_TEXT* ptText)
{
    ::qktools::FormatVideoEvent(ptRecord, ptText);
}

// The name lookups also ignore the die's state and hand back the free function's pointer
// unchanged.
const char* CSMI::CoreExceptionName(uint32_t nCode) const
{
    return ::qktools::CoreExceptionName(nCode);
}

const char* CSMI::AiCoreName(uint32_t nCode) const
{
    return ::qktools::AiCoreName(nCode);
}

const char* CSMI::AiErrorName(uint32_t nCode) const
{
    return ::qktools::AiErrorName(nCode);
}

const char* CSMI::VideoCoreName(uint32_t nCode) const
{
    return ::qktools::VideoCoreName(nCode);
}

const char* CSMI::ResetProcessName(uint32_t nCode) const
{
    return ::qktools::ResetProcessName(nCode);
}

const char* CSMI::ResetStatusName(uint32_t nCode) const
{
    return ::qktools::ResetStatusName(nCode);
}

const char* CSMI::VideoExceptionName(uint32_t nCode) const
{
    return ::qktools::VideoExceptionName(nCode);
}

const char* CSMI::DdrEccCauseName(uint32_t nCode) const
{
    return ::qktools::DdrEccCauseName(nCode);
}

} // namespace qktools
