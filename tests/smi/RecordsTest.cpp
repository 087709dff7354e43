/*
 * Hands the simulator's command-line tool settings it must turn down, expecting result 2 and card
 * 0's status still 0 afterwards.
 */
#include <gtest/gtest.h>

#include "MgmtTestSupport.h"

using namespace qktools;
using namespace qktest;

TEST_F(CKx100Fixture, ToolRefusesSettingsItCannotApply)
{
    EXPECT_EQ(QksimSet({"--vf-enable", "9"}), 2);
    EXPECT_EQ(QksimSet({"--clocks", "1,x"}), 2);
    EXPECT_EQ(QksimSet({"--stuck-reg", "0x10=y"}), 2);
    EXPECT_EQ(QksimSet({"--card", "5", "--card-status", "7"}), 2);
    EXPECT_EQ(Sim().Config()->Cards()[0].nCardStatus, 0u);
}
