/*
 * Checks the little-endian readers and appenders, the extraction of text from a byte vector, and
 * MemEqual. The readers come in two forms, run side by side on one sample: the ReadU forms take a
 * bare pointer and cannot know where the data ends, while the GetU forms take the vector and give
 * 0 when the value does not fit. A value written by AppendU64Le is also read back through
 * GetU64Le, which ties the two directions together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/ByteOrder.h"

using namespace qktools;

namespace {

using Bytes = std::vector<uint8_t>;

// Nine bytes, one more than a 64-bit value needs, so that all readers can also be tried at the odd
// position 1.
const Bytes kabSample = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0x11};

struct T_READ_CASE
{
    const char* pcName;
    uint32_t nPos;
    uint16_t n16;
    uint32_t n32;
    uint64_t n64;
};

TEST(ByteOrder, ReadersAreLittleEndian)
{
    // The first byte is the lowest: from position 1 the bytes 56 34 12 F0 make 0xF0123456.
    const T_READ_CASE astCase[] = {
        {"AtZero", 0, 0x5678, 0x12345678, 0x9ABCDEF012345678ull},
        {"AtOne", 1, 0x3456, 0xF0123456, 0x119ABCDEF0123456ull},
    };
    for (const T_READ_CASE& st : astCase)
    {
        SCOPED_TRACE(st.pcName);
        EXPECT_EQ(ReadU16Le(kabSample.data(), st.nPos), st.n16);
        EXPECT_EQ(ReadU32Le(kabSample.data(), st.nPos), st.n32);
        EXPECT_EQ(ReadU64Le(kabSample.data(), st.nPos), st.n64);
        EXPECT_EQ(GetU16Le(kabSample, st.nPos), st.n16);
        EXPECT_EQ(GetU32Le(kabSample, st.nPos), st.n32);
        EXPECT_EQ(GetU64Le(kabSample, st.nPos), st.n64);
    }
}

// A position whose end passes 2^32 gives 0 without touching memory (the pointer would wrap).
TEST(ByteOrder, PositionPastThirtyTwoBitsReadsZero)
{
    const uint8_t* pcAnything = kabSample.data();
    EXPECT_EQ(ReadU16Le(pcAnything, 0xFFFFFFFE), 0u);
    EXPECT_EQ(ReadU32Le(pcAnything, 0xFFFFFFFE), 0u);
    // 0xFFFFFFFC + 4 is exactly 2^32, which becomes 0 in 32-bit arithmetic, so a range check on
    // such a sum would let it pass.
    EXPECT_EQ(ReadU32Le(pcAnything, 0xFFFFFFFC), 0u);
    EXPECT_EQ(ReadU64Le(pcAnything, 0xFFFFFFF8), 0u);
    EXPECT_EQ(GetU32Le(kabSample, 0xFFFFFFFE), 0u);
    EXPECT_EQ(GetU32Le(kabSample, 0xFFFFFFFC), 0u);
}

// A short vector (a truncated reply) is not read past its end.
TEST(ByteOrder, VectorReadersStayInsideTheVector)
{
    // Position 5 is the last one with four bytes left, 5 + 4 = 9. From 6 on the result is 0, not a
    // value made of the bytes that remain.
    EXPECT_EQ(GetU32Le(kabSample, 5), 0x119ABCDEu);
    EXPECT_EQ(GetU32Le(kabSample, 6), 0u);
    EXPECT_EQ(GetU16Le(kabSample, 8), 0u);
    EXPECT_EQ(GetU64Le(kabSample, 2), 0u);
    EXPECT_EQ(GetU32Le(Bytes{}, 0), 0u);
}

TEST(ByteOrder, AppendersWriteLeastSignificantFirst)
{
    Bytes ab;
    AppendU8(0xAB, ab);
    AppendU16Le(0x0102, ab);
    AppendU32Le(0x01020304, ab);
    AppendU64Le(0x0102030405060708ull, ab);
    EXPECT_EQ(ab, (Bytes{0xAB, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 8, 7, 6, 5, 4, 3, 2, 1}));
    // The 64-bit value starts at 7, after 1 + 2 + 4 bytes.
    EXPECT_EQ(GetU64Le(ab, 7), 0x0102030405060708ull);
}

struct T_STRING_CASE
{
    const char* pcName;
    uint32_t nStart, nEnd;
    const char* pcExpect;
};

TEST(ByteOrder, GetBytesString)
{
    const Bytes ab = {'a', 'b', 0, 'c', 'd'};
    // The end is exclusive, so 3 to 4 gives only c, and it is cut to the vector's size, so 3 to
    // 100 gives cd. A NUL inside the range ends the text early.
    const T_STRING_CASE astCase[] = {
        {"CutAtNul", 0, 5, "ab"},
        {"AfterNul", 3, 5, "cd"},
        {"Partial", 3, 4, "c"},
        {"EmptyRange", 2, 2, ""},
        {"StartAfterEnd", 4, 1, ""},
        {"EndPastVector", 3, 100, "cd"},
        {"StartPastVector", 7, 9, ""},
    };
    for (const T_STRING_CASE& st : astCase)
        EXPECT_EQ(GetBytesString(ab, st.nStart, st.nEnd), st.pcExpect) << st.pcName;
}

struct T_MEMEQ_CASE
{
    const char* pcName;
    bool bNullA, bNullB;
    int nLen;
    bool bExpect;
};

TEST(ByteOrder, MemEqual)
{
    const Bytes abA = {1, 2, 3, 4};
    const Bytes abB = {1, 2, 3, 5};
    // The edge results differ from memcmp, which finds zero bytes equal: length 0 gives false for
    // two valid pointers but true when the first is null, and a negative length gives true.
    const T_MEMEQ_CASE astCase[] = {
        {"EqualPrefix", false, false, 3, true},
        {"Differ", false, false, 4, false},
        {"LenZero", false, false, 0, false},
        {"NullAWithLenZero", true, false, 0, true},
        {"NullAWithBytes", true, false, 3, false},
        {"NegativeLen", false, false, -1, true},
        {"NullBWithBytes", false, true, 3, false},
    };
    for (const T_MEMEQ_CASE& st : astCase)
        EXPECT_EQ(MemEqual(st.bNullA ? nullptr : abA.data(), st.bNullB ? nullptr : abB.data(), st.nLen), st.bExpect)
            << st.pcName;
}

} // namespace
