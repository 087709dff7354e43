#include "threads/thread_manage.h"

#include <chrono>

#include "logger_log.h"

namespace {
constexpr int kRunWaits = 101;
constexpr auto kRunWaitStep = std::chrono::milliseconds(500);
} // namespace

int CThreadManage::Init(int nThreadNum, bool bDetach, CLogThreadPool::PollLoop fnPoll)
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  begin");
        if (m_bIsInitialized)
        {
            LOGGER_LOG(qktools::ERROR, " initialized is areadly .return false!");
            return 0;
        }
        // A pool left by an earlier failed start would otherwise keep its threads for ever.
        delete m_pThreadPool;
        m_pThreadPool = nullptr;   // not left dangling should the next allocation fail
        m_pThreadPool = new CLogThreadPool(nThreadNum, bDetach, std::move(fnPoll));
        if (!m_pThreadPool->Started())
        {
            LOGGER_LOG(qktools::ERROR, "  a thread of the pool could not be started");
            return 0;
        }
        // Woken by the first poll thread, not polled: the start is not held up by a sleep.
        if (!m_pThreadPool->IsRun())
            LOGGER_LOG(qktools::TRACE, "  threadpool is  not  work ,please wait for 500ms.");
        if (!m_pThreadPool->WaitRun(kRunWaits * kRunWaitStep))
        {
            LOGGER_LOG(qktools::ERROR, "  threadpool is  failed,end m_bIsInitialized = %d",
                       static_cast<int>(m_bIsInitialized));
            return 0;
        }
        m_bIsInitialized = true;
        LOGGER_LOG(qktools::TRACE, "  end m_bIsInitialized = %d", static_cast<int>(m_bIsInitialized));
        return 1;
    }
    catch (const std::bad_alloc&)
    {
        LOGGER_LOG(qktools::ERROR, " create thread pool failed!");
        return 0;
    }
    catch (...)
    {
        // Anything else the pool's start throws: answered 0, as a pool that did not start.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

int CThreadManage::DeInit()
{
    try
    {
        LOGGER_LOG(qktools::TRACE, " CThreadManage::DeInit begin");
        const bool bWasInitialized = m_bIsInitialized;
        m_bIsInitialized = false;
        delete m_pThreadPool;   // its destructor ends the poll threads, then the workers
        m_pThreadPool = nullptr;
        if (!bWasInitialized)
        {
            LOGGER_LOG(qktools::WARN, " the operator is areadly .return false!");
            return 0;
        }
        LOGGER_LOG(qktools::TRACE, " CThreadManage::DeInit end");
        return 1;
    }
    catch (...)
    {
        // The pool's destructor joins threads and may meet a failed join: answered 0, the caller's teardown goes on.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

std::vector<T_STUCK_THREAD> CThreadManage::DeInitBefore(std::chrono::steady_clock::time_point tUntil,
                                                        std::chrono::steady_clock::duration tFileGrace)
{
    if (m_pThreadPool)
    {
        std::vector<T_STUCK_THREAD> vStuck = m_pThreadPool->StopWithin(tUntil, tFileGrace);
        if (!vStuck.empty())
        {
            m_pThreadPool = nullptr;   // still used by the threads left: never deleted
            m_bIsInitialized = false;
            return vStuck;
        }
    }
    (void)DeInit();
    return {};
}

void CThreadManage::TerminateAll()
{
    LOGGER_LOG(qktools::DEBUG, " CThreadManage::TerminateAll begin");
    if (m_pThreadPool)
    {
        LOGGER_LOG(qktools::INFO, "  the threadpool terminate.");
        m_pThreadPool->TerminateAll();
    }
    LOGGER_LOG(qktools::DEBUG, " CThreadManage::TerminateAll end");
}
