/*
 * Exercises the life of a channel's device node: what opening it sends, which calls are refused on
 * the host side, and how it recovers and closes. Every test takes a channel from the fixture with
 * its node still closed, calls it, and compares return values and state with the simulator's
 * record of requests or open descriptors.
 */
#include <gtest/gtest.h>

#include "SmiTestSupport.h"
#include "driver/MemoryRecords.h"
#include "driver/RequestCodes.h"

using namespace qktools;

namespace {

class CSmiNodeTest : public qktest::CSmiFixture
{
};

TEST_F(CSmiNodeTest, CategorySentOnOpenAndWhenForced)
{
    auto p = Channel();
    EXPECT_EQ(p->m_bNodeOpen, 0);
    ASSERT_EQ(p->SetCategory(2, 0), 1);
    EXPECT_EQ(p->m_bNodeOpen, 1);
    // The node is already open and nothing is forced, so this call reports 1 without sending. That
    // is why three calls leave two requests.
    ASSERT_EQ(p->SetCategory(2, 0), 1);
    ASSERT_EQ(p->SetCategory(3, 1), 1);
    const auto v = Sent(QK_IOC_SET_CATEGORY);
    ASSERT_EQ(v.size(), 2u);
    const auto stFirst = sim::ArgOf<T_CATEGORY_CMD>(v[0]);
    const auto stForced = sim::ArgOf<T_CATEGORY_CMD>(v[1]);
    EXPECT_EQ(stFirst.mode, 2u);
    EXPECT_EQ(stFirst.flags, 0u);
    EXPECT_EQ(stFirst.die_index, DieIndex());
    EXPECT_EQ(stForced.mode, 3u);
    EXPECT_EQ(stForced.flags, 2u);
}

TEST_F(CSmiNodeTest, ClosedNodeRefusesRequestsAndReads)
{
    auto p = Channel();
    T_SMI_IOCTL_TRANS_DATA st{};
    EXPECT_EQ(p->IoCtl(QK_IOC_CORE_ACCESS, &st, sizeof st), -1);   // never 0: that would read as success
    uint8_t ab[8];
    EXPECT_EQ(p->Read(ab, sizeof ab), -1);
    EXPECT_EQ(p->CloseNode(), 1);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(p->OpenNode(), 1);
    EXPECT_EQ(p->Read(nullptr, 8), -1);
    EXPECT_EQ(p->Read(ab, 0), -1);
    EXPECT_EQ(p->Read(ab, -8), -1);
}

TEST_F(CSmiNodeTest, RegisterRequestsNeedBufferAndLength)
{
    auto p = Channel();
    uint32_t nWord = 0;
    const uint64_t nAddr = reinterpret_cast<uintptr_t>(&nWord);
    // For the register calls 0 means refused and 1 means done, unlike IoCtl, where 0 would read as
    // success.
    EXPECT_EQ(p->WriteRegister(0, 4, 7), 0);
    EXPECT_EQ(p->ReadRegister(nAddr, 0, 7), 0);
    EXPECT_TRUE(Sent().empty());
    // Nothing has opened the node yet, so a valid register request has to open it by itself.
    EXPECT_EQ(p->WriteRegister(nAddr, 4, 7), 1);
    EXPECT_EQ(p->ReadRegister(nAddr, 4, 7), 1);
    const auto v = Sent(QK_IOC_REG_WRITE);
    ASSERT_EQ(v.size(), 1u);
    const auto st = sim::ArgOf<T_REGISTER_CMD>(v[0]);
    EXPECT_EQ(st.word, 7u);
    EXPECT_EQ(st.buf_addr, nAddr);
    EXPECT_EQ(Sent(QK_IOC_REG_READ).size(), 1u);
}

TEST_F(CSmiNodeTest, OpenFailureRetriedByNextCategory)
{
    auto p = Channel();
    // The rule is spent by the first open, so the second SetCategory succeeds without clearing it.
    Fault("node_unopenable", 0, EACCES, "once");
    EXPECT_EQ(p->SetCategory(2, 0), 0);
    EXPECT_LT(p->m_nFid, 0);
    EXPECT_EQ(p->m_bNodeOpen, 0);
    EXPECT_EQ(p->SetCategory(2, 0), 1);
    EXPECT_EQ(p->m_bNodeOpen, 1);
}

TEST_F(CSmiNodeTest, ReleaseClosesTheNode)
{
    auto p = Channel();
    ASSERT_EQ(p->SetCategory(2, 0), 1);
    EXPECT_EQ(sim::CSimHost::OpenFdCount(), 1u);
    p.reset();
    EXPECT_EQ(sim::CSimHost::OpenFdCount(), 0u);
}

} // namespace
