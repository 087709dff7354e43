#include <gtest/gtest.h>

#include "SimTestFixture.h"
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
