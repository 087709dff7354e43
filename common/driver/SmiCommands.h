#pragma once

// Facts of the die's management firmware and of the driver's PCIe sub-commands that the library and
// the simulated card share: command ids, reply sizes, the clock block, the memory-controller register
// windows and the records of the VF queries.

#include <array>
#include <cstdint>
#include <span>

#include "driver/BoardFamily.h"
#include "driver/RecordAssert.h"

namespace qktools {

/// Command ids of management messages (the head's cmd byte). Commands without a known purpose keep
/// their number as name.
enum SMI_CMD : uint8_t
{
    SMI_CMD_READ_REG = 0x02,         // a block of register space at the head's address
    SMI_CMD_TRANS_EXCHANGE = 0x03,   // the payload goes out, the reply comes back in its place
    SMI_CMD_06 = 0x06,
    SMI_CMD_07 = 0x07,
    SMI_CMD_GET_CLOCKS = 0x08,       // the clock block, one 8-byte slot per clock
    SMI_CMD_0F = 0x0F,
    SMI_CMD_10 = 0x10,               // exchange with a unit's memory at an address
    SMI_CMD_11 = 0x11,
    SMI_CMD_12 = 0x12,
    SMI_CMD_13 = 0x13,
    SMI_CMD_14 = 0x14,
    SMI_CMD_15 = 0x15,
    SMI_CMD_16 = 0x16,
    SMI_CMD_17 = 0x17,
    SMI_CMD_18 = 0x18,
    SMI_CMD_19 = 0x19,
    SMI_CMD_1A = 0x1A,
    SMI_CMD_1B = 0x1B,
    SMI_CMD_1C = 0x1C,
    SMI_CMD_1D = 0x1D,
    SMI_CMD_1F = 0x1F,
    SMI_CMD_20 = 0x20,
    SMI_CMD_SPI_READ = 0x21,         // a block of a unit's memory
    SMI_CMD_22 = 0x22,
    SMI_CMD_23 = 0x23,
    SMI_CMD_24 = 0x24,
    SMI_CMD_25 = 0x25,
    SMI_CMD_26 = 0x26,
    SMI_CMD_27 = 0x27,
    SMI_CMD_28 = 0x28,
    SMI_CMD_29 = 0x29,
    SMI_CMD_ECC_STATUS = 0x30,
    SMI_CMD_31 = 0x31,
    SMI_CMD_WRITE_REG = 0x82,
    SMI_CMD_WRITE_REG64 = 0x83,
    SMI_CMD_SET_CLOCKS = 0x88,       // slot k as words 2k and 2k+1 of the payload
    SMI_CMD_8F = 0x8F,
    SMI_CMD_SET_AIC_PIN_VOLT = 0x91,
    SMI_CMD_92 = 0x92,
    SMI_CMD_98 = 0x98,
    SMI_CMD_SPI_WRITE = 0xA1,
    SMI_CMD_A6 = 0xA6,
    SMI_CMD_PCIE = 0xF1,             // answered by the driver: the flag byte carries a PCIe sub-command
};

// ---- Clock block (commands 0x08 and 0x88) ------------------------------------------------------

inline constexpr uint32_t QK_CLOCK_SLOT_SIZE = 8;
/// The PLL clock block of the bulk read: the first 12 slots.
inline constexpr uint32_t QK_PLL_CLOCK_BLOCK = 96;
inline constexpr uint32_t QK_CLOCKS_KW100 = 12;
inline constexpr uint32_t QK_CLOCKS_KX100 = 25;

inline constexpr std::array<const char*, QK_CLOCKS_KW100> kapcKw100Clocks = {
    "OCLK", "ODSPCLK", "VCLK", "ECLK", "DCLK", "VDSPCLK", "UCLK", "V3DCLK", "CCLK", "XSPICLK", "PERCLK", "CEDARCLK"};
inline constexpr std::array<const char*, QK_CLOCKS_KX100> kapcKx100Clocks = {
    "VCLK",      "LCCLK",     "VDSPCLK",  "LUCLK",     "DCLK",       "LPVTCLK",    "RCCLK",
    "ECLK",      "RUCLK",     "GCLK",     "RPVTCLK",   "CEDARCLK",   "BCCLK",      "PERIPHCLK",
    "XPHYCLK",   "BPVTCLK",   "DPI2S0CLK", "DPI2S1CLK", "DPAUXCLK",  "APBDPCLK",   "DP_PHY_CLK",
    "PIXCLK_DP0", "OCLK",     "PIXCLK_DP1", "ODSPCLK"};

/// The clocks of a family, slot k named by entry k.
constexpr std::span<const char* const> ClockNames(EBoardFamily e) noexcept
{
    if (e == EBoardFamily::KX100)
        return kapcKx100Clocks;
    return kapcKw100Clocks;
}
constexpr uint32_t ClockCount(EBoardFamily e) noexcept
{
    return static_cast<uint32_t>(ClockNames(e).size());
}
/// The unit word that selects every clock of the family.
constexpr uint32_t ClockMask(EBoardFamily e) noexcept
{
    return (1u << ClockCount(e)) - 1;
}
static_assert(ClockMask(EBoardFamily::KW100) == 0xFFF && ClockMask(EBoardFamily::KX100) == 0x1FFFFFF);

// ---- PCIe sub-commands (command 0xF1 and the pcie fetch) ----------------------------------------

/// Sub-commands the PCIE_CMD_FLAG enum leaves unnamed.
enum : uint32_t
{
    QK_PCIE_SUB_2 = 2,
    QK_PCIE_SUB_4 = 4,
    QK_PCIE_SUB_ENTRY_LIST_6 = 6,
    QK_PCIE_SUB_ENTRY_LIST_7 = 7,
    QK_PCIE_SUB_DATA_10 = 10,
    QK_PCIE_SUB_16 = 16,
};

/// A reply of sub-commands with a head starts with a 16-byte management head; the data follow it.
inline constexpr uint32_t QK_PCIE_REPLY_HEAD = 16;
/// Sub-command 1: upstream then downstream count, u64 each.
inline constexpr uint32_t QK_PCIE_BANDWIDTH_COUNTERS = 16;
/// Sub-commands 2, 3, 4 and 16: an acknowledgement nobody reads.
inline constexpr uint32_t QK_PCIE_ACK_SIZE = 16;
/// Sub-command 5: the version text.
inline constexpr uint32_t QK_PCIE_VERSION_TEXT_SIZE = 4096;
/// Sub-commands 17, 19, 20: one u64 result (the reply buffer holds eight).
inline constexpr uint32_t QK_PCIE_WORD_REPLY = 8;
/// Sub-command 18: the BAR status block, or seven BAR entries.
inline constexpr uint32_t QK_BAR_STATUS_SIZE = 480;
inline constexpr uint32_t QK_BAR_STATUS_ENTRY_SIZE = 208;
inline constexpr uint32_t QK_BAR_STATUS_ENTRIES = 7;
/// Sub-command 15: heartbeat words per family.
inline constexpr uint32_t QK_HEARTBEAT_WORDS_KW100 = 30;
inline constexpr uint32_t QK_HEARTBEAT_WORDS_KX100 = 17;
/// Sub-command 8: the ring counters the profiler samples.
inline constexpr uint32_t QK_RING_COUNT_SIZE = 96;
/// Sub-command 9: the AI-utilisation counter block per family.
inline constexpr uint32_t QK_AI_UTIL_KW100 = 512;
inline constexpr uint32_t QK_AI_UTIL_KX100 = 256;

constexpr uint32_t AiUtilBlockSize(EBoardFamily e) noexcept
{
    return e == EBoardFamily::KX100 ? QK_AI_UTIL_KX100 : QK_AI_UTIL_KW100;
}
constexpr uint32_t HeartbeatWords(EBoardFamily e) noexcept
{
    return e == EBoardFamily::KX100 ? QK_HEARTBEAT_WORDS_KX100 : QK_HEARTBEAT_WORDS_KW100;
}

/// Sub-commands 6 and 7: a u32 count, then the entries from byte 16, in a reply of 1 MiB + 16.
inline constexpr uint32_t QK_PCIE_ENTRY_LIST_SIZE = 0x100010;
inline constexpr uint32_t QK_PCIE_ENTRIES_AT = 16;
inline constexpr uint32_t QK_PCIE_ENTRY_SIZE = 24;
/// Entries the list can hold, whatever count the driver reports.
inline constexpr uint32_t QK_PCIE_ENTRY_MAX = (QK_PCIE_ENTRY_LIST_SIZE - QK_PCIE_ENTRIES_AT) / QK_PCIE_ENTRY_SIZE;
static_assert(QK_PCIE_ENTRY_MAX == 43690);

/// One entry of the list; its layout belongs to whoever reads it.
struct __attribute__((packed)) T_PCIE_ENTRY
{
    uint8_t bytes[QK_PCIE_ENTRY_SIZE];
};
QK_RECORD_SIZE(T_PCIE_ENTRY, 24);

/// One entry of the BAR status in its seven-entry form.
struct __attribute__((packed)) T_BAR_STATUS_ENTRY
{
    uint8_t bytes[QK_BAR_STATUS_ENTRY_SIZE];
};
QK_RECORD_SIZE(T_BAR_STATUS_ENTRY, 208);

/// The version text of sub-command 5.
struct __attribute__((packed)) T_PCIE_VERSION_TEXT
{
    char text[QK_PCIE_VERSION_TEXT_SIZE];
};
QK_RECORD_SIZE(T_PCIE_VERSION_TEXT, 4096);

// ---- VF queries (pcie fetch flags 35 and 36) ----------------------------------------------------

inline constexpr uint32_t QK_VF_FUNCTIONS = 8;   // the PF, then VFs 1 to 7

/// One PCI function of the BDF list: entry 0 the PF, entry k VF k.
struct __attribute__((packed)) T_VF_BDF
{
    uint32_t index;      // @0
    uint32_t enable;     // @4  1 when the function is enabled
    uint32_t domain;     // @8
    uint32_t bus;        // @12
    uint32_t device;     // @16
    uint32_t function;   // @20
    char text[128];      // @24 bus-id text, NUL-terminated
};
QK_RECORD_SIZE(T_VF_BDF, 152);
QK_FIELD_AT(T_VF_BDF, enable, 4);
QK_FIELD_AT(T_VF_BDF, domain, 8);
QK_FIELD_AT(T_VF_BDF, bus, 12);
QK_FIELD_AT(T_VF_BDF, device, 16);
QK_FIELD_AT(T_VF_BDF, function, 20);
QK_FIELD_AT(T_VF_BDF, text, 24);

struct __attribute__((packed)) T_VF_BDF_LIST
{
    T_VF_BDF entry[QK_VF_FUNCTIONS];
};
QK_RECORD_SIZE(T_VF_BDF_LIST, 1216);

/// Guest driver versions: text k for VF k + 1 (none for the PF), empty when there is none.
inline constexpr uint32_t QK_GUEST_DRIVER_TEXT = 256;
struct __attribute__((packed)) T_GUEST_DRIVER_VERSIONS
{
    char text[QK_VF_FUNCTIONS][QK_GUEST_DRIVER_TEXT];
};
QK_RECORD_SIZE(T_GUEST_DRIVER_VERSIONS, 2048);

// ---- Memory-controller register windows ---------------------------------------------------------

inline constexpr uint32_t QK_MC_COUNT = 8;

/// Register window of memory controller n (0 to 7), computed in 32 bits.
constexpr uint32_t McWindowBase(uint32_t nMc) noexcept
{
    return (nMc + 18) << 22;
}
static_assert(McWindowBase(0) == 0x4800000);

/// Offsets inside a controller's window.
enum : uint32_t
{
    QK_MC_RANK_CONFIG = 0x10000,   // bits 24-25: 1 single rank, 3 dual rank
    QK_MC_MR_COMMAND = 0x10080,    // mode-register command word
    QK_MC_MR_NUMBER = 0x10084,     // mode-register number << 8
    QK_MC_MR_BUSY = 0x10090,       // bit 0: the command is still running
    QK_MC_MR_RESULT = 0x10094,     // the mode register read
    QK_MC_CONTROL = 0x10984,       // bits 2 and 6 raised by the bit setters
    QK_MC_STEP_SELECT = 0x10990,   // error-counter step: bits 0-2 step, bits 4-5 rank
    QK_MC_STEP_RESULT = 0x10994,
    QK_MC_STEP_TRIGGER = 0x10C80,  // written 0, then 1
    QK_MC_STEP_DONE = 0x10C84,     // bit 0: the step is done
};

/// Mode-register command word bits: the preparing write and the start of a read of rank r, whose
/// selector is (r + 1) << 4.
inline constexpr uint32_t QK_MC_MR_PREPARE = 0x1000000;
inline constexpr uint32_t QK_MC_MR_START = 0x80000000;
constexpr uint32_t McRankSelector(uint32_t nRank) noexcept
{
    return (nRank + 1) << 4;
}

/// Register whose bits 2-3 say which controllers a die has: 4 the list of four, 0 all eight.
inline constexpr uint32_t QK_MC_LIST_REG = 0x208174;
inline constexpr std::array<uint32_t, 8> kanMcList0 = {0, 1, 2, 3, 4, 5, 6, 7};
inline constexpr std::array<uint32_t, 4> kanMcList1 = {2, 3, 6, 7};

} // namespace qktools
