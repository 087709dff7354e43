#pragma once

// The vGPU information block (one slot per VF) and the list of running virtual machines that is
// matched against the card's VFs. Both are handed to callers byte for byte.

#include <cstddef>
#include <cstdint>

#include "device/SmiRecords.h"
#include "driver/RecordAssert.h"

namespace qktools {

inline constexpr uint32_t QK_VGPU_PROCESSES = 128;   // process parts of one slot
inline constexpr uint32_t QK_VGPU_CHANNELS = 128;    // channel parts of one process part

struct __attribute__((packed)) T_VGPU_CHANNEL
{
    double encUtil;           // @0 encoder channels, percent
    double decUtil;           // @8 decoder channels, percent
    uint8_t reserved0[4];     // @16
    uint32_t decFrameRate;    // @20
    uint8_t reserved1[4];     // @24
    uint32_t encStatA;        // @28
    uint32_t encStatB;        // @32
    uint8_t reserved2[132];   // @36
};
QK_RECORD_SIZE(T_VGPU_CHANNEL, 168);
QK_FIELD_AT(T_VGPU_CHANNEL, decFrameRate, 20);
QK_FIELD_AT(T_VGPU_CHANNEL, encStatB, 32);

struct __attribute__((packed)) T_VGPU_PROCESS
{
    uint32_t reserved0;                       // @0
    uint32_t chnCount;                        // @4
    uint8_t reserved1[8];                     // @8
    double encUtil;                           // @16 percent
    double decUtil;                           // @24 percent
    uint32_t decChannels;                     // @32
    uint32_t reserved2;                       // @36
    uint32_t encChannels;                     // @40
    uint8_t reserved3[12];                    // @44
    T_VGPU_CHANNEL chn[QK_VGPU_CHANNELS];     // @56
    uint8_t reserved4[124];                   // @21560
};
QK_RECORD_SIZE(T_VGPU_PROCESS, 21684);
QK_FIELD_AT(T_VGPU_PROCESS, encUtil, 16);
QK_FIELD_AT(T_VGPU_PROCESS, decChannels, 32);
QK_FIELD_AT(T_VGPU_PROCESS, encChannels, 40);
QK_FIELD_AT(T_VGPU_PROCESS, chn, 56);

/// One slot of the information block. The caller zeroes the block; counters are added to.
struct __attribute__((packed)) T_VGPU_VF_INFO
{
    uint32_t reserved0;                          // @0
    char pf_pcie_slot[128];                      // @4 slot 0 only
    uint32_t vf_number;                          // @132 slot 0 only: enabled VFs
    uint32_t vm_total;                           // @136 slot 0 only: VMs matched over the block
    uint8_t reserved1[128];                      // @140
    uint32_t vm_count;                           // @268
    uint8_t reserved2[8];                        // @272
    char vm_uuid[128];                           // @280
    char vm_name[128];                           // @408
    char vgpu_type[128];                         // @536
    char vgpu_name[128];                         // @664
    char vgpu_uuid[128];                         // @792
    char guest_driver_version[256];              // @920
    uint8_t reserved3[260];                      // @1176
    uint32_t ecc_status;                         // @1436 written by CSMI::GetEccStatus only
    uint8_t reserved4[8];                        // @1440
    char bdf[128];                               // @1448
    uint8_t reserved5[1024];                     // @1576
    uint64_t fb_total;                           // @2600
    uint64_t fb_free;                            // @2608
    uint64_t fb_used;                            // @2616
    double fb_usage;                             // @2624 percent
    uint8_t reserved6[128];                      // @2632
    uint32_t gfx_perf_word;                      // @2760
    uint32_t video_process_count;                // @2764
    double decUtil;                              // @2768 percent
    double encUtil;                              // @2776 percent
    uint32_t decFrameRateAvg;                    // @2784
    uint32_t encStatAAvg;                        // @2788
    uint32_t decChannels;                        // @2792
    uint32_t encChannels;                        // @2796
    uint32_t encStatBAvg;                        // @2800
    T_VGPU_PROCESS process[QK_VGPU_PROCESSES];   // @2804
    uint8_t reserved7[256];                      // @2778356
};
QK_RECORD_SIZE(T_VGPU_VF_INFO, 2778612);
QK_FIELD_AT(T_VGPU_VF_INFO, vf_number, 132);
QK_FIELD_AT(T_VGPU_VF_INFO, vm_count, 268);
QK_FIELD_AT(T_VGPU_VF_INFO, vm_uuid, 280);
QK_FIELD_AT(T_VGPU_VF_INFO, vgpu_uuid, 792);
QK_FIELD_AT(T_VGPU_VF_INFO, guest_driver_version, 920);
QK_FIELD_AT(T_VGPU_VF_INFO, ecc_status, 1436);
QK_FIELD_AT(T_VGPU_VF_INFO, bdf, 1448);
QK_FIELD_AT(T_VGPU_VF_INFO, fb_total, 2600);
QK_FIELD_AT(T_VGPU_VF_INFO, fb_usage, 2624);
QK_FIELD_AT(T_VGPU_VF_INFO, gfx_perf_word, 2760);
QK_FIELD_AT(T_VGPU_VF_INFO, decUtil, 2768);
QK_FIELD_AT(T_VGPU_VF_INFO, decFrameRateAvg, 2784);
QK_FIELD_AT(T_VGPU_VF_INFO, encStatBAvg, 2800);
QK_FIELD_AT(T_VGPU_VF_INFO, process, 2804);
// The management layer writes into the same slots by offset.
static_assert(sizeof(T_VGPU_VF_INFO) == QK_VGPU_VF_SLOT);
static_assert(offsetof(T_VGPU_VF_INFO, vgpu_uuid) == QK_VGPU_VF_NAME_AT &&
              sizeof(T_VGPU_VF_INFO::vgpu_uuid) == QK_VGPU_VF_NAME_SIZE);
static_assert(offsetof(T_VGPU_VF_INFO, bdf) == QK_VGPU_VF_TEXT_AT);
static_assert(offsetof(T_VGPU_VF_INFO, ecc_status) == QK_VGPU_VF_ECC_AT);

/// A running machine and the PCI address of its first host device. Texts are NUL-terminated.
struct __attribute__((packed)) T_VM_INFO
{
    char pci_address[64];   // @0 domain:bus:slot.function, "N/A" for a part not found
    char domain[8];         // @64 hexadecimal digits
    char bus[8];            // @72
    char slot[8];           // @80
    char function[8];       // @88
    char name[64];          // @96
    char uuid[64];          // @160
};
QK_RECORD_SIZE(T_VM_INFO, 224);
QK_FIELD_AT(T_VM_INFO, domain, 64);
QK_FIELD_AT(T_VM_INFO, name, 96);
QK_FIELD_AT(T_VM_INFO, uuid, 160);

/// Head of the VM list: the count, then the records one after another from byte 4. The caller
/// provides room for a capacity of records and says it; nothing is written past it.
struct __attribute__((packed)) T_VM_LIST
{
    uint32_t count;   // @0
};

/// Bytes of a list with room for nCapacity records.
constexpr size_t VmListBytes(uint32_t nCapacity) noexcept
{
    return sizeof(T_VM_LIST) + size_t{nCapacity} * sizeof(T_VM_INFO);
}

/// Record i of a list (the record type is packed, so any address is one).
inline T_VM_INFO* VmListEntry(T_VM_LIST* ptList, uint32_t i) noexcept
{
    return reinterpret_cast<T_VM_INFO*>(reinterpret_cast<uint8_t*>(ptList) + VmListBytes(i));
}
inline const T_VM_INFO* VmListEntry(const T_VM_LIST* ptList, uint32_t i) noexcept
{
    return reinterpret_cast<const T_VM_INFO*>(reinterpret_cast<const uint8_t*>(ptList) + VmListBytes(i));
}

} // namespace qktools
