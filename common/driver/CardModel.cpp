/*
 * Answers questions about an accelerator card, such as its work mode, die count and power cap,
 * from a constant table searched by card-type text. The plain lookups take the first row FindRow
 * matches and read one column of it. The three work-mode lookups go through WalkWorkModes instead,
 * which also demands a code long enough for the die count and so can pass over a matching row.
 * Returned texts point into the table or at a constant, so callers must not free them. The lookups
 * keep no state between calls.
 */
#include "driver/CardModel.h"

#include <cstring>
#include <string_view>

#include "log/TextUtil.h"
#include "log/LogManager.h"

namespace qktools {

// The list carries no outer braces; the QK1L and QK1 rows add them, so both rows keep identical
// modes.
#define QK_QK1L_MODES                                                                                                  \
    {"Highperf-AI", "A001A001"}, {"AI-Enplus", "A002A002"}, {"Balance", "B001B001"}, {"Trans-Coding", "V001V001"},    \
        {"Customization1", "A005A005"}

// Row order is part of the data: a name that is a prefix of another must come after it. With QK1
// ahead of QK12, a "QK12" card would get 2 dies and 70 W instead of 4 and 250 W. In each row the
// codes are four characters per die, matching die_count, and the mode entries left out are
// zero-filled, which WalkWorkModes relies on to skip them.
const T_CARD_TYPE_INFO gCardTypeTable[QK_CARD_TYPE_ROWS] = {
    {"QK1U", {{"Trans-Coding", "V001"}, {"Decoder-AI", "A001"}}, 0, "U2", "QK1U", 1, 37},
    {"QT1U", {{"Trans-Coding", "V001"}}, 0, "U2", "QT1U", 1, 25},
    {"QK1M", {{"Trans-Coding", "V001"}}, 0, "U2", "QK1M", 1, 25},
    {"QK1V", {{"Trans-Coding", "V001V001"}}, 0, "QK1", "QK1", 2, 70},
    {"QK1E", {{"Encoder-Mode", "E001E001"}}, 0, "QK1", "QK1", 2, 70},
    {"QK100",
     {{"AI-Only", "A001A001A001A001A001A001A001A001"}, {"Decoder-AI", "A002A002A002A002A002A002A002A002"}},
     0, "QKM", "QK100", 8, 75},
    {"QK10L", {{"AI-Only", "A001A001A001A001"}}, 0, "QK10", "QK10", 4, 150},
    {"QK10", {{"Highperf-AI", "A001A001A001A001"}, {"Trans-Coding", "V001V001V001V001"}}, 0, "QK10", "QK10", 4, 150},
    {"QK16", {{"Decoder-AI", "A001A001A001A001"}, {"AI-Only", "A002A002A002A002"}}, 0, "QK16", "QK16", 4, 150},
    {"QK12", {{"Decoder-AI", "A001A001A001A001"}}, 0, "QK10", "QK10", 4, 250},
    {"QKM", {{"AI-Only", "A001A001"}, {"Decoder-AI", "A002A002"}}, 0, "QKM", "QK100", 2, 75},
    {"QK1A", {{"Highperf-AI", "A001A001"}}, 0, "QK1", "QK1", 2, 70},
    {"QK1L", {QK_QK1L_MODES}, 0, "QK1", "QK1", 2, 70},
    {"QK1", {QK_QK1L_MODES}, 0, "QK1", "QK1", 2, 70},
    {"HLXW1",
     {{"Highperf-AI", "A001A001"}, {"AI-Enplus", "A002A002"}, {"Balance", "B001B001"}, {"Trans-Coding", "V001V001"}},
     0, "HLXW1", "QK1", 2, 70},
    {"QR1S", {{"Decoder-AI", "A001"}, {"Video-Proc", "V001"}}, 1, "QR1", "QR1", 1, 70},
    {"QP1S", {{"Decoder-AI", "A001"}, {"Video-Proc", "V001"}}, 1, "QP1", "QP1S", 1, 70},
    {"QR1C", {{"Decoder-AI", "A001"}}, 1, "QR1", "QR1", 1, 70},
    {"QR1P", {{"Decoder-AI", "A001"}, {"Video-Proc", "V001"}}, 0, "QR1", "QR1", 1, 70},
    {"QR1V", {{"Trans-Coding", "V001"}}, 1, "QR1", "QR1", 1, 70},
    {"QR1MT", {{"Decoder-AI", "A001"}}, 0, "QR1", "QR1M", 1, 60},
    {"QR1M", {{"Decoder-AI", "A001"}}, 0, "QR1", "QR1M", 1, 60},
    {"QP1MT", {{"Decoder-AI", "A001"}}, 0, "QP1", "QP1M", 1, 60},
    {"QP1M", {{"Decoder-AI", "A001"}}, 0, "QP1", "QP1M", 1, 60},
    {"QR1", {{"Decoder-AI", "A001"}, {"Trans-Coding", "V001"}}, 1, "QR1", "QR1", 1, 70},
    {"QM1000", {{"Max-Graphics", "G001"}}, 0, "QM1x00", "QM1x00", 1, 75},
    {"QM600", {{"Trans-Coding", "V001"}}, 0, "QM1x00", "QM1x00", 1, 35},
    {"JT1000", {{"Max-Graphics", "G001"}}, 0, "JT1000", "JT1000", 1, 75},
};

#undef QK_QK1L_MODES

namespace {

constexpr const char* kpcUnknown = "Unknown";

/// The shorter of the two names is a case-insensitive prefix of the other.
bool NameMatches(const T_CARD_TYPE_INFO& tRow, const std::string& strCardType)
{
    const std::string strName = tRow.name;
    // The row name's length is the limit, so whatever follows it in the card type is ignored:
    // "QK10L-X" still matches "QK10L".
    return StrNEqualNoCase(strName, strCardType, static_cast<int>(strName.size()));
}

const T_CARD_TYPE_INFO* FindRow(const char* pcCardType)
{
    if (!pcCardType)
        return nullptr;
    const std::string strCardType = pcCardType;
    for (const T_CARD_TYPE_INFO& tRow : gCardTypeTable)
        if (NameMatches(tRow, strCardType))
            return &tRow;
    return nullptr;
}

/// Compares the first min(4 x die count, text length) characters of the text and the entry's
/// own text, ignoring case; the entry's text must be at least that long.
bool LeadingMatch(const std::string& strEntry, const std::string& strGiven, size_t nDieChars)
{
    // The limit applies to mode names as well as codes: with one die only four characters count,
    // so "Deco" finds "Decoder-AI".
    return StrNEqualNoCase(strEntry, strGiven, static_cast<int>(nDieChars));
}

/// The walk shared by the three work-mode lookups: the first row whose name matches and that
/// holds an entry with a code long enough for the die count decides the search. fnMatch
/// says whether such an entry is the one asked for.
template <class F>
const T_CARD_WORK_MODE* WalkWorkModes(int nDieCount, const char* pcCardType, bool bLog, F&& fnMatch)
{
    // Callers must have rejected a null card type, since a std::string cannot be built from one.
    const std::string strCardType = pcCardType;
    const size_t nDieChars = 4 * static_cast<size_t>(nDieCount);
    for (const T_CARD_TYPE_INFO& tRow : gCardTypeTable)
    {
        bool bDecided = false;
        for (const T_CARD_WORK_MODE& tMode : tRow.modes)
        {
            // Two dies need 8 characters, so a one-die entry such as "V001" is skipped, and so is
            // an unused entry, whose length is 0. Skipping happens before the name test, so a row
            // with only short codes never decides the search.
            if (::strnlen(tMode.code, sizeof tMode.code) < nDieChars)
                continue;
            if (bLog)
                LOG_PRINT(DEBUG, "Input cardtype: %s, compare: %s.\n", pcCardType, tRow.name);
            if (!NameMatches(tRow, strCardType))
                continue;
            if (bLog)
                LOG_PRINT(DEBUG, "find cardtype %s.\n", tRow.name);
            if (fnMatch(tMode, nDieChars))
                return &tMode;
            // The name fits and the code is long enough, but this is not the entry asked for; the
            // row's remaining modes still get their turn.
            bDecided = true;
        }
        // Stops a more general row from answering for a specific one. "Trans-Coding" on a four-die
        // "QK10L" ends here with null, although the later QK10 row has that mode and its name
        // would match too.
        if (bDecided)
            return nullptr;
    }
    return nullptr;
}

} // namespace

const char* GetCardWorkMode(int nDieCount, const char* pcBboxType, const char* pcCardType)
{
    // A die count below 1 would make the code-length filter pass every entry.
    if (!pcBboxType || !*pcBboxType || nDieCount < 1 || !pcCardType)
        return nullptr;
    const std::string strBbox = pcBboxType;
    // For 2 dies, "B001B001" and "QK1L", the walk passes the one-die rows and those of other
    // names, then stops at the QK1L row's third entry and yields "Balance".
    const T_CARD_WORK_MODE* ptMode =
        WalkWorkModes(nDieCount, pcCardType, false, [&](const T_CARD_WORK_MODE& tMode, size_t n) {
            return LeadingMatch(tMode.code, strBbox, n);
        });
    // A failed search gives the text "Unknown"; null is kept for unusable arguments, so callers
    // have to handle both.
    return ptMode ? ptMode->mode_name : kpcUnknown;
}

namespace {

const T_CARD_WORK_MODE* FindModeByName(int nDieCount, const char* pcCardType, const char* pcModeName, bool bLog)
{
    const std::string strMode = pcModeName;
    return WalkWorkModes(nDieCount, pcCardType, bLog, [&](const T_CARD_WORK_MODE& tMode, size_t n) {
        return LeadingMatch(tMode.mode_name, strMode, n);
    });
}

} // namespace

const char* GetCardBboxType(int nDieCount, const char* pcModeName, const char* pcCardType)
{
    if (!pcModeName || !*pcModeName || nDieCount < 1 || !pcCardType)
        return nullptr;
    LOG_PRINT(DEBUG, "Find cardtype %s bboxmode %s bboxtype begin.\n", pcCardType, pcModeName);
    const T_CARD_WORK_MODE* ptMode = FindModeByName(nDieCount, pcCardType, pcModeName, true);
    if (!ptMode)
        return kpcUnknown;
    LOG_PRINT(DEBUG, "find bbox type %s.\n", ptMode->code);
    // This is the entry's whole code, not cut to the die count: one die with "Balance" on "QK1L"
    // still returns "B001B001".
    return ptMode->code;
}

int IsCardWorkModeValid(int nDieCount, const char* pcCardType, const char* pcModeName)
{
    if (!pcModeName || !*pcModeName || nDieCount < 1 || !pcCardType)
        return 0;
    // Unlike GetCardBboxType, unusable arguments and an absent mode give the same 0, and the walk
    // runs without its debug lines.
    return FindModeByName(nDieCount, pcCardType, pcModeName, false) ? 1 : 0;
}

int GetCardTypeFlag(const char* pcCardType)
{
    const T_CARD_TYPE_INFO* ptRow = FindRow(pcCardType);
    // 0 can mean either an unknown card type or a row whose flag is 0.
    return ptRow ? ptRow->flag : 0;
}

int CheckCardBinType(const char* pcCardType, const char* pcBinCardType, int nKind)
{
    if (!pcBinCardType)
        return 0;
    const T_CARD_TYPE_INFO* ptRow = FindRow(pcCardType);
    if (!ptRow)
        return 0;
    if (nKind == 0 || nKind == 2)
    {
        LOG_PRINT(DEBUG, "serialBl0Name: %s, binCardType: %s , strlen\xEF\xBC\x9B %zu\n", ptRow->serialBl0Name,
                  pcBinCardType, std::strlen(pcBinCardType));
        // The row search ignores case and trailing text, but this comparison is exact: "QK1U"
        // needs "U2" here, and "QK1U" for kind 1.
        return std::strcmp(ptRow->serialBl0Name, pcBinCardType) == 0 ? 1 : 0;
    }
    if (nKind == 1)
        return std::strcmp(ptRow->binCardType, pcBinCardType) == 0 ? 1 : 0;
    return 0;
}

int IsCardDieNumSupported(const char* pcCardType, int n)
{
    const T_CARD_TYPE_INFO* ptRow = FindRow(pcCardType);
    // The cast turns a negative n into a huge unsigned value, so it is answered 0; n = 0 gives 1
    // for a known card.
    return ptRow && ptRow->die_count >= static_cast<uint32_t>(n) ? 1 : 0;
}

int GetCardDieNum(const char* pcCardType)
{
    const T_CARD_TYPE_INFO* ptRow = FindRow(pcCardType);
    // Every row has at least one die, so -1 cannot be confused with a real count.
    return ptRow ? static_cast<int>(ptRow->die_count) : -1;
}

int IsCardDieNumEqual(const char* pcCardType, int n)
{
    if (!pcCardType)
    {
        LOG_PRINT(ERROR, "Input cardtype is null.\n");
        return 0;
    }
    const T_CARD_TYPE_INFO* ptRow = FindRow(pcCardType);
    // The comparison is signed, so a negative n equals no row's count. An unknown card type gives
    // 0 without the error line that a null one gets.
    return ptRow && static_cast<int>(ptRow->die_count) == n ? 1 : 0;
}

int GetCardPowerCap(const char* pcCardType)
{
    if (!pcCardType)
    {
        LOG_PRINT(ERROR, "Input cardtype is null.\n");
        return 0;
    }
    const T_CARD_TYPE_INFO* ptRow = FindRow(pcCardType);
    if (!ptRow)
    {
        LOG_PRINT(DEBUG, "Can not find cardtype %s power cap.\n", pcCardType);
        return 0;
    }
    // The smallest cap in the table is 25 W, so a result of 0 means that no row was found.
    return static_cast<int>(ptRow->power_cap_w);
}

} // namespace qktools
