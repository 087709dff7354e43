/*
 * Checks the object tree that grows from one device record: a CDevice makes dies from the record's
 * entries, and a built die owns the CSMI channel through which its ids, master links and card data
 * are read. The usual path is ExtRecord, then BuiltDevice, then SmiOf, with the record changed
 * before the device is built. Ownership runs downwards from device to die to channel, while the
 * links back up do not keep their targets alive, so a test has to hold the device for as long as
 * it follows them. Refusals are checked by return value and often by the line captured from
 * stdout.
 */
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "device/Device.h"
#include "device/Die.h"
#include "device/Hardware.h"
#include "device/SMI.h"

using namespace qktools;
using namespace qktest;

namespace {

/// A converted record with dies at the given slots; die k carries die id k in its die word.
std::unique_ptr<T_EXT_DEV_INFO> ExtRecord(std::initializer_list<uint32_t> lSlots, uint32_t nDevId = 3)
{
    auto p = std::make_unique<T_EXT_DEV_INFO>();
    p->ext_dev_id = nDevId;
    // Counts the slots rather than naming the highest one: {2, 3} gives 2, although the filled
    // entries sit at positions 2 and 3.
    p->die_num = static_cast<uint32_t>(lSlots.size());
    SetFieldText(p->card_type, "QK100-A");
    for (uint32_t k : lSlots)
    {
        // The device id sits above the low byte and the die id inside it, so device 3 with slot 2
        // gives 0x302.
        p->die_info[k].die_index = (nDevId << 8) | k;
        p->die_info[k].die_dev_id = nDevId;
        p->die_info[k].die_present = 1;
    }
    return p;
}

std::shared_ptr<CDevice> BuiltDevice(const T_EXT_DEV_INFO& tExt)
{
    // The device belongs to a shared_ptr before Init runs, because its dies must later hand back
    // this same owner from GetDevice. A failed EXPECT does not stop the caller, which still
    // receives the device.
    auto p = std::make_shared<CDevice>(&tExt);
    EXPECT_EQ(p->Init(), 1);
    return p;
}

// nIndex is a position in the die list, not a slot: for a record with slots {2, 3}, index 0 is die
// 2. The index must be in range, since GetDie answers an empty pointer otherwise and the result is
// dereferenced here.
std::shared_ptr<CSMI> SmiOf(CDevice& tDevice, int nIndex) { return tDevice.GetDie(nIndex)->m_pSmi; }

} // namespace

TEST(CHost, BuiltWithZeroIdChannel)
{
    CLogLevelGuard oLevel(ERROR);
    auto pHost = std::make_shared<CHost>();
    EXPECT_EQ(pHost->m_bInited, 1);
    ASSERT_TRUE(pHost->m_pSmi);
    EXPECT_EQ(pHost->m_pSmi->m_tDevinfo.dev_id, 0u);
    EXPECT_EQ(pHost->m_pSmi->m_tDevinfo.die_id, 0u);
    EXPECT_EQ(pHost->m_pSmi->m_tDevinfo.die_index, 0u);
    EXPECT_EQ(pHost->m_pSmi->m_bNodeOpen, 0);
    // The constructor has already done the initialisation, so an explicit Init is a repeat and
    // returns 0. CDevice differs: its second Init returns 1.
    const std::string strOut = CaptureStdout([&] { EXPECT_EQ(pHost->Init(), 0); });
    EXPECT_TRUE(Contains(strOut, "the class is  ready inited"));
    EXPECT_EQ(pHost->ReleaseSmi(), 1);

    // A weak pointer watches the channel without owning it. A shared copy here would keep the
    // channel alive and the expiry check below could not succeed.
    std::weak_ptr<CSMI> wpSmi = pHost->m_pSmi;
    pHost.reset();
    EXPECT_TRUE(wpSmi.expired());
}

TEST(CHardware, BelongIsNeverSet)
{
    CLogLevelGuard oLevel(ERROR);
    CHost tHost;
    // The CHardware:: prefix calls the base class function directly, even where CHost has its own.
    // The unqualified calls below go through CHost and do store an owner.
    const std::string strOut = CaptureStdout([&] { EXPECT_EQ(tHost.CHardware::SetBelong(nullptr), 0); });
    EXPECT_TRUE(Contains(strOut, "ptBelong buf is null."));
    EXPECT_EQ(tHost.CHardware::GetBelong(), nullptr);
    EXPECT_FALSE(tHost.GetBelong());
    {
        // The owner lives just for this block. Once it is gone GetBelong is empty again, which
        // shows that the link does not extend the owner's life; an int is enough, as lifetime is
        // the point here.
        auto pOwner = std::make_shared<int>(1);
        EXPECT_EQ(tHost.SetBelong(pOwner), 1);
        EXPECT_TRUE(tHost.GetBelong());
    }
    EXPECT_FALSE(tHost.GetBelong()) << "its object is gone";
}

TEST(CDevice, DiesInSlotOrderWithMasterLinks)
{
    const auto pExt = ExtRecord({0, 1, 2, 3});
    auto pDevice = BuiltDevice(*pExt);
    ASSERT_EQ(pDevice->GetDieNumber(), 4);
    const auto pDie0Smi = SmiOf(*pDevice, 0);
    // Dies form pairs led by the even one, so the expected leader is the index with its lowest bit
    // cleared: 1 leads back to 0, and 3 leads back to 2. The card-wide master stays die 0 for all
    // four.
    const int anPair[] = {0, 0, 2, 2};
    for (int i = 0; i < 4; ++i)
    {
        const auto pSmi = SmiOf(*pDevice, i);
        SCOPED_TRACE(i);
        EXPECT_EQ(pSmi->GetMasterSmi(), pDie0Smi);
        EXPECT_EQ(pSmi->GetDieMasterSmi(), SmiOf(*pDevice, anPair[i]));
        EXPECT_EQ(pSmi->m_tDevinfo.dev_id, 3u);
        EXPECT_EQ(pSmi->m_tDevinfo.die_id, static_cast<uint32_t>(i));
        EXPECT_EQ(pSmi->m_nMaster, 4);
        EXPECT_EQ(pSmi->m_strCardType, "QK100-A");
        EXPECT_EQ(pSmi->GetParent(), pDevice->GetDie(i).get());
        EXPECT_EQ(pDevice->GetDie(i)->GetDevice(), pDevice);
    }
}

TEST(CDevice, DiesTwoAndThreeOnly)
{
    CLogLevelGuard oLevel(ERROR);
    const auto pExt = ExtRecord({2, 3});
    std::shared_ptr<CDevice> pDevice;
    const std::string strOut = CaptureStdout([&] { pDevice = BuiltDevice(*pExt); });
    // Die 2 is built while the list is still empty, so asking for entry 0 as master is out of
    // range and logged, and the die becomes its own master. Die 3 then finds die 2 at entry 0, but
    // its pair leader is sought at index 2 of a list holding one die, so that link stays empty.
    EXPECT_TRUE(Contains(strOut, "Parameter [0] out of range."));
    EXPECT_TRUE(Contains(strOut, "[ERROR] Device 3 has no master smi pointer."));
    const auto pSmi2 = SmiOf(*pDevice, 0);
    const auto pSmi3 = SmiOf(*pDevice, 1);
    EXPECT_EQ(pSmi2->GetMasterSmi(), pSmi2);
    EXPECT_EQ(pSmi2->GetDieMasterSmi(), pSmi2);
    EXPECT_EQ(pSmi3->GetMasterSmi(), pSmi2);
    EXPECT_FALSE(pSmi3->GetDieMasterSmi()) << "index 2 is beyond a list of one";
}

TEST(CDevice, OnlyDiePresentOneMakesADie)
{
    auto pExt = ExtRecord({0, 2});
    // The value 2 is nonzero yet not 1, so a plain truth test on die_present would wrongly add a
    // third die.
    pExt->die_info[5].die_present = 2;
    CLogLevelGuard oLevel(DEBUG);
    std::shared_ptr<CDevice> pDevice;
    const std::string strOut = CaptureStdout([&] { pDevice = BuiltDevice(*pExt); });
    ASSERT_EQ(pDevice->GetDieNumber(), 2);
    // List position and slot part ways here: position 1 holds the die from slot 2, recognised by
    // the low byte of its die word.
    EXPECT_EQ(pDevice->GetDie(1)->m_tDieInfo.die_index & 0xFF, 2u);
    EXPECT_TRUE(Contains(strOut, "Init die real id: 0\n"));
    EXPECT_TRUE(Contains(strOut, "Init die real id: 2\n"));
    EXPECT_EQ(FamilyOf(pDevice->m_tFuncDevInfo), EBoardFamily::KW100);
    EXPECT_EQ(pDevice->m_nAicId, 0u);
    EXPECT_EQ(pDevice->m_tDeviceInfo.dev_id, 3u);
}

TEST(CDevice, SecondInitKeepsDies)
{
    const auto pExt = ExtRecord({0, 1});
    auto pDevice = BuiltDevice(*pExt);
    // Holding the first die lets the test compare object identity. If a repeated Init rebuilt the
    // list, callers that kept a die would be left with one the device no longer knows.
    const auto pFirst = pDevice->GetDie(0);
    EXPECT_EQ(pDevice->Init(), 1);
    EXPECT_EQ(pDevice->GetDie(0), pFirst);
}

TEST(CDevice, DieListBounds)
{
    CLogLevelGuard oLevel(ERROR);
    const auto pExt = ExtRecord({0, 1});
    auto pDevice = BuiltDevice(*pExt);
    // These are the nearest values outside the valid range 0 to 1 of a two-die list.
    for (int n : {-1, 2})
    {
        const std::string strOut = CaptureStdout([&] { EXPECT_FALSE(pDevice->GetDie(n)); });
        EXPECT_TRUE(Contains(strOut, "Parameter [" + std::to_string(n) + "] out of range."));
    }
    EXPECT_EQ(pDevice->AddDie(nullptr), 0);
    // Position 2 is one past the end, so the call is refused and the count stays at 2. Removing
    // position 0 afterwards succeeds and leaves one die.
    EXPECT_EQ(pDevice->DelDie(2), 0);
    EXPECT_EQ(pDevice->GetDieNumber(), 2);
    EXPECT_EQ(pDevice->DelDie(0), 1);
    EXPECT_EQ(pDevice->GetDieNumber(), 1);
}

TEST(CDevice, FunctionRecordTakesFirstDieNumEntries)
{
    T_FN_DEV_INFO tFn;
    tFn.dev_info = std::make_unique<qktools_dev_info_t>(Kx100Record("SN-X", 5, 0, 0));
    // Kx100Record fills a single die, so the second entry and the count are set by hand.
    tFn.dev_info->die_num = 2;
    tFn.dev_info->die_info[1].die_index = (5u << 8) | 1;
    tFn.aic_id = 9;
    auto pDevice = std::make_shared<CDevice>(&tFn);
    pDevice->Init();
    EXPECT_EQ(pDevice->GetDieNumber(), 2);
    EXPECT_EQ(pDevice->m_nAicId, 9u);
    EXPECT_EQ(FamilyOf(pDevice->m_tFuncDevInfo), EBoardFamily::KX100);

    // A count of 9 must be cut to the array's 4 entries, or the build would read past the record.
    // Entries 2 and 3 were never filled and still become dies, so on this path the count decides,
    // not a presence mark.
    tFn.dev_info->die_num = 9;   // four die entries exist
    auto pWide = std::make_shared<CDevice>(&tFn);
    pWide->Init();
    EXPECT_EQ(pWide->GetDieNumber(), 4);
}

TEST(CDie, IdsFromTheDieWord)
{
    struct TCase
    {
        const char* pcName;
        EBoardFamily eFamily;
        const char* pcInvCardType;
        uint32_t nDieIndex, nDieDevId, nInCard;
        uint32_t nDevId, nDieId;
    };
    // Device id 515 is 0x203 and does not fit in a byte, so cutting it to eight bits would show up
    // as 3. For KX100 the die word 515 << 8 yields 515, while KW100 takes the converted id 77. The
    // QK16 rows have a die word of 0 and an in-card id of 1, and expect die id 1; the match
    // ignores case but needs the whole text, so QK16X keeps 0.
    const TCase kaCases[] = {
        {"Kx100DevIdFromDieWord", EBoardFamily::KX100, "", (515u << 8), 77, 0, 515, 0},
        {"Kw100DevIdFromConversion", EBoardFamily::KW100, "", (515u << 8), 77, 0, 77, 0},
        {"Qk16DieIdFromCard", EBoardFamily::KW100, "QK16", 0, 0, 1, 0, 1},
        {"Qk16LowerCase", EBoardFamily::KW100, "qk16", 0, 0, 1, 0, 1},
        {"LongerTextIsNotQk16", EBoardFamily::KW100, "QK16X", 0, 0, 1, 0, 0},
    };
    for (const TCase& t : kaCases)
    {
        SCOPED_TRACE(t.pcName);
        auto pExt = ExtRecord({0});
        // A reference into the record: the row's values have to be written before BuiltDevice
        // reads them, and they replace the die word that ExtRecord set.
        qktools_die_info_t& tDie = pExt->die_info[0];
        tDie.die_board_type = BoardTypeOf(t.eFamily);
        SetFieldText(tDie.inv_card_type, t.pcInvCardType);
        tDie.die_index = t.nDieIndex;
        tDie.die_dev_id = t.nDieDevId;
        tDie.sys_cfg_sv.die_id_in_card = t.nInCard;
        auto pDevice = BuiltDevice(*pExt);
        const auto pSmi = SmiOf(*pDevice, 0);
        EXPECT_EQ(pSmi->m_tDevinfo.dev_id, t.nDevId);
        EXPECT_EQ(pSmi->m_tDevinfo.die_id, t.nDieId);
    }
}

TEST(CDie, DeviceDataReachTheChannel)
{
    for (const bool bVf : {false, true})
    {
        SCOPED_TRACE(bVf);
        auto pExt = ExtRecord({0});
        pExt->dev_vfpf_flag.is_physfn = bVf ? 0 : 1;
        pExt->dev_vfpf_flag.is_virtfn = bVf ? 1 : 0;
        pExt->pciid.val = 0xABCD;
        pExt->board_type = BoardTypeOf(EBoardFamily::KW100);
        pExt->pci_state = 7;
        pExt->sys_cfg.fn_mode = 3;
        auto pDevice = BuiltDevice(*pExt);
        const auto pSmi = SmiOf(*pDevice, 0);
        // The virtual function's channel already counts as inited after the build, the physical
        // function's does not. The card data checked below arrives in both cases.
        EXPECT_EQ(pSmi->IsInited(), bVf ? 1 : 0);
        EXPECT_EQ(pSmi->m_nDevice, 0xABCDu);
        EXPECT_EQ(pSmi->m_nCardStatus, 7);
        EXPECT_EQ(pSmi->m_tSysCfg.fn_mode, 3);
    }
}

TEST(CDie, WithoutDeviceOrEntryStaysUnbuilt)
{
    CLogLevelGuard oLevel(ERROR);
    const qktools_die_info_t tEntry{};
    for (const bool bDevice : {false, true})
    {
        // The two rounds leave out different things: first the device is missing while the entry
        // is valid, then the device exists but the entry is null. The cast is needed because
        // CDevice can also be built from a T_FN_DEV_INFO pointer, so a bare nullptr would not
        // choose a constructor.
        std::shared_ptr<CDevice> pDevice = bDevice ? std::make_shared<CDevice>(static_cast<const T_EXT_DEV_INFO*>(nullptr)) : nullptr;
        const std::string strOut = CaptureStdout([&] {
            auto pDie = std::make_shared<CDie>(pDevice, bDevice ? nullptr : &tEntry);
            EXPECT_EQ(pDie->m_bInited, 0);
            EXPECT_FALSE(pDie->m_pSmi);
        });
        EXPECT_TRUE(Contains(strOut, "the CDie class is not ready inited"));
    }
}

TEST(CDie, OutlivesTheManagerThatMadeIt)
{
    // A profiler record keeps a die and its channel after the device list let go.
    const auto pExt = ExtRecord({0, 1});
    auto pDevice = BuiltDevice(*pExt);
    std::shared_ptr<CDie> pKept = pDevice->GetDie(1);
    std::weak_ptr<CDie> wpOther = pDevice->GetDie(0);
    // This drops the last owner of the device. Die 0 goes with it, as just a weak pointer watches
    // it, while die 1 survives through pKept together with its own channel.
    pDevice.reset();
    EXPECT_TRUE(wpOther.expired());
    ASSERT_TRUE(pKept->m_pSmi);
    EXPECT_FALSE(pKept->GetDevice());
    EXPECT_FALSE(pKept->m_pSmi->GetMasterSmi()) << "links are weak";
}

TEST(CSMI, MasterLinksRefuseEmpty)
{
    CLogLevelGuard oLevel(ERROR);
    CSMI tSmi;
    ASSERT_EQ(tSmi.Init(), 1);
    const std::string strOut = CaptureStdout([&] {
        EXPECT_EQ(tSmi.SetMasterSmi(nullptr, 1, "x"), 0);
        EXPECT_EQ(tSmi.SetDieMasterSmi(nullptr), 0);
        EXPECT_EQ(tSmi.SetParent(nullptr), 0);
    });
    EXPECT_TRUE(Contains(strOut, "ptMasterSmi buf is null."));
    EXPECT_TRUE(Contains(strOut, "ptParent buf is null."));
    // The refused SetMasterSmi call also carried the card type "x". An empty field shows that the
    // null check comes before anything is stored.
    EXPECT_TRUE(tSmi.m_strCardType.empty());
}
