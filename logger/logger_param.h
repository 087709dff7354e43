#pragma once

#include <cstddef>
#include <cstdint>

#include "device/DevParam.h"

#define LOGGER_PATH_LEN     256   // path fields: at most 255 characters and the NUL
#define LOGGER_MCU_NAME_LEN 17    // MCU name of the dump: at most 16 characters and the NUL

/// qklogger's run-time choices, filled from the command line.
struct __attribute__((packed)) T_LOGGER_PARAM
{
    T_DEV_PARAM tDevParam;                      // handed to the device model as its init block
    int32_t nDevId;                             // dump mode: device id
    int32_t nDieId;                             // dump mode: die id
    int32_t nFileType;                          // 0 text log, 1 binary log
    int32_t nVemcuEnable;                       // 0: the VEMCU cores are not collected
    char    szDictFile[LOGGER_PATH_LEN];
    char    szDumpMcu[LOGGER_MCU_NAME_LEN];     // non-empty selects the dump mode
    char    szOutFile[LOGGER_PATH_LEN];
    int32_t nSnAsPathname;                      // 1: log directories named by serial number
};

static_assert(offsetof(T_LOGGER_PARAM, nDevId) == sizeof(T_DEV_PARAM), "T_LOGGER_PARAM.nDevId offset");
static_assert(sizeof(T_LOGGER_PARAM) == sizeof(T_DEV_PARAM) + 4 * 4 + 256 + 17 + 256 + 4, "T_LOGGER_PARAM size");
