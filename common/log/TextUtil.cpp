/*
 * Small text helpers: trimming in place, comparing and searching without regard to case,
 * splitting, and making bytes printable. The trimming functions write into the caller's buffer,
 * while the splitters return copies of the pieces. The comparisons on counted ranges share one
 * byte-by-byte loop that does no bounds check, so each caller settles the lengths first.
 */
#include "log/TextUtil.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qktools {

namespace {
bool IsSpace(char c)
{
    // The cast matters: a byte from 0x80 up may be a negative char, and isspace is undefined for
    // negative values other than EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

int Lower(char c)
{
    return std::tolower(static_cast<unsigned char>(c));
}

bool RangeEqualNoCase(const char* pcA, const char* pcB, size_t nLen)
{
    for (size_t i = 0; i < nLen; ++i)
    {
        if (Lower(pcA[i]) != Lower(pcB[i]))
            return false;
    }
    return true;
}
} // namespace

char* SkipSpaces(char* pcText)
{
    while (IsSpace(*pcText))
        ++pcText;
    return pcText;
}

char* TrimRight(char* pcText)
{
    // Stopping at i > 1 spares the first character, so "   " shrinks to " " and not to an empty
    // text.
    for (size_t i = std::strlen(pcText); i > 1 && IsSpace(pcText[i - 1]); --i)
        pcText[i - 1] = '\0';
    return pcText;
}

char* Trim(char* pcText)
{
    if (pcText[0] == '\0')
        return pcText;
    // The result may point into the middle of the buffer, so a heap buffer must be freed through
    // the original pointer. For a text of spaces alone it points at the closing NUL.
    char* pcStart = SkipSpaces(pcText);
    for (size_t i = std::strlen(pcStart); i > 0 && IsSpace(pcStart[i - 1]); --i)
        pcStart[i - 1] = '\0';
    return pcStart;
}

bool CharEqualNoCase(int a, int b)
{
    // Only the low byte of each argument counts: 0x141 equals 'a'.
    return Lower(static_cast<char>(a & 0xFF)) == Lower(static_cast<char>(b & 0xFF));
}

bool StrEqualNoCase(const std::string& strA, const std::string& strB)
{
    return strA.size() == strB.size() && RangeEqualNoCase(strA.data(), strB.data(), strA.size());
}

bool StrNEqualNoCase(const std::string& strA, const std::string& strB, int n)
{
    // The prefix length comes from strB: with n = 10 and strB "abc", m is 3 and "ABCdef" matches.
    // An m of 0 matches every strA.
    const size_t m = std::min(static_cast<size_t>(std::max(n, 0)), strB.size());
    return strA.size() >= m && RangeEqualNoCase(strA.data(), strB.data(), m);
}

bool CStrEqualNoCase(const char* pcA, const char* pcB)
{
    const size_t nLenA = pcA ? std::strlen(pcA) : 0;
    const size_t nLenB = pcB ? std::strlen(pcB) : 0;
    if (nLenA != nLenB)
        return false;
    // Two empty texts are settled before strncasecmp, which must not receive a null pointer.
    return nLenA == 0 || ::strncasecmp(pcA, pcB, nLenA) == 0;
}

const char* StrStrNoCase(const char* pcHaystack, const char* pcNeedle)
{
    if (!pcHaystack || !pcNeedle || pcHaystack[0] == '\0')
        return nullptr;
    const size_t nNeedle = std::strlen(pcNeedle);
    if (nNeedle == 0)
        return pcHaystack;
    // nLeft is the length from pcHaystack to the NUL, so no comparison reads past the end. For
    // "ab" in "xAb" it goes from 3 to 2 and matches there.
    for (size_t nLeft = std::strlen(pcHaystack); nLeft >= nNeedle; --nLeft, ++pcHaystack)
    {
        if (RangeEqualNoCase(pcHaystack, pcNeedle, nNeedle))
            return pcHaystack;
    }
    return nullptr;
}

std::vector<std::string> SplitString(const std::string& strText, const std::string& strDelim)
{
    std::vector<std::string> vecPieces;
    if (strDelim.empty())
    {
        if (!strText.empty())
            vecPieces.push_back(strText);
        return vecPieces;
    }
    size_t nPos = 0;
    // "a,,b," split at "," gives "a", "", "b"; nPos then equals the size, so no last piece is
    // added.
    for (size_t nFound; (nFound = strText.find(strDelim, nPos)) != std::string::npos; nPos = nFound + strDelim.size())
        vecPieces.push_back(strText.substr(nPos, nFound - nPos));
    if (nPos < strText.size())
        vecPieces.push_back(strText.substr(nPos));
    return vecPieces;
}

std::vector<std::string> SplitStringAppend(std::string& strText, const std::string& strDelim)
{
    if (strDelim.empty())
        return {strText};
    // The added delimiter closes the last piece, so the loop needs no tail step: "a,b" becomes
    // "a,b," and gives "a", "b". A second call on the same string gives an extra empty piece.
    strText += strDelim;
    std::vector<std::string> vecPieces;
    size_t nPos = 0;
    for (size_t nFound; (nFound = strText.find(strDelim, nPos)) != std::string::npos; nPos = nFound + strDelim.size())
        vecPieces.push_back(strText.substr(nPos, nFound - nPos));
    return vecPieces;
}

std::string RandomLowerString(int n)
{
    std::string str;
    // The letters repeat from run to run unless the program seeds rand().
    for (int i = 0; i < n; ++i)
        str.push_back(static_cast<char>('a' + std::rand() % 26));
    return str;
}


std::string ShownBytes(std::string_view sv)
{
    static constexpr char kacHex[] = "0123456789abcdef";
    std::string str;
    str.reserve(sv.size());
    for (const char c : sv)
    {
        // As unsigned, the byte gives table indexes from 0 to 15: a newline, 0x0A, becomes "\x0a".
        const auto uc = static_cast<unsigned char>(c);
        if (uc >= 0x20 && uc < 0x7F && uc != '\\')
            str += c;
        else
            str += {'\\', 'x', kacHex[uc >> 4], kacHex[uc & 0xF]};
    }
    return str;
}

} // namespace qktools
