#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "SimTestFixture.h"
#include "UtilTestSupport.h"
#include "device/Device.h"
#include "device/DeviceFileManage.h"
#include "device/Die.h"
#include "device/SMI.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

/// Bytes the model holds for its records, cards, devices, dies and channels.
size_t ModelBytes(CDeviceFileManage& oMgr)
{
    size_t n = sizeof oMgr + oMgr.m_tDrvDevInfo.capacity() * sizeof(qktools_dev_info_t) +
               oMgr.m_nExtDevInfo * sizeof(T_EXT_DEV_INFO) + oMgr.m_tAicTable.aic_info.capacity() * sizeof(T_AIC_INFO);
    for (const T_AIC_INFO& tCard : oMgr.m_tAicTable.aic_info)
        for (const T_PKG_INFO& tPkg : tCard.pkg)
            for (const T_FN_INFO& tFn : tPkg.fn)
            {
                n += tFn.pf.dev_info ? sizeof(qktools_dev_info_t) : 0;
                for (const T_FN_DEV_INFO& tVf : tFn.vf)
                    n += tVf.dev_info ? sizeof(qktools_dev_info_t) : 0;
            }
    for (int i = 0; i < oMgr.GetDeviceCount(); ++i)
        n += sizeof(CDevice) + static_cast<size_t>(oMgr.GetDeviceByIndex(i)->GetDieNumber()) *
                                   (sizeof(CDie) + sizeof(CSMI) + QK_SMI_MC_RESULT_SIZE + QK_SMI_MC_SNAP_SIZE);
    return n;
}

class CFourCardHostTest : public CSimFixture
{
protected:
    // Two KW100-family cards of two dies and two KX100 cards of PF0, PF1 and a VF.
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("mixed", 2); }
};

} // namespace

// The model grows with the cards present: a four-card host stays far below the 388 MB of
// 2,048 fixed record slots.
TEST_F(CFourCardHostTest, ModelInProportionToTheCards)
{
    CDeviceFileManage oMgr;
    ASSERT_EQ(oMgr.Init(nullptr), 1);
    EXPECT_EQ(oMgr.GetDeviceCount(), 8);
    EXPECT_LE(oMgr.m_tDrvDevInfo.capacity(), 8u);
    const size_t nBytes = ModelBytes(oMgr);
    std::printf("model of a four-card host: %zu bytes\n", nBytes);
    EXPECT_LT(nBytes, size_t{8} << 20);
    EXPECT_LT(sizeof oMgr, size_t{1} << 20);
    oMgr.UnInit();
}

namespace {

/// Whether any page that lies wholly inside [pv, pv + nLen) is mapped into the process.
bool AnyWholePageMapped(const void* pv, size_t nLen)
{
    const uintptr_t nPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t nFrom = (reinterpret_cast<uintptr_t>(pv) + nPage - 1) / nPage * nPage;
    const uintptr_t nTo = (reinterpret_cast<uintptr_t>(pv) + nLen) / nPage * nPage;
    for (uintptr_t n = nFrom; n < nTo; n += nPage)
    {
        unsigned char b = 0;
        if (::mincore(reinterpret_cast<void*>(n), nPage, &b) == 0 && (b & 1))
            return true;
    }
    return false;
}

class CSixteenCardHostTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 16); }
};

} // namespace

// Building the model reads and writes what holds a die: the slots of a card's converted record behind
// its two dies, and the empty die entries of its driver-layout view, are never touched.
TEST_F(CSixteenCardHostTest, EmptyDieSlotsStayUntouched)
{
    QK_SKIP_RESIDENCE_TEST();
    // Blocks this large come fresh from the kernel, as in a program that has freed none before: after
    // an earlier free of such a block the allocator serves them from recycled heap memory, which
    // calloc itself clears, whatever the model touches.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    CDeviceFileManage oMgr;
    ASSERT_EQ(oMgr.Init(nullptr), 1);
    ASSERT_EQ(oMgr.GetDeviceCount(), 16);
    for (int i = 0; i < oMgr.GetDeviceCount(); ++i)
    {
        const std::shared_ptr<CDevice> pDevice = oMgr.GetDeviceByIndex(i);
        ASSERT_EQ(pDevice->GetDieNumber(), 2);
        EXPECT_FALSE(AnyWholePageMapped(&pDevice->m_tExtDevInfo.die_info[2],
                                        (QK_EXT_MAX_DIE - 2) * sizeof(qktools_die_info_t)))
            << "card " << i << ": converted record";
        EXPECT_FALSE(AnyWholePageMapped(&pDevice->m_tDeviceInfo.die_info[2], 2 * sizeof(qktools_die_info_t)))
            << "card " << i << ": driver-layout view";
    }
    oMgr.UnInit();
}
