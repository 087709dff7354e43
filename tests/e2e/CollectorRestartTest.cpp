// What a run leaves, the next run continues without loss: the backups a restart finds stay in their
// chain, and a collector killed in the middle of a chunk's write loses no byte of the cards' logs
// and leaves no torn chunk for the next run to append after.

#include <chrono>

#include "CollectorTestSupport.h"
#include "loss_report.h"

using namespace qktest_collector;

namespace {

/// One KW100 card, whose worker under --hotplug ends at a change of cards; 204,800-byte files and
/// three backups, so that the journal of one core needs three or four files.
class CRestartChainTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }
    int LogfileSize() const override { return 204800; }
    int LogfileBakCnt() const override { return 3; }

    static constexpr uint32_t kPerRun = 0x60000;   // more than a file: each run rotates
};

} // namespace

// A restart, as a stop and start and as a --hotplug worker started again after a change of cards,
// continues the backup chain it finds: the first rotation shifts every backup rather than moving
// the current file onto the newest one, so all four files hold the journal, in order.
TEST_F(CRestartChainTest, RestartKeepsEveryBackupInOrder)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, kPerRun}});
    EXPECT_EQ(StopCollector(), 0);
    ASSERT_EQ(BinFiles(0, 0).size(), 2u) << "the first run rotated once";

    StartCollector();
    WriteAndDrain({{{0, 0}, kPerRun}});
    EXPECT_EQ(StopCollector(), 0);
    EXPECT_GE(BinFiles(0, 0).size(), 3u);
    ExpectLogsEqualJournals(true);
}

TEST_F(CRestartChainTest, HotplugWorkerRestartKeepsEveryBackupInOrder)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    StartCollector({"--hotplug"});
    WriteAndDrain({{{0, 0}, kPerRun}});
    ASSERT_TRUE(qktest::Eventually([&] { return BinFiles(0, 0).size() == 2; })) << "the first worker rotated once";

    const size_t nBefore = Output().size();
    ASSERT_GT(Sim().BumpCardChangeCount(), 0u);
    ASSERT_TRUE(qktest::Eventually([&] {
        return Output().find("The hot swap behavior was found", nBefore) != std::string::npos;
    })) << Output();
    // The worker leaves the change to its supervisor, which follows it.
    EXPECT_EQ(Output().find("the cards changed; collection ended"), std::string::npos) << Output();
    WriteAndDrain({{{0, 0}, kPerRun}});
    EXPECT_EQ(StopCollector(), 0);
    EXPECT_GE(BinFiles(0, 0).size(), 3u);
    ExpectLogsEqualJournals(true);
}

namespace {

struct T_KILL_CASE
{
    const char* pcName;
    bool bTorn;   // killed with half of the chunk in the file, else before any of it
};

void PrintTo(const T_KILL_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

/// Every core's ring is full of data when the collector starts, and its first write to a core's file
/// is held (HoldBinWrite.cpp) until the test kills it: the first pass has read chunks it has not filed.
class CKilledWriteTest : public CCollectorTest, public ::testing::WithParamInterface<T_KILL_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }

    std::string Gate() const { return Dir() + "/hold"; }
};

const T_KILL_CASE kaKillCases[] = {
    {"BeforeTheChunk", false},
    {"HalfwayThroughTheChunk", true},
};

} // namespace

// SIGKILL while the first pass's chunks wait to be filed, one of them being written: the next run
// finds every byte the cores wrote still on the card or in the files, and no torn chunk in the way.
TEST_P(CKilledWriteTest, NextRunHasEveryByteAndWholeChunks)
{
    for (const auto& [nSeq, nCore] : AllCores())
        ASSERT_EQ(AppendCoreLog(Sim(), nSeq, nCore, 0x30000), 0x30000);
    std::ofstream(Gate()) << "held\n";
    std::vector<std::pair<std::string, std::string>> vEnv = {{"LD_PRELOAD", QK_HOLD_WRITE_LIB},
                                                             {"QKTEST_HOLD_GATE", Gate()},
                                                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    if (GetParam().bTorn)
        vEnv.emplace_back("QKTEST_HOLD_TORN", "1");
    StartCollector({}, vEnv);
    ASSERT_TRUE(qktest::Eventually([&] { return fs::exists(Gate() + ".held"); })) << Output();
    StopCollector(SIGKILL);
    fs::remove(Gate());

    const size_t nBefore = Output().size();
    StartCollector();
    WriteAndDrain({{{0, 3}, 0x2000}});
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
    const std::string strAfter = Output().substr(nBefore);
    EXPECT_EQ(strAfter.find("lost"), std::string::npos) << strAfter;
    if (GetParam().bTorn)
    {
        EXPECT_NE(strAfter.find("ended in a chunk cut short by an end during its write"), std::string::npos)
            << strAfter;
    }
}

INSTANTIATE_TEST_SUITE_P(Kill, CKilledWriteTest, ::testing::ValuesIn(kaKillCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

/// One KX100 card, collected by a --hotplug supervisor's worker.
class CKilledWorkerLossTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }

    /// The supervisor's worker, 0 when there is none.
    pid_t WorkerPid() const
    {
        const pid_t nSupervisor = CollectorPid();
        std::ifstream oIn("/proc/" + std::to_string(nSupervisor) + "/task/" + std::to_string(nSupervisor) + "/children");
        pid_t nPid = 0;
        return oIn >> nPid ? nPid : 0;
    }
    /// The firmware laps core 0's ring three times over, then the worker reads it up to the end.
    void LapAndDrain()
    {
        CommandOutput({qktest::QksimPath(), "run", HostDir(), "--die", "0", "--cores", "0", "--bytes", "3000000", "--outrun"});
        WriteAndDrain();
    }
};

} // namespace

// A worker that a signal ends has counted losses its pace held back (a second overrun within 10 s of
// the first line): its supervisor says them for it, so that what is said lost is what the files lack.
TEST_F(CKilledWorkerLossTest, LossesTheWorkerHeldBackAreSaidByItsSupervisor)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    const std::string strOverrun = "overwritten in the card's ring before they were read";
    // The second overrun's line is held only when it comes within the pace of the first line: a run
    // too slow for that (a loaded host) is stopped, its losses said in full, and tried again.
    constexpr auto kWithinPace = std::chrono::milliseconds(CLossReport::LOSS_REPORT_EVERY_MS - 2000);
    pid_t nWorker = 0;
    uint64_t nSaidFirst = 0;
    bool bHeld = false;
    for (int nTry = 0; nTry < 5 && !bHeld; ++nTry)
    {
        if (nTry > 0)
        {
            ASSERT_EQ(StopCollector(), 0);
        }
        StartCollector({"--hotplug"});
        ASSERT_TRUE(qktest::Eventually([&] { return WorkerPid() != 0; })) << Output();
        nWorker = WorkerPid();
        const uint64_t nSaidBefore = SaidLost(Output(), 0, strOverrun);
        const auto tFirst = std::chrono::steady_clock::now();
        LapAndDrain();
        // Said at once; its line reaches the output a little later.
        ASSERT_TRUE(qktest::Eventually([&] { return SaidLost(Output(), 0, strOverrun) > nSaidBefore; }))
            << "the first overrun is said at once\n" << Output();
        nSaidFirst = SaidLost(Output(), 0, strOverrun);
        LapAndDrain();   // its overrun is counted, its line held back by the pace
        bHeld = std::chrono::steady_clock::now() - tFirst < kWithinPace && SaidLost(Output(), 0, strOverrun) == nSaidFirst;
    }
    ASSERT_TRUE(bHeld) << "no try laid the second overrun within the pace of the first line";
    ASSERT_EQ(::kill(nWorker, SIGKILL), 0);
    const std::regex oLine(R"(\[WARNING\] the worker that ended by SIGKILL lost (\d+) bytes of log(?: in \d+ events)? that it had not said yet\n)");
    std::smatch oMatch;
    ASSERT_TRUE(qktest::Eventually([&] {
        const std::string strOut = Output();
        return std::regex_search(strOut, oMatch, oLine) || SaidLost(strOut, 0, strOverrun) != nSaidFirst;
    })) << Output();
    // The second overrun was held when the worker was killed (its pace had not let it go yet).
    ASSERT_EQ(SaidLost(Output(), 0, strOverrun), nSaidFirst) << Output();
    const std::string strOut = Output();
    ASSERT_TRUE(std::regex_search(strOut, oMatch, oLine)) << strOut;
    const uint64_t nSaidForIt = std::stoull(oMatch[1].str());
    EXPECT_GT(nSaidForIt, 0u);

    ASSERT_TRUE(qktest::Eventually([&] { return WorkerPid() != 0 && WorkerPid() != nWorker; })) << Output();
    WriteAndDrain({{{0, 0}, 0x2000}});
    EXPECT_EQ(StopCollector(), 0);
    const Bytes vJournal = QksimJournal(HostDir(), 0, 0);
    uint64_t nLogged = 0;
    for (const std::string& strFile : BinFiles(0, 0))
        for (const T_CHUNK& st : Chunks(strFile))
            nLogged += st.vPayload.size();
    EXPECT_EQ(SaidLost(Output(), 0, strOverrun) + nSaidForIt, vJournal.size() - nLogged) << Output();
}

namespace {

using CKilledHandbackTest = CCollectorTest;

} // namespace

// SIGKILL once a chunk is filed and before its read position reaches the card: the next run reads
// that chunk again first, and files only what follows it, said with the bytes it passed over.
TEST_F(CKilledHandbackTest, NextRunDoesNotFileTheChunkTwice)
{
    constexpr uint32_t kFirst = 0x5000;
    constexpr uint32_t kMore = 0x3000;
    const auto [nSeq, nCore] = AllCores().front();
    ASSERT_EQ(AppendCoreLog(Sim(), nSeq, nCore, kFirst), kFirst);
    const uint32_t nHold = HoldNext(qktools::QK_IOC_WRITE_MEM);
    StartCollector();
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    StopCollector(SIGKILL);
    Sim().ClearFaults();
    ASSERT_EQ(Ring(nSeq, nCore).nRead, 0u) << "the card still holds the filed chunk";
    ASSERT_EQ(AppendCoreLog(Sim(), nSeq, nCore, kMore), kMore);   // the next run's first read is longer

    const size_t nBefore = Output().size();
    StartCollector();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
    const std::string strAfter = Output().substr(nBefore);
    EXPECT_NE(strAfter.find("its first " + std::to_string(kFirst) + " bytes read are the last chunk of "),
              std::string::npos)
        << strAfter;
    EXPECT_EQ(strAfter.find("lost"), std::string::npos) << strAfter;
}
