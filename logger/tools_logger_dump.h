#pragma once

#include <cstdint>
#include <span>

#include "logger_param.h"
#include "tools_logger_cores.h"

#define LOG_DUMP_MCU_NAME_LEN  17
#define LOG_DUMP_FILE_LEN      257
#define LOG_DUMP_NOT_FOUND     (-1)        // device or die not found
#define LOG_DUMP_NO_MCU        (-2)        // MCU name in no row of the die's map
#define LOG_DUMP_NO_STATUS     (-3)        // log status unreadable: the ring's size is unknown

/// One row of a dump map: the MCU name as the user types it (any case) and its ring's DDR address.
struct T_DUMP_MAP_ROW
{
    char szName[LOG_DUMP_MCU_NAME_LEN];
    uint64_t ulAddr;
};

/// Rows in core-column order, row r at core r's ring; a board type of neither family has the
/// KW100 family's map.
std::span<const T_DUMP_MAP_ROW> DumpMapOf(qktools::EBoardFamily eFamily);

/// Where the dump of the MCU ring of one die is written, and the dump itself: the ring is read
/// whole through the driver's DMA path and written enciphered (AES-128 ECB under the log cipher
/// key), with no header, to the dump file.
class CDdrLogDump
{
public:
    /// Clears the request; a non-empty MCU name then sets it, with the file name given or
    /// "log_dev_<device>_die_<die>_<mcu>.bin". @return 0.
    int SetDumpFile(const char* pcMcu, const char* pcFile, int32_t nDevice, int32_t nDie);
    void Clear();

    bool IsSet() const noexcept { return m_bDump; }
    uint32_t GetDevId() const noexcept { return m_nDumpDevId; }
    uint32_t GetDieId() const noexcept { return m_nDumpDieId; }
    const char* GetMcu() const noexcept { return m_szDumpMcu; }
    const char* GetFile() const noexcept { return m_szDumpFile; }

    /// Finds the ring of pcMcu on the die that *pnKey names (die id bits 0-7, device number 8-23)
    /// among spanDies, and its size from the core's control byte in the die's log status block.
    /// @return 0 with *pnKey the die's die_index, the address, row and size set; -1 (device or
    /// die not found, printed); -2 (no such MCU, *pnRow = the map's row count, printed); -3 (the
    /// status block is unreadable, address and row set, size left at 1 MiB). A null output gives
    /// -1, nothing printed.
    static int QueryAddrFormMap(std::span<const T_LOG_DIE_INFO* const> spanDies, int32_t* pnKey, const char* pcMcu,
                                uint64_t* pulAddr, int32_t* pnRow, uint32_t* pnSize);

    /// Prints the report and writes the dump file under pucKey (16 bytes).
    /// @return 0; the lookup's failure code; the DMA read's negative result, in which case no
    /// file is opened, so neither a file of zeros nor a truncated earlier dump stands for the
    /// ring; -1 for a file that cannot be opened or written, no memory, or a cipher failure.
    int DumpLogFile(std::span<const T_LOG_DIE_INFO* const> spanDies, const uint8_t* pucKey) const;

private:
    uint32_t m_nDumpDevId = 0;
    uint32_t m_nDumpDieId = 0;
    char m_szDumpMcu[LOG_DUMP_MCU_NAME_LEN] = {};
    char m_szDumpFile[LOG_DUMP_FILE_LEN] = {};
    bool m_bDump = false;
};
