/*
 * Checks Crc32 and MurmurHash2 against fixed expected values, with one table of inputs for each
 * function. A row's text is passed as a pointer plus the length from size(), so data with NUL
 * bytes in it is hashed whole, and the row's name or text labels a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/Checksum.h"

using namespace qktools;

namespace {

const uint8_t* Bytes(const std::string& str) { return reinterpret_cast<const uint8_t*>(str.data()); }

// Appending char by char keeps byte 0 in the string, where a C literal would end at it. Four
// rounds of 256 give 1024 bytes.
std::string AllBytesFourTimes()
{
    std::string str;
    for (int nRep = 0; nRep < 4; ++nRep)
        for (int b = 0; b < 256; ++b)
            str += static_cast<char>(b);
    return str;
}

struct T_CRC_CASE
{
    const char* pcName;
    std::string strData;
    uint32_t nCrc;
};

TEST(ByteChecksum, Crc32KnownValues)
{
    // Values as zlib computes them.
    const T_CRC_CASE astCase[] = {
        {"CheckValue", "123456789", 0xCBF43926},
        {"Empty", "", 0},
        {"OneByte", "a", 0xE8B7BE43},
        {"Sentence", "The quick brown fox jumps over the lazy dog", 0x414FA339},
        {"EveryByteValue", AllBytesFourTimes(), 0xB70B4C26},
    };
    for (const T_CRC_CASE& st : astCase)
        EXPECT_EQ(Crc32(Bytes(st.strData), static_cast<uint32_t>(st.strData.size())), st.nCrc) << st.pcName;
    // A null pointer gives 0 whatever the length says.
    EXPECT_EQ(Crc32(nullptr, 5), 0u);
}

struct T_MURMUR_CASE
{
    std::string strData;
    // Counts even without data: the empty text hashes to 0 with seed 0 but to 0x5BD15E36 with seed
    // 1.
    uint32_t nSeed;
    uint32_t nHash;
};

TEST(ByteChecksum, MurmurHash2KnownValues)
{
    // Lengths 0 to 5 reach every tail (none, 1, 2, 3 bytes) with and without a whole block.
    const T_MURMUR_CASE astCase[] = {
        {"", 0, 0x00000000},
        {"", 1, 0x5BD15E36},
        {"a", 0, 0x92685F5E},
        {"ab", 0, 0x1AA14063},
        {"abc", 0, 0x13577C9B},
        {"abcd", 0, 0x26873021},
        {"abcde", 0x9747B28C, 0x1B897EDD},
        {"Hello, world!", 0x9747B28C, 0xBEBA9B12},
        {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x1D84D036},
    };
    for (const T_MURMUR_CASE& st : astCase)
        EXPECT_EQ(MurmurHash2(st.strData.data(), static_cast<int>(st.strData.size()), st.nSeed), st.nHash)
            << '"' << st.strData << "\" seed " << st.nSeed;
}

} // namespace
