#pragma once

// The management API by die index: plain functions that find a die's channel through the device
// model and run one operation on it, and the collectors that gather performance blocks of a list of
// channels. Results: 0, -2 (bad parameter, unknown die), -3 (null record), -6 (operation failed).

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/RecordAssert.h"

namespace qktools {

class CSMI;

/// A caller's data request: an address (or sub-selector), a length, then len data bytes.
struct __attribute__((packed)) T_DIE_DATA_REQ
{
    uint32_t addr;    // @0
    uint32_t len;     // @4
    uint8_t data[];   // @8 len bytes, in the caller's buffer
};
QK_RECORD_SIZE(T_DIE_DATA_REQ, 8);
QK_FIELD_AT(T_DIE_DATA_REQ, len, 4);
QK_FIELD_AT(T_DIE_DATA_REQ, data, 8);

/// The same layout for the SPI register overloads that check nothing but the pointer.
struct __attribute__((packed)) T_DIE_RAW_REQ
{
    uint32_t addr;
    uint32_t len;
    uint8_t data[];
};
QK_RECORD_SIZE(T_DIE_RAW_REQ, 8);

int qksmiGetPllClocks(int nDieIndex, T_DIE_DATA_REQ* ptReq);
int qkpcieBandWithRead(int nDieIndex, T_DIE_DATA_REQ* ptReq);
/// The profiler's ring-counter read: len bytes of sub-command 8 at addr into data.
int qkpcieRingCntRead(int nDieIndex, T_DIE_DATA_REQ* ptReq);
int qkpcieAIUtilizationRead(int nDieIndex, T_DIE_DATA_REQ* ptReq);

/// SPI registers of a unit; this form refuses an address or a length that is not a multiple of 4.
int SpiRegRead(int nDieIndex, T_DIE_DATA_REQ* ptReq, int nUnit);
int SpiRegRead(int nDieIndex, T_DIE_RAW_REQ* ptReq, int nUnit);
int SpiRegWrite(int nDieIndex, T_DIE_DATA_REQ* ptReq, int nUnit);
int SpiRegWrite(int nDieIndex, T_DIE_RAW_REQ* ptReq, int nUnit);

int qksmiCheckDie(int nDieIndex);
/// 1 when the device of that id is of the KX100 family, 0 otherwise (also when it is unknown).
int qksmiCheckDeviceId(int nDevId);
int ControlProflerCheckpoint(const void* pvData, uint64_t nAddr, uint32_t nLen, int nDieIndex);
/// A 32-bit register; nLen (1 to 4) bytes of it, little-endian, into pvDst.
int qksmiRegRead(uint64_t nAddr, void* pvDst, int nLen, int nDieIndex);
int qksmiRegWrite(uint64_t nAddr, const uint32_t* pnValue, int nLen, int nDieIndex);

using SmiList = std::vector<std::shared_ptr<CSMI>>;

/// Type 0 AI utilisation, 2 PCIe bandwidth, 3 VF video performance, appended to pcOut in list order,
/// then a pause of nIntervalMs; the bytes written, -1 for a null pcOut, 0 for another type.
int CollectPerfData(const SmiList& vSmi, char* pcOut, int nType, int nIntervalMs);
void CollectAiUtilization(const SmiList& vSmi, char* pcOut, int& nOffset, int nIntervalMs);
void CollectPcieBandwidth(const SmiList& vSmi, char* pcOut, int& nOffset, int nIntervalMs);
void CollectVfPerf(const SmiList& vSmi, char* pcOut, int& nOffset, int nIntervalMs);

/// Bytes CollectVfPerf appends per KX100-family die.
inline constexpr uint32_t QK_VF_PERF_COLLECT_SIZE = 0x4000000;

} // namespace qktools
