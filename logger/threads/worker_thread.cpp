#include "threads/worker_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "driver/DriverNode.h"
#include "logger_log.h"
#include "loss_report.h"
#include "packet/task.h"
#include "threads/logger_swap.h"
#include "driver/LogRing.h"
#include "tools_logger.h"

namespace {

// Heap order: the top is the earliest task. The heap is not stable: without the sequence
// number two chunks of a core made in one millisecond could be written the wrong way round.
bool LaterTask(const CTask* pA, const CTask* pB) noexcept
{
    if (pA->GetCreateTime() != pB->GetCreateTime())
        return pA->GetCreateTime() > pB->GetCreateTime();
    return pA->GetSeq() > pB->GetSeq();
}

void FlushDefaultLog() noexcept
{
    if (qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger())
        pLog->Flush();
}

// Flushes the loggers of ids [0, nIdEnd) with nId % nStride == nFirst.
void FlushCoreLogs(int nIdEnd, int nFirst, int nStride)
{
    std::shared_lock lk(LoggerSwapMutex());
    qktools::CLog4CxxManager* pManager = qktools::CLog4CxxManager::GetInstance();
    for (int nId = nFirst; nId < nIdEnd; nId += nStride)
    {
        if (qktools::CBrelinLog4Cxx* pLog = pManager->GetLogger(nId))
            pLog->Flush();
    }
}

} // namespace

CWorkerThread::CWorkerThread()
{
    // Room for the most a queue holds after a push: a push then cannot fail once its chunk was
    // read from the card.
    m_TaskList.reserve(LOG_WORKER_QUEUE_KEEP + 1);
}

CWorkerThread::~CWorkerThread()
{
    for (CTask* pTask : m_TaskList)
        CTask::DestroyTask(pTask);
}

void CWorkerThread::Run()
{
    LOGGER_LOG(qktools::TRACE, " CWorkerThread::Run ");
    // Named so that an operator (top -H) or a test can tell the workers from the poll threads.
    (void)::pthread_setname_np(::pthread_self(), "qkl-worker");
    m_pInFlight.store(&qktools::qktools_request_in_flight());
    Process();
    m_bRunEnded.store(true);
    if (m_fnEnded)
        m_fnEnded();
    LOGGER_LOG(qktools::TRACE, " CWorkerThread::end ");
}

uint32_t CWorkerThread::RequestInFlight() const noexcept
{
    const std::atomic<uint32_t>* pInFlight = m_pInFlight.load();
    return pInFlight ? pInFlight->load() : 0;
}

void CWorkerThread::SetRoute(int nIndex, int nWorkers) noexcept
{
    m_nIndex = nIndex;
    m_nWorkers = std::max(nWorkers, 1);
}

void CWorkerThread::SetIsEndState(bool bEnd)
{
    {
        std::lock_guard lk(m_mtxQueue);   // under the lock: a worker about to wait cannot miss it
        m_bEnd = bEnd;
        m_bParked = false;
    }
    m_TaskCond.notify_all();
}

int CWorkerThread::AddTask(CTask* pTask, bool bWake)
{
    bool bQueued = false;
    try
    {
        LOGGER_LOG(qktools::TRACE, " begin");
        if (!pTask)
        {
            LOGGER_LOG(qktools::ERROR, " pTask is null,error.");
            return 0;
        }
        LOGGER_LOG(qktools::INFO, " AddTask task = %p", static_cast<void*>(pTask));
        std::unique_lock lk(m_mtxQueue);
        if (m_bEnd)
        {
            lk.unlock();
            LOGGER_LOG(qktools::INFO, " CWorkerThread is end,no process task,");
            DropTask(pTask, "its worker had ended");
            return 0;
        }
        if (m_nReserved > 0)
            --m_nReserved;
        CheckDropTask();
        PushLocked(pTask);
        bQueued = true;
        const size_t nSize = m_TaskList.size();
        const bool bNotify = nSize == 1 && bWake;
        if (bNotify)
            m_bParked = false;
        lk.unlock();
        if (bNotify)
        {
            LOGGER_LOG(qktools::DEBUG, " m_TaskCond.Signal");
            m_TaskCond.notify_one();
        }
        LOGGER_LOG(qktools::WARN, " m_TaskList.size = %d end ", static_cast<int>(nSize));
    }
    catch (...)
    {
        // No memory for the queue's slot: a task never queued is dropped and said lost, and the producer goes on.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        if (!bQueued)
            DropTask(pTask, ThrownWhy(std::current_exception()).c_str());
    }
    return 0;
}

void CWorkerThread::DropTask(CTask* pTask, const char* pcWhy) noexcept
{
    if (!pTask)
        return;
    // The poll reads on after a chunk it handed on, and the core's next filed chunk gives the card
    // a read position past it: its bytes are lost.
    if (const int64_t nBytes = pTask->GetDataBytes(); nBytes > 0)
        CLossReport::GetInstance()->Report(pTask->GetPriority(), LOSS_FAILED, nBytes, pcWhy);
    CTask::DestroyTask(pTask);
}

void CWorkerThread::Wake()
{
    {
        // Under the lock: a worker between its test of the queue and its wait cannot miss it.
        std::lock_guard lk(m_mtxQueue);
        if (m_TaskList.empty())
            return;
        m_bParked = false;
    }
    m_TaskCond.notify_one();
}

bool CWorkerThread::TryReserve()
{
    std::lock_guard lk(m_mtxQueue);
    if (m_TaskList.size() + m_nReserved > LOG_WORKER_QUEUE_KEEP)
    {
        m_bRefused = true;
        return false;
    }
    ++m_nReserved;
    return true;
}

void CWorkerThread::CancelReserve()
{
    std::lock_guard lk(m_mtxQueue);
    if (m_nReserved > 0)
        --m_nReserved;
}

void CWorkerThread::PushLocked(CTask* pTask)
{
    if (const auto it = m_mapPendingLost.find(pTask->GetPriority()); it != m_mapPendingLost.end())
    {
        pTask->AddLostLen(it->second);
        m_mapPendingLost.erase(it);
    }
    m_TaskList.push_back(pTask);
    std::push_heap(m_TaskList.begin(), m_TaskList.end(), LaterTask);
}

int CWorkerThread::CheckDropTask()
{
    try
    {
        if (m_TaskList.size() <= LOG_WORKER_QUEUE_KEEP)
            return 0;
        int64_t nSum = 0;
        std::map<int, int64_t> mapLost;   // by core: a loss is reported by that core's next chunk
        while (m_TaskList.size() > LOG_WORKER_QUEUE_KEEP)
        {
            std::pop_heap(m_TaskList.begin(), m_TaskList.end(), LaterTask);
            CTask* pTask = m_TaskList.back();
            m_TaskList.pop_back();
            const int nPriority = pTask->GetPriority();
            const int64_t nBytes = pTask->GetDroppedBytes();
            nSum += nBytes;
            // Said and freed before anything that may throw: a drop is never lost unsaid.
            CLossReport::GetInstance()->Report(nPriority, LOSS_DROPPED, pTask->GetDataBytes());
            LOGGER_LOG(qktools::ERROR, " pDecodeTask->Destroy() %p.nLostLen = %lld ", static_cast<void*>(pTask),
                       static_cast<long long>(nSum));
            FlushDefaultLog();
            CTask::DestroyTask(pTask);
            mapLost[nPriority] += nBytes;
            T_DROP_STAT& tStat = m_mapDropStat[nPriority];
            ++tStat.nTasks;
            tStat.nBytes += nBytes;
            LOGGER_LOG(qktools::ERROR, " drop ctask[%d] nLostlen = %lld nQueueSize = %d,", nPriority,
                       static_cast<long long>(nSum), static_cast<int>(m_TaskList.size()));
            FlushDefaultLog();
        }
        for (const auto& [nPriority, nLost] : mapLost)
        {
            if (nLost <= 0)
                continue;
            CTask* pEarliest = nullptr;
            for (CTask* pTask : m_TaskList)
            {
                if (pTask->GetPriority() == nPriority && (!pEarliest || LaterTask(pEarliest, pTask)))
                    pEarliest = pTask;
            }
            if (pEarliest)
                pEarliest->AddLostLen(nLost);
            else
                m_mapPendingLost[nPriority] += nLost;
        }
        return static_cast<int>(std::min<int64_t>(nSum, INT32_MAX));
    }
    catch (...)
    {
        // No memory for a drop's count: each dropped task was said as it went; only the sum is unknown (-1).
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}

CTask* CWorkerThread::GetTask()
{
    try
    {
        std::unique_lock lk(m_mtxQueue);
        LOGGER_LOG(qktools::TRACE, " CWorkerThread::GetTask nQueueSize = %d", static_cast<int>(m_TaskList.size()));
        if (m_TaskList.empty())
            return nullptr;
        std::pop_heap(m_TaskList.begin(), m_TaskList.end(), LaterTask);
        CTask* pTask = m_TaskList.back();
        m_TaskList.pop_back();
        // Half empty before the producers are called back: they then read a batch per pass, not
        // one chunk for every chunk written.
        const bool bRoom = m_bRefused && m_TaskList.size() + m_nReserved <= LOG_WORKER_QUEUE_ROOM;
        if (bRoom)
            m_bRefused = false;
        lk.unlock();
        if (bRoom && m_fnRoom)
        {
            try
            {
                m_fnRoom();
            }
            catch (...)
            {
                // the task is taken: it is run all the same; the producers find room at their pause
                LOGGER_LOG(qktools::ERROR, " the function crash !");
            }
        }
        return pTask;
    }
    catch (...)
    {
        // A lock that fails (std::system_error): no task is taken, and the worker looks again at its next wake.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return nullptr;
    }
}

void CWorkerThread::ProTask()
{
    CTask* pTask = GetTask();
    if (!pTask)
    {
        LOGGER_LOG(qktools::WARN, " pTask in null!");
        return;
    }
    try
    {
        const auto tStart = std::chrono::steady_clock::now();
        m_nRunningCore.store(pTask->GetPriority());
        pTask->Run();
        const auto nUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tStart);
        LOGGER_LOG(qktools::WARN, " ProTask %p in %d us!", static_cast<void*>(pTask), static_cast<int>(nUs.count()));
    }
    catch (...)
    {
        // A chunk task says what its own failures lose; one that throws has filed none of its bytes.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        if (const int64_t nBytes = pTask->GetDataBytes(); nBytes > 0)
            CLossReport::GetInstance()->Report(pTask->GetPriority(), LOSS_WRITE, nBytes,
                                               ThrownWhy(std::current_exception()).c_str());
    }
    m_nRunningCore.store(-1);
    CTask::DestroyTask(pTask);
}

void CWorkerThread::WaitQueue(int nMs)
{
    try
    {
        std::unique_lock lk(m_mtxQueue);
        int nWakes = 0;
        bool bWaited = false;
        while (m_TaskList.empty() && !m_bEnd)
        {
            bWaited = true;
            const auto tStart = std::chrono::steady_clock::now();
            m_bParked = true;
            if (nMs > 0)
                m_TaskCond.wait_for(lk, std::chrono::milliseconds(nMs));
            else
                m_TaskCond.wait(lk);
            m_bParked = false;
            const auto nUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tStart);
            LOGGER_LOG(qktools::WARN, " m_TaskCond.Wait end  nTime = %d us", static_cast<int>(nUs.count()));
            if (++nWakes % 2 == 0)
            {
                lk.unlock();   // producers are not held up by file I/O
                FlushOwnCoreLogs();
                lk.lock();
            }
        }
        if (bWaited && !m_TaskList.empty())
            ++m_nWakes;
    }
    catch (...)
    {
        // A lock that fails (std::system_error) ends the wait early: the worker looks at its queue.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}

void CWorkerThread::Process()
{
    LOGGER_LOG(qktools::DEBUG, " CWorkerThread.Processk begin  ");
    while (!m_bEnd)
    {
        WaitQueue(LOG_WORKER_WAIT_MS);
        if (m_bEnd)
        {
            LOGGER_LOG(qktools::DEBUG, " m_TaskCond.Wait end  ");
            break;
        }
        ProTask();
    }
    // The pool ends the poll threads before it sets any end flag: the queued chunks are filed and
    // their read positions given back before the worker ends, so that the next run reads on after
    // them.
    while (GetQueueSize() > 0)
        ProTask();
    LOGGER_LOG(qktools::DEBUG, " CWorkerThread.Processk end  ");
}

size_t CWorkerThread::GetQueueSize()
{
    std::lock_guard lk(m_mtxQueue);
    return m_TaskList.size();
}

T_DROP_STAT CWorkerThread::GetDropStat(int nPriority)
{
    std::lock_guard lk(m_mtxQueue);
    const auto it = m_mapDropStat.find(nPriority);
    return it == m_mapDropStat.end() ? T_DROP_STAT{0, 0} : it->second;
}

// Only this worker writes to the loggers of its cores, so flushing them here cannot meet a
// rotation of the same logger on another thread. Every core's logger id is its core index.
void CWorkerThread::FlushOwnCoreLogs()
{
    try
    {
        FlushCoreLogs(CLoggerApp::GetInstance()->GetCoreNum(), m_nIndex, m_nWorkers);
    }
    catch (...)
    {
        // A lock that fails, or no memory for a flush's warning: the lines stay buffered; a worker has none to tell.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}

void CWorkerThread::FlushAllCoreLogs(int nFamily)
{
    try
    {
        const int nPerDie = static_cast<int>(qktools::LogRingFamily(qktools::BoardFamily(nFamily)).nCores);
        const int nIdEnd = CLoggerApp::GetInstance()->GetDieNum() * nPerDie;
        // Other workers write and rotate these loggers on their own threads: held exclusively,
        // the swap lock keeps every writer out while their files are flushed.
        std::unique_lock lk(LoggerSwapMutex());
        qktools::CLog4CxxManager* pManager = qktools::CLog4CxxManager::GetInstance();
        for (int nId = 0; nId < nIdEnd; ++nId)
        {
            if (qktools::CBrelinLog4Cxx* pLog = pManager->GetLogger(nId))
                pLog->Flush();
        }
    }
    catch (...)
    {
        // A lock that fails, or no memory for a flush's warning: the lines stay buffered; the stop goes on.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
    }
}
