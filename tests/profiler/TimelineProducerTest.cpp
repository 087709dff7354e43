// The trace-ring producer against a simulated card: what it passes on is compared with what the
// simulated firmware wrote (its journal), record for record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "CollectorSink.h"
#include "ConditionVariable.h"
#include "ProfilerTestSupport.h"
#include "SimChannel.h"
#include "SimTestFixture.h"
#include "SimTraceFirmware.h"
#include "TimelineExit.h"
#include "TraceRingProducer.h"
#include "device/SMI.h"
#include "driver/RequestCodes.h"
#include "profiler_app.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

class CTraceProducerTest : public qktest::CTracedDieFixture
{
protected:
    void TearDown() override
    {
        m_pProducer.reset();
        CTracedDieFixture::TearDown();
    }

    const T_TRACE_PRODUCER_KIND& Kind() const { return m_nCore == 28 ? kCmcuProducer : kVdspProducer; }
    void Make(uint32_t nCore, std::function<void()> fnStarted = nullptr)
    {
        m_nCore = nCore;
        ASSERT_EQ(m_oRing.Init(8u << 20), 0);
        m_pProducer = std::make_unique<CTraceRingProducer>(Kind(), m_pDie, 0, nCore, m_oRing, std::move(fnStarted));
        ASSERT_EQ(SetTraceEnabled(Sim(), 0, nCore, true), 0);
    }
    /// The firmware writes n filler records.
    void Write(uint64_t n)
    {
        auto v = FillerRecords(m_nCore, n * Kind().nRecordSize, 1000000);
        ASSERT_EQ(WriteTraceRecords(Sim(), 0, m_nCore, v), static_cast<int>(n));
    }
    /// Empties the RingBuffer; "" when every record passed on is the journal's record of its sequence
    /// number and they follow each other from nFirstSn, else what differs.
    std::string CheckPassedOn(uint32_t nFirstSn, uint64_t* pnRecords = nullptr)
    {
        std::vector<uint8_t> vJournal;
        ReadTraceJournal(Sim(), 0, m_nCore, vJournal);
        const uint32_t nSize = Kind().nRecordSize;
        std::vector<uint8_t> vRecord(nSize);
        uint64_t n = 0;
        for (; m_oRing.Read(vRecord.data(), nSize) == nSize; ++n)
        {
            const uint64_t nAt = (nFirstSn + n) * nSize;   // the host is fresh: record k has sequence number k
            if (nAt + nSize > vJournal.size() || std::memcmp(vRecord.data(), vJournal.data() + nAt, nSize) != 0)
                return "record " + std::to_string(n) + " passed on is not the journal's record " +
                       std::to_string(nFirstSn + n);
        }
        if (pnRecords)
            *pnRecords = n;
        return {};
    }

    RingBuffer m_oRing;
    std::unique_ptr<CTraceRingProducer> m_pProducer;
    uint32_t m_nCore = 24;
};

// ---- a span the ring still holds is copied, whole laps included -------------------------------------

struct T_HELD_CASE
{
    const char* pcName;
    uint32_t nCore;
    uint64_t nBefore;   // records written before the producer takes the position
    uint64_t nBurst;    // records written at once after it
};

const T_HELD_CASE kaHeld[] = {
    {"VdspLessThanALap", 24, 10, 3000},
    {"VdspWholeLapOnAFreshRing", 25, 0, 6553},
    {"VdspWholeLapFromMidRing", 26, 100, 6553},
    {"CmcuWholeLapFromMidRing", 28, 50, 2383},
};

class CTraceProducerHeld : public CTraceProducerTest, public ::testing::WithParamInterface<T_HELD_CASE>
{
};

TEST_P(CTraceProducerHeld, CopiesEveryRecordTheRingStillHolds)
{
    const T_HELD_CASE& c = GetParam();
    Make(c.nCore);
    Write(c.nBefore);
    ASSERT_TRUE(m_pProducer->Anchor());
    Write(c.nBurst);
    ASSERT_TRUE(m_pProducer->Pass());   // the newest record stays for a later pass
    Write(1);
    ASSERT_TRUE(m_pProducer->Pass());
    uint64_t nRecords = 0;
    EXPECT_EQ(CheckPassedOn(static_cast<uint32_t>(c.nBefore), &nRecords), "");
    EXPECT_EQ(nRecords, c.nBurst);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerHeld, ::testing::ValuesIn(kaHeld),
                         [](const auto& o) { return std::string(o.param.pcName); });

// ---- records the ring no longer holds end the run, said, with nothing of them passed on ---------

struct T_LOST_CASE
{
    const char* pcName;
    uint32_t nCore;
    uint64_t nBefore;     // records written and copied before the burst (the newest one held back)
    uint64_t nBurst;
    uint64_t nLostBytes;
};

void PrintTo(const T_LOST_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_LOST_CASE kaLost[] = {
    {"VdspLapAndARecordOnAFreshRing", 24, 0, 6554, 80},
    {"VdspLapOverTheHeldBackRecord", 27, 5, 6553, 80},
    {"CmcuLapOverTheHeldBackRecord", 28, 5, 2383, 220},
    {"VdspTwoLaps", 24, 5, 2 * 6553, 80 + 6553 * 80},
};

class CTraceProducerLost : public CTraceProducerTest, public ::testing::WithParamInterface<T_LOST_CASE>
{
};

// The firmware writes on until its trace goes off: the end says the rest, so that the two figures
// together are everything written past the copy.
TEST_P(CTraceProducerLost, EndsTheRunWithTheLossSaid)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const T_LOST_CASE& c = GetParam();
    Make(c.nCore);
    ASSERT_TRUE(m_pProducer->Anchor());
    Write(c.nBefore);
    ASSERT_TRUE(m_pProducer->Pass());
    ASSERT_EQ(CheckPassedOn(0), "");
    const uint32_t nHeldBack = c.nBefore ? static_cast<uint32_t>(c.nBefore - 1) : 0;
    SetFatalExitWork([this, nHeldBack] { std::fprintf(stderr, "passed on: [%s]\n", CheckPassedOn(nHeldBack).c_str()); });
    Write(c.nBurst);
    constexpr uint64_t kAfter = 7;
    const uint64_t nRest = (c.nBefore - nHeldBack + c.nBurst + kAfter) * Kind().nRecordSize - c.nLostBytes;
    EXPECT_EXIT(
        {
            // A collector thread still runs: the cause waits for its end.
            CollectorThreadBegins();
            const bool bOn = m_pProducer->Pass();
            Write(kAfter);
            SetTraceEnabled(Sim(), 0, c.nCore, false);
            if (!bOn)
                m_pProducer->LastPass(true);
            CollectorThreadEnds();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(255),
        " " + std::to_string(c.nLostBytes) + " bytes of trace records overwritten in the card's ring before "
        "they were read\n.*core " + std::to_string(c.nCore) + ": the run ended; " + std::to_string(nRest) +
        " more bytes of trace records, written until its trace went off, are not collected\n.*passed on: \\[\\]");
    SetFatalExitWork(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerLost, ::testing::ValuesIn(kaLost),
                         [](const auto& o) { return std::string(o.param.pcName); });

// ---- the in-process ring full: the run ends, and what is missing is said to the byte -----------------

struct T_RING_FULL_CASE
{
    const char* pcName;
    uint32_t nCore;
    uint64_t nPlaced;     // records written before the position is taken: where the copy starts
    uint64_t nCapacity;   // of the RingBuffer
    uint64_t nBefore;     // records written before the pass that fills it
    uint64_t nAfter;      // records written after it, before the trace goes off
    int nStatus;
};

void PrintTo(const T_RING_FULL_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_RING_FULL_CASE kaRingFull[] = {
    {"Vdsp", 24, 0, 4000, 100, 7, 244},
    // The copy's first chunk, up to the card ring's end, is taken whole; its second, from the
    // ring's start, in part.
    {"CmcuAcrossTheCardRingsEnd", 28, 2380, 1000, 10, 5, 254},
};

class CTraceProducerRingFull : public CTraceProducerTest, public ::testing::WithParamInterface<T_RING_FULL_CASE>
{
};

// What the firmware wrote up to its trace going off, less what the RingBuffer took (and its consumer
// turns into events), is the figure said.
TEST_P(CTraceProducerRingFull, SaysExactlyWhatIsNotCollected)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const T_RING_FULL_CASE& c = GetParam();
    m_nCore = c.nCore;
    ASSERT_EQ(SetTraceEnabled(Sim(), 0, c.nCore, true), 0);
    ASSERT_NO_FATAL_FAILURE(Write(c.nPlaced));
    ASSERT_EQ(m_oRing.Init(c.nCapacity), 0);
    m_pProducer = std::make_unique<CTraceRingProducer>(Kind(), m_pDie, 0, c.nCore, m_oRing, nullptr);
    ASSERT_TRUE(m_pProducer->Anchor());
    ASSERT_NO_FATAL_FAILURE(Write(c.nBefore));
    const uint64_t nMissing = (c.nBefore + c.nAfter) * Kind().nRecordSize - c.nCapacity;
    char acSaid[200];
    std::snprintf(acSaid, sizeof acSaid,
                  "die_index 0x%08x core %u: the run ended; %llu more bytes of trace records, written until its "
                  "trace went off, are not collected\n",
                  DieIndex(0), c.nCore, static_cast<unsigned long long>(nMissing));
    EXPECT_EXIT(
        {
            // A collector thread still runs: the cause ends the copy and waits for the collector's end.
            CollectorThreadBegins();
            const bool bOn = m_pProducer->Pass();
            std::fprintf(stderr, "taken: %llu\n", static_cast<unsigned long long>(m_oRing.Size()));
            Write(c.nAfter);
            SetTraceEnabled(Sim(), 0, c.nCore, false);
            if (!bOn)
                m_pProducer->LastPass(true);
            CollectorThreadEnds();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(c.nStatus),
        "taken: " + std::to_string(c.nCapacity) + "\n.*" + acSaid);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerRingFull, ::testing::ValuesIn(kaRingFull),
                         [](const auto& o) { return std::string(o.param.pcName); });

TEST_F(CTraceProducerTest, ChunkTheWriterOvertookWhileItWasReadIsNotPassedOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Make(24);
    ASSERT_TRUE(m_pProducer->Anchor());
    ASSERT_NO_FATAL_FAILURE(Write(20));
    // The next ring data read is held until the firmware has written a whole lap meanwhile.
    T_SIM_FAULT tHold;
    tHold.strKind = "delay";
    tHold.nCode = QK_IOC_CORE_ACCESS;
    tHold.onFlag = READ_DATA;
    tHold.strWhen = "once";
    tHold.nValue = QK_SIM_DELAY_MAX_US;
    const uint32_t nHold = Fault(tHold);
    std::thread oFirmware;
    SetFatalExitWork([&] {
        // The journal is compared once the firmware has ended: nothing writes it while it is read.
        if (oFirmware.joinable())
            oFirmware.join();
        std::fprintf(stderr, "passed on: [%s]\n", CheckPassedOn(0).c_str());
    });
    // The overtaking is seen after the read: the 20 records the read was to copy are what is lost.
    EXPECT_EXIT(
        {
            oFirmware = std::thread([&] {
                // Until the read has begun; the bound is only reached by a hang.
                for (int i = 0; i < 600000 && Sim().FaultFired(nHold) == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                Write(6553);
                ClearFault(nHold);
            });
            m_pProducer->Pass();
            oFirmware.join();
        },
        ::testing::ExitedWithCode(255),
        " 1600 bytes of trace records overwritten in the card's ring before they were read \\(the writer overtook the "
        "read\\)\npassed on: \\[\\]");
    SetFatalExitWork(nullptr);
}

// ---- a stop: the trace goes off, then a last pass copies what the firmware wrote up to then -------

struct T_STOP_CASE
{
    const char* pcName;
    uint32_t nCore;
    bool bTraceOffTaken;   // the card took the switch-off
};

void PrintTo(const T_STOP_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_STOP_CASE kaStop[] = {
    {"Vdsp", 27, true},
    {"Cmcu", 28, true},
    {"VdspTraceStaysOn", 27, false},
};

class CTraceProducerStop : public CTraceProducerTest, public ::testing::WithParamInterface<T_STOP_CASE>
{
};

// The records written since the last pass, the newest one too, are passed on; with the trace still on
// the newest may be in the making: it stays, and from where the copy stopped is said.
TEST_P(CTraceProducerStop, RecordsWrittenBeforeTheTraceWentOffArePassedOn)
{
    const T_STOP_CASE& c = GetParam();
    Make(c.nCore);
    ASSERT_TRUE(m_pProducer->Anchor());
    ASSERT_NO_FATAL_FAILURE(Write(5));
    ASSERT_TRUE(m_pProducer->Pass());
    ASSERT_NO_FATAL_FAILURE(Write(7));   // after the last pass, before the stop
    ProfilerApp::GetInstance()->ClearRunFlag();
    int nSwitchedOff = 0;
    ::testing::internal::CaptureStderr();
    m_pProducer->Run([&] {
        ++nSwitchedOff;
        return c.bTraceOffTaken && SetTraceEnabled(Sim(), 0, c.nCore, false) == 0;
    });
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nSwitchedOff, 1);
    uint64_t nRecords = 0;
    EXPECT_EQ(CheckPassedOn(0, &nRecords), "");
    EXPECT_EQ(nRecords, c.bTraceOffTaken ? 12u : 11u);
    std::string strExpected;
    if (!c.bTraceOffTaken)
    {
        char acLine[200];
        std::snprintf(acLine, sizeof acLine,
                      "[ERROR]: timeline: die_index 0x%08x core %u: the trace could not be switched off; the records "
                      "written after ring offset 0x%x are not collected\n",
                      DieIndex(0), c.nCore, 11 * Kind().nRecordSize);
        strExpected = acLine;
    }
    EXPECT_EQ(strErr, strExpected);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerStop, ::testing::ValuesIn(kaStop),
                         [](const auto& o) { return std::string(o.param.pcName); });

// ---- reads that keep failing are said once, whichever read it is ------------------------------------

struct T_FAILING_CASE
{
    const char* pcName;
    uint32_t nCore;
    uint32_t nFlag;   // the core access that fails
};

void PrintTo(const T_FAILING_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_FAILING_CASE kaFailing[] = {
    {"VdspPositions", 24, READ_RPWP},
    {"VdspData", 24, READ_DATA},
    {"CmcuData", 28, READ_DATA},
};

class CTraceProducerFailing : public CTraceProducerTest, public ::testing::WithParamInterface<T_FAILING_CASE>
{
};

TEST_P(CTraceProducerFailing, RepeatedReadFailuresAreSaidOnce)
{
    const T_FAILING_CASE& c = GetParam();
    Make(c.nCore);
    ASSERT_TRUE(m_pProducer->Anchor());
    ASSERT_NO_FATAL_FAILURE(Write(20));
    T_SIM_FAULT tFail;
    tFail.strKind = "errno";
    tFail.nErrno = EIO;
    tFail.nCode = QK_IOC_CORE_ACCESS;
    tFail.onFlag = c.nFlag;
    const uint32_t nFail = Fault(tFail);
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < CTraceRingProducer::REPEATED_FAILURES - 1; ++i)
        ASSERT_TRUE(m_pProducer->Pass());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");   // not yet repeated
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(m_pProducer->Pass());
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Sim().FaultFired(nFail), CTraceRingProducer::REPEATED_FAILURES + 2);
    EXPECT_EQ(m_pProducer->FailedReads(), CTraceRingProducer::REPEATED_FAILURES + 2);
    char acLine[256];
    std::snprintf(acLine, sizeof acLine,
                  "[ERROR]: timeline: die_index 0x%08x core %u: %u reads of its trace ring in a row failed (%u so far); "
                  "they are retried, and nothing it writes is collected meanwhile\n",
                  DieIndex(0), c.nCore, CTraceRingProducer::REPEATED_FAILURES, CTraceRingProducer::REPEATED_FAILURES);
    EXPECT_EQ(strErr, acLine);
    // Once the reads succeed again the records are all there: nothing was lost meanwhile.
    Sim().ClearFaults();
    ASSERT_TRUE(m_pProducer->Pass());
    uint64_t nRecords = 0;
    EXPECT_EQ(CheckPassedOn(0, &nRecords), "");
    EXPECT_EQ(nRecords, 19u);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerFailing, ::testing::ValuesIn(kaFailing),
                         [](const auto& o) { return std::string(o.param.pcName); });

// A read that succeeds ends a row of failures: a healthy card whose reads fail now and then, every
// other one here, is no alarm, and nothing is lost.
TEST_F(CTraceProducerTest, ScatteredReadFailuresAreNoAlarm)
{
    Make(24);
    ASSERT_TRUE(m_pProducer->Anchor());
    T_SIM_FAULT tFail;
    tFail.strKind = "errno";
    tFail.nErrno = EIO;
    tFail.nCode = QK_IOC_CORE_ACCESS;
    tFail.onFlag = READ_DATA;
    tFail.strWhen = "every";
    tFail.nEvery = 2;
    const uint32_t nFail = Fault(tFail);
    constexpr uint32_t kPasses = 4 * CTraceRingProducer::REPEATED_FAILURES;
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < kPasses; ++i)
    {
        ASSERT_NO_FATAL_FAILURE(Write(2));   // every pass has something to read
        ASSERT_TRUE(m_pProducer->Pass());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m_pProducer->FailedReads(), kPasses / 2);   // the failures happened, more than a row's worth
    EXPECT_EQ(Sim().FaultFired(nFail), kPasses / 2);
    Sim().ClearFaults();
    ASSERT_TRUE(m_pProducer->Pass());   // the last failed read, again
    uint64_t nRecords = 0;
    EXPECT_EQ(CheckPassedOn(0, &nRecords), "");
    EXPECT_EQ(nRecords, 2 * kPasses - 1);
}

// ---- a producer that fails says from where the core's trace is not collected ---------------------

struct T_FAILED_CASE
{
    const char* pcName;
    uint32_t nCore;
    uint64_t nBefore;   // records written before the producer takes the position
};

const T_FAILED_CASE kaFailed[] = {
    {"Vdsp", 26, 3},
    {"Cmcu", 28, 3},
};

class CTraceProducerFailed : public CTraceProducerTest, public ::testing::WithParamInterface<T_FAILED_CASE>
{
};

// Its collector ends with it: nothing the core writes from then on reaches the run's output.
TEST_P(CTraceProducerFailed, SaysFromWhereTheCoreIsNotCollected)
{
    const T_FAILED_CASE& c = GetParam();
    // The first pass gives the start signal, whose lock fails.
    Make(c.nCore, [] { throw std::system_error(EAGAIN, std::generic_category()); });
    Write(c.nBefore);
    ASSERT_TRUE(m_pProducer->Anchor());
    Write(10);
    ::testing::internal::CaptureStderr();
    m_pProducer->Run();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    char acLine[256];
    std::snprintf(acLine, sizeof acLine,
                  "[ERROR]: timeline: die_index 0x%08x core %u: the producer failed (%s); the core's trace is not "
                  "collected from ring offset 0x%x on\n",
                  DieIndex(0), c.nCore, std::generic_category().message(EAGAIN).c_str(),
                  static_cast<unsigned>(c.nBefore * Kind().nRecordSize));
    EXPECT_EQ(strErr, acLine);
    EXPECT_EQ(m_oRing.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerFailed, ::testing::ValuesIn(kaFailed),
                         [](const auto& o) { return std::string(o.param.pcName); });

} // namespace

// ---- the fatal end's table holds a trace only while it is on ---------------------------------------

struct T_NOTED_CASE
{
    const char* pcName;
    uint32_t nFailCode;    // the request that fails; 0: none
    uint32_t nFailFlag;    // its core access, 0: any
    bool bNotedWhileOn;    // the channel is in the table while the producer runs
};

void PrintTo(const T_NOTED_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_NOTED_CASE kaNoted[] = {
    {"CardTookTheSwitch", 0, 0, true},
    // The first access of a fresh channel sets its category: failed, the trace never goes on.
    {"CategorySetFailed", QK_IOC_SET_CATEGORY, 0, false},
    {"SwitchRefused", QK_IOC_CORE_ACCESS, TRACE_ON, false},
};

class CTraceNoted : public CTraceProducerTest, public ::testing::WithParamInterface<T_NOTED_CASE>
{
};

// A channel noted for a trace the card never took stayed in the table after its collector ended: once
// a change of cards freed the channel, a later fatal end switched that trace off through freed memory.
TEST_P(CTraceNoted, TableHoldsTheChannelOnlyWhileTheTraceIsOn)
{
    const T_NOTED_CASE& c = GetParam();
    if (c.nFailCode != 0)
    {
        T_SIM_FAULT tFail;
        tFail.strKind = "errno";
        tFail.nErrno = EIO;
        tFail.nCode = c.nFailCode;
        if (c.nFailFlag != 0)
            tFail.onFlag = c.nFailFlag;
        Fault(tFail);
    }
    ASSERT_TRUE(NotedTraces().empty());
    CSMI& oSmi = *m_pDie->pSmi;
    std::vector<std::pair<const CSMI*, uint32_t>> vWhileOn;
    RunTracedCore(
        oSmi, 26, nullptr, [&](const std::function<bool()>&) { vWhileOn = NotedTraces(); }, [] {});
    using V = std::vector<std::pair<const CSMI*, uint32_t>>;
    const V vExpected = c.bNotedWhileOn ? V{{&oSmi, 26u}} : V{};
    EXPECT_EQ(vWhileOn, vExpected);
    EXPECT_TRUE(NotedTraces().empty());
    EXPECT_FALSE(TraceEnabled(Sim(), 0, 26));
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceNoted, ::testing::ValuesIn(kaNoted),
                         [](const auto& o) { return std::string(o.param.pcName); });

// A note outlives no scope: a throw between the switch and its off (a thread that cannot start)
// leaves no channel in the table for a later fatal end to use once the channel may be gone.
TEST_F(CTraceProducerTest, NoteGoesWithTheScopeThatAThrowLeaves)
{
    CSMI& oSmi = *m_pDie->pSmi;
    using V = std::vector<std::pair<const CSMI*, uint32_t>>;
    try
    {
        CNotedTrace oOn;
        ASSERT_TRUE(oOn.SwitchOn(oSmi, 26));
        ASSERT_EQ(NotedTraces(), (V{{&oSmi, 26u}}));
        throw std::runtime_error("no thread");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_TRUE(NotedTraces().empty());
    (void)oSmi.AccessCoreMemory(nullptr, 0, qktools::TRACE_OFF, 26, 0);
}

// ---- what a producer waits between passes --------------------------------------------------------

namespace {

struct T_PAUSE_CASE
{
    const char* pcName;
    uint32_t nCore;
    std::vector<long> vIdleUs;   // the waits of the empty passes after the position was taken
    std::vector<long> vFlowUs;   // after records came: the pass that copies them all, then two empty ones
};

constexpr long kMostUs = TRACE_IDLE_PAUSE_MOST.count();
static_assert(kMostUs > 8000 && kMostUs < 16000);   // a quarter of what a ring holds at the top rate

const T_PAUSE_CASE kaPause[] = {
    {"VdspLongerWhileNothingComes", 24, {1000, 2000, 4000, 8000, kMostUs, kMostUs, kMostUs}, {1000, 1000, 2000}},
    {"CmcuLongerWhileNothingComes", 28, {1000, 2000, 4000, 8000, kMostUs, kMostUs, kMostUs}, {1000, 1000, 2000}},
};

class CTraceProducerPause : public CTraceProducerTest, public ::testing::WithParamInterface<T_PAUSE_CASE>
{
};

TEST_P(CTraceProducerPause, WaitsAsItsKindDoes)
{
    const T_PAUSE_CASE& c = GetParam();
    Make(c.nCore);
    ASSERT_TRUE(m_pProducer->Anchor());
    auto Waits = [this](size_t n) {
        std::vector<long> v;
        for (size_t i = 0; i < n; ++i)
        {
            m_pProducer->Pass();
            v.push_back(static_cast<long>(m_pProducer->LastPause().count()));
        }
        return v;
    };
    EXPECT_EQ(Waits(c.vIdleUs.size()), c.vIdleUs);
    Write(20);
    EXPECT_EQ(Waits(c.vFlowUs.size()), c.vFlowUs);
    uint64_t nRecords = 0;
    EXPECT_EQ(CheckPassedOn(0, &nRecords), "");
    EXPECT_EQ(nRecords, 19u);   // the newest record stays for a later pass
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerPause, ::testing::ValuesIn(kaPause),
                         [](const auto& o) { return std::string(o.param.pcName); });

TEST_F(CTraceProducerTest, CmcuGoesOnAtOnceWhileTheRingHoldsABacklog)
{
    Make(28);
    ASSERT_TRUE(m_pProducer->Anchor());
    ASSERT_NO_FATAL_FAILURE(Write(20));
    T_SIM_FAULT tTables;   // counts the position table reads
    tTables.strKind = "delay";
    tTables.nCode = QK_IOC_CORE_ACCESS;
    tTables.onFlag = READ_RPWP;
    const uint32_t nTables = Fault(tTables);
    // The first data read is held until the firmware has written a quarter of the ring.
    T_SIM_FAULT tHold = tTables;
    tHold.onFlag = READ_DATA;
    tHold.strWhen = "once";
    tHold.nValue = QK_SIM_DELAY_MAX_US;
    const uint32_t nHold = Fault(tHold);
    std::atomic<bool> bPassed{false};
    bool bHeldWhileWritten = false;
    std::thread oFirmware([&] {
        // Until the read has begun; the bound is only reached by a hang.
        for (int i = 0; i < 600000 && Sim().FaultFired(nHold) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        Write(600);
        bHeldWhileWritten = Sim().FaultFired(nHold) == 1 && !bPassed;
        EXPECT_TRUE(ClearFault(nHold));
    });
    m_pProducer->Pass();
    bPassed = true;
    oFirmware.join();
    ASSERT_TRUE(bHeldWhileWritten) << "the read was not held while the firmware wrote: the race was not forced";
    EXPECT_EQ(m_pProducer->LastPause().count(), 0);   // a backlog is left: on at once
    EXPECT_EQ(Sim().FaultFired(nTables), 2u);         // before and after the read
    m_pProducer->Pass();
    EXPECT_EQ(m_pProducer->LastPause().count(), 1000);   // what is left is the newest record
    EXPECT_EQ(Sim().FaultFired(nTables), 3u);   // the table read after the last copy served this pass
    uint64_t nRecords = 0;
    EXPECT_EQ(CheckPassedOn(0, &nRecords), "");
    EXPECT_EQ(nRecords, 619u);
}

} // namespace

// ---- a die's producers served together: the grown pause, the watcher, the stop --------------------

namespace {

/// Producers run as their collectors run them (Run: the die's passes), each on a thread of its own.
class CDiePassesTest : public qktest::CTracedDieFixture
{
protected:
    struct T_CORE
    {
        uint32_t nSeq = 0;
        uint32_t nCore = 0;
        std::shared_ptr<T_DIE_INFO> pDie;
        RingBuffer oRing;
        std::unique_ptr<CTraceRingProducer> pProducer;
        std::function<bool()> fnTraceOff;
    };

    void TearDown() override
    {
        ProfilerApp::GetInstance()->ClearRunFlag();
        die_trace_passes::WakeAll();
        for (std::thread& o : m_vThreads)
            o.join();
        m_vCores.clear();
        m_vDies.clear();
        CTracedDieFixture::TearDown();
    }

    std::shared_ptr<T_DIE_INFO> DieRecord(uint32_t nSeq)
    {
        if (nSeq == 0)
            return m_pDie;
        auto pDie = std::make_shared<T_DIE_INFO>();
        pDie->dieindex = DieIndex(nSeq);
        pDie->pSmi = std::make_shared<CSMI>();
        pDie->pSmi->Init();
        pDie->pSmi->SetDevInfo(Die(nSeq).nDevId, Die(nSeq).nDieId, Die(nSeq).nDieIndex);
        m_vDies.push_back(pDie);
        return pDie;
    }
    /// A traced core whose producer has taken the writer's position; its thread is not started yet.
    T_CORE& Core(const std::shared_ptr<T_DIE_INFO>& pDie, uint32_t nSeq, uint32_t nCore)
    {
        auto p = std::make_unique<T_CORE>();
        p->nSeq = nSeq;
        p->nCore = nCore;
        p->pDie = pDie;
        EXPECT_EQ(p->oRing.Init(8u << 20), 0);
        p->pProducer = std::make_unique<CTraceRingProducer>(nCore == 28 ? kCmcuProducer : kVdspProducer, pDie, 0, nCore,
                                                            p->oRing, nullptr);
        EXPECT_EQ(SetTraceEnabled(Sim(), nSeq, nCore, true), 0);
        EXPECT_TRUE(p->pProducer->Anchor());
        T_CORE* pCore = p.get();
        p->fnTraceOff = [pCore] {
            return pCore->pDie->pSmi->AccessCoreMemory(nullptr, 0, TRACE_OFF, pCore->nCore, 0) == 1;
        };
        m_vCores.push_back(std::move(p));
        return *m_vCores.back();
    }
    void Start(T_CORE& t)
    {
        m_vThreads.emplace_back([&t] { t.pProducer->Run(t.fnTraceOff); });
    }
    /// Until fn holds; the bound is only reached by a hang.
    static bool Until(const std::function<bool()>& fn)
    {
        for (int i = 0; i < 600000; ++i)
        {
            if (fn())
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return fn();
    }
    /// The firmware writes n filler records on a core.
    void Write(const T_CORE& t, uint64_t n)
    {
        const uint32_t nSize = t.nCore == 28 ? QK_CMCU_RECORD_SIZE : QK_VDSP_RECORD_SIZE;
        auto v = FillerRecords(t.nCore, n * nSize, 1000000);
        ASSERT_EQ(WriteTraceRecords(Sim(), t.nSeq, t.nCore, v), static_cast<int>(n));
    }
    /// "" when the core's ring holds exactly the journal's records from the first on, else what differs.
    std::string Journaled(T_CORE& t, uint64_t nExpected)
    {
        std::vector<uint8_t> vJournal;
        ReadTraceJournal(Sim(), t.nSeq, t.nCore, vJournal);
        const uint32_t nSize = t.nCore == 28 ? QK_CMCU_RECORD_SIZE : QK_VDSP_RECORD_SIZE;
        std::vector<uint8_t> vRecord(nSize);
        uint64_t n = 0;
        for (; t.oRing.Read(vRecord.data(), nSize) == nSize; ++n)
            if ((n + 1) * nSize > vJournal.size() || std::memcmp(vRecord.data(), vJournal.data() + n * nSize, nSize) != 0)
                return "core " + std::to_string(t.nCore) + ": record " + std::to_string(n) + " is not the journal's";
        if (n != nExpected)
            return "core " + std::to_string(t.nCore) + ": " + std::to_string(n) + " records, not " +
                   std::to_string(nExpected);
        return {};
    }

    std::vector<std::unique_ptr<T_CORE>> m_vCores;
    std::vector<std::shared_ptr<T_DIE_INFO>> m_vDies;
    std::vector<std::thread> m_vThreads;
};

TEST_F(CDiePassesTest, BurstAfterTheLongestPauseIsTakenWhole)
{
    const auto tBefore = die_trace_passes::Stats();
    std::vector<T_CORE*> v;
    for (const uint32_t nCore : {24u, 25u, 26u, 27u, 28u})
        v.push_back(&Core(m_pDie, 0, nCore));
    for (T_CORE* p : v)
        Start(*p);
    // Idle until the die's pause has grown to its longest and the die was parked serving every core:
    // a producer whose thread starts late would wake it, and the burst would be taken without a look.
    ASSERT_TRUE(Until([&] {
        const auto t = die_trace_passes::Stats();
        return t.nParked == 1 && t.nParkedCores == v.size() && t.nLongestWaits > tBefore.nLongestWaits;
    }));
    // At once, all but one record of what each ring holds: nothing is lost however late it is read.
    std::vector<uint64_t> vBurst;
    for (T_CORE* p : v)
    {
        vBurst.push_back((p->nCore == 28 ? QK_CMCU_RING_END / QK_CMCU_RECORD_SIZE : QK_VDSP_RING_END / QK_VDSP_RECORD_SIZE) - 1);
        Write(*p, vBurst.back());
    }
    // Taken while the run goes on (the newest record of each waits for the stop): the watcher woke the die.
    for (size_t i = 0; i < v.size(); ++i)
    {
        const uint64_t nBytes = (vBurst[i] - 1) * (v[i]->nCore == 28 ? QK_CMCU_RECORD_SIZE : QK_VDSP_RECORD_SIZE);
        EXPECT_TRUE(Until([&] { return v[i]->oRing.Size() == nBytes; })) << v[i]->nCore << ": " << v[i]->oRing.Size();
    }
    EXPECT_GT(die_trace_passes::Stats().nLooks, tBefore.nLooks);
    ProfilerApp::GetInstance()->ClearRunFlag();
    die_trace_passes::WakeAll();
    for (std::thread& o : m_vThreads)
        o.join();
    m_vThreads.clear();
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(Journaled(*v[i], vBurst[i]), "");
}

// A card that goes bad while its die is parked is said while the run goes on, not only at the stop:
// the watcher's look that cannot read the table wakes the die, whose passes then find their reads
// failing and say so.
TEST_F(CDiePassesTest, LookThatCannotReadWakesAParkedDie)
{
    T_CORE& t = Core(m_pDie, 0, 24);
    Start(t);
    ASSERT_TRUE(Until([] { return die_trace_passes::Stats().nParked == 1; }));
    T_SIM_FAULT tFail;
    tFail.strKind = "errno";
    tFail.nErrno = EIO;
    tFail.nCode = QK_IOC_CORE_ACCESS;
    tFail.onFlag = READ_RPWP;
    const uint32_t nFail = Fault(tFail);
    ::testing::internal::CaptureStderr();
    // Woken, the die parks no more while its reads fail: each failed pass waits the short pause.
    const bool bWoken = Until([] { return die_trace_passes::Stats().nParked == 0; });
    const bool bRow = bWoken && Until([&] { return Sim().FaultFired(nFail) > 2 * CTraceRingProducer::REPEATED_FAILURES; });
    ProfilerApp::GetInstance()->ClearRunFlag();
    die_trace_passes::WakeAll();
    for (std::thread& o : m_vThreads)
        o.join();
    m_vThreads.clear();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bWoken) << "the failed look left the die parked";
    EXPECT_TRUE(bRow);
    char acLine[128];
    std::snprintf(acLine, sizeof acLine, "[ERROR]: timeline: die_index 0x%08x core 24: %u reads of its trace ring in a row failed",
                  DieIndex(0), CTraceRingProducer::REPEATED_FAILURES);
    EXPECT_NE(strErr.find(acLine), std::string::npos) << strErr;
}

TEST_F(CDiePassesTest, StopEndsAParkedDieWhileTheWatcherIsHeldElsewhere)
{
    T_CORE& tHeld = Core(DieRecord(1), 1, 24);   // the die whose table read the watcher is held in
    T_CORE& tStopped = Core(m_pDie, 0, 24);
    Start(tHeld);
    ASSERT_EQ(StartTimelineThread([&tStopped](std::shared_ptr<CConditionVariable> pSignal) {
                  pSignal->Notify();
                  tStopped.pProducer->Run(tStopped.fnTraceOff);
              }),
              0);
    ASSERT_TRUE(Until([] { return die_trace_passes::Stats().nParked == 2; }));
    T_SIM_FAULT tDelay;
    tDelay.strKind = "delay";
    tDelay.nCode = QK_IOC_CORE_ACCESS;
    tDelay.onFlag = READ_RPWP;
    tDelay.onDieIndex = DieIndex(1);
    tDelay.strWhen = "once";
    tDelay.nValue = QK_SIM_DELAY_MAX_US;   // until the rule is cleared
    const uint32_t nDelay = Fault(tDelay);
    ASSERT_TRUE(Until([&] { return Sim().FaultFired(nDelay) == 1; }));   // the watcher's next look
    const uint64_t nLooks = die_trace_passes::Stats().nLooks;
    Write(tStopped, 3);   // in die 0's pause: nobody looks at it now
    // The stop as a run makes it: the run flag, the wake, the join.
    std::atomic<bool> bJoined{false};
    std::thread oStop([&bJoined] {
        JoinCollectorThreads();
        bJoined = true;
    });
    const bool bPrompt = Until([&] { return bJoined.load(); });
    const bool bWatcherHeld = die_trace_passes::Stats().nLooks == nLooks;
    Sim().ClearFaults();
    oStop.join();
    EXPECT_TRUE(bPrompt) << "the parked die waited for the watcher";
    EXPECT_TRUE(bWatcherHeld) << "the watcher was not held: the race was not forced";
    EXPECT_EQ(Journaled(tStopped, 3), "");   // the last pass, after the trace went off, took all three
}

} // namespace
