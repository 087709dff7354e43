#pragma once

// The accelerator card models and the questions answered from a card-type text.
// A row matches a card type when the shorter of the two names is a case-insensitive
// prefix of the other; rows are tried in table order.

#include <cstdint>

#include "driver/DevInfoLayout.h"

namespace qktools {

struct __attribute__((packed)) T_CARD_WORK_MODE   // 96 B
{
    char mode_name[32];
    char code[64];                // one 4-character code per die, die 0 first
};
QK_RECORD_SIZE(T_CARD_WORK_MODE, 96);

struct __attribute__((packed)) T_CARD_TYPE_INFO
{
    char name[20];
    T_CARD_WORK_MODE modes[16];   // used entries first, the rest all zero
    uint8_t flag;
    char serialBl0Name[32];
    char binCardType[32];
    uint32_t die_count;
    uint32_t power_cap_w;
};
QK_RECORD_SIZE(T_CARD_TYPE_INFO, 1629);
QK_FIELD_AT(T_CARD_TYPE_INFO, flag, 1556);
QK_FIELD_AT(T_CARD_TYPE_INFO, die_count, 1621);

constexpr int QK_CARD_TYPE_ROWS = 28;
extern const T_CARD_TYPE_INFO gCardTypeTable[QK_CARD_TYPE_ROWS];

/// Work-mode name for the card's code string; "Unknown" when none matches; null when the
/// code string is null or empty, the die count is below 1 or the card type is null.
const char* GetCardWorkMode(int nDieCount, const char* pcBboxType, const char* pcCardType);
/// Code string of the named work mode; "Unknown" when none; null for a null or empty mode
/// name, a null card type or a die count below 1.
const char* GetCardBboxType(int nDieCount, const char* pcModeName, const char* pcCardType);
/// 1 when the card's row has a work mode of that name, else 0.
int IsCardWorkModeValid(int nDieCount, const char* pcCardType, const char* pcModeName);
int GetCardTypeFlag(const char* pcCardType);
/// kind 0 and 2 compare serialBl0Name, kind 1 binCardType (exact, case-sensitive).
int CheckCardBinType(const char* pcCardType, const char* pcBinCardType, int nKind);
int IsCardDieNumSupported(const char* pcCardType, int n);
int GetCardDieNum(const char* pcCardType);
int IsCardDieNumEqual(const char* pcCardType, int n);
int GetCardPowerCap(const char* pcCardType);

} // namespace qktools
