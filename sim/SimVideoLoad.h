#pragma once

// The video firmware's work on a simulated card: processes (or threads) of each PCI function with
// their encoder and decoder channels, each channel at a configured load. Cycle counters, MCU
// reference counters and progress stamps are functions of the card's firmware clock, so two reads
// a known time apart differ by known amounts.
//
// host.json, per card: "video_load": [ process, ... ] where a process is
//   {"vf": F, "pid": P, "tid": T, "ns": N, "level": L, "thread": bool, "container": "name",
//    "on_die": D (only that die id; default every die), "copies": K (K processes, pids P..P+K-1),
//    "data_len": bytes (the run length the header claims; default 628 per channel),
//    "channels": [ channel, ... ]}
// and a channel is
//   {"chn": C, "type": "enc"|"dec"|number, "load": percent or [percent per step], "step_ms": S,
//    "cycle_base": u32, "mcu_base": u32, "stamp_base": u32 (counter values at clock 0),
//    "fps": frames per second, "width", "height", "aux", "stat_a", "stat_b", "fw_version" (an
//    encoder's firmware word),
//    "devid" (a record field other than the die's), "dieid" (the die the channel runs on: only that
//    die's share memory holds it, under its process's header), "in_die" (the die whose share memory
//    holds it instead, the record still naming "dieid"), "zero": true (an all-zero record),
//    "copies": K (K channels, ids C..C+K-1)}.
// Without "video_load" every VF of the card (the PF of a card without VFs) runs a default pair of
// changing loads. Every die's share memory holds that die's own channels, rendered live, unless a
// test stored share memory as it stands and the card gives no "video_load".
// "fw_clock_ns" freezes the firmware clock at that value; "video_enc_hz", "video_dec_hz" and
// "video_ref_hz" set the codec and reference clocks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SimConfig.h"

namespace qktools::sim {

// The clocks a fresh KX100-family card's firmware reports for its encoders (eclk), decoders (dclk) and
// reference (vclk): the tools divide the counters by the reported clocks, so counters run at
// other clocks would show every configured load scaled by their ratio.
inline constexpr uint64_t QK_SIM_VIDEO_ENC_HZ = 1050000000;
inline constexpr uint64_t QK_SIM_VIDEO_DEC_HZ = 1100000000;
inline constexpr uint64_t QK_SIM_VIDEO_REF_HZ = 1000000000;

struct T_SIM_VIDEO_CLOCKS
{
    uint64_t nEncHz = QK_SIM_VIDEO_ENC_HZ;
    uint64_t nDecHz = QK_SIM_VIDEO_DEC_HZ;
    uint64_t nRefHz = QK_SIM_VIDEO_REF_HZ;
};

struct T_SIM_VIDEO_CHANNEL
{
    uint32_t nChn = 0;
    uint32_t nType = 0;                  // 0 encoder, 1 decoder, other values neither
    std::vector<uint64_t> vLoadPpm{0};   // load in parts per million of the codec clock, per step
    uint64_t nStepNs = 1000000000;
    uint32_t nCycleBase = 0;
    uint32_t nMcuBase = 0;
    uint32_t nStampBase = 0;
    uint32_t nFps = 30;
    uint32_t nWidth = 1920;
    uint32_t nHeight = 1080;
    uint32_t nAux = 0;
    uint32_t nStatA = 0;
    uint32_t nStatB = 0;
    int32_t nFwVersion = 0;
    int64_t nDevId = -1;   // -1: the die's
    int64_t nDieId = -1;
    int64_t nInDie = -1;   // -1: the die nDieId names
    bool bZero = false;
};

struct T_SIM_VIDEO_PROCESS
{
    uint32_t nVf = 0;
    int32_t nPid = 0;
    uint32_t nTid = 0;
    uint64_t nNs = 0;
    uint32_t nLevel = 0;
    bool bThread = false;
    std::string strContainer;
    int64_t nDataLen = -1;   // -1: the channels' bytes
    std::vector<T_SIM_VIDEO_CHANNEL> vChannels;
};

/// The card's firmware clock in ns: "fw_clock_ns" when set, else CLOCK_MONOTONIC.
uint64_t FirmwareClockNs(const CSimConfig& oCfg, const T_SIM_DIE& stDie);

T_SIM_VIDEO_CLOCKS VideoClocks(const CSimConfig& oCfg, const T_SIM_DIE& stDie);

/// Whether the card describes its video work itself.
bool HasVideoLoad(const CSimConfig& oCfg, const T_SIM_DIE& stDie);

/// The processes of the die (copies expanded): the configured ones, or the default set.
std::vector<T_SIM_VIDEO_PROCESS> VideoLoad(const CSimConfig& oCfg, const T_SIM_DIE& stDie);

/// Counter of a unit running at nLoadPpm of nHz (load steps repeating) at clock nNowNs, from nBase,
/// in 32 bits.
uint32_t CounterAt(uint32_t nBase, uint64_t nHz, const std::vector<uint64_t>& vLoadPpm, uint64_t nStepNs,
                   uint64_t nNowNs);

/// The bytes RenderVideoRecords renders for the die.
size_t VideoRecordsSize(const std::vector<T_SIM_VIDEO_PROCESS>& vLoad, const T_SIM_DIE& stDie, uint32_t nFunctionMask);

/// RenderVideoRecords' first nMax bytes handed to fnOut record by record, so that no copy of a whole
/// answer is made on its way to the caller. @return 0, or fnOut's first result that is not 0.
int WriteVideoRecords(const std::vector<T_SIM_VIDEO_PROCESS>& vLoad, const T_SIM_VIDEO_CLOCKS& stClk,
                      const T_SIM_DIE& stDie, uint64_t nNowNs, uint32_t nFunctionMask, size_t nMax,
                      const std::function<int(const void*, size_t)>& fnOut);

/// The records of the processes whose function bit is set in nFunctionMask: per process a header
/// and its channel records, 628 bytes each, as the firmware lays them out at clock nNowNs.
std::vector<uint8_t> RenderVideoRecords(const std::vector<T_SIM_VIDEO_PROCESS>& vLoad, const T_SIM_VIDEO_CLOCKS& stClk,
                                        const T_SIM_DIE& stDie, uint64_t nNowNs, uint32_t nFunctionMask);

/// PCI functions of the die's card: bit 0 the PF, bits 1..n its VFs.
uint32_t FunctionMask(const CSimConfig& oCfg, const T_SIM_DIE& stDie);

} // namespace qktools::sim
