#pragma once

// The die's management firmware as the simulator keeps it: its clocks, the values its setters were
// given, and its register file with the memory-controller windows; plus the card settings in
// host.json that change its answers:
//   "fw_unsupported":  [cmd, ...]                 commands answered "not supported" (0x84)
//   "stuck_registers": [{"addr": A, "value": V}]   registers that always read V (a busy bit never clears)
//   "mode_registers":  [{"mc": M, "rank": R, "mr": N, "value": V}]   DDR mode registers (mc, rank optional)
//   "vf_enable":       bitmap, bit k for VF k (default: VFs 1 to "vfs")
//   "guest_driver":    guest driver version text of every enabled VF (default "3.6.2")
//   "pcie_entry_count": the count the driver reports for the entry lists (sub-commands 6 and 7)

#include <cstdint>
#include <optional>
#include <vector>

#include "SimHost.h"
#include "driver/BoardFamily.h"

namespace qktools::sim {

/// Firmware state of a die, in the die's driver area.
inline constexpr uint64_t QK_SIM_DRV_FIRMWARE = 0xC0000;
inline constexpr uint32_t QK_SIM_FW_CLOCK_SLOTS = 32;
inline constexpr uint32_t QK_SIM_FW_SETTERS = 16;
inline constexpr uint32_t QK_SIM_FW_SETTER_BYTES = 4096;

/// The last payload a setter command was sent (a payload longer than one block is put together by
/// the blocks' addresses).
struct T_SIM_FW_SETTER
{
    uint32_t nCmd;
    uint32_t nUnit;
    uint32_t nLen;      // bytes held: the highest block end seen
    uint32_t nWrites;   // blocks received
    uint8_t abData[QK_SIM_FW_SETTER_BYTES];
};

struct T_SIM_FW_STATE
{
    uint32_t nClocksSet;   // 1: anClock holds the die's clocks; 0: the family's defaults apply
    uint32_t nPad;
    uint64_t anClock[QK_SIM_FW_CLOCK_SLOTS];
    T_SIM_FW_SETTER astSetter[QK_SIM_FW_SETTERS];
};
static_assert(sizeof(T_SIM_FW_STATE) <= 0x40000, "firmware state fits its part of the driver area");

/// Register addresses below 4 GiB, kept in the die's card space behind the DDR the tools use (sparse).
inline constexpr uint64_t QK_SIM_REG_FILE_AT = 0x1E00000000ULL;
inline constexpr uint64_t QK_SIM_REG_FILE_SIZE = 1ULL << 32;

/// The clocks of a die in Hz, one per slot of its family: those set (by qksim or the firmware's
/// clock setter), else the family's defaults.
std::vector<uint64_t> DieClocks(CSimHost& oHost, const T_SIM_DIE& stDie);
/// Sets the first values of a die's clocks (the rest keep their values); 0 or -errno.
int SetDieClocks(CSimHost& oHost, const T_SIM_DIE& stDie, const std::vector<uint64_t>& vClocks);
/// What the die's firmware holds of a setter command, if it was ever sent.
std::optional<T_SIM_FW_SETTER> FirmwareSetter(CSimHost& oHost, const T_SIM_DIE& stDie, uint8_t nCmd);
/// Records one block of a setter's payload at nOffset; 0, or -ENOSPC when all setter slots are taken.
int RememberSetter(CSimHost& oHost, const T_SIM_DIE& stDie, uint8_t nCmd, uint32_t nUnit, uint64_t nOffset,
                   const uint8_t* pbData, uint32_t nLen);

/// The register file as the firmware's register commands see it: stuck registers, the busy flag that
/// clears once read, mode-register reads and error-counter steps started by their command writes.
/// 0 or -errno (-EFAULT for an address past the register file).
int ReadRegisters(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nAddr, uint8_t* pbOut,
                  uint32_t nLen);
int WriteRegisters(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nAddr,
                   const uint8_t* pbData, uint32_t nLen);

/// Whether the card's firmware declines a command ("fw_unsupported").
bool FirmwareDeclines(const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint8_t nCmd);

/// The enabled VFs of the die's card, bit k for VF k (1 to 7).
uint32_t VfEnableBits(const CSimConfig& oCfg, const T_SIM_DIE& stDie);

} // namespace qktools::sim
