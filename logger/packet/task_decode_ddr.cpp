#include "packet/task_decode_ddr.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/CardMemory.h"
#include "log/Aes.h"
#include "logger_log.h"
#include "loss_report.h"
#include "packet/task_cipher_key.h"
#include "threads/logger_swap.h"
#include "tools_logger.h"

namespace {

constexpr int kHeadLen = static_cast<int>(sizeof(T_LOG_CHUNK_HEAD));
constexpr uint32_t kWriteAddrAt = offsetof(qktools::T_DDR_ADDR, write_ddr_addr);
constexpr uint32_t kReadAddrAt = offsetof(qktools::T_DDR_ADDR, read_ddr_addr);
static_assert(kReadAddrAt == kWriteAddrAt + 4, "one read takes both positions");

// The die's card serial for the text log's banner; the device model answers it once present.
const char* DieSerialText(int32_t /*nDieIndex*/)
{
    return "";
}

} // namespace

int SealLogChunk(const uint8_t* pucKey, uint16_t usCoreId, uint32_t nOffset, uint8_t* pucChunk, int nDataLen)
{
    if (!pucKey || !pucChunk || nDataLen < 1 || nDataLen > LOG_DDR_READ_MAX)
        return -1;
    const T_LOG_CHUNK_HEAD tHead = {LOG_BLOCKEND_NOLOG_TAG, usCoreId, nOffset, static_cast<uint32_t>(nDataLen)};
    std::memcpy(pucChunk, &tHead, sizeof tHead);
    const int nChunkLen = kHeadLen + PaddedChunkLen(nDataLen);
    // Head and payload are independent ECB blocks: one run gives what two runs would.
    if (qktools::AesEncrypt(pucKey, LOG_KEY_LEN, pucChunk, pucChunk, nChunkLen) != 0)
        return -1;
    return nChunkLen;
}

qktools::CBrelinLog4Cxx::T_RAW_RECORDS LogChunkRecords()
{
    qktools::CBrelinLog4Cxx::T_RAW_RECORDS tRecords;
    tRecords.nBlock = sizeof(T_LOG_CHUNK_HEAD);
    tRecords.nMaxLen = kHeadLen + PaddedChunkLen(LOG_DDR_READ_MAX);
    tRecords.fnLength = [](const uint8_t* pucHead, uint32_t& nKind) -> size_t {
        const uint8_t* pucKey = GetLogCipherKey();
        uint8_t abPlain[sizeof(T_LOG_CHUNK_HEAD)];
        if (!pucKey || qktools::AesDecrypt(pucKey, LOG_KEY_LEN, pucHead, abPlain, kHeadLen) != 0)
            return 0;
        T_LOG_CHUNK_HEAD tHead;
        std::memcpy(&tHead, abPlain, sizeof tHead);
        if (tHead.nTag != LOG_BLOCKEND_NOLOG_TAG || tHead.nOffset > 0xFFF || tHead.nDataLen < 1
            || tHead.nDataLen > static_cast<uint32_t>(LOG_DDR_READ_MAX))
            return 0;
        nKind = tHead.nCoreCode;
        return static_cast<size_t>(kHeadLen + PaddedChunkLen(static_cast<int>(tHead.nDataLen)));
    };
    return tRecords;
}

CDecodeDDRTask::CDecodeDDRTask(int nCoreIndex, int nFileType)
    : CDecodeTask(nCoreIndex, nullptr, nullptr), m_nFileType(nFileType)
{
    Init(nCoreIndex);
}

CDecodeDDRTask::~CDecodeDDRTask()
{
    // Never given back: lost once a later chunk of the core goes back, else counted by the next run.
    CLossReport::GetInstance()->CarryOverrun(m_nPriority, std::exchange(m_nOverrun, 0));
    if (m_pChain)
    {
        // Dropped unrun, said lost: the card keeps its span, which the core's next chunk passes.
        if (m_bReadBack)
            m_pChain->Passed(m_nChainCore, m_nReadBackFrom);
        m_pChain->Done(m_nChainCore, m_bGivenBack);
    }
    DeInit();
}

void CDecodeDDRTask::Init(int nCoreIndex)
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  begin Core Index = %d ", nCoreIndex);
        if (m_bInit)
        {
            LOGGER_LOG(qktools::ERROR, "  CTask is init already Core Index = %d", nCoreIndex);
            return;
        }
        m_ptCodeInfo = CLoggerApp::GetInstance()->GetCodeInfoByIndex(nCoreIndex);
        if (!m_ptCodeInfo)
        {
            LOGGER_LOG(qktools::ERROR, "  Get Code Type is failed Index = %d", nCoreIndex);
            return;
        }
        m_nReadLen = 0;
        m_nLostLen = 0;
        m_nReadPos = 0;
        // The binary type never decodes: only the text type pays for the decoder's output.
        if (m_nFileType == LOG_FILE_TYPE_TXT)
        {
            // Not zeroed: the decoder and the dump of what it cannot decode each write their text
            // from its start.
            m_pcTextBuf.reset(new (std::nothrow) char[LOG_TEXT_BUF_LEN + 4]);
            if (m_pcTextBuf)
                m_pcTextBuf[0] = '\0';
            LOGGER_LOG(qktools::INFO, " malloc var ptr = %p", static_cast<void*>(m_pcTextBuf.get()));
        }
        m_bInit = true;
        m_nLoggerId = m_ptCodeInfo->nCoreIndex;
    }
    catch (...)
    {
        // No memory for the task's buffers: it stays uninitialised, and Run files nothing of it.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}

void CDecodeDDRTask::DeInit()
{
    LOGGER_LOG(qktools::TRACE, "  begin");
    m_oChunkRoom.Reset();
    m_nSpan = 0;
    if (m_pcTextBuf)
        LOGGER_LOG(qktools::INFO, " free var ptr = %p", static_cast<void*>(m_pcTextBuf.get()));
    m_pcTextBuf.reset();
    m_bInit = false;
    LOGGER_LOG(qktools::TRACE, "  end");
}

CChunkBuf CDecodeDDRTask::SpanRoom(int nSpan)
{
    CChunkBuf oRoom;
    if (nSpan >= 1 && nSpan <= LOG_DDR_READ_MAX)
        oRoom = CChunkBuf::Take(static_cast<size_t>(kHeadLen + PaddedChunkLen(nSpan)));
    if (oRoom.Empty())
        LOGGER_LOG(qktools::ERROR, " GetBuf error!");
    return oRoom;
}

void CDecodeDDRTask::TakeRead(T_DDR_READ&& tRead) noexcept
{
    m_oChunkRoom = std::move(tRead.oRoom);
    const int nLen = tRead.tPlan.nLen <= static_cast<uint32_t>(LOG_DDR_READ_MAX) ? static_cast<int>(tRead.tPlan.nLen) : 0;
    // A span that its room cannot hold with its head and padding is no span: nothing is written.
    const bool bRoom = nLen >= 1 && m_oChunkRoom.Capacity() >= static_cast<size_t>(kHeadLen + PaddedChunkLen(nLen));
    m_nSpan = bRoom ? nLen : 0;
    m_nReadLen = m_nSpan;
    m_nReadPos = tRead.tPlan.nReadPos;
    m_nReadOffset = tRead.tPlan.nReadPos & 0xFFF;
    m_nLostLen = static_cast<int>(tRead.tPlan.nLostLen);
    m_nWritePos = tRead.nWritePos;
    m_nReportedReadPos = tRead.nReportedReadPos;
    m_nRingSize = tRead.nRingSize;
}

void CDecodeDDRTask::SetReadBack(uint64_t nEntryAddr, uint32_t nStart, uint32_t nEnd, uint32_t nDieIndex,
                                 std::shared_ptr<CReadChain> pChain, uint32_t nCore) noexcept
{
    m_bReadBack = true;
    m_nEntryAddr = nEntryAddr;
    m_nReadBackFrom = nStart;
    m_nReadBackPos = nEnd;
    m_nReadBackDie = nDieIndex;
    if (m_pChain)
        m_pChain->Done(m_nChainCore, false);   // a task read twice counts once
    m_bGivenBack = false;
    m_pChain = std::move(pChain);
    m_nChainCore = nCore;
    if (m_pChain)
        m_pChain->Queued(m_nChainCore);   // until the task ends, whichever way
}

std::optional<std::pair<uint32_t, uint32_t>> CDecodeDDRTask::ReadPositions() noexcept
{
    uint32_t anWords[2] = {0, 0};
    if (qktools::qktools_read_mem(m_nEntryAddr + kWriteAddrAt, anWords, sizeof anWords, m_nReadBackDie) != 0)
        return std::nullopt;
    return std::make_pair(anWords[0], anWords[1]);
}

bool CDecodeDDRTask::CardStillHolds() noexcept
{
    if (!m_bReadBack)
        return true;
    const auto oNow = ReadPositions();
    if (!oNow)
        return true;
    return m_pChain ? m_pChain->CardHolds(m_nChainCore, m_nReadBackFrom, oNow->second) : oNow->second == m_nReadBackFrom;
}

int CDecodeDDRTask::GiveBackReadPos() noexcept
{
    if (!m_bReadBack)
        return 0;
    const uint32_t nPos = m_nReadBackPos;
    // A poll reading the status block meanwhile may see the word this mends: it reads the core
    // again on its next pass.
    if (m_pChain)
        m_pChain->BeginGiveBack(m_nChainCore);
    const std::unique_ptr<CReadChain, std::function<void(CReadChain*)>> pEnd(
        m_pChain.get(), [nCore = m_nChainCore](CReadChain* p) { p->EndGiveBack(nCore); });
    // A ring the firmware restarted since the span was read (its file write takes a while) holds new
    // bytes from a new position: the span's end written there would pass over them, or make the next
    // read take old memory. Looked at while the position is still this task's to give back.
    const bool bHolds = CardStillHolds();
    m_bReadBack = false;
    if (!bHolds)
    {
        CLossReport::GetInstance()->ReadPosGivenBack(m_nPriority, std::exchange(m_nOverrun, 0));
        return 1;
    }
    const uint64_t nReadAddr = m_nEntryAddr + kReadAddrAt;
    // A core's last chunk has no later one whose position would cover a refusal: a request that
    // fails once is tried again before the chunk is left to be filed again by the next run.
    int nRet = -1;
    for (int nTry = 0; nTry < LOG_READ_BACK_TRIES && nRet != 0; ++nTry)
    {
        nRet = qktools::qktools_write_mem(nReadAddr, &nPos, sizeof nPos, m_nReadBackDie);
        // A driver may fail a request it carried out: the word tells.
        uint32_t nNow = ~nPos;
        if (nRet != 0 && qktools::qktools_read_mem(nReadAddr, &nNow, sizeof nNow, m_nReadBackDie) == 0
            && nNow == nPos)
            nRet = 0;
    }
    if (nRet == 0)
    {
        // A restart that came while the write was on its way leaves the write position behind the
        // word just written: the word goes back to where the firmware writes now, so that the
        // next read takes what it writes from there, not a ring of old memory.
        if (const auto oNow = ReadPositions();
            oNow && oNow->second == nPos && static_cast<int32_t>(oNow->first - nPos) < 0)
        {
            const uint32_t nWrite = oNow->first;
            (void)qktools::qktools_write_mem(nReadAddr, &nWrite, sizeof nWrite, m_nReadBackDie);
            CLossReport::GetInstance()->ReadPosGivenBack(m_nPriority, std::exchange(m_nOverrun, 0));
            return 1;
        }
        m_bGivenBack = true;
        CLossReport::GetInstance()->ReadPosGivenBack(m_nPriority, std::exchange(m_nOverrun, 0));
    }
    else
    {
        if (m_pChain)
            m_pChain->Passed(m_nChainCore, m_nReadBackFrom);
        CLossReport::GetInstance()->ReadPosNotGivenBack(m_nPriority, m_nReadLen, nRet < 0 ? std::strerror(-nRet) : "the driver refused it");
    }
    return nRet;
}

void CDecodeDDRTask::AddLostLen(int64_t nBytes) noexcept
{
    const int64_t nSum = static_cast<int64_t>(m_nLostLen) + nBytes;
    m_nLostLen = nSum > INT_MAX ? INT_MAX : static_cast<int>(nSum);
}

void CDecodeDDRTask::Run()
{
    try
    {
        if (!m_bInit)
        {
            LOGGER_LOG(qktools::ERROR, "  CDecodeDDRTask is not init already ");
            return;
        }
        if (m_nReadLen == 0)
        {
            // Nothing left to file of a span the firmware overwrote while it was read: only the card
            // is told that the span is passed.
            (void)GiveBackReadPos();
            return;
        }
        // Read from a ring its firmware has restarted since: those slots may already hold the new
        // log, so the span is no record of either; the new log is read from the new position.
        if (!CardStillHolds())
        {
            m_bReadBack = false;
            CLossReport::GetInstance()->ReadPosGivenBack(m_nPriority, std::exchange(m_nOverrun, 0));
            CLossReport::GetInstance()->Report(m_nLoggerId, LOSS_RESTART, m_nReadLen);
            return;
        }
        if (m_nFileType != LOG_FILE_TYPE_TXT)
            (void)WriteBuf2BinLog();
        else
            (void)WriteBuf2TxtLog();
        // Filed, or said lost: the card may now reuse the span.
        (void)GiveBackReadPos();
    }
    catch (...)
    {
        // A worker must not end on one chunk: the writers say their own losses; this drops only a failed allocation.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}

// The lookup and every use of the core's logger hold the swap lock shared: the day roll
// replaces the loggers only while it holds the lock exclusively.
template <class F>
int CDecodeDDRTask::WithCoreLogger(F&& fnUse)
{
    std::shared_lock lk(LoggerSwapMutex());
    qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetLogger(m_nLoggerId);
    if (!pLog)
        return -1;
    return fnUse(*pLog);
}

int CDecodeDDRTask::PassFiledBefore(qktools::CBrelinLog4Cxx& oLog)
{
    std::vector<uint8_t> vLast;
    if (!oLog.TakeEarlierLast(vLast) || vLast.size() <= sizeof(T_LOG_CHUNK_HEAD))
        return 0;
    const uint8_t* pucKey = GetLogCipherKey();
    if (!pucKey || qktools::AesDecrypt(pucKey, LOG_KEY_LEN, vLast.data(), vLast.data(), static_cast<int>(vLast.size())) != 0)
        return 0;
    T_LOG_CHUNK_HEAD tHead;
    std::memcpy(&tHead, vLast.data(), sizeof tHead);
    const uint32_t nLen = tHead.nDataLen;
    if (tHead.nTag != LOG_BLOCKEND_NOLOG_TAG || tHead.nCoreCode != m_ptCodeInfo->usCoreId || tHead.nOffset != m_nReadOffset
        || nLen == 0 || nLen > static_cast<uint32_t>(m_nReadLen)
        || vLast.size() != static_cast<size_t>(kHeadLen + PaddedChunkLen(static_cast<int>(nLen)))
        || std::memcmp(vLast.data() + kHeadLen, GetBuf(), nLen) != 0)
        return 0;
    uint8_t* pucSpan = SpanOf(m_oChunkRoom);
    std::memmove(pucSpan, pucSpan + nLen, static_cast<size_t>(m_nReadLen) - nLen);
    m_nReadLen -= static_cast<int>(nLen);
    m_nReadPos += nLen;
    m_nReadOffset = m_nReadPos & 0xFFF;
    CLossReport::GetInstance()->FiledBefore(m_nLoggerId, nLen, oLog.GetFileName());
    return static_cast<int>(nLen);
}

int CDecodeDDRTask::WriteBuf2BinLog()
{
    // The read position goes back to the card after this: bytes not filed here are said lost, as
    // the card no longer keeps them then.
    int nUnfiled = 0;
    try
    {
        if (!m_bInit || !m_ptCodeInfo)
        {
            LOGGER_LOG(qktools::ERROR, "  CDecodeDDRTask is init no already ");
            return -1;
        }
        if (m_oChunkRoom.Empty() || m_nReadLen < 1 || m_nReadLen > m_nSpan)
        {
            LOGGER_LOG(qktools::ERROR, " Encoder buffer failed.%d\n", m_nReadLen);
            return -1;
        }
        nUnfiled = m_nReadLen;
        (void)WithCoreLogger([&](qktools::CBrelinLog4Cxx& oLog) { return PassFiledBefore(oLog); });
        nUnfiled = m_nReadLen;
        if (m_nReadLen == 0)
            return 0;
        // Bytes past the data must be zero whatever the reader left in its room.
        const int nPadded = PaddedChunkLen(m_nReadLen);
        std::memset(m_oChunkRoom.Data() + kHeadLen + m_nReadLen, 0, static_cast<size_t>(nPadded - m_nReadLen));
        const int nChunkLen = SealLogChunk(GetLogCipherKey(), m_ptCodeInfo->usCoreId, m_nReadOffset, m_oChunkRoom.Data(), m_nReadLen);
        if (nChunkLen < 0)
        {
            LOGGER_LOG(qktools::ERROR, " Encoder buffer failed.%d\n", nPadded);
            nUnfiled = 0;
            CLossReport::GetInstance()->Report(m_nLoggerId, LOSS_WRITE, m_nReadLen, "cannot be enciphered");
            return -1;
        }
        // One write per chunk: the writer rotates only after it, so every file starts with a head.
        // A failed write leaves nothing of the chunk in the file, and the next one goes on from there.
        std::string strWhy = "the core has no log file";
        const int nRet = WithCoreLogger([&](qktools::CBrelinLog4Cxx& oLog) {
            if (oLog.WriteRaw(m_oChunkRoom.Data(), nChunkLen) == 0)
            {
                nUnfiled = 0;
                return 0;
            }
            strWhy = oLog.GetFileName() + ": " + oLog.LastErrorText();
            return -1;
        });
        if (nRet != 0)
        {
            nUnfiled = 0;
            CLossReport::GetInstance()->Report(m_nLoggerId, LOSS_WRITE, m_nReadLen, strWhy.c_str());
            return -1;
        }
        return 0;
    }
    catch (...)
    {
        // A write that throws (no memory, a logger's fault): the unfiled bytes are said lost; the worker goes on.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        if (nUnfiled > 0)
            CLossReport::GetInstance()->Report(m_nLoggerId, LOSS_WRITE, nUnfiled, ThrownWhy(std::current_exception()).c_str());
        return -1;
    }
}

int CDecodeDDRTask::WriteBuf2TxtLog()
{
    // The bytes not yet decoded into the file when an exception ends the chunk are lost.
    int nResidue = 0;
    try
    {
        if (!m_bInit || !m_ptCodeInfo || !m_pcTextBuf || m_oChunkRoom.Empty())
        {
            LOGGER_LOG(qktools::ERROR, "  CTask is init no already ");
            if (m_bInit && !m_pcTextBuf && m_nReadLen > 0)
                CLossReport::GetInstance()->Report(m_nLoggerId, LOSS_WRITE, m_nReadLen, "no memory to decode it into");
            return -1;
        }
        nResidue = m_nReadLen;
        int nDecoded = 0;
        int nOffset = static_cast<int>(m_nReadOffset);
        if (nResidue < 1 || nResidue > LOG_DDR_READ_MAX || nResidue > m_nSpan)
        {
            LOGGER_LOG(qktools::INFO, "  ReadBuf error nReadLen=  [%d],return.", nResidue);
            nResidue = 0;
            return -1;
        }
        LOGGER_LOG(qktools::TRACE, "  nResidueLen = %d,m_nReadLen = %d", nResidue, m_nReadLen);
        const char* pcData = GetBuf();
        return WithCoreLogger([&](qktools::CBrelinLog4Cxx& oLog) {
            if (m_nLostLen != 0)
                oLog.Log(qktools::INFO, "---------------lost message [%d] Bytes------------- ", m_nLostLen);
            oLog.Log(qktools::INFO, "SN[%s],die_index:[0x%x]", DieSerialText(m_ptCodeInfo->nDieIndex),
                     static_cast<unsigned>(m_ptCodeInfo->nDieIndex));
            while (nResidue > 8)
            {
                const int nLen = DecodeBuf(m_ptCodeInfo->usCoreId, pcData + nDecoded, nResidue, m_pcTextBuf.get(),
                                           LOG_TEXT_BUF_LEN, nOffset, static_cast<int>(m_nReadPos), m_nReportedReadPos,
                                           m_nWritePos, m_nRingSize);
                if (nLen <= 0 || nLen > nResidue)
                {
                    LOGGER_LOG(qktools::ERROR, " undo nDecodeLen nProLen %d nReadLen = %d", nLen, nResidue);
                    break;
                }
                nResidue -= nLen;
                nDecoded += nLen;
                nOffset = (nDecoded + static_cast<int>(m_nReadOffset)) % 4096;
                LOGGER_LOG(qktools::TRACE, "  nDecodeLen = %d nResidueLen = %d", nLen, nResidue);
                oLog.Log(qktools::INFO, "%s", m_pcTextBuf.get());
            }
            if (nResidue > 0)
            {
                m_pcPrintfBuf = m_pcTextBuf.get();
                nPrintfLen = LOG_TEXT_BUF_LEN;
                m_nUsedPrintfLen = 0;
                m_pcTextBuf.get()[0] = '\0';
                PrintMemory(pcData + nDecoded, nResidue, 1);
                m_pcTextBuf.get()[m_nUsedPrintfLen] = '\0';
                oLog.Log(qktools::INFO, "%s", m_pcTextBuf.get());
                nResidue = 0;
            }
            LOGGER_LOG(qktools::TRACE, "  end");
            return 0;
        });
    }
    catch (...)
    {
        // A write that throws (no memory, a logger's fault): the unfiled bytes are said lost; the worker goes on.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        if (nResidue > 0)
            CLossReport::GetInstance()->Report(m_nLoggerId, LOSS_WRITE, nResidue, ThrownWhy(std::current_exception()).c_str());
        return -1;
    }
}
