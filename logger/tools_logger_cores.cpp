#include "tools_logger_cores.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

T_LOG_DIE_INFO MakeLogDieInfo(const T_LOG_DIE_SOURCE& tSrc)
{
    T_LOG_DIE_INFO tDie{};
    tDie.nDevId = tSrc.bDevIdFlag ? static_cast<int32_t>((tSrc.nDieIndex >> 8) & 0xFFFF) : tSrc.nAltDevId;
    const bool bQK16 = tSrc.pcCardType && ::strcasecmp(tSrc.pcCardType, "QK16") == 0;
    tDie.nDieId = bQK16 ? tSrc.ucAltDieId : static_cast<int32_t>(tSrc.nDieIndex & 0xFF);
    tDie.nDieIndex = static_cast<int32_t>(tSrc.nDieIndex);
    tDie.nDevKey = tSrc.nPciId;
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
    if (n > 0 && nCoreNum / n >= 1)
        return static_cast<int>(n);
    return nCoreNum;
}
