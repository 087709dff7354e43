#pragma once

// Firmware event records decoded into text records, one decoder per component, in the two layouts
// of the chip families (board type 0 KW100, 1 KX100), and the dispatchers that pick a decoder by
// the record's component. No operation keeps state; each call needs its own text record.
//
// KW100 layout: the decoder writes time, severity and module itself, the source and cause where its
// component has them, and a detail message. KX100 layout: source, cause and message (CORE also the
// time); time, severity and module come from FillEventHead, which the caller applies afterwards.
// The two MCU selectors rename four KX100 MCUs (McuSourceNameBySelector).

#include <cstddef>
#include <cstdint>

#include "driver/EventRecords.h"
#include "telemetry/EventText.h"

namespace qktools {

/// The time t + 8 h as "%04d-%02d-%02d %02d:%02d:%02d" into pcBuf, cut to nSize - 1 characters.
void FormatEventTime(uint32_t nTime, char* pcBuf, size_t nSize);
void FillEventTime(uint32_t nTime, T_EVENT_TEXT* pstText);
/// "fatal" when bit 1 of the record's byte 9 is set, else "non-fatal".
void FillEventSeverity(uint8_t nByte9, T_EVENT_TEXT* pstText);
/// Time, severity and the component's name as the module (over any module a decoder wrote), and the
/// record's 12-byte head.
void FillEventHead(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);

/// Dispatchers: the component number when the numbering accepts it (also when nothing is decoded
/// for it), 11 or 10 for one it rejects ("Invalid component %d" at ERROR), -1 for a null pointer.
int ParseEventRecord(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1, int nSel2);
/// The older numbering: component 8 is OTHERS; 3, 9, 10 and above are rejected with 10.
int ParseEventRecordLegacy(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1,
                           int nSel2);
/// Board type 1: the current numbering, every decoder in the KX100 layout; else the older numbering.
int ParseEventRecordByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1,
                           int nSel2);

// One component. CORE, AI, VIDEO: KW100 layout for board type 0, KX100 otherwise. DDR, PCIE, DMA:
// KX100 layout for board type 1, KW100 otherwise.
void ParseCoreEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParseAiEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParseDdrEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParsePcieEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParseDmaEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParseVideoEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1, int nSel2);
void ParsePvtEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nSel1, int nSel2);
void ParseGfxEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void ParseMmuEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void ParseMpuEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void ParseOthersEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);

void ParseCoreEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void ParseDdrEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void ParsePcieEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void ParseDmaEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
/// Without the DEBUG lines of ParseVideoEvent.
void ParseVideoEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nSel1, int nSel2);

/// The named decoder when the board type is 1; nothing otherwise.
void ParseGfxEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParsePvtEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1,
                         int nSel2);
void ParseMmuEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParseMpuEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);
void ParseOthersEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType);

/// Sentence forms: the KW100 fields of the component, then one sentence starting "[CST " as the
/// message. No dispatcher calls them.
void FormatCoreEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void FormatAiEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void FormatDdrEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void FormatPcieEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void FormatDmaEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);
void FormatVideoEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText);

/// What a dispatcher does for one component; the tables of the library's dispatchers and of the
/// management channel's are written in these.
enum class EEventAct : uint8_t
{
    Core,
    Ai,
    AiKw100If0,   // the KW100 AI decoder, only for board type 0
    Video,
    Gfx,
    GfxIf1,
    Pvt,
    PvtIf1,
    Ddr,
    Pcie,
    Dma,
    Mmu,
    MmuIf1,
    Mpu,
    MpuIf1,
    Others,
    OthersIf1,
    None,
    Reject10,
    Reject11,
};

using EventDispatchTable = EEventAct[16];

/// Runs the action of the record's component; the dispatchers' result.
int DispatchEvent(const T_EVENT_RECORD& stRecord, T_EVENT_TEXT& stText, const EventDispatchTable& aeTable,
                  int nBoardType, int nSel1, int nSel2);

} // namespace qktools
