/*
 * Exercises a task's ownership, creation time and destruction, and the recycling of chunk buffers.
 * Tasks report through counters that live in the test body, so the counts can still be read once
 * the task is gone. The buffer test depends on a free list shared through static calls, so it
 * empties that list first to make its exact byte counts hold.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "packet/task.h"
#include "packet/task_chunk_buf.h"

namespace {

class CCountingTask : public CTask
{
public:
    CCountingTask(int nPriority, void* pvData, char* pcName, int& nRuns, int& nDestroyed)
        : CTask(nPriority, pvData, pcName), m_nRuns(nRuns), m_nDestroyed(nDestroyed) {}
    ~CCountingTask() override { ++m_nDestroyed; }
    void Run() override { ++m_nRuns; }

private:
    // Held by reference, so the test's integers must outlive the task; the destructor writes to
    // one of them.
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
    // A null task must be accepted; surviving the call is the whole check.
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
    // The comparisons allow equality because all four readings can fall in the same millisecond.
    EXPECT_LE(lBefore, oFirst.GetCreateTime());
    EXPECT_LE(oFirst.GetCreateTime(), oSecond.GetCreateTime());
    EXPECT_LE(oSecond.GetCreateTime(), lAfter);
}

// Chunk rooms come back for the next chunk of their size, and the free list keeps a bounded amount.
TEST(ChunkBuf, RoomsAreReusedAndTheFreeListIsBounded)
{
    CChunkBuf::ReleaseKept();
    CChunkBuf oSmall = CChunkBuf::Take(100);
    ASSERT_FALSE(oSmall.Empty());
    EXPECT_GE(oSmall.Capacity(), 100u);
    const uint8_t* pucSmall = oSmall.Data();
    oSmall.Reset();
    EXPECT_TRUE(oSmall.Empty());
    // The request for 100 bytes is kept as a room of 4112 bytes. A request for 4016 therefore gets
    // the same room back, while 4113 is one byte too many for it.
    EXPECT_EQ(CChunkBuf::KeptBytes(), 16u + 4096u);
    const CChunkBuf oAgain = CChunkBuf::Take(16 + 4000);
    EXPECT_EQ(oAgain.Data(), pucSmall);
    const CChunkBuf oLarge = CChunkBuf::Take(16 + 4097);   // another size: not the small room
    EXPECT_NE(oLarge.Data(), pucSmall);
    EXPECT_GE(oLarge.Capacity(), 16u + 4097u);

    EXPECT_TRUE(CChunkBuf::Take(0).Empty());
    // One byte more than the largest size taken successfully in the loop below.
    EXPECT_TRUE(CChunkBuf::Take(16 + 0x100001).Empty());
    std::vector<CChunkBuf> vec;
    // All 40 rooms are held at once, so none can be a reuse of another; clearing the vector then
    // offers over 40 MiB to the free list.
    for (int i = 0; i < 40; ++i)
    {
        vec.push_back(CChunkBuf::Take(16 + 0x100000));
        ASSERT_FALSE(vec.back().Empty());
        vec.back().Data()[16 + 0x100000 - 1] = 1;   // the whole span is there
    }
    vec.clear();
    EXPECT_GT(CChunkBuf::KeptBytes(), 0u);
    EXPECT_LE(CChunkBuf::KeptBytes(), size_t{LOG_CHUNK_BUF_KEEP});
    CChunkBuf::ReleaseKept();
    // Zero although oAgain and oLarge still hold rooms: rooms in use are not counted as kept.
    EXPECT_EQ(CChunkBuf::KeptBytes(), 0u);
}

} // namespace
