// What a run leaves, the next run continues without loss: the backups a restart finds stay in their
// chain.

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
