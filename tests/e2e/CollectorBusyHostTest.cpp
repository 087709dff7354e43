// qklogger on a busy host: a stop, a change of cards or a hot-plug restart during its passes loses
// nothing of what the cores wrote.

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

/// A quarter of a megabyte waits in every core's ring of a four-die host when the collector starts,
/// so that its first passes take a while; meanwhile the last core of every die keeps writing small pieces, so
/// that its poll passes again at once and reads it twice within a millisecond. One worker per core:
/// no worker queue comes near its bound, whose drops are counted losses, not the subject here.
class CBusyHostTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100-4die", 1); }
    std::string ExtraConfig() const override { return ", \"thread_num\": 116"; }

    void SetUp() override
    {
        CCollectorTest::SetUp();
        if (HasFatalFailure())
            return;
        for (const auto& [nSeq, nCore] : AllCores())
        {
            if (IsBusyCore(nSeq, nCore))
                continue;
            ASSERT_GE(AppendCoreLog(Sim(), nSeq, nCore, kFillBytes), kFillBytes);
        }
    }
    void TearDown() override
    {
        StopWriting();
        CCollectorTest::TearDown();
    }

    bool IsBusyCore(uint32_t nSeq, uint32_t nCore) { return nCore + 1 == CoreCount(Sim().Config()->Dies().at(nSeq)); }

    /// The busy cores write kBusyBytes each, as fast as their rings take it.
    void StartWriting()
    {
        m_oWriter = std::thread([this] {
            std::vector<std::pair<uint32_t, uint32_t>> vBusy;
            for (const auto& [nSeq, nCore] : AllCores())
                if (IsBusyCore(nSeq, nCore))
                    vBusy.emplace_back(nSeq, nCore);
            std::map<std::pair<uint32_t, uint32_t>, int64_t> mapLeft;
            for (const auto& stCore : vBusy)
                mapLeft[stCore] = kBusyBytes;
            while (!m_bStopWriting)
            {
                bool bWrote = false;
                bool bLeft = false;
                for (auto& [stCore, nLeft] : mapLeft)
                {
                    if (nLeft <= 0)
                        continue;
                    bLeft = true;
                    const int64_t n = AppendCoreLog(Sim(), stCore.first, stCore.second, 0x800);
                    if (n < 0)
                        return;
                    nLeft -= n;
                    bWrote = bWrote || n > 0;
                }
                if (!bLeft)
                    return;
                if (!bWrote)   // full rings: no collector is reading
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void StopWriting()
    {
        m_bStopWriting = true;
        if (m_oWriter.joinable())
            m_oWriter.join();
    }
    /// Waits until the busy cores have written all they have.
    void FinishWriting()
    {
        if (m_oWriter.joinable())
            m_oWriter.join();
    }

    /// Waits until the output holds nCount start-up banners (each closed by its second rule).
    void WaitBanners(size_t nCount)
    {
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            const std::string strOut = Output();
            size_t nRules = 0;
            for (size_t nAt = 0; (nAt = strOut.find("-----------------------------------------------\n", nAt)) != std::string::npos; ++nAt)
                ++nRules;
            if (nRules >= 2 * nCount)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << strOut;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    /// Waits until nCores of the other cores have been read since Refill, or since the start (the
    /// passes are then under way).
    void WaitCoresRead(int nCores)
    {
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            int nRead = 0;
            for (const auto& [nSeq, nCore] : AllCores())
                nRead += !IsBusyCore(nSeq, nCore) && Ring(nSeq, nCore).nRead != m_mapRefillAt[{nSeq, nCore}];
            if (nRead >= nCores)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << nRead << " cores read";
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    /// Once the other cores are drained, another kFillBytes for each of them.
    void Refill()
    {
        const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const auto& [nSeq, nCore] : AllCores())
        {
            if (IsBusyCore(nSeq, nCore))
                continue;
            while (Ring(nSeq, nCore).nRead != Ring(nSeq, nCore).nWrite)
            {
                ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "the collector stopped draining the rings";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_mapRefillAt[{nSeq, nCore}] = Ring(nSeq, nCore).nWrite;
        }
        for (const auto& [nSeq, nCore] : AllCores())
        {
            if (IsBusyCore(nSeq, nCore))
                continue;
            ASSERT_GE(AppendCoreLog(Sim(), nSeq, nCore, kFillBytes), kFillBytes);
        }
    }

    /// Every write-back of a read position takes kSlowWriteUs longer: filing the chunks of a die's
    /// filled cores, which gives their positions back, then lasts longer than the 0.5 s in which the
    /// collector notices a change of cards.
    void SlowWriteBacks()
    {
        T_SIM_FAULT st;
        st.strKind = "delay";
        st.nCode = qktools::QK_IOC_WRITE_MEM;
        st.nValue = kSlowWriteUs;
        ASSERT_NE(Sim().AddFault(st), 0u);
    }

    static constexpr int64_t kFillBytes = 256 << 10;
    static constexpr int64_t kBusyBytes = 512 << 10;
    static constexpr int64_t kSlowWriteUs = 30000;

private:
    std::thread m_oWriter;
    std::atomic<bool> m_bStopWriting{false};
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_mapRefillAt;   // read positions before a refill
};

struct T_STOP_CASE
{
    const char* pcName;
    int nCoresRead;   // stop once this many cores have been read; 0: nDelayMs after the banner
    int nDelayMs;
};

void PrintTo(const T_STOP_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

const T_STOP_CASE kaStopCases[] = {
    {"AtTheFirstCoreRead", 1, 0},
    {"AfterTenCoresRead", 10, 0},
    {"HalfTheCoresRead", 56, 0},
    {"AllButAFewRead", 108, 0},
    {"AtTheBanner", 0, 0},
    {"200msAfterTheBanner", 0, 200},
    {"600msAfterTheBanner", 0, 600},
};

class CStopDuringPassTest : public CBusyHostTest, public ::testing::WithParamInterface<T_STOP_CASE>
{
};

} // namespace

// A stop in the middle of the passes: whatever a pass had read reaches its file, whatever it had not
// read stays on the card for the next run, and the two runs together hold every byte, in order.
TEST_P(CStopDuringPassTest, NextRunCompletesEveryCoresLog)
{
    StartCollector();
    StartWriting();
    if (GetParam().nCoresRead > 0)
    {
        WaitCoresRead(GetParam().nCoresRead);
    }
    else
    {
        WaitBanners(1);   // a stop before the signal handlers are in place would only kill it
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().nDelayMs));
    }
    EXPECT_EQ(StopCollector(), 0);

    StartCollector();
    WaitBanners(2);
    FinishWriting();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

INSTANTIATE_TEST_SUITE_P(Stop, CStopDuringPassTest, ::testing::ValuesIn(kaStopCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A change of cards ends the run in the middle of the passes (the collector's loop returns and the
// run stops as a signal would stop it, with the status of a change of cards); the next run finds
// every byte that was not yet read.
TEST_F(CBusyHostTest, CardChangeDuringPassesLosesNothing)
{
    SlowWriteBacks();
    StartCollector();
    StartWriting();
    WaitCoresRead(4);
    ASSERT_GT(Sim().BumpCardChangeCount(), 0u);
    EXPECT_EQ(WaitCollector(), 3);
    EXPECT_NE(Output().find("the cards changed; collection ended: run with --hotplug to follow changes of cards\n"),
              std::string::npos);

    StartCollector();
    WaitBanners(2);
    FinishWriting();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

// Under --hotplug the supervisor starts a new worker after each change of cards: two restarts
// during the passes (the other cores written again before the second), one run, nothing lost.
TEST_F(CBusyHostTest, HotplugRestartsDuringPassesLoseNothing)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    SlowWriteBacks();
    StartCollector({"--hotplug"});
    StartWriting();
    for (size_t nRestart = 1; nRestart <= 2; ++nRestart)
    {
        if (nRestart > 1)
            Refill();
        WaitCoresRead(4);
        ASSERT_GT(Sim().BumpCardChangeCount(), 0u);
        WaitBanners(nRestart + 1);   // the next worker's
    }
    FinishWriting();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}
