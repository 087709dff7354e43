/*
 * Keeps the table of trace messages and derives from it the dictionary text, the weighted choice
 * of a message and the packed argument bytes. A record is made by picking a row with PickTraceId
 * and handing its text to PackTraceArgs, which scans it with ConvAt and draws a value for each
 * conversion. Everything but the file write is a pure function of the hash and the table, so the
 * same hash gives the same record again.
 */
#include "SimTraceDict.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SimMcuLog.h"
#include "log/FileUtil.h"

namespace qktools::sim {

namespace {

// Between them the texts use every conversion the decoder knows; the last row's id is missing
// from the dictionary on purpose, so a collector meets an id it cannot translate.
constexpr T_SIM_TRACE_ID kastTraceIds[] = {
    {0x00010001, "dma channel %d done, status 0x%x", 4, true},
    {0x00010002, "task %s started", 4, true},
    {0x00010003, "timestamp %llu ns, queue depth %u", 4, true},
    {0x00010004, "irq %u vector 0x%X pending %c", 3, true},
    {0x00010005, "ddr region base 0x%llx size %lld", 3, true},
    {0x00010006, "clock %s at %f MHz, drift %d ppm", 3, true},
    {0x00010007, "fence 0x%llX signalled by %s after %lu us", 3, true},
    {0x00010008, "heartbeat", 2, true},
    {0x0001FFFF, "stale id %x %x", 1, false},
};

// The sum is 27 for the rows above. It is taken from the table, so a changed weight needs no
// second edit.
constexpr uint32_t TotalWeight() noexcept
{
    uint32_t n = 0;
    for (const T_SIM_TRACE_ID& st : kastTraceIds)
        n += st.nWeight;
    return n;
}

// Values for %s. Each must stay within 255 characters, as its length is packed into one byte.
const char* const kapcNames[] = {"decode", "encode", "copy", "infer", "scale", "vpu0", "vpu1", "pll0", "aclk", "ddrc"};

enum class EConv { None, Int32, UInt32, Int64, UInt64, Float, Char, Text };

/// The conversion that starts at pc (a '%'), with its length; None for a '%' that starts none.
EConv ConvAt(const char* pc, size_t& nLen) noexcept
{
    // The tests below stop at the first character that differs, so a text ending in '%' or "%l" is
    // not read past its terminating zero.
    auto bIntChar = [](char c) { return c == 'd' || c == 'x' || c == 'X' || c == 'u'; };
    if (pc[1] == 'l' && pc[2] == 'l' && bIntChar(pc[3]))
    {
        nLen = 4;
        return pc[3] == 'd' ? EConv::Int64 : EConv::UInt64;
    }
    // A single l does not widen the argument: %ld and %lu take 4 bytes like %d and %u, and only ll
    // takes 8.
    if (pc[1] == 'l' && bIntChar(pc[2]))
    {
        nLen = 3;
        return pc[2] == 'd' ? EConv::Int32 : EConv::UInt32;
    }
    nLen = 2;
    if (bIntChar(pc[1]))
        return pc[1] == 'd' ? EConv::Int32 : EConv::UInt32;
    switch (pc[1])
    {
    case 'c':
        return EConv::Char;
    case 'f':
        return EConv::Float;
    case 's':
        return EConv::Text;
    default:
        // Only the '%' is consumed, so the character after it is scanned afresh.
        nLen = 1;   // not a conversion: the '%' stays text
        return EConv::None;
    }
}

} // namespace

std::span<const T_SIM_TRACE_ID> SimTraceIds() noexcept
{
    return kastTraceIds;
}

// Walks the rows and takes each weight off the pick until it falls inside one. Hash 13 gives 13 %
// 27 = 13, which passes three rows of weight 4 and leaves 1, below the 3 of row 0x00010004.
const T_SIM_TRACE_ID& PickTraceId(uint64_t nHash) noexcept
{
    uint32_t nPick = static_cast<uint32_t>(nHash % TotalWeight());
    for (const T_SIM_TRACE_ID& st : kastTraceIds)
    {
        if (nPick < st.nWeight)
            return st;
        nPick -= st.nWeight;
    }
    // Not reached while the weights add up to TotalWeight, since the pick starts below that sum.
    return kastTraceIds[0];
}

// For "timestamp %llu ns, queue depth %u" the result is 8 + 4 = 12 bytes. On -1 the arguments that
// did fit are already in pbOut.
int PackTraceArgs(const char* pcText, uint64_t nHash, uint8_t* pbOut, size_t nRoom)
{
    size_t nAt = 0;
    uint64_t nValue = nHash;
    for (const char* pc = pcText; *pc != '\0';)
    {
        size_t nLen = 1;
        const EConv eConv = *pc == '%' ? ConvAt(pc, nLen) : EConv::None;
        pc += nLen;
        if (eConv == EConv::None)
            continue;
        // Mixed once per conversion, so two arguments of one record differ while the sequence
        // still depends on nHash alone.
        nValue = SimMix(nValue);
        // Room for the longest text, a length byte and 255 characters. The zeros matter, as
        // padding is copied from here too.
        uint8_t abArg[1 + 255] = {};
        size_t nArg = 0;
        switch (eConv)
        {
        case EConv::Int32:   // signed conversions see negative values too
        {
            // Ranges from -1024 to 3071.
            const int32_t n = static_cast<int32_t>(nValue % 4096) - 1024;
            std::memcpy(abArg, &n, nArg = 4);
            break;
        }
        case EConv::UInt32:
        {
            const uint32_t n = static_cast<uint32_t>(nValue % 4096);
            std::memcpy(abArg, &n, nArg = 4);
            break;
        }
        case EConv::Int64:
        {
            // The shift leaves 40 bits; subtracting half their range gives values from -2^39 to
            // 2^39 - 1, beyond what 32 bits hold.
            const int64_t n = static_cast<int64_t>(nValue >> 24) - (int64_t{1} << 39);
            std::memcpy(abArg, &n, nArg = 8);
            break;
        }
        case EConv::UInt64:
        {
            const uint64_t n = nValue >> 24;
            std::memcpy(abArg, &n, nArg = 8);
            break;
        }
        case EConv::Float:   // an f32 in an 8-byte slot
        {
            const float f = static_cast<float>(nValue % 1000000) / 1000.0f;
            std::memcpy(abArg, &f, sizeof f);
            nArg = 8;
            break;
        }
        case EConv::Char:
            abArg[0] = static_cast<uint8_t>('A' + nValue % 26);
            nArg = 4;
            break;
        case EConv::Text:
        {
            const char* pcName = kapcNames[nValue % std::size(kapcNames)];
            // Length byte first, then the characters without a terminating zero.
            abArg[0] = static_cast<uint8_t>(std::strlen(pcName));
            std::memcpy(abArg + 1, pcName, abArg[0]);
            nArg = 1 + abArg[0];
            break;
        }
        case EConv::None:
            break;
        }
        // Rounds up to a multiple of 4: "decode" takes 1 + 6 = 7 bytes and fills a slot of 8.
        const size_t nSlot = (nArg + 3) & ~size_t{3};
        if (nAt + nSlot > nRoom)
            return -1;
        std::memcpy(pbOut + nAt, abArg, nSlot);
        nAt += nSlot;
    }
    return static_cast<int>(nAt);
}

std::string TraceDictPath(const std::string& strDir)
{
    return strDir + "/dict.txt";
}

int WriteTraceDict(const std::string& strDir)
{
    std::string strText;
    for (const T_SIM_TRACE_ID& st : kastTraceIds)
    {
        if (!st.bInDict)
            continue;
        char acHead[32];
        // The length counts the text without the line break, so the shortest row becomes
        // "0x00010008 9 heartbeat".
        std::snprintf(acHead, sizeof acHead, "0x%08x %zu ", st.nId, std::strlen(st.pcText));
        strText.append(acHead).append(st.pcText).append("\n");
    }
    if (WriteFileWhole(TraceDictPath(strDir).c_str(), strText.data(), strText.size()) == 0)
        return 0;
    // Falls back to -EIO when errno is 0, so that a failed write cannot look like success.
    return errno != 0 ? -errno : -EIO;
}

} // namespace qktools::sim
