#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools_logger_cores.h"

class CTask;
class CWorkerThread;

#define LOG_STOP_WAIT_S 30   // a stop's bound on the collector's threads

/// A thread a bounded stop did not see end: who it is, as the stop's line names it, and the driver
/// request it is in (0: none known).
struct T_STUCK_THREAD
{
    std::string strWho;
    uint32_t nRequest;
};

/// The collector's threads: a fixed set of workers and one poll thread per polled die.
/// Tasks are offered only by the poll threads. StopThread ends and joins those first, and only
/// then ends the workers, which run every task already queued: a chunk a poll thread read is
/// always accepted, written and its read position given back to the card.
class CLogThreadPool
{
public:
    /// The loop of one poll thread over one die. It begins with EnterRun and ends when
    /// EnterRun or WaitPollPause returns false.
    using PollLoop = std::function<void(CLogThreadPool&, T_LOG_DIE_INFO&)>;

    CLogThreadPool();
    /// Starts the workers, then a poll thread per die record running fnPoll (none without one).
    /// It stops at the first thread it cannot start: see Started.
    CLogThreadPool(int nMaxThreadNum, bool bDetach, PollLoop fnPoll = {});
    virtual ~CLogThreadPool();
    CLogThreadPool(const CLogThreadPool&) = delete;
    CLogThreadPool& operator=(const CLogThreadPool&) = delete;

    /// @return 1 when every worker started and StartThread returned 1; 0 otherwise.
    int Init();
    void AppendToIdleList(CWorkerThread* pThread);
    /// @return 1 when every die record was handled, 0 when a poll thread could not be started.
    int StartThread();
    /// Ends and awaits the poll threads, then the workers. Returns once all have ended,
    /// whenever a poll thread starts. @return 1; 0 on an exception.
    int StopThread();
    /// StopThread within a bound: the poll threads are awaited until oUntil; then the workers are
    /// told to end, file what they hold, and are awaited until oUntil, or for oFileGrace once told
    /// when that is later. Without oUntil every thread is awaited for ever, as by StopThread.
    /// @return the threads that had not ended by then. When there are any, nothing is joined or
    /// destroyed: the threads left use the pool and the die records, and the pool must be left as
    /// it is (the process ends without them).
    std::vector<T_STUCK_THREAD> StopWithin(std::optional<std::chrono::steady_clock::time_point> oUntil,
                                           std::optional<std::chrono::steady_clock::duration> oFileGrace);
    /// Stops accepting tasks; ends, joins and destroys every worker once it has run its queue.
    void TerminateAll();

    /// Routes the task to worker priority % MaxThreadNum (negative priorities round-robin).
    /// Tasks are accepted from the first EnterRun until TerminateAll, the stop included: a poll
    /// thread finishing its last read during StopThread still hands its chunk on.
    /// The pool owns the task from here: a refused one is destroyed. Without bWake the worker is
    /// not woken for it (CWorkerThread::AddTask); WakeWorkers does. @return 0.
    int AddTask(CTask* pTask, bool bWake = true);
    /// Wakes every worker that waits while tasks are queued for it.
    void WakeWorkers();

    /// Reserves a place in the queue of the worker that takes nPriority's tasks, to be taken by
    /// the next AddTask of that priority. @return false while that queue is full: the chunk is
    /// not to be read yet. A pool that accepts no tasks reserves nothing and says true (AddTask
    /// then refuses the task, as it would without a reservation).
    bool ReserveTask(int nPriority);
    /// Gives back a place reserved for a task that was not made.
    void CancelTask(int nPriority);
    /// Counts the times a full queue or a held ring got room again; read it before a pass that may
    /// find one full.
    uint64_t RoomCount();
    /// A full queue or a ring held by unfiled chunks has room again: wakes the polls in WaitRoom.
    void NoteRoom();
    /// A poll thread's pause after a pass that found a queue full: until a queue had room again
    /// since RoomCount gave nSeen, at most tPause. @return false when the pool is stopping.
    bool WaitRoom(uint64_t nSeen, std::chrono::milliseconds tPause);

    /// Starts a poll thread running fnLoop; strWho names it should a bounded stop give up on it.
    /// @return 1, or 0 when no thread could be made.
    int StartPollThread(std::function<void()> fnLoop, std::string strWho = "a log poll");
    /// A poll thread's first step: sets m_bIsRun unless the pool is stopping.
    /// @return false: the pool is stopping and the thread must end.
    bool EnterRun();
    /// A poll thread's pause between passes, cut short by StopThread.
    /// @return false when the pool is stopping.
    bool WaitPollPause(std::chrono::milliseconds tPause);
    bool IsRun() const noexcept { return m_bIsRun.load(); }
    /// Until a poll thread has entered its run, at most tLimit. @return IsRun().
    bool WaitRun(std::chrono::milliseconds tLimit);

    /// Whether the constructor started every thread; if not, why not (StartError).
    bool Started() const noexcept { return m_bStarted; }
    const std::string& StartError() const noexcept { return m_strStartError; }

    int GetMaxThreadNum() const noexcept { return MaxThreadNum; }
    /// The worker of that number, or null.
    CWorkerThread* GetWorker(int nIndex);

private:
    /// The worker that runs nPriority's tasks, or null when none is accepting.
    CWorkerThread* WorkerFor(int nPriority);
    /// What a poll thread that runs is, and its thread's driver request note.
    struct T_LIVE_POLL
    {
        std::string strWho;
        const std::atomic<uint32_t>* pInFlight;
    };

    std::mutex m_mtx;   // guards the worker list while it grows, the poll-thread list and m_bStopping
    std::condition_variable m_cvStop;
    std::condition_variable m_cvRun;   // a poll thread entered its run
    std::vector<CWorkerThread*> m_vecWorkers;
    int MaxThreadNum = 10;
    std::atomic<int> m_nRoundRobin{0};
    bool m_bDetach = true;   // poll threads are always joined, so that stopping can await them
    std::atomic<bool> m_bIsRun{false};
    std::atomic<bool> m_bAccepting{false};   // set with the first m_bIsRun, cleared by TerminateAll only
    bool m_bStopping = false;   // set once by StopThread; a late poll thread cannot undo it
    uint64_t m_nRoomCount = 0;  // under m_mtx; waiters of WaitRoom sleep on m_cvStop
    std::vector<std::thread> m_vecPollThreads;
    std::list<T_LIVE_POLL> m_lstLivePolls;   // under m_mtx; a poll thread's entry goes as it ends
    std::condition_variable m_cvEnded;       // a poll thread or a worker ended
    PollLoop m_fnPoll;
    bool m_bStarted = false;
    std::string m_strStartError;
};
