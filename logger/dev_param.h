#pragma once

#include <cstddef>
#include <cstdint>

// The device-tools library's init block, which every program's option record begins with.
// The library reads the device choices, the card-type text and the hot-plug option at their
// fixed offsets; the log level and the file to translate are the collector's own.
// Replaced by the device model's declaration once that lands; the offsets stay.
struct __attribute__((packed)) T_DEV_PARAM
{
    int32_t nLogLevel;                  // @0       collector: library log threshold
    uint8_t aucDeviceChoice[329830];    // @4       device, package, PCI and function choices
    char    szCardType[32];             // @329834  NUL-terminated, at most 31 characters
    uint8_t ucLayoutFlag;               // @329866
    char    szBoardType[32];            // @329867
    char    szDecodeFile[256];          // @329899  collector: file to translate, NUL-terminated
    uint8_t aucReserved[262152];        // @330155
    int32_t nHotplug;                   // @592307  1 in hot-plug mode
    uint8_t aucTail[788];               // @592311
};

static_assert(sizeof(T_DEV_PARAM) == 593099, "T_DEV_PARAM size");
static_assert(offsetof(T_DEV_PARAM, szCardType) == 329834, "T_DEV_PARAM.szCardType offset");
static_assert(offsetof(T_DEV_PARAM, ucLayoutFlag) == 329866, "T_DEV_PARAM.ucLayoutFlag offset");
static_assert(offsetof(T_DEV_PARAM, szBoardType) == 329867, "T_DEV_PARAM.szBoardType offset");
static_assert(offsetof(T_DEV_PARAM, nHotplug) == 592307, "T_DEV_PARAM.nHotplug offset");
