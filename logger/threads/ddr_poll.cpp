#include "threads/ddr_poll.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "driver/CardMemory.h"
#include "driver/CategoryRequests.h"
#include "log/LogManager.h"
#include "logger_log.h"
#include "loss_report.h"
#include "packet/task_decode_ddr.h"
#include "tools_logger.h"

namespace {

constexpr uint32_t kWriteAddrAt = offsetof(qktools::T_DDR_ADDR, write_ddr_addr);

} // namespace

CDDRLogPoll::CDDRLogPoll(T_LOG_DIE_INFO& tDieInfo, TaskSink fnSink, GoOn fnGoOn, T_TASK_ROOM tRoom)
    : m_tDieInfo(tDieInfo), m_fnSink(std::move(fnSink)), m_fnGoOn(std::move(fnGoOn)), m_tRoom(std::move(tRoom))
{
}

bool CDDRLogPoll::ChainHeld(uint32_t nCore, uint32_t nWrite, uint32_t nCardRead, bool bPending) const
{
    // The firmware writes at or past the chain's end, and the card's word is where the chain's
    // chunks took it: at its end once all are done (or at the start of one whose position the
    // card refused), between its start and its end while some wait. A restart sets both elsewhere.
    const uint32_t nNext = m_anNextRead[nCore];
    if (static_cast<int32_t>(qktools::RingUnread(nWrite, nNext)) < 0)
        return false;
    if (!bPending)
        return nCardRead == nNext || m_pChain->CardHolds(nCore, nNext, nCardRead);
    return qktools::RingUnread(nNext, nCardRead) <= qktools::RingUnread(nNext, m_anChainStart[nCore]);
}

std::optional<uint32_t> CDDRLogPoll::ReadAhead(uint32_t nCore, uint32_t nWrite, uint32_t nCardRead, bool bPending) const
{
    if (nCore >= m_abNextRead.size() || !m_abNextRead[nCore] || nCardRead == m_anNextRead[nCore]
        || !ChainHeld(nCore, nWrite, nCardRead, bPending))
        return std::nullopt;
    return m_anNextRead[nCore];
}

bool CDDRLogPoll::IsPolled()
{
    // Made with the poll's first look at its die, which a failure to allocate lets it try again.
    if (!m_pChain)
        m_pChain = std::make_shared<CReadChain>(m_tRoom.fnFreed);
    // The function the row was made from, not the first one holding a die of its card's id: the
    // second PF and the VFs of a KX100-family card carry that id too, and must not read its rings.
    const std::optional<T_LOG_DEVICE_FACTS> oDev = CLoggerApp::GetInstance()->DeviceFactsOf(m_tDieInfo);
    if (!oDev)
        return false;
    m_tFamily = qktools::LogRingFamily(oDev->eFamily);
    m_bFamilyKnown = true;
    LOG_PRINT(qktools::DEBUG, "board_type=%d\n", static_cast<int>(oDev->eFamily));
    return IsPolledDevice(*oDev);
}

int CDDRLogPoll::FirstCoreIndex() const
{
    // The core list numbers the cores of all dies one after the other, whatever their families: the
    // die's first core is where its records begin, not list index x cores of its own family.
    CLoggerApp* pApp = CLoggerApp::GetInstance();
    for (int i = 0; i < pApp->GetCoreNum(); ++i)
    {
        const T_CODE_INFO* ptCore = pApp->GetCodeInfoByIndex(i);
        if (ptCore && ptCore->nDieIndex == m_tDieInfo.nDieIndex && ptCore->nDevId == m_tDieInfo.nDevId
            && ptCore->nCorePos == 0)
            return ptCore->nCoreIndex;
    }
    return -1;
}

uint32_t CDDRLogPoll::ProCheckTask()
{
    try
    {
        LOGGER_LOG(qktools::TRACE, " begin !");
        m_bHeldBack = false;
        m_bRingHeld = false;
        m_bPassFailed = false;
        m_strPassWhy.clear();
        // The die's device, its family and its place in the core list stay what they are for the
        // poll's life (a change of cards ends the run): looked up on the first pass only, so that
        // a pass over idle rings costs the status read and little more.
        if (m_nFirstCore < 0)
        {
            if (!IsPolled())
                return 0;
            m_nFirstCore = FirstCoreIndex();
            if (m_nFirstCore < 0)
                return 0;
        }
        const int nFirstCore = m_nFirstCore;
        // Taken before the block: a chunk given back after it leaves the block's read word stale.
        std::array<bool, LOG_MAX_CORE_NUM> abPending{};
        std::array<uint32_t, LOG_MAX_CORE_NUM> anSeq{};
        for (uint32_t n = 0; n < m_tFamily.nCores && n < LOG_MAX_CORE_NUM; ++n)
        {
            anSeq[n] = m_pChain->GiveBackSeq(n);
            abPending[n] = m_pChain->Pending(n);
        }
        // The driver is told QK_LOG_STATUS_LENGTH bytes whatever the family's block: give it that room.
        std::array<uint8_t, qktools::QK_LOG_STATUS_LENGTH> abStatus{};
        const uint32_t nDieIndex = static_cast<uint32_t>(m_tDieInfo.nDieIndex);
        const int nRet = qktools::qktools_get_log_status(abStatus.data(), nDieIndex);
        if (nRet < 0)
        {
            if (nRet != m_nLastStatusErr)
                LOGGER_LOG(qktools::TRACE, " qktools_get_log_status is error nRet = %d .", nRet);
            m_nLastStatusErr = nRet;
            SayDriverFailed("its log status read", nRet);
            return 0;
        }
        m_nLastStatusErr = 0;
        T_CSRAM_MEM tCsramMem{};
        tCsramMem.nDevId = static_cast<uint32_t>(m_tDieInfo.nDevId);
        tCsramMem.nDieId = static_cast<uint32_t>(m_tDieInfo.nDieId);
        tCsramMem.nDieIndex = nDieIndex;
        uint32_t nLastUnread = 0;
        for (int i = 0; i < static_cast<int>(m_tFamily.nCores) && i < LOG_MAX_CORE_NUM; ++i)
        {
            const uint32_t nCore = static_cast<uint32_t>(i);
            qktools::T_DDR_ADDR tEntry;
            std::memcpy(&tEntry, abStatus.data() + sizeof(qktools::T_DDR_ADDR) * nCore, sizeof tEntry);
            const uint32_t nWrite = tEntry.write_ddr_addr;
            const uint32_t nCardRead = tEntry.read_ddr_addr;
            tCsramMem.nCorePos = i;
            tCsramMem.ucCoreCtrl = abStatus[qktools::LogCtrlAt(m_tFamily, nCore)];
            if (m_tDieInfo.nCoreFlag[i] == 0)
                continue;
            // A position going back while the block was read may be one the task then mends:
            // read the core on the next pass, which its task's end wakes.
            if ((anSeq[nCore] & 1) != 0 || m_pChain->GiveBackSeq(nCore) != anSeq[nCore])
            {
                m_pChain->WaitFreed(nCore);
                m_bRingHeld = true;
                continue;
            }
            if (m_abNextRead[nCore] && !ChainHeld(nCore, nWrite, nCardRead, abPending[nCore]))
            {
                m_abNextRead[nCore] = false;   // said once: the old positions are forgotten with it
                CLossReport::GetInstance()->RingRestarted(nFirstCore + i, nCardRead, nWrite);
            }
            const uint32_t nRead = ReadAhead(nCore, nWrite, nCardRead, abPending[nCore]).value_or(nCardRead);
            // Where the card keeps a chain the pass may begin: with no chunk queued, or after a
            // restart, whose queued chunks are no part of the new chain.
            if (!abPending[nCore] || !m_abNextRead[nCore])
                m_anChainStart[nCore] = nCardRead;
            // The firmware waits for room its own chunks hold: their filing frees it.
            if (abPending[nCore]
                && qktools::RingUnread(nWrite, nCardRead) > qktools::LogRingSize(tCsramMem.ucCoreCtrl) / 2)
            {
                m_pChain->WaitFreed(nCore);
                m_bRingHeld = true;
            }
            LOGGER_LOG(qktools::TRACE, "  nWriteDDRAddr = [0x%llx]  nReadDDRAddr = [0x%llx] nCoreCtrl = [0x%x] ",
                       static_cast<unsigned long long>(nWrite), static_cast<unsigned long long>(nRead),
                       static_cast<unsigned>(tCsramMem.ucCoreCtrl));
            if (nWrite == nRead)
                continue;
            if (m_fnGoOn && !m_fnGoOn())
                return 0;
            const int nCoreIndex = nFirstCore + i;
            if (m_tRoom.fnReserve && !m_tRoom.fnReserve(nCoreIndex))
            {
                m_bHeldBack = true;   // read once the worker has caught up; the firmware may write on meanwhile
                continue;
            }
            tCsramMem.nCsramAddr = static_cast<uint32_t>(qktools::LogEntryAddr(m_tFamily, nCore));
            tCsramMem.nDDRAddr = qktools::LogRingAddr(m_tFamily, nCore);
            tCsramMem.nWriteAddr = nWrite;
            tCsramMem.nReadAddr = nRead;
            if (CreateProTask(tCsramMem, nCoreIndex) > 0)
                nLastUnread = qktools::RingUnread(nWrite, nRead);
            else if (m_tRoom.fnCancel)
                m_tRoom.fnCancel(nCoreIndex);
        }
        if (!m_strPassWhy.empty())
        {
            // Said once for the pass, however many of its cores met the failure.
            const std::string strWhy = std::exchange(m_strPassWhy, std::string());
            m_bFailing = true;
            m_bPassFailed = true;
            CLossReport::GetInstance()->PollFailed(m_tDieInfo.nDevId, m_tDieInfo.nDieId, strWhy.c_str(), UnreadBytes());
        }
        if (m_bFailing && !m_bPassFailed)
        {
            m_bFailing = false;
            CLossReport::GetInstance()->PollRecovered(m_tDieInfo.nDevId, m_tDieInfo.nDieId);
        }
        // A pass that failed pauses as an idle one: its unread bytes are no work it can do.
        return m_bPassFailed ? 0 : nLastUnread;
    }
    catch (...)
    {
        // A pass that throws is a failed pass: said with its cause, and the poll pauses as after any failure.
        SayFailed(std::current_exception());
        return 0;
    }
}

int64_t CDDRLogPoll::UnreadBytes()
{
    try
    {
        if (!m_bFamilyKnown)
            return -1;
        std::array<uint8_t, qktools::QK_LOG_STATUS_LENGTH> abStatus{};
        if (qktools::qktools_get_log_status(abStatus.data(), static_cast<uint32_t>(m_tDieInfo.nDieIndex)) < 0)
            return -1;
        int64_t nSum = 0;
        for (int i = 0; i < static_cast<int>(m_tFamily.nCores) && i < LOG_MAX_CORE_NUM; ++i)
        {
            if (m_tDieInfo.nCoreFlag[i] == 0)
                continue;
            const uint32_t nCore = static_cast<uint32_t>(i);
            qktools::T_DDR_ADDR tEntry;
            std::memcpy(&tEntry, abStatus.data() + sizeof(qktools::T_DDR_ADDR) * nCore, sizeof tEntry);
            // What the next pass would read: the ring holds no more than that of what was written.
            const uint32_t nWrite = tEntry.write_ddr_addr;
            const uint32_t nCardRead = tEntry.read_ddr_addr;
            const uint32_t nRead = ReadAhead(nCore, nWrite, nCardRead, m_pChain->Pending(nCore)).value_or(nCardRead);
            nSum += qktools::PlanRingRead(nWrite, nRead,
                                          qktools::LogRingSize(abStatus[qktools::LogCtrlAt(m_tFamily, nCore)]))
                        .nLen;
        }
        return nSum;
    }
    catch (...)
    {
        // No memory while the rings are summed: -1 tells the loss line that the unread bytes are unknown.
        return -1;
    }
}

std::string CDDRLogPoll::DriverWhy(const char* pcWhat, int nRet)
{
    return std::string(pcWhat) + ": " + (nRet < 0 ? std::strerror(-nRet) : "the driver refused it");
}

void CDDRLogPoll::SayDriverFailed(const char* pcWhat, int nRet) noexcept
{
    try
    {
        m_bFailing = true;
        m_bPassFailed = true;
        CLossReport::GetInstance()->PollFailed(m_tDieInfo.nDevId, m_tDieInfo.nDieId, DriverWhy(pcWhat, nRet).c_str(),
                                               UnreadBytes());
    }
    catch (...)
    {
        // No memory for the failure line: the poll goes on unsaid rather than end in a noexcept function.
    }
}

void CDDRLogPoll::SayFailed(std::exception_ptr pThrown) noexcept
{
    LOGGER_LOG(qktools::ERROR, " the function crash !");
    m_bFailing = true;
    m_bPassFailed = true;
    CLossReport::GetInstance()->PollFailed(m_tDieInfo.nDevId, m_tDieInfo.nDieId, ThrownWhy(std::move(pThrown)).c_str(),
                                           UnreadBytes());
}

void CDDRLogPoll::SayEnded(std::exception_ptr pThrown) noexcept
{
    LOGGER_LOG(qktools::ERROR, " the function crash !");
    CLossReport::GetInstance()->PollEnded(m_tDieInfo.nDevId, m_tDieInfo.nDieId, ThrownWhy(std::move(pThrown)).c_str(),
                                          UnreadBytes());
}

int CDDRLogPoll::CreateProTask(T_CSRAM_MEM& tCsramMem, int nCoreIndex)
{
    CDecodeDDRTask* pTask = nullptr;
    int64_t nTaken = 0;   // handed on, and passed by the next reads: lost once a later chunk goes back
    try
    {
        // A core index whose record belongs to another die or column would file this ring's bytes
        // under another core.
        const T_CODE_INFO* ptCore = CLoggerApp::GetInstance()->GetCodeInfoByIndex(nCoreIndex);
        if (!ptCore || ptCore->nDieIndex != static_cast<int32_t>(tCsramMem.nDieIndex) || ptCore->nCorePos != tCsramMem.nCorePos)
        {
            LOGGER_LOG(qktools::ERROR, " core index %d is not core %d of die 0x%x", nCoreIndex, tCsramMem.nCorePos,
                       tCsramMem.nDieIndex);
            return -1;
        }
        pTask = new CDecodeDDRTask(nCoreIndex, CLoggerApp::GetInstance()->GetFileType());
        const int nRead = ReadDDRBuf(tCsramMem, pTask);
        LOGGER_LOG(qktools::INFO, " ReadDDRBuf = %d !", nRead);
        // A span the firmware overwrote whole while it was copied was said lost all the same: its
        // read position must still reach the card, after the core's earlier chunks, or the next pass
        // would read from the old position and say the same loss again.
        const bool bPassedOnly = nRead == 0 && pTask->HasReadBack();
        if (nRead < 0 || (nRead == 0 && !bPassedOnly))
        {
            CTask::DestroyTask(pTask);
            return nRead;
        }
        nTaken = pTask->GetDataBytes();
        // The next pass reads on after this span, which the card keeps until the task files it.
        const size_t nPos = static_cast<size_t>(tCsramMem.nCorePos);
        if (nPos < m_anNextRead.size())
        {
            m_anNextRead[nPos] = tCsramMem.nWriteAddr;
            m_abNextRead[nPos] = true;
        }
        // A sink that throws has taken the task all the same: its bytes are lost, not the task twice.
        m_fnSink(std::exchange(pTask, nullptr));
        return bPassedOnly ? 1 : nRead;   // the task holds the worker's reserved place all the same
    }
    catch (...)
    {
        // Whatever the read or the sink threw: the task's bytes are lost and said once, and the pass is a failed one.
        CTask::DestroyTask(pTask);
        if (nTaken > 0)
            CLossReport::GetInstance()->Report(nCoreIndex, LOSS_FAILED, nTaken,
                                               ThrownWhy(std::current_exception()).c_str());
        SayFailed(std::current_exception());
        return -1;
    }
}

int CDDRLogPoll::ReadDDRBuf(T_CSRAM_MEM& tCsramMem, CDecodeDDRTask* pTask)
{
    try
    {
        if (!pTask)
        {
            LOGGER_LOG(qktools::ERROR, " ptCsramMem or ptData  error!");
            return -1;
        }
        const uint32_t nRing = qktools::LogRingSize(tCsramMem.ucCoreCtrl);
        const uint32_t nWrite = tCsramMem.nWriteAddr;
        const uint32_t nRead = tCsramMem.nReadAddr;
        if (nWrite == nRead)
        {
            LOGGER_LOG(qktools::TRACE, " no find message!");
            return 0;
        }
        qktools::T_RING_READ tPlan = qktools::PlanRingRead(nWrite, nRead, nRing);
        if (tPlan.nLostLen != 0)
            LOGGER_LOG(qktools::WARN, " die 0x%x core %d: ring overrun, %u bytes lost", tCsramMem.nDieIndex,
                       tCsramMem.nCorePos, tPlan.nLostLen);
        const uint64_t nBase = tCsramMem.nDDRAddr;
        const uint32_t nFrom = tPlan.nReadPos % nRing;
        LOGGER_LOG(qktools::TRACE,
                   " nWriteDDRAddr = [0x%llx]  nReadDDRAddr = [0x%llx]  nWriteAddr = [0x%llx] nReadAddr = [0x%llx] "
                   "log_max_buf_len = [0x%llx] ddr_base_ddr = [0x%llx]  ",
                   static_cast<unsigned long long>(nBase + nWrite % nRing), static_cast<unsigned long long>(nBase + nFrom),
                   static_cast<unsigned long long>(nWrite), static_cast<unsigned long long>(tPlan.nReadPos),
                   static_cast<unsigned long long>(nRing), static_cast<unsigned long long>(nBase));
        if (tPlan.nLen == 0)
        {
            LOGGER_LOG(qktools::INFO, "  nWriteDDRAddr = [0x%llx]  nReadDDRAddr = [0x%llx]  no process!",
                       static_cast<unsigned long long>(nBase + nWrite % nRing), static_cast<unsigned long long>(nBase + nFrom));
            return 0;
        }
        T_DDR_READ tRead{nWrite, nRead, nRing, tPlan, CDecodeDDRTask::SpanRoom(static_cast<int>(tPlan.nLen))};
        uint8_t* pbSpan = CDecodeDDRTask::SpanOf(tRead.oRoom);
        if (!pbSpan)
            return -1;
        // One read, or two when the span runs over the ring's end.
        const uint32_t nFirst = std::min(tPlan.nLen, nRing - nFrom);
        const uint32_t anLen[2] = {nFirst, tPlan.nLen - nFirst};
        const uint64_t anAddr[2] = {nBase + nFrom, nBase};
        for (int i = 0; i < 2; ++i)
        {
            if (anLen[i] == 0)
                continue;
            const int nRet = qktools::qktools_dma_read(anAddr[i], pbSpan + (i ? nFirst : 0), static_cast<int>(anLen[i]),
                                                       tCsramMem.nDieIndex);
            if (nRet != 0)
            {
                LOGGER_LOG(qktools::ERROR, " ReadOnce nReadDDRAddr = [0x%llx]  nRealRead = [%d]  error!",
                           static_cast<unsigned long long>(anAddr[i]), static_cast<int>(anLen[i]));
                if (m_strPassWhy.empty())
                    m_strPassWhy = DriverWhy("a ring read", nRet);
                return 0;
            }
        }
        // The firmware writes on during the copy: slots it reached past the span's free room, and
        // those the entry it may be writing reaches, may now hold newer bytes than the span's front,
        // which the next read takes in their turn. The front is dropped as overwritten; a write
        // position that cannot be read keeps the span.
        uint32_t nWriteNow = nWrite;
        if (qktools::qktools_read_mem(static_cast<uint64_t>(tCsramMem.nCsramAddr) + kWriteAddrAt, &nWriteNow,
                                      sizeof nWriteNow, tCsramMem.nDieIndex) == 0)
        {
            const uint32_t nDrop = qktools::OverwrittenFront(tPlan, nWrite, nWriteNow, nRing);
            if (nDrop != 0)
            {
                LOGGER_LOG(qktools::WARN, " die 0x%x core %d: ring overrun during the read, %u bytes lost", tCsramMem.nDieIndex,
                           tCsramMem.nCorePos, nDrop);
                std::memmove(pbSpan, pbSpan + nDrop, tPlan.nLen - nDrop);
                tPlan.nReadPos += nDrop;
                tPlan.nLen -= nDrop;
                tPlan.nLostLen += nDrop;
                tRead.tPlan = tPlan;
            }
        }
        pTask->SetReadBack(tCsramMem.nCsramAddr, nRead, nWrite, tCsramMem.nDieIndex, m_pChain,
                           static_cast<uint32_t>(tCsramMem.nCorePos));
        if (tPlan.nLen != 0)
            pTask->TakeRead(std::move(tRead));
        // Counted once a task reads past the loss: a pass that failed leaves it to the pass that
        // reads the span again. Said once the task's read position is back on the card.
        if (tPlan.nLostLen != 0)
        {
            m_nLostBytes += tPlan.nLostLen;
            pTask->SetOverrun(tPlan.nLostLen);
        }
        return static_cast<int>(tPlan.nLen);
    }
    catch (...)
    {
        // The span is still the card's, read again later.
        SayFailed(std::current_exception());
        return -1;
    }
}

namespace {

/// After a failed pass or start, the pause of an idle die: a failure that lasts costs no more than
/// an idle poll. @return false when the pool stops.
bool PauseAfterFailure(CLogThreadPool& oPool)
{
    return oPool.WaitPollPause(std::chrono::milliseconds(LOG_POLL_PAUSE_MS));
}

} // namespace

CLogThreadPool::PollLoop MakeDDRPollLoop(std::function<bool()> fnRunning)
{
    return [fnRunning = std::move(fnRunning)](CLogThreadPool& oPool, T_LOG_DIE_INFO& tDie) {
        std::optional<CDDRLogPoll> oPoll;
        try
        {
            LOGGER_LOG(qktools::TRACE, "  begin");
            const auto fnGoOn = [&oPool, &fnRunning] { return oPool.IsRun() && (!fnRunning || fnRunning()); };
            CDDRLogPoll::T_TASK_ROOM tRoom{[&oPool](int nCore) { return oPool.ReserveTask(nCore); },
                                           [&oPool](int nCore) { oPool.CancelTask(nCore); },
                                           [&oPool] { oPool.NoteRoom(); }};
            // A large chunk goes to work at once, so that a worker drains busy rings while the pass
            // reads on; a small one waits for the end of the pass, so that a pass over many cores
            // with little new data wakes each worker once, not once a core.
            const auto fnSink = [&oPool](CTask* pTask) {
                const auto* pChunk = dynamic_cast<const CDecodeDDRTask*>(pTask);
                return oPool.AddTask(pTask, !pChunk || pChunk->GetReadLen() >= LOG_POLL_WAKE_LEN);
            };
            oPoll.emplace(tDie, fnSink, fnGoOn, std::move(tRoom));
            // An excluded die never marks the pool as running: a host of such dies has no poll.
            for (;;)
            {
                try
                {
                    if (!oPoll->IsPolled() || !oPool.EnterRun())
                    {
                        LOGGER_LOG(qktools::TRACE, "  end");
                        return;
                    }
                    break;
                }
                catch (...)
                {
                    // The die's first look or the pool's lock failed: said, and tried again after the pause.
                    oPoll->SayFailed(std::current_exception());
                    if (!PauseAfterFailure(oPool))
                        return;
                }
            }
            constexpr auto kWaitStep = std::chrono::milliseconds(20);
            while (oPool.IsRun())
            {
                // A die whose pass failed is polled on: what its rings hold waits there for the
                // next pass, and the failure was said with it.
                try
                {
                    if (fnRunning && !fnRunning())
                    {
                        if (!oPool.WaitPollPause(kWaitStep))
                            break;
                        continue;
                    }
                    const uint64_t nRoomSeen = oPool.RoomCount();
                    const uint64_t nFreedSeen = oPoll->FreedCount();
                    const uint32_t nUnread = oPoll->ProCheckTask();
                    oPool.WakeWorkers();
                    if (nUnread > LOG_POLL_BUSY_LEN)
                        continue;
                    // A ring given room during the pass, before the pass armed its wake-up.
                    if (oPoll->RingHeld() && oPoll->FreedCount() != nFreedSeen)
                        continue;
                    if (oPoll->HeldBack() || oPoll->RingHeld())
                    {
                        if (!oPool.WaitRoom(nRoomSeen, std::chrono::milliseconds(LOG_POLL_PAUSE_MS)))
                            break;
                        continue;
                    }
                    LOGGER_LOG(qktools::DEBUG, " Read log length: %d, sleep for 1s\n", static_cast<int>(nUnread));
                    if (!oPool.WaitPollPause(std::chrono::milliseconds(LOG_POLL_PAUSE_MS)))
                        break;
                }
                catch (...)
                {
                    // A pass's failure: said, and the poll goes on after its pause; only a stop ends it.
                    oPoll->SayFailed(std::current_exception());
                    if (!PauseAfterFailure(oPool))
                        break;
                }
            }
            LOGGER_LOG(qktools::TRACE, "  end");
        }
        catch (...)
        {
            // Only the poll's making, or a pause that cannot be waited, gets here: the die is
            // no longer collected.
            if (oPoll)
                oPoll->SayEnded(std::current_exception());
            else
                CLossReport::GetInstance()->PollEnded(tDie.nDevId, tDie.nDieId,
                                                      ThrownWhy(std::current_exception()).c_str(), -1);
        }
    };
}
