/*
 * Feeds hand-built inventory blocks to the parser, the whole-record reader and the single-item
 * lookup, and checks their results, their log text and the lookup tables. TLV blocks are walked
 * item by item from byte 12 into slots numbered from 1, while flash blocks hold their values at
 * fixed offsets. The last argument of the reader and the lookup picks the format: 1 for TLV, 0 for
 * flash.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ModelsTestSupport.h"
#include "driver/Inventory.h"

using namespace qktools;

namespace {

/// A TLV block: "Inventory", three unread bytes, then items {0x01, length, value}.
std::array<uint8_t, 256> TlvBlock(const std::vector<std::string>& vItems)
{
    // The zero fill matters: after the last item the parser reads zero bytes, which count as empty
    // items of two bytes each. The caller must keep 12 plus all items, each two bytes and its
    // value, within 256.
    std::array<uint8_t, 256> ab{};
    std::memcpy(ab.data(), "Inventory", 9);
    size_t nAt = 12;
    for (const std::string& str : vItems)
    {
        ab[nAt++] = 0x01;
        ab[nAt++] = static_cast<uint8_t>(str.size());
        std::memcpy(ab.data() + nAt, str.data(), str.size());
        nAt += str.size();
    }
    return ab;
}

std::array<uint8_t, 112> FlashBlock()
{
    // The values at offsets 4 and 92 are read back below as items 1 and 10.
    std::array<uint8_t, 112> ab{};
    std::memcpy(ab.data(), "V2\0\0", 4);
    std::memcpy(ab.data() + 4, "QK10CARDTYPE1234", 16);
    std::memcpy(ab.data() + 60, "SN00000000000042", 16);
    std::memcpy(ab.data() + 92, "A001A001A001A001", 16);
    return ab;
}

} // namespace

TEST(Inventory, ParsesItemsInOrder)
{
    const auto ab = TlvBlock({"ABCDE", "HW1", "SN123"});
    T_INVENTORY_RECORD tRec;
    ASSERT_EQ(qktools_parse_inventory(ab.data(), &tRec), 0);
    EXPECT_EQ(tRec.item[1].length, 5u);
    EXPECT_STREQ(tRec.item[1].value, "ABCDE");
    EXPECT_STREQ(tRec.item[3].value, "SN123");
    EXPECT_EQ(tRec.item[0].length, 0u);
    // three items of 7, 5, 7 bytes, then 24 empty items of 2 bytes each
    EXPECT_EQ(tRec.position, 7u + 5u + 7u + 24u * 2u);
}

TEST(Inventory, RefusesUnburnedAndWrongWord)
{
    qktest::CLogLevelGuard oLevel(ERROR);
    std::array<uint8_t, 256> ab;
    ab.fill(0xFF);
    T_INVENTORY_RECORD tRec{};
    tRec.position = 77;
    std::string str = qktest::CaptureStdout([&] { EXPECT_EQ(qktools_parse_inventory(ab.data(), &tRec), -1); });
    EXPECT_EQ(str, "[ERROR:] No inventory info. Beginning data is 0xffffffff 0xffffffff . Exit pasrse.\n");
    auto abLower = TlvBlock({"X"});
    // The word is compared with case, so a lower-case first letter is enough to refuse the block.
    std::memcpy(abLower.data(), "inventory", 9);
    str = qktest::CaptureStdout([&] { EXPECT_EQ(qktools_parse_inventory(abLower.data(), &tRec), -1); });
    EXPECT_EQ(str, "[ERROR:] No correct inventory info. Beginning data is not \"Inventory\" . Exit pasrse.\n");
    EXPECT_EQ(tRec.position, 77u);   // untouched on refusal
    EXPECT_EQ(qktools_parse_inventory(nullptr, &tRec), -1);
    EXPECT_EQ(qktools_parse_inventory(ab.data(), nullptr), -1);
}

TEST(Inventory, WalkStopsAtBlockEnd)
{
    // Item 2 claims 250 bytes: it would run past byte 255. The block sits at the end of a
    // larger buffer of 0x5A bytes so that reading past it would be seen.
    std::vector<uint8_t> vBuf(512, 0x5A);
    auto ab = TlvBlock({"ABCDE"});
    // Item 1 takes bytes 12 to 18, so the false header sits at 19 and 20 and its value would cover
    // 21 to 270.
    ab[12 + 7] = 0x01;
    ab[12 + 8] = 250;
    std::memcpy(vBuf.data(), ab.data(), ab.size());
    qktest::CLogLevelGuard oLevel(ERROR);
    T_INVENTORY_RECORD tRec;
    // An overrun is logged but still returns 0: items read before it are kept, later slots are
    // empty and position stops after item 1.
    const std::string str = qktest::CaptureStdout([&] { EXPECT_EQ(qktools_parse_inventory(vBuf.data(), &tRec), 0); });
    EXPECT_TRUE(qktest::Contains(str, "[ERROR:] inventory item 2 runs past the block end")) << str;
    EXPECT_STREQ(tRec.item[1].value, "ABCDE");
    for (uint32_t k = 2; k <= QK_INVENTORY_ITEMS; ++k)
        EXPECT_EQ(tRec.item[k].length, 0u) << k;
    EXPECT_EQ(tRec.position, 7u);

    // A value that ends exactly at byte 255 is still read.
    auto abFull = TlvBlock({std::string(242, 'x')});
    // 12 + 2 + 242 is 256, so the value fills bytes 14 to 255; an end check that is off by one
    // would reject it.
    ASSERT_EQ(qktools_parse_inventory(abFull.data(), &tRec), 0);
    EXPECT_EQ(tRec.item[1].length, 242u);
}

TEST(Inventory, WholeRecordReaderByType)
{
    qktest::CLogLevelGuard oLevel(ERROR);
    const auto abTlv = TlvBlock({"QK1U", "HW", "SN9"});
    T_INVENTORY_RECORD tRec{};
    ASSERT_EQ(qktools_get_inventory(abTlv.data(), &tRec, 1), 0);
    EXPECT_STREQ(tRec.item[3].value, "SN9");

    const auto abFlash = FlashBlock();
    T_FLASH_INVENTORY_RECORD tFlash{};
    ASSERT_EQ(qktools_get_inventory(abFlash.data(), &tFlash, 0), 0);
    EXPECT_EQ(tFlash.item[1].length, 16u);
    // The text fills all 16 bytes of its source, so it is compared by length rather than as a C
    // string.
    EXPECT_EQ(std::string(tFlash.item[1].value, 16), "QK10CARDTYPE1234");
    EXPECT_EQ(std::string(tFlash.item[10].value, 4), "A001");

    std::array<uint8_t, 112> abUnburned{};
    abUnburned.fill(0xFF);
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(qktools_get_inventory(abUnburned.data(), &tFlash, 0), -1); }),
              "[ERROR:] flash inventory is unburned!");
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(qktools_get_inventory(abFlash.data(), &tFlash, 2), -1); }),
              "[ERROR:] Unknown input buffer type.\n");
    EXPECT_EQ(qktest::CaptureStdout([&] { EXPECT_EQ(qktools_get_inventory(nullptr, &tFlash, 0), -1); }),
              "[ERROR:] Inventory buffer or tlv input buffer is null.\n");
}

TEST(Inventory, ItemLookupByKey)
{
    qktest::CLogLevelGuard oLevel(ERROR);
    const auto abTlv = TlvBlock({"QK1U", "HW", "SN9"});
    T_INVENTORY_ITEM_REQ tReq{};
    std::strcpy(tReq.key, "product_sn");
    ASSERT_EQ(qktools_get_inventory_item(abTlv.data(), &tReq, 1), 0);
    EXPECT_EQ(tReq.length, 3u);
    EXPECT_EQ(std::string(tReq.value, 3), "SN9");

    const auto abFlash = FlashBlock();
    T_INVENTORY_ITEM_REQ tFlash{};
    std::strcpy(tFlash.key, "cardtype");
    ASSERT_EQ(qktools_get_inventory_item(abFlash.data(), &tFlash, 0), 0);
    EXPECT_EQ(tFlash.length, 16u);
    EXPECT_EQ(std::string(tFlash.value, 16), "QK10CARDTYPE1234");

    T_INVENTORY_ITEM_REQ tShort{};
    std::strcpy(tShort.key, "Card");   // flash names must be equal in length
    // A flash key that matches nothing still gives 0, unlike the TLV lookup, so the preset 99 is
    // what shows that no value was stored.
    tShort.length = 99;
    EXPECT_EQ(qktools_get_inventory_item(abFlash.data(), &tShort, 0), 0);
    EXPECT_EQ(tShort.length, 99u);
}

TEST(Inventory, KeysWithoutSlotAreNotFound)
{
    qktest::CLogLevelGuard oLevel(ERROR);
    const auto abTlv = TlvBlock({"QK1U"});
    // UUID is only the start of the key UUID0, and SOC0_Delta stands in gInventoryKeyTable, yet
    // the TLV lookup refuses both.
    for (const char* pcKey : {"UUID", "SOC0_Delta", "nothing-like-it"})
    {
        T_INVENTORY_ITEM_REQ tReq{};
        std::strcpy(tReq.key, pcKey);
        const std::string str =
            qktest::CaptureStdout([&] { EXPECT_EQ(qktools_get_inventory_item(abTlv.data(), &tReq, 1), -1) << pcKey; });
        EXPECT_EQ(str, std::string("[ERROR:] Not found keyname ") + pcKey + " in eeprom inventory.\n");
        EXPECT_EQ(tReq.length, 0u);
    }
}

TEST(Inventory, KeyAndTagTables)
{
    // Key index and tag are separate numberings: UUID0 has index 28 but tag 35.
    EXPECT_EQ(qktools_inventory_index_by_key("UUID0"), 28);
    EXPECT_EQ(qktools_inventory_index_by_key("Model"), 1);
    EXPECT_EQ(qktools_inventory_index_by_key(""), 0);
    EXPECT_EQ(qktools_inventory_index_by_key("ETH_MAC_Address 1"), 32);
    EXPECT_STREQ(qktools_inventory_field_by_key("ict_history")->name, "ICT_History");
    // An unknown key or tag yields an entry named NONE, not a null pointer, so the result can be
    // read directly.
    EXPECT_STREQ(qktools_inventory_field_by_key("zzz")->name, "NONE");
    EXPECT_STREQ(qktools_inventory_field_by_tag(35)->name, "UUID0");
    EXPECT_STREQ(qktools_inventory_field_by_tag(99)->name, "NONE");
    EXPECT_EQ(qktools_inventory_field_by_tag(11)->required, 1u);
    EXPECT_EQ(qktools_inventory_field_by_tag(12)->required, 0u);
    // The two tables differ in position and spelling for this name, 44 with a space against 43
    // with an underscore, so an index into one must not be used on the other.
    EXPECT_STREQ(gInventoryFieldTable[44].name, "SOC0 Delta");
    EXPECT_STREQ(gInventoryKeyTable[43].name, "SOC0_Delta");
}
