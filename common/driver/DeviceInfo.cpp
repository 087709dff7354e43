/*
 * Reads card records from the driver and completes them before handing them on. The list function
 * asks for the base information first; its result decides whether records come through the current
 * reader, straight into the caller's slots, or through the second-layout reader, whose smaller
 * records are converted in a separate work area. Both readers fill in model, serial number and
 * work mode from the inventory blocks that arrive inside each record. After that, records without
 * a matching control node or with out-of-range positions are dropped and the rest closed up. The
 * outermost call turns exceptions and an empty list into an error result.
 */
#include "driver/DeviceInfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "driver/BaseInfo.h"
#include "driver/CardModel.h"
#include "driver/DevInfoConvert.h"
#include "driver/DriverProperty.h"
#include "driver/DriverRequest.h"
#include "driver/FieldText.h"
#include "driver/Inventory.h"
#include "driver/RuntimeGetters.h"
#include "driver/SysPort.h"
#include "log/LogManager.h"
#include "log/Owners.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

using WorkBuffer = MallocPtr<uint8_t>;

/// A zeroed work area of nSlots record slots; calloc leaves untouched pages unmapped.
WorkBuffer AllocSlots(int nSlots)
{
    // Null on failure, which each caller checks. The memory comes from calloc, so it is held in a
    // MallocPtr rather than a plain unique_ptr that would call delete.
    return WorkBuffer(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(nSlots), QK_DEV_INFO_SLOT)));
}

// Copies of the three init-block fields the current-layout reader needs, so the rest of the code
// handles ordinary strings instead of raw offsets.
struct T_PARAM_TEXTS
{
    std::string strCardType;
    std::string strBoardType;
    bool bLayoutFlag = false;
};

// T_DEV_PARAM is only declared here, so its fields are reached by byte offset. A null block is
// allowed: both texts stay empty and the flag false, which makes the request go out with kind 0.
T_PARAM_TEXTS ParamTexts(const T_DEV_PARAM* ptParam)
{
    T_PARAM_TEXTS t;
    if (!ptParam)
        return t;
    const auto* pb = reinterpret_cast<const uint8_t*>(ptParam);
    const auto fnText = [pb](uint32_t nAt) {
        const char* pc = reinterpret_cast<const char*>(pb + nAt);
        // strnlen stops at 31, so a field filled without a terminator still gives a bounded text
        // and the byte after it is not read.
        return std::string(pc, ::strnlen(pc, 31));
    };
    t.strCardType = fnText(QK_DEV_PARAM_CARD_TYPE_AT);
    t.strBoardType = fnText(QK_DEV_PARAM_BOARD_TYPE_AT);
    t.bLayoutFlag = pb[QK_DEV_PARAM_LAYOUT_FLAG_AT] != 0;
    return t;
}

// True for n = 0 as well. It serves to recognise blocks that hold nothing but one filler value,
// 0xFF or 0x00.
bool AllBytes(const uint8_t* pb, size_t n, uint8_t b)
{
    for (size_t i = 0; i < n; ++i)
        if (pb[i] != b)
            return false;
    return true;
}

/// Writes bytes over the start of a text field, never past it.
template <size_t N>
void OverlayBytes(char (&acField)[N], const void* pv, size_t n)
{
    // Just n bytes change and no terminator is added: "ABC" laid over a field holding "12345"
    // gives "ABC45". A length of 20 for a 16-byte field copies 16.
    std::memcpy(acField, pv, std::min(n, N));
}

/// Item 1 (model name) over card_type and item 3 (serial number) over unid, cut at the fields.
/// A block that does not parse leaves both as they were.
bool TakeTlvInventory(qktools_dev_info_t& tRec, const uint8_t* pbBlock)
{
    // Value-initialised, so an item the parser does not fill keeps length 0 and its overlay below
    // copies nothing. The record lives on the heap, and a failed allocation is reported by the
    // false result instead of an exception.
    std::unique_ptr<T_INVENTORY_RECORD> pInv(new (std::nothrow) T_INVENTORY_RECORD{});
    if (!pInv)
    {
        LOG_PRINT(ERROR, "eeprom data buffer malloc failed\n");
        return false;
    }
    // The parser's own result is not looked at; the item lengths alone decide what is taken over.
    // False from this method therefore means lack of memory, not an unreadable block.
    qktools_parse_inventory(pbBlock, pInv.get());
    OverlayBytes(tRec.card_type, pInv->item[1].value, pInv->item[1].length);
    OverlayBytes(tRec.unid, pInv->item[3].value, pInv->item[3].length);
    return true;
}

/// Serial number of a flash inventory: bytes 60-75, or "N/A" when they are all 0xFF.
void TakeFlashSerial(qktools_dev_info_t& tRec, const uint8_t* pbSpi)
{
    if (AllBytes(pbSpi + 60, 16, 0xFF))
        OverlayFieldText(tRec.unid, "N/A");
    else
        OverlayBytes(tRec.unid, pbSpi + 60, 16);
}

// Looks the mode up from die count, board codes and model, so it must run after bbox_type and
// card_type have their final texts. When the lookup gives null or an empty text, the mode already
// in the record stays.
void TakeWorkMode(qktools_dev_info_t& tRec)
{
    const std::string strBbox = FieldText(tRec.bbox_type);
    const std::string strCard = FieldText(tRec.card_type);
    const uint32_t nDieNum = tRec.die_num;
    const char* pcMode = GetCardWorkMode(static_cast<int>(nDieNum), strBbox.c_str(), strCard.c_str());
    if (pcMode && *pcMode)
        OverlayFieldText(tRec.bbox_mode, pcMode);
}

/// Completes card model, serial number, board-type codes and work mode of one record.
void ApplyCardTypeRule(qktools_dev_info_t& tRec, const T_PARAM_TEXTS& tParam, uint32_t nToolsFeature)
{
    // Die 0's flash block serves the whole card. It is read in two ways: as an item list for the
    // KX100 family, and at fixed offsets for the others, with the model at 4, the serial number at
    // 60 and the board codes at 92.
    uint8_t abSpi[sizeof tRec.die_info[0].spi_buf];
    std::memcpy(abSpi, tRec.die_info[0].spi_buf, sizeof abSpi);

    // A board type named in the init block overrides the one the driver reported, and is written
    // back into the record so later FamilyOf calls agree with it. With neither name given, the
    // driver's value decides.
    bool bKx100 = false;
    if (StrEqualNoCase(tParam.strBoardType, "KX100"))
    {
        tRec.board_type = BoardTypeOf(EBoardFamily::KX100);
        bKx100 = true;
    }
    else if (StrEqualNoCase(tParam.strBoardType, "KW100"))
        tRec.board_type = BoardTypeOf(EBoardFamily::KW100);
    else
        bKx100 = FamilyOf(tRec) == EBoardFamily::KX100;

    // KX100 records end here: their bbox_type, work mode, inv_card_type and die positions stay as
    // the driver delivered them.
    if (bKx100)
    {
        TakeTlvInventory(tRec, abSpi);
        return;
    }

    // The init block's card text counts only when it names a QK100 card; another text there is
    // ignored in the branches below.
    const bool bTextIsQk100 = qktools_is_qk100_card(tParam.strCardType.c_str());
    // The first 8 bytes of the main-board block pick the source. All 0xFF keeps the driver's texts
    // apart from a QK100 override, all 0x00 falls back to die 0's flash, and anything else is
    // parsed as an item list.
    if (AllBytes(tRec.mb_spi_buf, 8, 0xFF))
    {
        if (bTextIsQk100)
            OverlayFieldText(tRec.card_type, tParam.strCardType);
        LOG_PRINT(INFO,
                  "Not burning main board inventory info. Beginning data is 0xffffffff 0xffffffff. Set card_type = "
                  "%s\n",
                  FieldText(tRec.card_type).c_str());
    }
    else if (AllBytes(tRec.mb_spi_buf, 8, 0x00))
    {
        // Order matters in this chain: a QK100 name from the init block wins, then a QK100 name
        // from the driver, and flash is consulted only when neither is present. Otherwise flash
        // bytes would replace a name already known.
        if (bTextIsQk100)
        {
            OverlayFieldText(tRec.card_type, tParam.strCardType);
            OverlayFieldText(tRec.unid, "N/A");
        }
        else if (qktools_is_qk100_card(FieldText(tRec.card_type).c_str()))
        {
            // The driver already named a QK100 card: its texts stand.
        }
        else if (AllBytes(abSpi, 4, 0xFF))
            LOG_PRINT(WARN, "flash inventory is unburned!");
        else
        {
            OverlayBytes(tRec.card_type, abSpi + 4, 16);
            TakeFlashSerial(tRec, abSpi);
        }
    }
    else if (!TakeTlvInventory(tRec, tRec.mb_spi_buf))
        return;

    // Bytes 92 to 107 of the flash block. They have to be in place before TakeWorkMode, which
    // reads bbox_type.
    OverlayBytes(tRec.bbox_type, abSpi + 92, 16);
    TakeWorkMode(tRec);
    const uint32_t nDieNum = tRec.die_num;
    for (uint32_t i = 0; i < BoundedDieNum(nDieNum); ++i)
    {
        qktools_die_info_t& tDie = tRec.die_info[i];
        // For tools_feature 2 and below, the die's position is derived from the low byte of
        // die_index: 0x0102 gives 2. Above that the driver's own die_id_in_card is kept. This runs
        // before VetDeviceRecord, which then checks whichever value resulted.
        std::memcpy(tDie.inv_card_type, abSpi + 4, sizeof tDie.inv_card_type);
        if (nToolsFeature <= 2)
            tDie.sys_cfg_sv.die_id_in_card = tDie.die_index & 0xFF;
    }
}

/// The all-device request's result and magic: 0 when both are good, else the reader's result.
int ReplyFailure(int nRet, uint32_t nMagic)
{
    // The request's result is tested before the magic, since after a failed request the reply
    // cannot be expected to hold one. A positive result counts as success, and 0 is returned for
    // it.
    if (nRet < 0)
    {
        LOG_PRINT(DEBUG, "can not get device info, ret=%d\n", nRet);
        return nRet;
    }
    if (nMagic != QKTOOLS_MAGIC_NUMBER)
    {
        LOG_PRINT(DEBUG, "can not get matched magic code, find %x need %x\n", nMagic, QKTOOLS_MAGIC_NUMBER);
        return QKTOOLS_ERR_V2_MAGIC;
    }
    return 0;
}

/// Bytes of nSlots record slots, as the hex dump's int length.
int DumpSize(int nSlots)
{
    // Computed in 64 bits because the product can exceed an int. With slots of 51,200 bytes,
    // 41,943 slots give 2,147,481,600 and still fit; 41,944 are capped at INT32_MAX, which only
    // shortens the dump.
    const uint64_t n = static_cast<uint64_t>(nSlots) * QK_DEV_INFO_SLOT;
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

/// Driver counts are believed only up to the slots the caller offered.
int BoundedCount(uint32_t nCount, int nMaxNum, const char* pcWhere)
{
    // The comparison is unsigned, so nMaxNum must not be negative; qktools_get_device_info_list
    // lets through nothing below 1. With 8 slots, a reported 10 becomes 8 and a reported 8 stays.
    if (nCount > static_cast<uint32_t>(nMaxNum))
    {
        LOG_PRINT(ERROR, "%s: driver reports %u records, only %d slots, the rest dropped\n", pcWhere, nCount, nMaxNum);
        return nMaxNum;
    }
    return static_cast<int>(nCount);
}

constexpr uint32_t kDiePositions = 16;   // die positions of a card
constexpr uint32_t kPackages = 4;        // packages per card
constexpr uint32_t kFunctions = 4;       // functions per package
constexpr uint32_t kVfs = 7;             // virtual functions per function

/// The card's die count, positions and function numbers index fixed tables further on:
/// a die_num above 4 is cut to 4, and a record whose positions lie past their tables is refused.
bool VetDeviceRecord(qktools_dev_info_t& tRec)
{
    const uint32_t nDevId = tRec.dev_id;
    const uint32_t nDieNum = tRec.die_num;
    // The cut is written into the record itself, so code that later loops up to die_num stays
    // inside die_info.
    if (nDieNum > QK_MAX_DIE)
    {
        LOG_PRINT(ERROR, "dev %u: die_num %u above %u, cut to %u\n", nDevId, nDieNum, QK_MAX_DIE, QK_MAX_DIE);
        tRec.die_num = QK_MAX_DIE;
    }
    // Positions run from 0 to 15. One die at position 16 is enough to refuse the whole record.
    for (uint32_t i = 0; i < BoundedDieNum(nDieNum); ++i)
    {
        const uint32_t nPos = tRec.die_info[i].sys_cfg_sv.die_id_in_card;
        if (nPos >= kDiePositions)
        {
            LOG_PRINT(ERROR, "dev %u: die %u die_id_in_card %u outside 0..%u, record skipped\n", nDevId, i, nPos,
                      kDiePositions - 1);
            return false;
        }
    }
    // Package, function and virtual function numbers are checked for KX100 records alone; other
    // families pass once their die positions are in range.
    if (FamilyOf(tRec) != EBoardFamily::KX100)
        return true;
    const uint32_t nPkg = tRec.sys_cfg.pkg_id, nPf = tRec.sys_cfg.pfn, nVf = tRec.sys_cfg.vfn;
    // vfn is judged only while vf_active is set. Package 3, function 3 and active VF 6 pass; VF 7
    // is refused when active and ignored when not.
    const bool bVf = tRec.sys_cfg.vf_active != 0;
    if (nPkg >= kPackages || nPf >= kFunctions || (bVf && nVf >= kVfs))
    {
        LOG_PRINT(ERROR, "dev %u: package %u, function %u, vf %u outside the card's tables, record skipped\n", nDevId,
                  nPkg, nPf, nVf);
        return false;
    }
    return true;
}

// The index i is the slot number, while dev_id comes from the record, so the two may differ in the
// log.
void DumpV2Record(int i, const qktools_dev_info_t& tRec)
{
    // Texts go out at DEBUG and hex dumps at TRACE, so the early return needs both levels to be
    // off. It avoids building the strings for nothing.
    if (!LogPasses(DEBUG) && !LogPasses(TRACE))
        return;
    const uint32_t nDevId = tRec.dev_id, nDieNum = tRec.die_num, nBoard = tRec.board_type;
    LOG_PRINT(DEBUG, "dev[%d] ==========  dev:%d  begin ==========\n", i, nDevId);
    LOG_PRINT(DEBUG, "dev[%d] unid = %s\n", i, FieldText(tRec.unid).c_str());
    LOG_PRINT(DEBUG, "dev[%d] pcie_slot = %s\n", i, FieldText(tRec.pcie_slot).c_str());
    LOG_PRINT(DEBUG, "dev[%d] card_type = %s\n", i, FieldText(tRec.card_type).c_str());
    LOG_PRINT(DEBUG, "dev[%d] bbox_mode = %s\n", i, FieldText(tRec.bbox_mode).c_str());
    LOG_PRINT(DEBUG, "dev[%d] bbox_type = %s\n", i, FieldText(tRec.bbox_type).c_str());
    LOG_PRINT(DEBUG, "dev[%d] die_num = %d\n", i, nDieNum);
    LOG_PRINT(DEBUG, "dev[%d] board_type = %d (0:kw100 1:kx100)\n", i, nBoard);
    LogHexDump(TRACE, __func__, __LINE__, "mb_spi_buf", tRec.mb_spi_buf, sizeof tRec.mb_spi_buf);
    for (uint32_t k = 0; k < BoundedDieNum(nDieNum); ++k)
    {
        const qktools_die_info_t& tDie = tRec.die_info[k];
        LogHexDump(TRACE, __func__, __LINE__, "bbox_type", tDie.bbox_type, sizeof tDie.bbox_type);
        LogHexDump(TRACE, __func__, __LINE__, "spi_buf", tDie.spi_buf, sizeof tDie.spi_buf);
        LogHexDump(TRACE, __func__, __LINE__, "fw_ver", tDie.fw_ver, sizeof tDie.fw_ver);
    }
    LOG_PRINT(DEBUG, "dev[%d] ==========  dev:%d  end ==========\n", i, nDevId);
}

void DumpV15Record(int i, const qktools_v15_dev_info_t& tRec)
{
    if (!LogPasses(DEBUG))
        return;
    // Labels for the rows of fw_ver, paired by index in the loop at the end. Their order and
    // number must follow the rows of the record.
    static constexpr const char* kapcVer[11] = {"ver",      "smcu_ver",  "bmcu_ver", "vdmcu_ver",
                                                "vemcu_ver", "vdsp_ver", "cmcu_ver", "lmcu_ver",
                                                "odsp_ver", "driver_ver", "phy_ver"};
    const uint32_t nDevId = tRec.dev_id, nDieNum = tRec.die_num, nPhys = tRec.dev_vfpf_flag.is_physfn;
    const uint32_t nVirt = tRec.dev_vfpf_flag.is_virtfn, nSriov = tRec.sriov_num;
    LOG_PRINT(DEBUG, "dev[%d] dev_id=%d unid=%s card_type=%s pcie_slot=%s\n", i, nDevId, FieldText(tRec.unid).c_str(),
              FieldText(tRec.card_type).c_str(), FieldText(tRec.pcie_slot).c_str());
    LOG_PRINT(DEBUG, "dev[%d] node_ctrl %s %x\n", i, FieldText(tRec.node_ctrl.name).c_str(),
              static_cast<uint32_t>(tRec.node_ctrl.majormin));
    LOG_PRINT(DEBUG, "dev[%d] is_physfn=%d is_virtfn=%d sriov_num=%d die_num=%d\n", i, nPhys, nVirt, nSriov, nDieNum);
    for (uint32_t k = 0; k < BoundedDieNum(nDieNum); ++k)
    {
        const qktools_v15_die_info_t& tDie = tRec.die_info[k];
        const uint32_t nDieIndex = tDie.die_index, nNls = tDie.pcie_nls, nNlw = tDie.pcie_nlw;
        LOG_PRINT(DEBUG, "    die:%d die_index=0x%x bbox_type=%s nls=%d nlw=%d\n", k, nDieIndex,
                  FieldText(tDie.bbox_type).c_str(), nNls, nNlw);
        for (int v = 0; v < 11; ++v)
            LOG_PRINT(DEBUG, "    die:%d %s=%s\n", k, kapcVer[v], FieldText(tDie.fw_ver[v]).c_str());
    }
}

/// The control node must exist under /dev with the record's device number.
bool ControlNodePresent(const qktools_dev_info_t& tRec)
{
    // majormin packs both device numbers into one value; they are split here to be compared with
    // what stat reports.
    const uint32_t nMajorMin = tRec.node_ctrl.majormin;
    const uint32_t nMajor = NodeMajor(nMajorMin), nMinor = NodeMinor(nMajorMin);
    LOG_PRINT(DEBUG, "ctrl_node: major %d, minor %d \n", nMajor, nMinor);
    const std::string strPath = "/dev/" + FieldText(tRec.node_ctrl.name);
    struct stat st{};
    if (CSysPort::Stat(strPath.c_str(), &st) != 0)
    {
        // Inside a container the host's nodes are often not mapped in: not worth an error there.
        if (IsCurrentProcessInDocker() == 1)
            LOG_PRINT(INFO, "%s stat error", strPath.c_str());
        else
            LOG_PRINT(ERROR, "%s stat error", strPath.c_str());
        return false;
    }
    // A node with the right name but another device number is not accepted as this card's. That
    // case gives false without a log line, unlike a node that cannot be found.
    return major(st.st_rdev) == nMajor && minor(st.st_rdev) == nMinor;
}

} // namespace

bool qktools_is_qk100_card(const char* pcText)
{
    return pcText && StrNEqualNoCase(pcText, "QK100", 5);
}

// Works in three stages: request, checks of the reply, completion of the records in place.
// *pnCount is set when the node cannot be opened, when the driver is too new and on success; after
// a failed request or a wrong magic it is left alone, so a caller should start it at 0.
int qktools_v2_get_device_info_all(void* pvRecords, int* pnCount, int nMaxNum, const T_DEV_PARAM* ptParam)
{
    LOG_PRINT(DEBUG, "call qktools_v2_get_device_info_all \n");
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        *pnCount = 0;
        return -2;
    }
    const T_PARAM_TEXTS tParam = ParamTexts(ptParam);
    // The addresses are nested: tArg points to tOut, and tOut points to the caller's slots. All
    // three must stay alive until the request returns.
    qktools_v2_output_t tOut{};
    tOut.base_info.max_num = static_cast<uint32_t>(nMaxNum);
    tOut.dev_info_address = reinterpret_cast<uintptr_t>(pvRecords);
    qktools_ioctl_arg_t tArg{};
    tArg.kind = tParam.bLayoutFlag ? 1 : 0;
    // Room for the records plus 256 bytes: for 2 slots of 51,200 bytes, 102,656.
    tArg.output_length = static_cast<uint32_t>(nMaxNum) * QK_DEV_INFO_SLOT + 256;
    tArg.output_address = reinterpret_cast<uintptr_t>(&tOut);
    const int nRet = RequestChecked(oFd.Get(), QK_IOC_DEV_INFO_ALL, tArg);

    const qktools_base_info_t& tBase = tOut.base_info;
    const uint32_t nMagic = tBase.magic_number, nMajor = tBase.tools_ver_major, nMiddle = tBase.tools_ver_middle;
    const uint32_t nMinor = tBase.tools_ver_minor, nSize = tBase.device_info_size;
    const uint32_t nChange = tBase.card_change_count, nFeature = tBase.tools_feature;
    const unsigned long long nCap = tBase.tools_capability;
    auto* ptRecords = static_cast<qktools_dev_info_t*>(pvRecords);
    {
        // Logs the first slot as the driver left it, before any inventory rule alters it and
        // before the result is judged, so a refused reply shows up in the log too. It needs at
        // least one readable slot at pvRecords.
        const qktools_dev_info_t& tFirst = ptRecords[0];
        const uint32_t nDevId = tFirst.dev_id, nPciState = tFirst.pci_state;
        LOG_PRINT(DEBUG, "**********   original data of device[0] info begin   **********\n");
        LOG_PRINT(DEBUG, "device_info_size =  %zu should equal %d\n", size_t{QK_DEV_INFO_DEFINED}, QK_DEV_INFO_DEFINED);
        LOG_PRINT(DEBUG, "max_num = %d\n", nMaxNum);
        LOG_PRINT(DEBUG, "magic_number = 0x%x\n", nMagic);
        LOG_PRINT(DEBUG, "tools_ver_major = %d\n", nMajor);
        LOG_PRINT(DEBUG, "tools_ver_middle = %d\n", nMiddle);
        LOG_PRINT(DEBUG, "tools_ver_minor = %d\n", nMinor);
        LOG_PRINT(DEBUG, "card_change_count = %d\n", nChange);
        LOG_PRINT(DEBUG, "tools_feature = %d\n", nFeature);
        LOG_PRINT(DEBUG, "tools_capability = 0x%llx\n", nCap);
        LOG_PRINT(DEBUG, "device_info_size = %d (in driver).  %zu (in app)\n", nSize, size_t{QK_DEV_INFO_DEFINED});
        LOG_PRINT(DEBUG, "dev_id = %d\n", nDevId);
        LOG_PRINT(DEBUG, "card_type = %s\n", FieldText(tFirst.card_type).c_str());
        LOG_PRINT(DEBUG, "pcie_slot = %s\n", FieldText(tFirst.pcie_slot).c_str());
        LOG_PRINT(DEBUG, "pci_state = %d\n", nPciState);
        // The driver may report either the defined record size or the full slot size. Another
        // value is merely logged; it does not stop the reader.
        if (nSize != QK_DEV_INFO_DEFINED && nSize != QK_DEV_INFO_SLOT)
            LOG_PRINT(DEBUG, "device_info_size not match. driver is %d != app is %zu\n", nSize,
                      size_t{QK_DEV_INFO_DEFINED});
    }
    if (const int nFail = ReplyFailure(nRet, nMagic); nFail != 0)
        return nFail;
    const int nCheck = qktools_check_driver_version(nMajor, nMiddle, nMinor);
    // A too-new driver is the one version result that ends the reader. The other nonzero results
    // are logged below and reading goes on.
    if (nCheck == QKTOOLS_ERR_DRIVER_TOO_NEW)
    {
        *pnCount = 0;
        return nCheck;
    }
    if (nCheck != 0)
        LOG_PRINT(DEBUG, "can not get matched driver version, find %d.%d.%d, need %d.%d.%d\n", nMajor, nMiddle, nMinor,
                  QK_NEED_VER_MAJOR, QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR);

    // The driver returns its record count in the request argument, not in tOut.
    const uint32_t nDriverCount = tArg.count;
    *pnCount = BoundedCount(nDriverCount, nMaxNum, __func__);
    LOG_PRINT(DEBUG, "dev_num=%d ioctl_arg.count=%d\n", *pnCount, nDriverCount);
    LOG_PRINT(DEBUG, "**********   original data of device[0] info end. only show device[0]  **********\n");

    // die_num is still the driver's raw value at this point, which is why loops over dies go
    // through BoundedDieNum.
    for (int i = 0; i < *pnCount; ++i)
    {
        LOG_PRINT(DEBUG, "##########  dev:%d  begin to process inventory ##########\n", i);
        ApplyCardTypeRule(ptRecords[i], tParam, nFeature);
        LOG_PRINT(DEBUG, "dev:%d card_type= %s\n", i, FieldText(ptRecords[i].card_type).c_str());
        LOG_PRINT(DEBUG, "##########  dev:%d  end of process inventory ##########\n", i);
    }
    // Dumps every slot offered, not just the filled ones, and does so after the rules above have
    // changed the records.
    LogHexDump(TRACE, __func__, __LINE__, "dev_info", pvRecords, DumpSize(nMaxNum));
    for (int i = 0; i < *pnCount; ++i)
        DumpV2Record(i, ptRecords[i]);
    return nRet;
}

// Sends the same request code as the current reader, but hands the driver a qktools_v15_output_t
// and reads the records back in the older type. No init block takes part, so the completed texts
// come from die 0's flash alone.
int qktools_v15_get_die_info(void* pvRecords, int* pnCount, int nMaxNum, int nLayoutFlag)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        *pnCount = 0;
        return -2;
    }
    qktools_v15_output_t tOut{};
    tOut.dev_info_address = reinterpret_cast<uintptr_t>(pvRecords);
    qktools_ioctl_arg_t tArg{};
    // Only the low byte of the flag counts: 1 gives kind 1, while 256 gives kind 0.
    tArg.kind = (nLayoutFlag & 0xFF) != 0 ? 1 : 0;
    tArg.output_length = static_cast<uint32_t>(nMaxNum) * QK_DEV_INFO_SLOT + 256;
    tArg.output_address = reinterpret_cast<uintptr_t>(&tOut);
    const int nRet = RequestChecked(oFd.Get(), QK_IOC_DEV_INFO_ALL, tArg);

    const uint32_t nMagic = tOut.magic_number, nMajor = tOut.tools_ver_major, nMiddle = tOut.tools_ver_middle;
    const uint32_t nMinor = tOut.tools_ver_minor;
    LOG_PRINT(DEBUG, "max_num = %d", nMaxNum);
    LOG_PRINT(DEBUG, "magic_number = 0x%x\n", nMagic);
    LOG_PRINT(DEBUG, "tools_ver_major = %d\n", nMajor);
    LOG_PRINT(DEBUG, "tools_ver_middle = %d\n", nMiddle);
    LOG_PRINT(DEBUG, "tools_ver_minor = %d\n", nMinor);
    if (const int nFail = ReplyFailure(nRet, nMagic); nFail != 0)
        return nFail;
    if (!(nMajor > 2 && nMinor > 1))
    {
        LOG_PRINT(DEBUG, "can not get matched driver version, find %d.%d.%d, need %d.%d.%d\n", nMajor, nMiddle, nMinor,
                  QK_NEED_VER_MAJOR, QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR);
        return QKTOOLS_ERR_V15_VERSION;
    }
    // Second-layout records are smaller, but the caller's room is counted in current slots.
    const uint32_t nDriverCount = tArg.count;
    *pnCount = BoundedCount(nDriverCount, nMaxNum, __func__);
    // Indexing goes by the second-layout type, so records lie closer together than the slots used
    // to size the room.
    auto* ptRecords = static_cast<qktools_v15_dev_info_t*>(pvRecords);
    for (int i = 0; i < *pnCount; ++i)
    {
        qktools_v15_dev_info_t& tRec = ptRecords[i];
        const uint8_t* pbSpi = tRec.die_info[0].spi_buf;
        // Same flash offsets as in ApplyCardTypeRule, without its choice between main-board block,
        // init block and flash.
        OverlayBytes(tRec.card_type, pbSpi + 4, 16);
        if (AllBytes(pbSpi + 60, 16, 0xFF))
            OverlayFieldText(tRec.unid, "N/A");
        else
            OverlayBytes(tRec.unid, pbSpi + 60, 16);
        OverlayBytes(tRec.bbox_type, pbSpi + 92, 16);
        // Taken after the overlays above, so the mode lookup sees the model and codes from flash.
        const std::string strBbox = FieldText(tRec.bbox_type), strCard = FieldText(tRec.card_type);
        const uint32_t nDieNum = tRec.die_num;
        const char* pcMode = GetCardWorkMode(static_cast<int>(nDieNum), strBbox.c_str(), strCard.c_str());
        if (pcMode && *pcMode)
            OverlayFieldText(tRec.bbox_mode, pcMode);
    }
    LogHexDump(TRACE, __func__, __LINE__, "dev_info", pvRecords, DumpSize(nMaxNum));
    for (int i = 0; i < *pnCount; ++i)
        DumpV15Record(i, ptRecords[i]);
    return nRet;
}

// The only place where the two layouts meet: whichever reader ran, ptWork points to current-layout
// records when the filter loop starts.
int qktools_get_device_info_list(qktools_dev_info_t* ptRecords, int* pnCount, int nMaxNum,
                                 const T_DEV_PARAM* ptParam, qktools_base_info_t* ptBaseInfo)
{
    if (!ptRecords || !pnCount || nMaxNum < 1)
        return -1;
    std::unique_ptr<qktools_base_info_t> pBase(new (std::nothrow) qktools_base_info_t{});
    if (!pBase)
        return -1;
    // A negative result is taken as the sign to try the second layout; it is not returned to the
    // caller.
    const int nBaseRet = qktools_get_base_info(pBase.get());

    int nCount = 0;
    // The current layout is read straight into the caller's slots; the second layout needs a work
    // area of its own to be converted from.
    qktools_dev_info_t* ptWork = ptRecords;
    WorkBuffer pWork;
    // On this branch ptBaseInfo is not written and the driver properties are not initialised, as
    // both need the base information that could not be read.
    if (nBaseRet < 0)
    {
        pWork = AllocSlots(nMaxNum);
        if (!pWork)
            return -1;
        ptWork = reinterpret_cast<qktools_dev_info_t*>(pWork.get());
        const int nRet = qktools_v15_get_die_info(pWork.get(), &nCount, nMaxNum, 1);
        if (nRet < 0)
        {
            LOG_PRINT(DEBUG, "not support v15 device info, ret=%d\n", nRet);
            return nRet;
        }
        // Conversion needs a second area: source records are smaller than the slots they turn
        // into, so converting in place would overwrite records not yet read.
        WorkBuffer pConverted = AllocSlots(nMaxNum);
        if (!pConverted)
            return -1;
        auto* ptConverted = reinterpret_cast<qktools_dev_info_t*>(pConverted.get());
        const int nConv = qktools_trans_devinfo_all(
            ptConverted, reinterpret_cast<const qktools_v15_dev_info_t*>(pWork.get()), nCount);
        if (nConv < 0)
            return nConv;
        // Moves the converted records back so that ptWork stays valid after pConverted is released
        // at the end of this block.
        std::memcpy(pWork.get(), pConverted.get(), static_cast<size_t>(nCount) * QK_DEV_INFO_SLOT);
    }
    else
    {
        if (ptBaseInfo)
            std::memcpy(ptBaseInfo, pBase.get(), sizeof *ptBaseInfo);
        CDriverProperty::GetInstance()->Init(pBase.get());
        const int nRet = qktools_v2_get_device_info_all(ptRecords, &nCount, nMaxNum, ptParam);
        if (nRet < 0)
        {
            LOG_PRINT(ERROR, "not support v2 device info, ret=%d\n", nRet);
            return nRet;
        }
    }

    // Readers first, checks second: the rules may have rewritten board_type and die_id_in_card,
    // and VetDeviceRecord has to judge those final values.
    int nKept = 0;
    for (int i = 0; i < nCount; ++i)
    {
        qktools_dev_info_t& tRec = ptWork[i];
        if (!ControlNodePresent(tRec) || !VetDeviceRecord(tRec))
            continue;
        // nKept is at most i, so a record moves to its own slot or an earlier one and no unread
        // record is overwritten. If record 1 of three is dropped, record 2 lands in slot 1. After
        // a conversion the arrays differ, so each kept record is copied.
        if (&ptRecords[nKept] != &tRec)   // read in place: only a record behind a dropped one moves
            std::memcpy(&ptRecords[nKept], &tRec, QK_DEV_INFO_SLOT);
        ++nKept;
    }
    *pnCount = nKept;
    return nKept;
}

int qktools_get_device_info(qktools_dev_info_t* ptRecords, int* pnCount, int nMaxNum, const T_DEV_PARAM* ptParam,
                            qktools_base_info_t* ptBaseInfo)
{
    // Keeps the value -1 if an exception cuts the call short, so that case joins the failure path
    // below.
    int nRet = -1;
    try
    {
        nRet = qktools_get_device_info_list(ptRecords, pnCount, nMaxNum, ptParam, ptBaseInfo);
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "%s\n", e.what());
    }
    // The order of the tests matters: a negative result may leave *pnCount unwritten, and it is
    // not read then. A list of zero records, a valid result of the inner function, becomes a
    // failure here.
    if (nRet < 0 || !pnCount || *pnCount == 0)
    {
        LOG_PRINT(INFO, "support v2 failed. ret = %d. exit \n", nRet);
        if (pnCount)
            *pnCount = 0;
        // A too-new driver stays distinguishable from "no card": the programs end on it.
        return nRet == QKTOOLS_ERR_DRIVER_TOO_NEW ? nRet : -1;
    }
    for (int i = 0; i < *pnCount; ++i)
        qktools_dump_dev_info(&ptRecords[i]);
    return nRet;
}

} // namespace qktools
