// A die whose log reads fail with a driver error is said on standard error, with the error and what
// waits on the card, at most once per 10 s per die, also across the workers a change of cards
// restarts; the data waits on the card and is collected once the reads go through again.

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

struct T_READ_FAULT_CASE
{
    const char* pcName;
    uint32_t nCode;
    uint64_t nCapability;   // both low bits: the driver copies, else the dma-buf path
};

void PrintTo(const T_READ_FAULT_CASE& st, std::ostream* pOs) { *pOs << st.pcName; }

const T_READ_FAULT_CASE kaReadFaults[] = {
    {"DmaAlloc", qktools::QK_IOC_DMA_ALLOC, 0},
    {"DmaStart", qktools::QK_IOC_DMA_START, 0},
    {"DmaTrans", qktools::QK_IOC_DMA_TRANS, 3},
};

/// One KW100 card, whose worker under --hotplug ends at a change of cards.
class CPollFailureTest : public CCollectorTest, public ::testing::WithParamInterface<T_READ_FAULT_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 1);
        st.nCapability = GetParam().nCapability;
        return st;
    }

    /// Makes the dies' ring reads fail with EIO, as an operator would (the simulator's --die does
    /// not pick out the DMA requests, which name no die in a block of their own).
    void FailReads()
    {
        char acCode[16];
        std::snprintf(acCode, sizeof acCode, "0x%X", GetParam().nCode);
        const qktest::CChildResult t =
            qktest::RunQksim({"fault", HostDir(), "--kind", "errno", "--errno", "5", "--code", acCode});
        ASSERT_EQ(t.nStatus, 0) << t.strOut;
    }
    void ClearFaults()
    {
        const qktest::CChildResult t = qktest::RunQksim({"fault", HostDir(), "--clear"});
        ASSERT_EQ(t.nStatus, 0) << t.strOut;
    }
    /// Requests of the failing code since nSeq.
    size_t FailedReadsSince(uint64_t nSeq)
    {
        size_t n = 0;
        for (const T_SIM_JOURNAL& st : Sim().JournalSince(nSeq))
            n += st.nCode == GetParam().nCode && st.nResult == -EIO;
        return n;
    }
    static size_t Count(const std::string& strText, const std::string& strWhat)
    {
        size_t n = 0;
        for (size_t nAt = strText.find(strWhat); nAt != std::string::npos; nAt = strText.find(strWhat, nAt + 1))
            ++n;
        return n;
    }

    static constexpr uint32_t kWaiting = 0x3000;
    const std::string m_strLine = "[ERROR] dev 0 die 0: its log poll failed";
};

} // namespace

TEST_P(CPollFailureTest, FailingReadsAreSaidAndTheDataWaits)
{
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 0, kWaiting), kWaiting);
    FailReads();
    const uint64_t nSeq = Sim().JournalSeq();
    StartCollector();
    // Two failed reads: the first pass is over, and with it its line.
    ASSERT_TRUE(qktest::Eventually([&] { return FailedReadsSince(nSeq) >= 2; })) << Output();
    ASSERT_TRUE(qktest::Eventually([&] { return Output().find(m_strLine) != std::string::npos; })) << Output();
    EXPECT_NE(Output().find(m_strLine + " (a ring read: Input/output error); " + std::to_string(kWaiting)
                            + " bytes wait unread in its cores' rings for the next pass\n"),
              std::string::npos)
        << Output();
    ClearFaults();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

// A --hotplug worker started again after a change of cards keeps the pace of the one before: within
// 10 s of the first line, the die's failure is not said again.
TEST_P(CPollFailureTest, PaceHoldsAcrossAChangeOfCards)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 0, kWaiting), kWaiting);
    FailReads();
    StartCollector({"--hotplug"});
    ASSERT_TRUE(qktest::Eventually([&] { return Output().find(m_strLine) != std::string::npos; })) << Output();
    const auto tFirst = std::chrono::steady_clock::now();

    const size_t nBefore = Output().size();
    ASSERT_GT(Sim().BumpCardChangeCount(), 0u);
    ASSERT_TRUE(qktest::Eventually([&] {
        return Output().find("The hot swap behavior was found", nBefore) != std::string::npos;
    })) << Output();
    const uint64_t nSeq = Sim().JournalSeq();
    ASSERT_TRUE(qktest::Eventually([&] { return FailedReadsSince(nSeq) >= 2; })) << "the new worker's first pass";
    const std::string strOut = Output();
    const auto nSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tFirst);
    EXPECT_GE(Count(strOut, m_strLine), 1u);
    EXPECT_LE(Count(strOut, m_strLine), 1u + static_cast<size_t>(nSeconds.count()) / 10) << strOut;

    ClearFaults();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

INSTANTIATE_TEST_SUITE_P(Reads, CPollFailureTest, ::testing::ValuesIn(kaReadFaults),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
