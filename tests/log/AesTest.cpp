/*
 * Checks the AES-128 block cipher and its key expansion through known answers, through comparison
 * between its implementations, and through an outside program. The fixture CAesPathTest runs each
 * of its tests once per EAesPath value and skips the hardware path where the processor lacks it.
 * Expected bytes come from fixed vectors or from the Reference path, which the other paths must
 * match byte for byte. Separate tests drive the public AesEncrypt and AesDecrypt, including the
 * text they print on stdout when they refuse arguments. Random data is made from fixed seeds, so a
 * failing run can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ChildProcess.h"
#include "TempDir.h"
#include "log/Aes.h"
#include "log/AesPaths.h"

#include "UtilTestSupport.h"

using namespace qktools;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "2b7e" gives the bytes 0x2b and 0x7e. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes std::stoul throw.
Bytes FromHex(const std::string& str)
{
    Bytes ab;
    for (size_t i = 0; i + 1 < str.size(); i += 2)
        ab.push_back(static_cast<uint8_t>(std::stoul(str.substr(i, 2), nullptr, 16)));
    return ab;
}

std::string ToHex(const Bytes& ab)
{
    std::string str;
    // Two digits and the terminating zero.
    char ac[3];
    for (uint8_t b : ab)
    {
        std::snprintf(ac, sizeof ac, "%02x", b);
        str += ac;
    }
    return str;
}

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes with any
// standard library. Each byte is the low eight bits of one draw.
Bytes RandomBytes(size_t n, unsigned nSeed)
{
    std::mt19937 oGen(nSeed);
    Bytes ab(n);
    for (auto& b : ab)
        b = static_cast<uint8_t>(oGen());
    return ab;
}

// The result becomes part of a test's name, so each path needs a distinct one made of letters,
// digits or underscores.
const char* PathName(EAesPath e)
{
    switch (e)
    {
    case EAesPath::Reference:
        return "Reference";
    case EAesPath::Table:
        return "Table";
    case EAesPath::AesNi:
        return "AesNi";
    }
    return "?";
}

// Known answers: FIPS-197 Appendix B (the worked example) and Appendix C.1 (AES-128).
struct T_KAT
{
    const char* pcName;
    const char* pcKey;
    const char* pcPlain;
    const char* pcCipher;
};
// The order matters: later tests take entry 0 for the key expansion and entry 1 for the public
// operations.
const T_KAT kastKat[] = {
    {"AppendixB", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"AppendixC1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

class CAesPathTest : public ::testing::TestWithParam<EAesPath>
{
protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so the bodies need no check of
        // their own.
        if (GetParam() == EAesPath::AesNi && AesNiOps() == nullptr)
            GTEST_SKIP() << "processor without AES-NI";
    }
    int Encrypt(const Bytes& abKey, const uint8_t* pcIn, uint8_t* pcOut, int nLen)
    {
        // The key length is the vector's size, so a test chooses a short key by passing a shorter
        // vector.
        return AesEncryptOn(GetParam(), abKey.data(), static_cast<unsigned>(abKey.size()), pcIn, pcOut, nLen);
    }
    int Decrypt(const Bytes& abKey, const uint8_t* pcIn, uint8_t* pcOut, int nLen)
    {
        return AesDecryptOn(GetParam(), abKey.data(), static_cast<unsigned>(abKey.size()), pcIn, pcOut, nLen);
    }
    Bytes Encrypted(const Bytes& abKey, const Bytes& abIn)
    {
        // Filled with 0xEE so that bytes the cipher leaves unwritten do not pass for zeros. The
        // status is checked with EXPECT because gtest's ASSERT macros need a function returning
        // void.
        Bytes abOut(abIn.size(), 0xEE);
        EXPECT_EQ(Encrypt(abKey, abIn.data(), abOut.data(), static_cast<int>(abIn.size())), 0);
        return abOut;
    }
    Bytes Decrypted(const Bytes& abKey, const Bytes& abIn)
    {
        Bytes abOut(abIn.size(), 0xEE);
        EXPECT_EQ(Decrypt(abKey, abIn.data(), abOut.data(), static_cast<int>(abIn.size())), 0);
        return abOut;
    }
};

TEST_P(CAesPathTest, KnownAnswers)
{
    for (const T_KAT& st : kastKat)
    {
        SCOPED_TRACE(st.pcName);
        const Bytes abKey = FromHex(st.pcKey);
        EXPECT_EQ(ToHex(Encrypted(abKey, FromHex(st.pcPlain))), st.pcCipher);
        EXPECT_EQ(ToHex(Decrypted(abKey, FromHex(st.pcCipher))), st.pcPlain);
    }
}

// Lengths around the eight-block stride of the hardware path and a large buffer.
const int kanLengths[] = {16, 32, 112, 128, 144, 256, 16 * 37, 65536 + 48};

TEST_P(CAesPathTest, MatchesReferenceOnRandomBuffers)
{
    // Runs on through the loop, so no key or text repeats: length 16 takes seeds 1 and 2, length
    // 32 takes 3 and 4.
    unsigned nSeed = 1;
    for (int nLen : kanLengths)
    {
        SCOPED_TRACE(nLen);
        const Bytes abKey = RandomBytes(16, nSeed++);
        const Bytes abPlain = RandomBytes(static_cast<size_t>(nLen), nSeed++);
        Bytes abRefCipher(abPlain.size()), abRefPlain(abPlain.size());
        ASSERT_EQ(AesEncryptOn(EAesPath::Reference, abKey.data(), 16, abPlain.data(), abRefCipher.data(), nLen), 0);
        // Deciphers the plain bytes as if they were cipher text. Any whole blocks are valid input,
        // so deciphering is compared without relying on enciphering first.
        ASSERT_EQ(AesDecryptOn(EAesPath::Reference, abKey.data(), 16, abPlain.data(), abRefPlain.data(), nLen), 0);

        const Bytes abCipher = Encrypted(abKey, abPlain);
        EXPECT_EQ(abCipher, abRefCipher);
        EXPECT_EQ(Decrypted(abKey, abPlain), abRefPlain);
        EXPECT_EQ(Decrypted(abKey, abCipher), abPlain);
    }
}

TEST_P(CAesPathTest, InPlaceEqualsSeparateBuffers)
{
    const Bytes abKey = RandomBytes(16, 7);
    // 21 blocks are two strides of eight and five left over, so both the wide loop and the
    // remainder work in place.
    const Bytes abPlain = RandomBytes(16 * 21, 8);
    Bytes ab = abPlain;
    ASSERT_EQ(Encrypt(abKey, ab.data(), ab.data(), static_cast<int>(ab.size())), 0);
    EXPECT_EQ(ab, Encrypted(abKey, abPlain));
    ASSERT_EQ(Decrypt(abKey, ab.data(), ab.data(), static_cast<int>(ab.size())), 0);
    EXPECT_EQ(ab, abPlain);
}

// An output starting inside the input must give, on every path, what the block-by-block
// reference gives.
TEST_P(CAesPathTest, OverlappingBuffersMatchReference)
{
    const Bytes abKey = RandomBytes(16, 9);
    const int nLen = 16 * 20;
    for (int nShift : {-16, -5, 5, 16, 48, 128})
    {
        SCOPED_TRACE(nShift);
        // The input lies at 128 to 448 of 576 bytes. Shift -16 puts the output at 112, and shift
        // 128 puts it at 256 to 576, ending exactly at the buffer's end; a larger shift needs a
        // larger buffer.
        const Bytes abInit = RandomBytes(nLen + 256, 10);
        const int nIn = 128;
        for (bool bEncrypt : {true, false})
        {
            // Both copies start from the same bytes and are compared whole, so a write outside the
            // output range fails the test too.
            Bytes abRef = abInit, abPath = abInit;
            auto fnCrypt = bEncrypt ? AesEncryptOn : AesDecryptOn;
            ASSERT_EQ(fnCrypt(EAesPath::Reference, abKey.data(), 16, abRef.data() + nIn,
                              abRef.data() + nIn + nShift, nLen), 0);
            ASSERT_EQ(fnCrypt(GetParam(), abKey.data(), 16, abPath.data() + nIn, abPath.data() + nIn + nShift, nLen),
                      0);
            EXPECT_EQ(abPath, abRef) << (bEncrypt ? "encrypt" : "decrypt");
        }
    }
}

TEST_P(CAesPathTest, EqualBlocksGiveEqualCipherBlocks)
{
    const Bytes abKey = RandomBytes(16, 11);
    Bytes abPlain = RandomBytes(16, 12);
    abPlain.insert(abPlain.end(), abPlain.begin(), abPlain.end());
    const Bytes abCipher = Encrypted(abKey, abPlain);
    EXPECT_TRUE(std::equal(abCipher.begin(), abCipher.begin() + 16, abCipher.begin() + 16));
}

TEST_P(CAesPathTest, ShortKeyIsCompletedWithZeros)
{
    const Bytes abShort = RandomBytes(10, 13);
    Bytes abPadded = abShort;
    abPadded.resize(16, 0);
    const Bytes abPlain = RandomBytes(64, 14);
    EXPECT_EQ(Encrypted(abShort, abPlain), Encrypted(abPadded, abPlain));
    EXPECT_EQ(Decrypted(abShort, abPlain), Decrypted(abPadded, abPlain));
    Bytes abCipher(abPlain.size());
    // Called directly, with a real pointer and length 0: the helper would pass data() of an empty
    // vector, which may be null.
    ASSERT_EQ(AesEncryptOn(GetParam(), abShort.data(), 0, abPlain.data(), abCipher.data(), 64), 0);
    EXPECT_EQ(abCipher, Encrypted(Bytes(16, 0), abPlain));   // key length 0: the all-zero key
}

INSTANTIATE_TEST_SUITE_P(Paths, CAesPathTest,
                         ::testing::Values(EAesPath::Reference, EAesPath::Table, EAesPath::AesNi),
                         [](const auto& oInfo) { return std::string(PathName(oInfo.param)); });

TEST(Aes, PublicOperationsUseAWorkingPath)
{
    const Bytes abKey = FromHex(kastKat[1].pcKey);
    const Bytes abPlain = FromHex(kastKat[1].pcPlain);
    Bytes abOut(16);
    ASSERT_EQ(AesEncrypt(abKey.data(), 16, abPlain.data(), abOut.data(), 16), 0);
    EXPECT_EQ(ToHex(abOut), kastKat[1].pcCipher);
    // Deciphers in place, so abOut holds the plain text afterwards.
    ASSERT_EQ(AesDecrypt(abKey.data(), 16, abOut.data(), abOut.data(), 16), 0);
    EXPECT_EQ(abOut, abPlain);
    EXPECT_EQ(AesFastestPath(), AesNiSupported() ? EAesPath::AesNi : EAesPath::Table);
}

// FIPS-197 Appendix A.1: the expansion of the Appendix B key.
TEST(Aes, KeyExpansionMatchesStandardAndReversesForDecipher)
{
    const Bytes abKey = FromHex(kastKat[0].pcKey);
    AesKeySchedule st{};
    ASSERT_EQ(keyExpansion(abKey.data(), 16, &st), 0);
    // Words hold the key bytes with the first one highest: 2b 7e 15 16 becomes 0x2b7e1516.
    EXPECT_EQ(st.anWord[0], 0x2b7e1516u);
    EXPECT_EQ(st.anWord[4], 0xa0fafe17u);
    EXPECT_EQ(st.anWord[23], 0x11f915bcu);
    EXPECT_EQ(st.anWord[40], 0xd014f9a8u);
    EXPECT_EQ(st.anWord[43], 0xb6630ca6u);
    // Words 44 to 87 hold the same eleven round keys in reverse round order, with the four words
    // inside a round kept in order: words 44 to 47 equal 40 to 43, and 84 to 87 equal 0 to 3.
    for (int nRound = 0; nRound <= 10; ++nRound)
        for (int w = 0; w < 4; ++w)
            EXPECT_EQ(st.anWord[44 + 4 * nRound + w], st.anWord[4 * (10 - nRound) + w]);
}

TEST(Aes, KeyExpansionRefusesBadArguments)
{
    const Bytes abKey(16, 1);
    AesKeySchedule st{};
    int nRet = 0;
    EXPECT_EQ(qktest::CaptureStdout([&] { nRet = keyExpansion(nullptr, 16, &st); }), "keyExpansion param is NULL\n");
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(qktest::CaptureStdout([&] { nRet = keyExpansion(abKey.data(), 16, nullptr); }), "keyExpansion param is NULL\n");
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(qktest::CaptureStdout([&] { nRet = keyExpansion(abKey.data(), 24, &st); }), "keyExpansion keyLen = 24, Not support.\n");
    EXPECT_EQ(nRet, -1);
}

// One refused call and the text expected from each direction. The texts are kept apart because
// only enciphering prints the offending data length.
struct T_REFUSAL
{
    const char* pcName;
    bool bNullKey, bNullIn, bNullOut;
    // Length 0 is accepted as a key length, so the row Len1 gets past the key check and is refused
    // for its data length.
    unsigned nKeyLen;
    int nLen;
    const char* pcEncryptText;
    const char* pcDecryptText;
};
// Checks run in the order null pointers, key length, data length.
const T_REFUSAL kastRefusal[] = {
    {"NullKey", true, false, false, 16, 32, "param err.\n", "param err.\n"},
    {"NullIn", false, true, false, 16, 32, "param err.\n", "param err.\n"},
    {"NullOutAndLongKey", false, false, true, 17, 20, "param err.\n", "param err.\n"},
    {"KeyLen17", false, false, false, 17, 20, "keyLen must be 16.\n", "keyLen must be 16.\n"},
    {"Len20", false, false, false, 16, 20, "inLen 20 is invalid.\n", "inLen is invalid.\n"},
    {"Len1", false, false, false, 0, 1, "inLen 1 is invalid.\n", "inLen is invalid.\n"},
    {"NegativeBlockMultiple", false, false, false, 16, -16, "inLen -16 is invalid.\n", "inLen is invalid.\n"},
};

class CAesRefusalTest : public ::testing::TestWithParam<T_REFUSAL>
{
};

TEST_P(CAesRefusalTest, PrintsAndWritesNothing)
{
    const T_REFUSAL& st = GetParam();
    // 17 bytes, so that the rows claiming a key length of 17 still describe real memory.
    const Bytes abKey(17, 0x5A);
    const Bytes abIn(64, 0x11);
    for (bool bEncrypt : {true, false})
    {
        Bytes abOut(64, 0xEE);
        int nRet = 0;
        const std::string strText = qktest::CaptureStdout([&] {
            nRet = (bEncrypt ? AesEncrypt : AesDecrypt)(st.bNullKey ? nullptr : abKey.data(), st.nKeyLen,
                                                        st.bNullIn ? nullptr : abIn.data(),
                                                        st.bNullOut ? nullptr : abOut.data(), st.nLen);
        });
        EXPECT_EQ(nRet, -1);
        EXPECT_EQ(strText, bEncrypt ? st.pcEncryptText : st.pcDecryptText);
        EXPECT_EQ(abOut, Bytes(64, 0xEE));
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, CAesRefusalTest, ::testing::ValuesIn(kastRefusal),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The output starts one byte into the input, so even a single block written would show in abOut.
// Key lengths 16 and 0 are both tried.
TEST(Aes, ZeroLengthSucceedsWithoutWriting)
{
    const Bytes abKey(16, 3);
    Bytes abOut(16, 0xEE);
    EXPECT_EQ(qktest::CaptureStdout([&] {
                  EXPECT_EQ(AesEncrypt(abKey.data(), 16, abOut.data(), abOut.data() + 1, 0), 0);
                  EXPECT_EQ(AesDecrypt(abKey.data(), 0, abOut.data(), abOut.data() + 1, 0), 0);
              }),
              "");
    EXPECT_EQ(abOut, Bytes(16, 0xEE));
}

// An independent implementation: the openssl command line over the same key and bytes.
TEST(Aes, AgreesWithOpensslCommand)
{
    if (qktest::FindProgram("openssl").empty())
        GTEST_SKIP() << "openssl command not installed";
    const qktest::CTempDir oDir("qk-aes-");
    ASSERT_FALSE(oDir.Dir().empty());
    const std::string strIn = oDir.Path("plain"), strOut = oDir.Path("cipher");
    const Bytes abKey = RandomBytes(16, 21);
    const Bytes abPlain = RandomBytes(16 * 300, 22);
    {
        // The inner scope closes the file, which flushes it before openssl reads it.
        std::ofstream oFile(strIn, std::ios::binary);
        oFile.write(reinterpret_cast<const char*>(abPlain.data()), static_cast<std::streamsize>(abPlain.size()));
    }
    // Without -nopad openssl would append a whole padding block, giving 4816 bytes instead of
    // 4800. ECB takes no initialisation vector, so the key is enough.
    const qktest::CChildResult stRun =
        qktest::RunProgram({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", ToHex(abKey), "-in", strIn, "-out", strOut});
    ASSERT_EQ(stRun.nStatus, 0) << stRun.strOut;
    std::ifstream oFile(strOut, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Bytes abExpected((std::istreambuf_iterator<char>(oFile)), std::istreambuf_iterator<char>());

    Bytes abCipher(abPlain.size());
    ASSERT_EQ(AesEncrypt(abKey.data(), 16, abPlain.data(), abCipher.data(), static_cast<int>(abPlain.size())), 0);
    EXPECT_EQ(abCipher, abExpected);
}

} // namespace
