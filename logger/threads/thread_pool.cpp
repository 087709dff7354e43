#include "threads/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "driver/DriverNode.h"
#include "logger_log.h"
#include "loss_report.h"
#include "packet/task.h"
#include "packet/task_chunk_buf.h"
#include "threads/thread.h"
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
            pThread->SetEndedCallback([this] {
                {
                    std::lock_guard lk(m_mtx);   // a stop between its test and its wait cannot miss it
                }
                m_cvEnded.notify_all();
            });
            pThread->SetRoomCallback([this] { NoteRoom(); });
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
        // A lock that fails (std::system_error): the pool is not started, and StartError says so.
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
                },
                "dev " + std::to_string(ptDie->nDevId) + " die " + std::to_string(ptDie->nDieId) + ": its log poll"))
                return 0;
        }
        return 1;
    }
    catch (...)
    {
        // No memory for a poll's name or function: the start failed, as for a thread that could not be made.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

int CLogThreadPool::StartPollThread(std::function<void()> fnLoop, std::string strWho)
{
    std::optional<std::list<T_LIVE_POLL>::iterator> oLive;
    try
    {
        std::lock_guard lk(m_mtx);
        if (m_bStopping)
            return 0;
        // Live from before its start: a stop that comes first waits for it as for the others.
        oLive = m_lstLivePolls.insert(m_lstLivePolls.end(), T_LIVE_POLL{std::move(strWho), nullptr});
        m_vecPollThreads.emplace_back([this, fn = std::move(fnLoop), itLive = *oLive] {
            (void)::pthread_setname_np(::pthread_self(), "qkl-poll");
            {
                std::lock_guard lkLive(m_mtx);
                itLive->pInFlight = &qktools::qktools_request_in_flight();
            }
            try
            {
                fn();
            }
            catch (...)
            {
                // The thread's entry: a throw out of it would end the process; the loop says its own failures, this
                // only ends the thread.
                LOGGER_LOG(qktools::ERROR, " the function crash !");
            }
            {
                std::lock_guard lkLive(m_mtx);
                m_lstLivePolls.erase(itLive);
            }
            m_cvEnded.notify_all();
        });
        return 1;
    }
    catch (const std::system_error& e)
    {
        LOGGER_LOG(qktools::ERROR, " StartThread error !");
        m_strStartError = e.code().message();
    }
    catch (...)
    {
        // No memory for the thread's state: no thread was made, answered as one that could not start.
        LOGGER_LOG(qktools::ERROR, " StartThread error !");
        m_strStartError = "unexpected error";
    }
    if (oLive)
    {
        std::lock_guard lk(m_mtx);
        m_lstLivePolls.erase(*oLive);   // no thread came of it
    }
    return 0;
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

void CLogThreadPool::NoteRoom()
{
    {
        std::lock_guard lk(m_mtx);
        ++m_nRoomCount;
    }
    m_cvStop.notify_all();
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
        (void)StopWithin(std::nullopt, std::nullopt);
        return 1;
    }
    catch (...)
    {
        // A join that failed, or no memory mid-stop: 0, as its callers test, and the teardown goes on.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return 0;
    }
}

std::vector<T_STUCK_THREAD> CLogThreadPool::StopWithin(std::optional<std::chrono::steady_clock::time_point> oUntil,
                                                       std::optional<std::chrono::steady_clock::duration> oFileGrace)
{
    LOGGER_LOG(qktools::DEBUG, " pthread_join begin ");
    std::vector<T_STUCK_THREAD> vStuck;
    std::vector<std::thread> vecPoll;
    {
        std::unique_lock lk(m_mtx);
        m_bStopping = true;
        m_bIsRun = false;
        m_cvStop.notify_all();
        const auto fnEnded = [this] { return m_lstLivePolls.empty(); };
        if (oUntil)
            (void)m_cvEnded.wait_until(lk, *oUntil, fnEnded);
        else
            m_cvEnded.wait(lk, fnEnded);
        for (const T_LIVE_POLL& tLive : m_lstLivePolls)
            vStuck.push_back({tLive.strWho, tLive.pInFlight ? tLive.pInFlight->load() : 0});
        // A poll thread left running keeps its thread object, and the storage its note lies in.
        if (vStuck.empty())
            vecPoll.swap(m_vecPollThreads);
    }
    for (std::thread& oThread : vecPoll)
    {
        if (oThread.joinable())
            oThread.join();
    }
    LOGGER_LOG(qktools::DEBUG, " pthread_join end ");
    if (!oUntil)
    {
        TerminateAll();
        return vStuck;
    }
    // The workers file what they hold, also when a poll thread is left: it still looks its worker
    // up should its call return, so the list stays as it is until every thread has ended.
    m_bAccepting = false;
    for (CWorkerThread* pWorker : m_vecWorkers)
        pWorker->SetIsEndState(true);
    const auto tFileBy = std::max(*oUntil, std::chrono::steady_clock::now() + oFileGrace.value_or(std::chrono::seconds(0)));
    {
        std::unique_lock lk(m_mtx);
        (void)m_cvEnded.wait_until(lk, tFileBy, [this] {
            return std::all_of(m_vecWorkers.begin(), m_vecWorkers.end(), [](const CWorkerThread* pWorker) {
                return pWorker->HasEnded() || pWorker->GetState() == LOG_THREAD_STATE_FAILED;
            });
        });
        for (size_t i = 0; i < m_vecWorkers.size(); ++i)
        {
            const CWorkerThread* pWorker = m_vecWorkers[i];
            if (pWorker->HasEnded() || pWorker->GetState() == LOG_THREAD_STATE_FAILED)
                continue;
            const int nCore = pWorker->RunningCore();
            vStuck.push_back({(nCore >= 0 ? CoreText(nCore) + ": its" : "a") + std::string(" log writer (worker ")
                                  + std::to_string(i) + ")",
                              pWorker->RequestInFlight()});
        }
    }
    if (vStuck.empty())
        TerminateAll();
    return vStuck;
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
        // A join that failed, or no memory mid-stop: a teardown from the stop and the destructor must not throw.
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
        // No memory to hand the task on: it is dropped and its bytes said lost, and the poll that made it goes on.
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
