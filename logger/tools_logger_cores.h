#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/DevInfoLayout.h"
#include "driver/LogRing.h"

// Columns of a die record's collection flags: one per core of the largest family.
inline constexpr int LOG_MAX_CORE_NUM = static_cast<int>(qktools::QK_LOG_MAX_CORES);
#define LOG_CORE_NAME_LEN   32

/// One die of the host, as the collector polls it.
struct T_LOG_DIE_INFO
{
    int32_t nListIndex;                   // position in the die list
    int32_t nDieId;                       // 0..255
    int32_t nDieIndex;                    // die id bits 0-7, device id 8-23, runtime device 24-31
    int32_t nDevId;                       // what the device lookup by device id matches
    int32_t nCoreFlag[LOG_MAX_CORE_NUM];  // by core column; non-zero: collect that core
    int32_t nDevKey;                      // the device's PCI id
    int32_t nBoardType;                   // the device's board_type (qktools::EBoardFamily)
};

/// One MCU core of a polled die.
struct T_CODE_INFO
{
    int32_t nCoreIndex;   // global index over all dies: also the core's logger id and task priority
    uint16_t usCoreId;    // id code written into every chunk head of the core's log
    int32_t nDieId;
    int32_t nDevId;
    int32_t nDieIndex;
    int32_t nCorePos;     // column within the die
    int32_t nCoreFlag;    // the die's collection flag for the column when the record was made
    char szCoreName[LOG_CORE_NAME_LEN];
};

/// A run of cores of one MCU type: instance i has the id code usBaseId | i.
struct T_MCU_GROUP
{
    const char* pcType;
    uint16_t usBaseId;
    int32_t nCount;
};

/// The core in one column of a die.
struct T_CORE_SLOT
{
    const char* pcType;
    int32_t nInstance;
    uint16_t usCoreId;
};

inline constexpr T_MCU_GROUP kaKW100McuGroups[] = {
    {"smcu", 0x3C0, 1}, {"cmcu", 0x000, 1},  {"lmcu", 0x040, 8}, {"odsp", 0x080, 8},
    {"vdmcu", 0x280, 3}, {"vemcu", 0x2C0, 4}, {"vdsp", 0x200, 4},
};

inline constexpr T_MCU_GROUP kaKX100McuGroups[] = {
    {"smcu", 0x3C0, 1},  {"cmcu", 0x000, 1}, {"omcu", 0x040, 2}, {"gmcu", 0x1000, 4},
    {"vemcu", 0x2C0, 4}, {"odsp", 0x080, 2}, {"vdsp", 0x200, 2}, {"pmcu", 0x1040, 1},
};

template <size_t N, size_t G>
constexpr std::array<T_CORE_SLOT, N> ExpandMcuGroups(const T_MCU_GROUP (&aGroups)[G])
{
    std::array<T_CORE_SLOT, N> aSlots{};
    size_t nColumn = 0;
    for (const T_MCU_GROUP& tGroup : aGroups)
        for (int32_t i = 0; i < tGroup.nCount; ++i)
            aSlots.at(nColumn++) = {tGroup.pcType, i, static_cast<uint16_t>(tGroup.usBaseId | i)};
    if (nColumn != N)
        throw "groups do not fill the columns";   // a compile error in a constant expression
    return aSlots;
}

inline constexpr auto kaKW100Cores = ExpandMcuGroups<qktools::QK_LOG_KW100_CORES>(kaKW100McuGroups);
inline constexpr auto kaKX100Cores = ExpandMcuGroups<qktools::QK_LOG_KX100_CORES>(kaKX100McuGroups);

/// Columns of a die of the family; empty for a board type of neither family.
constexpr std::span<const T_CORE_SLOT> CoreColumnsOf(qktools::EBoardFamily eFamily)
{
    if (eFamily == qktools::EBoardFamily::KW100)
        return kaKW100Cores;
    if (eFamily == qktools::EBoardFamily::KX100)
        return kaKX100Cores;
    return {};
}

/// VEMCU columns follow the VEMCU option instead of the common value. Any board type other
/// than the KX100 family is laid out as the KW100 family here.
constexpr bool IsVemcuColumn(qktools::EBoardFamily eFamily, int nColumn)
{
    return eFamily == qktools::EBoardFamily::KX100 ? (nColumn >= 8 && nColumn <= 11) : (nColumn >= 21 && nColumn <= 24);
}

static_assert(kaKW100Cores[0].usCoreId == 0x3C0 && kaKW100Cores[9].usCoreId == 0x047);
static_assert(kaKW100Cores[28].usCoreId == 0x203 && kaKW100Cores[28].nInstance == 3);
static_assert(kaKX100Cores[7].usCoreId == 0x1003 && kaKX100Cores[16].usCoreId == 0x1040);
static_assert(std::string_view(kaKW100Cores[21].pcType) == "vemcu" && std::string_view(kaKW100Cores[24].pcType) == "vemcu"
              && IsVemcuColumn(qktools::EBoardFamily::KW100, 21) && !IsVemcuColumn(qktools::EBoardFamily::KW100, 25));
static_assert(std::string_view(kaKX100Cores[8].pcType) == "vemcu" && std::string_view(kaKX100Cores[11].pcType) == "vemcu"
              && IsVemcuColumn(qktools::EBoardFamily::KX100, 8) && !IsVemcuColumn(qktools::EBoardFamily::KX100, 12));

/// What a die of the device model contributes to its record.
struct T_LOG_DIE_SOURCE
{
    const qktools::qktools_die_info_t* ptDie;   // the die's entry: its die word and its card's id
    const char* pcCardType;                    // the die channel's card-type text; null counts as empty
    int32_t nPciId;
    qktools::EBoardFamily eFamily;
};

/// A die record with its collection flags clear and nListIndex 0. The die is named by its card's
/// id in the device model (qktools::DieDeviceId), the number qkprofiler shows and --dump -d takes,
/// never by the device bits of its die word, which are the driver's own numbering.
T_LOG_DIE_INFO MakeLogDieInfo(const T_LOG_DIE_SOURCE& tSrc);

/// "%s_%d" (type, instance) when bMcuSubDir, else the bare type; cut to the field.
void FormatCoreName(char (&acName)[LOG_CORE_NAME_LEN], const T_CORE_SLOT& tSlot, bool bMcuSubDir);

/// Worker threads: the configured number, else the online processors (at most 10); never more
/// than the cores. nOnlineCpus below 1 (unknown) gives one worker per core.
int CalcThreadNum(int nCfgThreadNum, int nCoreNum, long nOnlineCpus);
