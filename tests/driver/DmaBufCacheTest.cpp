/*
 * Checks that DMA reads return the right bytes while reusing the buffers kept in CDmaBufCache, and
 * that kept buffers are dropped when the driver behind them fails, changes or goes away. Each die
 * holds its own pattern, so a buffer mixed up between dies shows as wrong data. Reuse is seen from
 * outside: QK_IOC_DMA_ALLOC requests count the allocations, while open descriptors and IdleCount()
 * tell what is still held. Concurrent readers, a forked child and the driver-copy path, which
 * allocates no dma-buf, have tests of their own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>
#include <vector>

#include "SimDevInfo.h"
#include "SimHostEdit.h"
#include "SimTestData.h"
#include "SimTestFixture.h"
#include "device/DeviceFileManage.h"
#include "driver/CardMemory.h"
#include "driver/DmaBufCache.h"
#include "driver/DriverProperty.h"
#include "driver/MemoryRecords.h"
#include "driver/RequestCodes.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

constexpr uint64_t kBase = 0x40000000;
constexpr size_t kData = (4u << 20) + 0x10000;   // room for a span just above the kept size

/// Two cards of two dies, each die's memory at kBase filled with its own pattern; the dma-buf path.
class CDmaBufReuseTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 2); }

    // CDriverProperty is a singleton that outlives the test, so its capability is saved here and
    // put back in TearDown(). With 0 the reads take the dma-buf path. Mark() comes last so that
    // Sent() leaves out whatever was requested while filling the dies.
    void SetUp() override
    {
        CSimFixture::SetUp();
        m_nSavedCap = CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability;
        CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = 0;
        FillDies(11);
        Mark();
    }
    void TearDown() override
    {
        CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = m_nSavedCap;
        CSimFixture::TearDown();
    }

    // Each die gets the seed nSeed + nSeq, so with 11 the dies 0 to 3 use 11 to 14. The patterns
    // are stored in the order of Dies() but looked up by nSeq in ReadsBack(), so the two orders
    // must agree.
    void FillDies(uint32_t nSeed)
    {
        m_vData.clear();
        for (const T_SIM_DIE& stDie : Sim().Config()->Dies())
        {
            m_vData.push_back(Pattern(kData, nSeed + stDie.nSeq));
            ASSERT_EQ(qktools_write_mem(kBase, m_vData.back().data(), static_cast<int>(kData), stDie.nDieIndex), 0);
        }
    }

    /// Reads nLen bytes at kBase + nOffset of die nSeq and compares them with what the die holds.
    ::testing::AssertionResult ReadsBack(uint32_t nSeq, uint64_t nOffset, size_t nLen)
    {
        // DMA moves whole pages while the caller may ask for any length, so eight guard bytes
        // behind the span catch a copy that runs over.
        std::vector<uint8_t> v(nLen + 8, 0xEE);
        const int nRet = qktools_dma_read(kBase + nOffset, v.data(), static_cast<int>(nLen), DieIndex(nSeq));
        if (nRet != 0)
            return ::testing::AssertionFailure() << "read returned " << nRet;
        if (!std::equal(v.begin(), v.begin() + static_cast<long>(nLen), m_vData.at(nSeq).begin() + static_cast<long>(nOffset)))
            return ::testing::AssertionFailure() << "wrong data at offset 0x" << std::hex << nOffset;
        if (!std::all_of(v.end() - 8, v.end(), [](uint8_t b) { return b == 0xEE; }))
            return ::testing::AssertionFailure() << "written past the length";
        return ::testing::AssertionSuccess();
    }

    std::vector<std::vector<uint8_t>> m_vData;

private:
    uint64_t m_nSavedCap = 0;
};

struct T_READ
{
    uint32_t nSeq;   // die
    uint64_t nOffset;
    size_t nLen;
};

struct T_REUSE_CASE
{
    const char* pcName;
    std::vector<T_READ> vReads;
    size_t nAllocs;
};

// Spans are rounded out to pages before a kept buffer is judged large enough. In
// LargerSpanAllocatesOnceMore the first read needs one page; the second covers 0x10 + 0x100000
// bytes, rounds to 0x101000 and needs a new buffer. The last read there covers 0xFF0 + 0xFFFF0 =
// 0x100FE0 bytes, again 0x101000, so it just fits. BeyondTheKeptSizeIsNotKept asks twice for one
// byte more than 4 MiB and so allocates twice.
const T_REUSE_CASE kastReuse[] = {
    {"SameSpanAgain", {{0, 0x1000, 0x2000}, {0, 0x1000, 0x2000}, {0, 0x1000, 0x2000}}, 1},
    {"SmallerSpansAtOtherOffsets", {{0, 0, 1u << 20}, {0, 0x123, 100}, {0, 0xFFFF3, 0x1000}, {0, 0x80000, 0x7FFFF}}, 1},
    {"LargerSpanAllocatesOnceMore", {{0, 0x10, 0x100}, {0, 0x10, 1u << 20}, {0, 0x5000, 0x10}, {0, 0xFF0, 0xFFFF0}}, 2},
    {"EachDieItsOwn", {{0, 0, 0x3000}, {1, 0, 0x3000}, {2, 0x20, 0x10}, {0, 0x7000, 0x10}, {1, 0x10, 0x2000}}, 3},
    {"BeyondTheKeptSizeIsNotKept", {{3, 0, (4u << 20) + 1}, {3, 0x1000, (4u << 20) + 1}}, 2},
};

class CDmaBufReuseCaseTest : public CDmaBufReuseTest, public ::testing::WithParamInterface<T_REUSE_CASE>
{
};

// Every read returns the die's bytes; the DMA start moves that read's own page-rounded span into a
// buffer kept from an earlier read of the die whenever one is large enough.
TEST_P(CDmaBufReuseCaseTest, ReadsReturnTheirBytesOutOfKeptBuffers)
{
    for (const T_READ& st : GetParam().vReads)
    {
        const uint64_t nSeen = Sent(QK_IOC_DMA_START).size();
        ASSERT_TRUE(ReadsBack(st.nSeq, st.nOffset, st.nLen));
        const auto vStart = Sent(QK_IOC_DMA_START);
        ASSERT_EQ(vStart.size(), nSeen + 1);
        const auto stStart = ArgOf<T_DMA_START_CMD>(vStart.back());
        EXPECT_EQ(stStart.address, (kBase + st.nOffset) & ~0xFFFull);
        // For offset 0xFFFF3 and length 0x1000 the start lies 0xFF3 into its page, so 0xFF3 +
        // 0x1000 bytes round up to two pages: address kBase + 0xFF000, size 0x2000.
        EXPECT_EQ(stStart.size, ((kBase + st.nOffset) % 4096 + st.nLen + 4095) / 4096 * 4096);
        EXPECT_EQ(stStart.die_index, DieIndex(st.nSeq));
    }
    EXPECT_EQ(Sent(QK_IOC_DMA_ALLOC).size(), GetParam().nAllocs);
    // Reads come one after another here, so no die needs a second buffer, and the host has four
    // dies.
    EXPECT_LE(CDmaBufCache::GetInstance()->IdleCount(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Spans, CDmaBufReuseCaseTest, ::testing::ValuesIn(kastReuse),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A kept buffer belongs to the driver instance that handed it out: once the host is replaced, the
// driver does not know it, and the read is made as without one.
struct T_HOST_CASE
{
    const char* pcName;
    bool bSameDirectory;
};

class CReplacedHostTest : public CDmaBufReuseTest, public ::testing::WithParamInterface<T_HOST_CASE>
{
};

TEST_P(CReplacedHostTest, ReadAfterTheHostIsReplacedGetsTheNewMemory)
{
    ASSERT_TRUE(ReadsBack(0, 0x40, 0x3000));
    const std::string strNew = GetParam().bSameDirectory ? Dir() : Dir() + "/other";
    std::string strError;
    ASSERT_EQ(CSimHost::Create(strNew, Desc(), strError), 0) << strError;
    ::setenv("QKTOOLS_SIM", strNew.c_str(), 1);
    const std::shared_ptr<CSimHost> pNew = CSimHost::Attach(strNew);
    ASSERT_NE(pNew, nullptr);
    const std::vector<uint8_t> vNew = Pattern(0x4000, 99);
    // The same address now holds other bytes than on the old host, so data out of the old memory
    // or buffer would be noticed.
    ASSERT_EQ(qktools_write_mem(kBase, vNew.data(), static_cast<int>(vNew.size()), DieIndex(0)), 0);
    // Taken after the write, so that only requests made by the read are counted.
    const uint64_t nSeq = pNew->JournalSeq();

    std::vector<uint8_t> v(0x3000);
    ASSERT_EQ(qktools_dma_read(kBase + 0x40, v.data(), static_cast<int>(v.size()), DieIndex(0)), 0);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), vNew.begin() + 0x40));
    size_t nAllocs = 0;
    for (const T_SIM_JOURNAL& st : pNew->JournalSince(nSeq))
        nAllocs += st.nCode == QK_IOC_DMA_ALLOC && st.nResult >= 0;
    EXPECT_EQ(nAllocs, 1u) << "a buffer of the new driver";
    ASSERT_EQ(qktools_dma_read(kBase + 0x40, v.data(), static_cast<int>(v.size()), DieIndex(0)), 0);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), vNew.begin() + 0x40));
    // The kept buffer belongs to the new host, so it is let go before that host is forgotten. The
    // environment then points back at the fixture's own host for the teardown.
    qktools_dma_release_buffers();
    CSimHost::Forget(strNew);
    ::setenv("QKTOOLS_SIM", Dir().c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Hosts, CReplacedHostTest,
                         ::testing::Values(T_HOST_CASE{"SameDirectory", true}, T_HOST_CASE{"OtherDirectory", false}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDmaBufReuseTest, UnpluggedCardFailsCleanlyAndKeepsNothing)
{
    ASSERT_TRUE(ReadsBack(2, 0x10, 0x1000));   // die 0 of card 1
    const uint32_t nGone = DieIndex(2);
    ASSERT_EQ(CSimHost::OpenFdCount(), 1u) << "the buffer kept";
    ASSERT_EQ(UnplugCard(Sim(), 1), 0);
    std::vector<uint8_t> v(0x1000);
    // The first read fails on the kept buffer and drops it, the second has none to start from;
    // both must give the same -ENODEV.
    EXPECT_EQ(qktools_dma_read(kBase, v.data(), static_cast<int>(v.size()), nGone), -ENODEV);
    EXPECT_EQ(CSimHost::OpenFdCount(), 0u) << "a buffer the driver failed on is not kept";
    EXPECT_EQ(qktools_dma_read(kBase, v.data(), static_cast<int>(v.size()), nGone), -ENODEV);
    EXPECT_TRUE(ReadsBack(0, 0x10, 0x1000)) << "the other card reads on";
}

TEST_F(CDmaBufReuseTest, FailedStartOnAKeptBufferDropsItAndTheNextReadStartsAfresh)
{
    ASSERT_TRUE(ReadsBack(1, 0, 0x2000));
    Fault("errno", QK_IOC_DMA_START, EIO, "once");
    std::vector<uint8_t> v(0x2000);
    EXPECT_EQ(qktools_dma_read(kBase, v.data(), static_cast<int>(v.size()), DieIndex(1)), -EIO);
    EXPECT_EQ(CSimHost::OpenFdCount(), 0u);
    EXPECT_TRUE(ReadsBack(1, 0x800, 0x2000));
    // One allocation for the first read and one for the read after the failure: the failed read
    // used the kept buffer and did not try again with a new one.
    EXPECT_EQ(Sent(QK_IOC_DMA_ALLOC).size(), 2u);
}

// The device model drops the buffers whenever the cards they were allocated for may be gone.
struct T_EVENT_CASE
{
    const char* pcName;
    void (*pfnEvent)(CSimHost& oHost);
};

// Each event reaches the release in a different way: the model is taken down, a card is added, or
// the base-info request fails with ENODEV, which IsCardChanged() also reports as a change. The
// lambdas capture nothing, as only then do they convert to the plain function pointer.
const T_EVENT_CASE kastEvents[] = {
    {"ModelTakenDown", [](CSimHost&) { qktools_devmgr_release(); }},
    {"CardPlugged",
     [](CSimHost& oHost) {
         T_SIM_CARD_DESC stCard;
         stCard.eFamily = EBoardFamily::KW100;
         stCard.nDies = 2;
         ASSERT_EQ(PlugCard(oHost, stCard, nullptr), 0);
         EXPECT_EQ(IsCardChanged(), 1);
     }},
    {"DriverGone",
     [](CSimHost& oHost) {
         T_SIM_FAULT st;
         st.strKind = "errno";
         st.nCode = QK_IOC_BASE_INFO;
         st.nErrno = ENODEV;
         oHost.AddFault(st);
         EXPECT_EQ(IsCardChanged(), 1);
     }},
};

class CDmaBufEventTest : public CDmaBufReuseTest, public ::testing::WithParamInterface<T_EVENT_CASE>
{
};

TEST_P(CDmaBufEventTest, BuffersAreReleased)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    // Set after the model comes up, so that the reads take the dma-buf path whatever the start has
    // stored here.
    CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = 0;
    ASSERT_TRUE(ReadsBack(0, 0, 0x1000));
    ASSERT_TRUE(ReadsBack(3, 0, 0x1000));
    ASSERT_EQ(CSimHost::OpenFdCount(), 2u);
    GetParam().pfnEvent(Sim());
    EXPECT_EQ(CSimHost::OpenFdCount(), 0u);
    EXPECT_EQ(CDmaBufCache::GetInstance()->IdleCount(), 0u);
    // Needed for the events that do not take the model down themselves; after ModelTakenDown it is
    // a second release.
    qktools_devmgr_release();
}

INSTANTIATE_TEST_SUITE_P(Events, CDmaBufEventTest, ::testing::ValuesIn(kastEvents),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The collector's poll threads read at once, one per die; here two threads share each die too.
TEST_F(CDmaBufReuseTest, ThreadsReadingAtOnceEachGetTheirOwnBytes)
{
    constexpr int kThreadsPerDie = 2;
    constexpr int kReads = 150;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> vThreads;
    const size_t nDies = Sim().Config()->Dies().size();
    for (uint32_t nSeq = 0; nSeq < nDies; ++nSeq)
    {
        for (int t = 0; t < kThreadsPerDie; ++t)
        {
            const uint32_t nDie = DieIndex(nSeq);
            const std::vector<uint8_t>* pvData = &m_vData.at(nSeq);
            // Only the counter is captured by reference, as it outlives the join while the loop
            // variables do not. The seeds nSeq * 16 + t differ between threads (0, 1, 16, 17 and
            // so on), so each thread reads its own series of spans, the same on every run.
            vThreads.emplace_back([&nFailures, nDie, pvData, nSeed = nSeq * 16 + static_cast<uint32_t>(t)] {
                std::mt19937 oGen(nSeed);
                std::vector<uint8_t> v(1u << 20);
                for (int i = 0; i < kReads; ++i)
                {
                    // Lengths run from 1 byte to 1 MiB, the size of v. As kData is over 4 MiB,
                    // kData - nLen is never zero and the span ends inside the pattern.
                    const size_t nLen = 1 + oGen() % (1u << 20);
                    const uint64_t nOffset = oGen() % (kData - nLen);
                    if (qktools_dma_read(kBase + nOffset, v.data(), static_cast<int>(nLen), nDie) != 0 ||
                        !std::equal(v.begin(), v.begin() + static_cast<long>(nLen), pvData->begin() + static_cast<long>(nOffset)))
                        ++nFailures;
                }
            });
        }
    }
    for (std::thread& t : vThreads)
        t.join();
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_LE(CDmaBufCache::GetInstance()->IdleCount(), nDies * CDmaBufCache::kKeptPerDie);
}

// A child of fork must not share the parent's buffers: both would have the driver fill one buffer.
TEST_F(CDmaBufReuseTest, ChildOfForkReadsThroughABufferOfItsOwn)
{
    ASSERT_TRUE(ReadsBack(1, 0x100, 0x4000));
    const pid_t nChild = ::fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0)
    {
        // The child reports only through its exit status, and _exit keeps it from running the rest
        // of the test program and its exit handlers. It reads twice so that the journal can show
        // whether it kept its buffer.
        const bool bOk = ReadsBack(1, 0x200, 0x3000) && ReadsBack(1, 0x300, 0x3000);
        ::_exit(bOk ? 0 : 1);
    }
    int nStatus = -1;
    ASSERT_EQ(::waitpid(nChild, &nStatus, 0), nChild);
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    EXPECT_TRUE(ReadsBack(1, 0x400, 0x3000));
    size_t nParent = 0;
    size_t nOfChild = 0;
    for (const T_SIM_JOURNAL& st : Sent(QK_IOC_DMA_ALLOC))
        (st.nPid == nChild ? nOfChild : nParent) += 1;
    EXPECT_EQ(nParent, 1u) << "the parent kept its buffer";
    EXPECT_EQ(nOfChild, 1u) << "the child allocated one and kept it";
}

// On the driver-copy path a span of whole pages needs no bounce buffer; others still get one.
TEST_F(CDmaBufReuseTest, DriverCopyOfWholePagesLandsInTheCallersBuffer)
{
    CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = 3;
    struct T_CASE
    {
        uint64_t nOffset;
        size_t nLen;
        bool bDirect;
    };
    // The first span starts on a page and covers two whole pages. The second starts 0x10 into a
    // page and the third ends 4 bytes short of a page end, so both are expected to go through a
    // bounce buffer.
    for (const T_CASE& t : {T_CASE{0x3000, 0x2000, true}, T_CASE{0x3010, 0x2000, false}, T_CASE{0x3000, 0x1FFC, false}})
    {
        std::vector<uint8_t> v(t.nLen + 8, 0xEE);
        Mark();
        ASSERT_EQ(qktools_dma_read(kBase + t.nOffset, v.data(), static_cast<int>(t.nLen), DieIndex(0)), 0);
        EXPECT_TRUE(std::equal(v.begin(), v.begin() + static_cast<long>(t.nLen), m_vData[0].begin() + static_cast<long>(t.nOffset)));
        EXPECT_TRUE(std::all_of(v.end() - 8, v.end(), [](uint8_t b) { return b == 0xEE; }));
        const auto vTrans = Sent(QK_IOC_DMA_TRANS);
        ASSERT_EQ(vTrans.size(), 1u);
        // Comparing with bDirect checks both ways: a direct copy where a bounce buffer is due
        // fails as well.
        EXPECT_EQ(ArgOf<T_DMA_TRANS_CMD>(vTrans[0]).host_addr == reinterpret_cast<uintptr_t>(v.data()), t.bDirect)
            << std::hex << t.nOffset << " " << t.nLen;
    }
    EXPECT_TRUE(Sent(QK_IOC_DMA_ALLOC).empty());
}

} // namespace
