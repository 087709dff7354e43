#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "loss_report.h"
#include "packet/task.h"
#include "threads/worker_thread.h"

namespace {

// A reporter on a clock the test moves; lines are read from standard error.
class CLossReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Reporter().Reset();
        Reporter().SetClock([this] { return m_nNowMs; });
    }
    void TearDown() override
    {
        Reporter().SetClock(nullptr);
        Reporter().Reset();
    }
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

} // namespace
