#pragma once

// Per runtime device (the top byte of a die_index): the processes holding DDR on it, from the
// driver's runtime info or else the runtime library, and the AI models its runtime holds, from the
// runtime library alone. Every list function empties the list it is given first.

#include <cstdint>
#include <string>
#include <vector>

namespace qktools {

struct T_PROC_INFO
{
    uint32_t id = 0;      // the process id as the caller should see it
    std::string Name;
    uint64_t Mem = 0;     // DDR bytes of zones 1-4
    uint32_t level = 0;   // namespace depth, 0 for the host
    uint64_t ns = 0;
    uint32_t vpid = 0;    // the id inside its namespace
};

inline constexpr size_t QK_AI_MODEL_TEXT_LEN = 1024;

struct T_AI_MODEL_INFO
{
    char model[QK_AI_MODEL_TEXT_LEN] = {};   // md5 "(" name ")", NUL-terminated, at most 1023 characters
    uint64_t active = 0;
    uint64_t total = 0;
};

/// Container-aware: a caller in a container sees only its own namespace's processes (ids: pid
/// when id_select is non-zero, else vpid); a caller on the host sees every process by host pid.
/// 0 whatever the driver or the library answered.
int GetProcessDdrList(unsigned nDev, std::vector<T_PROC_INFO>* pvList, int nDieIndex, int nIdSelect);
/// Every process of the device by host pid, without container handling; 0.
int GetProcessDdrListBasic(unsigned nDev, std::vector<T_PROC_INFO>* pvList, int nDieIndex);
/// 0 (also while the hot-plug flag is 1, with nothing loaded); -1 when the entry point is missing
/// or the walk failed; otherwise the runtime's non-zero status.
int GetAiModelList(unsigned nDev, std::vector<T_AI_MODEL_INFO>* pvList);

} // namespace qktools
