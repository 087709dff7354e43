#pragma once

#include <cstring>

#include "driver/DevInfoLayout.h"
#include "log/LogManager.h"

namespace qktools {

/// Second layout into one current slot (the whole 51,200 bytes are written). Always 0.
/// Dies past the fourth are never read or written, whatever die_num says.
int qktools_trans_devinfo(qktools_dev_info_t* ptDst, const qktools_v15_dev_info_t* ptSrc);
/// Converts nCount records; 0, or the first non-zero result of qktools_trans_devinfo.
int qktools_trans_devinfo_all(qktools_dev_info_t* ptDst, const qktools_v15_dev_info_t* ptSrc, int nCount);

/// INFO dumps of a record, a die block and a node entry.
void qktools_dump_dev_info(const qktools_dev_info_t* ptInfo);
void qktools_dump_die_info(const qktools_die_info_t* ptDie);
void qktools_dump_node_base_info(const node_base_info* ptNode);

/// die_num bounded by the four die blocks every layout holds.
inline uint32_t BoundedDieNum(uint32_t nDieNum) noexcept { return nDieNum < QK_MAX_DIE ? nDieNum : QK_MAX_DIE; }

/// Older layouts carry no SR-IOV count: asks the driver for the one of sriov_number.dev_id
/// (a failed request leaves 0).
void FillSriovNumber(qktools_dev_info_t& tRec);

/// Sets the six link fields of a converted die to "unknown".
void MarkDieLinksUnknown(qktools_die_info_t& tDie);

/// Identity, nodes, capabilities and BAR windows, which every layout carries under the same names.
template <class TDst, class TSrc>
void CopyIdentityFields(TDst& tDst, const TSrc& tSrc)
{
    tDst.dev_id = tSrc.dev_id;
    std::memcpy(tDst.unid, tSrc.unid, sizeof tDst.unid);
    std::memcpy(tDst.pcie_slot, tSrc.pcie_slot, sizeof tDst.pcie_slot);
    std::memcpy(tDst.card_type, tSrc.card_type, sizeof tDst.card_type);
    std::memcpy(tDst.bbox_mode, tSrc.bbox_mode, sizeof tDst.bbox_mode);
    tDst.pciid.val = tSrc.pciid.val;
    tDst.pcisubid.val = tSrc.pcisubid.val;
    tDst.node_kchar = tSrc.node_kchar;
    tDst.node_tools = tSrc.node_tools;
    tDst.node_ctrl = tSrc.node_ctrl;
    tDst.node_version = tSrc.node_version;
    tDst.cap.ai_cap = tSrc.cap.ai_cap;
    tDst.cap.video_cap = tSrc.cap.video_cap;
    static_assert(sizeof tDst.bar_address == sizeof tSrc.bar_address);
    std::memcpy(tDst.bar_address, tSrc.bar_address, sizeof tDst.bar_address);
}

/// An older-layout record (second or oldest) into a zeroed current slot: identity fields, each
/// die's word, nodes and codes with its links unknown, a physical function with the driver's
/// SR-IOV count. fnDie(tDie, tSrcDie) adds what a layout carries beyond that per die.
template <class TSrc, class FDie>
void ConvertOlderRecord(qktools_dev_info_t& tDst, const TSrc& tSrc, FDie&& fnDie)
{
    std::memset(&tDst, 0, sizeof tDst);
    CopyIdentityFields(tDst, tSrc);
    const uint32_t nDieNum = tSrc.die_num;
    tDst.die_num = nDieNum;
    if (nDieNum > QK_MAX_DIE)
    {
        const uint32_t nDevId = tSrc.dev_id;
        LOG_PRINT(ERROR, "dev %u: die_num %u above %u, only %u dies converted\n", nDevId, nDieNum, QK_MAX_DIE,
                  QK_MAX_DIE);
    }
    for (uint32_t i = 0; i < BoundedDieNum(nDieNum); ++i)
    {
        qktools_die_info_t& tDie = tDst.die_info[i];
        tDie.die_index = tSrc.die_info[i].die_index;
        tDie.node_qkcc = tSrc.die_info[i].node_qkcc;
        tDie.node_render = tSrc.die_info[i].node_render;
        tDie.node_video = tSrc.die_info[i].node_video;
        std::memcpy(tDie.bbox_type, tSrc.die_info[i].bbox_type, sizeof tDie.bbox_type);
        MarkDieLinksUnknown(tDie);
        fnDie(tDie, tSrc.die_info[i]);
    }
    tDst.dev_vfpf_flag.is_physfn = 1;
    tDst.dev_vfpf_flag.is_virtfn = 0;
    tDst.smcu_access_ddr_address_limit[0] = 0;
    tDst.smcu_access_ddr_address_limit[1] = 0;
    tDst.sriov_number.dev_id = tDst.dev_id;
    FillSriovNumber(tDst);
}

/// Converts nCount records with fnOne, logging each result and dumping each slot.
/// @return 0, or the first non-zero result of fnOne.
template <class TSrc, class FOne>
int ConvertOlderRecords(qktools_dev_info_t* ptDst, const TSrc* ptSrc, int nCount, FOne&& fnOne)
{
    for (int i = 0; i < nCount; ++i)
    {
        const int nRet = fnOne(&ptDst[i], &ptSrc[i]);
        LOG_PRINT(INFO, "qktools_trans_devinfo nRet = %d  \n", nRet);
        if (nRet != 0)
            return nRet;
        qktools_dump_dev_info(&ptDst[i]);
    }
    return 0;
}

} // namespace qktools
