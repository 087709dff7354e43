#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "SimMcuLog.h"
#include "SimTestFixture.h"
#include "device/DeviceFileManage.h"
#include "driver/CardMemory.h"
#include "driver/RequestCodes.h"
#include "driver/TraceRecord.h"
#include "loss_report.h"
#include "packet/task_decode_ddr.h"
#include "threads/ddr_poll.h"
#include "tools_logger.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

using Bytes = std::vector<uint8_t>;

struct CTaskDeleter
{
    void operator()(CDecodeDDRTask* p) const noexcept { CTask::DestroyTask(p); }
};
using TaskPtr = std::unique_ptr<CDecodeDDRTask, CTaskDeleter>;

/// A simulated host, its device model and the application's die and core lists with every core
/// collected; the poll's tasks land in Tasks() instead of a pool, each counted as filed at once
/// (its read position given back) unless HoldChunks.
class CDDRPollTest : public CSimFixture
{
protected:
    void SetUp() override
    {
        CSimFixture::SetUp();
        ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
        CLoggerApp* pApp = CLoggerApp::GetInstance();
        pApp->SetVemcuStatus(1);
        // In host order, each die as the device model holds it.
        for (const T_SIM_DIE& st : Sim().Config()->Dies())
        {
            const auto pDie = CDeviceFileManage::GetInstance()->GetDieByDieIndex(static_cast<int>(st.nDieIndex));
            ASSERT_NE(pDie, nullptr);
            ASSERT_EQ(pApp->AddModelDie(*pDie), 0);
        }
        ASSERT_EQ(pApp->SetAllCoreUsedFlag(1), 0);
        ASSERT_EQ(pApp->InitCoreInfoList(), 0);
        for (uint32_t n = 0; n < Sim().Config()->Dies().size(); ++n)
            m_vPolls.push_back(std::make_unique<CDDRLogPoll>(*pApp->GetDieInfo(static_cast<int>(n)), [this](CTask* p) {
                m_vTasks.emplace_back(static_cast<CDecodeDDRTask*>(p));
                if (!m_bHold)
                    (void)m_vTasks.back()->GiveBackReadPos();
                return 0;
            }));
    }
    void TearDown() override
    {
        m_vTasks.clear();
        m_vPolls.clear();
        CLoggerApp::GetInstance()->ClearCoreList();
        CLoggerApp::GetInstance()->ClearDieList();
        qktools_devmgr_release();
        CSimFixture::TearDown();
    }

    CDDRLogPoll& Poll(uint32_t nSeq = 0) { return *m_vPolls.at(nSeq); }
    /// The first die's part of the poll's lines: "dev D die D".
    static std::string DieText()
    {
        const T_LOG_DIE_INFO& tDie = *CLoggerApp::GetInstance()->GetDieInfo(0);
        return "dev " + std::to_string(tDie.nDevId) + " die " + std::to_string(tDie.nDieId);
    }
    /// Tasks from now on wait to be filed: their read positions stay on the card.
    void HoldChunks() { m_bHold = true; }
    std::vector<TaskPtr>& Tasks() { return m_vTasks; }
    T_SIM_CORE_RING Ring(uint32_t nCore, uint32_t nSeq = 0)
    {
        T_SIM_CORE_RING st{};
        EXPECT_EQ(CoreRing(Sim(), nSeq, nCore, st), 0);
        return st;
    }
    Bytes Journal(uint32_t nCore, uint32_t nSeq = 0)
    {
        Bytes v;
        EXPECT_EQ(ReadCoreJournal(Sim(), nSeq, nCore, v), 0);
        return v;
    }
    static Bytes Payload(const CDecodeDDRTask& o)
    {
        return Bytes(o.GetBuf(), o.GetBuf() + o.GetReadLen());
    }
    /// Every payload of a core, in order.
    Bytes Collected(int nCoreIndex)
    {
        Bytes v;
        for (const TaskPtr& p : m_vTasks)
            if (p->GetPriority() == nCoreIndex)
            {
                const Bytes vPart = Payload(*p);
                v.insert(v.end(), vPart.begin(), vPart.end());
            }
        return v;
    }
    static T_SIM_APPEND Outrun()
    {
        T_SIM_APPEND st;
        st.bOutrun = true;
        return st;
    }
    /// A pass of oPoll while the firmware laps the ring: once the pass's first ring read is under
    /// way, a whole ring's worth more is written after the span it copies.
    void PassWhileTheFirmwareLaps(CDDRLogPoll& oPoll, uint32_t nCore)
    {
        constexpr auto kGenerousBound = std::chrono::seconds(30);
        const T_SIM_CORE_RING stBefore = Ring(nCore);
        const uint32_t nDelay = HoldOnce(QK_IOC_DMA_START);
        std::thread oFirmware([&] {
            const auto tGiveUp = std::chrono::steady_clock::now() + kGenerousBound;
            while (Sim().FaultFired(nDelay) == 0 && std::chrono::steady_clock::now() < tGiveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            EXPECT_GT(AppendCoreLog(Sim(), 0, nCore, stBefore.nRingSize + 0x10000, Outrun()), 0);
            Sim().ClearFaults();
        });
        oPoll.ProCheckTask();
        oFirmware.join();
        ASSERT_EQ(Sim().FaultFired(nDelay), 1u);
        ASSERT_GT(Ring(nCore).nWrite - stBefore.nWrite, stBefore.nRingSize) << "the firmware lapped the span while it was read";
    }

private:
    std::vector<std::unique_ptr<CDDRLogPoll>> m_vPolls;
    std::vector<TaskPtr> m_vTasks;
    bool m_bHold = false;
};

struct T_SPAN_CASE
{
    const char* pcName;
    bool bRing512K;
    uint32_t nStart;      // both positions, then nAppend bytes written
    uint32_t nAppend;
    bool bOutrun;
    std::optional<std::pair<uint32_t, uint32_t>> oPositions;   // then W and R set as they stand
    uint32_t nReadLen;
    uint32_t nReadPos;
    uint32_t nLostLen;
    uint32_t nFirstPiece;   // bytes read before the ring end
};

const T_SPAN_CASE kastSpans[] = {
    {"OnePage", false, 0, 0x1000, false, {}, 0x1000, 0, 0, 0x1000},
    {"OverRingEnd", false, 0xFF000, 0x2000, false, {}, 0x2000, 0xFF000, 0, 0x1000},
    {"UnalignedStart", false, 0x1234, 0xDCC, false, {}, 0xDCC, 0x1234, 0, 0xDCC},
    // A full ring's front is where the firmware's next entry goes: that page counts as overwritten.
    {"FullRing", false, 0, 0x100000, true, {}, 0xFF000, 0x1000, 0x1000, 0xFF000},
    {"FullRingOverItsEnd", false, 0x40000, 0x100000, true, {}, 0xFF000, 0x41000, 0x1000, 0xBF000},
    {"Ring512Over2To32", true, 0xFFFFE000, 0x3000, false, {}, 0x3000, 0xFFFFE000, 0, 0x2000},
    {"Ring512Full", true, 0x7F000, 0x80000, true, {}, 0x7F000, 0x80000, 0x1000, 0x7F000},
    {"OverrunNear", false, 0, 0x181000, true, {{0x180F00, 0}}, 0xFEF00, 0x182000, 0x82000, 0x7E000},
    {"OverrunHalfPage", false, 0, 0x181000, true, {{0x180800, 0}}, 0xFF800, 0x181000, 0x81000, 0x7F000},
    {"OverrunOver2To32", true, 0xFFFF0000, 0x100000, true, {}, 0x7F000, 0x000F1000, 0x81000, 0xF000},
    {"WriteBehindRead", false, 0, 0x3000, false, {{0x1000, 0x2000}}, 0xFF000, 0x2000, 0, 0xFE000},
};

class CDDRSpanTest : public CDDRPollTest, public ::testing::WithParamInterface<T_SPAN_CASE>
{
};

} // namespace

// The card keeps the span until its chunk is filed: a collector killed before then reads it again.
TEST_P(CDDRSpanTest, ReadsTheSpanQueuesOneTaskAndGivesThePositionBackOnceFiled)
{
    const T_SPAN_CASE& tc = GetParam();
    constexpr uint32_t kCore = 3;
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, tc.bRing512K, tc.nStart), 0);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, tc.nAppend, tc.bOutrun ? Outrun() : T_SIM_APPEND{}), tc.nAppend);
    if (tc.oPositions)
    {
        ASSERT_EQ(SetCorePositions(Sim(), 0, kCore, tc.oPositions->first, tc.oPositions->second), 0);
    }
    const T_SIM_CORE_RING stBefore = Ring(kCore);
    Bytes vRing(stBefore.nRingSize);
    ASSERT_EQ(qktools_read_mem(stBefore.nRingAddr, vRing.data(), static_cast<int>(vRing.size()), DieIndex()), 0);

    HoldChunks();
    Poll().ProCheckTask();
    EXPECT_EQ(Ring(kCore).nRead, stBefore.nRead) << "read position given back before the chunk was filed";
    Poll().ProCheckTask();
    EXPECT_EQ(Tasks().size(), 1u) << "a span queued and not filed is read again";

    ASSERT_EQ(Tasks().size(), 1u);
    const CDecodeDDRTask& o = *Tasks()[0];
    EXPECT_EQ(o.GetPriority(), static_cast<int>(kCore));
    EXPECT_EQ(static_cast<uint32_t>(o.GetReadLen()), tc.nReadLen);
    EXPECT_EQ(o.GetReadPos(), tc.nReadPos);
    EXPECT_EQ(o.GetReadOffset(), tc.nReadPos & 0xFFF);
    EXPECT_EQ(static_cast<uint32_t>(o.GetLostLen()), tc.nLostLen);
    EXPECT_EQ(Poll().LostBytes(), tc.nLostLen);
    EXPECT_EQ(Tasks()[0]->GiveBackReadPos(), 0);
    EXPECT_EQ(Ring(kCore).nRead, stBefore.nWrite) << "read position given back once filed";
    // The span as the ring holds it: from the read offset, over the ring end when it gets there.
    const uint32_t nFrom = tc.nReadPos % stBefore.nRingSize;
    EXPECT_EQ(std::min(tc.nReadLen, stBefore.nRingSize - nFrom), tc.nFirstPiece);
    Bytes vExpect(vRing.begin() + nFrom, vRing.begin() + nFrom + tc.nFirstPiece);
    vExpect.insert(vExpect.end(), vRing.begin(), vRing.begin() + (tc.nReadLen - tc.nFirstPiece));
    EXPECT_EQ(Payload(o), vExpect);
    if (!tc.oPositions && tc.nLostLen == 0)
    {
        EXPECT_EQ(Payload(o), Journal(kCore));
    }
    Tasks().clear();
    Poll().ProCheckTask();
    EXPECT_TRUE(Tasks().empty()) << "nothing left to read";
}

INSTANTIATE_TEST_SUITE_P(Spans, CDDRSpanTest, ::testing::ValuesIn(kastSpans),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDDRPollTest, CoresWithoutDataOrCollectionGetNoTask)
{
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 1, 0x1000), 0x1000);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 2, 0x1000), 0x1000);
    CLoggerApp::GetInstance()->GetDieInfo(0)->nCoreFlag[2] = 0;
    EXPECT_EQ(Poll().ProCheckTask(), 0x1000u);
    ASSERT_EQ(Tasks().size(), 1u);
    EXPECT_EQ(Tasks()[0]->GetPriority(), 1);
    EXPECT_EQ(Ring(2).nRead, 0u) << "an uncollected core keeps its data";
}

// A stop ends a pass after the core being read: the cores not reached keep their data on the
// card, to be read by the next pass or the next run, never read and then dropped.
TEST_F(CDDRPollTest, PassEndedByAStopLeavesTheRestOnTheCard)
{
    for (const uint32_t nCore : {1u, 4u, 9u})
        ASSERT_EQ(AppendCoreLog(Sim(), 0, nCore, 0x1000), 0x1000);
    std::vector<TaskPtr> vTasks;
    bool bGoOn = true;
    CDDRLogPoll oPoll(
        *CLoggerApp::GetInstance()->GetDieInfo(0),
        [&](CTask* p) {
            vTasks.emplace_back(static_cast<CDecodeDDRTask*>(p));
            (void)vTasks.back()->GiveBackReadPos();
            bGoOn = false;   // the stop comes while the first core is being handed on
            return 0;
        },
        [&] { return bGoOn; });
    EXPECT_EQ(oPoll.ProCheckTask(), 0u);
    ASSERT_EQ(vTasks.size(), 1u);
    EXPECT_EQ(vTasks[0]->GetPriority(), 1);
    EXPECT_EQ(Ring(1).nRead, Ring(1).nWrite);
    EXPECT_EQ(Ring(4).nRead, 0u);
    EXPECT_EQ(Ring(9).nRead, 0u);
    bGoOn = true;
    Poll().ProCheckTask();
    ASSERT_EQ(Tasks().size(), 2u);
    EXPECT_EQ(Collected(4), Journal(4));
    EXPECT_EQ(Collected(9), Journal(9));
}

// A core whose worker has no room is not read at all: its data waits in the ring with its read
// position unchanged, and a later pass with room reads it whole. A place reserved for a read that
// then failed is given back.
TEST_F(CDDRPollTest, CoreWithoutRoomKeepsItsDataInTheRing)
{
    for (const uint32_t nCore : {1u, 4u, 9u})
        ASSERT_EQ(AppendCoreLog(Sim(), 0, nCore, 0x1000), 0x1000);
    std::vector<TaskPtr> vTasks;
    bool bRoomFor4 = false;
    std::vector<int> vReserved, vCancelled;
    CDDRLogPoll::T_TASK_ROOM tRoom{[&](int nCore) {
                                       if (nCore == 4 && !bRoomFor4)
                                           return false;
                                       vReserved.push_back(nCore);
                                       return true;
                                   },
                                   [&](int nCore) { vCancelled.push_back(nCore); },
                                   {}};
    CDDRLogPoll oPoll(
        *CLoggerApp::GetInstance()->GetDieInfo(0),
        [&](CTask* p) {
            vTasks.emplace_back(static_cast<CDecodeDDRTask*>(p));
            (void)vTasks.back()->GiveBackReadPos();
            return 0;
        },
        {}, tRoom);
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = QK_IOC_DMA_START;   // core 9's read, the second of the pass
    st.nErrno = EIO;
    st.strWhen = "once";
    st.nAfter = 1;
    Fault(st);

    oPoll.ProCheckTask();
    EXPECT_TRUE(oPoll.HeldBack());
    ASSERT_EQ(vTasks.size(), 1u);
    EXPECT_EQ(vTasks[0]->GetPriority(), 1);
    EXPECT_EQ(Ring(4).nRead, 0u) << "nothing of core 4 read or given back";
    EXPECT_EQ(Ring(9).nRead, 0u);
    EXPECT_EQ(vReserved, (std::vector<int>{1, 9}));
    EXPECT_EQ(vCancelled, (std::vector<int>{9})) << "the failed read gives its place back";

    bRoomFor4 = true;
    ASSERT_GE(AppendCoreLog(Sim(), 0, 4, 0x800), 0x800);
    oPoll.ProCheckTask();
    EXPECT_FALSE(oPoll.HeldBack());
    ASSERT_EQ(vTasks.size(), 3u);
    for (const uint32_t nCore : {4u, 9u})
    {
        const auto it = std::find_if(vTasks.begin(), vTasks.end(), [&](const TaskPtr& p) { return p->GetPriority() == static_cast<int>(nCore); });
        ASSERT_NE(it, vTasks.end());
        EXPECT_EQ(Payload(**it), Journal(nCore)) << "core " << nCore;
        EXPECT_EQ(Ring(nCore).nRead, Ring(nCore).nWrite);
    }
    EXPECT_EQ(oPoll.LostBytes(), 0u);
}

TEST_F(CDDRPollTest, ManyPassesDeliverTheJournalExactlyAcrossWraps)
{
    ASSERT_EQ(ResetCoreRing(Sim(), 0, 0, true, 0xFFF00000), 0);
    ASSERT_EQ(ResetCoreRing(Sim(), 0, 16, false, 0xFFFC0000), 0);
    for (int nPass = 0; nPass < 40; ++nPass)
    {
        ASSERT_GE(AppendCoreLog(Sim(), 0, 0, 0x9000 + 0x1300 * static_cast<uint32_t>(nPass % 7)), 0);
        ASSERT_GE(AppendCoreLog(Sim(), 0, 16, 0x23000), 0);
        Poll().ProCheckTask();
    }
    EXPECT_EQ(Collected(0), Journal(0));
    EXPECT_EQ(Collected(16), Journal(16));
    EXPECT_EQ(Ring(0).nRead, Ring(0).nWrite);
    EXPECT_EQ(Ring(16).nRead, Ring(16).nWrite);
    EXPECT_EQ(Poll().LostBytes(), 0u);
}

struct T_FAULT_CASE
{
    const char* pcName;
    uint32_t nCode;
    uint32_t nAfter;   // requests of the code let through before the one that fails
};

// The dma-buf path allocates and starts one transfer per piece.
const T_FAULT_CASE kastFaults[] = {
    {"StatusRead", QK_IOC_LOG_STATUS, 0},
    {"DmaFirstPiece", QK_IOC_DMA_START, 0},
    {"DmaSecondPiece", QK_IOC_DMA_START, 1},
    {"DmaAlloc", QK_IOC_DMA_ALLOC, 0},
};

class CDDRFaultTest : public CDDRPollTest, public ::testing::WithParamInterface<T_FAULT_CASE>
{
};

TEST_P(CDDRFaultTest, FailedStepLosesAndDuplicatesNothing)
{
    constexpr uint32_t kCore = 5;
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, false, 0xFC000), 0);   // the span runs over the ring end
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, 0x9000), 0x9000);
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = GetParam().nCode;
    st.nErrno = EIO;
    st.strWhen = "once";
    st.nAfter = GetParam().nAfter;
    Fault(st);

    Poll().ProCheckTask();
    EXPECT_TRUE(Tasks().empty());
    EXPECT_EQ(Ring(kCore).nRead, 0xFC000u) << "read position kept";
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, 0x2000), 0x2000);
    Poll().ProCheckTask();
    Poll().ProCheckTask();
    ASSERT_EQ(Tasks().size(), 1u);
    EXPECT_EQ(Collected(kCore), Journal(kCore));
    EXPECT_EQ(Ring(kCore).nRead, Ring(kCore).nWrite);
}

INSTANTIATE_TEST_SUITE_P(Faults, CDDRFaultTest, ::testing::ValuesIn(kastFaults),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// An overrun met by a pass whose read fails is read, counted and said by the pass that reads it:
// once, not once per attempt.
TEST_F(CDDRPollTest, LossOfAFailedPassIsCountedOnce)
{
    constexpr uint32_t kCore = 5;
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, 0x181000, Outrun()), 0x181000);
    ASSERT_EQ(SetCorePositions(Sim(), 0, kCore, 0x180F00, 0), 0);
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = QK_IOC_DMA_START;
    st.nErrno = EIO;
    st.strWhen = "once";
    Fault(st);
    Poll().ProCheckTask();
    EXPECT_TRUE(Tasks().empty());
    Poll().ProCheckTask();
    ASSERT_EQ(Tasks().size(), 1u);
    EXPECT_EQ(Tasks()[0]->GetLostLen(), 0x82000);
    EXPECT_EQ(Poll().LostBytes(), 0x82000u);
}

namespace {

struct T_UNRETURNED_CASE
{
    const char* pcName;
    bool bRefused;   // the card refuses the position; else the chunk is never filed
};

void PrintTo(const T_UNRETURNED_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class COverrunSaidTest : public CDDRPollTest, public ::testing::WithParamInterface<T_UNRETURNED_CASE>
{
};

} // namespace

// An overrun is lost for good only once a read position past it is back on the card: until then a
// collector that ends reads from the old position again and counts it itself. So it is said with
// its chunk's read position, or, when that position never reaches the card, with the core's next
// one, and never again after that.
TEST_P(COverrunSaidTest, OverrunIsSaidOnceAPositionPastItIsBackOnTheCard)
{
    constexpr uint32_t kCore = 5;
    constexpr uint32_t kOverrun = 0x82000;
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, 0x181000, Outrun()), 0x181000);
    ASSERT_EQ(SetCorePositions(Sim(), 0, kCore, 0x180F00, 0), 0);
    CLossReport::GetInstance()->Reset();
    const auto fnSaid = [] { return CLossReport::GetInstance()->GetTotal(static_cast<int>(kCore), LOSS_OVERRUN); };
    HoldChunks();
    Poll().ProCheckTask();
    ASSERT_EQ(Tasks().size(), 1u);
    EXPECT_EQ(Tasks()[0]->GetLostLen(), kOverrun);
    EXPECT_EQ(fnSaid().nBytes, 0) << "the card still holds the old read position";
    if (GetParam().bRefused)
    {
        const uint32_t nRule = Fault("errno", QK_IOC_WRITE_MEM, EIO);
        EXPECT_NE(Tasks()[0]->GiveBackReadPos(), 0);
        ASSERT_TRUE(ClearFault(nRule));
        EXPECT_EQ(Ring(kCore).nRead, 0u);
        EXPECT_EQ(fnSaid().nBytes, 0) << "said although the card kept the old read position";
    }
    Tasks().clear();   // its position never goes back
    EXPECT_EQ(fnSaid().nBytes, 0);

    for (int nChunk = 0; nChunk < 2; ++nChunk)
    {
        ASSERT_GT(AppendCoreLog(Sim(), 0, kCore, 0x1000, Outrun()), 0);
        Poll().ProCheckTask();
        ASSERT_EQ(Tasks().size(), 1u);
        ASSERT_EQ(Tasks()[0]->GiveBackReadPos(), 0);
        Tasks().clear();
        EXPECT_EQ(fnSaid().nBytes, kOverrun) << "said with the next position back, once; chunk " << nChunk;
        EXPECT_EQ(fnSaid().nEvents, 1);
    }
    CLossReport::GetInstance()->Reset();
}

INSTANTIATE_TEST_SUITE_P(Unreturned, COverrunSaidTest,
                         ::testing::Values(T_UNRETURNED_CASE{"NeverFiled", false}, T_UNRETURNED_CASE{"Refused", true}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_OVERTAKEN_CASE
{
    const char* pcName;
    uint32_t nPast;         // the firmware's published writes stop within an entry of this far into the span
    bool bPublishedReach;   // they reach the span, not only the entry caught in flight
};

void PrintTo(const T_OVERTAKEN_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class COvertakenReadTest : public CDDRPollTest, public ::testing::WithParamInterface<T_OVERTAKEN_CASE>
{
protected:
    /// Has the firmware write the core's next entry without moving its position, and reads its length
    /// from its head in the ring: a record's stride, or the rest of the page for a block end.
    uint32_t CatchNextEntry(uint32_t nCore)
    {
        T_SIM_APPEND stCaught = Outrun();
        stCaught.nEntryInFlight = QK_LOG_ENTRY_MAX;
        EXPECT_EQ(AppendCoreLog(Sim(), 0, nCore, 0, stCaught), 0);
        const T_SIM_CORE_RING st = Ring(nCore);
        T_LOG_MESSAGE stHead{};
        EXPECT_EQ(qktools_read_mem(st.nRingAddr + st.nWrite % st.nRingSize, &stHead, sizeof stHead, DieIndex()), 0);
        uint32_t nTag = 0;
        std::memcpy(&nTag, &stHead, sizeof nTag);
        if (nTag == LOG_BLOCKEND_NOLOG_TAG)
            return LOG_RING_PAGE_SIZE - st.nWrite % LOG_RING_PAGE_SIZE;
        return static_cast<uint32_t>(LogMessageStride(LogMessageBodyLen(stHead)));
    }
};

} // namespace

// The firmware writes on while the span is copied, over its room and into the span's front, and is
// caught in the middle of an entry when the pass reads its position again. What it may have
// overwritten is dropped and said as overrun: the chunk holds the journal's bytes in their order,
// the loss said is what the chunk lacks, and the next pass goes on where the firmware was.
TEST_P(COvertakenReadTest, FrontTheFirmwareReachedIsDroppedAndSaid)
{
    constexpr uint32_t kCore = 7;
    constexpr uint32_t kStart = 0x800;   // mid-page: an entry may cross into the span's front
    constexpr auto kGenerousBound = std::chrono::seconds(30);
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, false, kStart), 0);
    ASSERT_GE(AppendCoreLog(Sim(), 0, kCore, 0xFC000, Outrun()), 0xFC000);
    const T_SIM_CORE_RING stPlan = Ring(kCore);
    const uint32_t nRoomEnd = stPlan.nRead + stPlan.nRingSize;   // a write reaching past it overwrites the span
    CLossReport::GetInstance()->Reset();
    // The ring read is held up until the firmware has written; then the rule goes and the read goes on.
    const uint32_t nDelay = HoldOnce(QK_IOC_DMA_START);
    uint32_t nPublished = 0;
    std::thread oFirmware([&] {
        const auto tGiveUp = std::chrono::steady_clock::now() + kGenerousBound;
        while (Sim().FaultFired(nDelay) == 0 && std::chrono::steady_clock::now() < tGiveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Whole entries up to the last one that ends short of the mark; the next is caught in flight.
        const uint32_t nMark = nRoomEnd + GetParam().nPast;
        EXPECT_GT(AppendCoreLog(Sim(), 0, kCore, nMark - 2 * QK_LOG_ENTRY_MAX - Ring(kCore).nWrite, Outrun()), 0);
        while (Ring(kCore).nWrite + CatchNextEntry(kCore) <= nMark)
            if (AppendCoreLog(Sim(), 0, kCore, 1, Outrun()) <= 0)
                break;
        nPublished = Ring(kCore).nWrite;
        Sim().ClearFaults();
    });
    Poll().ProCheckTask();
    oFirmware.join();
    // The entry caught in flight, finished: where it ends is as far as the firmware had reached.
    ASSERT_GT(AppendCoreLog(Sim(), 0, kCore, 1, Outrun()), 0);
    const uint32_t nReached = Ring(kCore).nWrite;
    ASSERT_EQ(Sim().FaultFired(nDelay), 1u);
    ASSERT_EQ(static_cast<int32_t>(nPublished - nRoomEnd) > 0, GetParam().bPublishedReach);
    ASSERT_GT(static_cast<int32_t>(nReached - nRoomEnd), 0) << "the firmware reached the span while it was read";

    ASSERT_EQ(Tasks().size(), 1u);
    const CDecodeDDRTask& o = *Tasks()[0];
    const uint32_t nKeptFrom = o.GetReadPos();
    const uint32_t nSafeFrom = nReached - stPlan.nRingSize;   // the first byte of the span not overwritten
    EXPECT_GE(static_cast<int32_t>(nKeptFrom - nSafeFrom), 0) << "no byte the firmware overwrote is filed";
    EXPECT_LT(nKeptFrom - nSafeFrom, 2 * LOG_RING_PAGE_SIZE) << "nor much more than the firmware reached is dropped";
    EXPECT_EQ(nKeptFrom % LOG_RING_PAGE_SIZE, 0u);
    EXPECT_EQ(nKeptFrom + static_cast<uint32_t>(o.GetReadLen()), stPlan.nWrite);
    const Bytes vJournal = Journal(kCore);
    ASSERT_EQ(vJournal.size(), nReached - kStart);
    EXPECT_TRUE(Payload(o) == Bytes(vJournal.begin() + (nKeptFrom - kStart), vJournal.begin() + (stPlan.nWrite - kStart)))
        << "the chunk is the journal's bytes in their order";
    const uint32_t nLost = nKeptFrom - stPlan.nRead;
    EXPECT_EQ(static_cast<uint32_t>(o.GetLostLen()), nLost);
    EXPECT_EQ(Poll().LostBytes(), nLost);
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(static_cast<int>(kCore), LOSS_OVERRUN).nBytes, nLost);

    Poll().ProCheckTask();
    EXPECT_TRUE(Collected(kCore) == Bytes(vJournal.begin() + (nKeptFrom - kStart), vJournal.end()))
        << "the next pass reads on from the firmware's position";
    EXPECT_EQ(Poll().LostBytes(), nLost);
    CLossReport::GetInstance()->Reset();
}

INSTANTIATE_TEST_SUITE_P(Overtaken, COvertakenReadTest,
                         ::testing::Values(T_OVERTAKEN_CASE{"PublishedPastTheRoom", 0x2000, true},
                                           T_OVERTAKEN_CASE{"EntryInFlightOnly", 0, false}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The firmware laps the whole span while it is copied: nothing of it is filed, its bytes are said
// lost once, and the next pass reads on after it, so that the loss said equals what the core's
// chunks lack of its journal.
TEST_F(CDDRPollTest, SpanOverwrittenWholeDuringItsReadIsSaidLostOnce)
{
    constexpr uint32_t kCore = 7;
    constexpr uint32_t kSpan = 0x3000;
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, false, 0), 0);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, kSpan, Outrun()), kSpan);
    CLossReport::GetInstance()->Reset();
    PassWhileTheFirmwareLaps(Poll(), kCore);
    EXPECT_TRUE(Collected(kCore).empty());
    EXPECT_EQ(Poll().LostBytes(), kSpan);
    EXPECT_EQ(Ring(kCore).nRead, kSpan) << "the card is told that the span is passed";

    Poll().ProCheckTask();
    const Bytes vJournal = Journal(kCore);
    const Bytes vCollected = Collected(kCore);
    ASSERT_FALSE(vCollected.empty());
    EXPECT_TRUE(std::equal(vCollected.begin(), vCollected.end(), vJournal.end() - static_cast<long>(vCollected.size())))
        << "the next pass files the journal's tail";
    const uint64_t nMissing = vJournal.size() - vCollected.size();
    EXPECT_EQ(Poll().LostBytes(), nMissing);
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(static_cast<int>(kCore), LOSS_OVERRUN).nBytes,
              static_cast<int64_t>(nMissing));
    CLossReport::GetInstance()->Reset();
}

// A lapped span files nothing, but its task keeps its place in the worker's queue: the worker that
// runs it gives its read position back, after the core's earlier chunks, whose bytes the card must
// keep until they are filed.
TEST_F(CDDRPollTest, LappedSpanIsPassedByItsWorkerAfterTheCoresEarlierChunks)
{
    constexpr int kCore = 7;
    constexpr uint32_t kSpan = 0x3000;
    std::vector<TaskPtr> vTasks;
    std::vector<int> vReserved, vCancelled;
    CDDRLogPoll oPoll(
        *CLoggerApp::GetInstance()->GetDieInfo(0),
        [&](CTask* p) {
            vTasks.emplace_back(static_cast<CDecodeDDRTask*>(p));
            return 0;
        },
        {},
        {[&](int nCore) {
             vReserved.push_back(nCore);
             return true;
         },
         [&](int nCore) { vCancelled.push_back(nCore); },
         {}});
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, false, 0), 0);
    CLossReport::GetInstance()->Reset();
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, kSpan), kSpan);
    oPoll.ProCheckTask();   // its chunk waits in the worker's queue
    ASSERT_EQ(vTasks.size(), 1u);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, kSpan), kSpan);
    PassWhileTheFirmwareLaps(oPoll, kCore);
    ASSERT_EQ(vTasks.size(), 2u) << "the lapped span's task is queued";
    EXPECT_EQ(vTasks[1]->GetReadLen(), 0);
    EXPECT_EQ(vReserved, (std::vector<int>{kCore, kCore}));
    EXPECT_TRUE(vCancelled.empty()) << "a queued task's place is given back a second time";
    EXPECT_EQ(Ring(kCore).nRead, 0u) << "a position went back before the core's earlier chunk was filed";

    ASSERT_EQ(vTasks[0]->GiveBackReadPos(), 0);
    EXPECT_EQ(Ring(kCore).nRead, kSpan);
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(kCore, LOSS_OVERRUN).nBytes, 0);
    vTasks[1]->Run();   // as its worker runs it
    EXPECT_EQ(Ring(kCore).nRead, 2 * kSpan) << "the card is told that the span is passed";
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(kCore, LOSS_OVERRUN).nBytes, kSpan);
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(kCore, LOSS_OVERRUN).nEvents, 1);
    CLossReport::GetInstance()->Reset();
}

namespace {

struct T_WRITE_BACK_CASE
{
    const char* pcName;
    const char* pcWhen;   // of the failing write
    bool bLate;           // the driver carries the write out, then fails it
    bool bKept;           // the card keeps the old position
};

void PrintTo(const T_WRITE_BACK_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CWriteBackFailureTest : public CDDRPollTest, public ::testing::WithParamInterface<T_WRITE_BACK_CASE>
{
};

} // namespace

// A filed chunk whose read position the card refuses stays on the card: the run reads on after it,
// and a later chunk's position covers it; when none comes, the stop says that the next run files
// those bytes again. A refusal that passes is overcome by trying again, and a write the driver
// carried out before failing it counts as given back.
TEST_P(CWriteBackFailureTest, FiledChunkTheCardKeepsIsSaidAtTheStop)
{
    constexpr uint32_t kCore = 2;
    CLossReport::GetInstance()->Reset();
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, 0x3000), 0x3000);
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = QK_IOC_WRITE_MEM;
    st.nErrno = EIO;
    st.strWhen = GetParam().pcWhen;
    st.bLate = GetParam().bLate;
    const uint32_t nRule = Fault(st);
    Poll().ProCheckTask();
    ASSERT_EQ(Tasks().size(), 1u);
    EXPECT_EQ(Ring(kCore).nRead, GetParam().bKept ? 0u : Ring(kCore).nWrite);
    ClearFault(nRule);
    Poll().ProCheckTask();
    EXPECT_EQ(Tasks().size(), 1u) << "read again in the same run";
    const T_CODE_INFO* ptCore = CLoggerApp::GetInstance()->GetCodeInfoByIndex(static_cast<int>(kCore));
    ASSERT_NE(ptCore, nullptr);
    ::testing::internal::CaptureStderr();
    CLossReport::GetInstance()->Flush(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              !GetParam().bKept ? std::string()
                                : "[WARNING] dev " + std::to_string(ptCore->nDevId) + " die "
                                     + std::to_string(ptCore->nDieId) + " core 2 (" + ptCore->szCoreName
                                     + "): 12288 bytes of log are in its file, but the card was not given back their "
                                       "read position (Input/output error): the next run files them again\n");

    CLossReport::GetInstance()->ReadPosNotGivenBack(static_cast<int>(kCore), 0x3000, "refused");
    ASSERT_EQ(AppendCoreLog(Sim(), 0, kCore, 0x1000), 0x1000);
    Poll().ProCheckTask();
    EXPECT_EQ(Collected(static_cast<int>(kCore)), Journal(kCore));
    EXPECT_EQ(Ring(kCore).nRead, Ring(kCore).nWrite);
    ::testing::internal::CaptureStderr();
    CLossReport::GetInstance()->Flush(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a later chunk's position covers it";
    CLossReport::GetInstance()->Reset();
}

INSTANTIATE_TEST_SUITE_P(WriteBack, CWriteBackFailureTest,
                         ::testing::Values(T_WRITE_BACK_CASE{"RefusedOnce", "once", false, false},
                                           T_WRITE_BACK_CASE{"Refused", "always", false, true},
                                           T_WRITE_BACK_CASE{"CarriedOutThenFailed", "always", true, false}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

/// A KX100-family card ahead of a KW100-family card of two dies: the cores are numbered 0-16,
/// 17-45 and 46-74, which list index x cores per die does not give for the last die.
class CMixedPollTest : public CDDRPollTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kx100", 1);
        st.vCards.push_back(T_SIM_HOST_DESC::Preset("kw100", 1)->vCards[0]);
        return st;
    }
};

} // namespace

TEST_F(CMixedPollTest, ChunksLandInTheirOwnCoresRecords)
{
    ASSERT_EQ(Sim().Config()->Dies().size(), 3u);
    EXPECT_EQ(Poll(0).FirstCoreIndex(), 0);
    EXPECT_EQ(Poll(1).FirstCoreIndex(), 17);
    EXPECT_EQ(Poll(2).FirstCoreIndex(), 46);
    ASSERT_EQ(AppendCoreLog(Sim(), 2, 0, 0x1000), 0x1000);
    ASSERT_EQ(AppendCoreLog(Sim(), 2, 28, 0x1000), 0x1000);
    Poll(2).ProCheckTask();
    ASSERT_EQ(Tasks().size(), 2u);
    EXPECT_EQ(Tasks()[0]->GetPriority(), 46);
    EXPECT_EQ(Tasks()[1]->GetPriority(), 74);
    const T_CODE_INFO* ptCore = CLoggerApp::GetInstance()->GetCodeInfoByIndex(46);
    EXPECT_EQ(static_cast<uint32_t>(ptCore->nDieIndex), DieIndex(2));
    EXPECT_EQ(Collected(74), Journal(28, 2));
}

namespace {

/// `qksim create --preset mixed --cards 2`: KX100-family cards of two PFs and a VF, whose every
/// function carries the card's id in its die, between cards of the KW100 family.
class CMixedFunctionsTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("mixed", 2); }
    void TearDown() override
    {
        CLoggerApp::GetInstance()->ClearDieList();
        qktools_devmgr_release();
        CSimFixture::TearDown();
    }
};

} // namespace

// Each die's rings are read by one poll, that of the row of the function that owns them: the
// second PF and the VF name the same card and die, and a poll of theirs would race PF 0's for the
// ring and hand its chunks to cores that have no log.
TEST_F(CMixedFunctionsTest, EveryDieIsPolledOnceThroughItsOwnFunctionsRow)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    CLoggerApp* pApp = CLoggerApp::GetInstance();
    ASSERT_EQ(pApp->SetPcieInfo(), 0);
    std::multiset<int32_t> setPolled;
    for (int i = 0; i < pApp->GetDieNum(); ++i)
    {
        T_LOG_DIE_INFO& tDie = *pApp->GetDieInfo(i);
        if (CDDRLogPoll(tDie, [](CTask*) { return 0; }).IsPolled())
            setPolled.insert(tDie.nDieIndex);
    }
    std::multiset<int32_t> setDies;
    for (const T_SIM_DIE& st : Sim().Config()->Dies())
        setDies.insert(static_cast<int32_t>(st.nDieIndex));
    EXPECT_GT(pApp->GetDieNum(), static_cast<int>(setDies.size())) << "rows of the second PFs and VFs";
    EXPECT_EQ(setPolled, setDies);
}

// The poll thread in the pool: it drains a ring while the application runs, and the pool's stop
// reaches it in its pause between passes. The bound only keeps a hang from blocking the suite.
TEST_F(CDDRPollTest, PoolRunsThePollAndStopsItInItsPause)
{
    constexpr auto kGenerousBound = std::chrono::seconds(30);
    std::atomic<bool> bRunning{false};
    auto pPool = std::make_unique<CLogThreadPool>(1, true, MakeDDRPollLoop([&bRunning] { return bRunning.load(); }));
    const auto tGiveUp = std::chrono::steady_clock::now() + kGenerousBound;
    while (!pPool->IsRun() && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pPool->IsRun());
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 6, 0x1000), 0x1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Ring(6).nRead, 0u) << "no pass before the application runs";
    bRunning = true;
    while (Ring(6).nRead != Ring(6).nWrite && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Ring(6).nRead, Ring(6).nWrite);
    auto oStopped = std::async(std::launch::async, [&pPool] { pPool.reset(); });
    EXPECT_EQ(oStopped.wait_for(kGenerousBound), std::future_status::ready);
}

namespace {

struct T_POLL_FAILURE_CASE
{
    const char* pcName;
    int nThrowAt;     // the running check that throws, counted from the application's start
    uint32_t nLeft;   // what the die's rings hold then
};

void PrintTo(const T_POLL_FAILURE_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CPollFailureTest : public CDDRPollTest, public ::testing::WithParamInterface<T_POLL_FAILURE_CASE>
{
protected:
    /// The lines of text that contain pcWhat.
    static std::vector<std::string> LinesWith(const std::string& strText, const char* pcWhat)
    {
        std::vector<std::string> v;
        size_t nAt = 0;
        while (nAt < strText.size())
        {
            const size_t nEnd = std::min(strText.find('\n', nAt), strText.size());
            const std::string strLine = strText.substr(nAt, nEnd - nAt);
            if (strLine.find(pcWhat) != std::string::npos)
                v.push_back(strLine);
            nAt = nEnd + 1;
        }
        return v;
    }
};

// The running check is the application's; here it fails the way a lock can (EAGAIN), once.
const T_POLL_FAILURE_CASE kastPollFailures[] = {
    {"BetweenPasses", 1, 0x4000},   // the loop's own check before the first pass: nothing read yet
    {"InAPass", 3, 0x1000},         // the check before the second core with data: the first was read
};

} // namespace

// A poll whose pass or loop throws says so on standard error, with the die and what its rings
// hold for the next pass, and goes on: the die is collected as if the failure had not been.
TEST_P(CPollFailureTest, FailureIsSaidWithWhatTheRingsHoldAndThePollGoesOn)
{
    constexpr auto kGenerousBound = std::chrono::seconds(30);
    ASSERT_EQ(Sim().Config()->Dies().size(), 1u) << "one poll thread: the checks are counted in its order";
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x3000), 0x3000);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 8, 0x1000), 0x1000);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 11, 0x2000), 0x2000);
    CLoggerApp::GetInstance()->GetDieInfo(0)->nCoreFlag[11] = 0;   // not collected: not waiting for a pass
    CLossReport::GetInstance()->Reset();
    std::atomic<bool> bRunning{false};
    std::atomic<int> nChecks{0};
    const int nThrowAt = GetParam().nThrowAt;
    const auto fnRunning = [&] {
        if (!bRunning)
            return false;
        if (++nChecks == nThrowAt)
            throw std::system_error(EAGAIN, std::generic_category());
        return true;
    };
    ::testing::internal::CaptureStderr();
    auto pPool = std::make_unique<CLogThreadPool>(1, true, MakeDDRPollLoop(fnRunning));
    const auto tGiveUp = std::chrono::steady_clock::now() + kGenerousBound;
    while (!pPool->IsRun() && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bRunning = true;
    const auto fnDrained = [this] {
        return Ring(3).nRead == Ring(3).nWrite && Ring(8).nRead == Ring(8).nWrite;
    };
    while (!fnDrained() && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool bDrained = fnDrained();
    pPool.reset();
    const std::string strErr = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(bDrained) << "the poll went on after the failure";
    EXPECT_GT(nChecks.load(), nThrowAt);
    EXPECT_EQ(LinesWith(strErr, "log poll"),
              std::vector<std::string>{"[ERROR] " + DieText() + ": its log poll failed ("
                                       + std::generic_category().message(EAGAIN) + "); "
                                       + std::to_string(GetParam().nLeft)
                                       + " bytes wait unread in its cores' rings for the next pass"})
        << strErr;
    EXPECT_TRUE(LinesWith(strErr, "lost").size() == LinesWith(strErr, "not written to its log file").size())
        << "nothing read was dropped (the test host has no log files): " << strErr;
    CLossReport::GetInstance()->Reset();
}

INSTANTIATE_TEST_SUITE_P(PollFailures, CPollFailureTest, ::testing::ValuesIn(kastPollFailures),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A chunk read and then not taken by the sink is passed by the poll, which reads on: once a later
// chunk of the core gives its position back, its bytes are gone. They are said lost for the core,
// the die's failure is said, and the pass reads on. The die's line keeps its pace of one each
// interval, also after a pass that goes through.
TEST_F(CPollFailureTest, ChunkTakenFromTheCardAndNotQueuedIsSaidLost)
{
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x3000), 0x3000);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 8, 0x1000), 0x1000);
    CLossReport::GetInstance()->Reset();
    int nFailFor = 3;
    std::vector<TaskPtr> vTasks;
    CDDRLogPoll oPoll(*CLoggerApp::GetInstance()->GetDieInfo(0), [&](CTask* p) {
        if (p->GetPriority() == nFailFor)
        {
            CTask::DestroyTask(p);   // a sink takes the task, whatever then fails
            throw std::bad_alloc();
        }
        vTasks.emplace_back(static_cast<CDecodeDDRTask*>(p));
        return 0;
    });
    const T_CODE_INFO* ptCore = CLoggerApp::GetInstance()->GetCodeInfoByIndex(3);
    ASSERT_NE(ptCore, nullptr);
    const std::string strLost = "[WARNING] " + DieText() + " core 3 (" + ptCore->szCoreName
                                + ") lost 12288 bytes of log: read from the card's ring, then not filed (std::bad_alloc)\n";
    const std::string strFailed = "[ERROR] " + DieText()
                                  + ": its log poll failed (std::bad_alloc); 4096 bytes wait unread in its cores' rings "
                                    "for the next pass\n";

    ::testing::internal::CaptureStderr();
    oPoll.ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), strLost + strFailed);
    ASSERT_EQ(vTasks.size(), 1u) << "the pass read on";
    EXPECT_EQ(vTasks[0]->GetPriority(), 8);
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(3, LOSS_FAILED).nBytes, 0x3000);

    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x1000), 0x1000);
    ::testing::internal::CaptureStderr();
    oPoll.ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a failure that goes on waits its interval";

    nFailFor = -1;
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x1000), 0x1000);
    ::testing::internal::CaptureStderr();
    oPoll.ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a pass that goes through says nothing";
    ASSERT_EQ(vTasks.size(), 2u);

    nFailFor = 3;
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x3000), 0x3000);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 8, 0x1000), 0x1000);
    ::testing::internal::CaptureStderr();
    oPoll.ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "both lines wait their interval";
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(3, LOSS_FAILED).nBytes, 0x7000);
    ASSERT_EQ(vTasks.size(), 3u);
    EXPECT_EQ(vTasks[1]->GetPriority(), 3);
    EXPECT_EQ(vTasks[1]->GetReadPos(), 0x4000u) << "the spans the sink failed were passed, not read again";
    CLossReport::GetInstance()->Reset();
}

// A status read that fails tells nothing of the rings: the failure's line does not count them as
// empty, and a pass that could not read them has not gone through (the failure goes on, its next
// line waits its interval).
TEST_F(CPollFailureTest, FailedStatusReadIsNeitherEmptyRingsNorARecovery)
{
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x3000), 0x3000);
    CLossReport::GetInstance()->Reset();
    CLossReport::GetInstance()->SetClock([] { return int64_t{1000}; });   // no interval passes
    CDDRLogPoll oPoll(*CLoggerApp::GetInstance()->GetDieInfo(0), [&](CTask* p) -> int {
        CTask::DestroyTask(p);
        throw std::bad_alloc();
    });
    const auto fnStatusFails = [this](uint32_t nAfter) {
        T_SIM_FAULT st;
        st.strKind = "errno";
        st.nCode = QK_IOC_LOG_STATUS;
        st.nErrno = EIO;
        st.strWhen = "once";
        st.nAfter = nAfter;
        Fault(st);
    };
    fnStatusFails(1);   // the pass reads the status, the failure's count of what waits does not
    ::testing::internal::CaptureStderr();
    oPoll.ProCheckTask();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LinesWith(strErr, "log poll"),
              std::vector<std::string>{"[ERROR] " + DieText()
                                       + ": its log poll failed (std::bad_alloc); its cores' rings keep their data "
                                         "for the next pass"})
        << strErr;

    fnStatusFails(0);
    ::testing::internal::CaptureStderr();
    oPoll.ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x1000), 0x1000);
    ::testing::internal::CaptureStderr();
    oPoll.ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the failure went on through the pass that read nothing";
    CLossReport::GetInstance()->SetClock({});
    CLossReport::GetInstance()->Reset();
}

// A poll loop that throws out of its thread leaves its die uncollected: that is said with the die.
TEST_F(CPollFailureTest, PollThatEndsIsSaid)
{
    ::testing::internal::CaptureStderr();
    {
        CLogThreadPool oPool(1, true, [](CLogThreadPool&, T_LOG_DIE_INFO&) { throw std::bad_alloc(); });
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] " + DieText() + ": its log poll ended (std::bad_alloc); nothing its cores write is collected "
                                       "from now on\n");
}

namespace {

struct T_DRIVER_FAILURE_CASE
{
    const char* pcName;
    uint32_t nCode;
    const char* pcWhat;   // the step the line names
};

void PrintTo(const T_DRIVER_FAILURE_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CDriverFailureTest : public CDDRPollTest, public ::testing::WithParamInterface<T_DRIVER_FAILURE_CASE>
{
};

const T_DRIVER_FAILURE_CASE kastDriverFailures[] = {
    {"DmaAlloc", QK_IOC_DMA_ALLOC, "a ring read"},
    {"DmaStart", QK_IOC_DMA_START, "a ring read"},
    {"StatusRead", QK_IOC_LOG_STATUS, "its log status read"},
};

} // namespace

// A die whose log reads fail with a driver error is said with the error and what waits on the card,
// once per pass however many cores meet it, and then at most once an interval with the count of the
// passes that failed since, also when passes go through in between.
TEST_P(CDriverFailureTest, DriverErrorIsSaidAtMostOnceAnInterval)
{
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x3000), 0x3000);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 8, 0x1000), 0x1000);
    CLossReport::GetInstance()->Reset();
    int64_t nNowMs = 1000;
    CLossReport::GetInstance()->SetClock([&] { return nNowMs; });
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = GetParam().nCode;
    st.nErrno = EIO;
    const uint32_t nRule = Fault(st);
    ASSERT_NE(nRule, 0u);
    const bool bStatus = GetParam().nCode == QK_IOC_LOG_STATUS;
    const std::string strLine = std::string("[ERROR] ") + DieText() + ": its log poll failed";
    const std::string strWhy = std::string(" (") + GetParam().pcWhat + ": Input/output error); "
                               + (bStatus ? "its cores' rings keep their data for the next pass\n"
                                          : "16384 bytes wait unread in its cores' rings for the next pass\n");

    ::testing::internal::CaptureStderr();
    Poll().ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), strLine + strWhy);
    EXPECT_TRUE(Tasks().empty());
    nNowMs += 1000;
    ::testing::internal::CaptureStderr();
    Poll().ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "within the interval";

    ASSERT_TRUE(ClearFault(nRule));
    Poll().ProCheckTask();
    EXPECT_EQ(Collected(3), Journal(3));
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 8, 0x8000), 0x8000);   // more than the kept DMA buffer holds
    ASSERT_NE(Fault(st), 0u);
    nNowMs += CLossReport::LOSS_REPORT_EVERY_MS;
    ::testing::internal::CaptureStderr();
    Poll().ProCheckTask();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              strLine + " 2 times" + (bStatus ? strWhy : std::string(" (a ring read: Input/output error); 32768 bytes "
                                                                     "wait unread in its cores' rings for the next pass\n")));
    CLossReport::GetInstance()->SetClock({});
    CLossReport::GetInstance()->Reset();
}

INSTANTIATE_TEST_SUITE_P(Driver, CDriverFailureTest, ::testing::ValuesIn(kastDriverFailures),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A pass whose ring read fails did no work to go on with: it reports none, so that the poll pauses
// as after an idle pass instead of passing again at once for as long as the failure lasts.
TEST_F(CDDRPollTest, PassWhoseReadFailsReportsNoWork)
{
    constexpr uint32_t kSpan = 0x3000;
    static_assert(kSpan > LOG_POLL_BUSY_LEN);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 0, kSpan), kSpan);
    const uint32_t nFault = Fault("errno", QK_IOC_DMA_START, EIO);
    EXPECT_EQ(Poll().ProCheckTask(), 0u);
    EXPECT_TRUE(Tasks().empty());
    ASSERT_TRUE(ClearFault(nFault));
    EXPECT_EQ(Poll().ProCheckTask(), kSpan) << "read, the same span is work";
}

// A pass in which one core's read fails is a failed pass, whatever a later core read: it pauses.
TEST_F(CDDRPollTest, PassWithOneFailedReadReportsNoWork)
{
    constexpr uint32_t kSpan = 0x3000;
    for (const uint32_t nCore : {1u, 4u})
        ASSERT_EQ(AppendCoreLog(Sim(), 0, nCore, kSpan), kSpan);
    (void)Fault("errno", QK_IOC_DMA_START, EIO, "once");   // core 1's read, the first of the pass
    EXPECT_EQ(Poll().ProCheckTask(), 0u);
    ASSERT_EQ(Tasks().size(), 1u) << "core 4 was read all the same";
    EXPECT_EQ(Tasks()[0]->GetPriority(), 4);
}

// A core left on the card for want of room in its worker's queue is no work done: the poll waits
// for room instead of passing again at once.
TEST_F(CDDRPollTest, CoreLeftForWantOfRoomReportsNoWork)
{
    constexpr uint32_t kSpan = 0x3000;
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 4, kSpan), kSpan);
    CDDRLogPoll::T_TASK_ROOM tRoom;
    tRoom.fnReserve = [](int) { return false; };
    CDDRLogPoll oPoll(*CLoggerApp::GetInstance()->GetDieInfo(0), [](CTask* p) {
        CTask::DestroyTask(p);
        return 0;
    }, {}, tRoom);
    EXPECT_EQ(oPoll.ProCheckTask(), 0u);
    EXPECT_TRUE(oPoll.HeldBack());
}

// The firmware waits for the room that the poll's own chunks, read and not yet filed, hold: the
// chunk given back wakes the poll, once for each pass that found the ring held, and a ring with room
// to spare arms nothing.
TEST_F(CDDRPollTest, RingHeldByUnfiledChunksWakesThePollWhenOneIsGivenBack)
{
    int nFreed = 0;
    std::vector<TaskPtr> vTasks;
    CDDRLogPoll::T_TASK_ROOM tRoom;
    tRoom.fnFreed = [&nFreed] { ++nFreed; };
    CDDRLogPoll oPoll(
        *CLoggerApp::GetInstance()->GetDieInfo(0),
        [&vTasks](CTask* p) {
            vTasks.emplace_back(static_cast<CDecodeDDRTask*>(p));
            return 0;
        },
        {}, tRoom);
    const uint32_t nRing = Ring(0).nRingSize;
    ASSERT_GT(AppendCoreLog(Sim(), 0, 0, nRing / 4), 0);
    oPoll.ProCheckTask();
    ASSERT_EQ(vTasks.size(), 1u);
    EXPECT_FALSE(oPoll.RingHeld()) << "three quarters of the ring are free";
    ASSERT_GT(AppendCoreLog(Sim(), 0, 0, nRing), 0);   // up to the card's read position, still at 0
    oPoll.ProCheckTask();
    ASSERT_EQ(vTasks.size(), 2u) << "read ahead of the card's position";
    EXPECT_TRUE(oPoll.RingHeld());
    oPoll.ProCheckTask();
    EXPECT_EQ(vTasks.size(), 2u);
    EXPECT_TRUE(oPoll.RingHeld()) << "nothing new to read: the ring is still held";
    const uint64_t nSeen = oPoll.FreedCount();
    EXPECT_EQ(nFreed, 0);
    ASSERT_EQ(vTasks[0]->GiveBackReadPos(), 0);
    vTasks[0].reset();
    EXPECT_EQ(nFreed, 1);
    EXPECT_EQ(oPoll.FreedCount(), nSeen + 1);
    ASSERT_EQ(vTasks[1]->GiveBackReadPos(), 0);
    vTasks[1].reset();
    EXPECT_EQ(nFreed, 1) << "armed once by the passes before";
    EXPECT_EQ(Ring(0).nRead, Ring(0).nWrite);
}
