#include <gtest/gtest.h>

#include <new>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "packet/task.h"
#include "threads/thread_manage.h"
#include "threads/thread_pool.h"
#include "threads/worker_thread.h"
#include "tools_logger.h"

namespace {

constexpr auto kGenerousBound = std::chrono::seconds(30);   // only a hang fails it

struct T_RAN
{
    int nPriority;
    int64_t nLostLen;
    pthread_t tThread;
    uint64_t nSeq;
};

// What the probe tasks did: the ones run, in order, and how many were destroyed.
struct CProbeLog
{
    std::mutex mtx;
    std::vector<T_RAN> vecRan;
    int nDestroyed = 0;
};

class CProbeTask : public CTask
{
public:
    CProbeTask(CProbeLog& oLog, int nPriority, int64_t lCreateTime, int64_t nReadLen = 0, int64_t nLostLen = 0,
               std::latch* pDone = nullptr)
        : CTask(nPriority, nullptr, nullptr), m_oLog(oLog), m_nReadLen(nReadLen), m_nLostLen(nLostLen), m_pDone(pDone)
    {
        m_lCreateTime = lCreateTime;
    }
    ~CProbeTask() override
    {
        std::lock_guard lk(m_oLog.mtx);
        ++m_oLog.nDestroyed;
    }
    void Run() override
    {
        {
            std::lock_guard lk(m_oLog.mtx);
            m_oLog.vecRan.push_back({m_nPriority, m_nLostLen, CLogThread::Self(), GetSeq()});
        }
        if (m_pDone)
            m_pDone->count_down();
    }
    int64_t GetDroppedBytes() const noexcept override { return m_nReadLen + m_nLostLen; }
    void AddLostLen(int64_t nBytes) noexcept override { m_nLostLen += nBytes; }

private:
    CProbeLog& m_oLog;
    int64_t m_nReadLen;
    int64_t m_nLostLen;
    std::latch* m_pDone;
};

// Runs what is queued on the calling thread.
void Drain(CWorkerThread& oWorker)
{
    while (oWorker.GetQueueSize() > 0)
        oWorker.ProTask();
}

TEST(WorkerQueue, EarliestTaskRunsFirst)
{
    CProbeLog oLog;
    CWorkerThread oWorker;   // never started: the test runs its queue
    for (const int64_t lTime : {30, 10, 20, 5})
        oWorker.AddTask(new CProbeTask(oLog, static_cast<int>(lTime), lTime));
    Drain(oWorker);
    std::vector<int> vecOrder;
    for (const T_RAN& tRan : oLog.vecRan)
        vecOrder.push_back(tRan.nPriority);
    EXPECT_EQ(vecOrder, (std::vector<int>{5, 10, 20, 30}));
    EXPECT_EQ(oLog.nDestroyed, 4);
}

// A busy core is re-polled at once, so two of its chunks can be made in one millisecond: they must
// still run in the order they were made, which is their ring order.
TEST(WorkerQueue, TasksOfOneMillisecondRunInTheOrderMade)
{
    CProbeLog oLog;
    CWorkerThread oWorker;
    std::vector<uint64_t> vecMade;
    for (int i = 0; i < 100; ++i)
    {
        auto* pTask = new CProbeTask(oLog, i % 3, 42);
        vecMade.push_back(pTask->GetSeq());
        oWorker.AddTask(pTask);
    }
    oWorker.AddTask(new CProbeTask(oLog, 7, 41));   // an earlier millisecond still comes first
    Drain(oWorker);
    ASSERT_EQ(oLog.vecRan.size(), 101u);
    EXPECT_EQ(oLog.vecRan[0].nPriority, 7);
    std::vector<uint64_t> vecRun;
    for (size_t i = 1; i < oLog.vecRan.size(); ++i)
        vecRun.push_back(oLog.vecRan[i].nSeq);
    EXPECT_EQ(vecRun, vecMade);
}

// A full queue whose earliest task (core 4, 4096 bytes, 1000 already lost) is dropped by one more push.
struct T_DROP_CASE
{
    const char* pcName;
    int nSecondCore;   // core of the task right behind the dropped one
    int nRestCore;     // core of the 99 tasks after that
    int nNewCore;      // core of the pushed task
};

const T_DROP_CASE kaDropCases[] = {
    {"LossGoesToTheSameCoresNextTask", 4, 4, 4},
    {"OtherCoresLossIsKept", 0, 4, 0},            // core 0's own loss must not be replaced
    {"NoTaskOfTheCoreLeftCarriesToItsNext", 0, 0, 0},
    {"NewTaskIsTheCoresNext", 0, 0, 4},
};

class CDropTest : public ::testing::TestWithParam<T_DROP_CASE>
{
};

TEST_P(CDropTest, EarliestDroppedCountedAndAddedToItsCore)
{
    const T_DROP_CASE& tCase = GetParam();
    CProbeLog oLog;
    CWorkerThread oWorker;
    oWorker.AddTask(new CProbeTask(oLog, 4, 1, 4096, 1000));
    oWorker.AddTask(new CProbeTask(oLog, tCase.nSecondCore, 2, 64, 7));
    for (int i = 0; i < 99; ++i)
        oWorker.AddTask(new CProbeTask(oLog, tCase.nRestCore, 3 + i, 64));
    ASSERT_EQ(oWorker.GetQueueSize(), 101u);
    EXPECT_EQ(oLog.nDestroyed, 0);

    oWorker.AddTask(new CProbeTask(oLog, tCase.nNewCore, 1000, 64));
    EXPECT_EQ(oWorker.GetQueueSize(), 101u);
    EXPECT_EQ(oLog.nDestroyed, 1);
    const T_DROP_STAT tStat = oWorker.GetDropStat(4);
    EXPECT_EQ(tStat.nTasks, 1);
    EXPECT_EQ(tStat.nBytes, 5096);
    EXPECT_EQ(oWorker.GetDropStat(0).nTasks, 0);

    Drain(oWorker);
    oWorker.AddTask(new CProbeTask(oLog, 4, 2000, 64));   // a later chunk of core 4
    Drain(oWorker);
    ASSERT_EQ(oLog.vecRan.size(), 102u);
    EXPECT_EQ(oLog.vecRan[0].nPriority, tCase.nSecondCore);
    bool bCore4Seen = false;
    for (size_t i = 0; i < oLog.vecRan.size(); ++i)
    {
        const T_RAN& tRan = oLog.vecRan[i];
        const int64_t nOwn = i == 0 ? 7 : 0;
        const bool bFirstOfCore4 = tRan.nPriority == 4 && !bCore4Seen;
        bCore4Seen = bCore4Seen || tRan.nPriority == 4;
        EXPECT_EQ(tRan.nLostLen, nOwn + (bFirstOfCore4 ? 5096 : 0)) << "task " << i << " of core " << tRan.nPriority;
    }
}

INSTANTIATE_TEST_SUITE_P(Drop, CDropTest, ::testing::ValuesIn(kaDropCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A producer that reserves before it reads never makes the queue drop: places held by chunks
// still being read count as queued, and the producer hears of room once half the queue is free.
TEST(WorkerQueue, ReservedPlacesBoundTheQueueWithoutDropping)
{
    CProbeLog oLog;
    CWorkerThread oWorker;
    int nRoomCalls = 0;
    oWorker.SetRoomCallback([&nRoomCalls] { ++nRoomCalls; });
    for (int i = 0; i < 90; ++i)
    {
        ASSERT_TRUE(oWorker.TryReserve());
        oWorker.AddTask(new CProbeTask(oLog, i % 5, i, 4096));
    }
    int nHeld = 0;
    while (oWorker.TryReserve())
        ++nHeld;
    EXPECT_EQ(nHeld, 11) << "90 queued and 11 reserved fill the 101 places";
    oWorker.CancelReserve();
    EXPECT_TRUE(oWorker.TryReserve()) << "a place given back is free again";
    EXPECT_FALSE(oWorker.TryReserve());
    for (int i = 0; i < nHeld; ++i)
        oWorker.AddTask(new CProbeTask(oLog, i % 5, 100 + i, 4096));
    EXPECT_EQ(oWorker.GetQueueSize(), 101u);
    EXPECT_EQ(oLog.nDestroyed, 0) << "nothing was dropped";
    EXPECT_FALSE(oWorker.TryReserve());

    while (oWorker.GetQueueSize() > LOG_WORKER_QUEUE_ROOM + 1)
        oWorker.ProTask();
    EXPECT_EQ(nRoomCalls, 0) << "no call before half the queue is free";
    oWorker.ProTask();
    EXPECT_EQ(nRoomCalls, 1);
    EXPECT_TRUE(oWorker.TryReserve());
    Drain(oWorker);
    EXPECT_EQ(nRoomCalls, 1) << "one call for each refusal";
    EXPECT_EQ(oLog.vecRan.size(), 101u);
}

// The call that tells the producers of room comes after a task was taken off the queue: one that
// throws leaves that task to run all the same.
TEST(WorkerQueue, RoomCallThatThrowsLosesNoTask)
{
    CProbeLog oLog;
    CWorkerThread oWorker;
    int nRoomCalls = 0;
    oWorker.SetRoomCallback([&nRoomCalls] {
        ++nRoomCalls;
        throw std::bad_alloc();
    });
    for (int i = 0; i < 101; ++i)
    {
        ASSERT_TRUE(oWorker.TryReserve());
        oWorker.AddTask(new CProbeTask(oLog, i % 5, i, 4096));
    }
    EXPECT_FALSE(oWorker.TryReserve());
    Drain(oWorker);
    EXPECT_EQ(nRoomCalls, 1);
    EXPECT_EQ(oLog.vecRan.size(), 101u);
    EXPECT_EQ(oLog.nDestroyed, 101);
}

TEST(WorkerQueue, EndedWorkerRefusesTasks)
{
    CProbeLog oLog;
    CWorkerThread oWorker;
    oWorker.SetIsEndState(true);
    oWorker.AddTask(new CProbeTask(oLog, 0, 1));
    EXPECT_EQ(oWorker.GetQueueSize(), 0u);
    EXPECT_EQ(oLog.nDestroyed, 1);
}

// A pass over many cores with little new data hands their chunks on without a wake-up each: the
// waiting worker is woken once for all of them, when the pass ends, and runs every one. Each chunk
// is handed on while the worker waits unwoken, so that a wake-up for any one of them is one more.
TEST(ThreadPool, ChunksHandedOnTogetherWakeTheWorkerOnce)
{
    constexpr int kChunks = 20;
    CProbeLog oLog;
    std::latch oFirst(1);
    std::latch oDone(kChunks);
    CLogThreadPool oPool(1, true);
    ASSERT_TRUE(oPool.EnterRun());
    oPool.AddTask(new CProbeTask(oLog, 0, 1, 0, 0, &oFirst));   // the worker runs, then waits again
    oFirst.wait();
    CWorkerThread& oWorker = *oPool.GetWorker(0);
    const uint64_t nWakes = oWorker.WakeCount();
    for (int i = 0; i < kChunks; ++i)
    {
        const auto tGiveUp = std::chrono::steady_clock::now() + kGenerousBound;
        while (!oWorker.IsParked() && std::chrono::steady_clock::now() < tGiveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(oWorker.IsParked());
        oPool.AddTask(new CProbeTask(oLog, 0, 2 + i, 64, 0, &oDone), /*bWake=*/false);
    }
    oPool.WakeWorkers();
    oDone.wait();
    EXPECT_EQ(oWorker.WakeCount() - nWakes, 1u);
}

TEST(ThreadPool, RoutesByCoreIndexModuloWorkers)
{
    CProbeLog oLog;
    std::latch oDone(4);
    {
        CLogThreadPool oPool(4, true);
        ASSERT_TRUE(oPool.EnterRun());
        for (const int nCore : {0, 4, 8, 5})
            oPool.AddTask(new CProbeTask(oLog, nCore, nCore, 0, 0, &oDone));
        oDone.wait();
        std::map<int, pthread_t> mapWorker;
        for (int i = 0; i < 4; ++i)
            mapWorker[i] = oPool.GetWorker(i)->GetThreadId();
        {
            std::lock_guard lk(oLog.mtx);
            for (const T_RAN& tRan : oLog.vecRan)
                EXPECT_TRUE(::pthread_equal(tRan.tThread, mapWorker[tRan.nPriority % 4])) << "core " << tRan.nPriority;
        }

        ASSERT_EQ(oPool.StopThread(), 1);
        oPool.AddTask(new CProbeTask(oLog, 1, 1));   // after the stop: destroyed at once
        std::lock_guard lk(oLog.mtx);
        EXPECT_EQ(oLog.nDestroyed, 5);
    }
    EXPECT_EQ(oLog.vecRan.size(), 4u);
}

// A poll thread may be reading a core when the stop begins: the read position is then already on
// the card, so the chunk it hands on afterwards must still be run, not refused.
TEST(ThreadPool, ChunkHandedOnDuringTheStopIsRun)
{
    CProbeLog oLog;
    auto* pPool = new CLogThreadPool(2, true);
    ASSERT_EQ(pPool->StartPollThread([&] {
        if (!pPool->EnterRun())
            return;
        while (pPool->WaitPollPause(std::chrono::milliseconds(1)))
        {
        }
        pPool->AddTask(new CProbeTask(oLog, 3, CTask::CurrentTimeMillis(), 16));   // the stop has begun
    }),
              1);
    ASSERT_TRUE(pPool->WaitRun(kGenerousBound));
    std::future<void> oStop = std::async(std::launch::async, [pPool] { delete pPool; });
    ASSERT_EQ(oStop.wait_for(kGenerousBound), std::future_status::ready);
    std::lock_guard lk(oLog.mtx);
    ASSERT_EQ(oLog.vecRan.size(), 1u);
    EXPECT_EQ(oLog.vecRan[0].nPriority, 3);
    EXPECT_EQ(oLog.nDestroyed, 1);
}

TEST(ThreadPool, RefusesTasksBeforeAPollThreadRuns)
{
    CProbeLog oLog;
    CLogThreadPool oPool(2, true);
    oPool.AddTask(new CProbeTask(oLog, 1, 1));
    EXPECT_EQ(oLog.nDestroyed, 1);
    EXPECT_TRUE(oLog.vecRan.empty());
}

// A producer as a poll thread is written: enter, offer a chunk per pass, pause, end on stop.
void Produce(CLogThreadPool& oPool, CProbeLog& oLog, int nCore)
{
    if (!oPool.EnterRun())
        return;
    for (int64_t n = 0; oPool.WaitPollPause(std::chrono::milliseconds(1)); ++n)
        oPool.AddTask(new CProbeTask(oLog, nCore, CTask::CurrentTimeMillis(), 16));
}

struct T_STOP_CASE
{
    const char* pcName;
    int nProducers;
    bool bLateStart;   // producers begin only once the stop is under way
};

const T_STOP_CASE kaStopCases[] = {
    {"IdleQueues", 0, false},
    {"RunningProducers", 3, false},
    {"LateProducers", 3, true},
};

class CStopTest : public ::testing::TestWithParam<T_STOP_CASE>
{
};

TEST_P(CStopTest, StopAlwaysEnds)
{
    const T_STOP_CASE& tCase = GetParam();
    CProbeLog oLog;
    std::atomic<bool> bGate{!tCase.bLateStart};
    auto* pPool = new CLogThreadPool(4, true);
    for (int i = 0; i < tCase.nProducers; ++i)
    {
        ASSERT_EQ(pPool->StartPollThread([&, i] {
            while (!bGate)
                std::this_thread::yield();
            Produce(*pPool, oLog, i);
        }),
                  1);
    }
    std::future<void> oStop = std::async(std::launch::async, [pPool] { delete pPool; });
    bGate = true;
    ASSERT_EQ(oStop.wait_for(kGenerousBound), std::future_status::ready);
    std::lock_guard lk(oLog.mtx);
    EXPECT_GE(oLog.nDestroyed, static_cast<int>(oLog.vecRan.size()));   // queued leftovers destroyed too
}

INSTANTIATE_TEST_SUITE_P(Stop, CStopTest, ::testing::ValuesIn(kaStopCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(ThreadManage, InitWaitsForAPollThreadAndDeInitStopsAll)
{
    CLoggerApp* pApp = CLoggerApp::GetInstance();
    ASSERT_EQ(pApp->AddDieInfo(T_LOG_DIE_INFO{}), 0);
    ASSERT_EQ(pApp->AddDieInfo(T_LOG_DIE_INFO{}), 0);
    CProbeLog oLog;
    std::atomic<int> nPollThreads{0};
    CThreadManage* pManage = CThreadManage::GetInstance();
    const auto fnPoll = [&](CLogThreadPool& oPool, T_LOG_DIE_INFO& tDie) {
        ++nPollThreads;
        Produce(oPool, oLog, tDie.nListIndex);
    };
    EXPECT_EQ(pManage->Init(4, true, fnPoll), 1);
    EXPECT_EQ(pManage->Init(4, true, fnPoll), 0);
    EXPECT_EQ(pManage->DeInit(), 1);
    EXPECT_EQ(pManage->DeInit(), 0);
    EXPECT_EQ(pManage->GetThreadPool(), nullptr);
    EXPECT_EQ(nPollThreads, 2);
    pApp->ClearDieList();
}

} // namespace
