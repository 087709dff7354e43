/*
 * Fixes the byte layouts exchanged with the driver: the request argument, the output blocks, and
 * three generations of per-card record with 51,200, 15,464 and 1,000 bytes. A qktools_ioctl_arg_t
 * carries buffer addresses and lengths; for 0xA202 the output block holds in turn the address of
 * the record array. The structs are packed, and the size and offset checks pin them, so a field
 * can only be added by taking the same number of bytes from a reserved area. The conversion
 * templates reach the older records by field name, so shared names must stay equal across layouts.
 */
#pragma once

// Records the driver defines for its identity and its per-card descriptions. The simulator
// includes this same header, so neither side can drift from the other.

#include <cstddef>
#include <cstdint>

#include "driver/BoardFamily.h"
#include "driver/RecordAssert.h"

namespace qktools {

constexpr uint32_t QKTOOLS_MAGIC_NUMBER = 0xA283419D;
// Indexing a record array has to step by this and not by the defined length: record 2 starts at
// byte 102,400.
constexpr uint32_t QK_DEV_INFO_SLOT = 51200;          // stride of every record array and copy
// Equals the start of pcie_bar plus its seven 48-byte entries: 39,628 + 336 = 39,964. A field
// added in front of the tail must raise this by its size; 8 more bytes give 39,972, and the tail
// shrinks from 11,236 to 11,228 while the slot keeps its length.
constexpr uint32_t QK_DEV_INFO_DEFINED = 39964;       // the defined fields end here
// At 51,200 bytes a slot, a full array is 104,857,600 bytes (100 MiB), far too large for a stack
// buffer.
constexpr uint32_t QK_DEV_INFO_MAX = 2048;            // slots the device manager offers
// Part of the binary layout and not a tunable limit: a fifth die block would move dev_vfpf_flag
// from byte 33,352 to 41,544 and change the size of all three records.
constexpr uint32_t QK_MAX_DIE = 4;                    // die blocks in every layout
constexpr uint32_t QK_V15_DEV_INFO_SIZE = 15464;
constexpr uint32_t QK_V1_DEV_INFO_SIZE = 1000;
constexpr uint32_t QK_V1_ARG_HEADER_SIZE = 2080;      // head of the 0xA12D buffer
// This offset lies inside the 2,080-byte head, not behind it: a first 1,000-byte record ends at
// byte 1,024.
constexpr uint32_t QK_V1_RECORDS_AT = 24;             // where 0xA12D writes its records
constexpr uint32_t NODE_CTL_MAJOR_VERSION = 321;

// Request codes of the identity and record requests.
constexpr uint32_t QK_IOC_DEVICE_NUMBER = 0xA112;
constexpr uint32_t QK_IOC_V1_DEV_INFO = 0xA12D;
// One code serves two output forms, so the reply must be read through the block that matches: the
// version starts at byte 36 in the 264-byte form and at byte 20 in the 144-byte form.
constexpr uint32_t QK_IOC_DEV_INFO_ALL = 0xA202;
constexpr uint32_t QK_IOC_BASE_INFO = 0xA213;

struct __attribute__((packed)) qktools_base_info_t   // 256 B, head of 0xA213 and 0xA202 replies
{
    uint8_t reserved0[16];
    uint32_t magic_number;        // @16
    uint8_t reserved1[16];
    uint32_t tools_ver_major;     // @36
    uint32_t tools_ver_middle;    // @40
    uint32_t tools_ver_minor;     // @44
    // Set by the caller inside a block that the driver otherwise fills, so clearing the block has
    // to come before this is written.
    uint32_t max_num;             // @48 input of 0xA202: record slots offered
    uint32_t device_info_size;    // @52
    uint32_t card_change_count;   // @56
    uint32_t tools_feature;       // @60
    uint64_t tools_capability;    // @64
    uint8_t reserved2[184];
};
QK_RECORD_SIZE(qktools_base_info_t, 256);
QK_FIELD_AT(qktools_base_info_t, magic_number, 16);
QK_FIELD_AT(qktools_base_info_t, tools_ver_major, 36);
QK_FIELD_AT(qktools_base_info_t, tools_ver_minor, 44);
QK_FIELD_AT(qktools_base_info_t, max_num, 48);
QK_FIELD_AT(qktools_base_info_t, card_change_count, 56);
QK_FIELD_AT(qktools_base_info_t, tools_feature, 60);
QK_FIELD_AT(qktools_base_info_t, tools_capability, 64);

// Addresses travel as 64-bit integers and not as pointers, which keeps the size at 116 bytes
// whatever the pointer width of the calling program.
struct __attribute__((packed)) qktools_ioctl_arg_t   // 116 B, argument of 0xA202, 0xA20B, 0xA213
{
    uint32_t kind;                // @0
    uint32_t die_index;           // @4
    uint8_t reserved0[32];
    uint32_t count;               // @40 records written by 0xA202
    uint32_t input_length;        // @44
    uint64_t input_address;       // @48
    uint32_t output_length;       // @56
    // Natural alignment would put this at byte 64; packing keeps it at 60. Read or write it as a
    // member, since a plain uint64_t pointer to it would be misaligned.
    uint64_t output_address;      // @60 unaligned
    uint8_t reserved1[48];
};
QK_RECORD_SIZE(qktools_ioctl_arg_t, 116);
QK_FIELD_AT(qktools_ioctl_arg_t, count, 40);
QK_FIELD_AT(qktools_ioctl_arg_t, input_address, 48);
QK_FIELD_AT(qktools_ioctl_arg_t, output_length, 56);
QK_FIELD_AT(qktools_ioctl_arg_t, output_address, 60);

/// Output block of 0xA202 in the current form: the driver fills the head and writes
/// `count` 51,200-byte records at dev_info_address.
struct __attribute__((packed)) qktools_v2_output_t   // 264 B
{
    qktools_base_info_t base_info;
    // Points to a second buffer, apart from this block. It needs room for the slots offered in
    // max_num: three slots take 153,600 bytes.
    uint64_t dev_info_address;    // @256
};
QK_RECORD_SIZE(qktools_v2_output_t, 264);

/// Output block of 0xA202 in the second-layout form (records of 15,464 bytes).
struct __attribute__((packed)) qktools_v15_output_t   // 144 B
{
    // First word here, whereas qktools_base_info_t keeps its magic number at byte 16.
    uint32_t magic_number;        // @0
    uint8_t reserved0[16];
    uint32_t tools_ver_major;     // @20
    uint32_t tools_ver_middle;    // @24
    uint32_t tools_ver_minor;     // @28
    uint8_t reserved1[104];
    uint64_t dev_info_address;    // @136
};
QK_RECORD_SIZE(qktools_v15_output_t, 144);
QK_FIELD_AT(qktools_v15_output_t, tools_ver_major, 20);
QK_FIELD_AT(qktools_v15_output_t, dev_info_address, 136);

/// One device node: name below /dev and its number. majormin: bits 0-15 minor (low),
/// bits 16-27 major, bits 28-31 minor bits 16-19.
struct __attribute__((packed)) node_base_info   // 36 B
{
    char name[32];
    // This packing is not the system's dev_t, so the usual major() and minor() macros would
    // misread it; use the helpers below.
    uint32_t majormin;            // @32
};
QK_RECORD_SIZE(node_base_info, 36);
QK_FIELD_AT(node_base_info, majormin, 32);

// The mask drops the four high minor bits that sit above the major. For 0x30A10002 the shift gives
// 0x30A1, and without the mask the major would read 12,449 instead of 161.
constexpr uint32_t NodeMajor(uint32_t nMajorMin) noexcept { return (nMajorMin >> 16) & 0xFFF; }
constexpr uint32_t NodeMinor(uint32_t nMajorMin) noexcept
{
    // Joins the two parts of the minor: for 0x30A10002 the low half gives 2 and the top nibble 3
    // becomes 3 x 65,536, together 196,610.
    return (nMajorMin & 0xFFFF) | (((nMajorMin >> 28) & 0xF) << 16);
}
// Inverse of the two readers for majors up to 4,095 and minors up to 1,048,575. Higher bits are
// cut off without notice: major 4,097 is stored as 1.
constexpr uint32_t MakeMajorMin(uint32_t nMajor, uint32_t nMinor) noexcept
{
    return (nMinor & 0xFFFF) | ((nMajor & 0xFFF) << 16) | (((nMinor >> 16) & 0xF) << 28);
}
static_assert(NodeMajor(0x30A10002) == 161 && NodeMinor(0x30A10002) == 196610);
static_assert(MakeMajorMin(161, 196610) == 0x30A10002);

struct __attribute__((packed)) qktools_bar_window_t
{
    uint64_t begin;
    uint64_t end;
};

// Not a shortened qktools_sys_cfg_t: pkg_id is at byte 0 here and at byte 8 there, is_super_pf at
// byte 1 here and at byte 11 there, so one cannot be read through the other.
struct __attribute__((packed)) qktools_sys_cfg_sv_t   // die-level configuration, 140 B at die byte 5636
{
    uint8_t pkg_id;               // @0
    uint8_t is_super_pf;          // @1
    uint8_t reserved0[6];
    uint32_t die_id_in_card;      // @8
    uint8_t reserved1[128];
};
QK_RECORD_SIZE(qktools_sys_cfg_sv_t, 140);

/// One die of the current layout, 8,192 bytes at record byte 584 + 8,192 x die.
struct __attribute__((packed)) qktools_die_info_t
{
    uint8_t reserved0[128];
    // A composite word, so compare its parts and not the whole: on a little-endian host 0x02000301
    // means die id 1, device id 3 and runtime number 2.
    uint32_t die_index;           // @128 byte 0 die id, bytes 1-2 device id, byte 3 runtime number
    node_base_info node_qkcc;     // @132
    node_base_info node_render;   // @168
    node_base_info node_video;    // @204
    char bbox_type[32];           // @240
    uint8_t spi_buf[1000];        // @272 the die's flash inventory
    uint32_t pcie_nls;            // @1272
    uint32_t pcie_nlw;            // @1276
    // Rows are found by position: driver_ver is row 9, at die byte 1,280 + 9 x 64 = 1,856. The
    // record-level fw_ver has another row order, so an index for one does not fit the other.
    char fw_ver[64][64];          // @1280 ver, smcu_ver, bmcu_ver, vdmcu_ver, vemcu_ver, vdsp_ver, cmcu_ver,
                                  //       lmcu_ver, odsp_ver, driver_ver, phy_ver, then unnamed
    char card_type[17];           // @5376
    char product_sn[19];          // @5393
    char die_bbox[4][4];          // @5412 filled by the device manager's conversion
    uint8_t reserved1[208];
    qktools_sys_cfg_sv_t sys_cfg_sv;   // @5636
    uint32_t pcie_nls_die2die;    // @5776
    uint32_t pcie_nlw_die2die;    // @5780
    uint32_t pcie_nls_pkg2pkg;    // @5784
    uint32_t pcie_nlw_pkg2pkg;    // @5788
    uint32_t odsp_as_vdsp;        // @5792
    // A value of 0x05 means that ODSPs 0 and 2 are present; the eight bits cover ODSP 0 to 7.
    uint8_t odsp_bitmap;          // @5796 bit k: ODSP k of the die is present
    uint8_t reserved2[7];
    uint32_t die_dev_id;          // @5804 device manager's conversion
    // ConvertOlderRecord leaves 0 here, which is also the code of a KW100 board, so the value
    // alone does not show whether the field has been filled in.
    uint32_t die_board_type;      // @5808 EBoardFamily, device manager's conversion
    char inv_card_type[16];       // @5812 card model from the die-0 flash inventory
    uint8_t reserved3[16];
    char die_pcie_slot[32];       // @5844 device manager's conversion, from here to 5988
    uint32_t die_present;         // @5876
    node_base_info die_node_ctrl;      // @5880
    node_base_info die_node_version;   // @5916
    node_base_info die_node_kchar;     // @5952
    uint8_t reserved4[2204];
};
QK_RECORD_SIZE(qktools_die_info_t, 8192);
QK_FIELD_AT(qktools_die_info_t, die_index, 128);
QK_FIELD_AT(qktools_die_info_t, bbox_type, 240);
QK_FIELD_AT(qktools_die_info_t, spi_buf, 272);
QK_FIELD_AT(qktools_die_info_t, pcie_nls, 1272);
QK_FIELD_AT(qktools_die_info_t, fw_ver, 1280);
QK_FIELD_AT(qktools_die_info_t, card_type, 5376);
QK_FIELD_AT(qktools_die_info_t, product_sn, 5393);
QK_FIELD_AT(qktools_die_info_t, die_bbox, 5412);
QK_FIELD_AT(qktools_die_info_t, sys_cfg_sv, 5636);
// Nested offsets add up: die byte 5,636 plus 8 inside sys_cfg_sv. This catches a shift within the
// inner struct that the check on its start would miss.
QK_FIELD_AT(qktools_die_info_t, sys_cfg_sv.die_id_in_card, 5644);
QK_FIELD_AT(qktools_die_info_t, pcie_nls_die2die, 5776);
QK_FIELD_AT(qktools_die_info_t, odsp_as_vdsp, 5792);
QK_FIELD_AT(qktools_die_info_t, odsp_bitmap, 5796);
QK_FIELD_AT(qktools_die_info_t, die_dev_id, 5804);
QK_FIELD_AT(qktools_die_info_t, inv_card_type, 5812);
QK_FIELD_AT(qktools_die_info_t, die_pcie_slot, 5844);
QK_FIELD_AT(qktools_die_info_t, die_present, 5876);
QK_FIELD_AT(qktools_die_info_t, die_node_kchar, 5952);
/// The family the device manager wrote into the die block.
inline EBoardFamily FamilyOf(const qktools_die_info_t& t) noexcept
{
    // Meaningful only once die_board_type has been written; on a freshly cleared block this
    // converts 0.
    return BoardFamily(t.die_board_type);
}

struct __attribute__((packed)) qktools_sys_cfg_t   // 256 B at record byte 37480
{
    uint8_t devfn;                // @0
    uint8_t pfn;
    uint8_t vfn;
    uint8_t vf_active;
    uint8_t stream_id;
    uint8_t gfx_mpu_en;
    uint8_t dp_en;
    uint8_t gfx_mode;
    uint8_t pkg_id;               // @8
    uint8_t atu_or_gart;
    uint8_t fn_mode;
    uint8_t is_super_pf;
    uint8_t is_admin_pf;
    uint8_t bar4_5_cfg_size;
    uint8_t card_type;
    uint8_t sum_ddr_sz;
    uint32_t smcu_sync_01;        // @16
    uint32_t card_id;             // @20
    uint8_t total_pf_per_card;    // @24
    uint8_t total_vf_per_pf;
    uint8_t decoder_sriov_en;
    uint8_t cur_pf_vf_num;
    uint32_t gart_size;           // @28
    uint32_t reserved32_03;       // @32
    uint8_t reserved[220];
};
QK_RECORD_SIZE(qktools_sys_cfg_t, 256);
QK_FIELD_AT(qktools_sys_cfg_t, pkg_id, 8);
QK_FIELD_AT(qktools_sys_cfg_t, total_pf_per_card, 24);
QK_FIELD_AT(qktools_sys_cfg_t, reserved32_03, 32);

struct __attribute__((packed)) qktools_pci_bus_t   // 60 B at record byte 37736
{
    uint8_t number;
    uint8_t primary;
    uint8_t max_bus_speed;
    uint8_t cur_bus_speed;
    char name[48];                // @4
    uint32_t domain_id;           // @52
    uint32_t card_id;             // @56
};
QK_RECORD_SIZE(qktools_pci_bus_t, 60);

// Has no size check of its own. Ten entries of 40 bytes run from record byte 37,988 to 38,388, and
// the offset check on board_type behind them would catch a changed entry size. Entry 7, GPU_HEAP,
// for instance, starts at 38,268.
struct __attribute__((packed)) qktools_ddr_entry_t   // entries 0-8: VF_MANAGE, META_FW, ENC_DEC_CMD_BUF,
{                                                    // AI_MODULE_OPCODE, SMMU_CD_TABLE, RESERVED_DDR,
    uint64_t noc_addr;                               // RUNTIME, GPU_HEAP, GPU_DISPLAY
    uint64_t fn_addr;
    uint64_t cpu_pa;
    uint64_t bar_offset;
    uint64_t size;
};

// Seven of these 48-byte entries end the defined part of the record, so the offset check on
// reserved_tail also guards this size.
struct __attribute__((packed)) qktools_pcie_bar_t
{
    uint64_t mmio_start;
    uint64_t mmio_end;
    uint64_t mmio_len;
    uint64_t mmio_flags;
    uint64_t noc_addr;
    uint64_t fn_base_addr;
};

/// The driver's per-card record in the current layout, one 51,200-byte slot.
struct __attribute__((packed)) qktools_dev_info_t
{
    uint8_t reserved0[128];
    uint32_t dev_id;              // @128
    char unid[32];                // @132 serial number or "N/A"
    char pcie_slot[32];           // @164
    char card_type[32];           // @196
    char bbox_mode[32];           // @228 work-mode name
    char bbox_type[32];           // @260 board-type codes
    // An unnamed struct is a distinct type in each layout, so pciid cannot be assigned whole from
    // an older record; CopyIdentityFields copies .val instead. The nodes share node_base_info and
    // can be assigned directly.
    struct __attribute__((packed)) { uint32_t val; } pciid;      // @292
    struct __attribute__((packed)) { uint32_t val; } pcisubid;   // @296
    node_base_info node_kchar;    // @300
    node_base_info node_tools;    // @336
    node_base_info node_ctrl;     // @372
    node_base_info node_version;  // @408
    struct __attribute__((packed)) { uint32_t ai_cap; uint32_t video_cap; } cap;   // @444
    // Eight windows of 16 bytes, 128 in all, ending exactly where die_num starts at byte 580.
    qktools_bar_window_t bar_address[4][2];   // @452
    // Comes from the driver and may exceed the array behind it, so loops over die_info go through
    // BoundedDieNum.
    uint32_t die_num;             // @580
    // Die 3 starts at 584 + 3 x 8,192 = 25,160, and the array ends at 33,352, where dev_vfpf_flag
    // begins.
    qktools_die_info_t die_info[QK_MAX_DIE];  // @584
    // ConvertOlderRecord does not take these from its source: it sets is_physfn to 1 and is_virtfn
    // to 0 for each older record.
    struct __attribute__((packed)) { uint32_t is_physfn; uint32_t is_virtfn; } dev_vfpf_flag;   // @33352
    uint64_t smcu_access_ddr_address_limit[2];                                              // @33360
    struct __attribute__((packed)) { uint32_t dev_id; uint32_t sriov_num; } sriov_number;   // @33376
    char fw_ver[16][64];          // @33384 [0] ver, [1] smcu_ver, [14] product_ver, [15] driver_ver
    uint8_t reserved1[3072];
    qktools_sys_cfg_t sys_cfg;    // @37480
    qktools_pci_bus_t pci_bus;    // @37736
    uint8_t reserved2[68];
    struct __attribute__((packed))
    {
        node_base_info gfx_primary_node;
        node_base_info gfx_render_node;
        node_base_info gfx_nulldisp_primary_node;
    } gpu;                        // @37864
    // Packing the outer struct does not pack a nested type, so nested structs repeat the
    // attribute.
    struct __attribute__((packed))
    {
        uint64_t card_ddr_size;
        uint64_t fn_ddr_size;
        qktools_ddr_entry_t entry[10];
    } ddr_info;                   // @37972
    uint8_t reserved3[216];
    // The record has its own family code beside the one in each die block; the two FamilyOf
    // overloads read one each, so code that sets only one of them leaves the other overload with
    // the old value.
    uint32_t board_type;          // @38604 EBoardFamily: 0 KW100 board, 1 KX100 board
    int64_t board_physical_id;    // @38608
    uint64_t capability0;         // @38616
    uint32_t pci_state;           // @38624
    uint8_t mb_spi_buf[1000];     // @38628 main-board inventory (TLV block)
    qktools_pcie_bar_t pcie_bar[7];   // @39628
    // Fills the slot to its fixed length, so sizeof of the record equals the array stride and
    // ordinary pointer steps land on the next slot.
    uint8_t reserved_tail[QK_DEV_INFO_SLOT - QK_DEV_INFO_DEFINED];   // @39964
};
QK_RECORD_SIZE(qktools_dev_info_t, QK_DEV_INFO_SLOT);
QK_FIELD_AT(qktools_dev_info_t, dev_id, 128);
QK_FIELD_AT(qktools_dev_info_t, unid, 132);
QK_FIELD_AT(qktools_dev_info_t, card_type, 196);
QK_FIELD_AT(qktools_dev_info_t, bbox_mode, 228);
QK_FIELD_AT(qktools_dev_info_t, bbox_type, 260);
QK_FIELD_AT(qktools_dev_info_t, pciid, 292);
QK_FIELD_AT(qktools_dev_info_t, node_ctrl, 372);
QK_FIELD_AT(qktools_dev_info_t, cap, 444);
QK_FIELD_AT(qktools_dev_info_t, bar_address, 452);
QK_FIELD_AT(qktools_dev_info_t, die_num, 580);
QK_FIELD_AT(qktools_dev_info_t, die_info, 584);
QK_FIELD_AT(qktools_dev_info_t, dev_vfpf_flag, 33352);
QK_FIELD_AT(qktools_dev_info_t, smcu_access_ddr_address_limit, 33360);
QK_FIELD_AT(qktools_dev_info_t, sriov_number, 33376);
QK_FIELD_AT(qktools_dev_info_t, fw_ver, 33384);
QK_FIELD_AT(qktools_dev_info_t, sys_cfg, 37480);
QK_FIELD_AT(qktools_dev_info_t, sys_cfg.pkg_id, 37488);
QK_FIELD_AT(qktools_dev_info_t, sys_cfg.card_id, 37500);
QK_FIELD_AT(qktools_dev_info_t, sys_cfg.gart_size, 37508);
QK_FIELD_AT(qktools_dev_info_t, pci_bus, 37736);
QK_FIELD_AT(qktools_dev_info_t, pci_bus.domain_id, 37788);
QK_FIELD_AT(qktools_dev_info_t, pci_bus.card_id, 37792);
QK_FIELD_AT(qktools_dev_info_t, gpu, 37864);
QK_FIELD_AT(qktools_dev_info_t, gpu.gfx_nulldisp_primary_node, 37936);
QK_FIELD_AT(qktools_dev_info_t, ddr_info, 37972);
QK_FIELD_AT(qktools_dev_info_t, ddr_info.entry, 37988);
QK_FIELD_AT(qktools_dev_info_t, board_type, 38604);
QK_FIELD_AT(qktools_dev_info_t, board_physical_id, 38608);
QK_FIELD_AT(qktools_dev_info_t, capability0, 38616);
QK_FIELD_AT(qktools_dev_info_t, pci_state, 38624);
QK_FIELD_AT(qktools_dev_info_t, mb_spi_buf, 38628);
QK_FIELD_AT(qktools_dev_info_t, pcie_bar, 39628);
QK_FIELD_AT(qktools_dev_info_t, reserved_tail, QK_DEV_INFO_DEFINED);
inline EBoardFamily FamilyOf(const qktools_dev_info_t& t) noexcept
{
    return BoardFamily(t.board_type);
}

/// One die of the second layout, 3,200 bytes.
struct __attribute__((packed)) qktools_v15_die_info_t
{
    // Bytes 128 to 271 match the current die block; behind them the layouts part, with firmware
    // texts at byte 384 instead of 1,280 and links at 1,152 instead of 1,272.
    uint8_t reserved0[128];
    uint32_t die_index;           // @128
    node_base_info node_qkcc;     // @132
    node_base_info node_render;   // @168
    node_base_info node_video;    // @204
    char bbox_type[32];           // @240
    uint8_t spi_buf[112];         // @272
    char fw_ver[12][64];          // @384
    uint32_t pcie_nls;            // @1152
    uint32_t pcie_nlw;            // @1156
    uint8_t reserved1[2040];
};
QK_RECORD_SIZE(qktools_v15_die_info_t, 3200);
QK_FIELD_AT(qktools_v15_die_info_t, spi_buf, 272);
QK_FIELD_AT(qktools_v15_die_info_t, fw_ver, 384);
QK_FIELD_AT(qktools_v15_die_info_t, pcie_nls, 1152);

/// The per-card record of the second layout. Bytes 128-583 match qktools_dev_info_t.
struct __attribute__((packed)) qktools_v15_dev_info_t
{
    uint8_t reserved0[128];
    uint32_t dev_id;              // @128
    char unid[32];
    char pcie_slot[32];
    char card_type[32];
    char bbox_mode[32];
    char bbox_type[32];           // @260
    struct __attribute__((packed)) { uint32_t val; } pciid;
    struct __attribute__((packed)) { uint32_t val; } pcisubid;
    node_base_info node_kchar;    // @300
    node_base_info node_tools;
    node_base_info node_ctrl;     // @372
    node_base_info node_version;
    struct __attribute__((packed)) { uint32_t ai_cap; uint32_t video_cap; } cap;   // @444
    qktools_bar_window_t bar_address[4][2];   // @452
    uint32_t die_num;             // @580
    // Starts at the same byte as in the current record but with a 3,200-byte stride: die 1 is at
    // 3,784 here and at 8,776 there. Viewing this record as a current one therefore goes wrong
    // inside the first die.
    qktools_v15_die_info_t die_info[QK_MAX_DIE];   // @584
    struct __attribute__((packed)) { uint32_t is_physfn; uint32_t is_virtfn; } dev_vfpf_flag;   // @13384
    uint64_t smcu_access_ddr_address_limit[2];     // @13392
    uint32_t reserved1;
    uint32_t sriov_num;           // @13412
    uint8_t reserved2[2048];
};
// The sum behind the constant: 584 + 4 x 3,200 = 13,384, then 8 bytes of function flags, 16 of
// address limits, 8 up to the end of sriov_num and 2,048 reserved give 15,464.
QK_RECORD_SIZE(qktools_v15_dev_info_t, QK_V15_DEV_INFO_SIZE);
QK_FIELD_AT(qktools_v15_dev_info_t, dev_id, 128);
QK_FIELD_AT(qktools_v15_dev_info_t, bbox_type, 260);
QK_FIELD_AT(qktools_v15_dev_info_t, node_ctrl, 372);
QK_FIELD_AT(qktools_v15_dev_info_t, die_num, 580);
QK_FIELD_AT(qktools_v15_dev_info_t, die_info, 584);
QK_FIELD_AT(qktools_v15_dev_info_t, dev_vfpf_flag, 13384);
QK_FIELD_AT(qktools_v15_dev_info_t, smcu_access_ddr_address_limit, 13392);
QK_FIELD_AT(qktools_v15_dev_info_t, sriov_num, 13412);

/// One die of the oldest layout, 144 bytes.
struct __attribute__((packed)) qktools_v1_die_info_t
{
    // No reserved lead-in, firmware texts or link fields here, so a converted die has only its
    // word, nodes and codes, with its links marked unknown.
    uint32_t die_index;           // @0
    node_base_info node_qkcc;     // @4
    node_base_info node_render;   // @40
    node_base_info node_video;    // @76
    char bbox_type[32];           // @112
};
QK_RECORD_SIZE(qktools_v1_die_info_t, 144);

/// The per-card record of the oldest interface (0xA12D), 1,000 bytes.
struct __attribute__((packed)) qktools_v1_dev_info_t
{
    // Also starts without the 128 reserved bytes, so dev_id is at byte 0. There is no record-level
    // bbox_type either, which puts pciid at 132 against 292 in the current layout, 160 bytes
    // earlier.
    uint32_t dev_id;              // @0
    char unid[32];                // @4
    char pcie_slot[32];           // @36
    char card_type[32];           // @68
    char bbox_mode[32];           // @100
    struct __attribute__((packed)) { uint32_t val; } pciid;      // @132
    struct __attribute__((packed)) { uint32_t val; } pcisubid;   // @136
    node_base_info node_kchar;    // @140
    node_base_info node_tools;    // @176
    node_base_info node_ctrl;     // @212
    node_base_info node_version;  // @248
    struct __attribute__((packed)) { uint32_t ai_cap; uint32_t video_cap; } cap;   // @284
    qktools_bar_window_t bar_address[4][2];   // @292
    uint32_t die_num;             // @420
    qktools_v1_die_info_t die_info[QK_MAX_DIE];   // @424
};
// Four dies of 144 bytes from byte 424 end exactly at 1,000, with no reserve left for a further
// field.
QK_RECORD_SIZE(qktools_v1_dev_info_t, QK_V1_DEV_INFO_SIZE);
QK_FIELD_AT(qktools_v1_dev_info_t, card_type, 68);
QK_FIELD_AT(qktools_v1_dev_info_t, node_ctrl, 212);
QK_FIELD_AT(qktools_v1_dev_info_t, cap, 284);
QK_FIELD_AT(qktools_v1_dev_info_t, die_num, 420);
QK_FIELD_AT(qktools_v1_dev_info_t, die_info, 424);

} // namespace qktools
