/*
 * Turns a card's DDR size and its VF count into a fixed profile name: the size picks a table and
 * the count is the index into it.
 */
#include "smi/VgpuProfile.h"

#include <array>

#include "log/LogManager.h"

namespace qktools {

namespace {

constexpr const char* kNone = "N/A";

struct T_PROFILE_TABLE
{
    uint64_t nDdrSize;
    std::array<const char*, QK_VGPU_PROFILE_ROWS> apcName;
};

constexpr std::array<T_PROFILE_TABLE, 3> kastProfiles = {{
    {QK_DDR_24G,
     {kNone, "QM1000-24-060G", "QM1000-24-030G", "QM1000-24-020G", "QM1000-24-015G", kNone, kNone, kNone}},
    {QK_DDR_32G,
     {kNone, "QM1000-32-080G", "QM1000-32-040G", "QM1000-32-026G", "QM1000-32-020G", "QM1000-32-015G",
      "QM1000-32-013G", "QM1000-32-010G"}},
    {QK_DDR_64G,
     {kNone, "QM1000-64-160G", "QM1000-64-080G", "QM1000-64-050G", "QM1000-64-040G", "QM1000-64-030G",
      "QM1000-64-025G", "QM1000-64-020G"}},
}};

} // namespace

const char* VgpuProfileName(uint64_t nCardDdrSize, uint32_t nVfNumber)
{
    for (const T_PROFILE_TABLE& t : kastProfiles)
    {
        if (t.nDdrSize != nCardDdrSize)
            continue;
        // The bound keeps the index inside the array. On 32G, 3 VFs give QM1000-32-026G and 8 give
        // N/A; on 24G, 5 already meets an N/A row.
        return nVfNumber < t.apcName.size() ? t.apcName[nVfNumber] : kNone;
    }
    LOG_PRINT(ERROR, "Unknown ddr size type\n");
    return kNone;
}

const char* VgpuProfileType(uint64_t nCardDdrSize, uint32_t nVfNumber)
{
    return VgpuProfileName(nCardDdrSize, nVfNumber);
}

} // namespace qktools
