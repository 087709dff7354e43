#include "threads/thread_pool.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "logger_log.h"
#include "loss_report.h"
#include "packet/task.h"
#include "packet/task_chunk_buf.h"
#include "threads/worker_thread.h"
#include "tools_logger.h"

CLogThreadPool::CLogThreadPool() : CLogThreadPool(10, true) {}

CLogThreadPool::CLogThreadPool(int nMaxThreadNum, bool bDetach, PollLoop fnPoll)
    : MaxThreadNum(nMaxThreadNum), m_bDetach(bDetach), m_fnPoll(std::move(fnPoll))
{
    m_bStarted = Init() == 1;
}

CLogThreadPool::~CLogThreadPool()
{
    LOGGER_LOG(qktools::DEBUG, " CLogThreadPool::~CLogThreadPool  B");
    StopThread();
    LOGGER_LOG(qktools::DEBUG, " CLogThreadPool::~CLogThreadPool E");
}

int CLogThreadPool::Init()
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  Init begin MaxThreadNum = %d", MaxThreadNum);
        for (int i = 0; i < MaxThreadNum; ++i)
        {
            auto* pThread = new CWorkerThread();
            pThread->SetRoute(i, MaxThreadNum);
            pThread->SetRoomCallback([this] {
                {
                    std::lock_guard lk(m_mtx);
                    ++m_nRoomCount;
                }
                m_cvStop.notify_all();
            });
            AppendToIdleList(pThread);   // listed first: the stop joins and frees it, started or not
            if (!pThread->Start())
            {
                m_strStartError = std::strerror(pThread->GetCreateError());
                return 0;   // no poll thread: nothing may be read for a worker that is missing
            }
        }
        LOGGER_LOG(qktools::TRACE, "  Init end");
        return StartThread();
    }
    catch (const std::bad_alloc&)
    {
        m_strStartError = std::strerror(ENOMEM);
        return 0;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        m_strStartError = "unexpected error";
        return 0;
    }
}

void CLogThreadPool::AppendToIdleList(CWorkerThread* pThread)
{
    LOGGER_LOG(qktools::DEBUG, " AppendToIdleList.pThread %p begin", static_cast<void*>(pThread));
    std::lock_guard lk(m_mtx);
    m_vecWorkers.push_back(pThread);
    LOGGER_LOG(qktools::DEBUG, " AppendToIdleList.pThread %p end", static_cast<void*>(pThread));
}

int CLogThreadPool::StartThread()
{
    try
    {
        LOGGER_LOG(qktools::TRACE, "  StartThread begin");
        CLoggerApp* pApp = CLoggerApp::GetInstance();
        if (!m_fnPoll)
            return 1;
        for (int i = 0; i < pApp->GetDieNum(); ++i)
        {
            T_LOG_DIE_INFO* ptDie = pApp->GetDieInfo(i);
            if (!ptDie)
                continue;
            // A poll that throws out of its loop no longer collects its die: said with the die.
            if (!StartPollThread([this, ptDie] {
                    try
                    {
                        m_fnPoll(*this, *ptDie);
                    }
                    catch (...)
                    {
                        LOGGER_LOG(qktools::ERROR, " the function crash !");
                        CLossReport::GetInstance()->PollEnded(ptDie->nDevId, ptDie->nDieId,
                                                              ThrownWhy(std::current_exception()).c_str(), -1);
                    }
                }))
                return 0;
        }
        return 1;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

int CLogThreadPool::StartPollThread(std::function<void()> fnLoop)
{
    try
    {
        std::lock_guard lk(m_mtx);
        if (m_bStopping)
            return 0;
        m_vecPollThreads.emplace_back([fn = std::move(fnLoop)] {
            (void)::pthread_setname_np(::pthread_self(), "qkl-poll");
            try
            {
                fn();
            }
            catch (...)
            {
                LOGGER_LOG(qktools::ERROR, " the function crash !");
            }
        });
        return 1;
    }
    catch (const std::system_error& e)
    {
        LOGGER_LOG(qktools::ERROR, " StartThread error !");
        m_strStartError = e.code().message();
        return 0;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " StartThread error !");
        m_strStartError = "unexpected error";
        return 0;
    }
}

bool CLogThreadPool::EnterRun()
{
    {
        std::lock_guard lk(m_mtx);
        if (m_bStopping)
            return false;
        m_bAccepting = true;
        m_bIsRun = true;
    }
    m_cvRun.notify_all();
    return true;
}

bool CLogThreadPool::WaitRun(std::chrono::milliseconds tLimit)
{
    std::unique_lock lk(m_mtx);
    return m_cvRun.wait_for(lk, tLimit, [this] { return m_bIsRun.load(); });
}

uint64_t CLogThreadPool::RoomCount()
{
    std::lock_guard lk(m_mtx);
    return m_nRoomCount;
}

bool CLogThreadPool::WaitRoom(uint64_t nSeen, std::chrono::milliseconds tPause)
{
    std::unique_lock lk(m_mtx);
    m_cvStop.wait_for(lk, tPause, [this, nSeen] { return m_bStopping || m_nRoomCount != nSeen; });
    return !m_bStopping;
}

bool CLogThreadPool::WaitPollPause(std::chrono::milliseconds tPause)
{
    std::unique_lock lk(m_mtx);
    return !m_cvStop.wait_for(lk, tPause, [this] { return m_bStopping; });
}

int CLogThreadPool::StopThread()
{
    try
    {
        LOGGER_LOG(qktools::DEBUG, " pthread_join begin ");
        std::vector<std::thread> vecPoll;
        {
            std::lock_guard lk(m_mtx);
            m_bStopping = true;
            m_bIsRun = false;
            vecPoll.swap(m_vecPollThreads);
        }
        m_cvStop.notify_all();
        for (std::thread& oThread : vecPoll)
        {
            LOGGER_LOG(qktools::TRACE, " StopThread begin thred id = [%ld]", static_cast<long>(oThread.native_handle()));
            if (oThread.joinable())
                oThread.join();
            LOGGER_LOG(qktools::TRACE, " StopThread end thred id = [%ld]", static_cast<long>(oThread.native_handle()));
        }
        LOGGER_LOG(qktools::DEBUG, " pthread_join end ");
        TerminateAll();
        return 1;
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

void CLogThreadPool::TerminateAll()
{
    try
    {
        LOGGER_LOG(qktools::DEBUG, " CLogThreadPool::TerminateAll begin");
        m_bAccepting = false;   // no poll thread is left to offer one
        std::vector<CWorkerThread*> vecWorkers;
        {
            std::lock_guard lk(m_mtx);
            vecWorkers.swap(m_vecWorkers);
        }
        // Every end flag first, so that the workers drain their queues together.
        for (size_t i = 0; i < vecWorkers.size(); ++i)
        {
            LOGGER_LOG(qktools::TRACE, " pWorkThread[%d]->SetIsEndState = true  ", static_cast<int>(i));
            vecWorkers[i]->SetIsEndState(true);
        }
        for (size_t i = 0; i < vecWorkers.size(); ++i)
        {
            LOGGER_LOG(qktools::TRACE, " pWorkThread[%d]->Join() B ", static_cast<int>(i));
            vecWorkers[i]->Join();
            LOGGER_LOG(qktools::TRACE, " pWorkThread[%d]->Join()  E", static_cast<int>(i));
            CLogThread::DestroyThread(vecWorkers[i]);
            LOGGER_LOG(qktools::TRACE, " pWorkThread[%d]->Destroy()  end", static_cast<int>(i));
        }
        CChunkBuf::ReleaseKept();   // a stopped collector holds no chunk memory
        LOGGER_LOG(qktools::DEBUG, " CLogThreadPool::TerminateAll end");
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}

int CLogThreadPool::AddTask(CTask* pTask, bool bWake)
{
    try
    {
        if (!pTask)
        {
            LOGGER_LOG(qktools::ERROR, " pTask is null return !");
            return 0;
        }
        CWorkerThread* pWorker = WorkerFor(pTask->GetPriority());
        if (!pWorker)
        {
            LOGGER_LOG(qktools::ERROR, " m_bIsRun is false,threadpool is no work,destroy the case !");
            CWorkerThread::DropTask(pTask, "the collector's workers had stopped");
            return 0;
        }
        LOGGER_LOG(qktools::WARN, " push %p list.pThread id= %p", static_cast<void*>(pTask), static_cast<void*>(pWorker));
        CTask* pHanded = std::exchange(pTask, nullptr);   // the worker's from here, refused or not
        return pWorker->AddTask(pHanded, bWake);
    }
    catch (...)
    {
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        CWorkerThread::DropTask(pTask, ThrownWhy(std::current_exception()).c_str());
        return 0;
    }
}

void CLogThreadPool::WakeWorkers()
{
    // The list grows only before the poll threads start, and they alone call this.
    for (CWorkerThread* pWorker : m_vecWorkers)
        pWorker->Wake();
}

CWorkerThread* CLogThreadPool::WorkerFor(int nPriority)
{
    if (!m_bAccepting || m_vecWorkers.empty() || MaxThreadNum <= 0)
        return nullptr;
    const int nWorkers = static_cast<int>(std::min<size_t>(static_cast<size_t>(MaxThreadNum), m_vecWorkers.size()));
    int nIndex = nPriority >= 0 ? nPriority % nWorkers : m_nRoundRobin.fetch_add(1) % nWorkers;
    if (nIndex < 0)
        nIndex += nWorkers;
    return m_vecWorkers[static_cast<size_t>(nIndex)];
}

bool CLogThreadPool::ReserveTask(int nPriority)
{
    if (nPriority < 0)
        return true;   // round-robin tasks have no worker of their own to reserve with
    CWorkerThread* pWorker = WorkerFor(nPriority);
    return !pWorker || pWorker->TryReserve();
}

void CLogThreadPool::CancelTask(int nPriority)
{
    if (CWorkerThread* pWorker = nPriority >= 0 ? WorkerFor(nPriority) : nullptr)
        pWorker->CancelReserve();
}

CWorkerThread* CLogThreadPool::GetWorker(int nIndex)
{
    std::lock_guard lk(m_mtx);
    return nIndex >= 0 && static_cast<size_t>(nIndex) < m_vecWorkers.size() ? m_vecWorkers[static_cast<size_t>(nIndex)]
                                                                              : nullptr;
}
