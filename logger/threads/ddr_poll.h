#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "driver/LogRing.h"
#include "packet/read_chain.h"
#include "threads/thread_pool.h"
#include "tools_logger_cores.h"

class CTask;
class CDecodeDDRTask;

#define LOG_POLL_BUSY_LEN    5119       // more unread than this in the last core read: next pass at once
#define LOG_POLL_PAUSE_MS    1000
#define LOG_POLL_WAKE_LEN    65536      // a chunk this long wakes its worker at once, a shorter one at the pass's end

/// The core being read, one per poll thread.
struct T_CSRAM_MEM
{
    uint64_t nDDRAddr;     // the core's ring
    uint32_t nWriteAddr;   // write position from the status block
    uint32_t nReadAddr;    // read position from the status block
    uint32_t nCsramAddr;   // the core's status entry
    uint32_t nDevId;
    uint32_t nDieId;
    uint32_t nDieIndex;    // handed to every driver call
    int32_t nCorePos;
    uint8_t ucCoreCtrl;
};

/// The poll of one die's DDR log rings: every pass reads the status block, reads each enabled
/// core's unread span into a new chunk task and hands the task on. The read position goes back to
/// the card only once the task has filed the chunk (CDecodeDDRTask::GiveBackReadPos): until then the
/// poll reads on from where its last task ended, and the card keeps the span. A ring held by its
/// own unfiled chunks wakes the poll as soon as one of them is given back (RingHeld).
class CDDRLogPoll
{
public:
    /// Takes the task (also a refused one, which it destroys). @return its result, unused.
    using TaskSink = std::function<int(CTask*)>;
    /// Asked before each core of a pass: false ends the pass, leaving the rest on the card.
    using GoOn = std::function<bool()>;

    /// Room for a core's next chunk in the sink, asked before its span is read: a core without
    /// room keeps its data in the card's ring (nothing read, no position written back) until
    /// a later pass finds room. A reserved place is taken by the task handed to the sink, or
    /// given back with fnCancel when no task was made. Without fnReserve every core has room.
    struct T_TASK_ROOM
    {
        std::function<bool(int nCoreIndex)> fnReserve;
        std::function<void(int nCoreIndex)> fnCancel;
        /// Called from a worker when a chunk given back frees a ring the poll found held.
        std::function<void()> fnFreed;
    };

    CDDRLogPoll(T_LOG_DIE_INFO& tDieInfo, TaskSink fnSink, GoOn fnGoOn = {}, T_TASK_ROOM tRoom = {});

    /// Looks the die's device up and applies the poll rule: every die of a KW100-family card; of a
    /// KX100-family card only physical function 0. Sets the family. @return false: not polled.
    bool IsPolled();

    /// One pass. @return the unread length (modulo 2^32) of the last core whose span the pass
    /// read, as the status block gave it; 0 when it read none, failed or was ended by fnGoOn.
    uint32_t ProCheckTask();
    /// One task for one core; the descriptor is filled. @return bytes queued (1 for a task that only
    /// passes a span the firmware overwrote whole while it was read), 0 or -1.
    int CreateProTask(T_CSRAM_MEM& tCsramMem, int nCoreIndex);
    /// Reads the core's unread span into the task, with the read position to give back once filed.
    /// @return the bytes read (> 0), 0 when nothing was read, -1 for a missing descriptor, task
    /// or buffer. After any failure the span is read again later.
    int ReadDDRBuf(T_CSRAM_MEM& tCsramMem, CDecodeDDRTask* pTask);

    /// The global index of the die's first core in the application's core list, or -1.
    int FirstCoreIndex() const;
    int CoresPerDie() const noexcept { return static_cast<int>(m_tFamily.nCores); }
    /// The last pass left a core with unread data on the card for want of room in the sink.
    bool HeldBack() const noexcept { return m_bHeldBack; }
    /// Bytes overwritten by the firmware before they could be read, over the poll's life.
    uint64_t LostBytes() const noexcept { return m_nLostBytes; }
    /// The last pass found a ring that its own chunks, read and not yet filed, keep the firmware
    /// from writing on: the next chunk of it given back calls fnFreed.
    bool RingHeld() const noexcept { return m_bRingHeld; }
    /// Chunks given back so far: one given back during a pass that found a ring held may have
    /// come before fnFreed was armed.
    uint64_t FreedCount() const noexcept { return m_pChain ? m_pChain->FreedCount() : 0; }

    /// What the die's collected cores' rings hold for the next pass, by a fresh status read;
    /// -1 when it cannot be read or the die's family is not known yet.
    int64_t UnreadBytes();
    /// Says on standard error that a pass or the poll's start failed with pThrown and that the
    /// poll goes on, with what the die's rings keep meanwhile.
    void SayFailed(std::exception_ptr pThrown) noexcept;
    /// The same, for a poll that ends: the die is no longer collected.
    void SayEnded(std::exception_ptr pThrown) noexcept;
    /// Says that a pass failed as a driver call (pcWhat) returned nRet, and that the poll goes on.
    void SayDriverFailed(const char* pcWhat, int nRet) noexcept;

private:
    static std::string DriverWhy(const char* pcWhat, int nRet);
    /// Where the core's next read begins, when not at the card's read position nCardRead: after
    /// the core's chunks read and not yet filed, while the card still holds them (a ring its
    /// firmware restarted since does not). The one rule of the pass and of UnreadBytes.
    std::optional<uint32_t> ReadAhead(uint32_t nCore, uint32_t nWrite, uint32_t nCardRead, bool bPending) const;
    /// The card's positions are still those the core's chain of chunks left (bPending: some are
    /// not done yet), not those of a ring its firmware restarted.
    bool ChainHeld(uint32_t nCore, uint32_t nWrite, uint32_t nCardRead, bool bPending) const;

    T_LOG_DIE_INFO& m_tDieInfo;
    TaskSink m_fnSink;
    GoOn m_fnGoOn;
    T_TASK_ROOM m_tRoom;
    bool m_bHeldBack = false;
    bool m_bRingHeld = false;
    int m_nFirstCore = -1;   // found on the first pass of a polled die
    qktools::T_LOG_RING_FAMILY m_tFamily = qktools::LogRingFamily(qktools::EBoardFamily::KW100);
    bool m_bFamilyKnown = false;   // m_tFamily is the die's, not the default
    int m_nLastStatusErr = 0;   // log changes of the status read, not every pass
    bool m_bFailing = false;      // a failure was said and no pass has gone through since
    bool m_bPassFailed = false;   // of the pass under way
    std::string m_strPassWhy;     // a driver call of the pass under way failed so; said at its end
    // By core of the die: where its last task's span ended, which the card learns once it is filed,
    // and where the card's word stood when the chain of its unfiled chunks began.
    std::array<uint32_t, LOG_MAX_CORE_NUM> m_anNextRead{};
    std::array<uint32_t, LOG_MAX_CORE_NUM> m_anChainStart{};
    std::array<bool, LOG_MAX_CORE_NUM> m_abNextRead{};
    std::shared_ptr<CReadChain> m_pChain;   // shared with the tasks, which may outlive the poll; made by IsPolled
    std::atomic<uint64_t> m_nLostBytes{0};
};

/// The loop of one poll thread (the pool's poll seam): waits for fnRunning, then passes until the
/// pool stops, at once while the last core read had more than LOG_POLL_BUSY_LEN unread bytes, else
/// after LOG_POLL_PAUSE_MS; a pass that left a core on the card for want of room in its worker's
/// queue, or found a ring held by its own unfiled chunks, pauses only until a queue or that ring
/// has room again. Tasks go to the pool. A stop, or
/// fnRunning turning false, ends a pass after the core being read: the cores not yet read keep
/// their data on the card.
CLogThreadPool::PollLoop MakeDDRPollLoop(std::function<bool()> fnRunning);
