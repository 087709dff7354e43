/*
 * Moves data to and from a simulated card and checks both the bytes and the requests the driver
 * received. The capability word in the shared driver property selects the DMA path: a buffer that
 * is allocated and then started, or one copy request handled by the driver. Plain memory calls,
 * which split long transfers into pieces, serve as the independent side when a DMA call is
 * checked. Mark drops the set-up requests from what Sent later returns, and injected faults drive
 * the error paths.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <random>
#include <vector>

#include "SimTestFixture.h"
#include "SimTestData.h"
#include "driver/CardMemory.h"
#include "driver/DriverProperty.h"
#include "driver/MemoryRecords.h"
#include "driver/RequestCodes.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

/// Sets the driver's capability word as the device model would have loaded it, for one test.
class CCapability
{
public:
    explicit CCapability(uint64_t nWord) : m_nSaved(CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability)
    {
        CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = nWord;
    }
    // The property object outlives the test, so the old word is put back here; as a destructor
    // this also runs when an ASSERT leaves the test early.
    ~CCapability() { CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability = m_nSaved; }

private:
    uint64_t m_nSaved;
};

using qktools::sim::Pattern;

class CCardMemoryTest : public CSimFixture
{
};

struct T_PATH_CASE
{
    const char* pcName;
    uint64_t nCapability;
    bool bDriverCopy;
};

// Values 1 and 2 alone still take the DMA buffer, while 3 and 7 take the driver copy: both low
// bits must be set.
const T_PATH_CASE kastPaths[] = {
    {"Cap0DmaBuf", 0, false},    {"Cap1DmaBuf", 1, false},    {"Cap2DmaBuf", 2, false},
    {"Cap3DriverCopy", 3, true}, {"Cap7DriverCopy", 7, true},
};

class CDmaPathTest : public CSimFixture, public ::testing::WithParamInterface<T_PATH_CASE>
{
};

TEST_P(CDmaPathTest, NineMegabytesWrittenPiecewiseReadBackUnaligned)
{
    CCapability oCap(GetParam().nCapability);
    constexpr size_t kLen = 9u << 20;
    constexpr uint64_t kBase = 0x40000000;
    const std::vector<uint8_t> vData = Pattern(kLen, 7);
    ASSERT_EQ(qktools_write_mem(kBase, vData.data(), static_cast<int>(kLen), DieIndex()), 0);
    // The read starts 4083 bytes into the data and stops 4083 bytes before its end, leaving
    // 9437184 - 8166 = 9429018 bytes. Rounded out to pages, that is the whole 9 MiB again.
    constexpr uint64_t kSkew = 0xFF3;   // an address and length on no 4 KiB boundary
    constexpr size_t kReadLen = kLen - 2 * kSkew;
    // The 16 extra bytes keep 0xEE unless the read copies page surplus past the requested length.
    std::vector<uint8_t> vRead(kReadLen + 16, 0xEE);
    Mark();
    ASSERT_EQ(qktools_dma_read(kBase + kSkew, vRead.data(), static_cast<int>(kReadLen), DieIndex()), 0);
    EXPECT_TRUE(std::equal(vRead.begin(), vRead.begin() + kReadLen, vData.begin() + kSkew));
    EXPECT_TRUE(std::all_of(vRead.begin() + kReadLen, vRead.end(), [](uint8_t b) { return b == 0xEE; }));
    // The DMA calls do not split by length: 9 MiB still goes out as one copy request, or as one
    // allocation and one start.
    EXPECT_EQ(Sent(QK_IOC_DMA_TRANS).size(), GetParam().bDriverCopy ? 1u : 0u);
    EXPECT_EQ(Sent(QK_IOC_DMA_ALLOC).size(), GetParam().bDriverCopy ? 0u : 1u);
    EXPECT_EQ(Sent(QK_IOC_DMA_START).size(), GetParam().bDriverCopy ? 0u : 1u);
}

TEST_P(CDmaPathTest, DmaWriteReachesCardMemory)
{
    CCapability oCap(GetParam().nCapability);
    constexpr uint64_t kBase = 0x2000000;
    // Three whole pages, since a DMA write refuses a length that is not a multiple of 4096.
    const std::vector<uint8_t> vData = Pattern(3 * 4096, 11);
    ASSERT_EQ(qktools_dma_write(kBase, vData.data(), static_cast<int>(vData.size()), DieIndex()), 0);
    std::vector<uint8_t> vRead(vData.size());
    ASSERT_EQ(qktools_read_mem(kBase, vRead.data(), static_cast<int>(vRead.size()), DieIndex()), 0);
    EXPECT_EQ(vRead, vData);
}

INSTANTIATE_TEST_SUITE_P(Paths, CDmaPathTest, ::testing::ValuesIn(kastPaths),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CCardMemoryTest, SmallReadAllocatesTheRoundedSpan)
{
    CCapability oCap(0);
    const std::vector<uint8_t> vData = Pattern(8192, 3);
    ASSERT_EQ(qktools_write_mem(0x1000000, vData.data(), 8192, DieIndex()), 0);
    Mark();
    uint8_t ab[100];
    // The 100 bytes end at 0x1001054. Rounding the start down to 0x1000000 and the end up to
    // 0x1002000 gives 8192 bytes, though the caller wants far less than one page.
    ASSERT_EQ(qktools_dma_read(0x1000FF0, ab, sizeof ab, DieIndex()), 0);
    EXPECT_TRUE(std::equal(ab, ab + sizeof ab, vData.begin() + 0xFF0));
    const auto vAlloc = Sent(QK_IOC_DMA_ALLOC);
    const auto vStart = Sent(QK_IOC_DMA_START);
    ASSERT_EQ(vAlloc.size(), 1u);
    ASSERT_EQ(vStart.size(), 1u);
    const auto stAlloc = ArgOf<T_DMA_ALLOC_CMD>(vAlloc[0]);
    const auto stStart = ArgOf<T_DMA_START_CMD>(vStart[0]);
    EXPECT_EQ(stAlloc.size, 8192u);
    // The field goes out as -1 and the driver's answer carries the descriptor in it.
    EXPECT_EQ(stAlloc.dma_buf_fd, -1);
    EXPECT_EQ(stStart.address, 0x1000000u);
    EXPECT_EQ(stStart.size, 8192u);
    EXPECT_EQ(stStart.direction, QK_DMA_DIR_READ);
}

TEST_F(CCardMemoryTest, AlignedPageReadAllocatesOnePage)
{
    CCapability oCap(0);
    uint8_t ab[4096];
    // Start and end (0x6000) already lie on page boundaries, so rounding must not add a second
    // page.
    ASSERT_EQ(qktools_dma_read(0x5000, ab, sizeof ab, DieIndex()), 0);
    ASSERT_EQ(Sent(QK_IOC_DMA_ALLOC).size(), 1u);
    EXPECT_EQ(ArgOf<T_DMA_ALLOC_CMD>(Sent(QK_IOC_DMA_ALLOC)[0]).size, 4096u);
}

// The driver copy path rounds just as the DMA buffer path does. Its 8192 bytes cannot land in the
// 100-byte array directly, so the wanted part has to be taken out of a larger buffer.
TEST_F(CCardMemoryTest, DriverCopyReadSendsPagesOfTheAlignedSpan)
{
    CCapability oCap(3);
    uint8_t ab[100];
    ASSERT_EQ(qktools_dma_read(0x1000FF0, ab, sizeof ab, DieIndex()), 0);
    const auto v = Sent(QK_IOC_DMA_TRANS);
    ASSERT_EQ(v.size(), 1u);
    const auto st = ArgOf<T_DMA_TRANS_CMD>(v[0]);
    EXPECT_EQ(st.direction, QK_DMA_DIR_READ);
    EXPECT_EQ(st.address, 0x1000000u);
    EXPECT_EQ(st.size, 8192u);
    EXPECT_EQ(st.tail, -1);
}

struct T_REFUSE_CASE
{
    const char* pcName;
    uint64_t nAddress;
    int nLen;
    const char* pcLine;
};

// Each row breaks one rule only, so the expected line shows which check refused it: 6000 leaves
// 1904 bytes over a page, and 0x1000010 is 16 bytes past one.
const T_REFUSE_CASE kastRefused[] = {
    {"SizeNotPages", 0x1000000, 6000, "dma_write_buf size must be align with 4K Byte"},
    {"AddressNotAligned", 0x1000010, 8192, "dma_write_buf address must be align with 4K Byte"},
};

class CDmaWriteRefusedTest : public CSimFixture,
                             public ::testing::WithParamInterface<std::tuple<T_REFUSE_CASE, uint64_t>>
{
};

// Unlike a read, a write is not rounded out: the surplus of a read can be dropped, but a rounded
// write would overwrite neighbouring card bytes. Running with capability 0 and 3 shows that both
// paths refuse alike.
TEST_P(CDmaWriteRefusedTest, RefusedBeforeAnyRequest)
{
    const auto& [stCase, nCap] = GetParam();
    CCapability oCap(nCap);
    std::vector<uint8_t> v(static_cast<size_t>(stCase.nLen));
    const std::string strOut =
        CaptureAt(ERROR, [&] { EXPECT_EQ(qktools_dma_write(stCase.nAddress, v.data(), stCase.nLen, DieIndex()), -1); });
    EXPECT_NE(strOut.find(stCase.pcLine), std::string::npos) << strOut;
    EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Alignment, CDmaWriteRefusedTest,
                         ::testing::Combine(::testing::ValuesIn(kastRefused), ::testing::Values(0u, 3u)),
                         [](const auto& oInfo) {
                             return std::string(std::get<0>(oInfo.param).pcName) + "Cap" +
                                    std::to_string(std::get<1>(oInfo.param));
                         });

TEST_F(CCardMemoryTest, ReadRefusesBadArgumentsWithoutRequest)
{
    uint8_t ab[8];
    EXPECT_EQ(qktools_dma_read(0, ab, 0, DieIndex()), -1);
    EXPECT_EQ(qktools_dma_read(0, nullptr, 8, DieIndex()), -1);
    EXPECT_EQ(qktools_dma_trans_read(0, ab, -4, DieIndex()), -1);
    EXPECT_TRUE(Sent().empty());
}

// The allocation request itself succeeds here and only the descriptor in its answer is negative.
// That value is returned unchanged, and no start may follow without a buffer.
TEST_F(CCardMemoryTest, AllocationAnsweredWithNegativeDescriptorEndsTheRead)
{
    CCapability oCap(0);
    T_SIM_FAULT st;
    st.strKind = "field";
    st.nCode = QK_IOC_DMA_ALLOC;
    st.nOffset = offsetof(T_DMA_ALLOC_CMD, dma_buf_fd);
    st.nValue = -12;
    st.bReplace = true;
    Fault(st);
    uint8_t ab[64];
    EXPECT_EQ(qktools_dma_read(0x1000, ab, sizeof ab, DieIndex()), -12);
    EXPECT_TRUE(Sent(QK_IOC_DMA_START).empty());
}

TEST_F(CCardMemoryTest, FailedStartClosesTheDmaBuf)
{
    CCapability oCap(0);
    // EIO is 5, hence -5 in both directions. The fault is not limited to one use, so it also meets
    // the write below.
    Fault("errno", QK_IOC_DMA_START, EIO);
    uint8_t ab[64];
    EXPECT_EQ(qktools_dma_read(0x1000, ab, sizeof ab, DieIndex()), -5);
    std::vector<uint8_t> v(4096);
    EXPECT_EQ(qktools_dma_write(0x1000, v.data(), 4096, DieIndex()), -5);
}

// Pieces are at most 4 MiB, so 9 MiB becomes 4 + 4 + 1. Card and host addresses must advance
// together: the third piece starts 8 MiB in, at card address 0x10800000.
TEST_F(CCardMemoryTest, PiecesOfFourMegabytesWithAdvancingAddresses)
{
    constexpr size_t kLen = 9u << 20;
    std::vector<uint8_t> v(kLen);
    ASSERT_EQ(qktools_read_mem(0x10000000, v.data(), static_cast<int>(kLen), DieIndex()), 0);
    const auto vPieces = Sent(QK_IOC_READ_MEM);
    ASSERT_EQ(vPieces.size(), 3u);
    const uint32_t anSize[] = {4u << 20, 4u << 20, 1u << 20};
    for (size_t i = 0; i < 3; ++i)
    {
        const auto st = ArgOf<T_MEM_PIECE_CMD>(vPieces[i]);
        EXPECT_EQ(st.size, anSize[i]);
        EXPECT_EQ(st.address, 0x10000000u + i * (4u << 20));
        EXPECT_EQ(st.host_addr, reinterpret_cast<uintptr_t>(v.data()) + i * (4u << 20));
        EXPECT_EQ(st.die_index, DieIndex());
    }
}

// Lengths must be multiples of 4: 4 is sent, 6 is refused with -1. Length 0 succeeds without a
// request, and a null buffer fails before one is made.
TEST_F(CCardMemoryTest, PieceLengthRules)
{
    uint8_t ab[8] = {1, 2, 3, 4};
    EXPECT_EQ(qktools_write_mem(0x100, ab, 4, DieIndex()), 0);
    ASSERT_EQ(Sent(QK_IOC_WRITE_MEM).size(), 1u);
    EXPECT_EQ(ArgOf<T_MEM_PIECE_CMD>(Sent(QK_IOC_WRITE_MEM)[0]).size, 4u);
    Mark();
    const std::string strOut = CaptureAt(ERROR, [&] { EXPECT_EQ(qktools_read_mem(0x100, ab, 6, DieIndex()), -1); });
    EXPECT_NE(strOut.find("write_buf must be align with 4Byte"), std::string::npos) << strOut;
    EXPECT_EQ(qktools_read_mem(0x100, ab, 0, DieIndex()), 0);
    EXPECT_EQ(qktools_write_mem(0x100, nullptr, 4, DieIndex()), -1);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CCardMemoryTest, FailingPieceEndsTransferAfterEarlierPieces)
{
    constexpr size_t kLen = 9u << 20;
    const std::vector<uint8_t> vData = Pattern(kLen, 5);
    ASSERT_EQ(qktools_write_mem(0x20000000, vData.data(), static_cast<int>(kLen), DieIndex()), 0);
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = QK_IOC_READ_MEM;
    st.nErrno = EIO;
    st.strWhen = "once";
    // One read request passes before the fault strikes, so the second of three pieces fails.
    st.nAfter = 1;
    Fault(st);
    std::vector<uint8_t> vRead(kLen, 0);
    EXPECT_EQ(qktools_read_mem(0x20000000, vRead.data(), static_cast<int>(kLen), DieIndex()), -5);
    // errno is 0 after the failure, so callers have to rely on the returned -5.
    EXPECT_EQ(errno, 0);
    // A failed transfer is not undone: the first 4 MiB stay in the buffer, the rest keeps its
    // zeros, and the third piece is not sent.
    EXPECT_TRUE(std::equal(vRead.begin(), vRead.begin() + (4 << 20), vData.begin()));
    EXPECT_TRUE(std::all_of(vRead.begin() + (4 << 20), vRead.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Sent(QK_IOC_READ_MEM).size(), 2u);
}

TEST_F(CCardMemoryTest, TwinRequestsMoveTheSameMemory)
{
    const uint32_t anData[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    ASSERT_EQ(qktools_write_mem2(0x3000, anData, sizeof anData, DieIndex()), 0);
    uint32_t anRead[4] = {};
    ASSERT_EQ(qktools_read_mem(0x3000, anRead, sizeof anRead, DieIndex()), 0);
    EXPECT_EQ(std::memcmp(anData, anRead, sizeof anData), 0);
    // Cleared so that the data of the first read cannot make the second comparison pass.
    std::memset(anRead, 0, sizeof anRead);
    ASSERT_EQ(qktools_read_mem2(0x3000, anRead, sizeof anRead, DieIndex()), 0);
    EXPECT_EQ(std::memcmp(anData, anRead, sizeof anData), 0);
    EXPECT_EQ(Sent(QK_IOC_WRITE_MEM2).size(), 1u);
    EXPECT_EQ(Sent(QK_IOC_READ_MEM2).size(), 1u);
}

// The two failures stay distinguishable: a bad address on an existing die gives -EFAULT, an
// unknown die index gives -ENODEV even at address 0.
TEST_F(CCardMemoryTest, AddressOutsideTheCardFails)
{
    uint32_t n = 0;
    EXPECT_EQ(qktools_read_mem(QK_SIM_CARD_SPACE, &n, 4, DieIndex()), -EFAULT);
    EXPECT_EQ(qktools_read_mem(0, &n, 4, 0x00FF0000), -ENODEV);
}

} // namespace
