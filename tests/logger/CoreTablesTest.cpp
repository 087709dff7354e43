/*
 * Checks how dies and their cores are listed, numbered, named and flagged, along with two helpers
 * that work out a worker count and a core name. Dies go into an application object first, then the
 * core list is built from them, so a core's list index depends on the order and the family of the
 * dies before it. Collection flags sit in each die's record, and a core record shows the flag its
 * die had when the list was built. The table-driven cases cover the limits of the flag setters and
 * the rules for device and die ids.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "tools_logger.h"

namespace {

using ECoreTable = CLoggerApp::ECoreTable;
using qktools::BoardFamily;
using qktools::EBoardFamily;

T_LOG_DIE_INFO DieOf(EBoardFamily eFamily, uint32_t nDieIndex)
{
    return qkloggertest::LogDieOf(eFamily, nDieIndex);
}

// Joins names with a space after each one, the last included, so expected strings must end in a
// space. The core list must be built and must cover the whole range, because an index outside it
// yields null, which is dereferenced here.
std::string CoreNames(CLoggerApp& oApp, int nFirst, int nCount)
{
    std::string str;
    for (int i = nFirst; i < nFirst + nCount; ++i)
        str += std::string(oApp.GetCodeInfoByIndex(i)->szCoreName) + " ";
    return str;
}

std::vector<uint16_t> CoreIds(CLoggerApp& oApp, int nFirst, int nCount)
{
    std::vector<uint16_t> vec;
    for (int i = nFirst; i < nFirst + nCount; ++i)
        vec.push_back(oApp.GetCodeInfoByIndex(i)->usCoreId);
    return vec;
}

// One KW100-family device of two dies and one KX100-family device of one die.
class CMixedHost : public ::testing::Test
{
protected:
    // The order fixes the core numbers the tests rely on: 0-28 and 29-57 for the two KW100 dies,
    // 58-74 for the KX100 die. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_EQ(m_oApp.AddDieInfo(DieOf(EBoardFamily::KW100, 0x000100)), 0);
        ASSERT_EQ(m_oApp.AddDieInfo(DieOf(EBoardFamily::KW100, 0x000101)), 0);
        ASSERT_EQ(m_oApp.AddDieInfo(DieOf(EBoardFamily::KX100, 0x000200)), 0);
    }
    CLoggerApp m_oApp;
};

} // namespace

TEST_F(CMixedHost, DieAndCoreNumbering)
{
    // The option is set before the flags, and the flags before the list is built; the nCoreFlag
    // check further down relies on that order.
    m_oApp.SetVemcuStatus(1);
    ASSERT_EQ(m_oApp.SetAllCoreUsedFlag(1), 0);
    ASSERT_EQ(m_oApp.InitCoreInfoList(), 0);
    ASSERT_EQ(m_oApp.GetDieNum(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_oApp.GetDieInfo(i)->nListIndex, i);
    // 29 + 29 + 17 = 75.
    ASSERT_EQ(m_oApp.GetCoreNum(), 75);
    for (int i = 0; i < 75; ++i)
        EXPECT_EQ(m_oApp.GetCodeInfoByIndex(i)->nCoreIndex, i);

    // 58 = 2 * 29 is the first core of the third die: its list index runs on, while its position
    // within the die starts again at 0.
    const T_CODE_INFO* pThird = m_oApp.GetCodeInfoByIndex(58);
    EXPECT_STREQ(pThird->szCoreName, "smcu_0");
    EXPECT_EQ(pThird->nCorePos, 0);
    EXPECT_EQ(pThird->nDieIndex, 0x200);
    EXPECT_EQ(pThird->nDevId, 2);
    EXPECT_EQ(pThird->nDieId, 0);
    EXPECT_EQ(pThird->nCoreFlag, 1);
    // Index 57 is the last core of the second die, just before the family changes.
    const T_CODE_INFO* pSecondDie = m_oApp.GetCodeInfoByIndex(29 + 28);
    EXPECT_EQ(pSecondDie->nDieId, 1);
    EXPECT_EQ(pSecondDie->nCorePos, 28);
}

TEST_F(CMixedHost, FamilyTablesGiveNamesAndIdCodes)
{
    ASSERT_EQ(m_oApp.InitCoreInfoList(), 0);
    EXPECT_EQ(CoreNames(m_oApp, 0, 29),
              "smcu_0 cmcu_0 lmcu_0 lmcu_1 lmcu_2 lmcu_3 lmcu_4 lmcu_5 lmcu_6 lmcu_7 "
              "odsp_0 odsp_1 odsp_2 odsp_3 odsp_4 odsp_5 odsp_6 odsp_7 vdmcu_0 vdmcu_1 vdmcu_2 "
              "vemcu_0 vemcu_1 vemcu_2 vemcu_3 vdsp_0 vdsp_1 vdsp_2 vdsp_3 ");
    // Ids follow table order, not numeric order, and are unique only within a family: 0x040 is
    // lmcu_0 here but omcu_0 in the KX100 table below.
    EXPECT_EQ(CoreIds(m_oApp, 0, 29),
              (std::vector<uint16_t>{0x3C0, 0x000, 0x040, 0x041, 0x042, 0x043, 0x044, 0x045, 0x046, 0x047,
                                     0x080, 0x081, 0x082, 0x083, 0x084, 0x085, 0x086, 0x087, 0x280, 0x281,
                                     0x282, 0x2C0, 0x2C1, 0x2C2, 0x2C3, 0x200, 0x201, 0x202, 0x203}));
    EXPECT_EQ(CoreNames(m_oApp, 58, 17),
              "smcu_0 cmcu_0 omcu_0 omcu_1 gmcu_0 gmcu_1 gmcu_2 gmcu_3 vemcu_0 vemcu_1 vemcu_2 vemcu_3 "
              "odsp_0 odsp_1 vdsp_0 vdsp_1 pmcu_0 ");
    EXPECT_EQ(CoreIds(m_oApp, 58, 17),
              (std::vector<uint16_t>{0x3C0, 0x000, 0x040, 0x041, 0x1000, 0x1001, 0x1002, 0x1003, 0x2C0, 0x2C1,
                                     0x2C2, 0x2C3, 0x080, 0x081, 0x200, 0x201, 0x1040}));
}

TEST_F(CMixedHost, VemcuOptionOffLeavesVemcuColumnsClear)
{
    m_oApp.SetVemcuStatus(0);
    ASSERT_EQ(m_oApp.SetAllCoreUsedFlag(1), 0);
    for (int nRow = 0; nRow < 3; ++nRow)
    {
        const T_LOG_DIE_INFO* pDie = m_oApp.GetDieInfo(nRow);
        const bool bKX100 = BoardFamily(pDie->nBoardType) == EBoardFamily::KX100;
        const int nColumns = bKX100 ? 17 : 29;
        for (int nColumn = 0; nColumn < LOG_MAX_CORE_NUM; ++nColumn)
        {
            // The vemcu columns depend on the family: 8-11 in the KX100 table, 21-24 in the KW100
            // table. Columns past the family's table must stay 0 as well.
            const bool bVemcu = bKX100 ? (nColumn >= 8 && nColumn <= 11) : (nColumn >= 21 && nColumn <= 24);
            const int nExpect = nColumn < nColumns && !bVemcu ? 1 : 0;
            EXPECT_EQ(pDie->nCoreFlag[nColumn], nExpect) << "row " << nRow << " column " << nColumn;
        }
    }
    ASSERT_EQ(m_oApp.InitCoreInfoList(), 0);
    EXPECT_EQ(m_oApp.GetCodeInfoByIndex(21)->nCoreFlag, 0);   // vemcu_0 of the first die
    EXPECT_EQ(m_oApp.GetCodeInfoByIndex(58 + 8)->nCoreFlag, 0);
    // 58 + 12 = 70 is odsp_0, the first core after the KX100 vemcu group, so the cleared range
    // must end at column 11.
    EXPECT_EQ(m_oApp.GetCodeInfoByIndex(58 + 12)->nCoreFlag, 1);
}

TEST_F(CMixedHost, LookupsOutsideTheListsGiveNull)
{
    ASSERT_EQ(m_oApp.InitCoreInfoList(), 0);
    EXPECT_EQ(m_oApp.GetCodeInfoByIndex(75), nullptr);
    EXPECT_EQ(m_oApp.GetCodeInfoByIndex(-1), nullptr);
    ASSERT_NE(m_oApp.GetCodeInfoByIndex(74), nullptr);
    EXPECT_STREQ(m_oApp.GetCodeInfoByIndex(74)->szCoreName, "pmcu_0");
    EXPECT_EQ(m_oApp.GetDieInfo(3), nullptr);
    EXPECT_EQ(m_oApp.GetDieInfo(-1), nullptr);
}

TEST_F(CMixedHost, ClearingEmptiesBothLists)
{
    ASSERT_EQ(m_oApp.InitCoreInfoList(), 0);
    EXPECT_EQ(m_oApp.ClearCoreList(), 0);
    EXPECT_EQ(m_oApp.ClearDieList(), 0);
    EXPECT_EQ(m_oApp.GetCoreNum(), 0);
    EXPECT_EQ(m_oApp.GetDieNum(), 0);
    EXPECT_EQ(m_oApp.GetCodeInfoByIndex(0), nullptr);
    // With no die listed there is nothing to build, which is reported as a failure and not as an
    // empty success.
    EXPECT_EQ(m_oApp.InitCoreInfoList(), -1);
    ASSERT_EQ(m_oApp.AddDieInfo(DieOf(EBoardFamily::KX100, 0x300)), 0);
    // Numbering starts again at 0 after a clear.
    EXPECT_EQ(m_oApp.GetDieInfo(0)->nListIndex, 0);
}

TEST(CoreTables, UnknownBoardTypeGetsADieButNoCore)
{
    CLoggerApp oApp;
    // The value 2 has no core table: the die is accepted, yet a build with it alone fails. Once a
    // KW100 die joins it, the build succeeds and the first core belongs to that second die.
    ASSERT_EQ(oApp.AddDieInfo(DieOf(static_cast<EBoardFamily>(2), 0x100)), 0);
    EXPECT_EQ(oApp.InitCoreInfoList(), -1);
    ASSERT_EQ(oApp.AddDieInfo(DieOf(EBoardFamily::KW100, 0x200)), 0);
    EXPECT_EQ(oApp.ClearCoreList(), 0);
    EXPECT_EQ(oApp.InitCoreInfoList(), 0);
    EXPECT_EQ(oApp.GetCoreNum(), 29);
    EXPECT_EQ(oApp.GetCodeInfoByIndex(0)->nDieIndex, 0x200);
}

namespace {

struct T_FLAG_CASE
{
    const char* pcName;
    int nForm;   // 0 KW100, 1 KX100, else the general form with this column bound
    int nRow;
    int nColumn;
    int nRet;
};

// Pairs sit on each side of a limit: with bound 5, column 4 is taken and column 5 refused. In the
// last case column 29 is refused despite a bound of 40, so a caller's bound cannot widen the
// range.
const T_FLAG_CASE kaFlagCases[] = {
    {"KX100Column16", 1, 0, 16, 0},
    {"KX100Column17", 1, 0, 17, -1},
    {"KW100Column28", 0, 0, 28, 0},
    {"KW100Column29", 0, 0, 29, -1},
    {"NegativeColumn", 0, 0, -1, -1},
    {"NegativeRow", 0, -1, 0, -1},
    {"RowPastTheList", 0, 3, 0, -1},
    {"GeneralBelowBound", 5, 2, 4, 0},
    {"GeneralAtBound", 5, 2, 5, -1},
    {"GeneralWideBoundStopsAtTheFlags", 40, 0, 29, -1},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const T_FLAG_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// WithParamInterface adds only the parameter, since CMixedHost already derives from Test;
// TestWithParam would bring in a second Test base.
class CCoreFlagCases : public CMixedHost, public ::testing::WithParamInterface<T_FLAG_CASE>
{
};

} // namespace

TEST_P(CCoreFlagCases, AcceptsOnlyColumnsOfTheRecord)
{
    const T_FLAG_CASE& t = GetParam();
    // The general form takes the column bound last, after the value.
    const int nRet = t.nForm == 0   ? m_oApp.SetCoreUsedFlag(ECoreTable::KW100, t.nRow, t.nColumn, 7)
                     : t.nForm == 1 ? m_oApp.SetCoreUsedFlag(ECoreTable::KX100, t.nRow, t.nColumn, 7)
                                    : m_oApp.SetCoreUsedFlag(t.nRow, t.nColumn, 7, t.nForm);
    EXPECT_EQ(nRet, t.nRet);
    // Counting the 7s over all rows and columns shows that a refused call wrote nowhere and an
    // accepted one wrote exactly one flag.
    int nSet = 0;
    for (int nRow = 0; nRow < m_oApp.GetDieNum(); ++nRow)
        for (int nColumn = 0; nColumn < LOG_MAX_CORE_NUM; ++nColumn)
            nSet += m_oApp.GetDieInfo(nRow)->nCoreFlag[nColumn] == 7;
    EXPECT_EQ(nSet, t.nRet == 0 ? 1 : 0);
    if (t.nRet == 0)
    {
        EXPECT_EQ(m_oApp.GetDieInfo(t.nRow)->nCoreFlag[t.nColumn], 7);
    }
}
// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Bounds, CCoreFlagCases, ::testing::ValuesIn(kaFlagCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_THREAD_CASE
{
    int nCfg;
    int nCores;
    long nCpus;
    int nExpect;
};

// A configured count of 0 means the processor count decides. A count above 0 is limited by the
// cores but not by the processors: 20 stays 20 on 12 processors.
const T_THREAD_CASE kaThreadCases[] = {
    {0, 29, 12, 10},  // processors above 9 count as 10
    {0, 29, 4, 4},
    {50, 29, 12, 29}, // never more workers than cores
    {20, 29, 12, 20},
    {0, 5, 12, 5},
    {1, 75, 2, 1},
    {0, 29, -1, 29},  // processor count unknown
};

} // namespace

TEST(CoreTables, WorkerCount)
{
    for (const T_THREAD_CASE& t : kaThreadCases)
        EXPECT_EQ(CalcThreadNum(t.nCfg, t.nCores, t.nCpus), t.nExpect)
            << "thread_num " << t.nCfg << ", cores " << t.nCores << ", processors " << t.nCpus;
}

namespace {

struct T_DIE_CASE
{
    const char* pcName;
    // The low byte is the die id unless the card type overrides it: 0x0302 gives 2, 0x03FF gives
    // 255.
    uint32_t nDieIndex;
    uint32_t nCardId;       // the card's id in the device model
    uint32_t nDieInCard;    // the die id of a "QK16" card
    // May be null; the die id then comes from the die word.
    const char* pcCardType;
    EBoardFamily eFamily;
    int32_t nDevId;
    int32_t nDieId;
};

// A die is named by its card's id, whatever device number the driver put into its die word.
const T_DIE_CASE kaDieCases[] = {
    {"CardIdOfAKw100Die", 0x05ABCD01u, 77, 9, "QK10", EBoardFamily::KW100, 77, 1},
    {"CardIdOfAKx100Die", 0x05000300u, 2, 9, "QK10", EBoardFamily::KX100, 2, 0},
    {"QK16TakesAlternativeDieId", 0x0302u, 3, 9, "QK16", EBoardFamily::KX100, 3, 9},
    {"LowerCaseQK16Too", 0x0302u, 3, 9, "qk16", EBoardFamily::KX100, 3, 9},
    {"LongerTextIsNotQK16", 0x0302u, 3, 9, "QK160", EBoardFamily::KX100, 3, 2},
    {"NoCardType", 0x03FFu, 3, 9, nullptr, EBoardFamily::KX100, 3, 255},
};

void PrintTo(const T_DIE_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CDieRecordCases : public ::testing::TestWithParam<T_DIE_CASE>
{
};

} // namespace

TEST_P(CDieRecordCases, DevIdAndDieId)
{
    const T_DIE_CASE& t = GetParam();
    qktools::qktools_die_info_t tEntry{};
    tEntry.die_index = t.nDieIndex;
    tEntry.die_dev_id = t.nCardId;
    tEntry.sys_cfg_sv.die_id_in_card = t.nDieInCard;
    // For 0x05ABCD01 with card id 77 the record gets device 77 and die 1, while the die word
    // itself is kept unchanged.
    const T_LOG_DIE_INFO tDie = MakeLogDieInfo({&tEntry, t.pcCardType, 0x0101, t.eFamily});
    EXPECT_EQ(tDie.nDevId, t.nDevId);
    EXPECT_EQ(tDie.nDieId, t.nDieId);
    EXPECT_EQ(tDie.nDieIndex, static_cast<int32_t>(t.nDieIndex));
    EXPECT_EQ(tDie.nDevKey, 0x0101);
    EXPECT_EQ(BoardFamily(tDie.nBoardType), t.eFamily);
    // A new record starts with no core selected.
    for (int32_t nFlag : tDie.nCoreFlag)
        EXPECT_EQ(nFlag, 0);
}
INSTANTIATE_TEST_SUITE_P(Rules, CDieRecordCases, ::testing::ValuesIn(kaDieCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(CoreTables, NameWithoutMcuSubDirectoryIsTheBareType)
{
    char acName[LOG_CORE_NAME_LEN];
    // Entry 22 is the second vemcu column (21 is vemcu_0), hence the suffix _1 when the flag is
    // true.
    FormatCoreName(acName, kaKW100Cores[22], false);
    EXPECT_STREQ(acName, "vemcu");
    FormatCoreName(acName, kaKW100Cores[22], true);
    EXPECT_STREQ(acName, "vemcu_1");
}
