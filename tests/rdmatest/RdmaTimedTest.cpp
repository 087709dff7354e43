// Timed runs: the alarm-driven state machine read through the loop's poll, the CPU samples, the
// receive watchdog and one report step of an endless run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "RdmaTestSupport.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"
#include "rdmatest/RdmaTimed.h"

namespace {

using testing::HasSubstr;

double Mhz1000(int) { return 1000.0; }

// A /proc/stat stand-in whose aggregate line changes between the two samples.
class RdmaTimedTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char ac[] = "/tmp/rdma-stat-XXXXXX";
        const int fd = mkstemp(ac);
        close(fd);
        m_sStat = ac;
        WriteStat("cpu  100 7   3 900 8 0 0\ncpu0 1 2 3 4 5\n");
        set_proc_stat_path(m_sStat.c_str());
    }
    void TearDown() override
    {
        set_proc_stat_path(nullptr);
        unlink(m_sStat.c_str());
    }
    void WriteStat(const char* pc) const
    {
        FILE* pf = fopen(m_sStat.c_str(), "w");
        fputs(pc, pf);
        fclose(pf);
    }
    // A timed run's parameters with its two interval stamps.
    test_params TimedParams(int nDuration, int nMargin)
    {
        test_params p{};
        p.duration = nDuration;
        p.margin = nMargin;
        p.post_stamps = &m_nPost;
        p.completion_stamps = &m_nDone;
        return p;
    }
    std::string m_sStat;
    uint64_t m_nPost = 0;
    uint64_t m_nDone = 0;
};

double Seconds(int nFrom, int nTo)
{
    return static_cast<double>(g_rdma_timed.stamp_ns[nTo].load() - g_rdma_timed.stamp_ns[nFrom].load()) / 1e9;
}

TEST_F(RdmaTimedTest, ProcStatUserAndIdle)
{
    int64_t nUser = 0;
    int64_t nIdle = 0;
    ASSERT_EQ(read_cpu_sample(m_sStat.c_str(), &nUser, &nIdle), 0);
    EXPECT_EQ(nUser, 100);
    EXPECT_EQ(nIdle, 900);
    EXPECT_EQ(read_cpu_sample("/nonexistent/stat", &nUser, &nIdle), 1);
    EXPECT_EQ(nUser, 100);
}

// Three seconds with a one-second margin: START -> SAMPLE -> STOP -> END at about 1, 2 and 3 s,
// judged from the machine's own stamps; the loop takes the CPU samples at the transitions.
TEST_F(RdmaTimedTest, DurationWithMargin)
{
    test_params p = TimedParams(3, 1);
    start_duration_timer(&p);
    int nLast = START_STATE;
    std::string sSeen = "0";
    while (nLast != END_STATE)
    {
        const int nState = duration_poll(&p);
        if (nState != nLast) sSeen += std::to_string(nState);
        if (nState == SAMPLE_STATE && nLast != SAMPLE_STATE) WriteStat("cpu  160 0 0 940\n");
        nLast = nState;
        usleep(2000);
    }
    EXPECT_EQ(sSeen, "0123");
    EXPECT_NEAR(Seconds(START_STATE, SAMPLE_STATE), 1.0, 0.5);
    EXPECT_NEAR(Seconds(SAMPLE_STATE, STOP_STATE), 1.0, 0.5);
    EXPECT_NEAR(Seconds(STOP_STATE, END_STATE), 1.0, 0.5);
    EXPECT_EQ(p.state, END_STATE);
    EXPECT_GT(m_nDone, m_nPost);
    EXPECT_EQ(p.cpu_user_start, 100);
    EXPECT_EQ(p.cpu_idle_start, 900);
    EXPECT_EQ(p.cpu_user_end, 160);
    EXPECT_EQ(p.cpu_idle_end, 940);
    EXPECT_NEAR(cpu_util_figure(&p), 60.0, 1e-4);
}

// Without a margin sampling starts at once and one alarm ends it.
TEST_F(RdmaTimedTest, DurationWithoutMargin)
{
    test_params p = TimedParams(1, 0);
    start_duration_timer(&p);
    EXPECT_EQ(duration_poll(&p), SAMPLE_STATE);
    while (duration_poll(&p) != END_STATE) usleep(2000);
    EXPECT_LT(Seconds(START_STATE, SAMPLE_STATE), 0.2);
    EXPECT_NEAR(Seconds(SAMPLE_STATE, END_STATE), 1.0, 0.5);
    EXPECT_LT(Seconds(STOP_STATE, END_STATE), 0.2);
}

struct T_WATCHDOG_CASE
{
    const char* pcName;
    int nReceived;
    int nSeen;
    int nRequired;
    int nEventMode;
    int nStatus;       // of the child
    int nStop;         // what watchdog_poll answered
    int nSeenAfter;
    const char* pcErr;
};

// The clock passes nSeconds since the watchdog last saw progress, as a test's alarms stand for it.
void PassSeconds(uint64_t nSeconds)
{
    g_rdma_timed.progress_ns.store(g_rdma_timed.progress_ns.load() - nSeconds * 1000000000ULL);
}

class RdmaWatchdogTest : public testing::TestWithParam<T_WATCHDOG_CASE> {};

TEST_P(RdmaWatchdogTest, OneAlarm)
{
    const T_WATCHDOG_CASE& c = GetParam();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        ::setenv("QKTOOLS_RDMA_RECEIVE_TIMEOUT", "1", 1);   // one look without progress is the whole bound
        arm_event_watchdog(c.nRequired, c.nEventMode);
        alarm(0);   // the test plays the alarm itself
        g_rdma_timed.received_count.store(static_cast<uint64_t>(c.nReceived));
        g_rdma_timed.received_seen.store(static_cast<uint64_t>(c.nSeen));
        PassSeconds(1);
        event_watchdog_handler(SIGALRM);
        const unsigned nRearmed = alarm(0);
        const int nStop = watchdog_poll();
        qktest::WriteText(nExtra, std::to_string(nStop) + " " + std::to_string(g_rdma_timed.received_seen.load()) + " " +
                                      std::to_string(nRearmed > 0));
        return 0;
    });
    EXPECT_EQ(st.nStatus, c.nStatus);
    if (c.nStatus == 0)
    {
        const bool bProgress = c.nSeen < c.nReceived;
        EXPECT_EQ(st.sExtra, std::to_string(c.nStop) + " " + std::to_string(c.nSeenAfter) + " " + (bProgress ? "1" : "0"));
    }
    EXPECT_EQ(st.sErr, c.pcErr);
}

// The watchdog's line as users know it, then the bound that really ended the wait.
std::string StalledText(int nBound)
{
    return " Did not get Message for 120 Seconds, exiting..\n Total Received=5, Total Iters Required=100\n No message arrived for " +
           std::to_string(nBound) + " s (QKTOOLS_RDMA_RECEIVE_TIMEOUT, 60 s by default)\n";
}
const std::string g_sStalled = StalledText(1);
const std::string g_sStalledEvent = g_sStalled + " Due to this issue, Rurazuri cannot produce a report when in event mode.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaWatchdogTest,
    testing::Values(T_WATCHDOG_CASE{"Progress", 50, 10, 100, 0, 0, 0, 50, ""},
                    T_WATCHDOG_CASE{"AllReceived", 100, 100, 100, 0, 0, 0, 100, ""},
                    T_WATCHDOG_CASE{"Stalled", 5, 5, 100, 0, 0, 1, 5, g_sStalled.c_str()},
                    T_WATCHDOG_CASE{"StalledInEventMode", 5, 5, 100, 1, 1, 0, 0, g_sStalledEvent.c_str()}),
    [](const testing::TestParamInfo<T_WATCHDOG_CASE>& i) { return std::string(i.param.pcName); });

// The bound counts from the last look that saw a message, one look a second: a sender that stops
// right after a look ends its receiver one bound later, not a bound after that look's re-arm. The
// verdict is said once, however often the loop asks.
TEST(RdmaWatchdogBoundTest, EndsOneBoundAfterTheLastMessageWithOneCause)
{
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        ::setenv("QKTOOLS_RDMA_RECEIVE_TIMEOUT", "3", 1);
        arm_event_watchdog(100, 0);
        const unsigned nFirst = alarm(0);   // the test plays the alarm itself
        std::string s = std::to_string(nFirst);
        g_rdma_timed.received_count.store(5);
        event_watchdog_handler(SIGALRM);   // saw the five: the quiet time starts here
        s += " " + std::to_string(alarm(0));
        for (int i = 1; i <= 3; ++i)
        {
            PassSeconds(1);
            event_watchdog_handler(SIGALRM);
            s += " " + std::to_string(alarm(0)) + ":" + std::to_string(watchdog_poll());
        }
        s += ":" + std::to_string(watchdog_poll());
        qktest::WriteText(nExtra, s);
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0);
    EXPECT_EQ(st.sExtra, "1 1 1:0 1:0 0:1:1");
    EXPECT_EQ(st.sErr, StalledText(3));
}

// Progress starts the quiet time afresh: quiet looks before a message do not count toward the
// bound after it.
TEST(RdmaWatchdogBoundTest, ProgressStartsTheQuietTimeAfresh)
{
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        ::setenv("QKTOOLS_RDMA_RECEIVE_TIMEOUT", "3", 1);
        arm_event_watchdog(100, 0);
        alarm(0);   // the test plays the alarm itself
        std::string s;
        const auto fnLook = [&s] {
            PassSeconds(1);
            event_watchdog_handler(SIGALRM);
            alarm(0);
            s += std::to_string(watchdog_poll());
        };
        g_rdma_timed.received_count.store(5);
        fnLook();   // saw the five
        fnLook();
        fnLook();   // two quiet looks
        g_rdma_timed.received_count.store(6);
        fnLook();   // saw one more
        fnLook();
        fnLook();   // two quiet looks: still within the bound
        fnLook();   // the third ends the wait
        qktest::WriteText(nExtra, s);
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0);
    EXPECT_EQ(st.sExtra, "0000001");
}

// The bound is the clock's: looks that come faster than the clock moves (an alarm the test or a
// signal delivers early) give no verdict, and one look that comes late, after the whole bound
// passed, gives it at once, rather than a count of looks standing for the seconds.
struct T_CLOCK_CASE
{
    const char* pcName;
    int nLooks;
    uint64_t nSecondsBeforeEach;
    const char* pcPolls;   // watchdog_poll after each look
    bool bMessageFirst = true;   // else the looks come with nothing received since the arming
};

void PrintTo(const T_CLOCK_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaWatchdogClockTest : public testing::TestWithParam<T_CLOCK_CASE> {};

TEST_P(RdmaWatchdogClockTest, QuietTimeIsTheClocks)
{
    const T_CLOCK_CASE& c = GetParam();
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        ::setenv("QKTOOLS_RDMA_RECEIVE_TIMEOUT", "60", 1);
        arm_event_watchdog(100, 0);
        alarm(0);   // the test plays the alarm itself
        if (c.bMessageFirst)
        {
            g_rdma_timed.received_count.store(5);
            event_watchdog_handler(SIGALRM);   // saw the five
            alarm(0);
        }
        std::string s;
        for (int i = 0; i < c.nLooks; ++i)
        {
            PassSeconds(c.nSecondsBeforeEach);
            event_watchdog_handler(SIGALRM);
            alarm(0);
            s += std::to_string(watchdog_poll());
        }
        qktest::WriteText(nExtra, s);
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0) << st.sErr;
    EXPECT_EQ(st.sExtra, c.pcPolls) << st.sErr;
}

INSTANTIATE_TEST_SUITE_P(Cases, RdmaWatchdogClockTest,
                         testing::Values(T_CLOCK_CASE{"SeventyEarlyLooks", 70, 0, "0000000000000000000000000000000000000000000000000000000000000000000000"},
                                         T_CLOCK_CASE{"OneLateLookPastTheBound", 1, 60, "1"},
                                         T_CLOCK_CASE{"TwoLooksHalfTheBoundApart", 2, 30, "01"},
                                         // The quiet time of a receiver that has heard nothing yet
                                         // counts from the arming.
                                         T_CLOCK_CASE{"EarlyLookBeforeAnyMessage", 1, 0, "0", false},
                                         T_CLOCK_CASE{"LookABoundAfterTheArming", 2, 30, "01", false}),
                         [](const testing::TestParamInfo<T_CLOCK_CASE>& i) { return std::string(i.param.pcName); });

// A run of more iterations than an int holds (2^31 and past, as iterations times queue pairs reach):
// the watchdog still waits for all of them and ends a stalled wait with the true counts.
TEST(RdmaWatchdogBoundTest, CountsPastTwoToTheThirtyFirst)
{
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        ::setenv("QKTOOLS_RDMA_RECEIVE_TIMEOUT", "1", 1);
        const uint64_t nRequired = 3000000000ULL;
        arm_event_watchdog(nRequired, 0);
        alarm(0);
        g_rdma_timed.received_count.store((1ULL << 31) + 5);
        event_watchdog_handler(SIGALRM);   // progress past 2^31
        alarm(0);
        std::string s = std::to_string(watchdog_poll());
        PassSeconds(1);
        event_watchdog_handler(SIGALRM);   // then a quiet bound
        alarm(0);
        s += std::to_string(watchdog_poll());
        qktest::WriteText(nExtra, s);
        return 0;
    });
    EXPECT_EQ(st.nStatus, 0);
    EXPECT_EQ(st.sExtra, "01");
    EXPECT_NE(st.sErr.find(" Total Received=2147483653, Total Iters Required=3000000000\n"), std::string::npos) << st.sErr;
}

struct T_ENDLESS_STEP_CASE
{
    const char* pcName;
    uint64_t nIters;
    uint64_t nPrevious;
    double dRate;       // the line's message rate; negative: no line
    const char* pcErr;
};

void PrintTo(const T_ENDLESS_STEP_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class RdmaEndlessReportTest : public testing::TestWithParam<T_ENDLESS_STEP_CASE> {};

// One report step of an endless run: the interval's messages, then the interval moves on. An
// interval in which nothing completed has no rate: it is said as a failure, not printed as 0.
TEST_P(RdmaEndlessReportTest, OneStep)
{
    const T_ENDLESS_STEP_CASE& c = GetParam();
    const rdma_mhz_fn pfnOld = rdma_set_mhz_function(Mhz1000);
    uint64_t nPost = 0;
    uint64_t nDone = 0;
    test_params p{};
    p.run_mode = RUN_ENDLESS;
    p.test_type = BY_DURATION;
    p.skip_peak = 1;
    p.qp_count = 1;
    p.size = 1024;
    p.report_units = 1;
    p.output = OUTPUT_MESSAGE_RATE;
    p.post_stamps = &nPost;
    p.completion_stamps = &nDone;
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int nExtra) {
        duration_params = &p;
        g_rdma_timed.iters.store(c.nIters);
        g_rdma_timed.previous_iters.store(c.nPrevious);
        nPost = rdma_cycles_now() - 1000000000ULL;   // one second ago at 1000 MHz
        report_once();
        qktest::WriteText(nExtra, std::to_string(p.previous_iters) + " " + std::to_string(nPost > nDone));
        return 0;
    });
    rdma_set_mhz_function(pfnOld);
    EXPECT_EQ(st.nStatus, 0);
    EXPECT_EQ(st.sExtra, std::to_string(c.nIters) + " 1");
    EXPECT_EQ(st.sErr, c.pcErr);
    if (c.dRate < 0)
    {
        EXPECT_EQ(st.sOut, "");
        return;
    }
    ASSERT_FALSE(st.sOut.empty());
    EXPECT_NEAR(std::stod(st.sOut), c.dRate, 0.0005);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdmaEndlessReportTest,
    testing::Values(
        // 2000 messages in a little over one second.
        T_ENDLESS_STEP_CASE{"MessagesCompleted", 3000, 1000, 0.002, ""},
        T_ENDLESS_STEP_CASE{"NothingCompleted", 1000, 1000, -1,
                            " Failed: no message completed within the measured window, no bandwidth can be reported\n"}),
    [](const testing::TestParamInfo<T_ENDLESS_STEP_CASE>& i) { return std::string(i.param.pcName); });

// The report thread beside a loop that keeps counting: interval lines with the messages counted
// meanwhile (the thread is never joined; the child ends with it running).
TEST_F(RdmaTimedTest, ReportThreadBesideACountingLoop)
{
    const rdma_mhz_fn pfnOld = rdma_set_mhz_function(Mhz1000);
    const qktest::T_CHILD_RESULT st = qktest::RunInChild([&](int) {
        static uint64_t nPost = 0;
        static uint64_t nDone = 0;
        static test_params p{};
        p.run_mode = RUN_ENDLESS;
        p.test_type = BY_DURATION;
        p.skip_peak = 1;
        p.qp_count = 1;
        p.size = 1024;
        p.output = OUTPUT_MESSAGE_RATE;
        p.duration = 1;
        p.post_stamps = &nPost;
        p.completion_stamps = &nDone;
        duration_params = &p;
        g_rdma_timed.iters.store(0);
        g_rdma_timed.previous_iters.store(0);
        nPost = rdma_cycles_now();
        pthread_t nThread;
        if (pthread_create(&nThread, nullptr, report_thread, &p.duration) != 0) return 2;
        // Count until two lines are out, bounded so that a silent thread fails instead of hanging.
        for (int nRound = 0; nRound < 20000; ++nRound)
        {
            for (int k = 0; k < 1000; ++k) g_rdma_timed.iters.fetch_add(1, std::memory_order_relaxed);
            usleep(1000);
            const std::string sOut = qktest::ReadAll(STDOUT_FILENO);
            if (std::count(sOut.begin(), sOut.end(), '\n') >= 2) _exit(0);
        }
        return 3;
    });
    rdma_set_mhz_function(pfnOld);
    ASSERT_EQ(st.nStatus, 0) << st.sErr;
    // Each line is a rate; together they saw the loop's messages.
    std::istringstream oLines(st.sOut);
    double dSum = 0;
    int nLines = 0;
    for (std::string sLine; std::getline(oLines, sLine); ++nLines) dSum += std::stod(sLine);
    EXPECT_GE(nLines, 2);
    EXPECT_GT(dSum, 0) << st.sOut;
}

}  // namespace
