/*
 * Turns option texts of the simulator's command line into checked values and words the refusals.
 * The readers parse a whole text, test it against the caller's bounds and hand a failure to
 * Refuse, which throws, so a value that is returned has passed. Range texts are built from the
 * same bounds that are tested, so message and check agree. Work modes are checked against the
 * library's card type table, and each verb's options come from one constant table. Nothing here
 * changes the card description or keeps state between calls.
 */
#include "QksimValues.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "SimConfig.h"
#include "driver/CardModel.h"
#include "log/TextUtil.h"

namespace qktools::sim {

std::string Esc(const std::string& str)
{
    return qktools::ShownBytes(str);
}

std::string Shown(const std::string& str)
{
    // Without the quotes a refusal of an empty value would end in "not " and show nothing.
    return str.empty() ? "\"\"" : qktools::ShownBytes(str);
}

[[noreturn]] void Refuse(const std::string& strOption, const std::string& strRange, const std::string& strValue)
{
    // Option "n" with range "1 to 7" and value "9" gives "-n takes 1 to 7, not 9"; a longer name
    // gets two dashes.
    throw CRefusal((strOption.size() == 1 ? "-" : "--") + strOption + " takes " + strRange + ", not " + Shown(strValue));
}

std::string RangeText(uint64_t nMin, uint64_t nMax)
{
    // The largest 64-bit value stands for no upper bound, so it is not printed as a number.
    if (nMax == UINT64_MAX)
        return std::to_string(nMin) + " or more";
    // Neighbours read as a choice: 0 and 1 give "0 or 1", 1 and 7 give "1 to 7". Equal bounds
    // still print both, as "0 to 0".
    return std::to_string(nMin) + (nMax == nMin + 1 ? " or " : " to ") + std::to_string(nMax);
}

std::optional<uint64_t> Unsigned(const std::string& str)
{
    return ParseWholeNumber(str);
}

uint64_t Number(const std::string& strOption, const std::string& strValue, uint64_t nMin, uint64_t nMax)
{
    const auto on = Unsigned(strValue);
    // Both bounds are inclusive, and a text that did not parse is refused before its value is
    // looked at.
    if (!on || *on < nMin || *on > nMax)
        Refuse(strOption, RangeText(nMin, nMax), strValue);
    return *on;
}

int64_t SignedNumber(const std::string& strOption, const std::string& strValue, int64_t nMin, int64_t nMax)
{
    const bool bNeg = !strValue.empty() && strValue[0] == '-';
    // Only one minus is taken off: "--5" leaves "-5", which Unsigned refuses for its sign.
    const auto on = Unsigned(bNeg ? strValue.substr(1) : strValue);
    using i128 = __int128;
    // 128 bits hold any unsigned 64-bit magnitude with either sign. The lowest int64_t,
    // -9223372036854775808, has a magnitude that int64_t itself cannot hold, so negating there
    // would overflow.
    const i128 n = on ? (bNeg ? -static_cast<i128>(*on) : static_cast<i128>(*on)) : 0;
    if (!on || n < nMin || n > nMax)
        Refuse(strOption, std::to_string(nMin) + " to " + std::to_string(nMax), strValue);
    // The cast loses nothing, since the value lies between two int64_t bounds by now.
    return static_cast<int64_t>(n);
}

double Decimal(const std::string& strOption, const std::string& strValue, double dMin, bool bMinTaken, double dMax,
               const std::string& strRange)
{
    // Digits with at most one point among them: no sign, exponent, blank, "inf" or "nan".
    const size_t nDot = strValue.find('.');
    // "5." and ".5" pass; "." fails for want of a digit and "1.2.3" for its second point.
    const bool bDigits = strValue.find_first_not_of("0123456789.") == std::string::npos &&
                         strValue.find_first_of("0123456789") != std::string::npos &&
                         (nDot == std::string::npos || strValue.find('.', nDot + 1) == std::string::npos);
    const double d = bDigits ? std::strtod(strValue.c_str(), nullptr) : -1;
    // With dMin 0 and bMinTaken false, "0" is refused and "0.25" passes. Digits too many for a
    // double become infinity, which a finite dMax refuses.
    if (!bDigits || !(bMinTaken ? d >= dMin : d > dMin) || !(d <= dMax))
        Refuse(strOption, strRange, strValue);
    return d;
}

std::string FamilyName(const T_SIM_CARD_DESC& stCard)
{
    return stCard.eFamily == qktools::EBoardFamily::KX100 ? "KX100" : "KW100";
}

void CheckWorkMode(const std::string& str, const T_SIM_CARD_DESC& stCard)
{
    // A card without a type of its own is looked up under its family name.
    const std::string strType = stCard.strCardType.empty() ? FamilyName(stCard) : stCard.strCardType;
    std::vector<std::string> vNames;
    for (const qktools::T_CARD_TYPE_INFO& tRow : qktools::gCardTypeTable)
    {
        if (!qktools::StrEqualNoCase(tRow.name, strType))
            continue;
        for (const qktools::T_CARD_WORK_MODE& tMode : tRow.modes)
            if (tMode.mode_name[0] != '\0')
                vNames.emplace_back(tMode.mode_name, ::strnlen(tMode.mode_name, sizeof tMode.mode_name));
        break;
    }
    std::string strRange = vNames.empty() ? "0 (card type " + Esc(strType) + " has no work modes)"
                                          : "a work mode of card type " + Esc(strType) + " (";
    for (size_t i = 0; i < vNames.size(); ++i)
        strRange += (i ? ", " : "") + Esc(vNames[i]);
    if (!vNames.empty())
        strRange += ") or its index " + RangeText(0, vNames.size() - 1);
    if (const auto on = Unsigned(str))
    {
        // With three modes the indexes 0 to 2 pass; without modes the limit is still 1, so 0
        // passes.
        if (*on >= std::max<size_t>(vNames.size(), 1))
            Refuse("work-mode", strRange, str);
        return;
    }
    // The model's own name of a mode, whole, and one its dies take (the library would match a name
    // by its first characters only).
    const bool bNamed = std::any_of(vNames.begin(), vNames.end(),
                                    [&](const std::string& strName) { return qktools::StrEqualNoCase(strName, str); });
    // The name must be in the table first, so a card type without modes refuses every name here.
    if (!bNamed || qktools::IsCardWorkModeValid(static_cast<int>(stCard.nDies), strType.c_str(), str.c_str()) != 1)
        Refuse("work-mode", strRange, str);
}

std::vector<uint64_t> NumberList(const std::string& str, const char* pcOption, uint64_t nMin, uint64_t nMax,
                                 const std::string& strRange)
{
    if (str == "none")
        return {};
    const auto ov = ParseWholeNumberList(str, false);
    // One number out of bounds refuses the whole list, and the message quotes the list as given.
    if (!ov || std::any_of(ov->begin(), ov->end(), [&](uint64_t n) { return n < nMin || n > nMax; }))
        Refuse(pcOption, strRange.empty() ? "a list of " + RangeText(nMin, nMax) + " (or none)" : strRange, str);
    return *ov;
}

// The card flags of create and plug.
#define QK_SIM_CARD_FLAGS "card-type", "serial", "dies", "pci-functions", "vfs", "card-status", "work-mode"

const std::vector<std::string>* VerbOptions(const std::string& strVerb)
{
    // Static, because callers get a pointer into it. A verb without options, such as show, yields
    // an empty list, which differs from the null of an unknown verb.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> kVerbs = {
        {"create", {"preset", "cards", "capability", "driver-version", "interface", QK_SIM_CARD_FLAGS}},
        {"plug", {"preset", QK_SIM_CARD_FLAGS}},
        {"unplug", {"dev"}},
        {"show", {}},
        {"fault", {"kind", "code", "errno", "when", "n", "after", "late", "value", "offset", "replace", "path", "die",
                   "cmd", "flag", "clear"}},
        {"run", {"rate", "seconds", "bytes", "die", "cores", "outrun", "no-journal"}},
        {"ring", {"die", "cores", "ring512", "pos"}},
        {"journal", {"die", "core"}},
        {"mem", {"die", "addr", "bytes"}},
        {"set", {"card", "card-status", "vf-enable", "clocks", "unsupported", "stuck-reg", "die", "ai-load",
                 "ai-msg-rate", "dsp-load", "msg-rate", "reply-rate", "odsp-bitmap", "step-ms", "fw-clock-ns",
                 "vf-only"}},
        {"trace", {"die", "cores", "period-ms", "seconds", "periods", "burst", "burst-after", "skip-sn-after", "pcie",
                   "rate"}},
        {"trace-journal", {"die", "core"}},
    };
    for (const auto& [strName, vOptions] : kVerbs)
        if (strName == strVerb)
            return &vOptions;
    return nullptr;
}
#undef QK_SIM_CARD_FLAGS

std::string OptionsText(const std::vector<std::string>& vOptions)
{
    if (vOptions.empty())
        return "it takes no options";
    std::string str = "it takes ";
    // The last option is joined by "and", the ones between by commas; a single option gets
    // neither.
    for (size_t i = 0; i < vOptions.size(); ++i)
        str += (i == 0 ? "" : i + 1 == vOptions.size() ? " and " : ", ") + std::string(vOptions[i].size() == 1 ? "-" : "--") +
               vOptions[i];
    return str;
}

} // namespace qktools::sim
