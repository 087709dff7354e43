/*
 * Turns a buffer of binary log records into text in an output buffer that the caller lends. A
 * decoding call attaches that buffer, then walks the input: a marked record goes to the handler of
 * its type, a block-end tag skips to the next ring page, and other bytes are dumped as hex up to
 * the next '#'. A handler returns the record's length, or 0 to have the bytes dumped instead. The
 * output text passes through PrinfBuf, which shares the buffer pointer, size and fill count with
 * the loop, so one object serves one decoding at a time.
 */
#include "packet/task_decode.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/HexText.h"
#include "log/LogManager.h"
#include "logger_log.h"

namespace {

// DumpLine sizes its arrays from this; above 21 the hex digits, at 3 columns a byte, would outgrow
// the 64-column area.
constexpr int DUMP_BYTES_PER_LINE = 16;
// Bytes covered by one search for a '#'; when none is found, PorcessErrorBuf dumps that many and
// DecodeRecords goes on behind them.
constexpr int MESSAGE_SEARCH_LIMIT = 1048576;
constexpr int OUTPUT_RESERVE = 1024;   // a decoding call stops when less room than this is left
constexpr const char* TRACE_ID_MARK = ":[trace_id]:";
constexpr const char* NO_ARGUMENTS_HEX = "FF0001020304";

// Copies instead of casting the pointer, because a record may start at an address not aligned for
// T. The bytes keep the host's order, so the value is little-endian on a little-endian host.
template <class T>
T LoadLe(const char* pc)
{
    T v;
    std::memcpy(&v, pc, sizeof v);
    return v;
}

// Used for record steps and for argument offsets: 9 becomes 12, while 12 stays 12.
int RoundUp4(int n)
{
    return (n + 3) & ~3;
}

/// One dump line of up to 16 bytes: "%02x " per byte in a 64-column area, then the
/// printable characters and a blank when bWithChars; the hex area alone otherwise.
std::string DumpLine(const unsigned char* pucData, int nCount, bool bWithChars)
{
    // Three characters a byte and the NUL: a full line fills all 49 bytes, so nCount must not
    // exceed 16.
    char acHex[DUMP_BYTES_PER_LINE * 3 + 1] = {};
    char acText[DUMP_BYTES_PER_LINE + 1] = {};
    for (int i = 0; i < nCount; ++i)
    {
        std::snprintf(acHex + 3 * i, sizeof acHex - 3 * i, "%02x ", pucData[i]);
        // The byte must be unsigned here, as isprint is undefined for negative values other than
        // EOF.
        acText[i] = std::isprint(pucData[i]) ? static_cast<char>(pucData[i]) : '.';
    }
    char acLine[128];
    if (bWithChars)
        std::snprintf(acLine, sizeof acLine, "%-64s%s \n", acHex, acText);
    else
        std::snprintf(acLine, sizeof acLine, "%s\n", acHex);
    return acLine;
}

/// Bytes FormatArgument reads from a slot of the type.
int ValueWidth(int nType)
{
    // SpliceTraceBuf compares this width with the dictionary's slot length, so that FormatArgument
    // cannot read past the slot. The range test depends on the order of the DICT_VAR values.
    return nType >= DICT_VAR_LONGLONG && nType <= DICT_VAR_ULONGLONG ? 8 : 4;
}

/// The value of one numeric conversion taken from the first bytes of its slot.
std::string FormatArgument(int nType, const char* pcArg)
{
    char ac[512];
    switch (nType)
    {
    case DICT_VAR_INT: std::snprintf(ac, sizeof ac, "%d", LoadLe<int32_t>(pcArg)); break;
    case DICT_VAR_HEX: std::snprintf(ac, sizeof ac, "%x", LoadLe<uint32_t>(pcArg)); break;
    case DICT_VAR_UINT: std::snprintf(ac, sizeof ac, "%u", LoadLe<uint32_t>(pcArg)); break;
    // A zero byte adds nothing to the text, since the result is built from ac up to its first NUL.
    case DICT_VAR_CHAR: std::snprintf(ac, sizeof ac, "%c", pcArg[0]); break;
    case DICT_VAR_LONGLONG: std::snprintf(ac, sizeof ac, "%lld", static_cast<long long>(LoadLe<int64_t>(pcArg))); break;
    case DICT_VAR_LONGHEX:
        std::snprintf(ac, sizeof ac, "%llx", static_cast<unsigned long long>(LoadLe<uint64_t>(pcArg)));
        break;
    case DICT_VAR_ULONGLONG:
        std::snprintf(ac, sizeof ac, "%llu", static_cast<unsigned long long>(LoadLe<uint64_t>(pcArg)));
        break;
    case DICT_VAR_FLOAT: std::snprintf(ac, sizeof ac, "%f", static_cast<double>(LoadLe<float>(pcArg))); break;
    default: return {};
    }
    return ac;
}

} // namespace

CDecodeTask::CDecodeTask(int nPriority, void* pvData, char* pcName) : CTask(nPriority, pvData, pcName) {}

// The output buffer is left alone, as it belongs to the caller of DecodeBuf.
CDecodeTask::~CDecodeTask()
{
    LOGGER_LOG(qktools::DEBUG, " ~CDecodeTask.");
}

// Must succeed before anything is printed, because PrinfBuf works on the members set here. Refused
// input leaves the earlier attachment as it was. The pointer stays set after decoding ends, so a
// later PrinfBuf still writes to that buffer.
bool CDecodeTask::Attach(uint32_t nCoreCode, const char* pcData, int nLen, char* pcOut, int nOutSize)
{
    LOGGER_LOG(qktools::TRACE, " begin nBufLen = %d", nLen);
    if (!pcData || !pcOut || nLen <= 0 || nOutSize <= 0)
    {
        LOGGER_LOG(qktools::ERROR, "  input params is null");
        return false;
    }
    nPrintfLen = nOutSize;
    m_pcPrintfBuf = pcOut;
    m_nCoreCode = nCoreCode;
    m_nUsedPrintfLen = 0;
    pcOut[0] = '\0';   // a call that prints nothing must not leave the previous call's text
    return true;
}

int CDecodeTask::DecodeBuf(uint32_t nCoreCode, const char* pcData, int nLen, char* pcOut, int nOutSize,
                           int nPageOffset, int nReadPos)
{
    try
    {
        if (!Attach(nCoreCode, pcData, nLen, pcOut, nOutSize))
            return -1;
        return DecodeRecords(pcData, nLen, nPageOffset, nReadPos);
    }
    catch (...)
    {
        // No memory for a record's text: 0 ends the chunk's decoding there, and the caller dumps the rest as raw bytes.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

int CDecodeTask::DecodeBuf(uint32_t nCoreCode, const char* pcData, int nLen, char* pcOut, int nOutSize,
                           int nPageOffset, int nReadPos, uint32_t nReportedRead, uint32_t nWritePos,
                           uint32_t nRingSize)
{
    try
    {
        if (!Attach(nCoreCode, pcData, nLen, pcOut, nOutSize))
            return -1;
        // The banner takes room in the output but is not part of the returned byte count. A caller
        // that decodes one chunk in several calls gets it at the start of each text.
        PrinfBuf("[Read address 0x%x][Write address 0x%x][DDR Buffer size 0x%x]\n", nReportedRead, nWritePos,
                 nRingSize);
        return DecodeRecords(pcData, nLen, nPageOffset, nReadPos);
    }
    catch (...)
    {
        // No memory for a record's text: 0 ends the chunk's decoding there, and the caller dumps the rest as raw bytes.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

// Each turn handles one record or one stretch of unknown bytes and moves on by nStep. The loop
// needs more than a head's length of input, so a short tail is left to the caller. nReadPos serves
// the error log alone.
int CDecodeTask::DecodeRecords(const char* pcData, int nLen, int nPageOffset, int nReadPos)
{
    int nDecoded = 0;
    int nResidue = nLen;
    while (nResidue > LOG_MESSAGE_HEAD_LEN && nResidue <= nLen)
    {
        const char* pcRecord = pcData + nDecoded;
        int nStep = 0;
        if (static_cast<uint8_t>(pcRecord[0]) == LOG_MESSAGE_MARK)
        {
            T_LOG_MESSAGE tMsg;
            std::memcpy(&tMsg, pcRecord, sizeof tMsg);
            int nRecordLen = 0;
            switch (LogMessageType(tMsg))
            {
            case LOG_MSG_STRING: nRecordLen = ProStringMsg(pcRecord, nResidue); break;
            case LOG_MSG_MEMORY: nRecordLen = ProMemoryMsg(pcRecord, nResidue); break;
            case LOG_MSG_TRACE_ID: nRecordLen = ProTraceIdMsg(pcRecord, nResidue); break;
            case LOG_MSG_POINT: nRecordLen = ProPointMsg(pcRecord, nResidue); break;
            default: break;
            }
            // Records start on 4-byte steps, so a 13-byte record moves on by 16. The distance from
            // PorcessErrorBuf is not rounded, because it leads exactly to the next '#', which may
            // stand anywhere.
            nStep = nRecordLen > 0 ? RoundUp4(nRecordLen) : PorcessErrorBuf(pcRecord, nResidue);
            if (nStep == 0)
            {
                LOGGER_LOG(qktools::INFO, " decode end nDecodeLen = %d,nResidueLen = %d", nDecoded, nResidue);
                break;
            }
        }
        else if (LoadLe<uint32_t>(pcRecord) == LOG_BLOCKEND_NOLOG_TAG)
        {
            nStep = BlockEndStep(pcData, nLen, nDecoded, nResidue, nPageOffset, nReadPos);
        }
        else
        {
            nStep = PorcessErrorBuf(pcRecord, nResidue);
        }
        // A step of 0 would look at the same bytes again without end.
        if (nStep == 0)
        {
            LOGGER_LOG(qktools::INFO, "  nProLen = %d", nStep);
            break;
        }
        nDecoded += nStep;
        nResidue -= nStep;
        // Tested after the step, so even an output smaller than the reserve takes one record per
        // call and the caller's loop advances. With 4096 bytes of output, decoding stops once 3072
        // are used. The 64-bit sum cannot overflow.
        if (static_cast<int64_t>(m_nUsedPrintfLen) + OUTPUT_RESERVE >= nPrintfLen)
        {
            LOGGER_LOG(qktools::WARN, "  the decode large ,please decode again ,m_nUsedPrintfLen[%d],nPrintfLen[%d]",
                       m_nUsedPrintfLen, nPrintfLen);
            break;
        }
    }
    // Rounding or a page skip can pass the end of the input: a last record of 13 bytes with no
    // padding present steps 16. The count is cut back because WriteBuf2TxtLog takes a length above
    // its residue for a failure.
    if (nDecoded > nLen)
    {
        LOGGER_LOG(qktools::INFO, " decode error nDecodeLen = %d give it up nBufLen = %d", nDecoded, nLen);
        nDecoded = nLen;
    }
    // PrinfBuf never writes the last byte of the output, so this NUL cuts no text.
    m_pcPrintfBuf[m_nUsedPrintfLen < nPrintfLen ? m_nUsedPrintfLen : nPrintfLen - 1] = '\0';
    LOGGER_LOG(qktools::TRACE, " end nDecodeLen = %d", nDecoded);
    return nDecoded;
}

// The tag means that the rest of this ring page holds no records. The skip may be longer than
// nResidue; DecodeRecords cuts the total back to the input length.
int CDecodeTask::BlockEndStep(const char* pcData, int nLen, int nDecoded, int nResidue, int nPageOffset,
                              int nReadPos)
{
    // Unsigned: the page offset is only meaningful modulo the page size.
    const uint32_t nInPage = (static_cast<uint32_t>(nPageOffset) + static_cast<uint32_t>(nDecoded)) % LOG_RING_PAGE_SIZE;
    // With 4096-byte pages, offset 4000 and 16 bytes decoded give 4016 in the page and a skip of
    // 80. The outer modulo turns a whole page into 0 when the tag stands at a page start, which is
    // then handled as an unknown message.
    const int nSkip = static_cast<int>((LOG_RING_PAGE_SIZE - nInPage) % LOG_RING_PAGE_SIZE);
    LOGGER_LOG(qktools::INFO, " LOG_BLOCKEND_NOLOG_TAG  ");
    LOGGER_LOG(qktools::INFO, " LOG_BLOCKEND_NOLOG_TAG nOffset = %d,nDecodeLen = %d,nProLen = %d  ", nPageOffset,
               nDecoded, nSkip);
    if (nSkip > 0)
        return nSkip;
    LOGGER_LOG(qktools::ERROR,
               " nProLen = 0 the message type is error,give it up nReadBaseAddr = %d,nDecodeLen = %d nResidueLen = "
               "%d nBufLen = %d ",
               nReadPos, nDecoded, nResidue, nLen);
    qktools::LogHexDump(qktools::ERROR, __FILE_NAME__, __LINE__, "recv buf", pcData, nLen);
    return PorcessErrorBuf(pcData + nDecoded, nResidue);
}

// The fill count grows by the length the full text would have had, not by what was stored. With
// 100 bytes of output and 90 used, a text of 30 characters stores 8 and a NUL, the count is held
// at 100, and later calls are dropped.
void CDecodeTask::PrinfBuf(const char* pcFormat, ...)
{
    if (!m_pcPrintfBuf || m_nUsedPrintfLen >= nPrintfLen)
    {
        LOGGER_LOG(qktools::WARN, " the message is too large .Lost a message !");
        return;
    }
    va_list ap;
    va_start(ap, pcFormat);
    const int nWritten = std::vsnprintf(m_pcPrintfBuf + m_nUsedPrintfLen,
                                        static_cast<size_t>(nPrintfLen - m_nUsedPrintfLen - 1), pcFormat, ap);
    va_end(ap);
    // A formatting error leaves the fill count as it was, so the next text overwrites whatever was
    // written here.
    if (nWritten < 0)
        return;
    // Summed in 64 bits, since the fill count and a long text together could exceed an int.
    const int64_t nUsed = static_cast<int64_t>(m_nUsedPrintfLen) + nWritten;
    m_nUsedPrintfLen = nUsed > nPrintfLen ? nPrintfLen : static_cast<int>(nUsed);
}

void CDecodeTask::PrintMemory(const char* pcData, int nLen, int nToLog, int nWithChars)
{
    LOGGER_LOG(qktools::TRACE, "  begin nBufLen = %d", nLen);
    if (!pcData || nLen <= 0)
    {
        LOGGER_LOG(qktools::INFO, " nBufLen is illegality !");
        return;
    }
    const auto* pucData = reinterpret_cast<const unsigned char*>(pcData);
    for (int nLine = 0; nLine < nLen; nLine += DUMP_BYTES_PER_LINE)
    {
        const int nCount = nLen - nLine < DUMP_BYTES_PER_LINE ? nLen - nLine : DUMP_BYTES_PER_LINE;
        const std::string strLine = DumpLine(pucData + nLine, nCount, nWithChars != 0);
        // The line is passed as an argument and not as the format, because its character column
        // may contain a '%'.
        if (nToLog != 0)
            LOGGER_LOG(qktools::INFO, " %s", strLine.c_str());
        else
            PrinfBuf("%s", strLine.c_str());
    }
    LOGGER_LOG(qktools::TRACE, "  end nBufLen = %d", nLen);
}

// The third argument here is nWithChars, whereas in the four-argument overload that place belongs
// to nToLog.
void CDecodeTask::PrintMemory(const char* pcData, int nLen, int nWithChars)
{
    PrintMemory(pcData, nLen, 0, nWithChars);
}

// The result points into m_szLevel and is overwritten by the next call on this object, so use or
// copy it at once. Level 7 gives "00007"; a number longer than 7 characters is cut.
const char* CDecodeTask::GetLevelStr(int nLevel)
{
    static constexpr const char* kapcTags[] = {"err  ", "warn ", "info ", "debug"};
    std::memset(m_szLevel, 0, sizeof m_szLevel);
    if (nLevel >= 0 && nLevel <= 3)
        std::snprintf(m_szLevel, sizeof m_szLevel, "%s", kapcTags[nLevel]);
    else
        std::snprintf(m_szLevel, sizeof m_szLevel, "%05d", nLevel);
    return m_szLevel;
}

int CDecodeTask::FindMesageBegin(const char* pcData, int nLen)
{
    if (!pcData || nLen <= 0)
    {
        LOGGER_LOG(qktools::WARN, " buf is null ，no need process !");
        return 0;
    }
    // A '#' in front belongs to the record that could not be decoded, so the search starts behind
    // it. For any non-empty input the result is therefore at least 1, which keeps DecodeRecords
    // moving: "#ab#" gives 3, "ab#" gives 2, and a lone "#" gives 1.
    int i = pcData[0] == '#' ? 1 : 0;
    while (i < nLen && i < MESSAGE_SEARCH_LIMIT && pcData[i] != '#')
        ++i;
    return i;
}

// The way back into step after bytes that fit no record: what is passed over is still shown in the
// output, and the returned count is the caller's next step.
int CDecodeTask::PorcessErrorBuf(const char* pcData, int nLen)
{
    if (!pcData || nLen <= 0)
    {
        LOGGER_LOG(qktools::WARN, " buf is null ，no need process !");
        return 0;
    }
    const int n = FindMesageBegin(pcData, nLen);
    if (n > 0)
    {
        PrinfBuf("unknown message[%d]:\n", n);
        PrintMemory(pcData, n, 1);
    }
    return n;
}

// With ucHead 35, level 0, head word 0x1234 and core 7 the prefix is "[035][ err  ]
// 0x00001234:000007"; the 5-character level tag is padded to 6.
void CDecodeTask::FormatRecordPrefix(const T_LOG_MESSAGE& tMsg, char (&acPrefix)[RECORD_PREFIX_SIZE])
{
    const uint32_t nHeadWord = tMsg.nHeadWord;
    std::snprintf(acPrefix, sizeof acPrefix, "[%03d][%6s] 0x%08x:%06d", tMsg.ucHead,
                  GetLevelStr(LogMessageLevel(tMsg)), nHeadWord, static_cast<int>(m_nCoreCode));
}

namespace {

/// Loads the head of the record and hands it and its body length to fnBody, whose result
/// (the record length, or 0) it returns; 0 for fewer than 8 bytes or an exception.
template <class F>
int DecodeRecord(const char* pcRecord, int nResidue, F&& fnBody) noexcept
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  begin nBufLen = %d", nResidue);
        // Checked before the copy of the head, which reads the record's first bytes.
        if (!pcRecord || nResidue < LOG_MESSAGE_HEAD_LEN)
            return 0;
        T_LOG_MESSAGE tMsg;
        // The head structure must not be larger than LOG_MESSAGE_HEAD_LEN, the number of bytes
        // proved present above.
        std::memcpy(&tMsg, pcRecord, sizeof tMsg);
        const int nRet = fnBody(tMsg, LogMessageBodyLen(tMsg));
        LOGGER_LOG(qktools::TRACE, "  end nReadLen = %d", nRet);
        return nRet;
    }
    catch (...)
    {
        // A record's body that throws (no memory for its text): 0, as for a record too short, ends the decoding there.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

// Hands the caller's verdict back unchanged and logs a refusal, so that it can stand inside a
// condition.
bool BodyLenAccepted(bool bAccepted, int nBodyLen)
{
    if (!bAccepted)
        LOGGER_LOG(qktools::WARN, " decode message body len = [%d] is error,so no way process", nBodyLen);
    return bAccepted;
}

/// The body length comes from the record: it must lie wholly in the bytes present.
bool BodyPresent(int nResidue, int nBodyLen)
{
    // DecodeRecord has already made sure of a whole head, so the difference is not negative: with
    // 20 bytes present and a head of 8, a body of 12 passes and one of 13 is refused.
    if (nResidue - LOG_MESSAGE_HEAD_LEN >= nBodyLen)
        return true;
    LOGGER_LOG(qktools::DEBUG,
               " nBufLen [%d] and nReadLen [%d] nBodyLen [%d] difference value is short then n_Length ,so no need "
               "process ",
               nResidue, LOG_MESSAGE_HEAD_LEN, nBodyLen);
    return false;
}

/// Strings and memory dumps: a body of 1..1023 bytes, all present.
bool TextBodyPresent(int nResidue, int nBodyLen)
{
    // A 1-byte body is taken only when a further byte, such as its padding, follows it.
    if (nResidue <= LOG_MESSAGE_HEAD_LEN + 1)
    {
        LOGGER_LOG(qktools::DEBUG, " nBufLen [%d] is short ,so no need process ", nResidue);
        return false;
    }
    // The zero test comes first, because a body of 0 bytes would pass the test for presence.
    return BodyLenAccepted(nBodyLen != 0, nBodyLen) && BodyPresent(nResidue, nBodyLen);
}

} // namespace

int CDecodeTask::ProStringMsg(const char* pcRecord, int nResidue)
{
    return DecodeRecord(pcRecord, nResidue, [&](const T_LOG_MESSAGE& tMsg, int nBodyLen) {
        if (!TextBodyPresent(nResidue, nBodyLen))
            return 0;
        // Zero-filled and longer than the longest body, so strlen finds an end even when the
        // firmware sent no NUL. The copy relies on LogMessageBodyLen staying within
        // LOG_MESSAGE_MAX_BODY.
        char acText[LOG_MESSAGE_MAX_BODY + 2] = {};
        std::memcpy(acText, pcRecord + LOG_MESSAGE_HEAD_LEN, nBodyLen);
        const int nTextLen = static_cast<int>(std::strlen(acText));
        char acPrefix[RECORD_PREFIX_SIZE];
        FormatRecordPrefix(tMsg, acPrefix);
        // Text may fill the body or end in a single NUL: "abc" and a NUL has text length 3 in a
        // body of 4. A NUL further forward, as in "a", NUL, "bc", means the body is no plain
        // string, and it is dumped whole so that nothing behind the NUL is lost.
        if (nTextLen == nBodyLen || nTextLen == nBodyLen - 1)
        {
            PrinfBuf("%s:%s\n", acPrefix, acText);
        }
        else
        {
            PrinfBuf("%s:unknownStr:\n", acPrefix);
            PrintMemory(acText, nBodyLen, 1);
        }
        return LOG_MESSAGE_HEAD_LEN + nBodyLen;
    });
}

// The body is dumped straight from the record; unlike a string it needs no copy with a NUL. It is
// printed as hex digits without the character column.
int CDecodeTask::ProMemoryMsg(const char* pcRecord, int nResidue)
{
    return DecodeRecord(pcRecord, nResidue, [&](const T_LOG_MESSAGE& tMsg, int nBodyLen) {
        if (!TextBodyPresent(nResidue, nBodyLen))
            return 0;
        char acPrefix[RECORD_PREFIX_SIZE];
        FormatRecordPrefix(tMsg, acPrefix);
        PrinfBuf("%s:\n", acPrefix);
        PrintMemory(pcRecord + LOG_MESSAGE_HEAD_LEN, nBodyLen, 0);
        return LOG_MESSAGE_HEAD_LEN + nBodyLen;
    });
}

int CDecodeTask::ProTraceIdMsg(const char* pcRecord, int nResidue)
{
    return DecodeRecord(pcRecord, nResidue, [&](const T_LOG_MESSAGE& tMsg, int nBodyLen) {
        // The first 4 body bytes are the trace id, so shorter bodies are refused; a body of
        // exactly 4 is an id without arguments.
        if (!BodyLenAccepted(nBodyLen > 3, nBodyLen) || !BodyPresent(nResidue, nBodyLen))
            return 0;
        const char* pcBody = pcRecord + LOG_MESSAGE_HEAD_LEN;
        const char* pcArgs = pcBody + 4;
        const int nArgLen = nBodyLen - 4;
        // At most 1019 for a body of up to 1023 bytes: their 2038 hex digits fit the text buffer.
        T_TRACE_TEXT tText{};
        tText.nTraceId = LoadLe<uint32_t>(pcBody);
        char acPrefix[RECORD_PREFIX_SIZE];
        FormatRecordPrefix(tMsg, acPrefix);
        // An empty text counts as not translated too, so such a record keeps its id and arguments
        // in raw form.
        if (TransTraceId(&tText, pcArgs, nArgLen) == 1 && tText.szText[0] != '\0')
        {
            PrinfBuf("%s:%u:%s\n", acPrefix, tText.nTraceId, tText.szText);
        }
        else
        {
            // The form that a later translation with a dictionary turns into text.
            if (nArgLen > 0)
                ProMemoryToString(tText.szText, sizeof tText.szText, reinterpret_cast<const unsigned char*>(pcArgs),
                                  nArgLen);
            // Id 7 with the argument bytes 01 00 00 00 ends in ":[trace_id]:7[ 01000000 ]".
            // Without arguments the brackets hold NO_ARGUMENTS_HEX, so they are not left empty.
            PrinfBuf("%s%s%u[ %s ]\n", acPrefix, TRACE_ID_MARK, tText.nTraceId,
                     nArgLen > 0 ? tText.szText : NO_ARGUMENTS_HEX);
        }
        return LOG_MESSAGE_HEAD_LEN + nBodyLen;
    });
}

int CDecodeTask::ProPointMsg(const char* pcRecord, int nResidue)
{
    return DecodeRecord(pcRecord, nResidue, [&](const T_LOG_MESSAGE& tMsg, int nBodyLen) {
        // The length must be exactly 8, as the body is read as two 32-bit words.
        if (!BodyLenAccepted(nBodyLen == 8, nBodyLen) || !BodyPresent(nResidue, nBodyLen))
            return 0;
        char acPrefix[RECORD_PREFIX_SIZE];
        FormatRecordPrefix(tMsg, acPrefix);
        // The offsets are counted from the record's start and assume a head of 8 bytes.
        PrinfBuf("%s:0x%08x 0x%08x\n", acPrefix, LoadLe<uint32_t>(pcRecord + 8), LoadLe<uint32_t>(pcRecord + 12));
        return LOG_MESSAGE_HEAD_LEN + 8;
    });
}

// The caller sets nTraceId beforehand; szText is filled only on success, so the caller can reuse
// it for the raw form after a 0.
int CDecodeTask::TransTraceId(T_TRACE_TEXT* pText, const char* pcArgs, int nArgLen)
{
    try
    {
        if (!pText)
            return 0;
        const unsigned long nTraceId = pText->nTraceId;
        LOGGER_LOG(qktools::TRACE, "  begin nTraceId = %lu", nTraceId);
        const T_DICT_INFO* pInfo = CDictInfoOper::GetInstance()->GetDictInfo(pText->nTraceId);
        if (!pInfo)
        {
            LOGGER_LOG(qktools::INFO, "   nTraceId = %lu is no find", nTraceId);
            return 0;
        }
        return SpliceTraceBuf(pText->szText, sizeof pText->szText, pInfo, pcArgs, nArgLen);
    }
    catch (...)
    {
        // No memory for the trace's text: 0, and the record is written in its raw form, for a later translation.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

// Walks the dictionary's conversions and the argument bytes side by side: each conversion adds its
// literal text, then the value from its slot. The text grows in a string of its own and is copied
// out after the last check, so a mismatch halfway leaves pcText alone.
int CDecodeTask::SpliceTraceBuf(char* pcText, int nSize, const T_DICT_INFO* pInfo, const char* pcArgs, int nArgLen)
{
    try
    {
        if (!pcText || nSize <= 0 || !pInfo)
        {
            LOGGER_LOG(qktools::ERROR, "  pcBuf is null");
            return 0;
        }
        int nUsed = 0;
        if (nArgLen < 0 || (nArgLen > 0 && !pcArgs))
        {
            LOGGER_LOG(qktools::ERROR, " nUsedLen[%d] > nLen[%d] !", nUsed, nArgLen);
            return 0;
        }
        std::string strText;
        for (const T_DICT_VAR& tVar : pInfo->vecVar)
        {
            // Rounding can move the offset past the end when the last slot came without its
            // padding; nothing may be read from there.
            if (nUsed > nArgLen)
            {
                LOGGER_LOG(qktools::ERROR, " nUsedLen[%d] > nLen[%d] !", nUsed, nArgLen);
                return 0;
            }
            strText += DictVarText(*pInfo, tVar);
            const int nType = tVar.nVarType;
            const int nLeft = nArgLen - nUsed;
            // A type that is neither numeric nor a string adds its literal text and takes no
            // argument bytes.
            if (nType >= DICT_VAR_INT && nType <= DICT_VAR_FLOAT)
            {
                const int nVarLen = tVar.nVarLen;
                // The slot length comes from the dictionary: it must cover the bytes
                // FormatArgument reads and lie within the arguments left. A zero or negative
                // length fails the first test.
                if (nVarLen < ValueWidth(nType) || nVarLen > nLeft)
                    return 0;
                strText += FormatArgument(nType, pcArgs + nUsed);
                nUsed += nVarLen;
            }
            else if (nType == DICT_VAR_STRING)
            {
                // The length byte comes from the firmware: it must fit, with its text, in what is left.
                const int nStrLen = nLeft > 0 ? static_cast<uint8_t>(pcArgs[nUsed]) : 0;
                // Without a length byte there is no string. With 8 bytes left, a length of 7 still
                // fits and 8 is refused.
                if (nLeft < 1 || 1 + nStrLen > nLeft)
                {
                    LOGGER_LOG(qktools::ERROR, " nBodyLen[%d] != nLen - nUsedLen [%d] sparse failed!", nStrLen, nLeft);
                    return 0;
                }
                const char* pcStr = pcArgs + nUsed + 1;
                if (nStrLen == 0)
                    strText += "(null)";
                else
                    strText.append(pcStr, ::strnlen(pcStr, static_cast<size_t>(nStrLen)));
                // Advances by the declared length even when the text ended earlier at a NUL, as
                // the next slot lies behind the whole string.
                nUsed += nStrLen + 1;
            }
            // Slots start on 4-byte offsets from the first argument: an int and a string of 5
            // characters use 4 + 1 + 5 = 10 bytes, and the next slot starts at 12.
            nUsed = RoundUp4(nUsed);
        }
        // Bytes left over, or padding that is absent, show that the dictionary entry does not
        // match the record, so the text built so far is discarded.
        if (nUsed != nArgLen)
        {
            LOGGER_LOG(qktools::ERROR, " nUsedLen[%d] != nLen[%d] sparse failed!", nUsed, nArgLen);
            return 0;
        }
        // Text too long for the buffer is cut to leave room for the NUL, and the call still
        // reports success.
        const size_t nCopy = strText.size() < static_cast<size_t>(nSize - 1) ? strText.size() : nSize - 1;
        std::memcpy(pcText, strText.data(), nCopy);
        pcText[nCopy] = '\0';
        return 1;
    }
    catch (...)
    {
        // No memory for the trace's text: 0, and the record is written in its raw form, for a later translation.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

int CDecodeTask::ProMemoryToString(char* pcText, int nSize, const unsigned char* pucBytes, int nCount)
{
    if (!pcText || nSize <= 0 || !pucBytes || nCount <= 0)
    {
        LOGGER_LOG(qktools::ERROR, " input params are null !");
        return 0;
    }
    // Equality is refused because the NUL needs a place: 3 bytes take 7 characters, so a room of 6
    // is too small. The 64-bit product cannot overflow.
    if (2 * static_cast<int64_t>(nCount) >= nSize)
    {
        LOGGER_LOG(qktools::ERROR, " trans buf is small.");
        return 0;
    }
    std::memset(pcText, 0, nSize);
    int nWritten = 0;
    for (int i = 0; i < nCount; ++i)
    {
        // High digit first, so 0x1f becomes "1f". The second call passes the whole byte and relies
        // on HexDigitLower using its low four bits.
        pcText[nWritten++] = qktools::HexDigitLower(pucBytes[i] >> 4);
        pcText[nWritten++] = qktools::HexDigitLower(pucBytes[i]);
    }
    return nWritten;
}

int CDecodeTask::ProStringToMemory(const char* pcText, int nTextLen, char* pcBytes, int nRoom)
{
    if (!pcText || nTextLen <= 0 || !pcBytes || nRoom <= 0)
    {
        LOGGER_LOG(qktools::ERROR, " input params are null !");
        return 0;
    }
    std::memset(pcBytes, 0, nRoom);
    int nWritten = 0;
    // Each pair yields one byte whatever it holds: "1fa" gives 0x1f and 0x0a, "1g" gives 0x01 and
    // "g1" gives 0x00.
    for (int i = 0; i < nTextLen; i += 2)
    {
        // Stops with the bytes converted so far and returns nRoom. No NUL is added, so the
        // returned count is what tells the caller the length.
        if (nWritten >= nRoom)
        {
            LOGGER_LOG(qktools::ERROR, " the string is too large !");
            break;
        }
        // As "%02x": up to two hex digits, stopping at the first character that is none.
        unsigned nValue = 0;
        for (int j = i; j < i + 2 && j < nTextLen; ++j)
        {
            const int nDigit = qktools::HexDigitValue(pcText[j]);
            if (nDigit < 0)
                break;
            nValue = nValue * 16 + static_cast<unsigned>(nDigit);
        }
        pcBytes[nWritten++] = static_cast<char>(nValue);
    }
    return nWritten;
}
