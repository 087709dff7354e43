/*
 * Turns a saved log file into readable text in a second file, named with the prefix "decode_" in
 * the same directory. Init allocates the buffers and must succeed before Run, which translates
 * line by line or as binary according to the kind. Text lines are copied unless they carry a trace
 * id with hex arguments, which is rendered as a message. Binary input is fed block by block to a
 * record decoder, and the undecoded tail of one block is carried in front of the next. The buffers
 * are shared between the two modes, so one task handles one file at a time.
 */
#include "packet/task_decode_file.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "log/FileUtil.h"
#include "log/Owners.h"
#include "log/TextUtil.h"
#include "logger_log.h"

namespace {

// 2 MiB plus four bytes. ParseMemory leaves those four unused, so carried and new bytes together
// may reach 2,097,152.
constexpr int CARRY_BUF_SIZE = 2097156;
constexpr int CHUNK_BUF_SIZE = DECODE_FILE_CHUNK_MAX + 4;
// Four bytes more than the size given to the decoder and the formatter, so these stay zero behind
// a full text.
constexpr int TEXT_BUF_SIZE = 20971524;
constexpr int TEXT_OUT_SIZE = 20971520;
// Names of up to 255 characters are stored; the buffer is larger than that plus its terminator.
constexpr int FILE_NAME_SIZE = 260;
constexpr int FILE_NAME_MAX = 255;
constexpr int OUTPUT_NAME_MAX = 1024;
constexpr int TEXT_LINE_LEN = 4096;
constexpr int RAW_BLOCK_LEN = 4096;
// Longest undecoded tail kept for the next block; a longer one is dumped instead, which bounds
// what the carry buffer must hold.
constexpr int CARRY_MAX = 4095;
// Must agree with the width in ParseString's sscanf format, which cannot take it from here.
constexpr int HEX_TEXT_MAX = 4096;
constexpr const char* TRACE_ID_MARK = ":[trace_id]:";
// Hex text that stands for a message without arguments: ParseString then passes a length of 0
// instead of converting it.
constexpr const char* NO_ARGUMENTS_HEX = "FF0001020304";

using qktools::FilePtr;

// The trailing parentheses zero the array. A failed allocation throws, and Init catches it.
std::unique_ptr<char[]> ZeroedBuffer(size_t nSize)
{
    std::unique_ptr<char[]> p(new char[nSize]());
    LOGGER_LOG(qktools::INFO, " malloc var ptr = %p", static_cast<void*>(p.get()));
    return p;
}

void FreeBuffer(std::unique_ptr<char[]>& p)
{
    if (!p)
        return;
    LOGGER_LOG(qktools::INFO, " free var ptr = %p", static_cast<void*>(p.get()));
    p.reset();
}

/// Checks the names and opens the input and the output (created or emptied); false, logged,
/// when either cannot be had.
bool OpenTranslation(bool bInit, const char* pcKind, const char* pcInput, const char* pcInMode, const char* pcOutput,
                     FilePtr& pIn, FilePtr& pOut)
{
    if (!bInit)
    {
        LOGGER_LOG(qktools::ERROR, "  CTask is init no already ");
        return false;
    }
    if (!pcInput || !*pcInput)
    {
        LOGGER_LOG(qktools::ERROR, "  translate %s file name is null. ", pcKind);
        return false;
    }
    if (!pcOutput || !*pcOutput)
    {
        LOGGER_LOG(qktools::ERROR, "  translate %s file decode name is null. ", pcKind);
        return false;
    }
    // The input is opened first and the output only if that worked, because "w+" empties an
    // existing file: a missing input leaves an earlier output as it was.
    pIn.reset(std::fopen(pcInput, pcInMode));
    if (pIn)
        pOut.reset(std::fopen(pcOutput, "w+"));
    if (!pIn || !pOut)
    {
        LOGGER_LOG(qktools::ERROR, "  open file failed. ");
        return false;
    }
    return true;
}

/// The offset in its ring page of the byte nBack bytes before one at nOffset.
int PageOffsetBefore(int nOffset, int nBack)
{
    // The unsigned subtraction wraps below zero, and the remainder is still right as long as the
    // page size divides 2^32. With a page of 4096, an offset of 100 and 300 bytes back give 3896,
    // near the end of the page before.
    return static_cast<int>((static_cast<uint32_t>(nOffset) - static_cast<uint32_t>(nBack)) % LOG_RING_PAGE_SIZE);
}

} // namespace

// Construction does not report a failed Init; the task then stays uninitialised and Run refuses to
// work.
CDecodeFileTask::CDecodeFileTask(const char* pcFileName, int nKind) : CDecodeTask(0, nullptr, nullptr)
{
    Init(pcFileName, nKind);
}

CDecodeFileTask::~CDecodeFileTask()
{
    DeInit();
}

void CDecodeFileTask::Init(const char* pcFileName, int nKind)
{
    try
    {
        if (!pcFileName || !*pcFileName)
        {
            LOGGER_LOG(qktools::ERROR, "  CDecodeFileTask file name is null ");
            return;
        }
        // A second Init is refused and leaves the first name and buffers in place; DeInit has to
        // come between.
        if (m_bInit)
        {
            LOGGER_LOG(qktools::ERROR, "  CDecodeFileTask is init already ");
            return;
        }
        m_pcFileName.reset(new char[FILE_NAME_SIZE]());
        // A longer name is not copied: the buffer stays empty and Run stops on the empty name.
        if (std::strlen(pcFileName) <= FILE_NAME_MAX)
            std::strcpy(m_pcFileName.get(), pcFileName);
        m_pcCarryBuf = ZeroedBuffer(CARRY_BUF_SIZE);
        m_pcTextBuf = ZeroedBuffer(TEXT_BUF_SIZE);
        m_pcChunkBuf = ZeroedBuffer(CHUNK_BUF_SIZE);
        m_nKind = nKind;
        m_nCarryLen = 0;
        // Set last, so an exception in an allocation above leaves the task uninitialised. Buffers
        // obtained before it remain owned by their pointers.
        m_bInit = true;
    }
    catch (...)
    {
        // No memory for the task's buffers: it stays uninitialised, and Run says so.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}

// Releases the buffers and allows a new Init. Called again, or after a failed Init, it only logs.
void CDecodeFileTask::DeInit()
{
    if (!m_bInit)
    {
        LOGGER_LOG(qktools::ERROR, "  CDecodeFileTask is init no already ");
        return;
    }
    FreeBuffer(m_pcFileName);
    FreeBuffer(m_pcCarryBuf);
    FreeBuffer(m_pcChunkBuf);
    FreeBuffer(m_pcTextBuf);
    m_bInit = false;
}

void CDecodeFileTask::Run()
{
    try
    {
        if (!m_bInit)
        {
            LOGGER_LOG(qktools::ERROR, "  CDecodeFileTask is init no already ");
            return;
        }
        if (m_pcFileName[0] == '\0')
        {
            LOGGER_LOG(qktools::ERROR, "  translate file name is null. ");
            return;
        }
        m_nResult = TranslateFile(m_pcFileName.get());
    }
    catch (...)
    {
        // Run has no caller to tell: the result stays -1 and the command line says the file was not decoded.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}

int CDecodeFileTask::TranslateFile(const char* pcPath)
{
    try
    {
        if (!m_bInit)
        {
            LOGGER_LOG(qktools::ERROR, "  CDecodeFileTask is init no already ");
            return -1;
        }
        if (!pcPath || !*pcPath)
        {
            LOGGER_LOG(qktools::ERROR, "  translate file name is null. ");
            return -1;
        }
        if (!qktools::IsFileExist(pcPath))
        {
            LOGGER_LOG(qktools::ERROR, "  translate file [%s] is no find . ", pcPath);
            return -1;
        }
        // The path helpers take writable characters, so each gets its own copy and the caller's
        // path is not touched.
        std::string strDirCopy(pcPath);
        std::string strBaseCopy(pcPath);
        char acOutput[OUTPUT_NAME_MAX + 1] = {};
        // For example, logs/a.bin becomes logs/decode_a.bin.
        std::snprintf(acOutput, sizeof acOutput, "%s/decode_%s", qktools::GetDirName(strDirCopy.data()),
                      qktools::GetBaseName(strBaseCopy.data()));
        LOGGER_LOG(qktools::INFO, " cWriteFileName = %s ", acOutput);
        // Kind 0 is a text log; other values are binary.
        return m_nKind != 0 ? TranslateFileBin(pcPath, acOutput) : TranslateFileTxt(pcPath, acOutput);
    }
    catch (...)
    {
        // No memory for the names: -1, the file is not decoded.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

int CDecodeFileTask::TranslateFileTxt(const char* pcInput, const char* pcOutput)
{
    try
    {
        FilePtr pIn;
        FilePtr pOut;
        if (!OpenTranslation(m_bInit, "txt", pcInput, "r", pcOutput, pIn, pOut))
            return -1;
        // The chunk buffer serves as the line buffer here, as no chunks are read in text mode.
        char* const pcLine = m_pcChunkBuf.get();
        std::memset(pcLine, 0, TEXT_LINE_LEN);
        // fgets takes at most 4,095 characters, so a longer line arrives in pieces, each parsed
        // and written on its own.
        while (std::fgets(pcLine, TEXT_LINE_LEN, pIn.get()))
        {
            if (ParseString(pcLine, pOut.get()) != 0)
                break;   // a failed write: the rest would fail too
            std::memset(pcLine, 0, TEXT_LINE_LEN);
        }
        return 0;
    }
    catch (...)
    {
        // No memory while a line is decoded: -1, the output holds the lines before it.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

// Writes one line, either as it stands or with its trace id rendered. Where the mark, the id, the
// hex text or a message for the id is lacking, the original line goes out, so undecodable lines
// are not lost. Returns -1 for an empty line or a failed write, which ends the file.
int CDecodeFileTask::ParseString(char* pcLine, FILE* pOut)
{
    try
    {
        if (!pcLine || !*pcLine || !pOut || !m_bInit)
        {
            LOGGER_LOG(qktools::ERROR, " the input param in error !");
            return -1;
        }
        const char* pcOutLine = pcLine;
        if (char* pcMark = std::strstr(pcLine, TRACE_ID_MARK))
        {
            T_TRACE_TEXT tText{};
            char acHex[HEX_TEXT_MAX + 1] = {};
            // Both the id and the hex text must be found. From "17[ 0A00 ]" come 17 and "0A00";
            // the hex text ends at the first blank.
            if (std::sscanf(pcMark + std::strlen(TRACE_ID_MARK), "%u[ %4096s ]", &tText.nTraceId, acHex) == 2)
            {
                int nArgLen = 0;
                if (!qktools::CStrEqualNoCase(acHex, NO_ARGUMENTS_HEX))
                {
                    // At most 2,048 bytes come out of 4,096 digits: the carry buffer has room for them.
                    const int nHexLen = static_cast<int>(std::strlen(acHex));
                    // The room is rounded up for an odd number of digits: 5 digits give 3 bytes.
                    // Text mode carries nothing between lines, so the carry buffer is free for the
                    // arguments.
                    nArgLen = ProStringToMemory(acHex, nHexLen, m_pcCarryBuf.get(), (nHexLen + 1) / 2);
                }
                if (TransTraceId(&tText, m_pcCarryBuf.get(), nArgLen) == 1 && tText.szText[0] != '\0')
                {
                    char* const pcText = m_pcTextBuf.get();
                    // Keeps what stood before the mark and replaces the rest of the line:
                    // "core0:[trace_id]:17[ 0A00 ]" becomes "core0:17:" and the message, with a
                    // new line end.
                    std::snprintf(pcText, TEXT_OUT_SIZE, "%.*s:%u:%s\n", static_cast<int>(pcMark - pcLine), pcLine,
                                  tText.nTraceId, tText.szText);
                    pcOutLine = pcText;
                }
            }
        }
        const size_t nLen = std::strlen(pcOutLine);
        // The length is never 0 here, so a result of 0 means the write failed.
        if (std::fwrite(pcOutLine, 1, nLen, pOut) == 0)
        {
            LOGGER_LOG(qktools::ERROR, " fwrite file failed !");
            return -1;
        }
        return 0;
    }
    catch (...)
    {
        // No memory while a line is decoded: -1 ends the file there, after the lines before it.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

// Decodes a binary log in either of two layouts, told apart by the tag in the first head: chunks
// that each have a head, or a plain stream of records. Both go through ParseMemory, and what is
// still carried at the end is dumped.
int CDecodeFileTask::TranslateFileBin(const char* pcInput, const char* pcOutput)
{
    try
    {
        FilePtr pIn;
        FilePtr pOut;
        if (!OpenTranslation(m_bInit, "bin", pcInput, "rb", pcOutput, pIn, pOut))
            return -1;
        // Drops a tail that an earlier translation may have left, which would otherwise be decoded
        // in front of this file.
        m_nCarryLen = 0;
        char* const pcChunk = m_pcChunkBuf.get();
        const int nFirst = static_cast<int>(std::fread(pcChunk, 1, sizeof(T_LOG_CHUNK_HEAD), pIn.get()));
        // A file shorter than one head is refused in both layouts; its output already exists and
        // stays empty.
        if (nFirst < static_cast<int>(sizeof(T_LOG_CHUNK_HEAD)))
        {
            LOGGER_LOG(qktools::ERROR, "  fread nReadLen = %d error. ", nFirst);
            return -1;
        }
        T_LOG_CHUNK_HEAD tHead;
        std::memcpy(&tHead, pcChunk, sizeof tHead);
        if (tHead.nTag == LOG_BLOCKEND_NOLOG_TAG)
        {
            for (;;)
            {
                const uint32_t nDataLen = tHead.nDataLen;
                if (nDataLen > static_cast<uint32_t>(DECODE_FILE_CHUNK_MAX))
                {
                    // A length from the file, not a promise: never read past the chunk buffer.
                    LOGGER_LOG(qktools::ERROR, "  chunk nDataLen = %u above %d, bin file parsing ends. ", nDataLen,
                               DECODE_FILE_CHUNK_MAX);
                    break;
                }
                // A chunk cut short by the file's end is decoded as far as it goes. A length of 0
                // reads nothing and ends the loop.
                const int nRead = static_cast<int>(std::fread(pcChunk, 1, nDataLen, pIn.get()));
                if (nRead <= 0)
                    break;
                // The head's offset and core code go along, since the decoder needs the place in
                // the ring page and the core.
                if (ParseMemory(pcChunk, nRead, pOut.get(), static_cast<int>(tHead.nOffset),
                                static_cast<int>(tHead.nCoreCode)) != 0)
                    break;
                std::memset(pcChunk, 0, nRead);
                // The next head goes straight into tHead, leaving the chunk buffer alone. A short
                // read or another tag ends the loop normally.
                if (std::fread(&tHead, 1, sizeof tHead, pIn.get()) != sizeof tHead ||
                    tHead.nTag != LOG_BLOCKEND_NOLOG_TAG)
                {
                    LOGGER_LOG(qktools::INFO, "  bin file parsing ends. ");
                    break;
                }
            }
            // Bytes still carried belong to no further chunk: shown, not dropped.
            if (m_nCarryLen > 0)
                WriteDump(m_pcCarryBuf.get(), m_nCarryLen, pOut.get());
        }
        else
        {
            // Without a tag, the bytes just read as a head are log data, so reading starts over
            // from the beginning.
            std::rewind(pIn.get());
            for (;;)
            {
                const int nRead = static_cast<int>(std::fread(pcChunk, 1, RAW_BLOCK_LEN, pIn.get()));
                if (nRead <= 0)
                    break;
                // There is no head to give a position or a core, so each block is passed with
                // offset 0 and core code 0.
                if (ParseMemory(pcChunk, nRead, pOut.get(), 0, 0) != 0)
                    break;
                std::memset(pcChunk, 0, nRead);
            }
            if (m_nCarryLen > 0)
                WriteDump(m_pcCarryBuf.get(), m_nCarryLen, pOut.get());
        }
        m_nCarryLen = 0;
        return 0;
    }
    catch (...)
    {
        // No memory while a chunk is decoded: -1, the output holds the records before it.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

// Appends the new bytes to the carried ones, decodes records from the front and keeps the rest for
// the next call. If 100 bytes are left of one chunk, a next chunk of 3,000 is decoded as 3,100
// bytes. Bytes that do not decode are no error: the result is still 0.
int CDecodeFileTask::ParseMemory(const char* pcBytes, int nCount, FILE* pOut, int nReadOffset, int nCoreCode)
{
    try
    {
        // The last condition keeps the memcpy below inside the carry buffer, counting the bytes
        // already in it.
        if (!pcBytes || nCount <= 0 || !pOut || !m_bInit || nCount > CARRY_BUF_SIZE - 4 - m_nCarryLen)
        {
            LOGGER_LOG(qktools::ERROR, " the function crash !");
            return -1;
        }
        char* const pcCarry = m_pcCarryBuf.get();
        char* const pcText = m_pcTextBuf.get();
        std::memcpy(pcCarry + m_nCarryLen, pcBytes, nCount);
        // The carried bytes stood just before the new ones in the ring.
        const int nBaseOffset = PageOffsetBefore(nReadOffset, m_nCarryLen);
        int nResidue = m_nCarryLen + nCount;
        int nConsumed = 0;
        int nOffset = nBaseOffset;
        // A record needs more than its head, so a remainder of head length or less waits for the
        // next block.
        while (nResidue > LOG_MESSAGE_HEAD_LEN)
        {
            const int nRet = DecodeBuf(static_cast<uint32_t>(nCoreCode), pcCarry + nConsumed, nResidue, pcText,
                                       TEXT_OUT_SIZE, nOffset, nOffset);
            // The result is the number of bytes consumed. Zero or less would stall the loop, and
            // more than the residue would run past the data, so both stop it and leave the bytes
            // as the tail.
            if (nRet <= 0 || nRet > nResidue)
            {
                LOGGER_LOG(qktools::WARN, " Decode failed nProLen = %d,nNeedDecLen = %d!", nRet, nResidue);
                break;
            }
            nResidue -= nRet;
            nConsumed += nRet;
            // Follows the record's place across page ends: with a page of 4096, base 4000 and 200
            // bytes consumed give 104.
            nOffset = (nConsumed + nBaseOffset) % static_cast<int>(LOG_RING_PAGE_SIZE);
            std::fwrite(pcText, 1, std::strlen(pcText), pOut);
        }
        m_nCarryLen = 0;
        // A tail this long is written as a dump now and not carried, so decoding starts afresh
        // with the next block.
        if (nResidue > CARRY_MAX)
            WriteDump(pcCarry + nConsumed, nResidue, pOut);
        else if (nResidue > 0)
        {
            // memmove, because the tail may overlap its new place at the front of the buffer.
            std::memmove(pcCarry, pcCarry + nConsumed, nResidue);
            m_nCarryLen = nResidue;
        }
        return 0;
    }
    catch (...)
    {
        // No memory while a record is decoded: -1 ends the file there, after the records before it.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

// Writes bytes as a memory dump. PrintMemory puts its text where the print members point, so they
// are set to the text buffer first; this overwrites decoded text, which ParseMemory has written
// out by then.
void CDecodeFileTask::WriteDump(const char* pcBytes, int nCount, FILE* pOut)
{
    char* const pcText = m_pcTextBuf.get();
    pcText[0] = '\0';
    m_pcPrintfBuf = pcText;
    nPrintfLen = TEXT_OUT_SIZE;
    m_nUsedPrintfLen = 0;
    PrintMemory(pcBytes, nCount, 1);
    // Ends the text at the used length, or at the last byte inside the limit when the dump filled
    // it: a used length of 20,971,520 puts the zero at index 20,971,519.
    pcText[m_nUsedPrintfLen < nPrintfLen ? m_nUsedPrintfLen : nPrintfLen - 1] = '\0';
    std::fwrite(pcText, 1, std::strlen(pcText), pOut);
}
