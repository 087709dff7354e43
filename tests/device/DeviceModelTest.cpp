/*
 * Builds the device manager from driver records made in memory and checks the model that results:
 * the order of devices and dies, the channels between them, the lookups and the numbering. Each
 * test hands a record list to BuildManager and then reads the manager or calls its lookups.
 * CLookupTest shares one two-card host among the lookup tests, and CDeviceNumbering runs one check
 * over a table of hosts. The records give KX100 functions the driver's own device numbers, while
 * the model numbers cards, and several tests hold these two apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <ostream>

#include "DeviceTestSupport.h"
#include "device/Device.h"
#include "device/Die.h"
#include "device/Hardware.h"
#include "device/SMI.h"

using namespace qktools;
using namespace qktest;

namespace {

// Two cards of four dies each, eight in all. The lookup tests rely on this layout: die 2 of card 1
// is the seventh die of the host.
RecordList TwoKw100Cards()
{
    return {Kw100Record("SN-A", 0, 4, "0000:01:00.0"), Kw100Record("SN-B", 1, 4, "0000:81:00.0")};
}

/// PF0 and its VF, then PF1, of one KX100 card; listed in driver order PF1, VF, PF0.
RecordList OneKx100Card()
{
    // The numbers are chosen so that the right order cannot come about by chance: the driver's
    // order is 12, 13, 11 and sorting by number gives 11, 12, 13, while the model must give 11,
    // 13, 12.
    return {Kx100Record("SN-X", 12, 0, 1, false, 0, "0000:03:00.1"), Kx100Record("SN-X", 13, 0, 0, true, 0, "0000:03:00.4"),
            Kx100Record("SN-X", 11, 0, 0, false, 0, "0000:03:00.0")};
}

// Reads the number the driver gave the device, which for a KX100 function differs from the card id
// the model assigns.
uint32_t DevIdOf(const std::shared_ptr<CDevice>& p) { return p->m_tDeviceInfo.dev_id; }

} // namespace

TEST(DeviceModel, TwoKw100Cards)
{
    auto pMgr = BuildManager(TwoKw100Cards());
    ASSERT_EQ(pMgr->GetDeviceCount(), 2);
    EXPECT_EQ(pMgr->m_nDieNum, 8u);
    EXPECT_EQ(pMgr->m_tAicTable.aic_num, 0u);
    ASSERT_TRUE(pMgr->GetHost());
    int nDies = 0;
    for (int i = 0; i < 2; ++i)
    {
        const auto pDevice = pMgr->GetDeviceByIndex(i);
        nDies += pDevice->GetDieNumber();
        // Die 0's channel is the master of the whole card. Pointers are compared below, so an
        // equal but separate channel would fail.
        const auto pMaster = pDevice->GetDie(0)->m_pSmi;
        for (int k = 0; k < 4; ++k)
        {
            const auto pSmi = pDevice->GetDie(k)->m_pSmi;
            EXPECT_EQ(pSmi->GetMasterSmi(), pMaster);
            // Clearing the lowest bit gives the first die of each pair: dies 0 and 1 answer to die
            // 0, dies 2 and 3 to die 2.
            EXPECT_EQ(pSmi->GetDieMasterSmi(), pDevice->GetDie(k & ~1)->m_pSmi);
            EXPECT_EQ(pSmi->m_tDevinfo.dev_id, static_cast<uint32_t>(i));
        }
    }
    EXPECT_EQ(nDies, 8);
}

TEST(DeviceModel, Kx100FunctionsInCardPackageFunctionOrder)
{
    auto pMgr = BuildManager(OneKx100Card());
    ASSERT_EQ(pMgr->GetDeviceCount(), 3);
    EXPECT_EQ(DevIdOf(pMgr->GetDeviceByIndex(0)), 11u);   // PF0
    EXPECT_EQ(DevIdOf(pMgr->GetDeviceByIndex(1)), 13u);   // its VF
    EXPECT_EQ(DevIdOf(pMgr->GetDeviceByIndex(2)), 12u);   // PF1
    // at() throws on an empty table, where operator[] would read out of bounds.
    const T_AIC_INFO& tCard = pMgr->m_tAicTable.aic_info.at(0);
    // The card and its package both point at the device of PF0, the first function, even though
    // the driver listed PF0 last.
    EXPECT_EQ(tCard.device, pMgr->GetDeviceByIndex(0));
    EXPECT_EQ(tCard.pkg[0].device, pMgr->GetDeviceByIndex(0));
    EXPECT_EQ(tCard.pkg[0].fn[0].vf[0].device, pMgr->GetDeviceByIndex(1));
    EXPECT_EQ(pMgr->GetDeviceByIndex(1)->GetDie(0)->m_pSmi->IsInited(), 1) << "VF channel";
}

// A host mixing the families: a KW100 card of two records ahead of a KX100 card shifts card
// indices against record indices; each card still keeps its own family and every function is placed.
TEST(DeviceModel, MixedFamiliesKeepEachCardsFamily)
{
    // A second record of the card SN-A that brings dies 2 and 3, so that two records become one
    // device.
    qktools_dev_info_t tKwB = Kw100Record("SN-A", 21, 2);
    tKwB.die_info[0].sys_cfg_sv.die_id_in_card = 2;
    tKwB.die_info[1].sys_cfg_sv.die_id_in_card = 3;
    RecordList vRec{Kw100Record("SN-A", 20, 2), tKwB};
    for (const qktools_dev_info_t& t : OneKx100Card())
        vRec.push_back(t);
    auto pMgr = BuildManager(vRec);
    // Five records make four devices: the two of SN-A merge, and the three functions stay apart.
    ASSERT_EQ(pMgr->GetDeviceCount(), 4);
    EXPECT_EQ(FamilyOf(pMgr->GetDeviceByIndex(0)->m_tDeviceInfo), EBoardFamily::KW100);
    EXPECT_EQ(pMgr->GetDeviceByIndex(0)->GetDieNumber(), 4);
    // Device 1 is PF0, but record 1 is still the KW100 card's second half. A family looked up with
    // the device's index in the record list would be wrong here.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(FamilyOf(pMgr->GetDeviceByIndex(i)->m_tFuncDevInfo), EBoardFamily::KX100) << i;
    EXPECT_EQ(pMgr->m_tAicTable.dev_fn_num, 3u);
}

TEST(DeviceModel, UnInitEmptiesTheListAndRebuildsTheSame)
{
    auto pMgr = BuildManager(TwoKw100Cards());
    // The first call returns 1 for a model taken down, the second 0 because nothing is left to
    // take down.
    EXPECT_EQ(pMgr->UnInit(), 1);
    EXPECT_EQ(pMgr->m_bInited, 0);
    EXPECT_EQ(pMgr->GetDeviceCount(), 0);
    EXPECT_FALSE(pMgr->GetDeviceByIndex(0));
    EXPECT_EQ(pMgr->UnInit(), 0);
    // No records are supplied between the two calls, so UnInit must leave those the manager holds
    // in place. The die total has to start afresh too, or it would read 16.
    EXPECT_EQ(pMgr->BuildModel(), 1);
    EXPECT_EQ(pMgr->GetDeviceCount(), 2);
    EXPECT_EQ(pMgr->m_nDieNum, 8u);
}

TEST(DeviceModel, AddDeviceRefusesEmpty)
{
    CLogLevelGuard oLevel(ERROR);
    auto pMgr = BuildManager(TwoKw100Cards());
    const std::string strOut = CaptureStdout([&] { EXPECT_EQ(pMgr->AddDevice(nullptr), 0); });
    EXPECT_TRUE(Contains(strOut, "pcData buf is null."));
    // The refused call must leave the list as it was, without an empty entry that a later loop
    // over the devices would dereference.
    EXPECT_EQ(pMgr->GetDeviceCount(), 2);
}

// Builds a fresh manager for each test, because some tests change it: one rewrites a die's slot
// and another deletes a device.
class CLookupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RecordList vRec = TwoKw100Cards();
        // Marks one die's node before the model is built, turning "qkvideo6" into "Vkvideo6", so
        // that the node list test can tell where this die ends up.
        vRec[1].die_info[2].node_video.name[0] = 'V';
        m_pMgr = BuildManager(vRec);
    }
    CDeviceFileManage& Mgr() { return *m_pMgr; }
    std::shared_ptr<CDevice> Dev(int i) { return m_pMgr->GetDeviceByIndex(i); }

private:
    std::unique_ptr<CDeviceFileManage> m_pMgr;
};

TEST_F(CLookupTest, FindsDevicesByEveryKey)
{
    // A die index carries the card above bit 8 and the die below it: card 1, die 2 is 256 + 2 =
    // 258.
    const uint32_t nDie12 = (1u << 8) | 2;   // card 1, die 2
    EXPECT_EQ(Mgr().GetDeviceByDieIndex(static_cast<int>(nDie12)), Dev(1));
    EXPECT_EQ(Mgr().GetDieByDieIndex(static_cast<int>(nDie12)), Dev(1)->GetDie(2));
    EXPECT_FALSE(Mgr().GetDieByDieIndex(0x7777));
    EXPECT_EQ(Mgr().GetDeviceByKey(0x1E001), Dev(1));
    EXPECT_FALSE(Mgr().GetDeviceByKey(0));
    EXPECT_EQ(Mgr().GetDeviceByDeviceId(1), Dev(1));
    EXPECT_EQ(Mgr().GetDeviceByDevId(1), Dev(1));
    EXPECT_EQ(Mgr().GetDeviceIndexByDevId(1), 1);
    // An unknown id gives -1 as index. Lookups that go on with this index hand -1 to the range
    // check, which is the number their message then shows.
    EXPECT_EQ(Mgr().GetDeviceIndexByDevId(5), -1);
    EXPECT_EQ(Mgr().GetDeviceByPcieSlot("0000:81:00.0"), Dev(1));
    EXPECT_EQ(Mgr().GetDeviceByPcieSlot("0000:81:00.0"), Mgr().GetDeviceByPcieSlot("0000:81:00.0"));
    EXPECT_FALSE(Mgr().GetDeviceByPcieSlot(""));
    EXPECT_FALSE(Mgr().GetDeviceByPcieSlot(nullptr));
    EXPECT_EQ(Mgr().GetDieByIndex(1, 3), Dev(1)->GetDie(3));
    EXPECT_EQ(Mgr().GetDieNumberByDevId(0), 4);
    EXPECT_EQ(Mgr().GetDieIndexByDevId(1, 2), nDie12);
    // The failure value has all bits set because 0 cannot serve: by the same layout it is die 0 of
    // card 0.
    EXPECT_EQ(Mgr().GetDieIndexByDevId(9, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Mgr().GetDieBySeqNum(0), Dev(0)->GetDie(0));
    EXPECT_FALSE(Mgr().HasQK1MCard());
}

TEST_F(CLookupTest, PcieSlotIgnoresCase)
{
    // The slot is changed on the finished die and then found, so the lookup reads the dies when it
    // is called and not a copy made while building.
    SetFieldText(Dev(1)->GetDie(0)->m_tDieInfo.die_pcie_slot, "0000:AB:00.0");
    EXPECT_EQ(Mgr().GetDeviceByPcieSlot("0000:ab:00.0"), Dev(1));
}

TEST_F(CLookupTest, OutOfRangeSaysSo)
{
    CLogLevelGuard oLevel(ERROR);
    struct TCase
    {
        const char* pcName;
        // Makes the call and tells whether it returned its empty value: a null pointer or 0. Being
        // deferred, the call prints inside the capture.
        std::function<bool()> fnEmpty;
        const char* pcLine;
    };
    // Two devices allow indices 0 and 1, so -1 and 2 test both edges. The unknown id 7 is reported
    // as -1, since it is turned into an index before the range is checked.
    const TCase kaCases[] = {
        {"IndexMinusOne", [&] { return !Mgr().GetDeviceByIndex(-1); }, "Parameter [-1] out of range."},
        {"IndexAtSize", [&] { return !Mgr().GetDeviceByIndex(2); }, "Parameter [2] out of range."},
        {"DevIdUnknown", [&] { return !Mgr().GetDeviceByDevId(7); }, "Parameter [-1] out of range."},
        {"DeviceIdAtSize", [&] { return !Mgr().GetDeviceByDeviceId(2); }, "Parameter [2] out of range."},
        {"DieNumberUnknown", [&] { return Mgr().GetDieNumberByDevId(7) == 0; }, "Parameter [-1] out of range."},
        {"DelDeviceAtSize", [&] { return Mgr().DelDevice(2) == 0; }, "Parameter [2] out of range."},
    };
    for (const TCase& t : kaCases)
    {
        SCOPED_TRACE(t.pcName);
        // Declared outside the lambda because the captured text is what the capture returns; the
        // call's own result needs another way out.
        bool bEmpty = false;
        const std::string strOut = CaptureStdout([&] { bEmpty = t.fnEmpty(); });
        EXPECT_TRUE(bEmpty);
        EXPECT_TRUE(Contains(strOut, t.pcLine)) << strOut;
    }
}

TEST_F(CLookupTest, NodeListsAndDelDevice)
{
    const auto vVideo = Mgr().GetVideoNodeList();
    ASSERT_EQ(vVideo.size(), 8u);
    EXPECT_EQ(FieldText(vVideo[0].name), "qkvideo0");
    // The list runs card by card: four dies of card 0 and then die 2 of card 1 give position 4 + 2
    // = 6.
    EXPECT_EQ(FieldText(vVideo[6].name), "Vkvideo6");
    EXPECT_EQ(Mgr().GetQkccNodeList().size(), 8u);

    // Holding the deleted device keeps its memory in use, so the comparison below cannot be fooled
    // by a new object at the same address.
    const auto pGone = Dev(0);
    EXPECT_EQ(Mgr().DelDevice(0), 1);
    EXPECT_EQ(Mgr().GetDeviceCount(), 1);
    // Deleting closes the gap: the former device 1 now answers to index 0.
    EXPECT_NE(Dev(0), pGone);
}

TEST(DeviceLookup, Qk1mCardTypeExactlyIgnoringCase)
{
    // Lower case must match, but a longer name that merely begins with the type must not, which
    // rules out a prefix comparison.
    for (const auto& [pcType, bExpect] : {std::pair{"QK1M", true}, {"qk1m", true}, {"QK1MX", false}})
    {
        RecordList vRec{Kw100Record("SN-A", 0, 1)};
        SetFieldText(vRec[0].card_type, pcType);
        auto pMgr = BuildManager(vRec);
        EXPECT_EQ(pMgr->HasQK1MCard(), bExpect) << pcType;
    }
}

namespace {

struct T_NUMBERING_CASE
{
    const char* pcName;
    RecordList vRecords;
    std::vector<uint32_t> vIds;   // the device id of each device, in the manager's order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the case's name instead of its raw bytes.
void PrintTo(const T_NUMBERING_CASE& t, std::ostream* pOut) { *pOut << t.pcName; }

// Joins the lists in the order given, which stands for the order in which the driver reports its
// records.
RecordList Concat(std::initializer_list<RecordList> il)
{
    RecordList v;
    for (const RecordList& vPart : il)
        v.insert(v.end(), vPart.begin(), vPart.end());
    return v;
}

// The driver numbers functions its own way (die words 11-13 and 40-41 below); the model numbers
// cards: KW100-family cards first, then the KX100-family cards, every function under its card's id.
const T_NUMBERING_CASE kaNumbering[] = {
    {"Kw100Only", TwoKw100Cards(), {0, 1}},
    {"Kx100Only", Concat({OneKx100Card(), {Kx100Record("SN-Y", 40, 0, 0)}}), {0, 0, 0, 1}},
    {"MixedKx100BetweenKw100",
     Concat({{Kw100Record("SN-A", 0, 2)}, OneKx100Card(), {Kw100Record("SN-B", 2, 2)}, {Kx100Record("SN-Y", 41, 0, 0)}}),
     {0, 1, 2, 2, 2, 3}},
    {"MixedKx100First", Concat({{Kx100Record("SN-Y", 41, 0, 0)}, {Kw100Record("SN-A", 0, 2)}}), {0, 1}},
};

class CDeviceNumbering : public ::testing::TestWithParam<T_NUMBERING_CASE>
{
};

} // namespace

// In MixedKx100BetweenKw100 the KW100 cards, numbered 0 and 2 by the driver, become 0 and 1. The
// three functions of SN-X share id 2, and SN-Y, number 41 to the driver, gets 3.
TEST_P(CDeviceNumbering, EveryCardItsOwnIdAndItsDiesFoundUnderIt)
{
    const T_NUMBERING_CASE& t = GetParam();
    auto pMgr = BuildManager(t.vRecords);
    ASSERT_EQ(pMgr->GetDeviceCount(), static_cast<int>(t.vIds.size()));
    for (size_t i = 0; i < t.vIds.size(); ++i)
    {
        const auto pDevice = pMgr->GetDeviceByIndex(static_cast<int>(i));
        const uint32_t nId = t.vIds[i];
        EXPECT_EQ(DeviceIdOf(*pDevice), nId) << "device " << i;
        for (int d = 0; d < pDevice->GetDieNumber(); ++d)
            EXPECT_EQ(DieDeviceId(pDevice->GetDie(d)->m_tDieInfo), nId) << "device " << i << " die " << d;
        // Both lookups by id find the card's first device.
        const size_t nFirst = static_cast<size_t>(std::find(t.vIds.begin(), t.vIds.end(), nId) - t.vIds.begin());
        // Where functions share an id the earliest one answers: devices 2, 3 and 4 of that mixed
        // host all have id 2, and both lookups must return device 2.
        EXPECT_EQ(pMgr->GetDeviceByDeviceId(static_cast<int>(nId)), pMgr->GetDeviceByIndex(static_cast<int>(nFirst)));
        EXPECT_EQ(pMgr->GetDeviceByDevId(static_cast<int>(nId)), pMgr->GetDeviceByIndex(static_cast<int>(nFirst)));
    }
}
// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Hosts, CDeviceNumbering, ::testing::ValuesIn(kaNumbering),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// Keeps the two numberings apart: lookups go by card id, requests by the driver's number.
// Renumbering the channel as well would make its requests name another device.
TEST(DeviceLookup, Kx100DieChannelKeepsTheDriversDeviceNumber)
{
    auto pMgr = BuildManager(OneKx100Card());
    // The card is device 0; its VF's requests still name the driver's device 13 of its die word.
    EXPECT_EQ(pMgr->GetDeviceByDevId(13), nullptr);
    EXPECT_EQ(pMgr->GetDeviceByDevId(0), pMgr->GetDeviceByIndex(0));
    EXPECT_EQ(pMgr->GetDeviceByIndex(1)->GetDie(0)->m_pSmi->m_tDevinfo.dev_id, 13u);
}

// Building the model copies no record a device can share: a KW100-family device reads its card's
// converted record where the manager holds it, a function device the card table's record.
TEST(DeviceModel, DevicesShareTheRecordsTheyWereMadeFrom)
{
    auto pMgr = BuildManager(Concat({{Kw100Record("SN-A", 0, 2)}, OneKx100Card()}));
    ASSERT_EQ(pMgr->GetDeviceCount(), 4);
    const auto pKw = pMgr->GetDeviceByIndex(0);
    // Addresses are compared, since a copy with equal contents would pass a comparison of values.
    EXPECT_EQ(&pKw->m_tExtDevInfo, &pMgr->m_tExtDevInfo[0]);
    const T_FN_INFO& tFn0 = pMgr->m_tAicTable.aic_info.at(0).pkg[0].fn[0];
    const auto pPf = pMgr->GetDeviceByIndex(1);
    EXPECT_EQ(&pPf->m_tDeviceInfo, tFn0.pf.dev_info.get());
    // A function device has a single record, so both members must refer to the same object.
    EXPECT_EQ(&pPf->m_tFuncDevInfo, &pPf->m_tDeviceInfo);
    EXPECT_EQ(&pMgr->GetDeviceByIndex(2)->m_tDeviceInfo, tFn0.vf[0].dev_info.get());
    // What a device has none of reads as zero.
    EXPECT_EQ(pKw->m_tFuncDevInfo.board_type, 0u);
    EXPECT_EQ(pPf->m_tExtDevInfo.ext_dev_id, 0u);
    EXPECT_EQ(pPf->m_tExtDevInfo.die_info[0].die_present, 0u);
}
