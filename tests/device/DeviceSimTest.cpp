/*
 * Runs the manager's public functions against a simulated host, from the driver's answers up to
 * the finished model. Each fixture describes its host in Desc(), and most tests call
 * qktools_devmgr_init first, then read the manager singleton. Others change the host while a test
 * runs, by plugging cards or making requests fail, and watch how initialisation and IsCardChanged
 * respond. The version reads at the end work without a model, so their tests skip initialisation
 * and look at the requests sent to the driver.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "device/Device.h"
#include "device/DeviceVersion.h"
#include "device/Die.h"
#include "device/SMI.h"
#include "driver/RequestCodes.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

/// The manager singleton against a fresh simulated host; the model is taken down after each test.
class CDeviceSimTest : public CSimFixture
{
protected:
    void TearDown() override
    {
        // The manager outlives the test, and initialising it twice reports success, so a model
        // left standing would be taken for the next test's host. The release comes before the base
        // class takes its host down.
        qktools_devmgr_release();
        CSimFixture::TearDown();
    }
    static CDeviceFileManage& Mgr() { return *CDeviceFileManage::GetInstance(); }
    // The index is a position in the manager's list, not a device id; the two differ once KX100
    // functions share a card.
    static std::shared_ptr<CDevice> Dev(int i) { return Mgr().GetDeviceByIndex(i); }
};

// Makes a fixture from a preset's name and a number of cards, so that a plain host needs one alias
// instead of a class.
template <const char* kpcPreset, uint32_t knCards>
class CPresetTest : public CDeviceSimTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset(kpcPreset, knCards); }
};

// The names are arrays because a string literal cannot be a template argument, while an object
// with static storage can.
constexpr char kKw100FourDie[] = "kw100-4die";
constexpr char kMixed[] = "mixed";
using CKw100HostTest = CPresetTest<kKw100FourDie, 2>;

/// One KX100 card with PF0, PF1 and a VF.
class CKx100HostTest : public CDeviceSimTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kx100", 1);
        // Two physical functions and one VF make three devices out of one card. The order test
        // below shows the VF under PF0.
        st.vCards[0].nPciFunctions = 2;
        st.vCards[0].nVfs = 1;
        return st;
    }
};
using CMixedHostTest = CPresetTest<kMixed, 1>;

/// A driver whose interface is newer than these tools.
class CTooNewDriverTest : public CDeviceSimTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 1);
        // Nothing but the version differs from an ordinary one-card host, so a failed start can be
        // put down to it.
        st.anVersion = {3, 6, 3};
        return st;
    }
};

// The parts of a model that must be the same after a rebuild. Values are kept instead of device
// pointers, because a rebuilt model consists of new objects.
struct TModelShape
{
    int nDevices;
    uint32_t nDieNum;
    // The die indices of all devices in list order, so that a changed order shows as well as a
    // changed number.
    std::vector<uint32_t> vDieIndex;
    bool operator==(const TModelShape&) const = default;
};

TModelShape Shape()
{
    // The initialisers follow the order of the members: device count, die total, and a list the
    // loop then fills.
    TModelShape t{qktools_devmgr_get_device_count(), CDeviceFileManage::GetInstance()->m_nDieNum, {}};
    for (int i = 0; i < t.nDevices; ++i)
    {
        const auto pDevice = CDeviceFileManage::GetInstance()->GetDeviceByIndex(i);
        for (int k = 0; k < pDevice->GetDieNumber(); ++k)
            t.vDieIndex.push_back(pDevice->GetDie(k)->m_tDieInfo.die_index);
    }
    return t;
}

} // namespace

TEST_F(CKw100HostTest, TwoCardsOfFourDies)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    ASSERT_EQ(qktools_devmgr_get_device_count(), 2);
    EXPECT_EQ(Mgr().m_nDieNum, 8u);
    ASSERT_TRUE(Mgr().GetHost());
    for (int i = 0; i < 2; ++i)
    {
        const auto pDevice = Dev(i);
        ASSERT_EQ(pDevice->GetDieNumber(), 4);
        const auto pMaster = pDevice->GetDie(0)->m_pSmi;
        for (int k = 0; k < 4; ++k)
        {
            const auto pSmi = pDevice->GetDie(k)->m_pSmi;
            SCOPED_TRACE(k);
            EXPECT_EQ(pSmi->GetMasterSmi(), pMaster);
            EXPECT_EQ(pSmi->GetDieMasterSmi(), pDevice->GetDie(k & ~1)->m_pSmi);
            // Die ids start again at 0 on each card; together with dev_id they tell the eight dies
            // apart.
            EXPECT_EQ(pSmi->m_tDevinfo.die_id, static_cast<uint32_t>(k));
            EXPECT_EQ(pSmi->m_tDevinfo.dev_id, static_cast<uint32_t>(i));
            EXPECT_EQ(BoardFamily(pSmi->m_nBoardType), EBoardFamily::KW100);
        }
    }
    EXPECT_EQ(qktools_devmgr_get_die_number(1), 4);
}

TEST_F(CKw100HostTest, LookupsAnswerByEveryKey)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    const auto pDie = Dev(1)->GetDie(2);
    // Taken from the model instead of written out, since the simulated driver assigns it.
    const int nDieIndex = static_cast<int>(pDie->m_tDieInfo.die_index);
    EXPECT_EQ(Mgr().GetDeviceByDieIndex(nDieIndex), Dev(1));
    EXPECT_EQ(Mgr().GetDieByDieIndex(nDieIndex), pDie);
    EXPECT_EQ(Mgr().GetDeviceByDevId(1), Dev(1));
    EXPECT_EQ(Mgr().GetDeviceByDeviceId(1), Dev(1));
    EXPECT_EQ(qktools_devmgr_get_die_index(1, 2), static_cast<uint32_t>(nDieIndex));
    EXPECT_EQ(Mgr().GetDeviceByKey(static_cast<int>(Dev(0)->m_tDeviceInfo.pciid.val)), Dev(0));
    EXPECT_EQ(Mgr().GetDeviceByPcieSlot(FieldText(Dev(1)->m_tDeviceInfo.pcie_slot).c_str()), Dev(1));
    EXPECT_EQ(qktools_devmgr_video_node_list().size(), 8u);
}

TEST_F(CKw100HostTest, InitUnInitInitGivesTheSameModel)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    const TModelShape tFirst = Shape();
    EXPECT_EQ(qktools_devmgr_init(nullptr), 1) << "already initialised";
    qktools_devmgr_release();
    EXPECT_EQ(qktools_devmgr_get_device_count(), 0);
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    // Counts left over from the first build would show here, for example 16 dies instead of 8.
    EXPECT_EQ(Shape(), tFirst);
}

TEST_F(CKx100HostTest, PfPfVfInCardPackageFunctionOrder)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    ASSERT_EQ(qktools_devmgr_get_device_count(), 3);
    // The function number alone is not enough: PF0 and its VF both have 0, and the virtual flag
    // separates them.
    struct TFn { uint8_t nPfn; uint32_t nVirt; };
    const TFn kaExpect[] = {{0, 0}, {0, 1}, {1, 0}};   // PF0, its VF, PF1
    for (int i = 0; i < 3; ++i)
    {
        const auto pDevice = Dev(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(pDevice->m_tDeviceInfo.sys_cfg.pfn, kaExpect[i].nPfn);
        EXPECT_EQ(static_cast<uint32_t>(pDevice->m_tDeviceInfo.dev_vfpf_flag.is_virtfn), kaExpect[i].nVirt);
        EXPECT_EQ(FamilyOf(pDevice->m_tFuncDevInfo), EBoardFamily::KX100);
        EXPECT_EQ(pDevice->GetDieNumber(), 1);
    }
    EXPECT_EQ(Mgr().m_tAicTable.aic_num, 1u);
    EXPECT_EQ(Mgr().m_tAicTable.aic_info[0].device, Dev(0));
}

// One card of each family gives four devices, because the KX100 card counts once for each of its
// three functions.
TEST_F(CMixedHostTest, EachCardKeepsItsFamily)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    ASSERT_EQ(qktools_devmgr_get_device_count(), 4);   // the KW100 card, then PF0, VF, PF1
    EXPECT_EQ(FamilyOf(Dev(0)->m_tDeviceInfo), EBoardFamily::KW100);
    EXPECT_EQ(Dev(0)->GetDieNumber(), 2);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(FamilyOf(Dev(i)->m_tDeviceInfo), EBoardFamily::KX100) << i;
}

TEST_F(CKw100HostTest, PlugIsOneChange)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    // Initialisation has already taken the driver's count as the starting point, so the first
    // question finds no change.
    EXPECT_EQ(IsCardChanged(), 0);
    T_SIM_CARD_DESC stCard;
    stCard.eFamily = EBoardFamily::KW100;
    stCard.nDies = 2;
    uint32_t nDevId = 0;
    ASSERT_EQ(PlugCard(Sim(), stCard, &nDevId), 0);
    EXPECT_EQ(IsCardChanged(), 1);
    // Asking also accepts the new state, so a change is reported once. A caller that drops the
    // answer loses it.
    EXPECT_EQ(IsCardChanged(), 0);
    ASSERT_EQ(UnplugCard(Sim(), nDevId), 0);
    // The host is back to two cards, yet this is a change: the driver's count of changes is
    // compared, not the number of cards.
    EXPECT_EQ(IsCardChanged(), 1);
    EXPECT_EQ(IsCardChanged(), 0);

    qktools_devmgr_release();
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    // The plug and the unplug both raised the count before this start. A manager still comparing
    // with the old value would report a change that its fresh model already contains.
    EXPECT_EQ(IsCardChanged(), 0) << "Init took the driver's current count";
}

TEST_F(CKw100HostTest, DriverWithoutBaseInformationIsNoChange)
{
    // Set before initialisation, so the manager has never had base information and its count stays
    // 0.
    ASSERT_EQ(SetHostValue(Sim(), "driver_interface", "second"), 0);
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1) << "the second-layout path still builds the model";
    EXPECT_EQ(Mgr().m_tBaseInfo.card_change_count, 0u);
    const std::string strOut = CaptureAt(ERROR, [] {
        // Failing from the start is no change of state, so both calls answer 0 and only the log
        // tells of the failure. Losing a driver that answered before is different, as the next
        // test shows.
        EXPECT_EQ(IsCardChanged(), 0);
        EXPECT_EQ(IsCardChanged(), 0);
    });
    EXPECT_NE(strOut.find("Get base info failed!"), std::string::npos);
}

TEST_F(CKw100HostTest, DriverGoingAwayIsOneChange)
{
    ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
    Fault("errno", QK_IOC_BASE_INFO, 19);
    EXPECT_EQ(IsCardChanged(), 1);
    // The loss is remembered, so a driver that stays away is not reported again at each call.
    EXPECT_EQ(IsCardChanged(), 0);
    ASSERT_EQ(Sim().ClearFaults(), 0);
    EXPECT_EQ(IsCardChanged(), 0) << "back with the same count";
}

TEST_F(CKw100HostTest, NoCardFailsInit)
{
    // Both cards go before initialisation: the driver is there but has no record to give, and that
    // must fail the start instead of leaving an empty model.
    ASSERT_EQ(UnplugCard(Sim(), 0), 0);
    ASSERT_EQ(UnplugCard(Sim(), 1), 0);
    const std::string strOut = CaptureAt(ERROR, [] { EXPECT_EQ(qktools_devmgr_init(nullptr), 0); });
    EXPECT_NE(strOut.find("get device info failed ret = -1"), std::string::npos) << strOut;
    EXPECT_EQ(qktools_devmgr_get_device_count(), 0);
    // A start without cards and one with a driver that is too new both return 0. This flag is how
    // a caller tells them apart.
    EXPECT_FALSE(Mgr().IsDriverTooNew());
}

TEST_F(CTooNewDriverTest, InitFailsAndSaysWhy)
{
    const std::string strOut = CaptureAt(ERROR, [] { EXPECT_EQ(qktools_devmgr_init(nullptr), 0); });
    EXPECT_NE(strOut.find("[System error] Please update tools version"), std::string::npos) << strOut;
    EXPECT_TRUE(Mgr().IsDriverTooNew());
    EXPECT_EQ(qktools_devmgr_get_device_count(), 0);
}

TEST_F(CKw100HostTest, VideoNodesStartAndStopTheModel)
{
    T_DIE_NODE_ITEM atItem[2] = {};
    // The host has eight dies, but the call stops at the two entries the caller provides and
    // returns how many it filled.
    EXPECT_EQ(qktools_devmgr_get_video_nodes(atItem, 2), 2);
    EXPECT_EQ(FieldText(atItem[1].name), "qkvideo1");
    // The call needs a model and found none, so it built one and must take it down again instead
    // of leaving it to the caller.
    EXPECT_EQ(Mgr().m_bInited, 0);
    CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
}

TEST_F(CKw100HostTest, ObjectFreeReadsRefuseAndFail)
{
    char acBuf[4096];
    uint32_t nId = 0;
    // A null pointer or a buffer that is too small gives -5. The sizes 63, 4095 and 2047 are each
    // refused, while 64 and 4096 get past this check below.
    EXPECT_EQ(qktools_get_production_version(nullptr, 64), -5);
    EXPECT_EQ(qktools_get_production_version(acBuf, 63), -5);
    EXPECT_EQ(qktools_get_version_info(static_cast<int>(DieIndex(0)), acBuf, 4095), -5);
    EXPECT_EQ(qktools_get_guest_driver_version(static_cast<int>(DieIndex(0)), acBuf, 2047), -5);
    EXPECT_EQ(qktools_get_device_id(0, nullptr), -5);
    EXPECT_TRUE(Sent(QK_IOC_PCIE_FETCH).empty()) << "refused arguments send nothing";

    // The arguments are now good and the driver refuses, which must give -6, so that a caller can
    // tell its own mistake from a failed request.
    Fault("errno", QK_IOC_PCIE_FETCH, 5);
    EXPECT_EQ(qktools_get_production_version(acBuf, 64), -6);
    EXPECT_EQ(qktools_get_version_info(static_cast<int>(DieIndex(0)), acBuf, sizeof acBuf), -6);
    EXPECT_EQ(qktools_get_guest_driver_version(static_cast<int>(DieIndex(0)), acBuf, sizeof acBuf), -6);
    EXPECT_EQ(qktools_get_device_id(0, &nId), -6);
}

namespace {
struct T_PRODUCTION_CASE
{
    const char* pcName;
    std::string strText;    // the first die version text of device 0; empty: the simulator's own
    // Passed to the call as the size, while the test allocates one byte more as a guard.
    uint32_t nLen;          // the caller's buffer
    int nExpect;
};
void PrintTo(const T_PRODUCTION_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// The closing zero needs room too: 63 characters fill a buffer of 64 exactly, and 64 characters
// need 65.
const T_PRODUCTION_CASE kaProduction[] = {
    {"SimulatorsText", "", 64, 0},
    {"SixtyThreeCharactersFitSixtyFour", std::string(63, 'v'), 64, 0},
    {"SixtyFourCharactersDoNot", std::string(64, 'v'), 64, -6},
    {"SixtyFourCharactersFitALargerBuffer", std::string(64, 'v'), 65, 0},
};

// Adds only the parameter interface, because the host fixture is already a GoogleTest fixture and
// TestWithParam would bring in a second Test base.
class CProductionVersion : public CKw100HostTest, public ::testing::WithParamInterface<T_PRODUCTION_CASE>
{
};
} // namespace

TEST_P(CProductionVersion, TextOfDeviceZeroWhenItFits)
{
    const T_PRODUCTION_CASE& t = GetParam();
    if (!t.strText.empty())
    {
        // The value is JSON text, so a string has to bring its own quotes.
        ASSERT_EQ(SetCardJson(Sim(), 0, "fw_version", "\"" + t.strText + "\""), 0);
    }
    std::vector<char> vBuf(t.nLen + 1, '#');   // the byte past the buffer must stay untouched
    EXPECT_EQ(qktools_get_production_version(vBuf.data(), t.nLen), t.nExpect);
    const std::string strWant = t.nExpect != 0 ? "" : t.strText.empty() ? "1.8.0" : t.strText;
    if (t.nExpect == 0)
    {
        EXPECT_EQ(std::string(vBuf.data()), strWant);
        // Counts the zeros from the end of the text up to the guard byte: "1.8.0" in 64 bytes must
        // leave 59, and 63 characters leave exactly one.
        EXPECT_EQ(std::count(vBuf.begin() + static_cast<long>(strWant.size()), vBuf.end() - 1, '\0'),
                  static_cast<long>(t.nLen - strWant.size())) << "the rest of the buffer is cleared";
    }
    // Checked for the failing case too, where 64 characters and their closing zero would just
    // reach this byte.
    EXPECT_EQ(vBuf.back(), '#');
    const std::vector<T_SIM_JOURNAL> vSent = Sent(QK_IOC_PCIE_FETCH);
    // One request is expected even when the text does not fit, since its length is known only from
    // the answer.
    ASSERT_EQ(vSent.size(), 1u);
    const T_SMI_IOCTL_TRANS_DATA tSent = ArgOf<T_SMI_IOCTL_TRANS_DATA>(vSent[0]);
    EXPECT_EQ(tSent.flag, static_cast<uint32_t>(PCIE_CMD_FLAG_VERSION));
    // The OR is zero only if the three fields are, so one comparison covers them.
    EXPECT_EQ(tSent.die_index | tSent.dev_id | tSent.die_id, 0u) << "the query names no die";
}
INSTANTIATE_TEST_SUITE_P(Device, CProductionVersion, ::testing::ValuesIn(kaProduction),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CKw100HostTest, ProductionVersionFailsWithoutDeviceZero)
{
    ASSERT_EQ(UnplugCard(Sim(), 0), 0);
    char acBuf[64];
    // Card 1 is still plugged in, but the read must fail instead of answering with another card's
    // version.
    EXPECT_EQ(qktools_get_production_version(acBuf, sizeof acBuf), -6);
}
