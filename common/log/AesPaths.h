#pragma once

// Internal to the cipher and its tests: the interchangeable implementations behind
// AesEncrypt/AesDecrypt. All of them give the same bytes; they differ only in speed.

#include <cstddef>
#include <cstdint>

namespace qktools {

enum class EAesPath
{
    Reference,   // byte-wise state with the S-box tables, as the standard describes it
    Table,       // combined round tables, 32-bit columns
    AesNi,       // the processor's AES instructions
};

/// Round keys in the layout the path's cipher consumes; filled by the path's expansion.
struct AesRoundKeys
{
    alignas(16) uint32_t anEnc[44];
    alignas(16) uint32_t anDec[44];
};

using AesExpandFn = void (*)(const uint8_t* pcKey16, AesRoundKeys& stKeys);
/// Enciphers or deciphers nBlocks whole blocks; pcIn and pcOut are equal or do not overlap.
using AesCryptFn = void (*)(const AesRoundKeys& stKeys, const uint8_t* pcIn, uint8_t* pcOut, size_t nBlocks);

struct AesPathOps
{
    AesExpandFn pfnExpand;
    AesCryptFn pfnEncrypt;
    AesCryptFn pfnDecrypt;
};

/// True when the processor has AES-NI and SSE4.1 (and this build knows the instructions).
bool AesNiSupported() noexcept;

/// The path AesEncrypt/AesDecrypt use on this machine, chosen once.
EAesPath AesFastestPath() noexcept;

/// The operations of a path; AesNi falls back to Table where it is not supported.
const AesPathOps& AesPathOpsOf(EAesPath ePath) noexcept;

/// AesEncrypt/AesDecrypt with every check, on an explicitly chosen path.
int AesEncryptOn(EAesPath ePath, const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen);
int AesDecryptOn(EAesPath ePath, const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen);

// Per-path operations.
extern const AesPathOps kstAesReferenceOps;
extern const AesPathOps kstAesTableOps;
/// Null where the processor or the build lacks AES-NI.
const AesPathOps* AesNiOps() noexcept;

} // namespace qktools
