/*
 * Runs CheckCommandSupport over a table of board, command, VF flag and device status, and compares
 * both the verdict and the reason text. The INSTANTIATE line turns each table row into its own
 * named test, so a new rule needs just a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/CommandAllowList.h"

using namespace qktools;

namespace {

struct T_CMD_CASE
{
    const char* pcName;
    int nChip;
    const char* pcCmd;
    bool bVf;
    int nStatus;
    int nExpect;
    const char* pcReason;   // reason after the check; "keep" = untouched
};

// Rows that could be refused on two grounds pin which reason wins: summary on a VF and list at
// status 7 both report Current card, so the board's list is reported ahead of VF and Debug mode.
// An empty command is refused without a reason.
const T_CMD_CASE kaCmd[] = {
    {"GetfreqKx", 1, "getfreq", false, 0, 1, "keep"},
    {"SetcardmodeKx", 1, "setcardmode", false, 0, 0, "KXPU100"},
    {"SetcardmodeCard", 0, "setcardmode", false, 0, 1, "keep"},
    {"GetfreqVfCard", 0, "getfreq", true, 0, 1, "keep"},
    {"SetfreqVfCard", 0, "setfreq", true, 0, 0, "VF"},
    {"AmonVfCard", 0, "amon", true, 0, 1, "keep"},
    {"AmonKx", 1, "amon", false, 0, 0, "KXPU100"},
    {"AmonVfKx", 1, "amon", true, 0, 0, "KXPU100"},
    {"EccVfCard", 0, "ecc", true, 0, 0, "VF"},
    {"EccVfKx", 1, "ecc", true, 0, 0, "KXPU100"},
    {"PcieDebug", 0, "pcie", false, 7, 1, "keep"},
    {"GetfreqDebug", 0, "getfreq", false, 7, 0, "Debug mode"},
    {"ListDebugCard", 0, "list", false, 7, 0, "Current card"},
    {"ListDebugKx", 1, "list", false, 7, 0, "KXPU100"},
    {"SummaryVfCard", 0, "summary", true, 0, 0, "Current card"},
    {"CapitalsCard", 0, "GetFreq", false, 0, 0, "Current card"},
    {"VgpuKxVfRefused", 1, "vgpu", true, 0, 0, "VF"},
    {"Empty", 0, "", false, 7, 0, "keep"},
};

void PrintTo(const T_CMD_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class CCommandTest : public testing::TestWithParam<T_CMD_CASE>
{
};

TEST_P(CCommandTest, AllowsOrGivesReason)
{
    const T_CMD_CASE& c = GetParam();
    // Seeded with a marker so that a write to the reason on the allowed path would show.
    std::string strReason = "keep";
    EXPECT_EQ(CheckCommandSupport(c.nChip, c.pcCmd, strReason, c.bVf, c.nStatus), c.nExpect);
    EXPECT_EQ(strReason, c.pcReason);
}

INSTANTIATE_TEST_SUITE_P(AllowList, CCommandTest, testing::ValuesIn(kaCmd),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace

// Counts only, so swapping one command for another passes here.
TEST(AllowList, SetSizes)
{
    EXPECT_EQ(CmdSetDebugMode.size(), 3u);
    EXPECT_EQ(CmdSetKxpu100.size(), 52u);
    EXPECT_EQ(CmdSetCard.size(), 66u);
    EXPECT_EQ(CmdSetVfKxpu100.size(), 12u);
    EXPECT_EQ(CmdSetVfCard.size(), 12u);
}
