/*
 * Drives a thread wrapper through suspended start, priority changes, calls that must fail and
 * cancel state, and checks that the C library's own cancellation still works. Tests that need a
 * live thread use one whose body blocks on a latch. They start it, inspect it, release it and only
 * then join, since a join before the release would wait forever.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "threads/thread.h"

namespace {

// Runs until released, so a test can look at a live thread.
class CHeldThread : public CLogThread
{
public:
    using CLogThread::CLogThread;
    void Run() override
    {
        // Set before blocking, so Ran() tells whether the body was entered, not whether it
        // finished.
        m_bRan = true;
        m_oRelease.wait();
    }
    // Call at most once per object: the latch starts at 1 and must not be counted below zero.
    void Release() { m_oRelease.count_down(); }
    bool Ran() const { return m_bRan; }

private:
    std::latch m_oRelease{1};
    std::atomic<bool> m_bRan{false};
};

TEST(LogThread, SuspendedStartWaitsForWakeup)
{
    CHeldThread oThread(/*bSuspend=*/true, /*bDetach=*/false);
    // Start runs on a second thread, which leaves this one free to call Wakeup even if Start does
    // not return before that.
    std::future<int> oStart = std::async(std::launch::async, [&] { return oThread.Start(); });
    // Without this wait, Ran() could be false merely because the thread had not been created yet.
    while (oThread.GetState() != LOG_THREAD_STATE_SUSPEND)
        std::this_thread::yield();
    EXPECT_FALSE(oThread.Ran());
    EXPECT_EQ(oThread.Wakeup(), 1);
    EXPECT_EQ(oStart.get(), 1);
    oThread.Release();
    EXPECT_EQ(oThread.Join(), 1);
    EXPECT_TRUE(oThread.Ran());
}

TEST(LogThread, PriorityOfARunningThread)
{
    CHeldThread oThread;
    ASSERT_EQ(oThread.Start(), 1);
    for (const int nBad : {11, -1})
    {
        EXPECT_EQ(oThread.SetPriority(nBad), 0) << nBad;
        EXPECT_EQ(oThread.GetLastError(), LOG_THREAD_ERR_PRIORITY);
    }
    EXPECT_EQ(oThread.SetPriority(0), 1);
    EXPECT_EQ(oThread.GetPriority(), 0);
    oThread.Release();
    EXPECT_EQ(oThread.Join(), 1);
}

TEST(LogThread, OperationsOnAThreadNeverStartedFail)
{
    CHeldThread oThread;
    const struct
    {
        int (CLogThread::*pfn)();
        int nError;
    } aCases[] = {{&CLogThread::Join, LOG_THREAD_ERR_JOIN},
                  {&CLogThread::Detach, LOG_THREAD_ERR_DETACH},
                  {&CLogThread::GetPriority, LOG_THREAD_ERR_PRIORITY},
                  {&CLogThread::InternalTerminate, LOG_THREAD_ERR_CANCEL}};
    for (const auto& tCase : aCases)
    {
        // Zero and negative results both count as failure; the error code tells which operation
        // failed.
        EXPECT_LE((oThread.*tCase.pfn)(), 0);
        EXPECT_EQ(oThread.GetLastError(), tCase.nError);
    }
}

TEST(LogThread, CancelStateBlocksAndReportsSigusr1)
{
    // A separate thread keeps the signal mask changes away from the thread that runs the other
    // tests.
    std::thread([] {
        sigset_t tSet;
        sigemptyset(&tSet);
        // A new thread inherits its creator's mask, so SIGUSR1 is unblocked explicitly to make the
        // first reported old state 1.
        sigaddset(&tSet, SIGUSR1);
        ::pthread_sigmask(SIG_UNBLOCK, &tSet, nullptr);
        // Neither valid state, so a call that leaves nOld unwritten is noticed.
        int nOld = -1;
        EXPECT_EQ(LogThreadSetCancelState(0, &nOld), 0);
        EXPECT_EQ(nOld, 1);
        EXPECT_EQ(LogThreadSetCancelState(1, &nOld), 0);
        EXPECT_EQ(nOld, 0);
        EXPECT_EQ(LogThreadSetCancelState(1, nullptr), 0);
    }).join();
}

TEST(LogThread, CLibraryCancelIsNotReplaced)
{
    // The C library's cancellation still ends a thread (a SIGUSR1 replacement would kill the process).
    pthread_t tThread;
    ASSERT_EQ(::pthread_create(
                  &tThread, nullptr,
                  [](void*) -> void* {
                      // The loop needs an explicit cancellation point, because deferred
                      // cancellation takes effect only at one.
                      for (;;)
                          ::pthread_testcancel();
                  },
                  nullptr),
              0);
    EXPECT_EQ(::pthread_cancel(tThread), 0);
    void* pvResult = nullptr;
    EXPECT_EQ(::pthread_join(tThread, &pvResult), 0);
    EXPECT_EQ(pvResult, PTHREAD_CANCELED);
}

} // namespace
