/*
 * Checks how LoadDevice turns the choices in a T_DEV_PARAM, such as PCI addresses and device,
 * package or function ids, into lists of devices, dies and channels. A test builds a manager from
 * records, sets its choices through Param and then calls Load, which leaves the result code, lists
 * and flags in the fixture. Success is 0, a refused choice is -1, and a host with just KW100 cards
 * gets a code of its own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "DeviceTestSupport.h"
#include "device/Device.h"
#include "device/Die.h"
#include "device/RuntimeHotplug.h"
#include "device/SMI.h"

using namespace qktools;
using namespace qktest;

namespace {

/// One KX100 card: PF0 (dev 0), its VF (dev 2), PF1 (dev 1) and, in package 1, PF0 (dev 3).
RecordList Kx100Host()
{
    // The shared serial makes these one card. The VF has the same package and function numbers as
    // PF0, so its VF flag is what tells them apart, and the differing slots let a PCI address pick
    // a single function.
    return {Kx100Record("SN-X", 0, 0, 0, false, 0, "0000:03:00.0"), Kx100Record("SN-X", 1, 0, 1, false, 0, "0000:03:00.1"),
            Kx100Record("SN-X", 2, 0, 0, true, 0, "0000:03:00.4"), Kx100Record("SN-X", 3, 1, 0, false, 0, "0000:04:00.0")};
}

// GoogleTest makes a new fixture object for each test, so lists and flags start fresh. Build must
// run before Load, as m_pMgr is empty until then.
class CLoadDeviceTest : public ::testing::Test
{
protected:
    void Build(const RecordList& vRec) { m_pMgr = BuildManager(vRec); }
    T_DEV_PARAM& Param() { return *m_pParam; }
    int Load()
    {
        // The block is passed as a raw pointer, so a test can reset m_pParam to hand over null.
        m_nRet = m_pMgr->LoadDevice(m_pParam.get(), m_vSmi, m_vDev, m_vDie, m_vDevParam, &m_bPkg, &m_bDev, &m_bFn);
        return m_nRet;
    }
    std::string LoadOutput()
    {
        CLogLevelGuard oLevel(ERROR);
        return CaptureStdout([&] { Load(); });
    }
    std::vector<uint32_t> DevIds() const
    {
        std::vector<uint32_t> v;
        for (const auto& p : m_vDev)
            v.push_back(p->m_tDeviceInfo.dev_id);
        return v;
    }

    std::unique_ptr<CDeviceFileManage> m_pMgr;
    std::unique_ptr<T_DEV_PARAM> m_pParam = std::make_unique<T_DEV_PARAM>();
    std::vector<std::shared_ptr<CSMI>> m_vSmi;
    std::vector<std::shared_ptr<CDevice>> m_vDev, m_vDevParam;
    std::vector<std::shared_ptr<CDie>> m_vDie;
    // Starting at 9, which is neither 0 nor 1, shows whether LoadDevice really wrote the flags.
    uint8_t m_bPkg = 9, m_bDev = 9, m_bFn = 9;
    int m_nRet = 0;
};

} // namespace

TEST_F(CLoadDeviceTest, NoChoiceTakesPf0OfPackage0OfCard0)
{
    Build(Kx100Host());
    Param().nHotplug = 1;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(DevIds(), (std::vector<uint32_t>{0}));
    ASSERT_EQ(m_vDie.size(), 1u);
    EXPECT_EQ(m_vDie[0], m_vDev[0]->GetDie(0));
    EXPECT_EQ(m_vSmi[0], m_vDie[0]->m_pSmi);
    // The flags are unsigned, so a sum of 0 means that each of the three was set to 0.
    EXPECT_EQ(m_bPkg + m_bDev + m_bFn, 0);
    EXPECT_EQ(GetHotplugFlag(), 1);
    // The flag lives outside the fixture and would otherwise carry over into later tests.
    SetHotplugFlag(0);
}

TEST_F(CLoadDeviceTest, AllDeviceIdsEnterBeforeNarrowing)
{
    Build(Kx100Host());
    Param().nDevIdNum = 1;
    // Here -1 asks for all devices. The four are kept in m_vDevParam, and the default package and
    // function then narrow m_vDev to device 0.
    Param().anDevId[0] = -1;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(m_bDev, 1);
    EXPECT_EQ(m_vDevParam.size(), 4u);
    EXPECT_EQ(DevIds(), (std::vector<uint32_t>{0}));   // package 0, function 0, not a VF
}

TEST_F(CLoadDeviceTest, FunctionIdsWithoutDeviceIdsTakeEveryMatch)
{
    Build(Kx100Host());
    Param().nDevFnIdNum = 1;
    // The id is matched against the device id, not the function number: the records hold functions
    // 0 and 1, and the match is device 3, function 0 of package 1. No package was chosen, and
    // package 0 is not assumed.
    Param().anDevFnId[0] = 3;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(m_bFn, 1);
    EXPECT_EQ(DevIds(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(m_vSmi.size(), 1u);
}

TEST_F(CLoadDeviceTest, RejectedChoices)
{
    struct TCase
    {
        const char* pcName;
        std::function<void(T_DEV_PARAM&)> fnSet;
        int nExpect;
        const char* pcLine;
    };
    const TCase kaCases[] = {
        {"PciUnknown", [](T_DEV_PARAM& t) { t.nPciNum = 1; SetFieldText(t.aszPci[0], "0000:99:00.0"); }, -1,
         "[System Error]  Input  Pci 0000:99:00.0 is not in system.\n"},
        {"PciWithDeviceIds", [](T_DEV_PARAM& t) { t.nPciNum = 1; t.nDevIdNum = 1; }, -1,
         "Pci and device cannot be set at the same time."},
        {"DeviceUnknown", [](T_DEV_PARAM& t) { t.nDevIdNum = 1; t.anDevId[0] = 40; }, -1,
         "[System Error]  Input  dev 40 is not in system.\n"},
        {"PackageUnknown", [](T_DEV_PARAM& t) { t.nPkgIdNum = 1; t.anPkgId[0] = 3; }, -1,
         "[System Error]  Input die id 3 is not in system.\n"},
        {"FunctionUnknown", [](T_DEV_PARAM& t) { t.nDevFnIdNum = 1; t.anDevFnId[0] = 9; }, -1,
         "[System Error]  Input dev fn id 9 is not in system.\n"},
        // The library returns; ending the command is the caller's decision.
        {"DeviceAndFunctionIds", [](T_DEV_PARAM& t) { t.nDevIdNum = 1; t.anDevId[0] = -1; t.nDevFnIdNum = 1; t.anDevFnId[0] = -1; },
         -1, "[ERROR] Not support input -d and -n parameter at the same time.\n"},
    };
    for (const TCase& t : kaCases)
    {
        SCOPED_TRACE(t.pcName);
        // Rebuilding the manager and blanking the block for each row keeps one row's choices out
        // of the next.
        Build(Kx100Host());
        *m_pParam = T_DEV_PARAM{};
        t.fnSet(Param());
        const std::string strOut = LoadOutput();
        EXPECT_EQ(m_nRet, t.nExpect);
        EXPECT_TRUE(Contains(strOut, t.pcLine)) << strOut;
    }
}

TEST_F(CLoadDeviceTest, PciAddressChoosesItsDevice)
{
    Build(Kx100Host());
    Param().nPciNum = 1;
    SetFieldText(Param().aszPci[0], "0000:03:00.1");
    // A function id may accompany a PCI address, unlike a device id, which RejectedChoices shows
    // refused. Both choices point at device 1 here.
    Param().nDevFnIdNum = 1;
    Param().anDevFnId[0] = 1;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(DevIds(), (std::vector<uint32_t>{1}));
}

TEST_F(CLoadDeviceTest, Kw100OnlyAnswersAnotherWay)
{
    Build({Kw100Record("SN-A", 0, 4)});
    CLogLevelGuard oLevel(DEBUG);
    const std::string strOut = CaptureStdout([&] { Load(); });
    // A code apart from -1 lets the caller tell a KW100 host from a refused choice.
    EXPECT_EQ(m_nRet, -20000);
    EXPECT_TRUE(Contains(strOut, "KW100 select another way to load device information."));
}

TEST_F(CLoadDeviceTest, CountsBeyondTheirArraysAreBounded)
{
    Build(Kx100Host());
    // The count is far larger than the id array, so a loop that trusted it would read beyond the
    // block. The first entry, -1, already selects everything, and the four devices are expected,
    // VF included.
    Param().nPkgIdNum = 1 << 30;
    Param().anPkgId[0] = -1;
    Param().nDevFnIdNum = 1 << 30;
    Param().anDevFnId[0] = -1;
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(m_vDev.size(), 4u);
}

TEST_F(CLoadDeviceTest, NullBlockIsRefused)
{
    Build(Kx100Host());
    m_pParam.reset();
    EXPECT_EQ(Load(), -1);
}
