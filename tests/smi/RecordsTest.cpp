#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

#include "MgmtTestSupport.h"
#include "driver/SmiCommands.h"
#include "smi/MgmtRecords.h"
#include "smi/SmiApi.h"

using namespace qktools;
using namespace qktest;

TEST(MgmtRecords, BdfEntryBytesMatchTheDriverLayout)
{
    T_VF_BDF st{};
    st.index = 3;
    st.enable = 1;
    st.domain = 0x10;
    st.bus = 0x3B;
    st.device = 2;
    st.function = 5;
    st.text[0] = 'x';
    const auto ab = std::bit_cast<std::array<uint8_t, sizeof st>>(st);
    const std::array<uint8_t, 25> abHead = {3, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0x3B, 0, 0, 0,
                                            2, 0, 0, 0, 5, 0, 0, 0, 'x'};
    EXPECT_EQ(std::memcmp(ab.data(), abHead.data(), abHead.size()), 0);
    EXPECT_EQ(offsetof(T_VF_BDF_LIST, entry[7]), 7u * 152);
}

TEST(MgmtRecords, DataRequestDataFollowsTheTwoWords)
{
    std::array<uint8_t, 16> ab{};
    auto* p = reinterpret_cast<T_DIE_DATA_REQ*>(ab.data());
    p->addr = 0x11223344;
    p->len = 8;
    p->data[0] = 0xAB;
    EXPECT_EQ(ab, (std::array<uint8_t, 16>{0x44, 0x33, 0x22, 0x11, 8, 0, 0, 0, 0xAB}));
}

TEST(MgmtRecords, ProcessRequestKeepsItsPackedOffsets)
{
    EXPECT_EQ(offsetof(T_SMI_PROCESS_REQ, len), 16u);
    EXPECT_EQ(offsetof(T_SMI_PROCESS_REQ, data_len), 24u);
    EXPECT_EQ(offsetof(T_SMI_PROCESS_REQ, nRet), 36u);
    EXPECT_EQ(offsetof(T_SMI_PROCESS_REQ, out_len), 40u);
}

TEST_F(CKx100Fixture, ToolRefusesSettingsItCannotApply)
{
    EXPECT_EQ(QksimSet({"--vf-enable", "9"}), 2);
    EXPECT_EQ(QksimSet({"--clocks", "1,x"}), 2);
    EXPECT_EQ(QksimSet({"--stuck-reg", "0x10=y"}), 2);
    EXPECT_EQ(QksimSet({"--card", "5", "--card-status", "7"}), 1);
    EXPECT_EQ(Sim().Config()->Cards()[0].nCardStatus, 0u);
}
