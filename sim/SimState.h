#pragma once

#include <pthread.h>

#include <cstdint>

namespace qktools::sim {

inline constexpr uint32_t QK_SIM_STATE_MAGIC = 0x514B5354;   // "QKST"
inline constexpr uint32_t QK_SIM_STATE_VERSION = 2;
inline constexpr uint32_t QK_SIM_FAULT_SLOTS = 64;
inline constexpr uint32_t QK_SIM_CODE_SLOTS = 128;
inline constexpr uint32_t QK_SIM_JOURNAL_SIZE = 4096;

/// Match and fire counts of one fault rule, by its id, shared by every process of the host.
struct T_SIM_FAULT_COUNTER
{
    uint32_t nId;
    uint32_t nPad;
    uint64_t nMatches;
    uint64_t nFired;
};

struct T_SIM_CODE_COUNT
{
    uint32_t nCode;
    uint32_t nPad;
    uint64_t nCount;
};

/// One request as the driver received it: its code, the caller, the result, and the first bytes of
/// the argument block (for the smi fetch, the head of the block sent).
struct T_SIM_JOURNAL
{
    uint64_t nSeq;
    uint32_t nCode;
    int32_t nPid;
    int32_t nResult;   // 0 or more, or -errno
    uint32_t nDieIndex;
    uint8_t abHead[16];
    uint8_t abArg[64];
};

/// The mapped state file of a host (state.bin): counters and journal every process of the host sees.
/// The mutex is process-shared and robust, so a process that dies holding it cannot wedge the host.
struct T_SIM_STATE
{
    uint32_t nMagic;
    uint32_t nVersion;
    pthread_mutex_t mtx;
    uint64_t nGeneration;   // bumped after every host.json rewrite; read with atomics
    uint32_t nCardChangeCount;
    uint32_t nReplaced;     // set once a host is created over this one: its processes attach afresh
    uint64_t nDriverNs;     // CPU time of the driver's answers to processes that count it (QKSIM_DRIVER_TIME)
    T_SIM_FAULT_COUNTER astFault[QK_SIM_FAULT_SLOTS];
    T_SIM_CODE_COUNT astCode[QK_SIM_CODE_SLOTS];
    uint64_t nJournalSeq;   // entries ever written; entry n sits at slot n % QK_SIM_JOURNAL_SIZE
    T_SIM_JOURNAL astJournal[QK_SIM_JOURNAL_SIZE];
};

} // namespace qktools::sim
