#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "packet/task.h"
#include "threads/worker_thread.h"

namespace {

/// Counts its run; the first one holds the worker until released.
class CCountTask : public CTask
{
public:
    CCountTask(std::atomic<int>& nRan, std::shared_future<void>* pGate) : CTask(0, nullptr, nullptr), m_nRan(nRan), m_pGate(pGate) {}
    void Run() override
    {
        if (m_pGate)
            m_pGate->wait();
        ++m_nRan;
    }

private:
    std::atomic<int>& m_nRan;
    std::shared_future<void>* m_pGate;
};

} // namespace

// A queued chunk's read position is already on the card: ending the worker must not discard it.
TEST(WorkerStop, TasksQueuedBeforeTheEndAreStillRun)
{
    std::atomic<int> nRan{0};
    std::promise<void> oRelease;
    std::shared_future<void> oGate = oRelease.get_future().share();
    CWorkerThread oWorker;
    ASSERT_EQ(oWorker.Start(), 1);
    oWorker.AddTask(new CCountTask(nRan, &oGate));   // the worker sits in this one
    for (int i = 0; i < 3; ++i)
        oWorker.AddTask(new CCountTask(nRan, nullptr));
    oWorker.SetIsEndState(true);
    oRelease.set_value();
    ASSERT_EQ(oWorker.Join(), 1);
    EXPECT_EQ(nRan, 4);
    EXPECT_EQ(oWorker.GetQueueSize(), 0u);
}
