/*
 * Pins the byte positions of the structures exchanged with the driver. Each test sets a few fields
 * and looks for their bytes at fixed offsets, lowest byte first, so a moved or resized field fails
 * here before it garbles a request.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

#include "driver/DevInfoLayout.h"

using namespace qktools;

TEST(DevInfoLayout, BaseInfoBytes)
{
    qktools_base_info_t t{};
    t.magic_number = QKTOOLS_MAGIC_NUMBER;
    t.tools_ver_major = 3;
    t.tools_ver_minor = 2;
    t.card_change_count = 0x01020304;
    t.tools_capability = 0x1122334455667788;
    // bit_cast compiles only when both sizes match, so this line also fixes the structure at 256
    // bytes.
    const auto ab = std::bit_cast<std::array<uint8_t, 256>>(t);
    EXPECT_EQ((std::array<uint8_t, 4>{ab[16], ab[17], ab[18], ab[19]}), (std::array<uint8_t, 4>{0x9D, 0x41, 0x83, 0xA2}));
    EXPECT_EQ(ab[36], 3);
    EXPECT_EQ(ab[44], 2);
    EXPECT_EQ(ab[56], 0x04);
    EXPECT_EQ(ab[59], 0x01);
    EXPECT_EQ(ab[64], 0x88);
    EXPECT_EQ(ab[71], 0x11);
}

TEST(DevInfoLayout, IoctlArgBytes)
{
    qktools_ioctl_arg_t t{};
    t.kind = 1;
    t.count = 2;
    t.output_length = 256;
    t.output_address = 0x0102030405060708;
    const auto ab = std::bit_cast<std::array<uint8_t, 116>>(t);
    std::array<uint8_t, 116> abExpect{};
    abExpect[0] = 1;
    abExpect[40] = 2;
    abExpect[57] = 1;   // 256
    // The address starts at byte 60, which is not a multiple of 8, so the structure must stay
    // packed. Its low byte 0x08 comes first.
    for (int i = 0; i < 8; ++i)
        abExpect[60 + i] = static_cast<uint8_t>(8 - i);
    EXPECT_EQ(ab, abExpect);
}

TEST(DevInfoLayout, NodeNumbersAndDieWord)
{
    node_base_info t{};
    std::memcpy(t.name, "qkctl0", 7);
    t.majormin = 0x30A10002;
    const auto ab = std::bit_cast<std::array<uint8_t, 36>>(t);
    EXPECT_EQ(ab[32], 0x02);
    EXPECT_EQ(ab[35], 0x30);
    // 0x30A10002 gives major 0xA1 = 161. The top digit 3 goes above the low 16 bits, so the minor
    // is 0x30002 = 196610.
    EXPECT_EQ(NodeMajor(t.majormin), 161u);
    EXPECT_EQ(NodeMinor(t.majormin), 196610u);
    EXPECT_EQ(t.majormin & 0xFFFF, 2u);   // what the dumps show as minor
}

TEST(DevInfoLayout, RecordFieldsLandAtDriverOffsets)
{
    static qktools_dev_info_t t;   // 51,200 bytes: keep off the stack
    std::memset(&t, 0, sizeof t);
    t.dev_id = 7;
    t.die_num = 2;
    t.die_info[1].die_index = 0x02000301;
    t.die_info[1].sys_cfg_sv.die_id_in_card = 9;
    t.board_type = 1;
    t.mb_spi_buf[0] = 'I';
    t.pcie_bar[6].fn_base_addr = ~0ULL;
    const auto* pb = reinterpret_cast<const uint8_t*>(&t);
    EXPECT_EQ(pb[128], 7);
    EXPECT_EQ(pb[580], 2);
    // Dies start at byte 584 and take 8192 bytes each; die_index sits 128 bytes into its die, here
    // die 1.
    EXPECT_EQ(pb[584 + 8192 + 128], 0x01);
    EXPECT_EQ(pb[584 + 8192 + 131], 0x02);
    EXPECT_EQ(pb[584 + 8192 + 5644], 9);
    EXPECT_EQ(pb[38604], 1);
    EXPECT_EQ(pb[38628], 'I');
    // Last byte of the 64-bit address; the zero after it shows where the field ends.
    EXPECT_EQ(pb[39963], 0xFF);
    EXPECT_EQ(pb[39964], 0);
}
