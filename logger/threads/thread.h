#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>

// Last error of a CLogThread.
#define LOG_THREAD_ERR_CANCEL   10005
#define LOG_THREAD_ERR_PRIORITY 10007
#define LOG_THREAD_ERR_WAKEUP   10008
#define LOG_THREAD_ERR_YIELD    10009
#define LOG_THREAD_ERR_DETACH   10010
#define LOG_THREAD_ERR_JOIN     10011
#define LOG_THREAD_ERR_CRASH    10100

// States of a CLogThread.
#define LOG_THREAD_STATE_NEW      0
#define LOG_THREAD_STATE_RUNNING  1
#define LOG_THREAD_STATE_SUSPEND  2
#define LOG_THREAD_STATE_CANCEL   3
#define LOG_THREAD_STATE_EXIT     4
#define LOG_THREAD_STATE_FAILED   5

/// One POSIX thread running a subclass's Run. The owner joins the thread before it destroys
/// the object: the destructor neither joins nor cancels.
/// Operations return 1 on success and 0 on failure (GetPriority: -1), with the reason kept
/// as the last error code.
class CLogThread
{
public:
    CLogThread();
    /// bSuspend: Start waits for Wakeup from another thread. bDetach: detached once created.
    CLogThread(bool bSuspend, bool bDetach);
    virtual ~CLogThread();
    CLogThread(const CLogThread&) = delete;
    CLogThread& operator=(const CLogThread&) = delete;

    virtual void Run() = 0;
    /// Deletes the object through its virtual destructor.
    virtual void Destroy();
    static void DestroyThread(CLogThread* pThread) noexcept;

    int Start();
    int Wakeup();
    int Detach();
    int Join();
    int Yield();
    /// nPriority 0..10 under the normal time-sharing policy.
    int SetPriority(int nPriority);
    int GetPriority();
    /// Sends the thread SIGUSR1 (LogThreadCancel); no handler is installed for it.
    int InternalTerminate();
    /// Ends the calling thread.
    void InternalExit();

    static void* LogThreadCallBack(void* pvArg);

    static pthread_t Self() noexcept { return ::pthread_self(); }
    static int SetConcurrency(int nLevel) noexcept { return ::pthread_setconcurrency(nLevel); }
    static int GetConcurrency() noexcept { return ::pthread_getconcurrency(); }

    int GetLastError() const noexcept { return m_nLastError; }
    /// pthread_create's error when Start could not create the thread, else 0.
    int GetCreateError() const noexcept { return m_nCreateError; }
    int GetState() const noexcept { return m_nState.load(); }
    pthread_t GetThreadId() const noexcept { return m_lThreadID; }

private:
    int Crashed(const char* pcFunc, int nResult) noexcept;

    int m_nLastError = 0;
    int m_nCreateError = 0;
    sem_t m_ThreadSemaphore;
    pthread_t m_lThreadID = 0;
    bool m_bStarted = false;   // a thread was created and not yet joined or detached
    bool m_bDetach = false;
    bool m_bSuspend = false;
    std::atomic<int> m_nState{LOG_THREAD_STATE_NEW};   // the new thread sets it on entry
};

/// Sends SIGUSR1 to the thread. @return pthread_kill's result.
/// Kept apart from the C library's pthread_cancel, which the process must not replace.
int LogThreadCancel(pthread_t tThread);
/// In the calling thread, blocks SIGUSR1 for nState 0 and unblocks it otherwise; *pnOldState
/// (when given) becomes 1 when SIGUSR1 was not blocked before. @return pthread_sigmask's result.
int LogThreadSetCancelState(int nState, int* pnOldState);
