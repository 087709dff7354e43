#pragma once

#include <cstdint>
#include <vector>

#include "db/db_dict_info.h"
#include "packet/task.h"
#include "driver/TraceRecord.h"

/// Room of the text built for one trace-id record, its NUL included.
constexpr int TRACE_TEXT_SIZE = 4097;

/// What a trace-id record turns into: its id and the text built from the dictionary.
struct T_TRACE_TEXT
{
    uint32_t nTraceId;
    char szText[TRACE_TEXT_SIZE];
};

/// Turns a buffer of ring records into text lines in a caller's output buffer. Base of the
/// chunk task and of the file translator. Every length and count read from a record is
/// checked against the bytes actually present before it is used.
class CDecodeTask : public CTask
{
public:
    CDecodeTask(int nPriority, void* pvData, char* pcName);
    ~CDecodeTask() override;

    /// Decodes records from pcData into pcOut (nOutSize bytes, always NUL-terminated).
    /// nPageOffset is the offset of pcData[0] in its 4 KiB ring page.
    /// @return bytes consumed: at most 8 are left at the end unless the output filled up
    /// (fewer than 1,024 characters of room), in which case the caller decodes the rest in a
    /// further call; 0 after an exception; -1 for a null buffer or a length or size below 1.
    int DecodeBuf(uint32_t nCoreCode, const char* pcData, int nLen, char* pcOut, int nOutSize, int nPageOffset,
                  int nReadPos);
    /// The same, after the "[Read address ...]" banner with the ring positions.
    int DecodeBuf(uint32_t nCoreCode, const char* pcData, int nLen, char* pcOut, int nOutSize, int nPageOffset,
                  int nReadPos, uint32_t nReportedRead, uint32_t nWritePos, uint32_t nRingSize);

    /// printf-style append to the attached output; text that does not fit is cut, and once
    /// the output is full further text is dropped (logged).
    void PrinfBuf(const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));

    /// Hex dump, 16 bytes a line, with or without the printable-character column; to the
    /// console log instead when nToLog is not 0.
    void PrintMemory(const char* pcData, int nLen, int nToLog, int nWithChars);
    void PrintMemory(const char* pcData, int nLen, int nWithChars);

    /// "err  ", "warn ", "info ", "debug", else the level as "%05d".
    const char* GetLevelStr(int nLevel);

    /// Distance to the next '#' after the first byte (at most the length, at most 1 MiB).
    int FindMesageBegin(const char* pcData, int nLen);
    /// Dumps the bytes up to the next '#' as an unknown message; returns their count.
    int PorcessErrorBuf(const char* pcData, int nLen);

    /// One record at pcRecord with nResidue bytes present. @return the record's length
    /// (head and body, unrounded), or 0 when it cannot be decoded here.
    int ProStringMsg(const char* pcRecord, int nResidue);
    int ProMemoryMsg(const char* pcRecord, int nResidue);
    int ProTraceIdMsg(const char* pcRecord, int nResidue);
    int ProPointMsg(const char* pcRecord, int nResidue);

    /// Builds the text of pText->nTraceId from the dictionary and the argument bytes.
    /// @return 1 when built, 0 for an unknown id or arguments that do not match its text.
    int TransTraceId(T_TRACE_TEXT* pText, const char* pcArgs, int nArgLen);
    /// Splices the arguments into the literal texts of the record's conversions; nSize is the
    /// room of pcText, its NUL included. @return 1, or 0 with pcText untouched.
    int SpliceTraceBuf(char* pcText, int nSize, const T_DICT_INFO* pInfo, const char* pcArgs, int nArgLen);

    /// Two lower-case hex digits per byte. @return characters written; 0 when nSize cannot
    /// hold them and a NUL.
    int ProMemoryToString(char* pcText, int nSize, const unsigned char* pucBytes, int nCount);
    /// Inverse of ProMemoryToString; a lone last digit makes a byte of its own.
    /// @return bytes written, at most nRoom.
    int ProStringToMemory(const char* pcText, int nTextLen, char* pcBytes, int nRoom);

protected:
    int nPrintfLen = 0;
    int m_nUsedPrintfLen = 0;
    char* m_pcPrintfBuf = nullptr;   // the caller's output buffer, attached by DecodeBuf
    uint32_t m_nCoreCode = 0;
    char m_szLevel[8] = {};

private:
    bool Attach(uint32_t nCoreCode, const char* pcData, int nLen, char* pcOut, int nOutSize);
    int DecodeRecords(const char* pcData, int nLen, int nPageOffset, int nReadPos);
    int BlockEndStep(const char* pcData, int nLen, int nDecoded, int nResidue, int nPageOffset, int nReadPos);
    static constexpr int RECORD_PREFIX_SIZE = 64;
    /// "[head][level] 0xword:core", the start of every record line.
    void FormatRecordPrefix(const T_LOG_MESSAGE& tMsg, char (&acPrefix)[RECORD_PREFIX_SIZE]);
};
