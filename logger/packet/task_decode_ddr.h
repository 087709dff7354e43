#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "driver/LogRing.h"
#include "log/BrelinLog4Cxx.h"
#include "packet/read_chain.h"
#include "packet/task_chunk_buf.h"
#include "packet/task_decode.h"
#include "tools_logger_cores.h"

#define LOG_FILE_TYPE_TXT     0           // any other value: the binary log
#define LOG_FILE_TYPE_BIN     1
#define LOG_TEXT_BUF_LEN      20971520    // decoder output of one chunk (text type)
#define LOG_READ_BACK_TRIES   3           // writes of a chunk's read position before it is left to the card

inline constexpr int LOG_DDR_READ_MAX = static_cast<int>(qktools::QK_LOG_RING_1M);   // a span never exceeds one ring

/// Encipher a chunk laid out as head (16 bytes) then the payload of nDataLen bytes zero-padded
/// to a multiple of 16: the plain head is written into pucChunk, then head and payload are
/// enciphered in place with AES-128-ECB under pucKey.
/// @return the chunk's length (16 + the padded length), or -1 (nothing usable in pucChunk).
int SealLogChunk(const uint8_t* pucKey, uint16_t usCoreId, uint32_t nOffset, uint8_t* pucChunk, int nDataLen);

/// The chunks as the raw writer is to know them: a head block (deciphered with the log key) that
/// bears the chunk tag, an offset within a page and a payload length of 1 to LOG_DDR_READ_MAX; its
/// kind is the core's id code. With it the writer cuts a chunk torn at a file's end away.
qktools::CBrelinLog4Cxx::T_RAW_RECORDS LogChunkRecords();

/// Pads a payload length to the cipher's block.
constexpr int PaddedChunkLen(int nDataLen)
{
    return (nDataLen + 15) & ~15;
}
static_assert(PaddedChunkLen(1) == 16 && PaddedChunkLen(16) == 16 && PaddedChunkLen(17) == 32);

/// One core's span as the poll read it, handed to its chunk task whole.
struct T_DDR_READ
{
    uint32_t nWritePos;           // the firmware's write position in the status block
    uint32_t nReportedReadPos;    // the read position the status block gave
    uint32_t nRingSize;
    qktools::T_RING_READ tPlan;   // where the read began, its length and the bytes lost before it
    CChunkBuf oRoom;              // head room, then the span (CDecodeDDRTask::SpanRoom)
};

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

    /// Room for a chunk of a span of nSpan bytes (1 to 1 MiB), reused from earlier chunks and not
    /// zeroed (the writer zeroes the padding). Empty for a span out of range or without memory.
    static CChunkBuf SpanRoom(int nSpan);
    /// Where the span goes in such a room.
    static uint8_t* SpanOf(const CChunkBuf& oRoom) noexcept
    {
        return oRoom.Empty() ? nullptr : oRoom.Data() + sizeof(T_LOG_CHUNK_HEAD);
    }
    /// Takes what the poll read: the room with tPlan.nLen bytes of span, the positions and the
    /// loss, replacing any earlier read.
    void TakeRead(T_DDR_READ&& tRead) noexcept;
    /// Where the read position that follows the span goes once the chunk is filed: nEnd into the
    /// read word of the core's status entry at nEntryAddr of die nDieIndex, while that word still
    /// holds nStart, where the span began. The chain (core nCore of the die) learns when it ends.
    void SetReadBack(uint64_t nEntryAddr, uint32_t nStart, uint32_t nEnd, uint32_t nDieIndex,
                     std::shared_ptr<CReadChain> pChain = {}, uint32_t nCore = 0) noexcept;
    /// Gives the read position back to the card (once; Run does it after filing the chunk, or after
    /// saying it lost). Until then the card keeps the span: a collector killed before the chunk is
    /// in its file loses nothing, and one killed after, before this, files it again at its next run.
    /// A card whose read word no longer holds the span's start (its firmware restarted the ring)
    /// is not written. @return 0, 1 when the ring was restarted (nothing written), or the negative
    /// result of the write (said at the collector's stop, unless the position of a later chunk of
    /// the core goes back).
    int GiveBackReadPos() noexcept;
    /// The card still holds the span where it was read: a ring restarted since holds other bytes
    /// there. True too when the card's words cannot be read (filing then loses nothing).
    bool CardStillHolds() noexcept;
    /// A read position is still to go back to the card.
    bool HasReadBack() const noexcept { return m_bReadBack; }
    /// The bytes overwritten before the span was read: said once its read position is back on the
    /// card (before, a restart reads from the old position and counts them itself).
    void SetOverrun(int64_t nBytes) noexcept { m_nOverrun = nBytes; }

    char* GetBuf() const noexcept { return reinterpret_cast<char*>(SpanOf(m_oChunkRoom)); }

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
    /// A run ended after filing a chunk and before the card took its read position back has the
    /// next run read that chunk again first: the bytes that the file's last record holds already,
    /// from the same place of the ring, are passed over and said. @return the bytes passed over.
    int PassFiledBefore(qktools::CBrelinLog4Cxx& oLog);

    bool m_bInit = false;
    CChunkBuf m_oChunkRoom;          // head room, then the read span and its zero padding
    int m_nSpan = 0;                 // bytes of read room in m_oChunkRoom
    std::unique_ptr<char[]> m_pcTextBuf;    // text type only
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
    /// The core's status words (write, read) as the card has them now; none when unreadable.
    std::optional<std::pair<uint32_t, uint32_t>> ReadPositions() noexcept;

    bool m_bReadBack = false;   // a read position is still to go back to the card
    bool m_bGivenBack = false;
    std::shared_ptr<CReadChain> m_pChain;
    uint32_t m_nChainCore = 0;
    uint32_t m_nReadBackFrom = 0;   // the card's read word while it holds the span
    int64_t m_nOverrun = 0;     // overwritten before the span, not said yet
    uint64_t m_nEntryAddr = 0;
    uint32_t m_nReadBackPos = 0;
    uint32_t m_nReadBackDie = 0;
};
