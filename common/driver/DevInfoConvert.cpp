/*
 * Brings second-layout records into current slots and logs current records at INFO level. A batch
 * runs through ConvertOlderRecords, which calls qktools_trans_devinfo for each record and dumps
 * the finished slot. Inside, ConvertOlderRecord clears the slot, copies the shared fields, and
 * calls back here for the unknown links of each die and, last, for the SR-IOV count, which takes a
 * driver request. The dumps nest: a record prints its own nodes and then its dies, and a die
 * prints its nodes.
 */
#include "driver/DevInfoConvert.h"

#include <cstring>

#include "driver/DeviceQuery.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"

namespace qktools {

// sriov_number.dev_id must be set beforehand, as ConvertOlderRecord does just before calling. The
// request's result is not checked: the zeroed local supplies the 0 that stands for a failed
// request.
void FillSriovNumber(qktools_dev_info_t& tRec)
{
    T_SRIOV_NUMBER tSriov{};
    tSriov.dev_id = tRec.sriov_number.dev_id;
    qktools_get_sriov_number(&tSriov);
    tRec.sriov_number.sriov_num = tSriov.sriov_num;
}

// All ones keeps "unknown" apart from the 0 that the cleared slot would otherwise show; the %d
// lines of the die dump print it as -1. It runs before fnDie, so a layout's callback can still
// overwrite these fields.
void MarkDieLinksUnknown(qktools_die_info_t& tDie)
{
    tDie.pcie_nls = 0xFFFFFFFF;
    tDie.pcie_nlw = 0xFFFFFFFF;
    tDie.pcie_nls_die2die = 0xFFFFFFFF;
    tDie.pcie_nlw_die2die = 0xFFFFFFFF;
    tDie.pcie_nls_pkg2pkg = 0xFFFFFFFF;
    tDie.pcie_nlw_pkg2pkg = 0xFFFFFFFF;
}

int qktools_trans_devinfo(qktools_dev_info_t* ptDst, const qktools_v15_dev_info_t* ptSrc)
{
    // The callback adds the firmware texts: 12 rows of 64 bytes, 768 in all, land in the first 12
    // of the 64 current rows. The other 52 rows stay zero from the clearing of the slot.
    ConvertOlderRecord(*ptDst, *ptSrc, [](qktools_die_info_t& tDie, const qktools_v15_die_info_t& tSrcDie) {
        static_assert(sizeof tSrcDie.fw_ver <= sizeof tDie.fw_ver);
        std::memcpy(tDie.fw_ver, tSrcDie.fw_ver, sizeof tSrcDie.fw_ver);
    });
    return 0;
}

int qktools_trans_devinfo_all(qktools_dev_info_t* ptDst, const qktools_v15_dev_info_t* ptSrc, int nCount)
{
    // The two arrays advance by different strides and must not overlap: three records take 46,392
    // source bytes but 153,600 destination bytes. A count of 0 or less converts nothing and
    // returns 0.
    return ConvertOlderRecords(ptDst, ptSrc, nCount, qktools_trans_devinfo);
}

void qktools_dump_node_base_info(const node_base_info* ptNode)
{
    if (!LogPasses(INFO))
        return;
    const std::string strName = FieldText(ptNode->name);
    const uint32_t nMajorMin = ptNode->majormin;
    LOG_PRINT(INFO, "node_base_info.name           = %s  \n", strName.c_str());
    LOG_PRINT(INFO, "node_base_info.majormin.major = %d  \n", NodeMajor(nMajorMin));
    LOG_PRINT(INFO, "node_base_info.majormin.minor = %d  \n", nMajorMin & 0xFFFF);
}

void qktools_dump_die_info(const qktools_die_info_t* ptDie)
{
    if (!LogPasses(INFO))
        return;
    const qktools_die_info_t& t = *ptDie;
    // Copied out of the packed block into an aligned array. The log lines below pick values by
    // position, so a new entry goes at the end or the indices after it must shift too.
    const uint32_t anWords[] = {t.pcie_nls,         t.pcie_nlw,         t.pcie_nls_die2die, t.pcie_nlw_die2die,
                                t.pcie_nls_pkg2pkg, t.pcie_nlw_pkg2pkg, t.odsp_as_vdsp};
    const uint32_t nDieIndex = t.die_index;
    LOG_PRINT(INFO, "die_info.die_index        = 0x%x  \n", nDieIndex);
    qktools_dump_node_base_info(&t.node_qkcc);
    qktools_dump_node_base_info(&t.node_render);
    qktools_dump_node_base_info(&t.node_video);
    LOG_PRINT(INFO, "die_info.bbox_type        = %s  \n", FieldText(t.bbox_type).c_str());
    LOG_PRINT(INFO, "die_info.pcie_nls         = %d  \n", anWords[0]);
    LOG_PRINT(INFO, "die_info.pcie_nlw         = %d  \n", anWords[1]);
    LOG_PRINT(INFO, "die_info.pcie_nls_die2die = %d  \n", anWords[2]);
    LOG_PRINT(INFO, "die_info.pcie_nlw_die2die = %d  \n", anWords[3]);
    LOG_PRINT(INFO, "die_info.pcie_nls_pkg2pkg = %d  \n", anWords[4]);
    LOG_PRINT(INFO, "die_info.pcie_nlw_pkg2pkg = %d  \n", anWords[5]);
    LOG_PRINT(INFO, "die_info.odsp_as_vdsp     = 0x%x  \n", anWords[6]);
}

void qktools_dump_dev_info(const qktools_dev_info_t* ptInfo)
{
    if (!LogPasses(INFO))
        return;
    const qktools_dev_info_t& t = *ptInfo;
    const uint32_t nDevId = t.dev_id, nPciId = t.pciid.val, nPciSubId = t.pcisubid.val;
    const uint32_t nAiCap = t.cap.ai_cap, nVideoCap = t.cap.video_cap, nDieNum = t.die_num;
    LOG_PRINT(INFO, "==================================================\n");
    LOG_PRINT(INFO, "dev_info.info.dev_id       = %d  \n", nDevId);
    LOG_PRINT(INFO, "dev_info.info.unid         = %s  \n", FieldText(t.unid).c_str());
    LOG_PRINT(INFO, "dev_info.info.pcie_slot    = %s  \n", FieldText(t.pcie_slot).c_str());
    LOG_PRINT(INFO, "dev_info.info.card_type    = %s  \n", FieldText(t.card_type).c_str());
    LOG_PRINT(INFO, "dev_info.info.bbox_mode    = %s  \n", FieldText(t.bbox_mode).c_str());
    LOG_PRINT(INFO, "dev_info.info.bbox_type    = %s  \n", FieldText(t.bbox_type).c_str());
    LOG_PRINT(INFO, "dev_info.info.pciid        = 0x%x  \n", nPciId);
    LOG_PRINT(INFO, "dev_info.info.pcisubid     = 0x%x  \n", nPciSubId);
    LOG_PRINT(INFO, "dev_info.info.ai_cap       = 0x%x  \n", nAiCap);
    LOG_PRINT(INFO, "dev_info.info.video_cap    = 0x%x  \n", nVideoCap);
    qktools_dump_node_base_info(&t.node_kchar);
    qktools_dump_node_base_info(&t.node_tools);
    qktools_dump_node_base_info(&t.node_ctrl);
    qktools_dump_node_base_info(&t.node_version);
    for (int i = 0; i < 4; ++i)
    {
        for (int j = 0; j < 2; ++j)
        {
            // Widened to unsigned long long because %llx expects that type, while uint64_t may be
            // unsigned long.
            const unsigned long long nBegin = t.bar_address[i][j].begin, nEnd = t.bar_address[i][j].end;
            LOG_PRINT(INFO, "dev_info.info.bar_address[%d][%d].begin = 0x%llx  \n", i, j, nBegin);
            LOG_PRINT(INFO, "dev_info.info.bar_address[%d][%d].end   = 0x%llx  \n", i, j, nEnd);
        }
    }
    LOG_PRINT(INFO, "dev_info.info.die_num      = %d  \n", nDieNum);
    // The line above logs die_num as stored, but the loop is bounded: a value of 6 is printed as 6
    // and four dies are dumped.
    for (uint32_t i = 0; i < BoundedDieNum(nDieNum); ++i)
    {
        const uint32_t nDieIndex = t.die_info[i].die_index;
        LOG_PRINT(INFO, "dev_info.info die_index%u   = 0x%x  \n", i, nDieIndex);
        qktools_dump_die_info(&t.die_info[i]);
    }
    const uint32_t nPhys = t.dev_vfpf_flag.is_physfn, nVirt = t.dev_vfpf_flag.is_virtfn;
    const unsigned long long nLimit0 = t.smcu_access_ddr_address_limit[0], nLimit1 = t.smcu_access_ddr_address_limit[1];
    const uint32_t nSriovDev = t.sriov_number.dev_id, nSriovNum = t.sriov_number.sriov_num;
    LOG_PRINT(INFO, "dev_info.info.is_physfn    = %d  \n", nPhys);
    LOG_PRINT(INFO, "dev_info.info.is_virtfn    = %d  \n", nVirt);
    LOG_PRINT(INFO, "dev_info.info.smcu_access_ddr_address_limit[0] = 0x%llx  \n", nLimit0);
    LOG_PRINT(INFO, "dev_info.info.smcu_access_ddr_address_limit[1] = 0x%llx  \n", nLimit1);
    LOG_PRINT(INFO, "dev_info.info.sriov_number.dev_id    = %d  \n", nSriovDev);
    LOG_PRINT(INFO, "dev_info.info.sriov_number.sriov_num = %d  \n", nSriovNum);
    LOG_PRINT(INFO, "==================================================\n");
}

} // namespace qktools
