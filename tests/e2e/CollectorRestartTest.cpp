// What a run leaves, the next run continues without loss: the backups a restart finds stay in their
// chain, and a collector killed in the middle of a chunk's write loses no byte of the cards' logs
// and leaves no torn chunk for the next run to append after.

#include "CollectorTestSupport.h"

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
