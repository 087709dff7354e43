/*
 * Converts between bytes and hexadecimal text. Encoding goes through one lower-case digit table;
 * HexStringToBytes decodes loosely and accepts any character, while HexArgsToBytes relies on
 * std::stoull, which throws on a piece without a digit.
 */
#include "log/HexText.h"

namespace qktools {

namespace {

// Only digits and lower-case letters are meaningful here; other characters keep their
// distance from '0', as stored hex text has always been read.
int LooseNibble(char c) noexcept
{
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - '0';
}

void AppendHexByte(std::string& str, uint8_t b)
{
    // HexDigitLower masks to four bits, so the low half needs no mask here: 0xAB gives 'a', then
    // 'b'.
    str += HexDigitLower(b >> 4);
    str += HexDigitLower(b);
}

} // namespace

char HexDigitLower(unsigned v)
{
    return "0123456789abcdef"[v & 0xF];
}

int HexDigitUpper(uint8_t v)
{
    return v < 16 ? "0123456789ABCDEF"[v] : -1;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string BytesToHex(const uint8_t* data, int len)
{
    // A negative len must be caught before the cast, which would turn it into a huge size.
    if (data == nullptr || len <= 0)
        return {};
    return BytesToHexString(data, static_cast<size_t>(len), 0);
}

std::string BytesToHexString(const uint8_t* data, size_t len, char sep)
{
    std::string str;
    if (data == nullptr)
        return str;
    // Reserves one separator per byte, one more than is used: three bytes with ':' fill 8 of 9
    // characters.
    str.reserve(len * (sep ? 3 : 2));
    for (size_t i = 0; i < len; ++i)
    {
        if (i > 0 && sep != 0)
            str += sep;
        AppendHexByte(str, data[i]);
    }
    return str;
}

int HexStringToBytes(const char* text, uint8_t* out)
{
    if (text == nullptr || out == nullptr)
        return 0;
    int nCount = 0;
    // Both characters of a pair are tested: a text of odd length must not be read past its NUL.
    for (const char* pc = text; pc[0] != '\0' && pc[1] != '\0'; pc += 2)
        out[nCount++] = static_cast<uint8_t>(LooseNibble(pc[0]) * 16 + LooseNibble(pc[1]));
    return nCount;
}

size_t HexArgsToBytes(const std::vector<std::string>& args, uint32_t first, std::vector<uint8_t>& out)
{
    for (size_t i = first; i < args.size(); ++i)
    {
        std::string strDigits = args[i];
        int nBase = 10;
        // The prefix is looked for anywhere in the argument, not only at its start.
        for (const char* pcPrefix : {"0x", "0X"})
        {
            if (const size_t nAt = strDigits.find(pcPrefix); nAt != std::string::npos)
            {
                strDigits.erase(nAt, 2);
                nBase = 16;
            }
        }
        // Takes pairs from the end, so the last pair is stored first: "0x12345" appends 0x45,
        // 0x23, 0x01, and decimal "300" appends 0, then 3. Bytes appended before a throw stay in
        // out.
        for (size_t nEnd = strDigits.size(); nEnd > 0;)
        {
            const size_t nBegin = nEnd >= 2 ? nEnd - 2 : 0;
            out.push_back(static_cast<uint8_t>(std::stoull(strDigits.substr(nBegin, nEnd - nBegin), nullptr, nBase)));
            nEnd = nBegin;
        }
    }
    return out.size();
}

} // namespace qktools
