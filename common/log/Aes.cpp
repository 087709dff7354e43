#include "log/Aes.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "log/AesPaths.h"

namespace qktools {

namespace {

// A key is expanded afresh at every call and lives only in this frame: calls from several
// threads share nothing.
int AesCryptBuffer(bool bEncrypt, EAesPath ePath, const uint8_t* key, unsigned keyLen, const uint8_t* in,
                   uint8_t* out, int inLen)
{
    if (key == nullptr || in == nullptr || out == nullptr)
    {
        std::printf("param err.\n");
        return -1;
    }
    if (keyLen > 16)
    {
        std::printf("keyLen must be 16.\n");
        return -1;
    }
    // A negative length is refused too: it names no blocks and must not pass for success.
    if (inLen < 0 || inLen % 16 != 0)
    {
        if (bEncrypt)
            std::printf("inLen %d is invalid.\n", inLen);
        else
            std::printf("inLen is invalid.\n");
        return -1;
    }

    uint8_t acKey[16] = {};
    std::memcpy(acKey, key, keyLen);
    const AesPathOps& stOps = AesPathOpsOf(ePath);
    AesRoundKeys stKeys;
    stOps.pfnExpand(acKey, stKeys);
    const AesCryptFn pfnCrypt = bEncrypt ? stOps.pfnEncrypt : stOps.pfnDecrypt;

    const size_t nBlocks = static_cast<size_t>(inLen) / 16;
    // An output that starts inside the input after its start sees, block by block, what the
    // previous blocks stored; a path that loads several blocks ahead would not, so such a
    // buffer goes one block at a time and every path gives the same bytes.
    const bool bForwardOverlap =
        std::less<const uint8_t*>()(in, out) && std::less<const uint8_t*>()(out, in + inLen);
    if (bForwardOverlap)
    {
        for (size_t i = 0; i < nBlocks; ++i)
            pfnCrypt(stKeys, in + 16 * i, out + 16 * i, 1);
    }
    else if (nBlocks > 0)
    {
        pfnCrypt(stKeys, in, out, nBlocks);
    }
    return 0;
}

} // namespace

const AesPathOps& AesPathOpsOf(EAesPath ePath) noexcept
{
    switch (ePath)
    {
    case EAesPath::Reference:
        return kstAesReferenceOps;
    case EAesPath::AesNi:
        if (const AesPathOps* pstOps = AesNiOps())
            return *pstOps;
        break;
    case EAesPath::Table:
        break;
    }
    return kstAesTableOps;
}

EAesPath AesFastestPath() noexcept
{
    return AesNiOps() ? EAesPath::AesNi : EAesPath::Table;
}

int AesEncryptOn(EAesPath ePath, const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen)
{
    return AesCryptBuffer(true, ePath, key, keyLen, in, out, inLen);
}

int AesDecryptOn(EAesPath ePath, const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen)
{
    return AesCryptBuffer(false, ePath, key, keyLen, in, out, inLen);
}

int AesEncrypt(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen)
{
    return AesCryptBuffer(true, AesFastestPath(), key, keyLen, in, out, inLen);
}

int AesDecrypt(const uint8_t* key, unsigned keyLen, const uint8_t* in, uint8_t* out, int inLen)
{
    return AesCryptBuffer(false, AesFastestPath(), key, keyLen, in, out, inLen);
}

} // namespace qktools
