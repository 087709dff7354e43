#pragma once

#include <cstdint>

#include "driver/LogRing.h"
#include "packet/task_chunk_buf.h"
#include "packet/task_decode.h"
#include "tools_logger_cores.h"

#define LOG_FILE_TYPE_TXT     0           // any other value: the binary log
#define LOG_FILE_TYPE_BIN     1
#define LOG_TEXT_BUF_LEN      20971520    // decoder output of one chunk (text type)

inline constexpr int LOG_DDR_READ_MAX = static_cast<int>(qktools::QK_LOG_RING_1M);   // a span never exceeds one ring

/// Encipher a chunk laid out as head (16 bytes) then the payload of nDataLen bytes zero-padded
/// to a multiple of 16: the plain head is written into pucChunk, then head and payload are
/// enciphered in place with AES-128-ECB under pucKey.
/// @return the chunk's length (16 + the padded length), or -1 (nothing usable in pucChunk).
int SealLogChunk(const uint8_t* pucKey, uint16_t usCoreId, uint32_t nOffset, uint8_t* pucChunk, int nDataLen);

/// Pads a payload length to the cipher's block.
constexpr int PaddedChunkLen(int nDataLen)
{
    return (nDataLen + 15) & ~15;
}
static_assert(PaddedChunkLen(1) == 16 && PaddedChunkLen(16) == 16 && PaddedChunkLen(17) == 32);

/// One chunk read from a core's ring: queued by the die's poll thread, run once by the core's
/// worker, which appends it to the core's log.
class CDecodeDDRTask : public CDecodeTask
{
public:
    /// Binds the task to the core (its priority is the core index). The file type is the
    /// binary log unless given.
    explicit CDecodeDDRTask(int nCoreIndex, int nFileType = LOG_FILE_TYPE_BIN);
    ~CDecodeDDRTask() override;

    void Init(int nCoreIndex);
    void DeInit();
    void Run() override;

    /// @return 0 when the chunk was written, -1 otherwise.
    int WriteBuf2BinLog();
    int WriteBuf2TxtLog();

    /// A read buffer for a span of nSpan bytes (1 to 1 MiB), replacing any earlier one; its room
    /// is reused from earlier chunks and not zeroed (the writer zeroes the padding).
    /// @return where the span goes, or null for a span out of range or without memory.
    char* GetBuf(int nSpan);
    char* GetBuf() const noexcept { return m_pucChunk ? reinterpret_cast<char*>(m_pucChunk) + sizeof(T_LOG_CHUNK_HEAD) : nullptr; }

    /// What the poll found: the firmware's write position, the read position of the status
    /// block and the ring size.
    void SetRingState(uint32_t nWritePos, uint32_t nReportedReadPos, uint32_t nRingSize) noexcept;
    /// nReadLen bytes were read into the buffer from position nReadPos.
    void SetReadResult(int nReadLen, uint32_t nReadPos) noexcept;
    void SetLostLen(int nLostLen) noexcept { m_nLostLen = nLostLen; }

    int64_t GetDroppedBytes() const noexcept override { return static_cast<int64_t>(m_nReadLen) + m_nLostLen; }
    int64_t GetDataBytes() const noexcept override { return m_nReadLen; }
    void AddLostLen(int64_t nBytes) noexcept override;

    bool IsInit() const noexcept { return m_bInit; }
    int GetReadLen() const noexcept { return m_nReadLen; }
    int GetLostLen() const noexcept { return m_nLostLen; }
    uint32_t GetReadOffset() const noexcept { return m_nReadOffset; }
    uint32_t GetReadPos() const noexcept { return m_nReadPos; }
    const char* GetTextBuf() const noexcept { return m_pcTextBuf.get(); }

private:
    template <class F>
    int WithCoreLogger(F&& fnUse);

    bool m_bInit = false;
    CChunkBuf m_oChunkRoom;          // owns m_pucChunk
    uint8_t* m_pucChunk = nullptr;   // head room, then the read span and its zero padding
    int m_nSpan = 0;                 // bytes of read room in m_pucChunk
    qktools::MallocPtr<char> m_pcTextBuf;   // text type only
    int m_nReadLen = 0;
    int m_nLostLen = 0;
    uint32_t m_nReadOffset = 0;
    uint32_t m_nReadPos = 0;
    int m_nFileType;
    int m_nLoggerId = -1;
    T_CODE_INFO* m_ptCodeInfo = nullptr;
    uint32_t m_nWritePos = 0;
    uint32_t m_nReportedReadPos = 0;
    uint32_t m_nRingSize = 0;
};
