/*
 * Runs a subclass's Run on one POSIX thread: Start creates the thread, LogThreadCallBack is its
 * entry, and Join or Detach gives it up. The flag m_bStarted ties these together: a successful
 * create sets it, a successful join or detach clears it, and the join, detach, priority and
 * terminate calls refuse without it. The state is atomic because both the new thread and its owner
 * write it. Cancelling is built on SIGUSR1, with the calling thread's signal mask as the on/off
 * switch.
 */
#include "threads/thread.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>

#include "logger_log.h"

CLogThread::CLogThread() : CLogThread(false, false) {}

// The semaphore starts at 0, so a suspended Start blocks until Wakeup posts. A post made before
// Start is counted and lets it through at once.
CLogThread::CLogThread(bool bSuspend, bool bDetach) : m_bDetach(bDetach), m_bSuspend(bSuspend)
{
    ::sem_init(&m_ThreadSemaphore, 0, 0);
}

CLogThread::~CLogThread()
{
    // No thread may still be waiting in Start here: destroying a semaphore that has waiters is
    // undefined.
    m_nState = LOG_THREAD_STATE_EXIT;
    ::sem_destroy(&m_ThreadSemaphore);
    LOGGER_LOG(qktools::DEBUG, " CLogThread::~CLogThread() m_lThreadID = %ld  ", static_cast<long>(m_lThreadID));
}

void CLogThread::Destroy()
{
    // The object must come from new, and the caller must not touch it afterwards.
    delete this;
}

void CLogThread::DestroyThread(CLogThread* pThread) noexcept
{
    if (pThread)
        pThread->Destroy();
}

// Hands nResult straight back, so a catch block can record the crash and return its own failure
// value in one statement.
int CLogThread::Crashed(const char* pcFunc, int nResult) noexcept
{
    m_nLastError = LOG_THREAD_ERR_CRASH;
    LoggerLog(qktools::ERROR, "(%s:%d %s) the function crash !", __FILE_NAME__, __LINE__, pcFunc);
    return nResult;
}

// In suspended mode it is the caller that blocks; the new thread does not exist until Wakeup lets
// the call continue.
int CLogThread::Start()
{
    LOGGER_LOG(qktools::TRACE, " Start begin");
    if (m_bSuspend)
    {
        m_nState = LOG_THREAD_STATE_SUSPEND;
        LOGGER_LOG(qktools::DEBUG, " m_ThreadSemaphore wait begin");
        // A signal handler can interrupt the wait with EINTR, which is no wakeup, so only that
        // error waits again.
        while (::sem_wait(&m_ThreadSemaphore) != 0 && errno == EINTR)
        {
        }
        LOGGER_LOG(qktools::DEBUG, " m_ThreadSemaphore wait end");
    }
    pthread_t tThread = 0;
    // pthread_create returns its error instead of setting errno; it is kept in m_nCreateError, and
    // m_nLastError stays unchanged.
    if (const int nErr = ::pthread_create(&tThread, nullptr, &CLogThread::LogThreadCallBack, this); nErr != 0)
    {
        m_nCreateError = nErr;
        LOGGER_LOG(qktools::ERROR, " pthread_create failed");
        m_nState = LOG_THREAD_STATE_FAILED;
        return 0;
    }
    m_lThreadID = tThread;
    m_bStarted = true;
    LOGGER_LOG(qktools::DEBUG, " CLogThread::CLogThread() Start m_lThreadID = %ld m_bDetach = %d ",
               static_cast<long>(m_lThreadID), static_cast<int>(m_bDetach));
    LOGGER_LOG(qktools::DEBUG, " pthread_create OK");
    // Once detached, the id may no longer be joined, so the flag is cleared. If detaching fails,
    // the thread stays joinable and Start still returns 1.
    if (m_bDetach && ::pthread_detach(m_lThreadID) == 0)
        m_bStarted = false;
    LOGGER_LOG(qktools::TRACE, " Start end");
    return 1;
}

// The state stays RUNNING after Run returns; EXIT comes only from InternalExit or the destructor.
void* CLogThread::LogThreadCallBack(void* pvArg)
{
    try
    {
        LOGGER_LOG(qktools::TRACE, " thread call back begin");
        if (auto* pThread = static_cast<CLogThread*>(pvArg))
        {
            pThread->m_nState = LOG_THREAD_STATE_RUNNING;
            pThread->Run();
        }
        LOGGER_LOG(qktools::TRACE, " thread call back end");
    }
    catch (...)
    {
        // The thread's entry: a throw out of Run would end the process; the thread ends instead, said with a line.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
    return nullptr;
}

int CLogThread::Wakeup()
{
    LOGGER_LOG(qktools::TRACE, " Wakeup begin");
    if (::sem_post(&m_ThreadSemaphore) != 0)
    {
        m_nLastError = LOG_THREAD_ERR_WAKEUP;
        LOGGER_LOG(qktools::ERROR, " Wakeup error");
        return 0;
    }
    m_nState = LOG_THREAD_STATE_RUNNING;
    LOGGER_LOG(qktools::ERROR, " Wakeup ok");
    return 1;
}

int CLogThread::Detach()
{
    LOGGER_LOG(qktools::TRACE, " Detach begin");
    // Only a created, still joinable thread may be detached: anything else is undefined.
    if (!m_bStarted || ::pthread_detach(m_lThreadID) != 0)
    {
        m_nLastError = LOG_THREAD_ERR_DETACH;
        LOGGER_LOG(qktools::ERROR, " pthread_detach error!");
        return 0;
    }
    m_bStarted = false;
    return 1;
}

// Blocks until the thread ends. A second call finds m_bStarted cleared and returns 0 without using
// the stale id.
int CLogThread::Join()
{
    LOGGER_LOG(qktools::TRACE, " Join begin");
    if (!m_bStarted || ::pthread_join(m_lThreadID, nullptr) != 0)
    {
        m_nLastError = LOG_THREAD_ERR_JOIN;
        LOGGER_LOG(qktools::ERROR, " pthread_join error!");
        return 0;
    }
    m_bStarted = false;
    LOGGER_LOG(qktools::TRACE, " Join end");
    return 1;
}

// Gives up the processor for the calling thread, whichever thread this object stands for.
int CLogThread::Yield()
{
    LOGGER_LOG(qktools::TRACE, " Yield begin");
    if (::sched_yield() != 0)
    {
        m_nLastError = LOG_THREAD_ERR_YIELD;
        LOGGER_LOG(qktools::ERROR, " sched_yield error!");
        return 0;
    }
    return 1;
}

int CLogThread::SetPriority(int nPriority)
{
    LOGGER_LOG(qktools::TRACE, " SetPriority begin nPriority = %d", nPriority);
    // The cast lets one comparison check both ends: -1 becomes 4294967295 and is refused, while 0
    // and 10 pass.
    if (static_cast<unsigned>(nPriority) > 10)
    {
        m_nLastError = LOG_THREAD_ERR_PRIORITY;
        LOGGER_LOG(qktools::ERROR, " nPriority Value range error!");
        return 0;
    }
    sched_param tParam = {};
    tParam.sched_priority = nPriority;
    if (!m_bStarted || ::pthread_setschedparam(m_lThreadID, SCHED_OTHER, &tParam) != 0)
    {
        m_nLastError = LOG_THREAD_ERR_PRIORITY;
        LOGGER_LOG(qktools::ERROR, " pthread_setschedparam error!");
        return 0;
    }
    LOGGER_LOG(qktools::TRACE, " pthread_setschedparam ok!");
    return 1;
}

int CLogThread::GetPriority()
{
    LOGGER_LOG(qktools::TRACE, " GetPriority begin");
    int nPolicy = 0;
    sched_param tParam = {};
    if (!m_bStarted || ::pthread_getschedparam(m_lThreadID, &nPolicy, &tParam) != 0)
    {
        m_nLastError = LOG_THREAD_ERR_PRIORITY;
        LOGGER_LOG(qktools::ERROR, " pthread_getschedparam error!");
        // 0 is a valid priority, so failure needs -1.
        return -1;
    }
    LOGGER_LOG(qktools::TRACE, " pthread_setschedparam ok threadParameter.sched_priority = %d!",
               tParam.sched_priority);
    return tParam.sched_priority;
}

// Returns 1 once the signal is sent, without waiting for the thread; m_bStarted stays set.
int CLogThread::InternalTerminate()
{
    try
    {
        if (!m_bStarted || LogThreadCancel(m_lThreadID) != 0)
        {
            m_nState = LOG_THREAD_STATE_CANCEL;
            m_nLastError = LOG_THREAD_ERR_CANCEL;
            LOGGER_LOG(qktools::ERROR, " pthread_cancel m_lThreadID = %ld error ", static_cast<long>(m_lThreadID));
            if (qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger())
                pLog->Flush();
            return 0;
        }
        LOGGER_LOG(qktools::DEBUG, " pthread_cancel m_lThreadID = %ld OK ", static_cast<long>(m_lThreadID));
        return 1;
    }
    catch (...)
    {
        // No memory for the flush's warning line: the cancel's answer stands as it is.
        return Crashed(__func__, 0);
    }
}

void CLogThread::InternalExit()
{
    LOGGER_LOG(qktools::TRACE, " Exit begin");
    // Set first, because pthread_exit does not return.
    m_nState = LOG_THREAD_STATE_EXIT;
    ::pthread_exit(nullptr);
}

int LogThreadCancel(pthread_t tThread)
{
    return ::pthread_kill(tThread, SIGUSR1);
}

// The old state can be passed back to restore the mask: with SIGUSR1 unblocked, a call with 0
// blocks it and reports 1, and a later call with 1 unblocks it.
int LogThreadSetCancelState(int nState, int* pnOldState)
{
    sigset_t tSet;
    sigset_t tOld;
    sigemptyset(&tSet);
    // Emptied beforehand so that the set is defined even if pthread_sigmask fails; the old state
    // then reads 1.
    sigemptyset(&tOld);
    sigaddset(&tSet, SIGUSR1);
    const int nRet = ::pthread_sigmask(nState == 0 ? SIG_BLOCK : SIG_UNBLOCK, &tSet, &tOld);
    if (pnOldState)
        *pnOldState = sigismember(&tOld, SIGUSR1) == 1 ? 0 : 1;
    return nRet;
}
