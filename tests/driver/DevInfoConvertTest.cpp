/*
 * Converts hand-built records of the second driver layout with qktools_trans_devinfo and checks
 * which fields are carried over, which are marked unknown and which are zeroed. A simulated host
 * stands behind the conversion because part of the result is asked from the driver. The source
 * values are chosen so that a field copied by mistake is visible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ModelsTestSupport.h"
#include "SimTestFixture.h"
#include "driver/DevInfoConvert.h"
#include "driver/FieldText.h"

using namespace qktools;

namespace {

bool AllZero(const void* pv, size_t n)
{
    const auto* pb = static_cast<const uint8_t*>(pv);
    return std::all_of(pb, pb + n, [](uint8_t b) { return b == 0; });
}

// Fills all four dies whatever nDieNum says, so a test can tell whether the conversion stops at
// die_num.
std::unique_ptr<qktools_v15_dev_info_t> V15Record(uint32_t nDieNum)
{
    auto p = std::make_unique<qktools_v15_dev_info_t>();
    std::memset(p.get(), 0, sizeof *p);
    p->dev_id = 3;
    SetFieldText(p->unid, "SN15");
    SetFieldText(p->card_type, "QK1V");
    SetFieldText(p->bbox_type, "V001V001");
    p->node_ctrl.majormin = MakeMajorMin(321, 5);
    p->die_num = nDieNum;
    for (auto& tDie : p->die_info)
    {
        tDie.die_index = 0x00000300;
        SetFieldText(tDie.bbox_type, "V001");
        // Non-zero on purpose: the converted record must hold zeros here, which an empty source
        // could not prove.
        std::memset(tDie.spi_buf, 0x11, sizeof tDie.spi_buf);
        SetFieldText(tDie.fw_ver[0], "1.2.3");
        SetFieldText(tDie.fw_ver[11], "last");
        tDie.pcie_nls = 4;
    }
    return p;
}

/// The conversion asks the driver for the SR-IOV count of the record's device.
class CConvertTest : public qktools::sim::CSimFixture
{
protected:
    qktools::sim::T_SIM_HOST_DESC Desc() const override
    {
        auto st = *qktools::sim::T_SIM_HOST_DESC::Preset("kx100", 4);
        st.vCards[3].nVfs = 5;   // dev_id 3 reports five SR-IOV functions
        return st;
    }
};

} // namespace

TEST_F(CConvertTest, SecondLayoutTwoDies)
{
    const auto pSrc = V15Record(2);
    auto pDst = std::make_unique<qktools_dev_info_t>();
    // Garbage in the target shows that the conversion clears what it does not fill; with a zeroed
    // target the AllZero checks below would pass by themselves.
    std::memset(pDst.get(), 0xEE, sizeof *pDst);
    EXPECT_EQ(qktools_trans_devinfo(pDst.get(), pSrc.get()), 0);
    const qktools_dev_info_t& t = *pDst;
    EXPECT_EQ(t.dev_id, 3u);
    EXPECT_EQ(FieldText(t.unid), "SN15");
    EXPECT_EQ(FieldText(t.card_type), "QK1V");
    EXPECT_EQ(NodeMajor(t.node_ctrl.majormin), 321u);
    EXPECT_EQ(t.die_num, 2u);
    for (int i = 0; i < 2; ++i)
    {
        const qktools_die_info_t& tDie = t.die_info[i];
        EXPECT_EQ(tDie.die_index, 0x300u);
        EXPECT_EQ(FieldText(tDie.bbox_type), "V001");
        // The source has pcie_nls 4, yet the result is 0xFFFFFFFF: link values are not taken from
        // this layout but marked as unknown.
        for (uint32_t n : {tDie.pcie_nls, tDie.pcie_nlw, tDie.pcie_nls_die2die, tDie.pcie_nlw_die2die,
                           tDie.pcie_nls_pkg2pkg, tDie.pcie_nlw_pkg2pkg})
            EXPECT_EQ(n, 0xFFFFFFFFu);
        EXPECT_EQ(FieldText(tDie.fw_ver[0]), "1.2.3");
        EXPECT_EQ(FieldText(tDie.fw_ver[11]), "last");
        EXPECT_TRUE(AllZero(tDie.spi_buf, sizeof tDie.spi_buf));
    }
    // Dies 2 and 3 were filled in the source but lie past die_num 2, so they stay zero.
    EXPECT_TRUE(AllZero(&t.die_info[2], 2 * sizeof(qktools_die_info_t)));
    EXPECT_TRUE(AllZero(t.bbox_type, sizeof t.bbox_type));
    EXPECT_TRUE(AllZero(t.mb_spi_buf, sizeof t.mb_spi_buf));
    EXPECT_TRUE(AllZero(&t.sys_cfg, sizeof t.sys_cfg));
    EXPECT_TRUE(AllZero(&t.ddr_info, sizeof t.ddr_info));
    EXPECT_TRUE(AllZero(t.pcie_bar, sizeof t.pcie_bar));
    EXPECT_TRUE(AllZero(t.reserved_tail, sizeof t.reserved_tail));
    EXPECT_EQ(FamilyOf(t), EBoardFamily::KW100);
    EXPECT_EQ(t.dev_vfpf_flag.is_physfn, 1u);
    EXPECT_EQ(t.dev_vfpf_flag.is_virtfn, 0u);
    EXPECT_EQ(t.sriov_number.dev_id, 3u);
    EXPECT_EQ(t.sriov_number.sriov_num, 5u);
}

// A count of 9 is not an error for the caller: the result is 0, the log names the cut, die 3 is
// the last one converted and the reserved tail stays untouched.
TEST_F(CConvertTest, DieNumAboveFourConvertsFourDies)
{
    const auto pSrc = V15Record(9);
    auto pDst = std::make_unique<qktools_dev_info_t>();
    const std::string str = CaptureAt(ERROR, [&] { EXPECT_EQ(qktools_trans_devinfo(pDst.get(), pSrc.get()), 0); });
    EXPECT_EQ(str, "[ERROR:] dev 3: die_num 9 above 4, only 4 dies converted\n");
    EXPECT_EQ(pDst->die_info[3].pcie_nls, 0xFFFFFFFFu);
    EXPECT_TRUE(AllZero(pDst->reserved_tail, sizeof pDst->reserved_tail));
}
