#pragma once

// How the library learns which cards a host has: the driver's records in the current layout,
// or in the second layout converted, completed from the inventories and the card-model table.

#include <cstdint>

#include "driver/DevInfoLayout.h"

// The programs' init block (declared where the programs' option records are); only the fields
// below are read here, at their offsets.
struct T_DEV_PARAM;

namespace qktools {

// Fields of the init block read by the readers, at their byte offsets.
constexpr uint32_t QK_DEV_PARAM_CARD_TYPE_AT = 329834;    // char[32], at most 31 used
constexpr uint32_t QK_DEV_PARAM_LAYOUT_FLAG_AT = 329866;  // byte: ask 0xA202 with kind 1
constexpr uint32_t QK_DEV_PARAM_BOARD_TYPE_AT = 329867;   // char[32], at most 31 used
constexpr uint32_t QK_DEV_PARAM_SIZE = 593099;

/// Records of every card whose control node is present under /dev, in the current layout.
/// @return the number kept (at least 1) with *pnCount set to it; -1 with *pnCount 0 when no
/// record could be had (no card, no driver); QKTOOLS_ERR_DRIVER_TOO_NEW with *pnCount 0 when
/// the driver is newer than the tools. ptBaseInfo (may be null) receives the base information
/// of a current driver.
int qktools_get_device_info(qktools_dev_info_t* ptRecords, int* pnCount, int nMaxNum, const T_DEV_PARAM* ptParam,
                            qktools_base_info_t* ptBaseInfo);

/// The orchestrator: the number kept (0 allowed), the negative result of the reader that
/// failed, or -1 for a null array or a failed allocation (*pnCount then unwritten).
int qktools_get_device_info_list(qktools_dev_info_t* ptRecords, int* pnCount, int nMaxNum,
                                 const T_DEV_PARAM* ptParam, qktools_base_info_t* ptBaseInfo);

/// Current-layout reader (0xA202 into nMaxNum slots of 51,200 bytes at pvRecords).
/// @return the request's result; -2 (node), the failed request's result, -995 (magic) or
/// QKTOOLS_ERR_DRIVER_TOO_NEW. A driver count above nMaxNum is cut to nMaxNum.
int qktools_v2_get_device_info_all(void* pvRecords, int* pnCount, int nMaxNum, const T_DEV_PARAM* ptParam);

/// Second-layout reader (records of 15,464 bytes at pvRecords, room for nMaxNum x 51,200 bytes).
/// @return the request's result; -2, the failed request's result, -995 or -996.
int qktools_v15_get_die_info(void* pvRecords, int* pnCount, int nMaxNum, int nLayoutFlag);

/// At least five characters beginning "QK100", ignoring case.
bool qktools_is_qk100_card(const char* pcText);

} // namespace qktools
