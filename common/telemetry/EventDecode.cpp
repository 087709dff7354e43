/*
 * Turns raw event records into the text fields of T_EVENT_TEXT. DispatchEvent looks up the
 * record's component in a table to get an action, and RunAct hands the record to the decoder for
 * it, which picks the KW100 or KX100 form by board type where there are two. The KW100 forms fill
 * time, severity and module themselves; the KX100 forms leave severity and module alone, and
 * FillEventHead can supply them. The Format functions are a separate way in: they take no board
 * type, read the KW100 fields and write one whole sentence into the message.
 */
#include "telemetry/EventDecode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver/BoardFamily.h"
#include "log/LogManager.h"
#include "telemetry/EventTables.h"

namespace qktools {

namespace {

// N is deduced from the field, so a name that is too long is cut and the field always ends in a
// null byte. The text goes through %s, so percent signs in it are not read as formats.
template <size_t N>
void Put(char (&ac)[N], const char* pc)
{
    std::snprintf(ac, N, "%s", pc);
}

/// The message field, cut at its size: a sentence of long field texts is truncated, never overrun.
__attribute__((format(printf, 2, 3))) void PutMessage(T_EVENT_TEXT& t, const char* pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    // The arguments may be other fields of the same t, as the Format functions do, but never
    // szMessage itself: source and target of vsnprintf must not overlap.
    std::vsnprintf(t.szMessage, sizeof t.szMessage, pcFormat, ap);
    va_end(ap);
}

/// A payload view of the record, read from its start so that its offsets are the record's.
template <class T>
T View(const T_EVENT_RECORD& st)
{
    // Keeps the copy below from reading past the end of the record.
    static_assert(sizeof(T) <= sizeof(T_EVENT_RECORD));
    T v;
    // A copy rather than a pointer cast, so that neither alignment nor aliasing rules are broken.
    std::memcpy(&v, &st, sizeof v);
    return v;
}

// Takes k as an index into the word array of the view, not as an offset from the record's start.
// It is not checked, so it has to lie inside that array.
uint32_t Word(const T_EVENT_RECORD& st, int k)
{
    return View<T_EVENT_WORDS>(st).word[k];
}

// For %d formats: a word of 0x80000000 or more prints as a negative number.
int WordI(const T_EVENT_RECORD& st, int k)
{
    return static_cast<int>(Word(st, k));
}

int ByteI(const T_EVENT_RECORD& st, int k)
{
    return View<T_EVENT_BYTES>(st).byte[k];
}

// Bits 8 to 15 of nFlags. FillEventSeverity tests bit 1 of this byte, which is bit 9 of nFlags:
// flags of 0x200 give 2 here and so "fatal".
uint8_t Byte9(const T_EVENT_RECORD& st)
{
    return static_cast<uint8_t>(st.nFlags >> 8);
}

uint32_t Cause(const T_EVENT_RECORD& st)
{
    return EventCause(st.nFlags);
}

uint32_t Source(const T_EVENT_RECORD& st)
{
    return EventSource(st.nFlags);
}

/// The KW100 layout's own time and severity.
void Kw100Head(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    FillEventTime(st.nTime, &t);
    FillEventSeverity(Byte9(st), &t);
}

void CoreKw100(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    Kw100Head(st, t);
    Put(t.szModule, "core exception");
    // The core-name table has 29 entries and the source field 8 bits: sources past it are unknown.
    Put(t.szSource, Kw100CoreName(Source(st)));
    Put(t.szCause, CoreExceptionName(Cause(st)));
    // szPc and szPs have to be filled before PutMessage, which reads both back from t.
    std::snprintf(t.szPc, sizeof t.szPc, "0x%x", Word(st, 0));
    std::snprintf(t.szPs, sizeof t.szPs, "0x%x", Word(st, 1));
    PutMessage(t, "pc:%s,ps:%s", t.szPc, t.szPs);
}

void AiKw100(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    Kw100Head(st, t);
    Put(t.szModule, "AI");
    Put(t.szSource, AiCoreName(Source(st)));
    Put(t.szCause, AiErrorName(Cause(st)));
    Put(t.szMessage, "-");
}

// Takes no record because nothing of it is shown. Time, severity and module keep what the caller
// put there.
void AiKx100(T_EVENT_TEXT& t)
{
    Put(t.szSource, "-");
    Put(t.szCause, "-");
    Put(t.szMessage, "-");
}

// Shared by both board families, which differ in how they name source and cause but not in the
// payload words.
void VideoMessage(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    PutMessage(t, "video_event:%d,status:%d", WordI(st, 0), WordI(st, 1));
}

/// The reset event (cause 11) names its core in payload byte 12, not in the source field.
void VideoKw100Fields(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    Kw100Head(st, t);
    Put(t.szModule, "video");
    if (Cause(st) == 11)
    {
        Put(t.szSource, VideoCoreName(static_cast<uint32_t>(ByteI(st, 0))));
        Put(t.szCause, "Reset Event");
    }
    else
    {
        Put(t.szSource, VideoCoreName(Source(st)));
        Put(t.szCause, VideoExceptionName(Cause(st)));
    }
}

// Sets neither szSource nor szMessage: the source keeps its former content, and ParseDdrEvent and
// FormatDdrEvent each add their own message.
void DdrKw100Fields(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    Kw100Head(st, t);
    Put(t.szModule, "DDR");
    Put(t.szCause, DdrEccCauseName(Cause(st)));
}

void PcieMessage(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    PutMessage(t, "ep_or_rc:%d,err_type:%d,err_idx:%d", ByteI(st, 0), ByteI(st, 1),
                  ByteI(st, 2));
}

void DmaMessage(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    PutMessage(t, "cor_cnt:%d,uncor_cnt:%d,stream_id:%d", WordI(st, 0), WordI(st, 1),
                  WordI(st, 2));
}

void LinkEccMessage(const T_EVENT_RECORD& st, T_EVENT_TEXT& t)
{
    const T_EVENT_LINK_ECC e = View<T_EVENT_LINK_ECC>(st);
    const uint32_t nSyndrome = e.syndrome;
    uint32_t an0[4];
    uint32_t an1[4];
    // Copied into plain arrays so that the 16 bytes of each rank can be printed as four 32-bit
    // words.
    std::memcpy(an0, e.rank0_byte, sizeof an0);
    std::memcpy(an1, e.rank1_byte, sizeof an1);
    const uint32_t nNonFatal = e.nonfatal_err_cnt;
    const uint32_t nDataSyndrome = e.data_syndrome;
    PutMessage(t, "mc:%d,syndrome:0x%x rank0_byte0:0x%x,rank0_byte1:0x%x,rank0_byte2:0x%x,rank0_byte3:0x%x "
                  "rank1_byte0:0x%x,rank1_byte1:0x%x,rank1_byte2:0x%x,rank1_byte3:0x%x linkecc-write mc:%d,rank:%d "
                  "fatal_err_flag:0x%x,nonfatal_err_cnt:0x%x dq_or_dmi_flag:0x%x,err_byte_lane:0x%x,"
                  "dmi_syndrome:0x%x,data_syndrome:0x%x",
                  e.mc, nSyndrome, an0[0], an0[1], an0[2], an0[3], an1[0], an1[1], an1[2], an1[3], e.write_mc, e.rank,
                  e.fatal_err_flag, nNonFatal, e.dq_or_dmi_flag, e.err_byte_lane, e.dmi_syndrome, nDataSyndrome);
}

// The selectors matter only to the video and PVT decoders. The switch has no default, so a
// compiler that warns on unhandled enumerators can point out a new action missing here.
void RunAct(EEventAct eAct, const T_EVENT_RECORD& st, T_EVENT_TEXT& t, int nType, int nSel1, int nSel2)
{
    switch (eAct)
    {
    case EEventAct::Core:
        ParseCoreEvent(&st, &t, nType);
        break;
    case EEventAct::Ai:
        ParseAiEvent(&st, &t, nType);
        break;
    // On boards other than KW100 this does nothing and the text stays as it was.
    case EEventAct::AiKw100If0:
        if (BoardFamily(nType) == EBoardFamily::KW100)
            AiKw100(st, t);
        break;
    case EEventAct::Video:
        ParseVideoEvent(&st, &t, nType, nSel1, nSel2);
        break;
    case EEventAct::Gfx:
        ParseGfxEvent(&st, &t);
        break;
    case EEventAct::GfxIf1:
        ParseGfxEventByType(&st, &t, nType);
        break;
    case EEventAct::Pvt:
        ParsePvtEvent(&st, &t, nSel1, nSel2);
        break;
    case EEventAct::PvtIf1:
        ParsePvtEventByType(&st, &t, nType, nSel1, nSel2);
        break;
    case EEventAct::Ddr:
        ParseDdrEvent(&st, &t, nType);
        break;
    case EEventAct::Pcie:
        ParsePcieEvent(&st, &t, nType);
        break;
    case EEventAct::Dma:
        ParseDmaEvent(&st, &t, nType);
        break;
    case EEventAct::Mmu:
        ParseMmuEvent(&st, &t);
        break;
    case EEventAct::MmuIf1:
        ParseMmuEventByType(&st, &t, nType);
        break;
    case EEventAct::Mpu:
        ParseMpuEvent(&st, &t);
        break;
    case EEventAct::MpuIf1:
        ParseMpuEventByType(&st, &t, nType);
        break;
    case EEventAct::Others:
        ParseOthersEvent(&st, &t);
        break;
    case EEventAct::OthersIf1:
        ParseOthersEventByType(&st, &t, nType);
        break;
    // The text is left untouched. DispatchEvent returns before it gets here with either reject
    // action.
    case EEventAct::None:
    case EEventAct::Reject10:
    case EEventAct::Reject11:
        break;
    }
}

using E = EEventAct;

// Indexed by component number, so the order is the numbering itself: 3 is graphics, 8 MMU, 9 MPU,
// 10 the reset events, and 11 to 15 are rejected. The If1 actions decode only on KX100 boards.
constexpr EventDispatchTable kaeCurrent = {E::Core,     E::Ai,       E::Video,    E::GfxIf1,   E::PvtIf1,   E::Ddr,
                                           E::Pcie,     E::Dma,      E::MmuIf1,   E::MpuIf1,   E::OthersIf1, E::Reject11,
                                           E::Reject11, E::Reject11, E::Reject11, E::Reject11};
// The older numbering: 8 means the reset events here, not the MMU, and 3 and 9 to 15 are rejected
// with 10.
constexpr EventDispatchTable kaeLegacy = {E::Core,     E::Ai,       E::Video,    E::Reject10, E::PvtIf1,   E::Ddr,
                                          E::Pcie,     E::Dma,      E::OthersIf1, E::Reject10, E::Reject10, E::Reject10,
                                          E::Reject10, E::Reject10, E::Reject10, E::Reject10};

} // namespace

void FormatEventTime(uint32_t nTime, char* pcBuf, size_t nSize)
{
    if (!pcBuf || nSize == 0)
        return;
    // The cast comes first, so that the sum is formed in time_t and not in 32 unsigned bits.
    // gmtime_r on the shifted value gives UTC+8 whatever the host's time zone: 0 shows as
    // 1970-01-01 08:00:00.
    const time_t t = static_cast<time_t>(nTime) + 28800;   // shown at UTC+8
    struct tm stTm
    {
    };
    // On failure the buffer keeps its old content, as it does for a zero size.
    if (!::gmtime_r(&t, &stTm))
        return;
    // A four-digit year gives 19 characters, so 20 bytes are needed with the terminator; a shorter
    // buffer gets a cut text.
    std::snprintf(pcBuf, nSize, "%04d-%02d-%02d %02d:%02d:%02d", stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday,
                  stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
}

void FillEventTime(uint32_t nTime, T_EVENT_TEXT* pstText)
{
    if (pstText)
        FormatEventTime(nTime, pstText->szTime, sizeof pstText->szTime);
}

void FillEventSeverity(uint8_t nByte9, T_EVENT_TEXT* pstText)
{
    if (pstText)
        Put(pstText->szSeverity, (nByte9 >> 1) & 1 ? "fatal" : "non-fatal");
}

void FillEventHead(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    FillEventTime(pstRecord->nTime, pstText);
    FillEventSeverity(Byte9(*pstRecord), pstText);
    Put(pstText->szModule, ComponentName(EventComponent(pstRecord->nFlags)));
    // Keeps the record's leading bytes in raw form beside the text. The size is that of tHead, so
    // the record must be at least as long.
    std::memcpy(pstText->tHead, pstRecord, sizeof pstText->tHead);
}

int DispatchEvent(const T_EVENT_RECORD& stRecord, T_EVENT_TEXT& stText, const EventDispatchTable& aeTable,
                  int nBoardType, int nSel1, int nSel2)
{
    const uint32_t nComponent = EventComponent(stRecord.nFlags);
    // The index is not checked here: EventComponent must yield a value below the table size.
    const EEventAct eAct = aeTable[nComponent];
    if (eAct == EEventAct::Reject10 || eAct == EEventAct::Reject11)
    {
        LOG_PRINT(ERROR, "Invalid component %d", static_cast<int>(nComponent));
        // The code has to be read together with the table: 10 is a rejection in the older
        // numbering but the valid reset component in the current one, where 11 rejects. The text
        // is left untouched.
        return eAct == EEventAct::Reject10 ? 10 : 11;
    }
    RunAct(eAct, stRecord, stText, nBoardType, nSel1, nSel2);
    // Returned even when the action does nothing for this board: component 3 in the current table
    // gives 3 on a KW100 board with no field filled.
    return static_cast<int>(nComponent);
}

int ParseEventRecord(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1, int nSel2)
{
    if (!pstRecord || !pstText)
        return -1;
    return DispatchEvent(*pstRecord, *pstText, kaeCurrent, nBoardType, nSel1, nSel2);
}

int ParseEventRecordLegacy(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1,
                           int nSel2)
{
    if (!pstRecord || !pstText)
        return -1;
    return DispatchEvent(*pstRecord, *pstText, kaeLegacy, nBoardType, nSel1, nSel2);
}

int ParseEventRecordByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1,
                           int nSel2)
{
    // Board type 1 is the current numbering with every decoder told 1; the older numbering has no
    // decoder that a board type other than 1 would run for components 4 and 8.
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
        return ParseEventRecord(pstRecord, pstText, 1, nSel1, nSel2);
    // On these boards components 4 and 8 return their number with the text unchanged, while 3 and
    // 9 to 15 return 10.
    return ParseEventRecordLegacy(pstRecord, pstText, nBoardType, nSel1, nSel2);
}

void ParseCoreEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (!pstRecord || !pstText)
        return;
    // Tests for KW100 and sends any other family to the KX100 form, as the AI and video decoders
    // do. The DDR, PCIe and DMA decoders test for KX100 instead, so a family that is neither would
    // be treated differently by the two groups.
    if (BoardFamily(nBoardType) == EBoardFamily::KW100)
        CoreKw100(*pstRecord, *pstText);
    else
        ParseCoreEventKx100(pstRecord, pstText);
}

void ParseCoreEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    // This form sets the time itself, but not severity or module.
    FillEventTime(st.nTime, pstText);
    Put(pstText->szSource, McuSourceName(Source(st)));
    // Causes 0 to 31 read as Exception, 32 and above as Error.
    Put(pstText->szCause, Cause(st) > 31 ? "Error" : "Exception");
    PutMessage(*pstText, "pc:0x%x,ps:0x%x", Word(st, 0), Word(st, 1));
}

void ParseAiEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (!pstRecord || !pstText)
        return;
    if (BoardFamily(nBoardType) == EBoardFamily::KW100)
        AiKw100(*pstRecord, *pstText);
    else
        AiKx100(*pstText);
}

void ParseVideoEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1, int nSel2)
{
    if (!pstRecord || !pstText)
        return;
    LOG_PRINT(DEBUG, "enter video errinfo parse.");
    if (BoardFamily(nBoardType) == EBoardFamily::KW100)
    {
        VideoKw100Fields(*pstRecord, *pstText);
        VideoMessage(*pstRecord, *pstText);
    }
    else
        ParseVideoEventKx100(pstRecord, pstText, nSel1, nSel2);
    LOG_PRINT(DEBUG, "leave video errinfo parse. %s", pstText->szMessage);
}

void ParseVideoEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nSel1, int nSel2)
{
    if (!pstRecord || !pstText)
        return;
    // The source number alone does not settle the name here; the two selectors go into the lookup
    // too.
    Put(pstText->szSource, McuSourceNameBySelector(Source(*pstRecord), nSel1, nSel2));
    Put(pstText->szCause, "Exception");
    VideoMessage(*pstRecord, *pstText);
}

void ParseGfxEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    Put(pstText->szSource, "-");
    Put(pstText->szCause, "Exception");
    // These are the first four payload bytes, each printed as a number from 0 to 255.
    PutMessage(*pstText, "pfn:%d,vfn:%d,vf_active:%d,status:%d", ByteI(st, 0),
                  ByteI(st, 1), ByteI(st, 2), ByteI(st, 3));
}

void ParsePvtEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nSel1, int nSel2)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    Put(pstText->szSource, McuSourceNameBySelector(Source(st), nSel1, nSel2));
    Put(pstText->szCause, PvtCauseName(Cause(st)));
    // The words are printed as signed numbers, without any range check on the percentage.
    PutMessage(*pstText, "reason:%d,percent:%d", WordI(st, 0), WordI(st, 1));
}

void ParseDdrEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (!pstRecord || !pstText)
        return;
    // KX100 records go to their own form because there the cause decides the payload layout;
    // below, the six words are read alike for every cause.
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
    {
        ParseDdrEventKx100(pstRecord, pstText);
        return;
    }
    const T_EVENT_RECORD& st = *pstRecord;
    DdrKw100Fields(st, *pstText);
    PutMessage(*pstText, "addr_l:0x%x,addr_h:0x%x,axi_id:0x%x,axi_data_l:0x%x,axi_data_h:0x%x,err_bit:0x%x ", Word(st, 0),
                  Word(st, 1), Word(st, 2), Word(st, 3), Word(st, 4), Word(st, 5));
}

void ParseDdrEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    Put(pstText->szSource, "ECC");
    Put(pstText->szCause, "Error");
    // Cause 1 carries the address and data words, cause 0 the link ECC layout. With any other
    // cause szMessage keeps its former content, so the caller has to clear it beforehand. The high
    // halves are printed first, hence word 1 before 0 and 4 before 3.
    if (Cause(st) == 1)
        PutMessage(*pstText, "addr_h:0x%x,addr_l:0x%x,axi_id:0x%x axi_data_h:0x%x,axi_data_l:0x%x,errbit:0x%x", Word(st, 1),
                      Word(st, 0), Word(st, 2), Word(st, 4), Word(st, 3), Word(st, 5));
    else if (Cause(st) == 0)
        LinkEccMessage(st, *pstText);
}

void ParsePcieEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (!pstRecord || !pstText)
        return;
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
    {
        ParsePcieEventKx100(pstRecord, pstText);
        return;
    }
    // This branch fills no source or cause, so those two fields keep what the caller had in them.
    Kw100Head(*pstRecord, *pstText);
    Put(pstText->szModule, "PCIe");
    PcieMessage(*pstRecord, *pstText);
}

void ParsePcieEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    Put(pstText->szSource, "EP");
    Put(pstText->szCause, "Error");
    PcieMessage(*pstRecord, *pstText);
}

void ParseDmaEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (!pstRecord || !pstText)
        return;
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
    {
        ParseDmaEventKx100(pstRecord, pstText);
        return;
    }
    // As in the PCIe decoder, source and cause are not set on this branch.
    Kw100Head(*pstRecord, *pstText);
    Put(pstText->szModule, "DMA");
    DmaMessage(*pstRecord, *pstText);
}

void ParseDmaEventKx100(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    Put(pstText->szSource, "SDMA");
    Put(pstText->szCause, "Error");
    DmaMessage(*pstRecord, *pstText);
}

void ParseMmuEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_MMU e = View<T_EVENT_MMU>(*pstRecord);
    Put(pstText->szSource, "SMMU");
    Put(pstText->szCause, "Exception");
    // Copied to unsigned long long because %llx expects exactly that type.
    const unsigned long long nVa = e.va;
    const unsigned long long nPa = e.pa;
    PutMessage(*pstText, "streamid:%d,substreamid:%d,va:0x%llx,pa:0x%llx",
                  static_cast<int>(e.streamid), static_cast<int>(e.substreamid), nVa, nPa);
}

void ParseMpuEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    // The address comes from the value member of the same view whose single bytes are printed as
    // the ids.
    const unsigned long long nAddr = View<T_EVENT_BYTES>(st).value;
    Put(pstText->szSource, OobUnitName(Source(st)));
    Put(pstText->szCause, "Error");
    PutMessage(*pstText, "vm_id:%d,rd_or_rd:%d,dev_id:%d,0x%llx:addr",
                  ByteI(st, 0), ByteI(st, 1), ByteI(st, 2), nAddr);
}

void ParseOthersEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    Put(pstText->szSource, ResetSourceName(Source(st)));
    // The kind is looked up by source and cause together, so a cause number has no meaning without
    // its source.
    Put(pstText->szCause, ResetKindName(Source(st), Cause(st)));
    Put(pstText->szMessage, "-");
}

// Null pointers are left to ParseGfxEvent to check. On other boards the call returns without
// touching the text, and the caller gets no sign of it.
void ParseGfxEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
        ParseGfxEvent(pstRecord, pstText);
}

// Only KX100 boards get PVT text; the selectors are passed on for the source name.
void ParsePvtEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType, int nSel1,
                         int nSel2)
{
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
        ParsePvtEvent(pstRecord, pstText, nSel1, nSel2);
}

void ParseMmuEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
        ParseMmuEvent(pstRecord, pstText);
}

void ParseMpuEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
        ParseMpuEvent(pstRecord, pstText);
}

// The same guard holds for both numberings: each table reaches the reset decoder through it.
void ParseOthersEventByType(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText, int nBoardType)
{
    if (BoardFamily(nBoardType) == EBoardFamily::KX100)
        ParseOthersEvent(pstRecord, pstText);
}

void FormatCoreEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    T_EVENT_TEXT& t = *pstText;
    // Fills the fields the sentence is made of, so it has to run first. The short pc and ps
    // message it leaves is replaced by the next call.
    CoreKw100(*pstRecord, t);
    PutMessage(t, "[CST %s] %s error, %s core exception: %s, PC %s, PS %s\n",
                  t.szTime, t.szSeverity, t.szSource, t.szCause, t.szPc, t.szPs);
}

void FormatAiEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    T_EVENT_TEXT& t = *pstText;
    // Sets the message to "-", which the sentence then overwrites.
    AiKw100(*pstRecord, t);
    PutMessage(t, "[CST %s] %s error, ai %s err: %s\n", t.szTime, t.szSeverity,
                  t.szSource, t.szCause);
}

void FormatDdrEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    T_EVENT_TEXT& t = *pstText;
    DdrKw100Fields(st, t);
    // The low halves come first here, so the words run in payload order from 0 to 5.
    PutMessage(t, "[CST %s] %s error, DDR %s: \t\t\t\taddr_l 0x%x, addr_h 0x%x, axi_id 0x%x, \t\t\t\taxi_data_l 0x%x, "
                  "axi_data_h 0x%x, err_bit 0x%x\n",
                  t.szTime, t.szSeverity, t.szCause, Word(st, 0), Word(st, 1), Word(st, 2), Word(st, 3), Word(st, 4),
                  Word(st, 5));
}

void FormatPcieEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    T_EVENT_TEXT& t = *pstText;
    // Time and severity must be in t before the sentence reads them. Source and cause go into the
    // sentence as plain numbers, and their fields are not set.
    Kw100Head(st, t);
    Put(t.szModule, "PCIe");
    // The head's fields, not the payload bytes the field decoder prints.
    PutMessage(t, "[CST %s] %s error, PCIe err: ep_or_rc %d, err_type %d, err_idx %d\n",
                  t.szTime, t.szSeverity, static_cast<int>(Source(st)), static_cast<int>(EventLevel(st.nFlags)),
                  static_cast<int>(Cause(st)));
}

void FormatDmaEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    T_EVENT_TEXT& t = *pstText;
    Kw100Head(st, t);
    Put(t.szModule, "DMA");
    // Only the two counts are shown; the stream id in word 2 appears in ParseDmaEvent's message
    // alone.
    PutMessage(t, "[CST %s] %s error, DMA err: cor_cnt %d, uncor_cnt %d\n", t.szTime,
                  t.szSeverity, WordI(st, 0), WordI(st, 1));
}

void FormatVideoEvent(const T_EVENT_RECORD* pstRecord, T_EVENT_TEXT* pstText)
{
    if (!pstRecord || !pstText)
        return;
    const T_EVENT_RECORD& st = *pstRecord;
    T_EVENT_TEXT& t = *pstText;
    LOG_PRINT(DEBUG, "enter video errinfo parse.");
    Kw100Head(st, t);
    Put(t.szModule, "video");
    // Cause 11 is the reset event, whose core comes from the payload. Unlike VideoKw100Fields this
    // branch does not set szCause, which keeps its former content.
    if (Cause(st) == 11)
    {
        Put(t.szSource, VideoCoreName(static_cast<uint32_t>(ByteI(st, 0))));
        // Only the low byte of word 1 is the status: a word of 0x1203 looks up 3.
        PutMessage(t, "[CST %s] reset event, core: %s, status: %s\n", t.szTime,
                      t.szSource, ResetStatusName(Word(st, 1) & 0xFF));
    }
    else
    {
        // The sentence's severity word compares the whole level with 2; szSeverity follows bit 9.
        Put(t.szSource, VideoCoreName(Source(st)));
        Put(t.szCause, VideoExceptionName(Cause(st)));
        // Only level 2 adds how the error was handled, from the low byte of word 0; at other
        // levels that word is not shown.
        if (EventLevel(st.nFlags) == 2)
            PutMessage(t, "[CST %s] %s error, video %s err: %s, handle: %s\n",
                          t.szTime, "fatal", t.szSource, t.szCause, ResetProcessName(Word(st, 0) & 0xFF));
        else
            PutMessage(t, "[CST %s] %s error, video %s err: %s\n", t.szTime,
                          "non-fatal", t.szSource, t.szCause);
    }
    LOG_PRINT(DEBUG, "leave video errinfo parse. %s", t.szMessage);
}

} // namespace qktools
