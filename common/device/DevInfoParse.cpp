/*
 * Sorts the flat list of driver records into cards, in two output forms: converted records holding
 * dies by position, and a card / package / function table for the KX100 family. Both entry points
 * first collect record indices into groups, then walk the groups and copy each record's data into
 * its slots. Groups keep the order in which they were opened, so a group's index is also the index
 * of its card in the output. The two calls share no state, so the table builder has to be given
 * its first card id by the caller.
 */
#include "device/DevInfoParse.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/DevInfoConvert.h"
#include "driver/FieldText.h"
#include "driver/Inventory.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// The tail is copied by byte offset because it sits further back in the converted record. It ends
// with byte 38,607, so pci_state, at 38,624 in the driver layout, is outside it and is copied
// separately.
constexpr size_t kTailFrom = offsetof(qktools_dev_info_t, dev_vfpf_flag);           // 33,352
constexpr size_t kTailLen = offsetof(qktools_dev_info_t, board_physical_id) - kTailFrom;   // up to 38,607

/// Product serial number and board-type codes of a placed die, from its flash inventory.
void TakeFlashInventory(qktools_die_info_t& tSlot)
{
    // Reads the spi_buf already in the slot, so the driver's die entry must have been copied there
    // first. When the reader fails, the serial number and board codes keep what that entry held.
    T_FLASH_INVENTORY_RECORD tFlash{};
    if (qktools_get_inventory(tSlot.spi_buf, &tFlash, 0) != 0)
        return;   // unburned: the reader said so
    // Items 7 to 10 fill die_bbox[0] to die_bbox[3].
    constexpr int kSn = 5, kDie0Bbox = 7;
    std::memcpy(tSlot.product_sn, tFlash.item[kSn].value, gFlashInventoryLayout[kSn].length);
    for (int i = 0; i < 4; ++i)
        std::memcpy(tSlot.die_bbox[i], tFlash.item[kDie0Bbox + i].value, sizeof tSlot.die_bbox[i]);
}

// Copies one die entry whole, then overwrites the fields that belong to the card or the record
// rather than to the die. The caller must have checked nPos against QK_EXT_MAX_DIE; nothing here
// does.
void PlaceDie(T_EXT_DEV_INFO& tExt, uint32_t nPos, const qktools_dev_info_t& tRec, uint32_t nDie, uint32_t nCard,
              EBoardFamily eFamily)
{
    qktools_die_info_t& tSlot = tExt.die_info[nPos];
    // Has to stay first: this assignment replaces the entire slot and would wipe any field set
    // before it.
    tSlot = tRec.die_info[nDie];
    const uint32_t nNlsD2d = tSlot.pcie_nls_die2die, nNlwD2d = tSlot.pcie_nlw_die2die;
    const uint32_t nNlsP2p = tSlot.pcie_nls_pkg2pkg, nNlwP2p = tSlot.pcie_nlw_pkg2pkg;
    const uint32_t nOdsp = tSlot.odsp_as_vdsp;
    LOG_PRINT(DEBUG, "pcie_nls_die2die=%x pcie_nlw_die2die=%x\n", nNlsD2d, nNlwD2d);
    LOG_PRINT(DEBUG, "pcie_nls_pkg2pkg=%x pcie_nlw_pkg2pkg=%x\n", nNlsP2p, nNlwP2p);
    LOG_PRINT(DEBUG, "odsp_as_vdsp=0x%x \n", nOdsp);
    tSlot.die_board_type = BoardTypeOf(eFamily);
    // The card's number, not the driver's: DieDeviceId returns this field as the id of the die's
    // device.
    tSlot.die_dev_id = nCard;
    OverlayFieldText(tSlot.die_pcie_slot, FieldText(tRec.pcie_slot));
    tSlot.die_node_ctrl = tRec.node_ctrl;
    tSlot.die_node_version = tRec.node_version;
    tSlot.die_node_kchar = tRec.node_kchar;
    TakeFlashInventory(tSlot);
    // CDevice looks for the value 1 here when it walks the slots, so a die without it would never
    // be built.
    tSlot.die_present = 1;
}

} // namespace

// Opens one group per card, numbers the groups, then fills one output record per group. A group
// always has at least one record, so there are never more cards than records and the caller's room
// suffices.
int ParseExtDevInfo(qktools_dev_info_t* ptDrvDevInfo, T_EXT_DEV_INFO* ptExtDevInfo, int* pnCount, uint32_t* pnDieNum)
{
    if (!ptDrvDevInfo || !ptExtDevInfo || !pnCount || !pnDieNum)
        return -1;
    // A negative count is treated as zero; no group is then opened and the call returns -1 with
    // both counters untouched.
    const int nRecords = *pnCount < 0 ? 0 : *pnCount;

    std::map<std::string, size_t> mKey;
    std::vector<std::vector<int>> vGroup;
    for (int i = 0; i < nRecords; ++i)
    {
        qktools_dev_info_t& tRec = ptDrvDevInfo[i];
        if (FamilyOf(tRec) == EBoardFamily::KX100)
        {
            // Every KX100-family function is a card of its own here.
            mKey[std::to_string(static_cast<uint32_t>(tRec.dev_id))] = vGroup.size();
            vGroup.push_back({i});
            // Writes into the caller's driver record, which is why the records are not taken as
            // const.
            tRec.die_info[0].die_board_type = BoardTypeOf(EBoardFamily::KX100);
            continue;
        }
        // The current group count is offered as the index of a new key; it becomes valid once the
        // empty group is appended just below. A known unid keeps its earlier index, so its records
        // join the same card.
        const auto [it, bNew] = mKey.try_emplace(FieldText(tRec.unid), vGroup.size());
        if (bNew)
            vGroup.emplace_back();
        vGroup[it->second].push_back(i);
    }
    if (vGroup.empty())
    {
        LOG_PRINT(ERROR, "Parse device information failed\n");
        return -1;
    }
    LOG_PRINT(DEBUG, "get device number: %zu\n", vGroup.size());
    *pnCount = static_cast<int>(vGroup.size());

    // One family per group, taken from its first record and in group order, so that the numbers
    // returned line up with vGroup. A KX100-family card followed by a KW100-family one gets id 1,
    // and the second gets 0.
    std::vector<EBoardFamily> vFamily;
    for (const std::vector<int>& vRec : vGroup)
        vFamily.push_back(FamilyOf(ptDrvDevInfo[vRec.front()]));
    const std::vector<uint32_t> vCardId = CardNumbers(vFamily);

    *pnDieNum = 0;
    for (size_t u = 0; u < vGroup.size(); ++u)
    {
        const std::vector<int>& vRec = vGroup[u];
        T_EXT_DEV_INFO& tExt = ptExtDevInfo[u];
        const qktools_dev_info_t& tFirst = ptDrvDevInfo[vRec.front()];
        const uint32_t nCardId = vCardId[u];
        // The record whose first die is number 0 on the card supplies the leading fields. If there
        // is none, the first record of the group does.
        const qktools_dev_info_t* ptMaster = &tFirst;
        for (int nRec : vRec)
            if (ptDrvDevInfo[nRec].die_info[0].sys_cfg_sv.die_id_in_card == 0)
            {
                ptMaster = &ptDrvDevInfo[nRec];
                break;
            }
        // Relies on both layouts being identical up to die_info. It also brings in the driver's
        // dev_id and die_num, so the card's own values must be written after it.
        std::memcpy(static_cast<void*>(&tExt), ptMaster, offsetof(qktools_dev_info_t, die_info));

        const EBoardFamily eFamily = FamilyOf(tFirst);
        uint32_t nPlaced = 0;
        for (int nRec : vRec)
        {
            const qktools_dev_info_t& tRec = ptDrvDevInfo[nRec];
            // Read as signed, so that a negative die_num yields no dies instead of a huge count;
            // larger values are bounded to the entries the driver layout holds.
            const int32_t nDieNum = static_cast<int32_t>(tRec.die_num);
            const uint32_t nDies = nDieNum < 1 ? 0 : BoundedDieNum(static_cast<uint32_t>(nDieNum));
            for (uint32_t k = 0; k < nDies; ++k)
            {
                const uint32_t nInCard = tRec.die_info[k].sys_cfg_sv.die_id_in_card;
                // A position of 0 may just mean that none was given, so the index within the
                // record decides: entry 1 with position 0 goes to slot 1, while entry 0 with
                // position 2 goes to slot 2.
                const uint32_t nPos = nInCard != 0 ? nInCard : k;
                LOG_PRINT(DEBUG, "real_die_pos = %d, subDieIndex = %d, die_id_in_card = %d .\n", static_cast<int>(nPos),
                          static_cast<int>(k), static_cast<int>(nInCard));
                if (nPos >= QK_EXT_MAX_DIE)
                {
                    LOG_PRINT(ERROR, "die position %u outside 0..%u, die skipped\n", nPos, QK_EXT_MAX_DIE - 1);
                    continue;
                }
                PlaceDie(tExt, nPos, tRec, k, nCardId, eFamily);
                ++nPlaced;
            }
        }
        // Replaces the count of a single record with that of the whole card: two records of two
        // dies each give 4. CDevice::Init stops its walk after this many present dies.
        tExt.die_num = nPlaced;
        tExt.multi_record = vRec.size() == 1 ? 0 : 1;
        tExt.ext_dev_id = nCardId;
        tExt.dev_id = nCardId;
        // The tail comes from the first record of the group, even where the leading fields came
        // from another one.
        std::memcpy(reinterpret_cast<unsigned char*>(&tExt) + kTailFrom + QK_EXT_TAIL_SHIFT,
                    reinterpret_cast<const unsigned char*>(&tFirst) + kTailFrom, kTailLen);
        tExt.pci_state = tFirst.pci_state;
        *pnDieNum += nPlaced;
    }
    return 0;
}

// Groups by unid, but splits a group when a second card turns up under the same unid. The table is
// emptied first, so a failed call does not leave the cards of an earlier parse behind.
int ParseAicInfo(const qktools_dev_info_t* ptDrvDevInfo, T_AIC_TABLE* ptAicTable, int nCount, uint32_t nFirstCardId)
{
    if (!ptDrvDevInfo || !ptAicTable)
        return -1;
    T_AIC_TABLE& tTable = *ptAicTable;
    tTable.aic_num = tTable.reserved = tTable.pf_num = tTable.vf_num = tTable.dev_fn_num = 0;
    tTable.aic_info.clear();

    std::map<std::string, size_t> mKey;
    std::vector<std::vector<int>> vGroup;
    std::vector<bool> vFirstFn;
    bool bKw100Seen = false;
    uint32_t nLastCardId = 0;
    uint32_t nKxRecords = 0;
    for (int i = 0; i < nCount; ++i)
    {
        const qktools_dev_info_t& tRec = ptDrvDevInfo[i];
        if (FamilyOf(tRec) == EBoardFamily::KW100)
        {
            bKw100Seen = true;
            continue;
        }
        // Balanced at the end against the records placed and skipped: of 5 records with one
        // lacking a slot, 4 + 1 = 5 and the call succeeds.
        ++nKxRecords;
        const std::string strUnid = FieldText(tRec.unid);
        // Physical function 0 serves as the sign that a card begins; a card is expected to have
        // just one in package 0.
        const bool bFirstFn = tRec.sys_cfg.pfn == 0 && tRec.sys_cfg.vf_active == 0;
        const auto it = mKey.find(strUnid);
        if (it == mKey.end())
        {
            mKey[strUnid] = vGroup.size();
            vGroup.emplace_back();
            vFirstFn.push_back(bFirstFn);
            if (bFirstFn)
                nLastCardId = tRec.pci_bus.card_id;
        }
        else if (bFirstFn && tRec.sys_cfg.pkg_id == 0)
        {
            if (vFirstFn[it->second])
            {
                std::printf("[Warning] The SN '%s' of the phsical card which has DevId '%u' is repeated,please check if "
                            "inventory information is correct.\n",
                            strUnid.c_str(), static_cast<uint32_t>(tRec.dev_id));
                std::fflush(stdout);
                if (tRec.pci_bus.card_id == nLastCardId)
                    LOG_PRINT(ERROR, "[Warning] Can not distinguish the physical cards to which logical devices belong "
                                     "by SN or card id\n");
                // Points the unid at the new group, so the records that follow go there too. With
                // one unid throughout and all in package 0, functions 0, 1, 0, 1 become the groups
                // {0, 1} and {2, 3}. This works only if the records of one card come before those
                // of the next.
                it->second = vGroup.size();
                vGroup.emplace_back();
                vFirstFn.push_back(false);
                nLastCardId = tRec.pci_bus.card_id;
            }
            else
            {
                vFirstFn[it->second] = true;
            }
        }
        vGroup[mKey[strUnid]].push_back(i);
    }

    tTable.aic_num = static_cast<uint32_t>(vGroup.size());
    if (vGroup.empty())
    {
        if (bKw100Seen)
        {
            // A host with only KW100-family cards is no failure: the table stays empty and the
            // result is 0.
            LOG_PRINT(DEBUG, "KW100 do not need to parse device information\n");
            return 0;
        }
        LOG_PRINT(ERROR, "Parse device information failed\n");
        return -1;
    }
    // Sized once before filling, since the loop below holds references into the vector; the new
    // entries start with all counters at zero.
    tTable.aic_info.resize(vGroup.size());
    LOG_PRINT(DEBUG, "aic_info,size is: %zu, sizeof aic_info is : %zu\n", tTable.aic_info.size(), sizeof(T_AIC_INFO));

    uint32_t nSkipped = 0;
    for (size_t u = 0; u < vGroup.size(); ++u)
    {
        T_AIC_INFO& tCard = tTable.aic_info[u];
        const uint32_t nCard = nFirstCardId + static_cast<uint32_t>(u);
        if (vGroup[u].empty())
        {
            LOG_PRINT(DEBUG, "Device info error\n");
            continue;
        }
        LOG_PRINT(DEBUG, "Device fn number is %zu\n", vGroup[u].size());
        bool abPkgSeen[QK_AIC_MAX_PKG] = {};
        for (int nRec : vGroup[u])
        {
            const qktools_dev_info_t& tRec = ptDrvDevInfo[nRec];
            const uint32_t p = tRec.sys_cfg.pkg_id, f = tRec.sys_cfg.pfn, v = tRec.sys_cfg.vfn;
            const bool bPf = tRec.sys_cfg.vf_active == 0;
            // The vf number is checked only for virtual functions, as a physical one does not use
            // it as an index. Package 1, function 2, active vf 3 lands in pkg[1].fn[2].vf[3].
            if (p >= QK_AIC_MAX_PKG || f >= QK_AIC_MAX_FN || (!bPf && v >= QK_AIC_MAX_VF))
            {
                const uint32_t nDevId = tRec.dev_id;
                LOG_PRINT(ERROR, "dev %u: package %u, function %u, vf %u has no slot, record skipped\n", nDevId, p, f,
                          v);
                // The card keeps its entry even if all its records end up here; its pkg_num is
                // then 0.
                ++nSkipped;
                continue;
            }
            T_PKG_INFO& tPkg = tCard.pkg[p];
            T_FN_INFO& tFn = tPkg.fn[f];
            T_FN_DEV_INFO& tEntry = bPf ? tFn.pf : tFn.vf[v];
            // Allocated without being cleared, so the copy and the memset below must together
            // cover the whole record. CDevice later shares this record instead of copying it.
            tEntry.dev_info = std::make_shared_for_overwrite<qktools_dev_info_t>();
            auto* pbEntry = reinterpret_cast<unsigned char*>(tEntry.dev_info.get());
            std::memcpy(pbEntry, &tRec, QK_DEV_INFO_DEFINED);
            std::memset(pbEntry + QK_DEV_INFO_DEFINED, 0, sizeof(qktools_dev_info_t) - QK_DEV_INFO_DEFINED);
            OverlayFieldText(tEntry.dev_info->die_info[0].die_pcie_slot, FieldText(tRec.pcie_slot));
            // The card's id goes into every die, so that a die is found under the id its
            // device is known by (the die word's device bits stay the driver's own number).
            for (qktools_die_info_t& tDie : tEntry.dev_info->die_info)
            {
                tDie.die_dev_id = nCard;
                tDie.die_board_type = BoardTypeOf(EBoardFamily::KX100);
            }
            tEntry.present = 1;
            tEntry.aic_id = nCard;
            if (bPf)
            {
                tFn.aic_id = nCard;
                ++tPkg.pf_num;
                ++tCard.pf_num;
                ++tTable.pf_num;
            }
            else
            {
                ++tFn.vf_num;
                tFn.has_vf = 1;
                ++tPkg.vf_num;
                ++tCard.vf_num;
                ++tTable.vf_num;
            }
            ++tPkg.dev_fn_num;
            ++tCard.dev_fn_num;
            ++tTable.dev_fn_num;
            tPkg.pkg_id = p;
            tPkg.aic_id = nCard;
            abPkgSeen[p] = true;
        }
        // Counts distinct packages, not functions: records in packages 0, 0 and 2 give 2.
        tCard.pkg_num = 0;
        for (bool b : abPkgSeen)
            tCard.pkg_num += b ? 1 : 0;
        LOG_PRINT(DEBUG, "Get package number is : %d\n", static_cast<int>(tCard.pkg_num));
        tCard.aic_id = nCard;
    }
    // Records without a slot were reported above; they must not fail the cards they left.
    if (tTable.dev_fn_num + nSkipped != nKxRecords)
    {
        LOG_PRINT(DEBUG, "Device informatopn parse failed,dev_fn_num is %d, all dev number is: %d\n",
                  static_cast<int>(tTable.dev_fn_num), static_cast<int>(nKxRecords));
        return -1;
    }
    return 0;
}

} // namespace qktools
