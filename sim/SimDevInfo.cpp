/*
 * Builds the device records and the base information that the simulated driver hands out, and
 * answers the requests for them. The records are made afresh from the configuration for each
 * request: CardFunctions lists the PCI functions of a card, and BuildRecord fills one record in
 * the current layout per function. Older driver generations get those same records converted by
 * ToSecondLayout or ToOldestLayout, so the values have one source. The position of a function in
 * the CardFunctions list names its nodes, and StatCardNode walks the same list to find them again.
 */
#include "SimDevInfo.h"
#include "SimPerfCounters.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "SimJson.h"
#include "SimRequest.h"
#include "driver/CardModel.h"
#include "driver/DevInfoConvert.h"
#include "driver/FieldText.h"
#include "log/TextUtil.h"

namespace qktools::sim {

namespace {

using rapidjson::Value;

constexpr uint32_t kKw100PciId = (0x0200u << 16) | 0xF1A5u;
constexpr uint32_t kKx100PciId = (0x0204u << 16) | 0xF1A5u;
constexpr uint64_t kDefaultCardDdrSize = 0x800000000ULL;   // 32 GiB, one of the vGPU profile sizes

bool IsKx100(const T_SIM_CARD& tCard) { return tCard.eFamily == EBoardFamily::KX100; }

/// The card's per-die codes for its work mode (a name or an index into its model's modes).
std::string WorkModeCodes(const T_SIM_CARD& tCard, const Value* pJson)
{
    const int nDies = static_cast<int>(tCard.nDies);
    // A mode name in the card's JSON wins. Without one, nWorkMode picks a name from the table row
    // whose name matches the card type, ignoring case.
    std::string strMode = JsonStr(pJson, "work_mode", "");
    if (strMode.empty())
    {
        for (const T_CARD_TYPE_INFO& tRow : gCardTypeTable)
        {
            if (StrEqualNoCase(tRow.name, tCard.strCardType))
            {
                // An index above 15 is read as 15, so work_mode 40 takes the name in modes[15].
                const uint32_t nIndex = std::min<uint32_t>(tCard.nWorkMode, 15);
                strMode = tRow.modes[nIndex].mode_name;
                break;
            }
        }
    }
    const char* pcCodes = GetCardBboxType(nDies, strMode.c_str(), tCard.strCardType.c_str());
    std::string strCodes = (pcCodes && std::strcmp(pcCodes, "Unknown") != 0) ? pcCodes : "";
    // No answer, "Unknown" and a text too short for the dies all fall back to "A001" per die. With
    // two dies, 8 characters are needed, so a lone 4-character code is replaced by "A001A001".
    if (strCodes.size() < 4 * tCard.nDies)
    {
        strCodes.clear();
        for (uint32_t d = 0; d < tCard.nDies; ++d)
            strCodes += "A001";
    }
    // The result has exactly four characters per die. BuildRecord relies on that when it cuts out
    // the code of die n at 4 * n, since substr throws when it starts past the end.
    return strCodes.substr(0, 4 * tCard.nDies);
}

bool AllBytesAre(const uint8_t* pb, size_t n, uint8_t b)
{
    return std::all_of(pb, pb + n, [b](uint8_t x) { return x == b; });
}

// Writes no terminator and leaves the rest of the field as it was, so callers clear the block
// first. A text that fills the room ends without a zero byte.
void PutText(uint8_t* pb, size_t nRoom, const std::string& str)
{
    std::memcpy(pb, str.data(), Utf8CutLength(str, nRoom));
}

/// Main-board inventory: "Inventory", three bytes, then model name, HW version, serial.
void WriteTlvInventory(uint8_t* pb, const std::string& strModel, const std::string& strSerial)
{
    std::memset(pb, 0, 256);
    std::memcpy(pb, "Inventory", 9);
    // The nine letters of "Inventory" and three zero bytes end here.
    size_t nAt = 12;
    // Entries are packed without padding, so their places depend on the lengths before them. With
    // a five-byte model the entries start at 12, 19 and 25. The longest case ends at 12 + 3 * (2 +
    // 32) = 114, well inside the 256 bytes cleared above.
    for (const std::string& str : {strModel, std::string("V1.0"), strSerial})
    {
        const size_t n = Utf8CutLength(str, 32);
        pb[nAt++] = 0x01;
        // An empty text still gets its entry, with length 0, so the serial stays the third entry
        // whatever the model is.
        pb[nAt++] = static_cast<uint8_t>(n);
        std::memcpy(pb + nAt, str.data(), n);
        nAt += n;
    }
}

/// A die's flash inventory in the fixed layout.
void WriteFlashInventory(uint8_t* pb, const std::string& strModel, const std::string& strSerial,
                         const std::string& strCodes)
{
    // Clears the gaps between the fields and the tails that PutText leaves untouched.
    std::memset(pb, 0, 112);
    std::memcpy(pb, "V2", 2);
    PutText(pb + 4, 16, strModel);
    PutText(pb + 20, 8, "A0");
    PutText(pb + 28, 16, "QKSIM");
    PutText(pb + 44, 16, strModel + "-PN");
    // A card without a serial shows 0xFF bytes, as erased flash does, and not an empty text.
    if (strSerial.empty())
        std::memset(pb + 60, 0xFF, 16);
    else
        PutText(pb + 60, 16, strSerial);
    PutText(pb + 76, 8, "20260101");
    // Holds the codes of the card's dies in a row, four characters each; the 16 bytes have room
    // for four of them.
    PutText(pb + 92, 16, strCodes);
}

/// The 112-byte flash inventory of a record's die 0 as older drivers hand it over: from the
/// dies' model, serial and codes, in file version "V2" or the shorter "V1" layout.
void FlashBlockOf(const qktools_dev_info_t& tRec, const std::string& strVersion, uint8_t* pb)
{
    const qktools_die_info_t& tDie0 = tRec.die_info[0];
    // Four 0xFF bytes cannot start a written inventory, which begins with "V2" or "Inventory", so
    // they are enough to tell an unburned flash.
    if (AllBytesAre(tDie0.spi_buf, 4, 0xFF))   // an unburned flash stays unburned
    {
        std::memset(pb, 0xFF, 112);
        return;
    }
    // Model and serial are read from the record and not from the configuration, so a record_patch
    // on these fields also shows in the flash block.
    const std::string strModel = FieldText(tDie0.card_type), strSerial = FieldText(tDie0.product_sn);
    // The short layout carries no codes and gives the model 8 bytes instead of 16. A version text
    // other than "V1" gets the "V2" layout.
    if (strVersion == "V1")
    {
        std::memset(pb, 0, 112);
        std::memcpy(pb, "V1", 2);
        PutText(pb + 4, 8, strModel);
        PutText(pb + 52, 16, strSerial);
        return;
    }
    std::string strCodes;
    const uint32_t nDieNum = tRec.die_num;
    // die_num comes from the record, where a patch may have changed it, so the array size bounds
    // the loop as well.
    for (uint32_t k = 0; k < nDieNum && k < QK_MAX_DIE; ++k)
        strCodes += FieldText(tRec.die_info[k].bbox_type).substr(0, 4);
    WriteFlashInventory(pb, strModel, strSerial, strCodes);
}

void ApplyPatches(qktools_dev_info_t& tRec, const Value* pJson)
{
    const Value* pPatches = JsonMember(pJson, "record_patch");
    if (!pPatches || !pPatches->IsArray())
        return;
    auto* pb = reinterpret_cast<uint8_t*>(&tRec);
    for (const Value& oPatch : pPatches->GetArray())
    {
        // A missing offset becomes the slot size, which fails the range check below, so such an
        // entry is skipped.
        const uint64_t nOffset = JsonNum(&oPatch, "offset").value_or(QK_DEV_INFO_SLOT);
        const uint64_t nValue = JsonNum(&oPatch, "value").value_or(0);
        const uint64_t nSize = JsonNum(&oPatch, "size").value_or(4);
        // An entry that is refused does not stop the ones after it.
        if ((nSize != 1 && nSize != 4) || nOffset + nSize > QK_DEV_INFO_SLOT)
            continue;
        const uint32_t n32 = static_cast<uint32_t>(nValue);
        // On a little-endian host a size of 1 stores the low byte: value 0x1FF writes 0xFF.
        std::memcpy(pb + nOffset, &n32, nSize);
    }
}

void SetNode(node_base_info& tNode, const std::string& strName, uint32_t nMajor, uint32_t nMinor)
{
    SetFieldText(tNode.name, strName);
    tNode.majormin = MakeMajorMin(nMajor, nMinor);
}

// Used both for the name in the record and for the lookup in StatCardNode, so the two agree:
// device 2, function 1 is "qkctl2_1".
std::string CtrlNodeName(uint32_t nDevId, uint32_t nFn) { return "qkctl" + std::to_string(nDevId) + "_" + std::to_string(nFn); }

// nFn is the position in the CardFunctions list, not the PCI function number in tFn. On a vf_only
// card with one PF, the first VF has nFn 0 but PCI function 1.
void BuildRecord(qktools_dev_info_t& tRec, const CSimConfig& oCfg, size_t nCard, uint32_t nFn, const T_SIM_FUNCTION& tFn)
{
    const T_SIM_CARD& tCard = oCfg.Cards()[nCard];
    const Value* pJson = CardJson(oCfg, nCard);
    const bool bKx = IsKx100(tCard);
    const std::string strCodes = WorkModeCodes(tCard, pJson);
    const bool bFlashBurned = JsonBool(pJson, "flash", true);

    tRec.dev_id = tCard.nDevId;   // tRec comes zeroed
    SetFieldText(tRec.pcie_slot, tFn.Address());
    SetFieldText(tRec.card_type, JsonStr(pJson, "driver_card_type", ""));
    SetFieldText(tRec.unid, JsonStr(pJson, "unid", ""));   // the serial the driver reports, when given
    tRec.pciid.val = bKx ? kKx100PciId : kKw100PciId;
    tRec.pcisubid.val = tRec.pciid.val;
    // Sixteen minors per device id leave room for the eight functions a card can have, so cards
    // with different ids do not collide: device 3, function 2 gets 50.
    const uint32_t nNodeMinor = tCard.nDevId * 16 + nFn;
    SetNode(tRec.node_kchar, "qk" + std::to_string(tCard.nDevId) + "_" + std::to_string(nFn), 320, nNodeMinor);
    SetNode(tRec.node_tools, "qktools", 322, 0);
    // The defaults for major and minor are repeated in StatCardNode. Both places must change
    // together, or the node's stat result no longer fits the record.
    const uint32_t nCtrlMajor = static_cast<uint32_t>(JsonNum(pJson, "ctrl_major").value_or(NODE_CTL_MAJOR_VERSION));
    const uint32_t nCtrlMinor = static_cast<uint32_t>(JsonNum(pJson, "ctrl_minor").value_or(nNodeMinor));
    SetNode(tRec.node_ctrl, CtrlNodeName(tCard.nDevId, nFn), nCtrlMajor, nCtrlMinor);
    SetNode(tRec.node_version, "qkver" + std::to_string(tCard.nDevId) + "_" + std::to_string(nFn), 323, nNodeMinor);
    tRec.cap.ai_cap = 1;
    tRec.cap.video_cap = 1;

    uint32_t nDie = 0;
    // nDie counts within this card and picks the record slot, while nSeq counts over the host and
    // names the nodes, so two cards do not share a die node.
    for (const T_SIM_DIE& tSimDie : oCfg.Dies())
    {
        if (tSimDie.nCard != nCard || nDie >= QK_MAX_DIE)
            continue;
        qktools_die_info_t& tDie = tRec.die_info[nDie];
        tDie.die_index = tSimDie.nDieIndex;
        const std::string strSeq = std::to_string(tSimDie.nSeq);
        SetNode(tDie.node_qkcc, "qkcc" + strSeq, 324, tSimDie.nSeq);
        // 226 is the major number of Linux DRM devices, whose render nodes start at minor 128: the
        // die with nSeq 3 gets 131.
        SetNode(tDie.node_render, "qkrender" + strSeq, 226, 128 + tSimDie.nSeq);
        SetNode(tDie.node_video, "qkvideo" + strSeq, 325, tSimDie.nSeq);
        SetFieldText(tDie.bbox_type, strCodes.substr(4 * nDie, 4));
        // A KX100 card has its inventory on die 0 alone, and its other dies keep a zeroed buffer.
        // On other cards each die has a flash of its own, filled with 0xFF when "flash" is false.
        if (bKx && nDie == 0)
            WriteTlvInventory(tDie.spi_buf, tCard.strCardType, tCard.strSerial);
        else if (!bKx && bFlashBurned)
            WriteFlashInventory(tDie.spi_buf, tCard.strCardType, tCard.strSerial, strCodes);
        else if (!bKx)
            std::memset(tDie.spi_buf, 0xFF, sizeof tDie.spi_buf);
        tDie.pcie_nls = 3;
        tDie.pcie_nlw = 16;
        SetFieldText(tDie.fw_ver[0], JsonStr(pJson, "fw_version", "1.8.0"));
        SetFieldText(tDie.fw_ver[9], "3.6.2");
        SetFieldText(tDie.card_type, tCard.strCardType);
        SetFieldText(tDie.product_sn, tCard.strSerial);
        tDie.sys_cfg_sv.die_id_in_card = nDie;
        tDie.pcie_nls_die2die = 3;
        tDie.pcie_nlw_die2die = 8;
        tDie.odsp_bitmap = PerfSettings(oCfg, tSimDie).nOdspBitmap;
        ++nDie;
    }
    // Counts the dies actually filled in, so die_info is valid from 0 to die_num - 1 before
    // patches are applied.
    tRec.die_num = nDie;

    tRec.dev_vfpf_flag.is_physfn = tFn.bVf ? 0 : 1;
    tRec.dev_vfpf_flag.is_virtfn = tFn.bVf ? 1 : 0;
    tRec.sriov_number.dev_id = tCard.nDevId;
    tRec.sriov_number.sriov_num = tCard.nSriovNum;
    SetFieldText(tRec.fw_ver[0], "1.8.0");
    SetFieldText(tRec.fw_ver[15], "3.6.2");
    // The usual Linux devfn packing, with the device above the three function bits: device 1,
    // function 2 gives 10.
    tRec.sys_cfg.devfn = static_cast<uint8_t>(tFn.nDevice << 3 | tFn.nFunction);
    tRec.sys_cfg.pfn = static_cast<uint8_t>(tFn.nPf);
    tRec.sys_cfg.vfn = static_cast<uint8_t>(tFn.nVf);
    tRec.sys_cfg.vf_active = tFn.bVf ? 1 : 0;
    tRec.sys_cfg.card_id = static_cast<uint32_t>(nCard);
    tRec.sys_cfg.total_pf_per_card = static_cast<uint8_t>(std::max<uint32_t>(tCard.nPciFunctions, 1));
    tRec.sys_cfg.total_vf_per_pf = static_cast<uint8_t>(tCard.nVfs);
    tRec.pci_bus.number = static_cast<uint8_t>(tFn.nBus);
    tRec.pci_bus.card_id = static_cast<uint32_t>(nCard);
    tRec.board_type = BoardTypeOf(bKx ? EBoardFamily::KX100 : EBoardFamily::KW100);
    tRec.pci_state = tCard.nCardStatus;
    tRec.board_physical_id = static_cast<int64_t>(nCard);
    tRec.ddr_info.card_ddr_size = JsonNum(pJson, "ddr_size").value_or(kDefaultCardDdrSize);

    if (!bKx)
    {
        // Just the two texts tested below write anything; a different one leaves the buffer
        // zeroed, as "flash" does.
        const std::string strInventory = JsonStr(pJson, "inventory", "tlv");
        if (strInventory == "unburned")
            std::memset(tRec.mb_spi_buf, 0xFF, sizeof tRec.mb_spi_buf);
        else if (strInventory == "tlv")
            WriteTlvInventory(tRec.mb_spi_buf, tCard.strCardType, tCard.strSerial);
        // "flash": all zero, the card model comes from die 0's flash
    }
    // Runs last so that a patch wins over every value set above. The older layouts are converted
    // from the patched record and carry the change where they have the field.
    ApplyPatches(tRec, pJson);
}

} // namespace

// The masks hold the parts to their PCI widths of 8, 5 and 3 bits. Card 0's first physical
// function on device 0 reads "0000:10:00.0".
std::string T_SIM_FUNCTION::Address() const
{
    char ac[32];
    std::snprintf(ac, sizeof ac, "0000:%02x:%02x.%u", nBus & 0xFF, nDevice & 0x1F, nFunction & 0x7);
    return ac;
}

T_SIM_FUNCTION CardFunction(const CSimConfig& oCfg, size_t nCard, uint32_t nPf, uint32_t nVf, bool bVf)
{
    // One bus per card; the PFs take the first function numbers, the VFs follow them.
    const uint32_t nPfs = std::max<uint32_t>(oCfg.Cards()[nCard].nPciFunctions, 1);
    T_SIM_FUNCTION t;
    t.nPf = nPf;
    t.nVf = nVf;
    t.bVf = bVf;
    t.nBus = QK_SIM_FIRST_BUS + static_cast<uint32_t>(nCard);
    // With two PFs, VF 0 becomes function 2 and VF 1 function 3. CSimConfig::Refresh has already
    // refused cards whose PFs and VFs exceed the function numbers.
    t.nFunction = bVf ? nPfs + nVf : nPf;
    return t;
}

std::vector<T_SIM_FUNCTION> CardFunctions(const CSimConfig& oCfg, size_t nCard)
{
    const T_SIM_CARD& tCard = oCfg.Cards()[nCard];
    std::vector<T_SIM_FUNCTION> v;
    // Cards of the other family show one physical function, whatever pci_functions and vfs say.
    if (!IsKx100(tCard))
    {
        v.push_back(CardFunction(oCfg, nCard, 0, 0, false));
        return v;
    }
    // vf_only hides the physical functions, but it is ignored on a card without VFs, which would
    // otherwise vanish from the host.
    if (!JsonBool(CardJson(oCfg, nCard), "vf_only", false) || tCard.nVfs == 0)
        for (uint32_t p = 0; p < std::max<uint32_t>(tCard.nPciFunctions, 1); ++p)
            v.push_back(CardFunction(oCfg, nCard, p, 0, false));
    // VFs come after the PFs, and all belong to PF 0. Changing this order would renumber the
    // nodes, since the list position goes into their names and minors.
    for (uint32_t k = 0; k < tCard.nVfs; ++k)
        v.push_back(CardFunction(oCfg, nCard, 0, k, true));
    return v;
}

ESimInterface DriverInterface(const CSimConfig& oCfg)
{
    const std::string str = JsonStr(&oCfg.Doc(), "driver_interface", "current");
    if (str == "second")
        return ESimInterface::Second;
    if (str == "oldest")
        return ESimInterface::Oldest;
    // A text that is not known counts as the current interface.
    return ESimInterface::Current;
}

std::vector<qktools_dev_info_t> BuildDevInfoRecords(const CSimConfig& oCfg)
{
    std::vector<qktools_dev_info_t> v;
    v.reserve(DeviceRecordCount(oCfg));   // records are large: no copy on growth
    for (size_t c = 0; c < oCfg.Cards().size(); ++c)
    {
        const std::vector<T_SIM_FUNCTION> vFn = CardFunctions(oCfg, c);
        for (uint32_t f = 0; f < vFn.size(); ++f)
        {
            // emplace_back without arguments value-initializes the record, which gives BuildRecord
            // the zeroed memory it counts on.
            v.emplace_back();
            BuildRecord(v.back(), oCfg, c, f, vFn[f]);
        }
    }
    return v;
}

// Counts through CardFunctions, the same list BuildDevInfoRecords walks, so the count and the
// number of records cannot drift apart.
uint32_t DeviceRecordCount(const CSimConfig& oCfg)
{
    uint32_t n = 0;
    for (size_t c = 0; c < oCfg.Cards().size(); ++c)
        n += static_cast<uint32_t>(CardFunctions(oCfg, c).size());
    return n;
}

void ToSecondLayout(const qktools_dev_info_t& tRec, qktools_v15_dev_info_t& tOut)
{
    std::memset(&tOut, 0, sizeof tOut);
    // Bytes 0-583 (identity to die_num) are laid out alike in both generations.
    std::memcpy(&tOut, &tRec, offsetof(qktools_dev_info_t, die_info));
    // Read into a local and bounded by QK_MAX_DIE below, as a patched die_num may exceed the
    // array.
    const uint32_t nDieNum = tRec.die_num;
    // Each die is given the same flash block, which FlashBlockOf builds from die 0 and the codes
    // of the card's dies.
    for (uint32_t d = 0; d < nDieNum && d < QK_MAX_DIE; ++d)
    {
        const qktools_die_info_t& tDie = tRec.die_info[d];
        qktools_v15_die_info_t& t = tOut.die_info[d];
        t.die_index = tDie.die_index;
        t.node_qkcc = tDie.node_qkcc;
        t.node_render = tDie.node_render;
        t.node_video = tDie.node_video;
        std::memcpy(t.bbox_type, tDie.bbox_type, sizeof t.bbox_type);
        // Drivers of this generation carry the flash layout for every family.
        FlashBlockOf(tRec, "V2", t.spi_buf);
        std::memcpy(t.fw_ver, tDie.fw_ver, sizeof t.fw_ver);
        t.pcie_nls = tDie.pcie_nls;
        t.pcie_nlw = tDie.pcie_nlw;
    }
    // From die_info on the two layouts differ, so the remaining fields are copied by name and not
    // as a block.
    tOut.dev_vfpf_flag.is_physfn = tRec.dev_vfpf_flag.is_physfn;
    tOut.dev_vfpf_flag.is_virtfn = tRec.dev_vfpf_flag.is_virtfn;
    tOut.smcu_access_ddr_address_limit[0] = tRec.smcu_access_ddr_address_limit[0];
    tOut.smcu_access_ddr_address_limit[1] = tRec.smcu_access_ddr_address_limit[1];
    tOut.sriov_num = tRec.sriov_number.sriov_num;
}

void ToOldestLayout(const qktools_dev_info_t& tRec, qktools_v1_dev_info_t& tOut)
{
    std::memset(&tOut, 0, sizeof tOut);
    CopyIdentityFields(tOut, tRec);
    tOut.die_num = tRec.die_num;
    // Runs over all slots and not up to die_num; slots without a die are zero in the source unless
    // patched. Flash and firmware versions are not carried over here.
    for (uint32_t d = 0; d < QK_MAX_DIE; ++d)
    {
        const qktools_die_info_t& tDie = tRec.die_info[d];
        tOut.die_info[d].die_index = tDie.die_index;
        tOut.die_info[d].node_qkcc = tDie.node_qkcc;
        tOut.die_info[d].node_render = tDie.node_render;
        tOut.die_info[d].node_video = tDie.node_video;
        std::memcpy(tOut.die_info[d].bbox_type, tDie.bbox_type, sizeof tDie.bbox_type);
    }
}

// magic, device_info_size and tools_feature can be set in host.json, so a host can report values
// other than the defaults. max_num stays 0 and is left to HandleDevInfoAll.
qktools_base_info_t BuildBaseInfo(const CSimConfig& oCfg, uint32_t nCardChangeCount)
{
    qktools_base_info_t t{};
    const Value* pDoc = &oCfg.Doc();
    t.magic_number = static_cast<uint32_t>(JsonNum(pDoc, "magic").value_or(QKTOOLS_MAGIC_NUMBER));
    t.tools_ver_major = oCfg.DriverVersion()[0];
    t.tools_ver_middle = oCfg.DriverVersion()[1];
    t.tools_ver_minor = oCfg.DriverVersion()[2];
    t.device_info_size = static_cast<uint32_t>(JsonNum(pDoc, "device_info_size").value_or(QK_DEV_INFO_SLOT));
    t.card_change_count = nCardChangeCount;
    t.tools_feature = static_cast<uint32_t>(JsonNum(pDoc, "tools_feature").value_or(3));
    t.tools_capability = oCfg.Capability();
    return t;
}

// False means either that no card has a node of this name or that its card is marked
// ctrl_node_missing. pstStat is written only on success.
bool StatCardNode(const CSimConfig& oCfg, const std::string& strName, struct stat* pstStat)
{
    for (size_t c = 0; c < oCfg.Cards().size(); ++c)
    {
        const T_SIM_CARD& tCard = oCfg.Cards()[c];
        const Value* pJson = CardJson(oCfg, c);
        const size_t nFns = CardFunctions(oCfg, c).size();
        for (uint32_t f = 0; f < nFns; ++f)
        {
            if (CtrlNodeName(tCard.nDevId, f) != strName)
                continue;
            if (JsonBool(pJson, "ctrl_node_missing", false))
                return false;
            // The minor normally equals the one in the record; ctrl_stat_minor overrides it here
            // alone, which makes the node disagree with the record.
            const uint32_t nRecMinor = static_cast<uint32_t>(JsonNum(pJson, "ctrl_minor").value_or(tCard.nDevId * 16 + f));
            const uint32_t nMajor = static_cast<uint32_t>(JsonNum(pJson, "ctrl_major").value_or(NODE_CTL_MAJOR_VERSION));
            const uint32_t nMinor = static_cast<uint32_t>(JsonNum(pJson, "ctrl_stat_minor").value_or(nRecMinor));
            std::memset(pstStat, 0, sizeof *pstStat);
            pstStat->st_mode = S_IFCHR | 0660;
            pstStat->st_rdev = makedev(nMajor, nMinor);
            pstStat->st_nlink = 1;
            return true;
        }
    }
    return false;
}

int HandleBaseInfo(CSimRequest& oReq)
{
    // ENOTTY is what Linux answers for an ioctl the driver does not know, so to the caller this
    // generation lacks the request.
    if (DriverInterface(oReq.Config()) != ESimInterface::Current)
        return -ENOTTY;
    qktools_ioctl_arg_t tArg;
    if (const int nRet = oReq.LoadArg(tArg); nRet != 0)
        return nRet;
    oReq.NoteArg(tArg);
    // A buffer too small for the whole block is refused before anything is written to it.
    if (tArg.output_length < sizeof(qktools_base_info_t))
        return -EINVAL;
    const qktools_base_info_t tBase = BuildBaseInfo(oReq.Config(), oReq.Host().CardChangeCount());
    return CSimRequest::ToUser(tArg.output_address, &tBase, sizeof tBase);
}

int HandleDevInfoAll(CSimRequest& oReq)
{
    const ESimInterface eIf = DriverInterface(oReq.Config());
    if (eIf == ESimInterface::Oldest)
        return -ENOTTY;
    qktools_ioctl_arg_t tArg;
    if (const int nRet = oReq.LoadArg(tArg); nRet != 0)
        return nRet;
    oReq.NoteArg(tArg);
    const std::vector<qktools_dev_info_t> vRec = BuildDevInfoRecords(oReq.Config());
    const qktools_base_info_t tBase = BuildBaseInfo(oReq.Config(), oReq.Host().CardChangeCount());
    // Must come before the subtraction below, which would wrap to a huge room for a shorter
    // buffer. The first 256 bytes are counted as the header.
    if (tArg.output_length < 256)
        return -EINVAL;
    // The caller's room, as any driver would bound it: the output length, and max_num for the current form.
    const uint64_t nRoom = tArg.output_length - 256;

    uint32_t nWritten = 0;
    // The older record form also serves the current interface when kind is not 0, so the else
    // branch is not for the second generation alone.
    if (eIf == ESimInterface::Current && tArg.kind == 0)
    {
        qktools_v2_output_t tOut;
        // The caller's header is read first because it holds the address for the records and the
        // max_num limit.
        if (const int nRet = CSimRequest::FromUser(&tOut, tArg.output_address, sizeof tOut); nRet != 0)
            return nRet;
        const uint32_t nMax = tOut.base_info.max_num;
        for (const qktools_dev_info_t& tRec : vRec)
        {
            // Stops before a record that would not fit whole: room for two and a half slots yields
            // two records. The 1ULL makes the sum and product 64 bits wide, so they cannot wrap at
            // 32.
            if (nWritten >= nMax || (nWritten + 1ULL) * QK_DEV_INFO_SLOT > nRoom)
                break;
            // Records are placed by the slot size, not by sizeof tRec, so a caller must step by
            // QK_DEV_INFO_SLOT too.
            if (const int nRet = CSimRequest::ToUser(tOut.dev_info_address + nWritten * uint64_t{QK_DEV_INFO_SLOT}, &tRec,
                                                     sizeof tRec);
                nRet != 0)
                return nRet;
            ++nWritten;
        }
        tOut.base_info = tBase;
        // The line above overwrote the caller's limit with 0, so it is put back before the block
        // is returned.
        tOut.base_info.max_num = nMax;
        if (const int nRet = CSimRequest::ToUser(tArg.output_address, &tOut.base_info, sizeof tOut.base_info); nRet != 0)
            return nRet;
    }
    else
    {
        qktools_v15_output_t tOut;
        if (const int nRet = CSimRequest::FromUser(&tOut, tArg.output_address, sizeof tOut); nRet != 0)
            return nRet;
        qktools_v15_dev_info_t tV15;
        for (const qktools_dev_info_t& tRec : vRec)
        {
            // This form has no max_num, so the room alone limits the number of records.
            if ((nWritten + 1ULL) * QK_V15_DEV_INFO_SIZE > nRoom)
                break;
            ToSecondLayout(tRec, tV15);
            if (const int nRet = CSimRequest::ToUser(tOut.dev_info_address + nWritten * uint64_t{QK_V15_DEV_INFO_SIZE},
                                                     &tV15, sizeof tV15);
                nRet != 0)
                return nRet;
            ++nWritten;
        }
        tOut.magic_number = tBase.magic_number;
        tOut.tools_ver_major = tBase.tools_ver_major;
        tOut.tools_ver_middle = tBase.tools_ver_middle;
        tOut.tools_ver_minor = tBase.tools_ver_minor;
        // Copies the bytes ahead of dev_info_address and leaves the caller's pointer untouched.
        // Header fields not set above go back as they came in.
        if (const int nRet = CSimRequest::ToUser(tArg.output_address, &tOut, offsetof(qktools_v15_output_t, dev_info_address));
            nRet != 0)
            return nRet;
    }
    // Stored last, so a copy that fails on the way returns before the count is updated. With too
    // little room the request still succeeds and count holds the smaller number.
    tArg.count = nWritten;
    return oReq.StoreArg(tArg);
}

namespace {

/// Where die firmware unit 4, the die's SPI flash, lies in card space (SimSmiFirmware.cpp maps
/// unit n at 0x1F00000000 + n x 16 MiB).
constexpr uint64_t kFlashUnitAt = 0x1F00000000ULL + 4 * (16ULL << 20);

// nDie doubles as loop counter and result: it is the die's slot in the returned record and means
// nothing when the result is null. Functions of one card share their dies, so the first such
// record is the one found.
const qktools_dev_info_t* RecordOfDie(const std::vector<qktools_dev_info_t>& vRec, uint32_t nDieIndex, uint32_t& nDie)
{
    for (const qktools_dev_info_t& tRec : vRec)
        for (nDie = 0; nDie < QK_MAX_DIE && nDie < tRec.die_num; ++nDie)
            if ((tRec.die_info[nDie].die_index & 0xFFFFFF) == (nDieIndex & 0xFFFFFF))
                return &tRec;
    return nullptr;
}

} // namespace

int AnswerDieVersions(CSimRequest& oReq, const T_SMI_IOCTL_TRANS_DATA& tBlock, const T_SIM_DIE& tDie)
{
    const std::vector<qktools_dev_info_t> vRec = BuildDevInfoRecords(oReq.Config());
    uint32_t nDie = 0;
    const qktools_dev_info_t* ptRec = RecordOfDie(vRec, tDie.nDieIndex, nDie);
    // Can happen although tDie is configured, when a record_patch has changed the die word in the
    // record.
    if (!ptRec)
        return -ENODEV;
    constexpr size_t kVersionBytes = 12 * 64;
    const uint32_t nSize = tBlock.output_buf.buf_size;
    // A buffer shorter than the 768 version bytes gets as many as it holds, not an error.
    return CSimRequest::ToUser(tBlock.output_buf.buf_addr, ptRec->die_info[nDie].fw_ver,
                               std::min<size_t>(nSize, kVersionBytes));
}

int HandleV1DevInfo(CSimRequest& oReq)
{
    // The caller sized its buffer by the device count of 0xA112, which counts these same records.
    const std::vector<qktools_dev_info_t> vRec = BuildDevInfoRecords(oReq.Config());
    // The argument is itself the address of the caller's buffer here, not of a
    // qktools_ioctl_arg_t, so no length comes with it.
    const uint64_t nBase = reinterpret_cast<uint64_t>(oReq.Arg());
    qktools_v1_dev_info_t tV1;
    for (size_t i = 0; i < vRec.size(); ++i)
    {
        // This generation reads a card's model from die 0's flash with a management message.
        const qktools_dev_info_t& tRec = vRec[i];
        if (const T_SIM_DIE* ptDie = oReq.Config().FindDie(tRec.die_info[0].die_index); ptDie && tRec.die_num > 0)
        {
            const T_SIM_CARD* ptCard = oReq.Config().FindCardByDevId(tRec.dev_id);
            // ptCard points into the Cards() vector, so subtracting its start gives the index that
            // CardJson needs.
            const size_t nCard = ptCard ? static_cast<size_t>(ptCard - oReq.Config().Cards().data()) : 0;
            uint8_t abFlash[112];
            FlashBlockOf(tRec, JsonStr(CardJson(oReq.Config(), nCard), "flash_version", "V2"), abFlash);
            // Puts the block where the caller will look for it, at 0x1F00000000 + 4 * 16 MiB =
            // 0x1F04000000 in card space. It is rewritten on each request, and again for further
            // functions of the same card.
            oReq.Host().WriteCard(*ptDie, kFlashUnitAt, abFlash, sizeof abFlash);
        }
        ToOldestLayout(vRec[i], tV1);
        if (const int nRet = CSimRequest::ToUser(nBase + QK_V1_RECORDS_AT + i * QK_V1_DEV_INFO_SIZE, &tV1, sizeof tV1);
            nRet != 0)
            return nRet;
    }
    return 0;
}

} // namespace qktools::sim
