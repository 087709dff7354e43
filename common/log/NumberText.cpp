/*
 * Recognises hexadecimal, binary and decimal text, converts it to integers, formats integers as
 * hexadecimal and expands argument lists into numbers. There are two ways to convert: StrToU64
 * picks the base from the prefix and takes the digits it finds, while StrToInt, CStrToU64 and
 * StrToNumber first check that the whole text is a number. ParseNumberList handles plain numbers
 * and "all" itself and hands other arguments to ParseRange, which prints the reason for a refusal
 * before returning its code.
 */
#include "log/NumberText.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log/TextUtil.h"

namespace qktools {

namespace {
enum class EBase
{
    Hex,
    Bin,
    Other,
};

EBase PrefixBase(const std::string& strText)
{
    if (strText.size() < 2 || strText[0] != '0')
        return EBase::Other;
    if (strText[1] == 'x' || strText[1] == 'X')
        return EBase::Hex;
    if (strText[1] == 'b' || strText[1] == 'B')
        return EBase::Bin;
    return EBase::Other;
}

// Needs at least two characters, because begin() + 2 would otherwise pass the end. Callers test
// size() > 2 first and rely on && stopping there.
template <class Pred>
bool TailAll(const std::string& strText, Pred fnPred)
{
    return std::all_of(strText.begin() + 2, strText.end(), fnPred);
}

bool IsBinDigit(char c)
{
    return c == '0' || c == '1';
}

bool IsHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsDecDigit(char c)
{
    return c >= '0' && c <= '9';
}

void PrintText(const std::string& strText)
{
    std::fputs(strText.c_str(), stdout);
    std::fflush(stdout);
}

// Appends lo..hi inclusive; the 64-bit counter ends at an upper end of 4294967295.
void AppendRange(uint32_t nLo, uint32_t nHi, std::vector<int>& vecOut)
{
    // Counted in 64 bits: the range 0-4294967295 has 4294967296 values, which would wrap to 0 in
    // 32 bits. A reserve that fails throws, and ParseNumberList turns that into
    // NUMBER_LIST_NO_MEMORY.
    vecOut.reserve(vecOut.size() + (static_cast<uint64_t>(nHi) - nLo + 1));
    for (uint64_t n = nLo; n <= nHi; ++n)
        vecOut.push_back(static_cast<int>(static_cast<uint32_t>(n)));
}

int ParseRange(const std::string& strArg, std::vector<int>& vecOut)
{
    const std::vector<std::string> vecEnds = SplitString(strArg, "-");
    if (vecEnds.size() != 2)
    {
        PrintText("[System Error] Parammeter " + strArg + " error.\n");
        return NUMBER_LIST_BAD_ARG;
    }
    // StrToULL would accept a prefix or stop at a stray letter, so both ends are checked here;
    // "0x1-0x5" is refused.
    if (!IsDecString(vecEnds[0]) || !IsDecString(vecEnds[1]))
    {
        PrintText("[System Error] Please enter numbers on both sides of '-'\n");
        return NUMBER_LIST_BAD_ARG;
    }
    // Both ends are cut to 32 bits before they are compared, so 4294967296 counts as 0.
    const auto nLo = static_cast<uint32_t>(StrToULL(vecEnds[0]));
    const auto nHi = static_cast<uint32_t>(StrToULL(vecEnds[1]));
    if (nLo > nHi)
    {
        PrintText("[System Error] Number " + vecEnds[0] + " should be smaller than number " + vecEnds[1] + "\n");
        return NUMBER_LIST_BAD_ARG;
    }
    AppendRange(nLo, nHi, vecOut);
    return 0;
}
} // namespace

uint64_t StrToU64(const std::string& strText)
{
    switch (PrefixBase(strText))
    {
    case EBase::Hex:
        // strtoull skips the "0x" itself in base 16, whereas the binary case steps over its prefix
        // by hand: "0b101" is read from "101" and gives 5.
        return std::strtoull(strText.c_str(), nullptr, 16);
    case EBase::Bin:
        return std::strtoull(strText.c_str() + 2, nullptr, 2);
    default:
        return std::strtoull(strText.c_str(), nullptr, 10);
    }
}

uint64_t StrToULL(const std::string& strText)
{
    return StrToU64(strText);
}

bool IsHexString(const std::string& strText)
{
    return strText.size() > 2 && PrefixBase(strText) == EBase::Hex && TailAll(strText, IsHexDigit);
}

bool IsBinString(const std::string& strText)
{
    return strText.size() > 2 && PrefixBase(strText) == EBase::Bin && TailAll(strText, IsBinDigit);
}

bool IsDecString(const std::string& strText)
{
    return !strText.empty() && IsAllDigits(strText);
}

bool IsAllDigits(const std::string& strText)
{
    // all_of is true for an empty range, which is why IsDecString tests for empty text separately.
    return std::all_of(strText.begin(), strText.end(), IsDecDigit);
}

bool IsNumberString(const std::string& strText)
{
    return IsHexString(strText) || IsBinString(strText) || IsDecString(strText);
}

int StrToInt(const char* pcText)
{
    if (!pcText)
        return -1;
    const std::string strText(pcText);
    // The whole text must match one form, so "12ab" gives 0 here, while StrToU64 reads it as 12.
    // Where long has 64 bits, "0xFFFFFFFF" is parsed in full and the cut to int makes it -1, the
    // same result as for null.
    if (IsHexString(strText))
        return static_cast<int>(std::strtol(pcText, nullptr, 16));
    if (IsBinString(strText))
        return static_cast<int>(std::strtol(pcText + 2, nullptr, 2));
    if (IsDecString(strText))
        return static_cast<int>(std::strtol(pcText, nullptr, 10));
    return 0;
}

uint64_t CStrToU64(const char* pcText)
{
    if (!pcText)
        return UINT64_MAX;
    const std::string strText(pcText);
    if (IsHexString(strText))
        return std::strtoull(pcText, nullptr, 16);
    if (IsBinString(strText))
        return std::strtoull(pcText + 2, nullptr, 2);
    if (IsDecString(strText))
        return std::strtoull(pcText, nullptr, 10);
    return 0;
}

int StrToNumber(const std::string& strText, uint64_t* pnOut)
{
    // Reports failure apart from the value, so a caller can tell a real 0 from text that is no
    // number. Digits beyond 64 bits still count as a number and store the largest value.
    if (!pnOut || !IsNumberString(strText))
        return -1;
    *pnOut = CStrToU64(strText.c_str());
    return 0;
}

std::string U64ToHexString(uint64_t nValue)
{
    // The text needs 19 characters: "0x", 16 digits and the terminator.
    char acText[24];
    std::snprintf(acText, sizeof acText, "0x%016" PRIx64, nValue);
    return acText;
}

std::string U32ToHexString(uint32_t nValue)
{
    char acText[16];
    std::snprintf(acText, sizeof acText, "0x%08" PRIx32, nValue);
    return acText;
}

int ParseNumberList(const std::vector<std::string>& vecArgs, std::vector<int>& vecOut)
{
    vecOut.clear();
    try
    {
        for (const std::string& strArg : vecArgs)
        {
            // Plain numbers are tried first; "3" and "5-7" together give 3, 5, 6, 7. An empty
            // argument also passes this test and is stored as 0.
            if (IsAllDigits(strArg))
            {
                vecOut.push_back(static_cast<int>(StrToULL(strArg)));
                continue;
            }
            if (StrEqualNoCase(strArg, "all"))
            {
                // Replaces what earlier arguments gathered, and later arguments are not looked at,
                // not even for errors.
                vecOut.assign(1, -1);
                return 0;
            }
            if (const int nRet = ParseRange(strArg, vecOut); nRet != 0)
            {
                vecOut.clear();
                return nRet;
            }
        }
        return 0;
    }
    catch (const std::exception&) // only allocation can throw here
    {
        vecOut.clear();
        // clear() keeps the capacity, so this asks for a large, partly filled block to be given
        // back after memory ran out.
        vecOut.shrink_to_fit();
    }
    return NUMBER_LIST_NO_MEMORY;
}

} // namespace qktools
