// The collectors' plumbing: the byte ring between a producer and a consumer, the start handshake
// and the fatal exit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <numeric>
#include <ostream>
#include <thread>
#include <vector>

#include "CollectorSink.h"
#include "ConditionVariable.h"
#include "RingBuffer.h"
#include "TimelineExit.h"

namespace {

/// A ring of 16 bytes brought to a state by a write and a read, then one more operation.
struct T_RING_CASE
{
    const char* pcName;
    uint64_t nFill;      // written first
    uint64_t nDrain;     // then read
    bool bWrite;         // the operation under test: a write, else a read
    uint64_t nLen;
    uint64_t nExpect;    // its result
    uint64_t nUsedAfter;
};

void PrintTo(const T_RING_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_RING_CASE kaRing[] = {
    {"PartialWriteIntoNearlyFull", 10, 0, true, 10, 6, 16},
    {"WriteIntoFull", 16, 0, true, 1, 0, 16},
    {"ExactFit", 0, 0, true, 16, 16, 16},
    {"ReadMoreThanStoredTakesNothing", 7, 0, false, 8, 0, 7},
    {"ReadFromEmpty", 0, 0, false, 1, 0, 0},
    {"WriteOfZero", 4, 0, true, 0, 0, 4},
    {"ReadOfZero", 4, 0, false, 0, 0, 4},
    {"WriteAcrossTheEnd", 12, 12, true, 10, 10, 10},
};

class CRingEdges : public ::testing::TestWithParam<T_RING_CASE>
{
};

TEST_P(CRingEdges, ResultAndFill)
{
    const T_RING_CASE& t = GetParam();
    RingBuffer oRing;
    ASSERT_EQ(oRing.Init(16), 0);
    std::vector<uint8_t> vecIn(32), vecOut(32);
    std::iota(vecIn.begin(), vecIn.end(), 1);
    ASSERT_EQ(oRing.Write(vecIn.data(), t.nFill), t.nFill);
    ASSERT_EQ(oRing.Read(vecOut.data(), t.nDrain), t.nDrain);
    EXPECT_EQ(t.bWrite ? oRing.Write(vecIn.data(), t.nLen) : oRing.Read(vecOut.data(), t.nLen), t.nExpect);
    EXPECT_EQ(oRing.Size(), t.nUsedAfter);
}

INSTANTIATE_TEST_SUITE_P(Ring, CRingEdges, ::testing::ValuesIn(kaRing),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(RingBuffer, BytesComeOutInOrderAcrossTheEnd)
{
    RingBuffer oRing;
    ASSERT_EQ(oRing.Init(16), 0);
    uint8_t acOut[16] = {};
    const uint8_t acFirst[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(oRing.Write(acFirst, 12), 12u);
    ASSERT_EQ(oRing.Read(acOut, 12), 12u);
    // Written at offset 12: 4 bytes to the end, 6 at the start.
    const uint8_t acSecond[10] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    ASSERT_EQ(oRing.Write(acSecond, 10), 10u);
    ASSERT_EQ(oRing.Read(acOut, 10), 10u);
    EXPECT_EQ(std::memcmp(acOut, acSecond, 10), 0);
    // A write that ends exactly at the end leaves the next one at the start.
    const uint8_t acThird[10] = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    ASSERT_EQ(oRing.Write(acThird, 10), 10u);   // offsets 6..15
    ASSERT_EQ(oRing.Write(acFirst, 3), 3u);     // offsets 0..2
    ASSERT_EQ(oRing.Read(acOut, 13), 13u);
    EXPECT_EQ(std::memcmp(acOut, acThird, 10), 0);
    EXPECT_EQ(std::memcmp(acOut + 10, acFirst, 3), 0);
}

TEST(RingBuffer, ReadWaitsForTheWholeRecord)
{
    RingBuffer oRing;
    ASSERT_EQ(oRing.Init(16), 0);
    const uint8_t acIn[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t acOut[8] = {};
    ASSERT_EQ(oRing.Write(acIn, 7), 7u);
    EXPECT_EQ(oRing.Read(acOut, 8), 0u);
    ASSERT_EQ(oRing.Write(acIn + 7, 1), 1u);
    EXPECT_EQ(oRing.Read(acOut, 8), 8u);
    EXPECT_EQ(std::memcmp(acOut, acIn, 8), 0);
}

TEST(RingBuffer, OneProducerOneConsumerLoseNothing)
{
    // Records of 80 bytes through a ring that holds 3.2 of them: the 16 wrap positions repeat every 16
    // records, so 2,000 pass each of them many times. Every record is a hand-over between the threads,
    // which on a busy machine costs a scheduling round: more records would only measure the load.
    constexpr uint32_t kRecords = 2000, kRecord = 80;
    RingBuffer oRing;
    ASSERT_EQ(oRing.Init(256), 0);
    std::thread oProducer([&] {
        std::vector<uint8_t> vec(kRecord);
        for (uint32_t n = 0; n < kRecords;)
        {
            std::memset(vec.data(), static_cast<int>(n & 0xFF), kRecord);
            std::memcpy(vec.data(), &n, sizeof n);
            if (oRing.Capacity() - oRing.Size() < kRecord)
            {
                std::this_thread::yield();
                continue;
            }
            ASSERT_EQ(oRing.Write(vec.data(), kRecord), kRecord);
            ++n;
        }
    });
    std::vector<uint8_t> vec(kRecord);
    uint32_t nBad = 0;
    for (uint32_t n = 0; n < kRecords;)
    {
        if (oRing.Read(vec.data(), kRecord) != kRecord)
        {
            std::this_thread::yield();
            continue;
        }
        uint32_t nSeq = 0;
        std::memcpy(&nSeq, vec.data(), sizeof nSeq);
        nBad += nSeq != n || vec[kRecord - 1] != (n & 0xFF);
        ++n;
    }
    oProducer.join();
    EXPECT_EQ(nBad, 0u);
    EXPECT_EQ(oRing.Size(), 0u);
}

TEST(RingBuffer, CapacityOfTheCollectors)
{
    EXPECT_EQ(RingBuffer::TIMELINE_CAPACITY, 524288000u);
    RingBuffer oRing;
    EXPECT_EQ(oRing.Init(0), -1);
    EXPECT_EQ(oRing.Write("x", 1), 0u);   // a ring without storage takes nothing
}

TEST(StartSignal, NotifyBeforeTheWaitStillCounts)
{
    CConditionVariable oSignal;
    oSignal.Notify();
    EXPECT_EQ(oSignal.WaitFor(0), 0);
    CConditionVariable oSilent;
    EXPECT_EQ(oSilent.WaitFor(0), -1);
}

TEST(StartSignal, CollectorThatSignalsBeforeTheStarterWaits)
{
    // The thread signals at once, normally before the starter reaches its wait.
    EXPECT_EQ(StartTimelineThread([](std::shared_ptr<CConditionVariable> p) { p->Notify(); }), 0);
    EXPECT_EQ(JoinCollectorThreads(), 1u);
}

TEST(StartSignal, LateSignalAfterTheStarterGaveUp)
{
    std::promise<void> oGo, oDone;
    auto fGo = oGo.get_future().share();
    auto fDone = oDone.get_future();
    EXPECT_EQ(StartTimelineThread(
                  [fGo, &oDone](std::shared_ptr<CConditionVariable> p) {
                      fGo.wait();
                      p->Notify();   // the starter's frame is gone; the signal lives on
                      oDone.set_value();
                  },
                  0),
              -1);
    oGo.set_value();
    fDone.wait();
    EXPECT_EQ(JoinCollectorThreads(), 1u);
}

TEST(StartSignal, ClosureGoesBeforeTheJoinReturns)
{
    // A collector's closure may hold the last share of a die and with it the die's channel: it must
    // be gone when the join of the collector threads returns, not later on the thread's way out.
    struct CLastShare
    {
        CLastShare(const std::atomic<bool>* pJ, std::promise<bool>* pA) : pJoined(pJ), pAtRelease(pA) {}
        ~CLastShare() { pAtRelease->set_value(pJoined->load()); }
        const std::atomic<bool>* pJoined;
        std::promise<bool>* pAtRelease;
    };
    std::atomic<bool> bJoined{false};
    std::promise<bool> oAtRelease;
    std::promise<void> oGo;
    auto fGo = oGo.get_future().share();
    {
        const auto pShare = std::make_shared<CLastShare>(&bJoined, &oAtRelease);
        EXPECT_EQ(StartTimelineThread([pShare, fGo](std::shared_ptr<CConditionVariable> p) {
                      p->Notify();
                      fGo.wait();   // until the closure holds the only share
                  }),
                  0);
    }
    oGo.set_value();
    EXPECT_GE(JoinCollectorThreads(), 1u);
    bJoined = true;
    auto fAtRelease = oAtRelease.get_future();
    ASSERT_EQ(fAtRelease.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(fAtRelease.get());
    EXPECT_EQ(JoinCollectorThreads(), 0u);   // each thread is joined once
}

TEST(StartSignal, ContextWithoutSignal)
{
    CTimelineContext oContext;
    oContext.NotifyStartSignal();   // nothing to notify, nothing breaks
    EXPECT_EQ(oContext.WaitStartSignal(0), -1);
    auto pSignal = std::make_shared<CConditionVariable>();
    oContext.SetStartSignal(pSignal);
    oContext.NotifyStartSignal();
    EXPECT_EQ(pSignal->WaitFor(0), 0);
}

// A second cause while the collectors end for the first changes nothing: the status is the cause
// printed, and only the first is printed.
TEST(ExitWithCauseDeathTest, FirstCauseIsTheStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::dup2(2, 1);   // the cause's line, on standard output, where the death test sees it
            CollectorThreadBegins();
            RequestFatalExit(TIMELINE_EXIT_CMCU_SEQUENCE);
            RequestFatalExit(TIMELINE_EXIT_RING_SPAN);
            std::fprintf(stderr, "cause %d\n", FatalCause());
            CollectorThreadEnds();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(253), "^\npid [0-9]+ exit[.] cause code: -3 [.]\ncause -3\n$");
}

// A stop's bounded wait ends when the last collector does, not at its bound: with an hour's bound a
// wait that is not woken would hold the test until its time limit.
TEST(ExitWithCauseDeathTest, StopWaitEndsWithTheLastCollector)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CollectorThreadBegins();
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                CollectorThreadEnds();
            }).detach();
            std::_Exit(WaitCollectorThreadsEnded(std::chrono::steady_clock::now() + std::chrono::hours(1)) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ExitWithCauseDeathTest, StatusIsTheCodesLowByte)
{
    EXPECT_EXIT(ExitWithCause(TIMELINE_EXIT_VDSP_RING_FULL), ::testing::ExitedWithCode(244), "");
    EXPECT_EXIT(ExitWithCause(TIMELINE_EXIT_RING_SPAN), ::testing::ExitedWithCode(255), "");
}

} // namespace
