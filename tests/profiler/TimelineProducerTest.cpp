// The trace-ring producer against a simulated card: what it passes on is compared with what the
// simulated firmware wrote (its journal), record for record.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

const T_LOST_CASE kaLost[] = {
    {"VdspLapAndARecordOnAFreshRing", 24, 0, 6554, 80},
    {"VdspLapOverTheHeldBackRecord", 27, 5, 6553, 80},
    {"CmcuLapOverTheHeldBackRecord", 28, 5, 2383, 220},
    {"VdspTwoLaps", 24, 5, 2 * 6553, 80 + 6553 * 80},
};

class CTraceProducerLost : public CTraceProducerTest, public ::testing::WithParamInterface<T_LOST_CASE>
{
};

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
    EXPECT_EXIT(m_pProducer->Pass(), ::testing::ExitedWithCode(255),
                " " + std::to_string(c.nLostBytes) + " bytes of trace records overwritten in the card's ring before "
                "they were read\n.*passed on: \\[\\]");
    SetFatalExitWork(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Producer, CTraceProducerLost, ::testing::ValuesIn(kaLost),
                         [](const auto& o) { return std::string(o.param.pcName); });

TEST_F(CTraceProducerTest, ChunkTheWriterOvertookWhileItWasReadIsNotPassedOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Make(24);
    ASSERT_TRUE(m_pProducer->Anchor());
    Write(20);
    // The next ring data read takes long; the firmware writes a whole lap while it is under way.
    T_SIM_FAULT tDelay;
    tDelay.strKind = "delay";
    tDelay.nCode = QK_IOC_CORE_ACCESS;
    tDelay.onFlag = READ_DATA;
    tDelay.strWhen = "once";
    tDelay.nValue = 3000000;
    const uint32_t nDelay = Fault(tDelay);
    SetFatalExitWork([this] { std::fprintf(stderr, "passed on: [%s]\n", CheckPassedOn(0).c_str()); });
    EXPECT_EXIT(
        {
            std::thread oFirmware([&] {
                // Until the read has begun; the bound is only reached by a hang.
                for (int i = 0; i < 600000 && Sim().FaultFired(nDelay) == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                Write(6553);
            });
            m_pProducer->Pass();
            oFirmware.join();
            m_pProducer->Pass();   // the lap, should the read have ended before it
        },
        ::testing::ExitedWithCode(255), "overwritten in the card's ring before they were read.*\npassed on: \\[\\]");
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

// ---- what a producer waits between passes --------------------------------------------------------

namespace {

struct T_PAUSE_CASE
{
    const char* pcName;
    uint32_t nCore;
    std::vector<int> vIdleMs;   // the waits of the empty passes after the position was taken, in ms
    std::vector<int> vFlowMs;   // after records came: the pass that copies them all, then two empty ones
};

const T_PAUSE_CASE kaPause[] = {
    {"VdspAfterEveryPass", 24, {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1}},
    {"CmcuLongerWhileNothingComes", 28, {1, 2, 4, 8, 16, 16, 16}, {1, 1, 2}},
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
        std::vector<int> v;
        for (size_t i = 0; i < n; ++i)
        {
            m_pProducer->Pass();
            v.push_back(static_cast<int>(m_pProducer->LastPause().count() / 1000));
        }
        return v;
    };
    EXPECT_EQ(Waits(c.vIdleMs.size()), c.vIdleMs);
    Write(20);
    EXPECT_EQ(Waits(c.vFlowMs.size()), c.vFlowMs);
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
    Write(20);
    T_SIM_FAULT tTables;   // counts the position table reads
    tTables.strKind = "delay";
    tTables.nCode = QK_IOC_CORE_ACCESS;
    tTables.onFlag = READ_RPWP;
    const uint32_t nTables = Fault(tTables);
    // The first data read takes long; the firmware writes a quarter of the ring while it is under way.
    T_SIM_FAULT tDelay = tTables;
    tDelay.onFlag = READ_DATA;
    tDelay.strWhen = "once";
    tDelay.nValue = 3000000;
    const uint32_t nDelay = Fault(tDelay);
    std::thread oFirmware([&] {
        // Until the read has begun; the bound is only reached by a hang.
        for (int i = 0; i < 600000 && Sim().FaultFired(nDelay) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        Write(600);
    });
    m_pProducer->Pass();
    oFirmware.join();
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
