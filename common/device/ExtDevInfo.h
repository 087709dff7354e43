/*
 * Defines the wide card record and proves its layout at compile time. The record is packed and
 * spells out its gaps as reserved arrays, so the offsets follow from the member order alone.
 * Static assertions then compare the fields with the driver record: those up to the die blocks at
 * equal offsets, later ones at a constant shift. Code that copies between the two layouts in
 * blocks can rely on this, and a changed field size stops the build instead of misplacing data.
 */
#pragma once

// The converted per-card record: the driver layout with sixteen die blocks in place of four,
// so that every die of a card sits in the slot of its position on the card. Fields behind the
// die blocks lie QK_EXT_TAIL_SHIFT bytes further on than in the driver record.

#include <cstddef>
#include <cstdint>

#include "driver/DevInfoLayout.h"

namespace qktools {

constexpr uint32_t QK_EXT_MAX_DIE = 16;
// Twelve added blocks of 8,192 bytes each: (16 - 4) * 8,192 = 98,304.
constexpr uint32_t QK_EXT_TAIL_SHIFT = (QK_EXT_MAX_DIE - QK_MAX_DIE) * sizeof(qktools_die_info_t);   // 98,304

// Packed also prevents padding at the end: 138,276 is not a multiple of 8, which the 64-bit
// members would otherwise demand. In an array every second record therefore starts off an 8-byte
// boundary, so take values out by copy rather than through pointers to members.
struct __attribute__((packed)) T_EXT_DEV_INFO   // 138,276 B
{
    uint8_t reserved0[128];
    uint32_t dev_id;                                            // @128 card index
    char unid[32];                                              // @132
    char pcie_slot[32];                                         // @164
    char card_type[32];                                         // @196
    char bbox_mode[32];                                         // @228
    char bbox_type[32];                                         // @260
    // Types borrowed with decltype follow the driver record, so a change there carries over and
    // the offset checks below catch any shift it causes.
    decltype(qktools_dev_info_t::pciid) pciid;                  // @292
    decltype(qktools_dev_info_t::pcisubid) pcisubid;            // @296
    node_base_info node_kchar;                                  // @300
    node_base_info node_tools;                                  // @336
    node_base_info node_ctrl;                                   // @372
    node_base_info node_version;                                // @408
    decltype(qktools_dev_info_t::cap) cap;                      // @444
    qktools_bar_window_t bar_address[4][2];                     // @452
    uint32_t die_num;                                           // @580 dies placed
    // Sixteen blocks of 8,192 bytes from 584 end at 131,656, where dev_vfpf_flag starts.
    qktools_die_info_t die_info[QK_EXT_MAX_DIE];                // @584
    decltype(qktools_dev_info_t::dev_vfpf_flag) dev_vfpf_flag;  // @131656
    uint64_t smcu_access_ddr_address_limit[2];                  // @131664
    decltype(qktools_dev_info_t::sriov_number) sriov_number;    // @131680
    char fw_ver[16][64];                                        // @131688
    // Fills the distance to sys_cfg: fw_ver ends at 131,688 + 1,024 = 132,712, and 3,072 more give
    // 135,784. Resizing a reserved array moves every field behind it.
    uint8_t reserved1[3072];
    qktools_sys_cfg_t sys_cfg;                                  // @135784
    qktools_pci_bus_t pci_bus;                                  // @136040
    uint8_t reserved2[68];
    decltype(qktools_dev_info_t::gpu) gpu;                      // @136168
    decltype(qktools_dev_info_t::ddr_info) ddr_info;            // @136276
    uint8_t reserved3[216];
    uint32_t board_type;                                        // @136908 EBoardFamily
    int64_t board_physical_id;                                  // @136912
    uint64_t capability0;                                       // @136920
    uint32_t pci_state;                                         // @136928
    uint8_t mb_spi_buf[1000];                                   // @136932
    qktools_pcie_bar_t pcie_bar[7];                             // @137932
    // Outside the range compared with the driver record; its place is pinned by an absolute offset
    // check instead.
    uint32_t ext_dev_id;                                        // @138268 device id of KW100-family devices
    uint32_t multi_record;                                      // @138272 0: the card came from one record
};
QK_RECORD_SIZE(T_EXT_DEV_INFO, 138276);
static_assert(QK_EXT_TAIL_SHIFT == 98304);

// The header matches the driver record byte for byte, the tail shifted by twelve die blocks.
#define QK_EXT_HEAD_AT(f) static_assert(offsetof(T_EXT_DEV_INFO, f) == offsetof(qktools_dev_info_t, f), #f)
// For dev_vfpf_flag the driver offset is 584 + 4 * 8,192 = 33,352; adding 98,304 gives 131,656.
#define QK_EXT_TAIL_AT(f)                                                                                            \
    static_assert(offsetof(T_EXT_DEV_INFO, f) == offsetof(qktools_dev_info_t, f) + QK_EXT_TAIL_SHIFT, #f)
QK_EXT_HEAD_AT(dev_id);
QK_EXT_HEAD_AT(unid);
QK_EXT_HEAD_AT(pcie_slot);
QK_EXT_HEAD_AT(card_type);
QK_EXT_HEAD_AT(pciid);
QK_EXT_HEAD_AT(node_kchar);
QK_EXT_HEAD_AT(node_version);
QK_EXT_HEAD_AT(cap);
QK_EXT_HEAD_AT(bar_address);
QK_EXT_HEAD_AT(die_num);
QK_EXT_HEAD_AT(die_info);
QK_EXT_TAIL_AT(dev_vfpf_flag);
QK_EXT_TAIL_AT(smcu_access_ddr_address_limit);
QK_EXT_TAIL_AT(sriov_number);
QK_EXT_TAIL_AT(fw_ver);
QK_EXT_TAIL_AT(sys_cfg);
QK_EXT_TAIL_AT(pci_bus);
QK_EXT_TAIL_AT(gpu);
QK_EXT_TAIL_AT(ddr_info);
QK_EXT_TAIL_AT(board_type);
QK_EXT_TAIL_AT(board_physical_id);
QK_EXT_TAIL_AT(pci_state);
QK_EXT_TAIL_AT(mb_spi_buf);
QK_EXT_TAIL_AT(pcie_bar);
#undef QK_EXT_HEAD_AT
#undef QK_EXT_TAIL_AT
// Absolute offsets complement the relative checks: those would still pass if both records moved
// together.
QK_FIELD_AT(T_EXT_DEV_INFO, board_type, 136908);
QK_FIELD_AT(T_EXT_DEV_INFO, pci_state, 136928);
QK_FIELD_AT(T_EXT_DEV_INFO, ext_dev_id, 138268);
QK_FIELD_AT(T_EXT_DEV_INFO, multi_record, 138272);
// Gives the wide record the same family test as the driver structures, decided by board_type
// alone.
inline EBoardFamily FamilyOf(const T_EXT_DEV_INFO& t) noexcept
{
    return BoardFamily(t.board_type);
}

} // namespace qktools
