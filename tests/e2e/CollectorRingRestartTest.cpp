// A firmware that restarts a core's ring (both positions set back, the log begun afresh) while the
// collector runs: the log written since the restart is filed whole from the new position, nothing of
// the old ring's memory is filed as log, and what was read before the restart and could not be filed
// is said, exactly. The restart is put at each phase of a chunk's way by holding its driver request.

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

constexpr uint32_t kCore = 1;
// Bytes asked of the firmware, which writes whole records: a little more.
constexpr uint32_t kFiled = 40000;    // written and filed before the restart
constexpr uint32_t kCaught = 20000;   // written just before it, caught at the held phase
constexpr uint32_t kAfter = 70000;    // written after it: past where the old log ended
const std::string kRestartCause = "read from the card's ring, then not filed: its firmware restarted the ring";

struct T_RESTART_CASE
{
    const char* pcName;
    uint32_t nHeld;         // the request held while the ring restarts
    bool bCaught;           // kCaught more bytes are written before the hold fires
    bool bCaughtLost;       // they are said lost and missing from the file
    bool bAfterRelease;     // the log after the restart comes once the held request has returned
    uint32_t nAfter = 0;    // the held request is the one after that many of its code
};

void PrintTo(const T_RESTART_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

const T_RESTART_CASE kaRestarts[] = {
    // The next pass's status read: the poll finds the new positions with no chunk of the core queued.
    {"BeforeARead", qktools::QK_IOC_LOG_STATUS, false, false, false},
    // The ring read of a span: read before the restart, the span is no record of the new ring.
    {"DuringAHeldRead", qktools::QK_IOC_DMA_START, true, true, false},
    // The read position of a filed chunk on its way back lands on the restarted ring: it is taken
    // back before the firmware writes on (what it writes meanwhile cannot be told from old memory).
    {"DuringAHeldHandback", qktools::QK_IOC_WRITE_MEM, true, false, true},
    // Filed, its position not yet on its way: the card's word, looked at first, is no longer the
    // chunk's start, and the position is not written (the held look is the chunk's third read of
    // card memory: the write position after the copy, the look before filing, this one).
    {"AfterFilingBeforeTheHandback", qktools::QK_IOC_READ_MEM, true, false, false, 2},
};

class CRingRestartTest : public CCollectorTest, public ::testing::WithParamInterface<T_RESTART_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 1);
        st.nCapability = 0;   // the dma-buf path: its ring reads are DMA_START
        return st;
    }
    Bytes Journal()
    {
        Bytes v;
        EXPECT_EQ(ReadCoreJournal(Sim(), 0, kCore, v), 0);
        return v;
    }
    Bytes Filed()
    {
        Bytes v;
        for (const std::string& strFile : BinFiles(0, kCore))
            for (const T_CHUNK& st : Chunks(strFile))
                v.insert(v.end(), st.vPayload.begin(), st.vPayload.end());
        return v;
    }
    static size_t Count(const std::string& str, const std::string& strPart)
    {
        size_t n = 0;
        for (size_t nAt = str.find(strPart); nAt != std::string::npos; nAt = str.find(strPart, nAt + 1))
            ++n;
        return n;
    }
};

} // namespace

TEST_P(CRingRestartTest, LogSinceTheRestartIsFiledWholeAndNothingOld)
{
    const T_RESTART_CASE& tc = GetParam();
    StartCollector();
    WriteAndDrain({{{0, kCore}, kFiled}});
    const Bytes vFiledFirst = Journal();
    ASSERT_EQ(Filed(), vFiledFirst);

    const uint32_t nHold = HoldNext(tc.nHeld, tc.nAfter);
    if (tc.bCaught)
    {
        ASSERT_GE(AppendCoreLog(Sim(), 0, kCore, kCaught), kCaught);
    }
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    const Bytes vBefore = Journal();
    const size_t nCaughtLost = tc.bCaughtLost ? vBefore.size() - vFiledFirst.size() : 0;
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, false, 0), 0);
    const uint64_t nWrites = Sim().RequestCount(qktools::QK_IOC_WRITE_MEM);
    if (!tc.bAfterRelease)
    {
        ASSERT_GE(AppendCoreLog(Sim(), 0, kCore, kAfter), kAfter);
    }
    Sim().ClearFaults();
    if (tc.bAfterRelease)
    {
        ASSERT_TRUE(qktest::Eventually([&] {
            const T_SIM_CORE_RING st = Ring(0, kCore);
            return Sim().RequestCount(qktools::QK_IOC_WRITE_MEM) > nWrites && st.nRead == st.nWrite;
        })) << "the position that landed on the restarted ring stays there";
        ASSERT_GE(AppendCoreLog(Sim(), 0, kCore, kAfter), kAfter);
    }
    const Bytes vAfter = Journal();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);

    Bytes vExpect(vBefore.begin(), vBefore.end() - static_cast<long>(nCaughtLost));
    vExpect.insert(vExpect.end(), vAfter.begin(), vAfter.end());
    const Bytes vFiled = Filed();
    EXPECT_EQ(vFiled.size(), vExpect.size());
    EXPECT_TRUE(vFiled == vExpect) << "the file is not the log before the restart and the log since";
    const std::string strOut = Output();
    EXPECT_EQ(SaidLost(strOut, kCore, kRestartCause), nCaughtLost) << strOut;
    EXPECT_EQ(strOut.find(" lost ", 0) != std::string::npos, nCaughtLost != 0) << strOut;
    EXPECT_EQ(Count(strOut, "its firmware restarted its log ring"), 1u) << strOut;
    const T_SIM_CORE_RING stRing = Ring(0, kCore);
    EXPECT_EQ(stRing.nRead, stRing.nWrite);
}

INSTANTIATE_TEST_SUITE_P(Phases, CRingRestartTest, ::testing::ValuesIn(kaRestarts),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A restart with nothing written since is said once, however many passes find it.
TEST_F(CRingRestartTest, RestartIsSaidOnce)
{
    StartCollector();
    WriteAndDrain({{{0, kCore}, kFiled}});
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, false, 0), 0);
    const uint64_t nPasses = Sim().RequestCount(qktools::QK_IOC_LOG_STATUS);
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().RequestCount(qktools::QK_IOC_LOG_STATUS) >= nPasses + 3; }));
    EXPECT_EQ(StopCollector(), 0);
    EXPECT_EQ(Count(Output(), "its firmware restarted its log ring"), 1u) << Output();
}

// A restart while a chunk read before it is being written to its file: the chunk is filed, and its
// read position, looked at again once the write is done, does not go back over the restarted ring,
// where it would pass over the log written since the restart.
TEST_F(CRingRestartTest, RestartWhileAChunkIsWrittenKeepsTheLogSince)
{
    const std::string strGate = Dir() + "/hold";
    StartCollector({}, {{"LD_PRELOAD", QK_HOLD_WRITE_LIB},
                        {"QKTEST_HOLD_GATE", strGate},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    WriteAndDrain({{{0, kCore}, kFiled}});
    ASSERT_EQ(Filed(), Journal());

    std::ofstream(strGate) << "held\n";
    ASSERT_GE(AppendCoreLog(Sim(), 0, kCore, kCaught), kCaught);
    ASSERT_TRUE(qktest::Eventually([&] { return fs::exists(strGate + ".held"); })) << Output();
    const Bytes vBefore = Journal();
    ASSERT_EQ(ResetCoreRing(Sim(), 0, kCore, false, 0), 0);
    // Past where the held chunk ends: a position written back there would look like a good one.
    ASSERT_GE(AppendCoreLog(Sim(), 0, kCore, kAfter), kAfter);
    const Bytes vAfter = Journal();
    fs::remove(strGate);
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);

    Bytes vExpect = vBefore;
    vExpect.insert(vExpect.end(), vAfter.begin(), vAfter.end());
    EXPECT_TRUE(Filed() == vExpect) << "filed " << Filed().size() << " bytes, expected " << vExpect.size();
    EXPECT_EQ(Output().find(" lost "), std::string::npos) << Output();
    const T_SIM_CORE_RING stRing = Ring(0, kCore);
    EXPECT_EQ(stRing.nRead, stRing.nWrite);
}
