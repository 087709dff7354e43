/*
 * Converts driver records built in memory and checks the two results: the list of cards with their
 * dies set into slots, and the table that arranges KX100 functions by card, package and function.
 * The first group of tests goes through Parse, which sizes the output and runs ParseExtDevInfo,
 * and mostly judges die placement through PresentSlots. The second group calls ParseAicInfo
 * directly with the number of records. Tests start from well-formed records and, for the edge
 * cases, spoil single fields, so a failure points at the rule for that field.
 */
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "device/DevInfoParse.h"

using namespace qktools;
using namespace qktest;

namespace {

// The outputs of one ParseExtDevInfo call, returned by value so that a test can look at them after
// the call.
struct CParsed
{
    // One entry for each input record, which is enough because merging records can lower the
    // number of cards but not raise it. Entries from nCards on are no result.
    std::vector<T_EXT_DEV_INFO> vExt;
    int nCards = 0;
    uint32_t nDies = 0;
    int nRet = 0;
};

// Takes the list as non-const because a test reads the records again after the call. The status is
// handed on unchecked, so a test must look at nRet before it relies on the rest.
CParsed Parse(RecordList& vRec)
{
    CParsed t;
    t.vExt.assign(vRec.size(), T_EXT_DEV_INFO{});
    // The count goes in as the number of records and comes back as the number of cards: two
    // records of one serial enter as 2 and return as 1.
    t.nCards = static_cast<int>(vRec.size());
    t.nRet = ParseExtDevInfo(vRec.data(), t.vExt.data(), &t.nCards, &t.nDies);
    return t;
}

// Lists the slots whose die_present is exactly 1 in ascending order, so one comparison checks both
// how many dies there are and where they lie. Dies in slots 0 and 2 give {0, 2}.
std::vector<uint32_t> PresentSlots(const T_EXT_DEV_INFO& tExt)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < QK_EXT_MAX_DIE; ++i)
        if (tExt.die_info[i].die_present == 1)
            v.push_back(i);
    return v;
}

} // namespace

TEST(ParseExtDevInfo, TwoKw100CardsOfFourDies)
{
    RecordList vRec{Kw100Record("SN-A", 0, 4, "0000:01:00.0"), Kw100Record("SN-B", 1, 4, "0000:81:00.0")};
    const CParsed t = Parse(vRec);
    ASSERT_EQ(t.nRet, 0);
    EXPECT_EQ(t.nCards, 2);
    EXPECT_EQ(t.nDies, 8u);
    for (uint32_t u = 0; u < 2; ++u)
    {
        const T_EXT_DEV_INFO& tExt = t.vExt[u];
        EXPECT_EQ(PresentSlots(tExt), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(tExt.ext_dev_id, u);
        EXPECT_EQ(tExt.dev_id, u);
        EXPECT_EQ(tExt.die_num, 4u);
        EXPECT_EQ(tExt.multi_record, 0u);
        EXPECT_EQ(tExt.die_info[2].die_dev_id, u);
        // The record holds its slot and control node once, while each die must carry them itself:
        // die 3 of the second card reads "0000:81:00.0".
        EXPECT_EQ(FieldText(tExt.die_info[3].die_pcie_slot), FieldText(vRec[u].pcie_slot));
        EXPECT_EQ(FieldText(tExt.die_info[1].die_node_ctrl.name), FieldText(vRec[u].node_ctrl.name));
    }
}

// A stale die_present behind the placed dies (die blocks past die_num, or driver bytes that
// would land in slots 4-6) must not make a die.
TEST(ParseExtDevInfo, UnplacedSlotsStayClear)
{
    qktools_dev_info_t tRec = Kw100Record("SN-A", 0, 2);
    // With die_num 2, blocks 2 and 3 are past the count, so their flags must be ignored although
    // they are set.
    tRec.die_info[2].die_present = 1;
    tRec.die_info[3].die_present = 1;
    // Index 4 is past the record's four die blocks, so the flag is reached by a byte offset
    // instead of through die_info.
    const size_t nSlot4Present = 584 + 4 * sizeof(qktools_die_info_t) + offsetof(qktools_die_info_t, die_present);
    reinterpret_cast<unsigned char*>(&tRec)[nSlot4Present] = 1;
    RecordList vRec{tRec};
    const CParsed t = Parse(vRec);
    ASSERT_EQ(t.nRet, 0);
    EXPECT_EQ(PresentSlots(t.vExt[0]), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(t.nDies, 2u);
}

TEST(ParseExtDevInfo, RecordsOfOneSerialMakeOneCard)
{
    // Two records of one card: the second holds die 0 and so gives the header.
    qktools_dev_info_t tA = Kw100Record("SN-A", 7, 2, "0000:05:00.0");
    // die_id_in_card chooses the slot, not the block's position: blocks 0 and 1 of this record go
    // to slots 2 and 3, leaving 0 and 1 to the other record.
    tA.die_info[0].sys_cfg_sv.die_id_in_card = 2;
    tA.die_info[1].sys_cfg_sv.die_id_in_card = 3;
    qktools_dev_info_t tB = Kw100Record("SN-A", 8, 2, "0000:06:00.0");
    RecordList vRec{tA, tB};
    const CParsed t = Parse(vRec);
    ASSERT_EQ(t.nRet, 0);
    ASSERT_EQ(t.nCards, 1);
    const T_EXT_DEV_INFO& tExt = t.vExt[0];
    EXPECT_EQ(tExt.multi_record, 1u);
    EXPECT_EQ(PresentSlots(tExt), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(FieldText(tExt.pcie_slot), "0000:06:00.0");   // header of the record holding die 0
    // The header comes from one record, but a die keeps the slot and die_index of the record that
    // delivered it.
    EXPECT_EQ(FieldText(tExt.die_info[2].die_pcie_slot), "0000:05:00.0");
    EXPECT_EQ(tExt.die_info[2].die_index, tA.die_info[0].die_index);
}

TEST(ParseExtDevInfo, ZeroDieIdInCardPlacesByOrder)
{
    qktools_dev_info_t tRec = Kw100Record("SN-A", 0, 3);
    // Three dies that all claim position 0 would overwrite each other in slot 0. Zero throughout
    // therefore counts as not numbered, and block order decides.
    for (auto& tDie : tRec.die_info)
        tDie.sys_cfg_sv.die_id_in_card = 0;
    RecordList vRec{tRec};
    const CParsed t = Parse(vRec);
    EXPECT_EQ(PresentSlots(t.vExt[0]), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(ParseExtDevInfo, OutOfRangeCountsStayInsideTheSlots)
{
    qktools_dev_info_t tRec = Kw100Record("SN-A", 0, 4);
    tRec.die_num = 9;                                       // four die blocks exist
    tRec.die_info[3].sys_cfg_sv.die_id_in_card = 16;        // no slot 16
    RecordList vRec{tRec};
    const CParsed t = Parse(vRec);
    ASSERT_EQ(t.nRet, 0);
    // The count of 9 is held to the four blocks and block 3 is dropped for its slot 16, which
    // leaves 0, 1 and 2. The call still succeeds.
    EXPECT_EQ(PresentSlots(t.vExt[0]), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(ParseExtDevInfo, EveryKx100FunctionIsACard)
{
    // The shared serial does not merge these, unlike KW100 records: PF0, PF1 and a VF stay three
    // entries.
    RecordList vRec{Kx100Record("SN-X", 0, 0, 0), Kx100Record("SN-X", 1, 0, 1), Kx100Record("SN-X", 2, 0, 1, true, 2)};
    const CParsed t = Parse(vRec);
    ASSERT_EQ(t.nRet, 0);
    EXPECT_EQ(t.nCards, 3);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(t.vExt[i].ext_dev_id, static_cast<uint32_t>(i));
        EXPECT_EQ(FamilyOf(vRec[i].die_info[0]), EBoardFamily::KX100) << "the driver record's die 0 is marked";
    }
}

TEST(ParseExtDevInfo, NoRecordFails)
{
    RecordList vRec;
    const CParsed t = Parse(vRec);
    // An empty list is an error, not a success with zero cards.
    EXPECT_EQ(t.nRet, -1);
}

TEST(ParseAicInfo, FunctionsOfOneCard)
{
    RecordList vRec{Kx100Record("SN-X", 0, 0, 0), Kx100Record("SN-X", 1, 0, 1), Kx100Record("SN-X", 2, 0, 1, true, 2)};
    T_AIC_TABLE tTable;
    ASSERT_EQ(ParseAicInfo(vRec.data(), &tTable, 3), 0);
    ASSERT_EQ(tTable.aic_num, 1u);
    const T_AIC_INFO& tCard = tTable.aic_info[0];
    EXPECT_EQ(tCard.pkg_num, 1u);
    EXPECT_EQ(tCard.pf_num, 2u);
    EXPECT_EQ(tCard.vf_num, 1u);
    // Two physical functions and one virtual one add up to 3.
    EXPECT_EQ(tCard.dev_fn_num, 3u);
    EXPECT_EQ(tCard.pkg[0].fn[0].has_vf, 0u);
    EXPECT_EQ(tCard.pkg[0].fn[1].has_vf, 1u);
    // The VF sits at its own index 2 under PF1, not at the first free place.
    EXPECT_EQ(tCard.pkg[0].fn[1].vf[2].present, 1u);
    EXPECT_EQ(FieldText(tCard.pkg[0].fn[1].vf[2].dev_info->die_info[0].die_pcie_slot), "0000:02:00.0");

    // Twice on the same records gives the same table.
    ASSERT_EQ(ParseAicInfo(vRec.data(), &tTable, 3), 0);
    EXPECT_EQ(tTable.aic_num, 1u);
    // Six here would mean that the second call added to the first one's counts.
    EXPECT_EQ(tTable.dev_fn_num, 3u);
}

TEST(ParseAicInfo, RepeatedFirstFunctionOpensACard)
{
    // Both records claim package 0, function 0. The place is taken when the second arrives, so it
    // must belong to another card with the same serial.
    RecordList vRec{Kx100Record("SN-X", 0, 0, 0), Kx100Record("SN-X", 1, 0, 0)};
    T_AIC_TABLE tTable;
    CLogLevelGuard oLevel(ERROR);
    const std::string strOut = CaptureStdout([&] { EXPECT_EQ(ParseAicInfo(vRec.data(), &tTable, 2), 0); });
    EXPECT_EQ(tTable.aic_num, 2u);
    EXPECT_TRUE(Contains(strOut, "[Warning] The SN 'SN-X' of the phsical card which has DevId '1' is repeated"));
    EXPECT_TRUE(Contains(strOut, "Can not distinguish the physical cards"));   // both card ids 0
}

TEST(ParseAicInfo, Kw100OnlyNeedsNoTable)
{
    RecordList vRec{Kw100Record("SN-A", 0, 4)};
    T_AIC_TABLE tTable;
    EXPECT_EQ(ParseAicInfo(vRec.data(), &tTable, 1), 0);
    // KW100 records have no place in this table, and leaving it empty is a success.
    EXPECT_EQ(tTable.aic_num, 0u);
}

TEST(ParseAicInfo, FunctionWithoutSlotIsSkipped)
{
    // Package 4 and VF 7 lie outside the table. Those two records are passed over without failing
    // the call, and one function remains.
    RecordList vRec{Kx100Record("SN-X", 0, 0, 0), Kx100Record("SN-X", 1, 4, 0), Kx100Record("SN-X", 2, 0, 0, true, 7)};
    T_AIC_TABLE tTable;
    EXPECT_EQ(ParseAicInfo(vRec.data(), &tTable, 3), 0);
    EXPECT_EQ(tTable.dev_fn_num, 1u);
}
