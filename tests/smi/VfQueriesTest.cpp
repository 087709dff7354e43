/*
 * Asks a simulated KX100 card which of its functions are enabled and checks that the answers
 * agree. Function 0 is the PF and the VFs follow from 1: the BDF list has an entry and the bitmap
 * a bit for each function, and the VF number counts the set bits without the PF's. Guest driver
 * versions are indexed by VF alone, one lower than the function. The profile test needs no card
 * and looks up names by DDR size and number of enabled VFs.
 */
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>

#include "MgmtTestSupport.h"
#include "driver/FieldText.h"
#include "driver/SmiCommands.h"
#include "smi/VgpuProfile.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;

namespace {

/// A KX100 card with three VFs of which the driver reports VFs 1 and 3 enabled.
class CVfHostTest : public CMgmtFixture
{
protected:
    T_HOST_SHAPE Shape() const override { return {"kx100", 3}; }
    void SetUp() override
    {
        CMgmtFixture::SetUp();
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with other
        // VFs enabled.
        ASSERT_EQ(QksimSet({"--vf-enable", "1,3"}), 0);
    }
};

} // namespace

TEST_F(CVfHostTest, BdfListBitmapAndNumberFollowTheEnabledVfs)
{
    const auto pSmi = Smi();
    auto pList = std::make_unique<T_VF_BDF_LIST>();
    ASSERT_EQ(pSmi->GetBdf(pList.get()), 0);
    for (uint32_t k = 0; k < QK_VF_FUNCTIONS; ++k)
    {
        const T_VF_BDF& t = pList->entry[k];
        // The PF, function 0, counts as enabled although the set-up names only VFs 1 and 3.
        const bool bEnabled = k == 0 || k == 1 || k == 3;
        EXPECT_EQ(t.enable, bEnabled ? 1u : 0u) << "function " << k;
        // A disabled entry still carries its function number; its enable word is 0 and its text
        // empty.
        EXPECT_EQ(t.function, k);
        EXPECT_EQ(FieldText(t.text), bEnabled ? "0000:10:00." + std::to_string(k) : "");
    }
    uint32_t nBitmap = 0;
    ASSERT_EQ(pSmi->GetVfEnableBitmap(&nBitmap), 0);
    // Bits 0, 1 and 3 give 1 + 2 + 8 = 0xB; the number below leaves out bit 0 and so is 2.
    EXPECT_EQ(nBitmap, 0xBu);
    int nNumber = -1;
    ASSERT_EQ(pSmi->GetVfNumber(&nNumber), 0);
    EXPECT_EQ(nNumber, 2);
}

// Only an enable word of exactly 1 makes a VF enabled.
TEST_F(CVfHostTest, OnlyAnEnableWordOfOneCounts)
{
    // With 2 or 0xFFFFFFFF both VFs drop out while the PF's bit stays; a mere test for non-zero
    // would give 0xB and fail here.
    const struct
    {
        uint64_t nWord;
        uint32_t nBitmap;
    } astCases[] = {{1, 0xB}, {2, 0x1}, {0xFFFFFFFF, 0x1}};
    const auto pSmi = Smi();
    for (const auto& c : astCases)
    {
        SCOPED_TRACE(c.nWord);
        ASSERT_EQ(SetCardNumber(Sim(), 0, "vf_enable_word", c.nWord), 0);
        uint32_t nBitmap = 0;
        ASSERT_EQ(pSmi->GetVfEnableBitmap(&nBitmap), 0);
        EXPECT_EQ(nBitmap, c.nBitmap);
        int nNumber = -1;
        ASSERT_EQ(pSmi->GetVfNumber(&nNumber), 0);
        // The PF's bit is taken off: 0xB has three bits and gives 2, 0x1 gives 0.
        EXPECT_EQ(nNumber, std::popcount(c.nBitmap) - 1);
    }
}

TEST_F(CVfHostTest, GuestDriverVersionsOfTheEnabledVfs)
{
    auto p = std::make_unique<T_GUEST_DRIVER_VERSIONS>();
    // Filled with 'x' so that an empty text for a disabled VF must have been written by the call.
    std::memset(p.get(), 'x', sizeof *p);
    ASSERT_EQ(Smi()->ReadGuestDriverVersions(p.get()), 0);
    // Text k is VF k + 1's.
    for (uint32_t k = 0; k < QK_VF_FUNCTIONS; ++k)
        EXPECT_EQ(FieldText(p->text[k]), k == 0 || k == 2 ? "3.6.2" : "") << "text " << k;
}

TEST_F(CKx100Fixture, NoVfGivesThePfAlone)
{
    uint32_t nBitmap = 0;
    ASSERT_EQ(Smi()->GetVfEnableBitmap(&nBitmap), 0);
    EXPECT_EQ(nBitmap, 1u);
    // Starts at -1 so that the expected 0 can only come from the call.
    int nNumber = -1;
    ASSERT_EQ(Smi()->GetVfNumber(&nNumber), 0);
    EXPECT_EQ(nNumber, 0);
}

TEST_F(CKx100Fixture, AllSevenVfsEnabled)
{
    // 0xFE sets bits 1 to 7; the PF's bit 0 is added in the answer and makes it 0xFF.
    ASSERT_EQ(SetCardNumber(Sim(), 0, "vf_enable", 0xFE), 0);   // all seven
    uint32_t nBitmap = 0;
    ASSERT_EQ(Smi()->GetVfEnableBitmap(&nBitmap), 0);
    EXPECT_EQ(nBitmap, 0xFFu);
    int nNumber = 0;
    ASSERT_EQ(Smi()->GetVfNumber(&nNumber), 0);
    EXPECT_EQ(nNumber, 7);
}

TEST_F(CKx100Fixture, FailedBdfFetchLeavesBitmapAndNumber)
{
    FailQuery(PCIE_CMD_FLAG_BDF, std::nullopt, -19);
    const auto pSmi = Smi();
    uint32_t nBitmap = 0x77;
    // The bitmap query hands on the driver's -19, while the VF number query turns the same failure
    // into -1; neither touches its output.
    EXPECT_EQ(pSmi->GetVfEnableBitmap(&nBitmap), -19);
    EXPECT_EQ(nBitmap, 0x77u);
    int nNumber = 5;
    EXPECT_EQ(pSmi->GetVfNumber(&nNumber), -1);
    EXPECT_EQ(nNumber, 5);
    EXPECT_EQ(pSmi->GetBdf(nullptr), -1);
    EXPECT_EQ(pSmi->ReadGuestDriverVersions(nullptr), -1);
}

struct T_PROFILE_CASE
{
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* pcName;
    uint64_t nDdrSize;
    uint32_t nVfs;
    const char* pcProfile;
};

// The named VF counts differ by DDR size: 24G has no name for 7 VFs, while 32G and 64G do. A size
// or count without a name gives the text "N/A", not null.
const T_PROFILE_CASE kastProfiles[] = {
    {"Ddr24NoVf", QK_DDR_24G, 0, "N/A"},
    {"Ddr24One", QK_DDR_24G, 1, "QM1000-24-060G"},
    {"Ddr24Four", QK_DDR_24G, 4, "QM1000-24-015G"},
    {"Ddr24Five", QK_DDR_24G, 5, "N/A"},
    {"Ddr24Seven", QK_DDR_24G, 7, "N/A"},
    {"Ddr32Two", QK_DDR_32G, 2, "QM1000-32-040G"},
    {"Ddr32Three", QK_DDR_32G, 3, "QM1000-32-026G"},
    {"Ddr32Six", QK_DDR_32G, 6, "QM1000-32-013G"},
    {"Ddr32Seven", QK_DDR_32G, 7, "QM1000-32-010G"},
    {"Ddr64One", QK_DDR_64G, 1, "QM1000-64-160G"},
    {"Ddr64Five", QK_DDR_64G, 5, "QM1000-64-030G"},
    {"Ddr64Seven", QK_DDR_64G, 7, "QM1000-64-020G"},
    {"Ddr16HasNoTable", 0x400000000ULL, 1, "N/A"},
    {"VfCountPastTheTable", QK_DDR_32G, 8, "N/A"},
};

class CProfileTest : public ::testing::TestWithParam<T_PROFILE_CASE>
{
};

TEST_P(CProfileTest, NameByDdrSizeAndEnabledVfs)
{
    EXPECT_STREQ(VgpuProfileName(GetParam().nDdrSize, GetParam().nVfs), GetParam().pcProfile);
    // Both functions must give the same text for the same input.
    EXPECT_STREQ(VgpuProfileType(GetParam().nDdrSize, GetParam().nVfs), GetParam().pcProfile);
}

INSTANTIATE_TEST_SUITE_P(Tables, CProfileTest, ::testing::ValuesIn(kastProfiles),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
