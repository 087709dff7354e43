// A stop while a die's poll is held in a ring read the driver does not return ends within its bound:
// the chunks the workers hold are filed, the die and the held request are named, and what the held
// read was taking stays in the card's ring for the next run, which files it.

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

constexpr auto kBoundAndMargin = std::chrono::seconds(30 + 20);   // the stop's bound, and the workers' grace

struct T_HELD_READ_CASE
{
    const char* pcName;
    uint32_t nCode;
    uint64_t nCapability;   // both low bits: the driver copies, else the dma-buf path
    const char* pcCall;     // as the stop's line names it
};

void PrintTo(const T_HELD_READ_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

const T_HELD_READ_CASE kaHeldReads[] = {
    {"DmaStart", qktools::QK_IOC_DMA_START, 0, "DMA_START 0xA120"},
    {"DmaTrans", qktools::QK_IOC_DMA_TRANS, 3, "DMA_TRANS 0xA132"},
};

class CStopBoundTest : public CCollectorTest, public ::testing::WithParamInterface<T_HELD_READ_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 1);
        st.nCapability = GetParam().nCapability;
        return st;
    }
};

} // namespace

TEST_P(CStopBoundTest, HeldRingReadEndsTheStopAtItsBound)
{
    constexpr uint32_t kSpan = 0x3000;
    constexpr uint32_t kHeldCore = 2;
    // The first pass reads cores 0, 1 and 2 in turn, one ring read each: the third is held, with
    // the chunks of the first two handed to the workers.
    for (uint32_t nCore = 0; nCore <= kHeldCore; ++nCore)
        ASSERT_EQ(AppendCoreLog(Sim(), 0, nCore, kSpan), kSpan);
    const uint32_t nHold = HoldNext(GetParam().nCode, kHeldCore);
    StartCollector();
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    const auto tStop = std::chrono::steady_clock::now();
    EXPECT_EQ(StopCollector(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - tStop, kBoundAndMargin);
    Sim().ClearFaults();

    const std::string strOut = Output();
    EXPECT_NE(strOut.find(std::string("[ERROR] dev 0 die 0: its log poll had not ended 30 s after the run stopped (its "
                                      "driver request ")
                          + GetParam().pcCall
                          + " has not returned); the run ends without it, and what it holds stays in the card's "
                            "rings for the next run\n"),
              std::string::npos)
        << strOut;
    EXPECT_EQ(strOut.find(" lost "), std::string::npos) << strOut;
    for (uint32_t nCore = 0; nCore < kHeldCore; ++nCore)
    {
        SCOPED_TRACE("core " + std::to_string(nCore));
        const T_SIM_CORE_RING stRing = Ring(0, nCore);
        EXPECT_EQ(stRing.nRead, stRing.nWrite) << "the chunk the worker held is filed and its position given back";
        const std::vector<std::string> vFiles = BinFiles(0, nCore);
        ASSERT_EQ(vFiles.size(), 1u);
        const std::vector<T_CHUNK> vChunks = Chunks(vFiles[0]);
        ASSERT_EQ(vChunks.size(), 1u);
        EXPECT_EQ(vChunks[0].vPayload, QksimJournal(HostDir(), 0, nCore));
    }
    EXPECT_EQ(Ring(0, kHeldCore).nRead, 0u) << "the held read's span stays on the card";

    // The next run files it, once: every core's file is its journal.
    StartCollector();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

INSTANTIATE_TEST_SUITE_P(Reads, CStopBoundTest, ::testing::ValuesIn(kaHeldReads),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

const std::string kstrHeldPoll = "[ERROR] dev 0 die 0: its log poll had not ended 30 s after the run stopped (its driver "
                                 "request DMA_START 0xA120 has not returned)";

/// One KW100 card, read through the dma-buf path.
class CHeldStopTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }

    /// Gives core 2 something to read and holds die 0's ring read of it in the driver.
    void HoldTheNextRead()
    {
        const uint32_t nHold = HoldNext(qktools::QK_IOC_DMA_START);
        ASSERT_EQ(AppendCoreLog(Sim(), 0, 2, 0x3000), 0x3000);
        ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    }
    /// The payload bytes of a core's files.
    uint64_t Logged(uint32_t nCore)
    {
        uint64_t n = 0;
        for (const std::string& strFile : BinFiles(0, nCore))
            for (const T_CHUNK& st : Chunks(strFile))
                n += st.vPayload.size();
        return n;
    }
};

} // namespace

// A signal whose default ends a process stops the run and then ends it as that signal would, also
// when the stop gives up on a held poll; the losses the pace held back are said before that end.
TEST_F(CHeldStopTest, SignalEndsTheRunAsItWouldWithTheHeldLossesSaid)
{
    const std::string strOverrun = "overwritten in the card's ring before they were read";
    StartCollector();
    T_SIM_APPEND tOutrun;
    tOutrun.bOutrun = true;
    // The first overrun is said at once, the second is held back by the pace.
    ASSERT_GT(AppendCoreLog(Sim(), 0, 0, 2 * Ring(0, 0).nRingSize, tOutrun), 0);
    WriteAndDrain();
    ASSERT_TRUE(qktest::Eventually([&] { return SaidLost(Output(), 0, strOverrun) > 0; })) << Output();
    const uint64_t nSaidFirst = SaidLost(Output(), 0, strOverrun);
    ASSERT_GT(AppendCoreLog(Sim(), 0, 0, 2 * Ring(0, 0).nRingSize, tOutrun), 0);
    WriteAndDrain();
    ASSERT_LT(Logged(0) + nSaidFirst, QksimJournal(HostDir(), 0, 0).size()) << "the second overrun is counted";
    HoldTheNextRead();
    ASSERT_EQ(SaidLost(Output(), 0, strOverrun), nSaidFirst) << "the pace holds the second overrun back";

    const auto tStop = std::chrono::steady_clock::now();
    EXPECT_EQ(StopCollector(SIGUSR1), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - tStop, kBoundAndMargin);
    Sim().ClearFaults();
    EXPECT_EQ(CollectorShellStatus(), 128 + SIGUSR1);
    const std::string strOut = Output();
    EXPECT_NE(strOut.find(kstrHeldPoll), std::string::npos) << strOut;
    EXPECT_EQ(SaidLost(strOut, 0, strOverrun), QksimJournal(HostDir(), 0, 0).size() - Logged(0))
        << "what is said lost is what the file lacks";
}

// A run that the cards' change ends keeps that status when its stop gives up on a held poll.
TEST_F(CHeldStopTest, CardsChangedWhileAReadIsHeldEndsWithItsStatus)
{
    constexpr int knCardsChangedStatus = 3;
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x2000}});
    HoldTheNextRead();
    const auto tChange = std::chrono::steady_clock::now();
    const qktest::CChildResult tPlug = qktest::RunQksim({"plug", HostDir(), "--preset", "kw100"});
    ASSERT_EQ(tPlug.nStatus, 0) << tPlug.strOut;
    EXPECT_EQ(WaitCollector(), knCardsChangedStatus);
    EXPECT_LT(std::chrono::steady_clock::now() - tChange, kBoundAndMargin);
    Sim().ClearFaults();
    const std::string strOut = Output();
    EXPECT_NE(strOut.find(kstrHeldPoll), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("the cards changed; collection ended"), std::string::npos) << strOut;
}

// The pool's own stop gives its workers a grace past the bound to file what they hold: a writer still
// held in its file's write when that grace ends is named beside the held poll by the pool itself, the
// run's status kept; the library's bound leaves the end to that wait rather than cutting it short at
// the bound with a line of its own.
TEST_F(CHeldStopTest, WriterHeldPastTheBoundIsNamedByThePoolsOwnStop)
{
    const std::string strGate = Dir() + "/hold";
    std::ofstream(strGate) << "held\n";
    StartCollector({}, {{"LD_PRELOAD", QK_HOLD_WRITE_LIB},
                        {"QKTEST_HOLD_GATE", strGate},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 0, 0x3000), 0x3000);
    ASSERT_TRUE(qktest::Eventually([&] { return fs::exists(strGate + ".held"); })) << Output();
    HoldTheNextRead();

    const auto tStop = std::chrono::steady_clock::now();
    EXPECT_EQ(StopCollector(), 0);
    const auto tTaken = std::chrono::steady_clock::now() - tStop;
    fs::remove(strGate);
    Sim().ClearFaults();
    EXPECT_LT(tTaken, kBoundAndMargin);
    const std::string strOut = Output();
    EXPECT_NE(strOut.find(kstrHeldPoll), std::string::npos) << strOut;
    EXPECT_TRUE(std::regex_search(strOut, std::regex("\\[ERROR\\] dev 0 die 0 core 0 \\([^)]*\\): its log writer "
                                                     "\\(worker [0-9]+\\) had not ended 30 s after the run stopped")))
        << strOut;
}
