#pragma once

// qksim's command-line values, read and refused in one place for every verb: each number and list
// whole (ParseWholeNumber), each refusal one line naming the option, the value (escaped) and what the
// option takes, each verb's own options.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimHost.h"

namespace qktools::sim {

/// A value of the command line that qksim cannot honour: said in one line (what was given and what
/// would do), status 2, nothing changed.
class CRefusal : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

/// Outside text (a directory, a name from host.json, a word of the command line) as it is printed:
/// every byte that could drive a terminal or forge a line escaped, as the collector's card markers are.
std::string Esc(const std::string& str);
/// A value as a refusal quotes it: escaped as Esc, an empty text as "".
std::string Shown(const std::string& str);
/// Throws "--OPTION takes RANGE, not VALUE" (-N for a one-letter option).
[[noreturn]] void Refuse(const std::string& strOption, const std::string& strRange, const std::string& strValue);
/// "1 to 7", "0 or 1", "1 or more".
std::string RangeText(uint64_t nMin, uint64_t nMax);

/// A whole number as written: decimal, 0x hexadecimal or 0 octal; no sign, blank, exponent or
/// anything after it.
std::optional<uint64_t> Unsigned(const std::string& str);
/// The number strValue of --strOption, refused outside nMin..nMax.
uint64_t Number(const std::string& strOption, const std::string& strValue, uint64_t nMin, uint64_t nMax);
/// A number with an optional minus sign, refused outside nMin..nMax.
int64_t SignedNumber(const std::string& strOption, const std::string& strValue, int64_t nMin, int64_t nMax);
/// A decimal number ("2", "0.25"; no sign or exponent) above dMin (or at it, with bMinTaken) and at
/// most dMax; strRange says so in words.
double Decimal(const std::string& strOption, const std::string& strValue, double dMin, bool bMinTaken, double dMax,
               const std::string& strRange);
/// A list of numbers "1,3,0x15", each nMin to nMax; "none" is the empty list. strRange, when not
/// empty, says what the list takes in place of the bounds.
std::vector<uint64_t> NumberList(const std::string& str, const char* pcOption, uint64_t nMin, uint64_t nMax,
                                 const std::string& strRange = "");

/// The bytes a card's inventory record holds of its card type and serial number, the most any
/// tool can show of them (both families): a longer text would be cut there in silence.
inline constexpr size_t kInventoryTextBytes = 32;
/// "KX100" or "KW100".
std::string FamilyName(const T_SIM_CARD_DESC& stCard);
/// Refuses a --work-mode that is no mode of the card's model (by its name, whole, or its index in
/// the model's table); a card type without modes takes 0 only.
void CheckWorkMode(const std::string& str, const T_SIM_CARD_DESC& stCard);

/// The options a verb takes (its own table: no verb reads another's); null for no verb.
const std::vector<std::string>* VerbOptions(const std::string& strVerb);
/// "it takes --a, --b and -n", or "it takes no options".
std::string OptionsText(const std::vector<std::string>& vOptions);

} // namespace qktools::sim
