#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "LoggerTestUtil.h"
#include "loss_report.h"
#include "packet/task.h"
#include "threads/thread_pool.h"
#include "threads/worker_thread.h"

namespace {

// A reporter on a clock the test moves; lines are read from standard error.
class CLossReportTest : public ::testing::Test
{
protected:
    static CLossReport& Reporter() { return *CLossReport::GetInstance(); }

    /// What fnStep wrote to standard error.
    template <class F>
    static std::string Said(F&& fnStep)
    {
        testing::internal::CaptureStderr();
        fnStep();
        return testing::internal::GetCapturedStderr();
    }

    int64_t m_nNowMs = 1000000;
    qkloggertest::CLossClockGuard m_oClock{m_nNowMs};
};

TEST_F(CLossReportTest, FirstEventAtOnceThenOneLinePerIntervalWithTheSum)
{
    EXPECT_EQ(Said([] { Reporter().Report(3, LOSS_OVERRUN, 100); }),
              "[WARNING] core index 3 lost 100 bytes of log: overwritten in the card's ring before they were read\n");
    m_nNowMs += 1000;
    EXPECT_EQ(Said([] { Reporter().Report(3, LOSS_OVERRUN, 50); }), "");
    // Another core, or another cause, is not held back by core 3's line.
    EXPECT_EQ(Said([] { Reporter().Report(4, LOSS_WRITE, 10, "a.bin: No space left on device"); }),
              "[WARNING] core index 4 lost 10 bytes of log: not written to its log file (a.bin: No space left on "
              "device)\n");
    EXPECT_EQ(Said([] { Reporter().Report(3, LOSS_DROPPED, 7); }),
              "[WARNING] core index 3 lost 7 bytes of log: dropped from its worker's full queue\n");
    m_nNowMs += 1000;
    EXPECT_EQ(Said([] { Reporter().Report(3, LOSS_OVERRUN, 70); }), "");
    EXPECT_EQ(Said([] { Reporter().Flush(false); }), "") << "held less than the interval";

    m_nNowMs += CLossReport::LOSS_REPORT_EVERY_MS;
    EXPECT_EQ(Said([] { Reporter().Flush(false); }),
              "[WARNING] core index 3 lost 120 bytes of log in 2 events: overwritten in the card's ring before they "
              "were read\n");
    EXPECT_EQ(Said([] { Reporter().Flush(true); }), "") << "nothing is held any more";

    const T_LOSS_TOTAL tTotal = Reporter().GetTotal(3, LOSS_OVERRUN);
    EXPECT_EQ(tTotal.nEvents, 3);
    EXPECT_EQ(tTotal.nBytes, 220);
    EXPECT_EQ(Reporter().GetTotal(4, LOSS_WRITE).nBytes, 10);
    EXPECT_EQ(Reporter().GetTotal(5, LOSS_WRITE).nEvents, 0);
}

// The reason names a path below the configured log base: its bytes are shown escaped, never as a
// terminal's control sequence or a line of their own.
TEST_F(CLossReportTest, ReasonIsShownEscaped)
{
    EXPECT_EQ(Said([] { Reporter().Report(4, LOSS_WRITE, 10, "logs\x1b[2J\n[ERROR] forged/a.bin: No space left"); }),
              "[WARNING] core index 4 lost 10 bytes of log: not written to its log file (logs\\x1b[2J\\x0a[ERROR] "
              "forged/a.bin: No space left)\n");
}

TEST_F(CLossReportTest, EventAfterTheIntervalCarriesTheHeldSum)
{
    (void)Said([] { Reporter().Report(5, LOSS_DROPPED, 10); });
    m_nNowMs += 1;
    (void)Said([] { Reporter().Report(5, LOSS_DROPPED, 20); });
    m_nNowMs += CLossReport::LOSS_REPORT_EVERY_MS;
    EXPECT_EQ(Said([] { Reporter().Report(5, LOSS_DROPPED, 30); }),
              "[WARNING] core index 5 lost 50 bytes of log in 2 events: dropped from its worker's full queue\n");
}

TEST_F(CLossReportTest, StopSaysEverythingHeld)
{
    (void)Said([] { Reporter().Report(6, LOSS_WRITE, 16, "x"); });
    m_nNowMs += 1;
    (void)Said([] { Reporter().Report(6, LOSS_WRITE, 32, "y"); });
    EXPECT_EQ(Said([] { Reporter().Flush(true); }),
              "[WARNING] core index 6 lost 32 bytes of log: not written to its log file (y)\n");
}

// A reset forgets every count: the lines held, the overruns carried to a core's next read position
// and the positions the card kept.
TEST_F(CLossReportTest, ResetForgetsEveryCount)
{
    (void)Said([] {
        Reporter().Report(2, LOSS_WRITE, 10, "x");
        Reporter().Report(2, LOSS_WRITE, 20, "y");
        Reporter().CarryOverrun(3, 64);
        Reporter().ReadPosNotGivenBack(4, 128, "refused");
    });
    Reporter().Reset();
    EXPECT_EQ(Said([] {
                  Reporter().ReadPosGivenBack(3, 0);
                  Reporter().Flush(true);
              }),
              "");
    EXPECT_EQ(Reporter().GetTotal(2, LOSS_WRITE).nEvents, 0);
    EXPECT_EQ(Reporter().GetTotal(3, LOSS_OVERRUN).nEvents, 0);
    EXPECT_EQ(CLossReport::TakeUnsaid().nBytes, 0);
}

class CDataTask : public CTask
{
public:
    CDataTask(int nPriority, int64_t lCreateTime, int64_t nData) : CTask(nPriority, nullptr, nullptr), m_nData(nData)
    {
        m_lCreateTime = lCreateTime;
    }
    void Run() override {}
    int64_t GetDroppedBytes() const noexcept override { return m_nData + 1000; }
    int64_t GetDataBytes() const noexcept override { return m_nData; }

private:
    int64_t m_nData;
};

/// A task whose run fails the way a full heap makes it fail.
class CThrowingTask : public CDataTask
{
public:
    using CDataTask::CDataTask;
    void Run() override { throw std::bad_alloc(); }
};

// The loss a dropped task carried was said where it arose: the drop says the task's own data.
TEST_F(CLossReportTest, WorkerSaysEachDroppedTask)
{
    CWorkerThread oWorker;   // never started: nothing runs the queue
    for (int i = 0; i <= LOG_WORKER_QUEUE_KEEP; ++i)
        oWorker.AddTask(new CDataTask(7, 100 + i, 64));
    EXPECT_EQ(Said([&] { oWorker.AddTask(new CDataTask(8, 1000, 16)); }),
              "[WARNING] core index 7 lost 64 bytes of log: dropped from its worker's full queue\n");
    EXPECT_EQ(Reporter().GetTotal(7, LOSS_DROPPED).nBytes, 64);
}


// A task that no queue takes after its chunk left the card is said lost with the reason; the
// loss it carried was said where it arose, so only its own data counts.
struct T_REFUSAL_CASE
{
    const char* pcName;
    void (*fnOffer)(int nCore);
    const char* pcSaid;   // after "core index 7 lost 64 bytes of log: "
};

void PrintTo(const T_REFUSAL_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_REFUSAL_CASE kaRefusals[] = {
    {"WorkerEnded",
     [](int nCore) {
         CWorkerThread oWorker;
         oWorker.SetIsEndState(true);
         oWorker.AddTask(new CDataTask(nCore, 100, 64));
     },
     "read from the card's ring, then not filed (its worker had ended)"},
    {"PoolNotRunning",
     [](int nCore) {
         CLogThreadPool oPool(1, true);   // no poll thread ever marks it running
         oPool.AddTask(new CDataTask(nCore, 100, 64));
     },
     "read from the card's ring, then not filed (the collector's workers had stopped)"},
    {"RunThrows",
     [](int nCore) {
         CWorkerThread oWorker;   // never started: the test runs its task
         oWorker.AddTask(new CThrowingTask(nCore, 100, 64));
         oWorker.ProTask();
     },
     "not written to its log file (std::bad_alloc)"},
};

class CRefusedTaskTest : public CLossReportTest, public ::testing::WithParamInterface<T_REFUSAL_CASE>
{
};

TEST_P(CRefusedTaskTest, DataOfATaskNoQueueRunsIsSaidLost)
{
    EXPECT_EQ(Said([this] { GetParam().fnOffer(7); }),
              std::string("[WARNING] core index 7 lost 64 bytes of log: ") + GetParam().pcSaid + "\n");
}

INSTANTIATE_TEST_SUITE_P(Refusals, CRefusedTaskTest, ::testing::ValuesIn(kaRefusals),
                         [](const auto& o) { return std::string(o.param.pcName); });

// A die whose passes fail is said at once, then at most once an interval with the count of the
// failures since, also when passes go through in between.
TEST_F(CLossReportTest, FailingPollIsSaidAtMostOnceAnInterval)
{
    // Appended in place: GCC 12 at -O3 takes the temporaries of a + b + c for out-of-bounds copies.
    const auto fnLine = [](const char* pcCount) {
        std::string strLine = "[ERROR] dev 2 die 1: its log poll failed";
        strLine += pcCount;
        strLine += " (boom); 4096 bytes wait unread in its cores' rings for the next pass\n";
        return strLine;
    };
    EXPECT_EQ(Said([] { Reporter().PollFailed(2, 1, "boom", 4096); }), fnLine(""));
    m_nNowMs += 1000;
    EXPECT_EQ(Said([] { Reporter().PollFailed(2, 1, "boom", 4096); }), "");
    EXPECT_EQ(Said([] { Reporter().PollFailed(2, 0, "boom", -1); }),
              "[ERROR] dev 2 die 0: its log poll failed (boom); its cores' rings keep their data for the next pass\n")
        << "another die is not held back";
    m_nNowMs += CLossReport::LOSS_REPORT_EVERY_MS;
    EXPECT_EQ(Said([] { Reporter().PollFailed(2, 1, "boom", 4096); }), fnLine(" 2 times"));
    Reporter().PollRecovered(2, 1);
    m_nNowMs += 1;
    EXPECT_EQ(Said([] { Reporter().PollFailed(2, 1, "boom", 4096); }), "") << "a die keeps its pace across recoveries";
    m_nNowMs += CLossReport::LOSS_REPORT_EVERY_MS;
    EXPECT_EQ(Said([] { Reporter().PollFailed(2, 1, "boom", 4096); }), fnLine(" 2 times"));
    EXPECT_EQ(Said([] { Reporter().PollEnded(2, 1, "boom", 8192); }),
              "[ERROR] dev 2 die 1: its log poll ended (boom); 8192 bytes unread in its cores' rings, and all they "
              "write from now on, are not collected\n");
}

} // namespace
