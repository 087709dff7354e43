#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "packet/task.h"

namespace {

class CCountingTask : public CTask
{
public:
    CCountingTask(int nPriority, void* pvData, char* pcName, int& nRuns, int& nDestroyed)
        : CTask(nPriority, pvData, pcName), m_nRuns(nRuns), m_nDestroyed(nDestroyed) {}
    ~CCountingTask() override { ++m_nDestroyed; }
    void Run() override { ++m_nRuns; }

private:
    int& m_nRuns;
    int& m_nDestroyed;
};

TEST(Task, OwnsNameAndDataAndLeavesThroughDestroy)
{
    int nRuns = 0;
    int nDestroyed = 0;
    char* pcName = static_cast<char*>(std::malloc(8));
    std::strcpy(pcName, "chunk");
    CTask* pTask = new CCountingTask(7, std::malloc(64), pcName, nRuns, nDestroyed);   // leak checkers see both
    EXPECT_EQ(pTask->GetPriority(), 7);
    EXPECT_STREQ(pTask->GetTaskName(), "chunk");
    pTask->SetTaskName("renamed");
    EXPECT_STREQ(pTask->GetTaskName(), "renamed");
    pTask->SetTaskName(nullptr);
    EXPECT_EQ(pTask->GetTaskName(), nullptr);
    pTask->Run();
    CTask::DestroyTask(pTask);
    EXPECT_EQ(nRuns, 1);
    EXPECT_EQ(nDestroyed, 1);
    CTask::DestroyTask(nullptr);
}

TEST(Task, CreationTimeFollowsTheWallClock)
{
    int nRuns = 0;
    int nDestroyed = 0;
    const int64_t lBefore = CTask::CurrentTimeMillis();
    CCountingTask oFirst(0, nullptr, nullptr, nRuns, nDestroyed);
    CCountingTask oSecond(0, nullptr, nullptr, nRuns, nDestroyed);
    const int64_t lAfter = CTask::CurrentTimeMillis();
    EXPECT_LE(lBefore, oFirst.GetCreateTime());
    EXPECT_LE(oFirst.GetCreateTime(), oSecond.GetCreateTime());
    EXPECT_LE(oSecond.GetCreateTime(), lAfter);
}

} // namespace
