// Die and device records, admin dies, the selection options, board type and card flags.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ProfilerTestSupport.h"
#include "device/Device.h"
#include "driver/FieldText.h"

using namespace qktest;
using qktools::FieldText;

namespace {

class CTwoKw100Cards : public CProfilerFixture
{
protected:
    // Two cards with the preset's two dies each, which gives the four die records checked below.
    T_PROFILER_HOST Host() const override { return {"kw100", 2}; }
};

} // namespace

TEST_F(CTwoKw100Cards, EveryDieSelectedAndEvenDiesAdminister)
{
    ASSERT_EQ(Init({"list"}), -1);
    const auto& vecDie = App().m_vecDieInfo;
    ASSERT_EQ(vecDie.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(vecDie[i]->nIndex, i);
        EXPECT_EQ(vecDie[i]->bSelected, 1);
        // Dies are numbered through across the cards: record 3 is die 1 of device 1.
        EXPECT_EQ(vecDie[i]->dev, i / 2);
        EXPECT_EQ(vecDie[i]->dieid, i % 2);
        EXPECT_EQ(vecDie[i]->bCoreFlag[28], 1);
        EXPECT_EQ(vecDie[i]->bCoreFlag[29], 0);
    }
    const auto& vecDev = Case().m_vecDevInfo;
    ASSERT_EQ(vecDev.size(), 2u);
    for (uint32_t d = 0; d < 2; ++d)
    {
        const T_DEV_INFO& tDev = *vecDev[d];
        EXPECT_EQ(tDev.nDevIndex, d);
        EXPECT_EQ(tDev.dev, d);
        EXPECT_EQ(tDev.type, 0u);
        EXPECT_EQ(tDev.enable, 1);
        ASSERT_EQ(tDev.vecDie.size(), 2u);
        EXPECT_EQ(tDev.nDieCount, 2u);
        // This compares pointers: the device shares the die record with the application's list and
        // does not hold a copy. For device 1 that is record 2.
        EXPECT_EQ(tDev.pFirstDie, vecDie[2 * d]);
        // The map goes from a die's own channel, as a raw pointer, to the channel that administers
        // it. The odd die leads to the even one and the even die to itself, so a lookup works for
        // either without a special case.
        EXPECT_EQ(tDev.mapAdminSmi.at(tDev.vecDie[1]->pSmi.get()), tDev.vecDie[0]->pSmi);
        EXPECT_EQ(tDev.mapAdminSmi.at(tDev.vecDie[0]->pSmi.get()), tDev.vecDie[0]->pSmi);
        // The two dies share one administering die, so the set holds a single entry.
        EXPECT_EQ(tDev.setAdminDie.size(), 1u);
        EXPECT_EQ(FieldText(tDev.ddrSz), "N/A");   // "KW100" has no "-"
    }
    EXPECT_EQ(Case().GetBoardType(), 0u);
}

// The die list keeps unselected dies and only clears their flag, whereas the device list leaves
// the device out. An index into m_vecDevInfo is therefore not a device number: the remaining entry
// has dev 1 but nDevIndex 0.
TEST_F(CTwoKw100Cards, DeviceWithoutSelectedDieHasNoEntry)
{
    ASSERT_EQ(Init({"-d", "1", "list"}), -1);
    EXPECT_EQ(App().m_vecDieInfo[0]->bSelected, 0);
    EXPECT_EQ(App().m_vecDieInfo[3]->bSelected, 1);
    ASSERT_EQ(Case().m_vecDevInfo.size(), 1u);
    EXPECT_EQ(Case().m_vecDevInfo[0]->dev, 1u);
    EXPECT_EQ(Case().m_vecDevInfo[0]->nDevIndex, 0u);
}

TEST_F(CTwoKw100Cards, InvalidSelectionIsFatal)
{
    std::string strOut;
    // Each card has dies 0 and 1, so 2 is the first id out of range. The check ends Init by
    // throwing ProfilerExit, and the helper hands back the status it carries.
    EXPECT_EQ(Init({"-d", "0", "-i", "2", "list"}, &strOut), PROFILER_STATUS_FATAL);
    EXPECT_EQ(strOut, "[ERROR]: invalid die id :2\n");
}

namespace {

class CKw100FourDies : public CProfilerFixture
{
protected:
    T_PROFILER_HOST Host() const override { return {"kw100", 1, 4}; }
};

} // namespace

// Four dies tell the pairing rule apart from "everything through die 0": die 3 must go through die
// 2, which gives two administering dies.
TEST_F(CKw100FourDies, EachOddDieThroughTheEvenDieBeforeIt)
{
    ASSERT_EQ(Init({"list"}), -1);
    ASSERT_EQ(Case().m_vecDevInfo.size(), 1u);
    const T_DEV_INFO& tDev = *Case().m_vecDevInfo[0];
    ASSERT_EQ(tDev.vecDie.size(), 4u);
    const auto Smi = [&](size_t i) { return tDev.vecDie[i]->pSmi; };
    EXPECT_EQ(tDev.mapAdminSmi.at(Smi(1).get()), Smi(0));
    EXPECT_EQ(tDev.mapAdminSmi.at(Smi(2).get()), Smi(2));
    EXPECT_EQ(tDev.mapAdminSmi.at(Smi(3).get()), Smi(2));
    EXPECT_EQ(tDev.setAdminDie.size(), 2u);
}

namespace {

class CKx100Functions : public CProfilerFixture
{
protected:
    // One card with the preset's dies (0), two virtual functions and two PCI functions.
    T_PROFILER_HOST Host() const override { return {"kx100", 1, 0, 2, 2}; }
};

} // namespace

TEST_F(CKx100Functions, VirtualFunctionsThroughTheirPhysicalFunction)
{
    ASSERT_EQ(Init({"list"}), -1);
    EXPECT_EQ(Case().GetBoardType(), 1u);
    ASSERT_EQ(Case().m_vecDevInfo.size(), 1u);
    const T_DEV_INFO& tDev = *Case().m_vecDevInfo[0];
    ASSERT_EQ(tDev.vecDie.size(), 4u);
    // Holds the channel of the last record that is not purely virtual. The loop depends on the
    // order of vecDie, in which a physical function comes before the virtual functions it
    // administers.
    std::shared_ptr<qktools::CSMI> pLastPf;
    for (const auto& pDie : tDev.vecDie)
    {
        // A record with both marks counts as physical and so administers itself.
        const bool bVf = IsVirtualFunction(*pDie->pDev) && !IsPhysicalFunction(*pDie->pDev);
        if (!bVf)
            pLastPf = pDie->pSmi;
        // An assertion, because a virtual function in first place would leave nothing to compare
        // with.
        ASSERT_NE(pLastPf, nullptr) << "the device opens with a VF";
        EXPECT_EQ(tDev.mapAdminSmi.at(pDie->pSmi.get()), pLastPf) << "pfn " << int(pDie->tFuncInfo.pfn);
    }
}

namespace {

struct T_CARD_TYPE_CASE
{
    const char* pcName;
    const char* pcPreset;
    std::string strCardType;
    uint8_t nFlag;
    std::string strDdrSize;
};

void PrintTo(const T_CARD_TYPE_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// The type name is found anywhere in the text and in any letter case, as "xqk1mz" shows.
// "QM600-QK12" contains two names, but only the flag of QM600 is set. The size is whatever stands
// between the first dash and the next one or the end: "qk12-8g-b" gives "8g", and text without a
// dash gives "N/A".
const T_CARD_TYPE_CASE kaCardTypes[] = {
    {"Qk1mWithSize", "kw100", "QK1M-16G", CARD_FLAG_NOT_SUPPORT_AI, "16G"},
    {"Qk1mLowerCaseInside", "kw100", "xqk1mz", CARD_FLAG_NOT_SUPPORT_AI, "N/A"},
    {"Qm600BeforeQk12", "kx100", "QM600-QK12", CARD_FLAG_NOT_SUPPORT_GFX, "QK12"},
    {"Qk12SecondPieceOnly", "kx100", "qk12-8g-b", CARD_FLAG_QK12, "8g"},
    {"Plain", "kx100", "KX100", 0, "N/A"},
};

class CCardType : public CProfilerFixture, public ::testing::WithParamInterface<T_CARD_TYPE_CASE>
{
protected:
    T_PROFILER_HOST Host() const override
    {
        T_PROFILER_HOST t{GetParam().pcPreset, 1};
        t.strCardType = GetParam().strCardType;
        return t;
    }
};

} // namespace

TEST_P(CCardType, FlagsAndDdrSize)
{
    ASSERT_EQ(Init({"list"}), -1);
    ASSERT_EQ(Case().m_vecDevInfo.size(), 1u);
    const T_DEV_INFO& tDev = *Case().m_vecDevInfo[0];
    // Flags and size are derived from this text, so it is checked first that the simulated card
    // really reports the type the case asked for.
    ASSERT_EQ(FieldText(tDev.cardtype), GetParam().strCardType);
    EXPECT_EQ(FieldText(tDev.ddrSz), GetParam().strDdrSize);
    for (const auto& pDie : tDev.vecDie)
        EXPECT_EQ(pDie->nCardFlag, GetParam().nFlag);
    EXPECT_EQ(tDev.pFirstDie->nCardFlag, GetParam().nFlag);
}
INSTANTIATE_TEST_SUITE_P(Profiler, CCardType, ::testing::ValuesIn(kaCardTypes),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

class CMixedHost : public CProfilerFixture
{
protected:
    T_PROFILER_HOST Host() const override { return {"mixed", 1}; }
};

} // namespace

// A single kw100 device among others is enough to decide the type for the whole host.
TEST_F(CMixedHost, OneKw100DeviceMakesBoardTypeZero)
{
    ASSERT_EQ(Init({"list"}), -1);
    EXPECT_EQ(Case().GetBoardType(), 0u);
    Case().m_vecDevInfo.clear();   // no device at all counts as the second family
    // The type is worked out again from the emptied list; the 0 found during Init would not show
    // what an empty list gives.
    Case().ConfigBoardType();
    EXPECT_EQ(Case().GetBoardType(), 1u);
}
