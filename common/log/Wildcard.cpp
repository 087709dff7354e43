/*
 * Decides whether a glob covers a whole text by consuming both from the left, one pattern element
 * per character. WildcardMatch measures the texts, WildcardMatchLen checks pointers and lengths,
 * and Match walks the pair, handing a class to MatchClass and calling itself for what follows a
 * star. No state outlives a call, and a group of adjacent stars adds at most one level of
 * recursion.
 */
#include "log/Wildcard.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace qktools {

namespace {
int Fold(char c, bool bNocase)
{
    // tolower is defined only for unsigned char values and EOF, so a negative char must not reach
    // it.
    const auto uc = static_cast<unsigned char>(c);
    return bNocase ? std::tolower(uc) : uc;
}

// Matches the class whose body starts at pcPat[0] (just past '['); advances pcPat/nPat past its
// closing ']' (or to the pattern's end when there is none). True when c is accepted.
bool MatchClass(const char*& pcPat, int& nPat, char c, bool bNocase)
{
    bool bNegate = false;
    if (nPat > 0 && pcPat[0] == '^')
    {
        bNegate = true;
        ++pcPat;
        --nPat;
    }
    bool bMatch = false;
    // A ']' ends the class even in first place: "[]" accepts nothing, "[^]" accepts any character,
    // and a literal one is written "\]".
    while (nPat > 0 && pcPat[0] != ']')
    {
        if (pcPat[0] == '\\' && nPat >= 2)
        {
            bMatch |= pcPat[1] == c;
            pcPat += 2;
            nPat -= 2;
        }
        else if (nPat >= 3 && pcPat[1] == '-')
        {
            int nStart = static_cast<unsigned char>(pcPat[0]);
            int nEnd = static_cast<unsigned char>(pcPat[2]);
            // Reversed bounds are put in order, so "[9-0]" accepts 5 just as "[0-9]" does.
            if (nStart > nEnd)
                std::swap(nStart, nEnd);
            int nChar = static_cast<unsigned char>(c);
            if (bNocase)
            {
                nStart = std::tolower(nStart);
                nEnd = std::tolower(nEnd);
                nChar = std::tolower(nChar);
            }
            bMatch |= nChar >= nStart && nChar <= nEnd;
            pcPat += 3;
            nPat -= 3;
        }
        else
        {
            bMatch |= Fold(pcPat[0], bNocase) == Fold(c, bNocase);
            ++pcPat;
            --nPat;
        }
    }
    if (nPat > 0) // the closing ']'
    {
        ++pcPat;
        --nPat;
    }
    return bMatch != bNegate;
}

bool Match(const char* pcPat, int nPat, const char* pcStr, int nStr, bool bNocase)
{
    while (nPat > 0)
    {
        if (pcPat[0] == '*')
        {
            while (nPat > 1 && pcPat[1] == '*')
            {
                ++pcPat;
                --nPat;
            }
            if (nPat == 1)
                return true;
            // The rest now starts with an element that needs a character, so the empty tail is not
            // tried. For "*.log" on "a.log" the tail "a.log" fails at '.', then ".log" matches.
            for (; nStr > 0; ++pcStr, --nStr)
            {
                if (Match(pcPat + 1, nPat - 1, pcStr, nStr, bNocase))
                    return true;
            }
            return false;
        }
        if (nStr == 0) // every other element needs a character
            return false;
        switch (pcPat[0])
        {
        case '?':
            ++pcPat;
            --nPat;
            break;
        case '[':
            ++pcPat;
            --nPat;
            if (!MatchClass(pcPat, nPat, pcStr[0], bNocase))
                return false;
            break;
        case '\\':
            // A backslash that ends the pattern escapes nothing and is compared as itself.
            if (nPat >= 2)
            {
                ++pcPat;
                --nPat;
            }
            [[fallthrough]];
        default:
            if (Fold(pcPat[0], bNocase) != Fold(pcStr[0], bNocase))
                return false;
            ++pcPat;
            --nPat;
            break;
        }
        ++pcStr;
        --nStr;
        // With the text used up only stars can still match: "ab**" accepts "ab", while "ab*c"
        // leaves 'c' over and fails.
        if (nStr == 0)
        {
            while (nPat > 0 && pcPat[0] == '*')
            {
                ++pcPat;
                --nPat;
            }
            break;
        }
    }
    return nPat == 0 && nStr == 0;
}
} // namespace

int WildcardMatchLen(const char* pcPattern, int nPatternLen, const char* pcStr, int nStrLen, int nNocase)
{
    if ((!pcPattern && nPatternLen > 0) || (!pcStr && nStrLen > 0))
        return 0;
    return Match(pcPattern, nPatternLen < 0 ? 0 : nPatternLen, pcStr, nStrLen < 0 ? 0 : nStrLen, nNocase != 0) ? 1
                                                                                                                : 0;
}

int WildcardMatch(const char* pcPattern, const char* pcStr, int nNocase)
{
    // Null counts as an empty text, so two nulls match.
    const int nPat = pcPattern ? static_cast<int>(std::strlen(pcPattern)) : 0;
    const int nStr = pcStr ? static_cast<int>(std::strlen(pcStr)) : 0;
    return WildcardMatchLen(pcPattern, nPat, pcStr, nStr, nNocase);
}

} // namespace qktools
