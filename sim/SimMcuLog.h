#pragma once

// The MCU firmware's side of the DDR log rings: every core of a die appends trace records to its
// ring and publishes its write position in the die's log status block; the host's read position
// sits beside it. Everything a core ever wrote is also kept in its journal file, so that a
// collector's output can be checked byte for byte after the ring has long been overwritten.

#include <cstdint>
#include <string>
#include <vector>

#include "SimHost.h"
#include "driver/LogRing.h"

namespace qktools::sim {

/// Per-core firmware state kept in the die's driver area (every process of the host sees it).
inline constexpr uint64_t QK_SIM_DRV_MCU_LOG = 0x40000;
struct T_SIM_MCU_LOG_STATE
{
    uint64_t nRecords;      // records written so far: drives the content of the next one
    uint64_t nJournalLen;   // bytes in the journal file
    uint32_t nJournalPos;   // write position at which the journal begins
    uint32_t nPad;
};

/// Where a core's ring and status entry are, and what the status block says now.
struct T_SIM_CORE_RING
{
    uint64_t nRingAddr;    // DDR address of the ring
    uint32_t nRingSize;    // 512 KiB or 1 MiB, by the control byte
    uint64_t nEntryAddr;   // CSRAM address of the core's status entry
    uint64_t nCtrlAddr;    // CSRAM address of the core's control byte
    uint32_t nWrite;       // free-running positions
    uint32_t nRead;
    uint8_t ucCtrl;
};

/// How a core writes.
struct T_SIM_APPEND
{
    bool bOutrun = false;       // ignore the read position: overwrite what the host has not read
    bool bJournal = true;       // keep the journal (a benchmark may switch it off)
    uint32_t nEntryInFlight = 0;   // then this many bytes of the next entry, the position not moved yet
};

/// The firmware's hash (splitmix64): record content is a pure function of die, core and record number.
constexpr uint64_t SimMix(uint64_t n) noexcept
{
    n += 0x9E3779B97F4A7C15ULL;
    n = (n ^ (n >> 30)) * 0xBF58476D1CE4E5B9ULL;
    n = (n ^ (n >> 27)) * 0x94D049BB133111EBULL;
    return n ^ (n >> 31);
}

/// Cores per die of the die's family.
uint32_t CoreCount(const T_SIM_DIE& stDie) noexcept;

/// The ring of core nCore of die nSeq. 0 or -errno (-EINVAL for a core the family lacks).
int CoreRing(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, T_SIM_CORE_RING& stOut);

/// Sets the ring size and puts both positions at nPos, as a firmware restart does; the journal
/// starts afresh at nPos.
int ResetCoreRing(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, bool bRing512K, uint32_t nPos);

/// Sets the positions without writing any data: a write position that jumps or goes backwards.
/// The journal is not touched.
int SetCorePositions(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nWrite, uint32_t nRead);

/// Appends whole records to the core's ring: at least nBytes of them, or as many as fit the room
/// the host has left (ring size minus unread bytes, less the room of one more entry, WriteInFlight)
/// unless stHow.bOutrun. A record never crosses a 4 KiB page: the rest of a page too small for the
/// next record holds LOG_BLOCKEND_NOLOG_TAG and zeros. Starting on a page boundary, a multiple of
/// 4 KiB is written exactly. The write position moves on after every record or block end.
/// @return the bytes written (0 when the ring is full), or -errno.
int64_t AppendCoreLog(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint64_t nBytes, const T_SIM_APPEND& stHow = {});

/// Moves the write position on by up to nBytes, as far as the host's room allows (less an entry's room), writing nothing:
/// the ring's old records count as new ones. For load without the cost of making records; the
/// journal no longer matches the ring afterwards. @return the bytes the position moved, or -errno.
int64_t AdvanceCoreWrite(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, uint32_t nBytes);

/// Everything the core wrote since its journal began, and the position it began at.
int ReadCoreJournal(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, std::vector<uint8_t>& vOut, uint32_t* pnStartPos = nullptr);

std::string CoreJournalPath(const std::string& strDir, uint32_t nSeq, uint32_t nCore);

} // namespace qktools::sim
