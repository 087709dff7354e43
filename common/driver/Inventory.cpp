/*
 * Decodes a card's raw inventory block into a record of items, or picks out one item by name. Two
 * block formats are handled, chosen by nType: 0 is the flash block, whose fields sit at the fixed
 * offsets of gFlashInventoryLayout, and 1 is the EEPROM block, a signature followed by items that
 * each carry their length. qktools_parse_inventory walks the EEPROM items and numbers them by
 * position, and the row index in gInventoryKeyTable is what ties a key to such a number. The order
 * of that table's rows is therefore part of the format.
 */
#include "driver/Inventory.h"

#include <cstring>
#include <memory>
#include <new>

#include "log/TextUtil.h"
#include "log/LogManager.h"

namespace qktools {

// Each row holds a name, a byte offset and a length; S/N, for example, takes bytes 60 to 75. Bytes
// 84 to 91 belong to no row, and the last row ends at byte 107, so a flash block must have at
// least 108 bytes. The row order is also the item order of the flash record.
const T_FLASH_INVENTORY_LAYOUT gFlashInventoryLayout[11] = {
    {"FileVersion", 0, 4, "V2"},          {"CardType", 4, 16, "QK1U"},      {"CardRevision", 20, 8, "A0"},
    {"MfgVendor", 28, 16, "QKT"},         {"P/N", 44, 16, "QK1U-PN-0001"},  {"S/N", 60, 16, "QK1U00000000001"},
    {"MfgDate", 76, 8, "20260101"},       {"Die0Bbox", 92, 4, "A001"},      {"Die1Bbox", 96, 4, "A001"},
    {"Die2Bbox", 100, 4, "A001"},         {"Die3Bbox", 104, 4, "A001"},
};

namespace {
// By the tables below these are model name, hardware version, product serial number, part number,
// manufacturer, manufacturing date and maximum power.
constexpr uint32_t kRequiredTags[] = {1, 2, 3, 4, 7, 8, 11};

// Returns 1 or 0 for the last column of the table rows; being constexpr, it lets the tables be
// constants that need no code at start-up.
constexpr uint32_t Required(uint32_t nTag)
{
    for (uint32_t n : kRequiredTags)
        if (n == nTag)
            return 1;
    return 0;
}
} // namespace

// Derives the required mark from the tag, so the two tables cannot disagree about the same tag.
#define QK_INV_ROW(tag, name) {tag, name, Required(tag)}

// Looked up by tag, never by row number: the tags have gaps and are not in order, so tag 31 sits
// in row 27 and tag 35 in row 28. Row 0 doubles as the answer for an unknown tag.
const T_INVENTORY_FIELD gInventoryFieldTable[45] = {
    QK_INV_ROW(0, "NONE"),
    QK_INV_ROW(1, "Model Name"),
    QK_INV_ROW(2, "HW Version"),
    QK_INV_ROW(3, "Product SN"),
    QK_INV_ROW(4, "MFG PN"),
    QK_INV_ROW(5, "PCB Supplier"),
    QK_INV_ROW(6, "Mech Supplier"),
    QK_INV_ROW(7, "Manufacturer"),
    QK_INV_ROW(8, "MFG Date"),
    QK_INV_ROW(9, "Main Chip PN"),
    QK_INV_ROW(10, "Main Chip Version"),
    QK_INV_ROW(11, "Max Power"),
    QK_INV_ROW(12, "Main Chip Quantity"),
    QK_INV_ROW(13, "Single Memory Chip Capacity"),
    QK_INV_ROW(14, "Memory Chip Quantity Per Main Chip"),
    QK_INV_ROW(15, "Input Clock Type"),
    QK_INV_ROW(16, "Input Clock Frequency"),
    QK_INV_ROW(17, "PCIe Max Lane Num"),
    QK_INV_ROW(18, "PCIe Max Speed"),
    QK_INV_ROW(19, "Core OT Throttling Threshold"),
    QK_INV_ROW(20, "Core OT Shutdown Threshold"),
    QK_INV_ROW(21, "Inlet OT Throttling Threshold"),
    QK_INV_ROW(22, "Inlet OT Shutdown Threshold"),
    QK_INV_ROW(23, "Outlet OT Throttling Threshold"),
    QK_INV_ROW(24, "Outlet OT Shutdown Threshold"),
    QK_INV_ROW(25, "GF OC Throttling Threshold"),
    QK_INV_ROW(26, "GF OC Shutdown Threshold"),
    QK_INV_ROW(31, "DP Interface Support"),
    QK_INV_ROW(35, "UUID0"),
    QK_INV_ROW(32, "PCBA SN"),
    QK_INV_ROW(33, "FCT Result"),
    QK_INV_ROW(34, "FCT History"),
    QK_INV_ROW(36, "ETH MAC Address 0"),
    QK_INV_ROW(37, "ETH MAC Address 1"),
    QK_INV_ROW(42, "ICT Result"),
    QK_INV_ROW(43, "ICT History"),
    QK_INV_ROW(44, "Burnin Result"),
    QK_INV_ROW(45, "Burnin History"),
    QK_INV_ROW(46, "Heatsink ID"),
    QK_INV_ROW(48, "GFX0 Flag"),
    QK_INV_ROW(49, "GFX0 Delta"),
    QK_INV_ROW(50, "VID0 Flag"),
    QK_INV_ROW(51, "VID0 Delta"),
    QK_INV_ROW(52, "SOC0 Flag"),
    QK_INV_ROW(53, "SOC0 Delta"),
};

// Its row index is the TLV item number; it has no row for tag 34.
const T_INVENTORY_FIELD gInventoryKeyTable[44] = {
    QK_INV_ROW(0, "NONE"),
    QK_INV_ROW(1, "Model_Name"),
    QK_INV_ROW(2, "HW_Version"),
    QK_INV_ROW(3, "Product_SN"),
    QK_INV_ROW(4, "MFG_PN"),
    QK_INV_ROW(5, "PCB_Supplier"),
    QK_INV_ROW(6, "Mech_Supplier"),
    QK_INV_ROW(7, "Manufacturer"),
    QK_INV_ROW(8, "MFG_Date"),
    QK_INV_ROW(9, "Main_Chip_PN"),
    QK_INV_ROW(10, "Main_Chip_Version"),
    QK_INV_ROW(11, "Max_Power"),
    QK_INV_ROW(12, "Main_Chip_Quantity"),
    QK_INV_ROW(13, "Single_Memory_Chip_Capacity"),
    QK_INV_ROW(14, "Memory_Chip_Quantity_Per_Main_Chip"),
    QK_INV_ROW(15, "Input_Clock_Type"),
    QK_INV_ROW(16, "Input_Clock_Frequency"),
    QK_INV_ROW(17, "PCIe_Max_Lane_Num"),
    QK_INV_ROW(18, "PCIe_Max_Speed"),
    QK_INV_ROW(19, "Core_OT_Throttling_Threshold"),
    QK_INV_ROW(20, "Core_OT_Shutdown_Threshold"),
    QK_INV_ROW(21, "Inlet_OT_Throttling_Threshold"),
    QK_INV_ROW(22, "Inlet_OT_Shutdown_Threshold"),
    QK_INV_ROW(23, "Outlet_OT_Throttling_Threshold"),
    QK_INV_ROW(24, "Outlet_OT_Shutdown_Threshold"),
    QK_INV_ROW(25, "GF_OC_Throttling_Threshold"),
    QK_INV_ROW(26, "GF_OC_Shutdown_Threshold"),
    QK_INV_ROW(31, "DP_Interface_Support"),
    QK_INV_ROW(35, "UUID"),
    QK_INV_ROW(32, "PCBA_SN"),
    QK_INV_ROW(33, "FCT_Result"),
    QK_INV_ROW(36, "ETH_MAC_Address 0"),
    QK_INV_ROW(37, "ETH_MAC_Address 1"),
    QK_INV_ROW(42, "ICT_Result"),
    QK_INV_ROW(43, "ICT_History"),
    QK_INV_ROW(44, "Burnin_Result"),
    QK_INV_ROW(45, "Burnin_History"),
    QK_INV_ROW(46, "Heatsink_ID"),
    QK_INV_ROW(48, "GFX0_Flag"),
    QK_INV_ROW(49, "GFX0_Delta"),
    QK_INV_ROW(50, "VID0_Flag"),
    QK_INV_ROW(51, "VID0_Delta"),
    QK_INV_ROW(52, "SOC0_Flag"),
    QK_INV_ROW(53, "SOC0_Delta"),
};

#undef QK_INV_ROW

// Walks the items of an EEPROM block into ptRecord. The block must be readable for
// QK_INVENTORY_BLOCK_SIZE bytes, as the dump reads all of them. The checks that return -1 come
// before the record is cleared, so a refused block leaves it as it was.
int qktools_parse_inventory(const void* pvBlock, T_INVENTORY_RECORD* ptRecord)
{
    if (!pvBlock || !ptRecord)
        return -1;
    const auto* pb = static_cast<const uint8_t*>(pvBlock);
    LogHexDump(INFO, __func__, __LINE__, "EEPROM BUFFER:", pb, QK_INVENTORY_BLOCK_SIZE);

    static constexpr uint8_t kabUnburned[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Erased memory reads as 0xFF, so eight such bytes mean that nothing was written. Testing this
    // first gives that case its own message instead of the one for a wrong signature.
    if (std::memcmp(pb, kabUnburned, sizeof kabUnburned) == 0)
    {
        LOG_PRINT(ERROR, "No inventory info. Beginning data is 0xffffffff 0xffffffff . Exit pasrse.\n");
        return -1;
    }
    // Compares the nine letters without a terminator. Bytes 9 to 11 are not examined; the items
    // begin at byte 12.
    if (std::memcmp(pb, "Inventory", 9) != 0)
    {
        LOG_PRINT(ERROR, "No correct inventory info. Beginning data is not \"Inventory\" . Exit pasrse.\n");
        return -1;
    }

    std::memset(ptRecord, 0, sizeof *ptRecord);
    constexpr uint32_t kItemsAt = 12;
    constexpr uint32_t kRoom = QK_INVENTORY_BLOCK_SIZE - kItemsAt;   // item bytes the block can hold
    // Counted from the first item, not from the start of the block, hence the kItemsAt in each
    // access.
    uint32_t nPos = 0;
    for (uint32_t k = 1; k <= QK_INVENTORY_ITEMS; ++k)
    {
        // The block carries no item count: a length that runs past its end ends the walk
        // rather than reading whatever follows the block.
        if (nPos + 2 > kRoom || nPos + 2 + pb[kItemsAt + nPos + 1] > kRoom)
        {
            LOG_PRINT(ERROR, "inventory item %u runs past the block end, items %u to %u left empty\n", k, k,
                      QK_INVENTORY_ITEMS);
            // The items read so far stay in the record and the result is still 0; the remaining
            // slots keep the zeros set above.
            break;
        }
        // An item is one leading byte, one length byte and the value. The leading byte is skipped
        // unread, since k alone numbers the item. With a length of 5 the first item has its length
        // at block byte 13 and its value at 14 to 18, and the next item starts at nPos 7.
        const uint32_t nLen = pb[kItemsAt + nPos + 1];
        LOG_PRINT(DEBUG, "Get next value length is : %u\n", nLen);
        nPos += 2;
        T_INVENTORY_VALUE& tSlot = ptRecord->item[k];
        std::memset(tSlot.value, 0, 32);
        std::memcpy(tSlot.value, pb + kItemsAt + nPos, nLen);
        tSlot.length = nLen;
        nPos += nLen;
        LOG_PRINT(DEBUG, "Get next value is : %s, item id: %u\n", tSlot.value, k);
    }
    // The bytes walked, with two added per item: values of 5 and 8 bytes give 17. After an early
    // end it is the start of the item that did not fit.
    ptRecord->position = nPos;
    return 0;
}

namespace {

// Only the first four bytes decide here, where the file version is stored, against eight for the
// EEPROM block.
bool FlashUnburned(const uint8_t* pb)
{
    return pb[0] == 0xFF && pb[1] == 0xFF && pb[2] == 0xFF && pb[3] == 0xFF;
}

// Gives null both when memory runs out and when the block is refused, so callers need one test.
// The unique_ptr frees the record on each path.
std::unique_ptr<T_INVENTORY_RECORD> ParseToNewRecord(const void* pvBlock)
{
    std::unique_ptr<T_INVENTORY_RECORD> pRec(new (std::nothrow) T_INVENTORY_RECORD{});
    if (!pRec)
    {
        LOG_PRINT(ERROR, "eeprom data buffer malloc failed\n");
        return nullptr;
    }
    if (qktools_parse_inventory(pvBlock, pRec.get()) != 0)
    {
        LOG_PRINT(ERROR, "Parse eeprom failed.\n");
        return nullptr;
    }
    return pRec;
}

} // namespace

// What pvOut must hold depends on nType: a whole T_INVENTORY_RECORD for 1, a whole
// T_FLASH_INVENTORY_RECORD for 0. The record is built aside and copied only when complete, so a
// failure leaves pvOut untouched.
int qktools_get_inventory(const void* pvBlock, void* pvOut, int nType)
{
    if (!pvBlock || !pvOut)
    {
        LOG_PRINT(ERROR, "Inventory buffer or tlv input buffer is null.\n");
        return -1;
    }
    if (nType == 1)
    {
        const auto pRec = ParseToNewRecord(pvBlock);
        if (!pRec)
            return -1;
        std::memcpy(pvOut, pRec.get(), sizeof *pRec);
        return 0;
    }
    if (nType == 0)
    {
        const auto* pb = static_cast<const uint8_t*>(pvBlock);
        if (FlashUnburned(pb))
        {
            LOG_PRINT(ERROR, "flash inventory is unburned!");
            return -1;
        }
        std::unique_ptr<T_FLASH_INVENTORY_RECORD> pRec(new (std::nothrow) T_FLASH_INVENTORY_RECORD{});
        if (!pRec)
        {
            LOG_PRINT(ERROR, "flash data buffer malloc failed\n");
            return -1;
        }
        for (size_t i = 0; i < std::size(gFlashInventoryLayout); ++i)
        {
            const T_FLASH_INVENTORY_LAYOUT& tRow = gFlashInventoryLayout[i];
            // Row i fills item i: CardRevision, row 2, is copied from bytes 20 to 27 into item[2]
            // with length 8.
            std::memcpy(pRec->item[i].value, pb + tRow.offset, tRow.length);
            pRec->item[i].length = tRow.length;
        }
        std::memcpy(pvOut, pRec.get(), sizeof *pRec);
        return 0;
    }
    LOG_PRINT(ERROR, "Unknown input buffer type.\n");
    return -1;
}

// Takes the name in ptItem->key and fills value and length. Flash keys are the names of
// gFlashInventoryLayout, EEPROM keys those of gInventoryKeyTable; case does not matter in either.
int qktools_get_inventory_item(const void* pvBlock, T_INVENTORY_ITEM_REQ* ptItem, int nType)
{
    if (!pvBlock || !ptItem)
    {
        LOG_PRINT(ERROR, "Inventory buffer or tlv input buffer is null.\n");
        return -1;
    }
    // A key that fills its field has no NUL, so the length is bounded by the field.
    const std::string_view svKey(ptItem->key, ::strnlen(ptItem->key, sizeof ptItem->key));
    if (nType == 0)
    {
        const auto* pb = static_cast<const uint8_t*>(pvBlock);
        for (const T_FLASH_INVENTORY_LAYOUT& tRow : gFlashInventoryLayout)
        {
            if (!StrEqualNoCase(tRow.name, std::string(svKey)))
                continue;
            // Copies the field's bytes without adding a terminator, so length tells how much of
            // value belongs to this item.
            std::memcpy(ptItem->value, pb + tRow.offset, tRow.length);
            ptItem->length = tRow.length;
            break;
        }
        LOG_PRINT(DEBUG, "Get flash item value: %.*s\n", static_cast<int>(sizeof ptItem->value), ptItem->value);
        return 0;
    }
    if (nType == 1)
    {
        // Each EEPROM lookup parses, and logs, the whole block again; for many items one
        // qktools_get_inventory call does that work once.
        const auto pRec = ParseToNewRecord(pvBlock);
        if (!pRec)
            return -1;
        const std::string strKey(svKey);
        // The key's row index serves directly as the item number: Product_SN is row 3 and so reads
        // item[3].
        const int nIndex = qktools_inventory_index_by_key(strKey.c_str());
        // Key rows past the last parsed item have no slot in the record: not found, as for no row.
        if (nIndex == 0 || nIndex > static_cast<int>(QK_INVENTORY_ITEMS))
        {
            LOG_PRINT(ERROR, "Not found keyname %s in eeprom inventory.\n", strKey.c_str());
            return -1;
        }
        const T_INVENTORY_VALUE& tSlot = pRec->item[nIndex];
        std::memcpy(ptItem->value, tSlot.value, tSlot.length);
        ptItem->length = tSlot.length;
        LOG_PRINT(DEBUG, "Get eeprom item value: %.*s\n", static_cast<int>(tSlot.length), tSlot.value);
        return 0;
    }
    LOG_PRINT(ERROR, "Unknown input buffer type.\n");
    return -1;
}

// Returns the row index, not the tag: ETH_MAC_Address 0 has tag 36 but sits in row 31. The first
// matching row wins, and 0, the NONE row, also means not found.
int qktools_inventory_index_by_key(const char* pcKey)
{
    // A null key is turned into empty text here because std::string must not be built from a null
    // pointer.
    const std::string strKey = pcKey ? pcKey : "";
    for (size_t i = 0; i < std::size(gInventoryKeyTable); ++i)
    {
        const std::string strName = gInventoryKeyTable[i].name;
        // The comparison runs over the length of the row's name, so characters of the key beyond
        // that length do not count: UUID0 still finds the UUID row.
        if (StrNEqualNoCase(strName, strKey, static_cast<int>(strName.size())))
            return static_cast<int>(i);
    }
    return 0;
}

// Never returns null: an unknown key yields the NONE row with tag 0. The pointer refers to the
// constant table and must not be freed.
const T_INVENTORY_FIELD* qktools_inventory_field_by_key(const char* pcKey)
{
    return &gInventoryKeyTable[qktools_inventory_index_by_key(pcKey)];
}

// Searches the other table, the one that also has a row for tag 34. A tag without a row, such as
// 27, yields the NONE row, so callers test for tag 0 rather than for null.
const T_INVENTORY_FIELD* qktools_inventory_field_by_tag(uint32_t nTag)
{
    for (const T_INVENTORY_FIELD& tRow : gInventoryFieldTable)
        if (tRow.tag == nTag)
            return &tRow;
    return &gInventoryFieldTable[0];
}

} // namespace qktools
