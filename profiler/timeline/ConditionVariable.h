#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

/// The start signal between the thread that starts a collector and the collector's thread. Unlike
/// a bare condition variable it remembers a notification given before anybody waits, and it is
/// held by shared pointer on both sides, so a collector that signals after its starter gave up
/// (and returned) touches a live object.
class CConditionVariable
{
public:
    /// Marks the signal given and wakes one waiter.
    void Notify();
    /// Marks that the signal will never come (the collector's body has ended) and wakes the waiter;
    /// a signal given before stays given.
    void GiveUp();
    /// Waits, without limit, until the signal was given or given up.
    void Wait();
    /// 0 when the signal was given before or during the wait; -1 after nSeconds without it, or as
    /// soon as it was given up.
    int WaitFor(int nSeconds);

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bNotified = false;
    bool m_bGivenUp = false;
};

/// What every collector context begins with: the starter's signal, which the context shares but
/// does not create.
class CTimelineContext
{
public:
    void SetStartSignal(std::shared_ptr<CConditionVariable> pSignal) { m_pStartSignal = std::move(pSignal); }
    /// Gives the start signal; nothing without one.
    void NotifyStartSignal();
    /// WaitFor on the start signal; -1 without one.
    int WaitStartSignal(int nSeconds);

protected:
    std::shared_ptr<CConditionVariable> m_pStartSignal;
};

/// Seconds a starter waits for a collector's first sign of life.
constexpr int TIMELINE_START_WAIT_S = 5;

/// The start handshake: runs fnThread on a collector thread with a fresh start signal, then waits
/// at most nSeconds for the signal. 0 for a started collector; -1 when it gave no sign in time, when
/// fnThread returned without giving it, or when the thread could not be created (the run is then
/// ended as by EndRunWithoutThread). The thread is kept, whatever the result, until
/// JoinCollectorThreads.
int StartTimelineThread(std::function<void(std::shared_ptr<CConditionVariable>)> fnThread,
                        int nSeconds = TIMELINE_START_WAIT_S);

/// Ends every collector thread started so far: they end on the run flag, which is cleared when it is
/// still set, once their consumers have turned what the producers took into events, and each is
/// joined, its closure (possibly a die's last share) gone with it. Returns the number of threads joined.
size_t JoinCollectorThreads();
