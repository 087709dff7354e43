/*
 * Turns device-model data into the collector's die records, core names and worker count, holding
 * no state of its own.
 */
#include "tools_logger_cores.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "device/Device.h"
#include "driver/RequestCodes.h"

T_LOG_DIE_INFO MakeLogDieInfo(const T_LOG_DIE_SOURCE& tSrc)
{
    const qktools::qktools_die_info_t& tEntry = *tSrc.ptDie;
    const uint32_t nDieIndex = tEntry.die_index;
    T_LOG_DIE_INFO tDie{};
    tDie.nDevId = static_cast<int32_t>(qktools::DieDeviceId(tEntry));
    const bool bQK16 = tSrc.pcCardType && ::strcasecmp(tSrc.pcCardType, "QK16") == 0;
    // The cast keeps the card's id within 0..255, the range of the eight die bits in a dump key.
    tDie.nDieId = bQK16 ? static_cast<uint8_t>(tEntry.sys_cfg_sv.die_id_in_card)
                        : static_cast<int32_t>(qktools::DieWordDieId(nDieIndex));
    tDie.nDieIndex = static_cast<int32_t>(nDieIndex);
    tDie.nDevKey = tSrc.nPciId;
    // The dump falls back on this family when no device answers to nDevKey.
    tDie.nBoardType = static_cast<int32_t>(qktools::BoardTypeOf(tSrc.eFamily));
    return tDie;
}

void FormatCoreName(char (&acName)[LOG_CORE_NAME_LEN], const T_CORE_SLOT& tSlot, bool bMcuSubDir)
{
    std::memset(acName, 0, sizeof(acName));
    if (bMcuSubDir)
        std::snprintf(acName, sizeof(acName), "%s_%d", tSlot.pcType, tSlot.nInstance);
    else
        std::snprintf(acName, sizeof(acName), "%s", tSlot.pcType);
}

int CalcThreadNum(int nCfgThreadNum, int nCoreNum, long nOnlineCpus)
{
    long n = nCfgThreadNum;
    if (n == 0)
        n = nOnlineCpus > 9 ? 10 : nOnlineCpus;
    // Testing n > 0 first prevents division by zero; a negative setting falls through too. With n
    // = 10, 29 cores give 10 workers, but 4 cores give 4 / 10 = 0, hence 4.
    if (n > 0 && nCoreNum / n >= 1)
        return static_cast<int>(n);
    return nCoreNum;
}
