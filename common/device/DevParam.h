#pragma once

// The device-tools library's init block. Each program's option record begins with it; the
// library reads the device choices, the card-type and board-type texts, the layout flag and
// the hot-plug option at these fixed offsets. The log level and the file to translate belong
// to the log collector, which owns the rest of the block. The block is declared at global scope,
// where the programs' option records and the device-information readers name it.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qktools {

constexpr int QK_PARAM_DEV_IDS = 128;
constexpr int QK_PARAM_PKG_IDS = 144;
constexpr int QK_PARAM_PCI_ADDRS = 320;
constexpr int QK_PARAM_PCI_ADDR_LEN = 1024;
constexpr int QK_PARAM_FN_IDS = 192;

} // namespace qktools

struct __attribute__((packed)) T_DEV_PARAM   // 593,099 B
{
    int32_t nLogLevel;                                   // @0       collector: library log threshold
    uint8_t aucReserved0[12];                            // @4
    int32_t nDevIdNum;                                   // @16      entries used in anDevId
    int32_t anDevId[qktools::QK_PARAM_DEV_IDS];                   // @20      card ids; -1 first means all
    int32_t nPkgIdNum;                                   // @532
    int32_t anPkgId[qktools::QK_PARAM_PKG_IDS];                   // @536     compared with sys_cfg.pkg_id; -1 first = all
    int32_t nPciNum;                                     // @1112
    char aszPci[qktools::QK_PARAM_PCI_ADDRS][qktools::QK_PARAM_PCI_ADDR_LEN];   // @1116 compared with a die's PCIe slot
    uint8_t aucReserved1[4];                             // @328796
    uint8_t ucSkipStandalone;                            // @328800  not 0: no standalone check
    uint8_t aucReserved2[261];                           // @328801
    int32_t nDevFnIdNum;                                 // @329062
    int32_t anDevFnId[qktools::QK_PARAM_FN_IDS];                  // @329066  function ids; -1 first = all
    char szCardType[32];                                 // @329834  NUL-terminated, at most 31 characters
    uint8_t ucLayoutFlag;                                // @329866
    char szBoardType[32];                                // @329867
    char szDecodeFile[256];                              // @329899  collector: file to translate
    uint8_t aucReserved[262152];                         // @330155
    int32_t nHotplug;                                    // @592307  1 in hot-plug mode
    uint8_t aucTail[788];                                // @592311
};

static_assert(sizeof(T_DEV_PARAM) == 593099 && std::is_trivially_copyable_v<T_DEV_PARAM>, "T_DEV_PARAM size");
static_assert(offsetof(T_DEV_PARAM, nDevIdNum) == 16);
static_assert(offsetof(T_DEV_PARAM, anDevId) == 20);
static_assert(offsetof(T_DEV_PARAM, nPkgIdNum) == 532);
static_assert(offsetof(T_DEV_PARAM, anPkgId) == 536);
static_assert(offsetof(T_DEV_PARAM, nPciNum) == 1112);
static_assert(offsetof(T_DEV_PARAM, aszPci) == 1116);
static_assert(offsetof(T_DEV_PARAM, ucSkipStandalone) == 328800);
static_assert(offsetof(T_DEV_PARAM, nDevFnIdNum) == 329062);
static_assert(offsetof(T_DEV_PARAM, anDevFnId) == 329066);
static_assert(offsetof(T_DEV_PARAM, szCardType) == 329834);
static_assert(offsetof(T_DEV_PARAM, ucLayoutFlag) == 329866);
static_assert(offsetof(T_DEV_PARAM, szBoardType) == 329867);
static_assert(offsetof(T_DEV_PARAM, szDecodeFile) == 329899);
static_assert(offsetof(T_DEV_PARAM, nHotplug) == 592307);

namespace qktools {
using ::T_DEV_PARAM;
} // namespace qktools
