#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "threads/thread.h"

class CTask;

#define LOG_WORKER_QUEUE_KEEP 100    // above this the earliest tasks are dropped before a push
#define LOG_WORKER_QUEUE_ROOM (LOG_WORKER_QUEUE_KEEP / 2)   // a full queue is said to have room again here
#define LOG_WORKER_WAIT_MS    2000   // an idle worker wakes this often; every second wake-up flushes

/// What a worker dropped of one core.
struct T_DROP_STAT
{
    int64_t nTasks;
    int64_t nBytes;   // what the dropped tasks reported lost (their data and the loss they carried)
};

/// Runs the tasks of the cores routed to it, earliest creation time first (construction order
/// within a millisecond), one at a time.
/// AddTask runs on the producers' threads, everything else on the worker's own thread.
class CWorkerThread : public CLogThread
{
public:
    CWorkerThread();
    ~CWorkerThread() override;   // tasks still queued are destroyed unrun

    void Run() override;

    /// This worker's number among nWorkers: it flushes the loggers of the cores routed to it
    /// (core index modulo nWorkers), which are the cores the pool routes to it.
    void SetRoute(int nIndex, int nWorkers) noexcept;

    /// Queues the task, first dropping the earliest ones while more than 100 are queued.
    /// A null task, or a task after the end flag was set, is refused (and destroyed). A place
    /// reserved by TryReserve is taken by the task. Without bWake a waiting worker is left asleep
    /// until Wake (or its next wake-up of its own): a producer handing on several small tasks at
    /// once wakes it once for all of them. @return 0.
    int AddTask(CTask* pTask, bool bWake = true);
    /// Wakes the worker when it waits while tasks are queued.
    void Wake();
    /// Times the worker's wait for a task ended with one queued.
    uint64_t WakeCount() const noexcept { return m_nWakes.load(); }
    /// The worker waits for a task, and nothing has woken it since it began to.
    bool IsParked() const noexcept { return m_bParked.load(); }
    /// Reserves a place for a task that is yet to be read, so that it will be queued without
    /// dropping any: a producer that reserves first never overfills the queue. @return false
    /// while the queued and reserved tasks fill the queue (the caller leaves the data where it is).
    bool TryReserve();
    /// Gives back a place reserved for a task that was not made after all.
    void CancelReserve();
    /// Called (without the queue lock) when a queue that refused a reservation is down to
    /// LOG_WORKER_QUEUE_ROOM tasks. Set before the worker starts.
    void SetRoomCallback(std::function<void()> fnRoom) { m_fnRoom = std::move(fnRoom); }
    /// With the queue mutex held. @return the bytes reported lost by the dropped tasks; -1 on an exception.
    int CheckDropTask();
    /// @return the earliest task (the caller owns it), or null.
    CTask* GetTask();
    void ProTask();
    /// Destroys a task that no queue took, saying its data bytes (already gone from the card) as
    /// lost for pcWhy.
    static void DropTask(CTask* pTask, const char* pcWhy) noexcept;
    /// Until the queue holds a task or the end flag is set; nMs <= 0 waits without a deadline.
    void WaitQueue(int nMs);
    void Process();

    /// Called on the worker's thread (without the queue lock) when its run has ended. Set before
    /// the worker starts.
    void SetEndedCallback(std::function<void()> fnEnded) { m_fnEnded = std::move(fnEnded); }
    /// The worker's run has ended (its last task run).
    bool HasEnded() const noexcept { return m_bRunEnded.load(); }
    /// The driver request the worker's thread is in (0: none); only while the thread is not joined.
    uint32_t RequestInFlight() const noexcept;
    /// The core whose task the worker runs, -1 between tasks.
    int RunningCore() const noexcept { return m_nRunningCore.load(); }

    /// Sets the end flag and wakes the worker: it leaves its loop without running further tasks.
    void SetIsEndState(bool bEnd);
    bool IsEnd() const noexcept { return m_bEnd.load(); }

    size_t GetQueueSize();
    T_DROP_STAT GetDropStat(int nPriority);

    /// Flushes the loggers of ids below the die records x the cores of a die of the family
    /// (a board_type word: the KX100 family 17, any other value 29), every worker's cores included: the writers are
    /// held off meanwhile. Not for a thread that holds the logger swap lock.
    void FlushAllCoreLogs(int nFamily);

private:
    void FlushOwnCoreLogs();
    void PushLocked(CTask* pTask);

    int m_nIndex = 0;
    int m_nWorkers = 1;
    std::mutex m_mtxQueue;                // guards m_TaskList, the drop records and the pending loss
    std::atomic<bool> m_bEnd{false};      // changed under m_mtxQueue, read without it
    std::condition_variable m_TaskCond;
    std::vector<CTask*> m_TaskList;       // min-heap on creation time, then sequence number
    size_t m_nReserved = 0;               // places promised to tasks being read
    bool m_bRefused = false;              // a reservation was refused since the queue last had room
    std::atomic<uint64_t> m_nWakes{0};
    std::atomic<bool> m_bParked{false};   // changed under m_mtxQueue, read without it
    std::function<void()> m_fnRoom;
    std::function<void()> m_fnEnded;
    std::atomic<const std::atomic<uint32_t>*> m_pInFlight{nullptr};   // the thread's request note
    std::atomic<bool> m_bRunEnded{false};
    std::atomic<int> m_nRunningCore{-1};
    std::map<int, T_DROP_STAT> m_mapDropStat;
    // Loss of a core whose dropped tasks left no later task of that core queued: it is
    // reported by the next task of that core instead of vanishing.
    std::map<int, int64_t> m_mapPendingLost;
};
