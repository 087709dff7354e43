#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ModelsTestSupport.h"
#include "device/DeviceFileManage.h"
#include "driver/DevInfoLayout.h"
#include "driver/FieldText.h"

namespace qktest {

using qktools::qktools_dev_info_t;

/// Records are large: every builder hands out a heap copy.
using RecordList = std::vector<qktools_dev_info_t>;

/// One KW100-family driver record of a card with nDies dies (ids 0..nDies-1, die_id_in_card = id).
inline qktools_dev_info_t Kw100Record(const char* pcSn, uint32_t nDevId, uint32_t nDies, const char* pcSlot = "0000:01:00.0")
{
    qktools_dev_info_t t{};
    t.dev_id = nDevId;
    qktools::SetFieldText(t.unid, pcSn);
    qktools::SetFieldText(t.pcie_slot, pcSlot);
    qktools::SetFieldText(t.card_type, "QK100-A");
    t.pciid.val = 0x1E000 + nDevId;
    t.die_num = nDies;
    t.board_type = qktools::BoardTypeOf(qktools::EBoardFamily::KW100);
    t.pci_state = 1;
    for (uint32_t k = 0; k < nDies && k < qktools::QK_MAX_DIE; ++k)
    {
        t.die_info[k].die_index = (nDevId << 8) | k;
        t.die_info[k].sys_cfg_sv.die_id_in_card = k;
        std::memset(t.die_info[k].spi_buf, 0xFF, 4);   // flash inventory not burned
        qktools::SetFieldText(t.die_info[k].node_video.name, "qkvideo" + std::to_string(nDevId * 4 + k));
    }
    return t;
}

/// One KX100-family function record: package nPkg, function nFn, VF nVf when bVf.
inline qktools_dev_info_t Kx100Record(const char* pcSn, uint32_t nDevId, uint8_t nPkg, uint8_t nFn, bool bVf = false,
                                      uint8_t nVf = 0, const char* pcSlot = "0000:02:00.0")
{
    qktools_dev_info_t t{};
    t.dev_id = nDevId;
    qktools::SetFieldText(t.unid, pcSn);
    qktools::SetFieldText(t.pcie_slot, pcSlot);
    qktools::SetFieldText(t.card_type, "QK200");
    t.pciid.val = 0x2E000 + nDevId;
    t.die_num = 1;
    t.board_type = qktools::BoardTypeOf(qktools::EBoardFamily::KX100);
    t.sys_cfg.pkg_id = nPkg;
    t.sys_cfg.pfn = nFn;
    t.sys_cfg.vfn = nVf;
    t.sys_cfg.vf_active = bVf ? 1 : 0;
    t.sys_cfg.fn_mode = 2;
    t.dev_vfpf_flag.is_physfn = bVf ? 0 : 1;
    t.dev_vfpf_flag.is_virtfn = bVf ? 1 : 0;
    t.die_info[0].die_index = (nDevId << 8);
    std::memset(t.die_info[0].spi_buf, 0xFF, 4);
    return t;
}

/// A manager of its own (not the process singleton), built from hand-made records.
inline std::unique_ptr<qktools::CDeviceFileManage> BuildManager(const RecordList& vRecords)
{
    auto pMgr = std::make_unique<qktools::CDeviceFileManage>();
    pMgr->m_tDrvDevInfo = vRecords;
    EXPECT_EQ(pMgr->BuildModel(), 1);
    return pMgr;
}

} // namespace qktest
