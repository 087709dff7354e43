// Hardware fast path. Only the functions here carry the AES target, so the rest of the build
// runs on any x86-64 and this code is entered only after the processor reported the feature.

#include "log/AesPaths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QK_AES_TARGET __attribute__((target("aes,sse4.1")))
#endif

namespace qktools {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Eight blocks in flight hide the latency of the round instruction.
constexpr size_t kLanes = 8;

QK_AES_TARGET inline __m128i ExpandStep(__m128i k, __m128i kAssist)
{
    kAssist = _mm_shuffle_epi32(kAssist, 0xFF);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, kAssist);
}

template <int nRcon>
QK_AES_TARGET inline __m128i NextRoundKey(__m128i k)
{
    return ExpandStep(k, _mm_aeskeygenassist_si128(k, nRcon));
}

// Round keys are kept as the bytes of the state (the schedule's words byte-swapped), the
// decipher keys of rounds 1..9 with InvMixColumns applied, as AESDEC expects.
QK_AES_TARGET void ExpandAesNi(const uint8_t* pcKey16, AesRoundKeys& stKeys)
{
    __m128i ak[11];
    ak[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcKey16));
    ak[1] = NextRoundKey<0x01>(ak[0]);
    ak[2] = NextRoundKey<0x02>(ak[1]);
    ak[3] = NextRoundKey<0x04>(ak[2]);
    ak[4] = NextRoundKey<0x08>(ak[3]);
    ak[5] = NextRoundKey<0x10>(ak[4]);
    ak[6] = NextRoundKey<0x20>(ak[5]);
    ak[7] = NextRoundKey<0x40>(ak[6]);
    ak[8] = NextRoundKey<0x80>(ak[7]);
    ak[9] = NextRoundKey<0x1B>(ak[8]);
    ak[10] = NextRoundKey<0x36>(ak[9]);
    auto* pEnc = reinterpret_cast<__m128i*>(stKeys.anEnc);
    auto* pDec = reinterpret_cast<__m128i*>(stKeys.anDec);
    for (int i = 0; i <= 10; ++i)
        _mm_store_si128(pEnc + i, ak[i]);
    _mm_store_si128(pDec, ak[10]);
    for (int i = 1; i < 10; ++i)
        _mm_store_si128(pDec + i, _mm_aesimc_si128(ak[10 - i]));
    _mm_store_si128(pDec + 10, ak[0]);
}

struct EncRound
{
    QK_AES_TARGET static __m128i Round(__m128i b, __m128i k) { return _mm_aesenc_si128(b, k); }
    QK_AES_TARGET static __m128i Last(__m128i b, __m128i k) { return _mm_aesenclast_si128(b, k); }
};

struct DecRound
{
    QK_AES_TARGET static __m128i Round(__m128i b, __m128i k) { return _mm_aesdec_si128(b, k); }
    QK_AES_TARGET static __m128i Last(__m128i b, __m128i k) { return _mm_aesdeclast_si128(b, k); }
};

// All kLanes blocks are loaded before any is stored, so in == out is safe.
template <class Op>
QK_AES_TARGET inline void CryptAesNi(const uint32_t* pnKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    const auto* pKeys = reinterpret_cast<const __m128i*>(pnKeys);
    __m128i ak[11];
    for (int i = 0; i <= 10; ++i)
        ak[i] = _mm_load_si128(pKeys + i);
    const auto* pIn = reinterpret_cast<const __m128i*>(pcIn);
    auto* pOut = reinterpret_cast<__m128i*>(pcOut);
    for (; nBlocks >= kLanes; nBlocks -= kLanes, pIn += kLanes, pOut += kLanes)
    {
        __m128i ab[kLanes];
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            ab[j] = _mm_xor_si128(_mm_loadu_si128(pIn + j), ak[0]);
        for (int r = 1; r < 10; ++r)
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
                ab[j] = Op::Round(ab[j], ak[r]);
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j)
            _mm_storeu_si128(pOut + j, Op::Last(ab[j], ak[10]));
    }
    for (; nBlocks > 0; --nBlocks, ++pIn, ++pOut)
    {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(pIn), ak[0]);
        for (int r = 1; r < 10; ++r)
            b = Op::Round(b, ak[r]);
        _mm_storeu_si128(pOut, Op::Last(b, ak[10]));
    }
}

QK_AES_TARGET void EncryptAesNi(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    CryptAesNi<EncRound>(stKeys.anEnc, pcIn, pcOut, nBlocks);
}

QK_AES_TARGET void DecryptAesNi(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks)
{
    CryptAesNi<DecRound>(stKeys.anDec, pcIn, pcOut, nBlocks);
}

} // namespace

bool AesNiSupported() noexcept
{
    unsigned nEax = 0, nEbx = 0, nEcx = 0, nEdx = 0;
    if (!__get_cpuid(1, &nEax, &nEbx, &nEcx, &nEdx))
        return false;
    return (nEcx & bit_AES) && (nEcx & bit_SSE4_1);
}

const AesPathOps* AesNiOps() noexcept
{
    static constexpr AesPathOps kstOps = {ExpandAesNi, EncryptAesNi, DecryptAesNi};
    static const bool kbSupported = AesNiSupported();
    return kbSupported ? &kstOps : nullptr;
}

#else

bool AesNiSupported() noexcept { return false; }

const AesPathOps* AesNiOps() noexcept { return nullptr; }

#endif

} // namespace qktools
