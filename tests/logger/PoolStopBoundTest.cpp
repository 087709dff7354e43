// The pool's bounded stop: a thread held in a driver call that does not return is given up on at the
// bound and named with the request that holds it; the other threads end and file what they hold, and
// the pool stays usable by the thread left until it has ended too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SimTestFixture.h"
#include "driver/CardMemory.h"
#include "driver/RequestCodes.h"
#include "packet/task.h"
#include "threads/thread_pool.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

constexpr auto kGenerousBound = std::chrono::seconds(30);   // only a hang meets it
constexpr auto kHeldBound = std::chrono::seconds(1);        // what it bounds is held until released

/// A chunk task whose run reads (or writes) one word of the die's memory when it has a die, and
/// counts its run.
class CReadingTask : public CTask
{
public:
    CReadingTask(int nPriority, std::optional<uint32_t> oDieIndex, std::atomic<int>& nRan, bool bWrite = false)
        : CTask(nPriority, nullptr, nullptr), m_oDieIndex(oDieIndex), m_nRan(nRan), m_bWrite(bWrite)
    {
    }
    void Run() override
    {
        uint32_t nWord = 0;
        if (m_oDieIndex && m_bWrite)
            (void)qktools_write_mem(0x1000, &nWord, sizeof nWord, *m_oDieIndex);
        else if (m_oDieIndex)
            (void)qktools_read_mem(0x1000, &nWord, sizeof nWord, *m_oDieIndex);
        ++m_nRan;
    }

private:
    std::optional<uint32_t> m_oDieIndex;
    std::atomic<int>& m_nRan;
    bool m_bWrite;
};

struct T_HELD_CASE
{
    const char* pcName;
    bool bPollHeld;          // else the worker's task is held
    const char* pcWho;
};

const T_HELD_CASE kastHeld[] = {
    {"Poll", true, "dev 3 die 1: its log poll"},
    {"Worker", false, "core index 5: its log writer (worker 1)"},
};

class CPoolStopBoundTest : public CSimFixture, public ::testing::WithParamInterface<T_HELD_CASE>
{
};

} // namespace

TEST_P(CPoolStopBoundTest, HeldThreadIsNamedAndTheOthersFileWhatTheyHold)
{
    const uint32_t nHold = HoldOnce(QK_IOC_READ_MEM);
    std::atomic<int> nRan{0};
    auto* pPool = new CLogThreadPool(2, true);
    if (GetParam().bPollHeld)
    {
        // The poll hands a chunk to a worker, then is held in its next read.
        ASSERT_EQ(pPool->StartPollThread(
                      [&] {
                          if (!pPool->EnterRun())
                              return;
                          pPool->AddTask(new CReadingTask(4, std::nullopt, nRan), false);
                          uint32_t nWord = 0;
                          (void)qktools_read_mem(0x1000, &nWord, sizeof nWord, DieIndex());
                      },
                      GetParam().pcWho),
                  1);
    }
    else
    {
        ASSERT_TRUE(pPool->EnterRun());
        pPool->AddTask(new CReadingTask(5, DieIndex(), nRan));
    }
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; }));

    const std::vector<T_STUCK_THREAD> vStuck =
        pPool->StopWithin(std::chrono::steady_clock::now() + kHeldBound,
                          GetParam().bPollHeld ? kGenerousBound : std::chrono::seconds(0));
    ASSERT_EQ(vStuck.size(), 1u);
    EXPECT_EQ(vStuck[0].strWho, GetParam().pcWho);
    EXPECT_EQ(vStuck[0].nRequest, QK_IOC_READ_MEM);
    // The chunk the poll handed on is run by the stop; the held one has not finished.
    EXPECT_EQ(nRan, GetParam().bPollHeld ? 1 : 0);

    // Released, the thread left ends, and the pool with it.
    ASSERT_EQ(Sim().ClearFaults(), 0);
    ASSERT_EQ(pPool->StopThread(), 1);
    delete pPool;
    EXPECT_EQ(nRan, 1);
}

INSTANTIATE_TEST_SUITE_P(Held, CPoolStopBoundTest, ::testing::ValuesIn(kastHeld),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

class CPoolStopTest : public CSimFixture
{
};

} // namespace

// The workers' grace runs from the end of the wait for the poll threads: a chunk still being filed
// when a held poll thread's bound passes is waited for, not given up on with the poll.
TEST_F(CPoolStopTest, WorkersFileWithinTheirGraceAfterTheBound)
{
    const uint32_t nPollHold = HoldOnce(QK_IOC_READ_MEM);
    const uint32_t nWriteHold = HoldOnce(QK_IOC_WRITE_MEM);
    std::atomic<int> nRan{0};
    auto* pPool = new CLogThreadPool(2, true);
    ASSERT_EQ(pPool->StartPollThread(
                  [&] {
                      if (!pPool->EnterRun())
                          return;
                      pPool->AddTask(new CReadingTask(4, DieIndex(), nRan, true));
                      uint32_t nWord = 0;
                      (void)qktools_read_mem(0x1000, &nWord, sizeof nWord, DieIndex());
                  },
                  "dev 3 die 1: its log poll"),
              1);
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nPollHold) != 0 && Sim().FaultFired(nWriteHold) != 0; }));

    // The worker's write is let go only once the poll's bound has passed.
    const auto tBound = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    const auto tRelease = tBound + std::chrono::milliseconds(300);
    std::thread oRelease([&] {
        std::this_thread::sleep_until(tRelease);
        EXPECT_TRUE(ClearFault(nWriteHold));
    });
    const std::vector<T_STUCK_THREAD> vStuck = pPool->StopWithin(tBound, kGenerousBound);
    const auto tReturned = std::chrono::steady_clock::now();
    oRelease.join();
    EXPECT_GE(tReturned, tRelease) << "the stop gave the writing worker up with the held poll";
    ASSERT_EQ(vStuck.size(), 1u);
    EXPECT_EQ(vStuck[0].strWho, "dev 3 die 1: its log poll");
    EXPECT_EQ(nRan, 1);

    ASSERT_EQ(Sim().ClearFaults(), 0);
    ASSERT_EQ(pPool->StopThread(), 1);
    delete pPool;
}

// A stop whose threads all end is over when the last one ends, not at its bound.
TEST_F(CPoolStopTest, StopEndsWhenItsLastWorkerEnds)
{
    constexpr auto kFarBound = std::chrono::seconds(120);
    const uint32_t nHold = HoldOnce(QK_IOC_READ_MEM);
    std::atomic<int> nRan{0};
    auto* pPool = new CLogThreadPool(2, true);
    ASSERT_TRUE(pPool->EnterRun());
    pPool->AddTask(new CReadingTask(5, DieIndex(), nRan));
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; }));

    const auto tStop = std::chrono::steady_clock::now();
    const auto tRelease = tStop + std::chrono::milliseconds(300);
    std::thread oRelease([&] {
        std::this_thread::sleep_until(tRelease);
        EXPECT_TRUE(ClearFault(nHold));
    });
    const std::vector<T_STUCK_THREAD> vStuck = pPool->StopWithin(tStop + kFarBound, std::chrono::seconds(0));
    const auto tReturned = std::chrono::steady_clock::now();
    oRelease.join();
    EXPECT_TRUE(vStuck.empty());
    EXPECT_EQ(nRan, 1);
    EXPECT_GE(tReturned, tRelease) << "the worker had ended before the stop waited for it";
    EXPECT_LT(tReturned - tStop, kFarBound / 2) << "the stop waited for its bound, not for its worker";
    delete pPool;
}
